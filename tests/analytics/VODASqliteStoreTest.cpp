/*
 * Runs the SQLite record store against a real database file, covering table checks, record writes
 * and reads, transactions, statement reuse and the loss of a writing process. Tests open their
 * store through the fixture, build tables, and then judge the outcome by returned optionals, Error
 * objects, logged codes and the rows left in the file. A prepare observer reports each SQL text
 * being prepared, which is how a reused statement is told from a new one. It is installed after
 * table creation so that set-up statements stay out of the counts.
 */
#include "analytics/storage/VODASqliteStore.h"

#include "tests/analytics/MonitorTestSupport.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vod {
namespace {

namespace fs = std::filesystem;

// Each open() builds a new store on the same path, so a test can drop one store and open the file
// again to see what was persisted.
class VODASqliteStoreTest : public analyticstest::MonitorTest {
 protected:
  fs::path dbPath() const { return root_ / "store" / "test.sql"; }
  // EXPECT is used because a fatal gtest assertion cannot appear in a function that returns a
  // value. A null store is therefore recorded as a failure and still handed back.
  std::unique_ptr<VODASqliteStore> open(size_t capacity = VODASqliteStore::kDefaultStatementCacheCapacity) {
    auto store = VODASqliteStore::create(dbPath(), capacity);
    EXPECT_NE(store, nullptr);
    return store;
  }
  // Matches the code as a substring of any monitor line, so a check that a code is absent has to
  // come before the step that logs it.
  bool logged(const char* code) {
    for (const auto& line : lines(*VODAMeasurement::monitor())) {
      if (line.find(code) != std::string::npos) return true;
    }
    return false;
  }
  // Keeps only the permission bits. A path that cannot be read gives 0, so a missing file fails a
  // comparison with 0600 instead of passing unnoticed.
  static mode_t modeOf(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
  }
  // Both columns are NOT NULL without a default, so every inserted record must supply both.
  const VODASqliteStore::ColumnInfo kEvents{{"name", "TEXT NOT NULL"}, {"timestamp", "REAL NOT NULL"}};
};

TEST_F(VODASqliteStoreTest, NewFileIsPrivateAndInWriteAheadMode) {
  auto store = open();
  ASSERT_TRUE(store->ensureTable("events", kEvents, {}, nullptr));
  ASSERT_TRUE(
      store->upsertRecord(Dictionary{{"name", Value("a")}, {"timestamp", Value(1.5)}}, "events", nullptr));
  auto mode = store->recordsForQuery("PRAGMA journal_mode", {}, nullptr);
  EXPECT_FALSE(mode.has_value()); // only select queries are read as records
  auto journal = store->recordsForQuery("SELECT * FROM pragma_journal_mode", {}, nullptr);
  ASSERT_TRUE(journal && journal->size() == 1);
  EXPECT_EQ(journal->front().find("journal_mode")->asString(), "wal");
  EXPECT_EQ(modeOf(dbPath().parent_path()), 0700u);
  // In write-ahead mode SQLite keeps the -wal and -shm files beside the database while a
  // connection is open. They hold or index the same records, so they need the same private mode as
  // the main file.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path file = dbPath();
    file += suffix;
    SCOPED_TRACE(file);
    EXPECT_EQ(modeOf(file), 0600u);
  }
  // All three files must go, since a leftover -wal file could be taken up by a later database of
  // the same name.
  ASSERT_TRUE(store->closeAndDeleteDatabase());
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(dbPath().string() + suffix));
}

TEST_F(VODASqliteStoreTest, GarbageFileIsRecreated) {
  fs::create_directories(dbPath().parent_path());
  // These bytes lack the SQLite header. SQLite opens files lazily, so the damage shows only when
  // the content is first read. The temporary stream closes at the end of this statement, so the
  // bytes are on disk before the store opens.
  std::ofstream(dbPath()) << std::string(8192, 'x');
  auto store = open();
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(store->ensureTable("events", kEvents, {}, nullptr));
  // A count of 0, as opposed to an empty optional, shows that the table really exists in the new
  // file.
  EXPECT_EQ(store->rowCount("events", nullptr), 0);
}

