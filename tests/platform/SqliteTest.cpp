#include "platform/stores/Sqlite.h"

#include "platform/stores/Sandbox.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

namespace vod {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = Sandbox::makeTemporaryRoot(); }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // A connection to a fresh file with one table (id INTEGER PRIMARY KEY, v).
  SqliteDatabase openWithTable() {
    SqliteDatabase db;
    EXPECT_TRUE(db.open(folder_ / "t.sqlite").ok());
    EXPECT_TRUE(db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v)").ok());
    return db;
  }

  int64_t rows(SqliteDatabase& db) {
    SqliteStatement count = db.prepare("SELECT count(*) FROM t");
    EXPECT_EQ(count.step(), kSqliteRow);
    return count.columnInt64(0);
  }

  std::filesystem::path folder_;
};

TEST_F(SqliteTest, OpenRunsThePragmasInOrder) {
  SqliteDatabase db;
  SqliteOpenOptions options;
  options.pragmas = {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"};
  ASSERT_TRUE(db.open(folder_ / "wal.sqlite", options).ok());
  SqliteStatement mode = db.prepare("PRAGMA journal_mode");
  ASSERT_EQ(mode.step(), kSqliteRow);
  EXPECT_EQ(mode.columnText(0), "wal");
  SqliteStatement sync = db.prepare("PRAGMA synchronous");
  ASSERT_EQ(sync.step(), kSqliteRow);
  EXPECT_EQ(sync.columnInt(0), 1); // NORMAL
}

TEST_F(SqliteTest, FailuresCarryTheCodeAndSqlitesText) {
  SqliteDatabase missing;
  SqliteOpenOptions noCreate;
  noCreate.create = false;
  SqliteStatus status = missing.open(folder_ / "absent.sqlite", noCreate);
  EXPECT_EQ(status.code, kSqliteCantOpen);
  EXPECT_EQ(status.message, "unable to open database file");
  EXPECT_FALSE(missing);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "absent.sqlite"));

  SqliteDatabase badPragma;
  status = badPragma.open(folder_ / "p.sqlite", SqliteOpenOptions{true, {"PRAGMA nonsense ("}});
  EXPECT_EQ(status.code, kSqliteError);
  EXPECT_EQ(status.message, "incomplete input");
  EXPECT_FALSE(badPragma); // nothing stays open after a failed open

  SqliteDatabase db = openWithTable();
  status = db.exec("INSERT INTO nowhere VALUES (1)");
  EXPECT_EQ(status.code, kSqliteError);
  EXPECT_EQ(status.message, "no such table: nowhere");
  EXPECT_FALSE(db.prepare("SELECT * FROM nowhere"));
  EXPECT_EQ(db.errorCode(), kSqliteError);
  EXPECT_EQ(db.errorMessage(), "no such table: nowhere");

  SqliteDatabase closed;
  EXPECT_EQ(closed.exec("SELECT 1").code, kSqliteCantOpen);
  EXPECT_EQ(closed.errorMessage(), "database not open");
  EXPECT_FALSE(closed.prepare("SELECT 1"));
}

TEST_F(SqliteTest, BoundValuesComeBackAsTheyWent) {
  SqliteDatabase db = openWithTable();
  const std::string blob("\0\1\2\xff", 4);
  const std::string text("a'; DROP TABLE t; --\xc3\xa9");
  struct Case {
    const char* name;
    std::function<bool(SqliteStatement&)> bind;
    int type;
    std::function<void(const SqliteStatement&)> check;
  } cases[] = {
      {"null", [](SqliteStatement& s) { return s.bindNull(2); }, kSqliteNull, [](const SqliteStatement&) {}},
      {"int", [](SqliteStatement& s) { return s.bindInt(2, -7); }, kSqliteInteger,
       [](const SqliteStatement& s) { EXPECT_EQ(s.columnInt(0), -7); }},
      {"int64", [](SqliteStatement& s) { return s.bindInt64(2, INT64_MAX); }, kSqliteInteger,
       [](const SqliteStatement& s) { EXPECT_EQ(s.columnInt64(0), INT64_MAX); }},
      {"double", [](SqliteStatement& s) { return s.bindDouble(2, 0.25); }, kSqliteFloat,
       [](const SqliteStatement& s) { EXPECT_EQ(s.columnDouble(0), 0.25); }},
      {"text", [&](SqliteStatement& s) { return s.bindText(2, text); }, kSqliteText,
       [&](const SqliteStatement& s) { EXPECT_EQ(s.columnText(0), text); }},
      {"blob", [&](SqliteStatement& s) { return s.bindBlob(2, blob); }, kSqliteBlob,
       [&](const SqliteStatement& s) { EXPECT_EQ(s.columnBlob(0), blob); }},
      {"borrowed blob", [&](SqliteStatement& s) { return s.bindBlob(2, blob, SqliteBytes::borrow); },
       kSqliteBlob, [&](const SqliteStatement& s) { EXPECT_EQ(s.columnBlob(0), blob); }},
  };
  SqliteStatement insert = db.prepare("INSERT INTO t (id, v) VALUES (?, ?)");
  ASSERT_TRUE(insert);
  EXPECT_EQ(insert.parameterCount(), 2);
  SqliteStatement select = db.prepare("SELECT v FROM t WHERE id = ?");
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    ASSERT_TRUE(insert.bindInt(1, id));
    ASSERT_TRUE(c.bind(insert));
    ASSERT_EQ(insert.step(), kSqliteDone);
    EXPECT_EQ(db.changes(), 1);
    insert.reset();
    insert.clearBindings();

    ASSERT_TRUE(select.bindInt(1, id));
    ASSERT_EQ(select.step(), kSqliteRow);
    EXPECT_EQ(select.columnCount(), 1);
    EXPECT_STREQ(select.columnName(0), "v");
    EXPECT_EQ(select.columnType(0), c.type);
    c.check(select);
    EXPECT_EQ(select.step(), kSqliteDone);
    select.reset();
  }
  EXPECT_EQ(rows(db), static_cast<int64_t>(std::size(cases))); // the text stayed a value
  EXPECT_FALSE(insert.bindInt(3, 1));                          // no such parameter
}

