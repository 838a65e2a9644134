// The SQLite helper every store of the local backend opens its file with: what it keeps across a
// reopen, what a transaction keeps, what it refuses, and what its errors say.
#include "backend/sqlite/Sqlite.h"

#include "backend/datafolder/Files.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>

namespace vod::backend::testing {
namespace {

// Runs on every open, also on a file that already has the table, so it needs IF NOT EXISTS for the
// reopening tests to work.
constexpr const char* kNotesSchema = "PRAGMA journal_mode=WAL;"
                                     "CREATE TABLE IF NOT EXISTS notes (id INTEGER PRIMARY KEY, body BLOB)";

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place with a unique suffix, so the pattern must be a writable
    // string, and folder_ can only be set from it afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "vod-sqlite-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Records a test failure and returns null when opening fails, so callers must check the pointer
  // before using it. Tests that expect a refusal call SqliteDatabase::open directly.
  std::unique_ptr<SqliteDatabase> open(const std::filesystem::path& file) {
    auto opened = SqliteDatabase::open(file, "the notes store", kNotesSchema);
    if (auto* error = std::get_if<Error>(&opened)) {
      ADD_FAILURE() << error->localizedDescription();
      return nullptr;
    }
    return std::move(std::get<std::unique_ptr<SqliteDatabase>>(opened));
  }

  // A failed ASSERT leaves only this helper; the calling test is marked as failed but carries on.
  static void insert(SqliteDatabase& db, int64_t id, std::string_view body) {
    SqliteStatement statement = db.prepare("INSERT INTO notes (id, body) VALUES (?1, ?2)");
    statement.bindInt64(1, id);
    statement.bindBlob(2, body);
    ASSERT_TRUE(statement.run()) << db.message();
  }

  // A missing row and a failed step both give nullopt, while an empty body gives an empty string.
  static std::optional<std::string> body(SqliteDatabase& db, int64_t id) {
    SqliteStatement statement = db.prepare("SELECT body FROM notes WHERE id = ?1");
    statement.bindInt64(1, id);
    if (statement.step() != SqliteStep::row) return std::nullopt;
    return statement.columnText(0);
  }

  std::filesystem::path folder_;
};

TEST_F(SqliteTest, WhatIsWrittenIsReadAfterReopeningByteForByte) {
  std::filesystem::path file = folder_ / "notes.sqlite";
  // Bytes that would break SQL built from text: quotes, a statement separator, a NUL.
  const std::string hostile = std::string("it's'); DROP TABLE notes; --") + '\0' + "tail";
  {
    auto db = open(file);
    ASSERT_TRUE(db);
    insert(*db, 1, hostile);
  }
  auto db = open(file);
  ASSERT_TRUE(db);
  EXPECT_EQ(body(*db, 1), hostile);
  EXPECT_EQ(body(*db, 2), std::nullopt);
}

TEST_F(SqliteTest, ATransactionKeepsOnlyWhatWasCommitted) {
  auto db = open(folder_ / "notes.sqlite");
  ASSERT_TRUE(db);
  {
    // The row is inserted successfully inside the transaction, so its absence later can only come
    // from the destructor rolling back.
    SqliteTransaction transaction(*db);
    ASSERT_TRUE(transaction.begun());
    insert(*db, 1, "dropped");
  } // destroyed uncommitted
  {
    SqliteTransaction transaction(*db);
    ASSERT_TRUE(transaction.begun());
    insert(*db, 2, "kept");
    EXPECT_TRUE(transaction.commit());
  }
  EXPECT_EQ(body(*db, 1), std::nullopt);
  EXPECT_EQ(body(*db, 2), "kept");
}

TEST_F(SqliteTest, AStatementThatCannotBePreparedFailsAndTheErrorSaysWhy) {
  auto db = open(folder_ / "notes.sqlite");
  ASSERT_TRUE(db);
  SqliteStatement statement = db->prepare("SELECT body FROM missing WHERE id = ?1");
  EXPECT_FALSE(statement);
  statement.bindInt64(1, 1); // binds nothing, and does not crash
  EXPECT_EQ(statement.step(), SqliteStep::failed);
  Error error = db->error("Cannot read a note");
  EXPECT_EQ(error.domain, kBackendErrorDomain);
  // The caller's text comes first, then SQLite's own message in parentheses.
  EXPECT_NE(error.localizedDescription().find("Cannot read a note ("), std::string::npos);
  EXPECT_NE(error.localizedDescription().find("no such table: missing"), std::string::npos);
}

TEST_F(SqliteTest, OpeningRefusesASymbolicLinkAndABadSchema) {
  std::filesystem::path real = folder_ / "real.sqlite";
  // Creates a valid database and closes it at once, so the refusal below is due to the link and
  // not to its target.
  ASSERT_TRUE(open(real));
  std::filesystem::path link = folder_ / "link.sqlite";
  std::filesystem::create_symlink(real, link);
  auto throughLink = SqliteDatabase::open(link, "the notes store", kNotesSchema);
  ASSERT_TRUE(std::holds_alternative<Error>(throughLink));
  EXPECT_NE(std::get<Error>(throughLink).localizedDescription().find("Cannot open the notes store"),
            std::string::npos);

  // This file can be opened, but its schema is broken SQL; the error says "prepare" instead of
  // "open", which tells the two stages apart.
  auto badSchema = SqliteDatabase::open(folder_ / "other.sqlite", "the notes store", "CREATE TABLE (");
  ASSERT_TRUE(std::holds_alternative<Error>(badSchema));
  EXPECT_NE(std::get<Error>(badSchema).localizedDescription().find("Cannot prepare the notes store"),
            std::string::npos);
}

} // namespace
} // namespace vod::backend::testing