TEST_F(VODASqliteStoreTest, StatementTextsThatAreRefused) {
  auto store = open();
  ASSERT_TRUE(store->ensureTable("events", kEvents, {}, nullptr));
  std::vector<std::string> prepared;
  store->setPrepareObserver([&](std::string_view sql) { prepared.emplace_back(sql); });
  struct Case {
    std::string sql;
    bool select; // read as records, else executed
    std::string description;
  };
  // The rules are literal: a leading space already makes a select invalid, and a single trailing
  // space after a complete statement counts as a second statement. The first case has one
  // placeholder but is run with no parameters.
  const std::vector<Case> cases = {
      {"SELECT * FROM events WHERE name=?", true, "Received empty parameters"},
      {" SELECT * FROM events", true, "Received invalid select query"},
      {"DELETE FROM events", true, "Received invalid select query"},
      {"SELECT 1; SELECT 2", true, "Query contained more than one SQL statement."},
      {"DELETE FROM events; DROP TABLE events", false, "Query contained more than one SQL statement."},
      {"DELETE FROM events ", false, "Query contained more than one SQL statement."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    prepared.clear();
    Error error;
    if (c.select) {
      EXPECT_FALSE(store->recordsForQuery(c.sql, {}, &error).has_value());
    } else {
      EXPECT_FALSE(store->executeSQL(c.sql, &error));
    }
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.domain, "com.duzive.dmp.measurement.ErrorDomain");
    EXPECT_EQ(error.userInfo.find(kLocalizedDescriptionKey)->asString(), c.description);
    // Only these two refusals are held to happen before any prepare. The check for a second
    // statement is left out of this condition.
    if (c.description == "Received empty parameters" || c.description == "Received invalid select query") {
      EXPECT_TRUE(prepared.empty()); // refused before preparing
    }
  }
  EXPECT_EQ(store->rowCount("events", nullptr), 0);
  // The surviving table shows that the DROP behind the semicolon never ran. A failed lookup counts
  // as absent here, so it cannot pass for success.
  EXPECT_TRUE(store->tableExists("events", nullptr).value_or(false));
  // "select" in any case at the very start is accepted.
  EXPECT_TRUE(store->recordsForQuery("sElEcT * FROM events", {}, nullptr).has_value());
}

TEST_F(VODASqliteStoreTest, NamesOutsideTheIdentifierPatternAreRefused) {
  auto store = open();
  ASSERT_TRUE(store->ensureTable("events", kEvents, {}, nullptr));
  // SQLite cannot bind identifiers as parameters, so column names have to become part of the SQL
  // text. The cases cover a statement separator, a leading digit, an empty name, a space and a
  // comment marker.
  for (std::string name : {"name; DROP TABLE events", "1name", "", "na me", "name--"}) {
    SCOPED_TRACE(name);
    Error error;
    EXPECT_FALSE(
        store->upsertRecord(Dictionary{{name, Value("x")}, {"timestamp", Value(1.0)}}, "events", &error));
    EXPECT_EQ(error.code, 1);
  }
  Error error;
  // Table names end up in the text too. Unchecked, this one would add its own condition and
  // comment out whatever followed it.
  EXPECT_FALSE(store->rowCount("events WHERE 1=1 --", &error).has_value());
  EXPECT_EQ(error.code, 1);
  EXPECT_TRUE(store->tableExists("events", nullptr).value_or(false));
}