TEST_F(SqliteTest, PrepareReportsTheRestAfterTheFirstStatement) {
  SqliteDatabase db = openWithTable();
  std::string_view tail = "unset";
  ASSERT_TRUE(db.prepare("SELECT 1", &tail));
  EXPECT_TRUE(tail.empty());
  ASSERT_TRUE(db.prepare("SELECT 1; DELETE FROM t", &tail));
  EXPECT_EQ(tail, " DELETE FROM t");
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  SqliteDatabase db = openWithTable();
  {
    SqliteTransaction transaction(db, "BEGIN EXCLUSIVE TRANSACTION");
    ASSERT_TRUE(transaction.beginStatus().ok());
    EXPECT_FALSE(db.isAutocommit());
    ASSERT_TRUE(db.exec("INSERT INTO t (v) VALUES (1)").ok());
  }
  EXPECT_TRUE(db.isAutocommit());
  EXPECT_EQ(rows(db), 0);

  {
    SqliteTransaction transaction(db);
    ASSERT_TRUE(db.exec("INSERT INTO t (v) VALUES (2)").ok());
    EXPECT_TRUE(transaction.commit().ok());
    EXPECT_FALSE(transaction.active());
  }
  EXPECT_EQ(rows(db), 1);

  {
    SqliteTransaction transaction(db);
    ASSERT_TRUE(db.exec("INSERT INTO t (v) VALUES (3)").ok());
    EXPECT_TRUE(transaction.rollback().ok());
    EXPECT_EQ(transaction.rollback().code, kSqliteMisuse); // only once
  }
  EXPECT_EQ(rows(db), 1);

  // A guard inside an open transaction does not begin, and leaves the outer one alone.
  ASSERT_TRUE(db.exec("BEGIN").ok());
  {
    SqliteTransaction nested(db);
    EXPECT_FALSE(nested.beginStatus().ok());
    EXPECT_EQ(nested.beginStatus().message, "cannot start a transaction within a transaction");
  }
  EXPECT_FALSE(db.isAutocommit());
  EXPECT_TRUE(db.exec("COMMIT").ok());
}

TEST_F(SqliteTest, ClosingWithALiveStatementLeavesItUsableUntilItGoes) {
  SqliteDatabase db = openWithTable();
  ASSERT_TRUE(db.exec("INSERT INTO t (v) VALUES ('kept')").ok());
  SqliteStatement select = db.prepare("SELECT v FROM t");
  EXPECT_NE(db.close(), kSqliteOk); // refused while the statement lives; the connection waits for it
  EXPECT_FALSE(db);
  ASSERT_EQ(select.step(), kSqliteRow);
  EXPECT_EQ(select.columnText(0), "kept");
}

TEST_F(SqliteTest, MovedConnectionsAndStatementsKeepOneOwner) {
  SqliteDatabase first = openWithTable();
  SqliteDatabase second = std::move(first);
  EXPECT_FALSE(first);
  ASSERT_TRUE(second);
  SqliteStatement a = second.prepare("INSERT INTO t (v) VALUES (1)");
  SqliteStatement b = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(a.step(), kSqliteMisuse);
  ASSERT_EQ(b.step(), kSqliteDone);
  b = SqliteStatement(); // finalised here
  EXPECT_EQ(second.close(), kSqliteOk);
}

} // namespace
} // namespace vod