TEST_F(VODASqliteStoreTest, FilterThatRefusesTheFirstRowGivesNothingAndSaysSo) {
  auto store = open();
  ASSERT_TRUE(store->ensureTable("events", kEvents, {}, nullptr));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store->upsertRecord(
        Dictionary{{"name", Value("e" + std::to_string(i))}, {"timestamp", Value(1.0 * i)}}, "events",
        nullptr));
  }
  // The filter accepts indexes 0 and 1 and refuses index 2, so e0 and e1 are returned and e2 is
  // not.
  auto firstTwo = store->recordsForQuery("SELECT name FROM events ORDER BY timestamp", {}, nullptr,
                                         [](size_t index, const Dictionary&) { return index < 2; });
  ASSERT_TRUE(firstTwo);
  ASSERT_EQ(firstTwo->size(), 2u);
  EXPECT_EQ((*firstTwo)[1].find("name")->asString(), "e1");
  // A refusal after some accepted rows is ordinary and stays silent. This is checked before the
  // next query, which does log the code.
  EXPECT_FALSE(logged("I-ACS034005"));
  auto none = store->recordsForQuery("SELECT name FROM events", {}, nullptr,
                                     [](size_t, const Dictionary&) { return false; });
  // Refusing the first row is still a successful reading: the optional holds an empty list, unlike
  // the empty optional of a failed query.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(logged("I-ACS034005"));
}

TEST_F(VODASqliteStoreTest, ValidationToleratesNullableExtrasAndAddsMissingAddOns) {
  auto store = open();
  ASSERT_TRUE(store->executeSQL(
      "CREATE TABLE events (name TEXT NOT NULL, timestamp REAL NOT NULL, extra TEXT)", nullptr));
  ASSERT_TRUE(
      store->upsertRecord(Dictionary{{"name", Value("a")}, {"timestamp", Value(2.0)}}, "events", nullptr));
  // The nullable extra column is accepted although the list does not name it, while the absent
  // add-on column is created. SQLite appends added columns, hence data comes last in the order
  // below.
  EXPECT_TRUE(store->ensureTable("events", kEvents, {{"data", "BLOB"}}, nullptr));
  auto columns = store->columnsForTable("events", nullptr);
  EXPECT_EQ(*columns, (std::vector<std::string>{"name", "timestamp", "extra", "data"}));
  auto rows = store->recordsForQuery("SELECT * FROM events", {}, nullptr);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE(rows->front().find("data")->isNull()); // the added column comes back as NULL

  // The default would let inserts succeed without naming the extra column, yet the table is still
  // refused: an unknown column must be nullable, whatever default it has.
  ASSERT_TRUE(store->executeSQL("CREATE TABLE strict (name TEXT NOT NULL, timestamp REAL NOT NULL, "
                                "extra TEXT NOT NULL DEFAULT 'x')",
                                nullptr));
  Error error;
  EXPECT_FALSE(store->ensureTable("strict", kEvents, {}, &error));
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.userInfo.find(kLocalizedDescriptionKey)->asString(),
            "Table contains unknown non-optional columns");
  ASSERT_TRUE(store->executeSQL("CREATE TABLE partial (name TEXT NOT NULL)", nullptr));
  // The Error from the previous refusal is passed again, so the description checked next also
  // shows that it gets overwritten.
  EXPECT_FALSE(store->ensureTable("partial", kEvents, {}, &error));
  EXPECT_EQ(error.userInfo.find(kLocalizedDescriptionKey)->asString(), "Table is missing required columns");
}

TEST_F(VODASqliteStoreTest, SchemaOfDifferentTypeIsRebuiltKeepingRows) {
  auto store = open();
  ASSERT_TRUE(
      store->executeSQL("CREATE TABLE events (name TEXT NOT NULL, timestamp INTEGER NOT NULL)", nullptr));
  // The row is stored as the integer 7, so the rebuild has something to convert and not just
  // something to copy.
  ASSERT_TRUE(store->upsertRecord(Dictionary{{"name", Value("a")}, {"timestamp", Value(int64_t{7})}},
                                  "events", nullptr));
  EXPECT_TRUE(store->ensureSchemaOfTable("events", kEvents, {}, nullptr));
  EXPECT_EQ(store->columnInfoForTable("events", nullptr)->at("timestamp"), "REAL");
  auto rows = store->recordsForQuery("SELECT timestamp FROM events", {}, nullptr);
  ASSERT_EQ(rows->size(), 1u);
  // Checks the stored type first, because the value comparison alone might not tell an integer 7
  // from a real 7.0.
  EXPECT_TRUE(rows->front().find("timestamp")->isDouble());
  EXPECT_EQ(rows->front().find("timestamp")->asDouble(), 7.0);
  // The old copy must not outlive the rebuild. A failed lookup counts as present here, so it fails
  // the test.
  EXPECT_FALSE(store->tableExists("events_old", nullptr).value_or(true));
  // A schema that differs only in a PRIMARY KEY row is the same schema: nothing is rebuilt.
  std::vector<std::string> prepared;
  store->setPrepareObserver([&](std::string_view sql) { prepared.emplace_back(sql); });
  auto withKey = kEvents;
  // A table constraint travels in the same list as the columns, as a pair that reads PRIMARY KEY
  // (name). It has no counterpart among the table's actual columns.
  withKey.emplace_back("PRIMARY KEY", "(name)");
  EXPECT_TRUE(store->ensureSchemaOfTable("events", withKey, {}, nullptr));
  for (const auto& sql : prepared) EXPECT_EQ(sql.find("ALTER"), std::string::npos) << sql;
}

TEST_F(VODASqliteStoreTest, ArrayValueIsRefusedWithoutAnErrorObject) {
  auto store = open();
  ASSERT_TRUE(store->ensureTable("events", kEvents, {}, nullptr));
  // The preset code 99 acts as a marker: if it is still there afterwards, the refusal did not
  // touch the caller's Error and the log line is the only report beyond the false result.
  Error error(std::string("untouched"), 99);
  EXPECT_FALSE(store->upsertRecord(Dictionary{{"name", Value(Array{Value("a")})}, {"timestamp", Value(1.0)}},
                                   "events", &error));
  EXPECT_EQ(error.code, 99);
  EXPECT_TRUE(logged("I-ACS034020"));
  EXPECT_EQ(store->rowCount("events", nullptr), 0);
}

TEST_F(VODASqliteStoreTest, FailedCommitIsRolledBackAndTheNextTransactionCommits) {
  auto store = open();
  ASSERT_TRUE(store->executeSQL("PRAGMA foreign_keys=ON", nullptr));
  ASSERT_TRUE(store->executeSQL("CREATE TABLE parent (id INTEGER PRIMARY KEY)", nullptr));
  // A deferred reference is checked at commit, not at insert. That lets the block succeed and the
  // commit itself fail, which an immediate constraint could not produce.
  ASSERT_TRUE(store->executeSQL(
      "CREATE TABLE child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)", nullptr));
  EXPECT_FALSE(store->performTransaction([&] {
    return store->upsertRecord(Dictionary{{"pid", Value(int64_t{5})}}, "child", nullptr);
  }));
  EXPECT_TRUE(logged("I-ACS034012"));
  // SQLite keeps the transaction open when a commit fails on a deferred constraint, so an explicit
  // rollback is needed. A nonzero autocommit state means that none is open.
  EXPECT_NE(sqlite3_get_autocommit(store->sqliteHandle()), 0); // no transaction left open
  EXPECT_EQ(store->rowCount("child", nullptr), 0);
  // The same child row now commits because its parent, id 5, is written in the same transaction.
  EXPECT_TRUE(store->performTransaction([&] {
    return store->upsertRecord(Dictionary{{"id", Value(int64_t{5})}}, "parent", nullptr) &&
           store->upsertRecord(Dictionary{{"pid", Value(int64_t{5})}}, "child", nullptr);
  }));
  EXPECT_EQ(store->rowCount("child", nullptr), 1);
  // A block that answers NO or throws leaves nothing.
  EXPECT_FALSE(store->performTransaction([&] {
    store->upsertRecord(Dictionary{{"id", Value(int64_t{6})}}, "parent", nullptr);
    return false;
  }));
  // The exception must reach the caller after the rollback. The explicit return type is needed
  // because a body that only throws would be deduced as void.
  EXPECT_THROW(store->performTransaction([&]() -> bool {
    store->upsertRecord(Dictionary{{"id", Value(int64_t{7})}}, "parent", nullptr);
    throw std::runtime_error("block failed");
  }),
               std::runtime_error);
  // Only id 5 remains: 6 was undone by the false answer and 7 by the exception.
  EXPECT_EQ(store->rowCount("parent", nullptr), 1);
}

// The transaction statements are prepared once per connection, outside the bounded cache; one that
// failed (another connection holds the file) is ready again for the next transaction.
TEST_F(VODASqliteStoreTest, TransactionStatementsArePreparedOnceAndSurviveAFailure) {
  auto store = open(3);
  ASSERT_TRUE(store->ensureTable("events", kEvents, {}, nullptr));
  const size_t cachedBefore = store->cachedStatementCount();
  std::map<std::string, int> prepared;
  store->setPrepareObserver([&](std::string_view sql) { ++prepared[std::string(sql)]; });
  // The upsert comes before the answer in the condition, so with false the row has already been
  // written and the rollback has something to undo.
  auto write = [&](int i, bool answer) {
    return store->performTransaction([&] {
      return store->upsertRecord(
                 Dictionary{{"name", Value("e" + std::to_string(i))}, {"timestamp", Value(1.0 * i)}},
                 "events", nullptr) &&
             answer;
    });
  };
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(write(i, true));
  EXPECT_FALSE(write(5, false));
  EXPECT_FALSE(write(6, false));

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath().c_str(), &other), SQLITE_OK);
  // A second connection holding the write lock makes the store's own BEGIN fail, which is a
  // different path from a block that refuses.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(write(7, true));
  EXPECT_TRUE(logged("I-ACS034008"));
  EXPECT_NE(sqlite3_get_autocommit(store->sqliteHandle()), 0);
  // The lock must be released before the next write, which then has to succeed with the same BEGIN
  // statement that just failed.
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_TRUE(write(8, true));

  // Nine transactions were attempted (five kept, two refused, one locked out, one kept), yet each
  // of the three texts was prepared once.
  EXPECT_EQ(prepared["BEGIN EXCLUSIVE TRANSACTION"], 1);
  EXPECT_EQ(prepared["END TRANSACTION"], 1);
  EXPECT_EQ(prepared["ROLLBACK"], 1);
  EXPECT_EQ(store->cachedStatementCount(), cachedBefore + 1); // the record write alone
  // Rows 0 to 4 and row 8 were committed; 5 and 6 were rolled back and 7 never got the lock.
  EXPECT_EQ(store->rowCount("events", nullptr), 6);
  EXPECT_TRUE(store->closeAndDeleteDatabase()); // no statement keeps the file open
}

TEST_F(VODASqliteStoreTest, NumbersCountsAndConditionalDeletes) {
  auto store = open();
  ASSERT_TRUE(store->ensureTable("events", kEvents, {}, nullptr));
  for (int i = 0; i < 5; ++i) {
    // Gives even at times 0, 2 and 4, and odd at 1 and 3.
    ASSERT_TRUE(store->upsertRecord(
        Dictionary{{"name", Value(i % 2 ? "odd" : "even")}, {"timestamp", Value(1.0 * i)}}, "events",
        nullptr));
  }
  Error error;
  // max over no rows yields one row holding NULL. That gives an empty optional like a failure
  // does, so only the Error tells the two apart.
  EXPECT_EQ(
      store->numberForQuery("SELECT max(timestamp) FROM events WHERE name=?", {Value("nothing")}, &error),
      std::nullopt);
  EXPECT_EQ(error.code, 0); // NULL is no failure
  // A text result is not a number and counts as a failure, unlike the NULL above.
  EXPECT_FALSE(store->numberForQuery("SELECT name FROM events", {}, &error).has_value());
  EXPECT_EQ(error.code, 1);
  Value odd("odd");
  EXPECT_EQ(store->rowCount("events", nullptr, "name", &odd), 2);
  // Matching nothing is a successful delete of 0 rows, not an empty optional.
  EXPECT_EQ(store->deleteRecords("events", "name=?", {Value("nothing")}, nullptr), 0);
  // Removes times 0, 1 and 2. That leaves 3 (odd) and 4 (even), of which the next steps rename the
  // second and delete the first.
  EXPECT_EQ(store->deleteRecords("events", "timestamp < ?", {Value(3.0)}, nullptr), 3);
  EXPECT_TRUE(store->updateRecord(Dictionary{{"name", Value("renamed")}}, "events", "timestamp", Value(4.0),
                                  nullptr));
  EXPECT_TRUE(store->deleteRecord("events", "name", Value("odd"), nullptr));
  auto rows = store->recordsForQuery("SELECT name FROM events", {}, nullptr);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().find("name")->asString(), "renamed");
}

TEST_F(VODASqliteStoreTest, StatementCacheIsBoundedAndKeepsNoPlaceholderLists) {
  auto store = open(2);
  ASSERT_TRUE(store->ensureTable("events", kEvents, {}, nullptr));
  size_t prepares = 0;
  store->setPrepareObserver([&](std::string_view) { ++prepares; });
  const std::string a = "SELECT count(1) FROM events WHERE name=?";
  for (int i = 0; i < 3; ++i) store->numberForQuery(a, {Value("x")}, nullptr);
  EXPECT_EQ(prepares, 1u); // prepared once, then reused
  store->numberForQuery("SELECT count(1) FROM events WHERE timestamp>?", {Value(0.0)}, nullptr);
  // With room for two statements, this third text pushes out the first query, which was used
  // longest ago.
  store->numberForQuery("SELECT count(1) FROM events WHERE timestamp<?", {Value(0.0)}, nullptr);
  EXPECT_EQ(store->cachedStatementCount(), 2u);
  prepares = 0;
  store->numberForQuery(a, {Value("x")}, nullptr); // the least recently used one was finalized
  EXPECT_EQ(prepares, 1u);
  // Texts with placeholder lists differ for every list length, so caching them would push out
  // statements that do get reused. The uneven spacing checks that both spellings of the separator
  // are covered.
  store->numberForQuery("SELECT count(1) FROM events WHERE rowid IN (?, ?,?)", {Value(1), Value(2), Value(3)},
                        nullptr);
  store->numberForQuery("SELECT count(1) FROM events WHERE timestamp<?", {Value(0.0)}, nullptr);
  prepares = 0;
  store->numberForQuery("SELECT count(1) FROM events WHERE rowid IN (?, ?,?)", {Value(1), Value(2), Value(3)},
                        nullptr);
  EXPECT_EQ(prepares, 1u); // never cached
  EXPECT_EQ(store->cachedStatementCount(), 2u);
}

// Writing records of one shape again and again (the event path, bundling) reuses one prepared
// statement per shape, and every write lands.
TEST_F(VODASqliteStoreTest, RecordWritesOfOneShapeArePreparedOnce) {
  auto store = open();
  ASSERT_TRUE(store->ensureTable("events", kEvents, {}, nullptr));
  size_t prepares = 0;
  store->setPrepareObserver([&](std::string_view) { ++prepares; });
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(store->upsertRecord(
        Dictionary{{"name", Value("e" + std::to_string(i))}, {"timestamp", Value(double(i))}}, "events",
        nullptr));
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(store->updateRecord(Dictionary{{"timestamp", Value(10.0 + i)}}, "events", "name",
                                    Value("e" + std::to_string(i)), nullptr));
  }
  // Ten writes need two prepares: one for the insert shape and one for the update shape. The
  // values are bound, so they do not change the text.
  EXPECT_EQ(prepares, 2u);
  auto rows = store->recordsForQuery("SELECT name, timestamp FROM events ORDER BY name", {}, nullptr);
  ASSERT_EQ(rows->size(), 5u);
  // Update i set the time of e followed by i to 10 + i, and ordering by single-digit names keeps
  // that order, so index 3 holds 13.
  for (int i = 0; i < 5; ++i) EXPECT_EQ((*rows)[i].find("timestamp")->asDouble(), 10.0 + i);
  // A refused value leaves the cached statement usable.
  EXPECT_FALSE(store->upsertRecord(Dictionary{{"name", Value(Array{Value("a")})}, {"timestamp", Value(1.0)}},
                                   "events", nullptr));
  EXPECT_TRUE(
      store->upsertRecord(Dictionary{{"name", Value("f")}, {"timestamp", Value(1.0)}}, "events", nullptr));
  EXPECT_EQ(store->rowCount("events", nullptr), 6);
}

// A row visitor or filter may run the very query it is called from: the inner reading gets a
// statement of its own, and the outer reading still goes through every row with its own bindings.
TEST_F(VODASqliteStoreTest, AReadingThatRunsItsOwnQueryInsideLeavesBothReadingsWhole) {
  auto store = open();
  ASSERT_TRUE(store->ensureTable("events", kEvents, {}, nullptr));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(store->upsertRecord(
        Dictionary{{"name", Value("e" + std::to_string(i))}, {"timestamp", Value(double(i))}}, "events",
        nullptr));
  }
  enum class Reading { records, visit, number };
  struct Query {
    std::string text;
    bool bound; // takes the row's time: "from this time on"
  };
  // The bound query would reveal an inner reading that overwrote the outer one's parameter, and
  // the unbound one an inner reading that merely reset the outer position.
  const std::vector<Query> queries = {
      {"SELECT timestamp FROM events WHERE timestamp >= ? ORDER BY timestamp", true},
      {"SELECT timestamp FROM events ORDER BY timestamp", false},
  };
  // Reads `query` the given way: the times read (a number reading reads one).
  auto read = [&](Reading reading, const Query& query, double from,
                  const std::function<bool(double)>& each) -> std::optional<std::vector<double>> {
    const Array parameters = query.bound ? Array{Value(from)} : Array{};
    std::vector<double> times;
    switch (reading) {
    case Reading::records: {
      auto rows = store->recordsForQuery(query.text, parameters, nullptr, [&](size_t, const Dictionary& row) {
        times.push_back(row.find("timestamp")->asDouble());
        return each(times.back());
      });
      if (!rows) return std::nullopt;
      break;
    }
    case Reading::visit:
      if (!store->visitRowsForQuery(query.text, parameters, nullptr, [&](size_t, const SqliteStatement& row) {
            times.push_back(row.columnDouble(0));
            return each(times.back());
          })) {
        return std::nullopt;
      }
      break;
    case Reading::number: {
      std::optional<Value> number = store->numberForQuery(query.text, parameters, nullptr);
      if (!number) return std::nullopt;
      times.push_back(number->asDouble());
      break;
    }
    }
    return times;
  };
  const std::vector<double> all{0, 1, 2, 3};
  for (const Query& query : queries) {
    for (Reading outer : {Reading::records, Reading::visit}) {
      for (Reading inner : {Reading::records, Reading::visit, Reading::number}) {
        SCOPED_TRACE(query.text + " outer " + std::to_string(int(outer)) + " inner " +
                     std::to_string(int(inner)));
        std::vector<std::optional<std::vector<double>>> inside;
        // Every outer row triggers a full inner reading that starts from that row's time, while
        // the outer statement is still in the middle of its rows.
        auto outside = read(outer, query, 0, [&](double time) {
          inside.push_back(read(inner, query, time, [](double) { return true; }));
          return inside.size() < 10; // a reading that starts over must still end
        });
        ASSERT_TRUE(outside);
        EXPECT_EQ(*outside, all);
        // One inner reading per outer row: more would mean that the outer reading had started
        // over, fewer that it was cut short.
        ASSERT_EQ(inside.size(), outside->size());
        for (size_t i = 0; i < inside.size(); ++i) {
          // For the bound query at row 2 the inner reading starts at time 2 and gives 2, 3; the
          // unbound query gives all four times at every row. A number reading keeps only the first
          // of these.
          std::vector<double> expected(all.begin() + (query.bound ? i : 0), all.end());
          if (inner == Reading::number) expected.resize(1);
          EXPECT_EQ(inside[i], std::optional<std::vector<double>>(expected)) << i;
        }
      }
    }
  }
  EXPECT_FALSE(logged("I-ACS034016"));
  // The cached statements were left idle and are taken again, not prepared again.
  size_t prepares = 0;
  store->setPrepareObserver([&](std::string_view) { ++prepares; });
  for (const Query& query : queries)
    EXPECT_EQ(read(Reading::visit, query, 0, [](double) { return true; }), all);
  EXPECT_EQ(prepares, 0u);
}

// A child commits one row per transaction as fast as it can and is killed part-way: every commit it
// reported is there and the file is whole.
TEST_F(VODASqliteStoreTest, ChildKilledMidWriteLeavesEveryReportedCommit) {
  {
    // The store is closed at the end of this scope, before the fork, because a SQLite connection
    // must not be carried into a child process. The child opens its own.
    auto store = open();
    ASSERT_TRUE(store->ensureTable("events", kEvents, {{"data", "BLOB"}}, nullptr));
  }
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit, so it never returns into the test runner or runs the exit
  // handlers and stream flushes it inherited from the parent.
  if (child == 0) {
    ::close(report[0]);
    auto store = VODASqliteStore::create(dbPath());
    if (!store) ::_exit(2);
    for (int i = 0; i < 100000; ++i) {
      // The fill byte wraps at 256, so row 300 is filled with 44. The fixed length of 512 is what
      // the last check relies on.
      Bytes payload(512, static_cast<uint8_t>(i));
      bool ok = store->performTransaction([&] {
        return store->upsertRecord(Dictionary{{"name", Value(std::to_string(i))},
                                              {"timestamp", Value(1.0 * i)},
                                              {"data", Value(payload)}},
                                   "events", nullptr);
      });
      if (!ok) ::_exit(3);
      // Sent only after the transaction for row 200 has returned success, so the parent knows that
      // rows 0 to 200, 201 in all, are committed. The cast and negation silence the warning about
      // an unused result.
      if (i == 200) (void)!::write(report[1], "x", 1);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  // The parent has closed its own write end, so if the child dies early the read returns 0 and the
  // assertion fails instead of waiting forever.
  char ready = 0;
  ASSERT_EQ(::read(report[0], &ready, 1), 1);
  ::kill(child, SIGKILL);
  // Waiting for the child reaps it and makes sure that it is gone, with its file locks released,
  // before the database is opened again.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(report[0]);

  // Opening after the kill makes SQLite recover committed transactions from the write-ahead file
  // and ignore an incomplete one at its end.
  auto store = open();
  ASSERT_TRUE(store->ensureTable("events", kEvents, {{"data", "BLOB"}}, nullptr));
  int64_t count = store->rowCount("events", nullptr).value_or(-1);
  // Rows 0 to 200 were reported, hence at least 201. More may have been committed before the kill
  // arrived, so the exact count is open.
  EXPECT_GE(count, 201);
  // The commits are a prefix: rows 0..count-1, none torn.
  auto max = store->numberForQuery("SELECT max(timestamp) FROM events", {}, nullptr);
  ASSERT_TRUE(max);
  // Each time equals its row number, so 250 rows must have a maximum of 249. A lost row in the
  // middle would leave the maximum above count - 1.
  EXPECT_EQ(max->asDouble(), static_cast<double>(count - 1));
  EXPECT_EQ(
      store->numberForQuery("SELECT count(1) FROM events WHERE length(data) != 512", {}, nullptr)->asInt64(),
      0);
}

} // namespace
} // namespace vod
