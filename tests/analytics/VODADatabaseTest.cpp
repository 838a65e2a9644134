/*
 * Opens the measurement database at its usual path inside the sandbox and checks what the open
 * leaves on disk, in the schema and in the rows. Some tests first write a file of their own at
 * that path, so the open meets an older layout, a missing column or plain garbage; the others
 * start with no file. Since the open itself mends or refuses what it finds, such a file has to be
 * in place before openDatabase is called. The last tests work on the row layer above the schema:
 * upserts with a row limit, updates, and the turning of rows into typed values.
 */
#include "analytics/storage/VODADatabase.h"

#include "analytics/model/VODAAEU.h"
#include "tests/analytics/DatabaseTestSupport.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vod {
namespace {

namespace fs = std::filesystem;

// No database is opened by the fixture's own members; each test calls openDatabase when its file
// is ready, and may call it again to see what a second open does.
class VODADatabaseTest : public analyticstest::MonitorTest {
 protected:
  std::unique_ptr<VODADatabase> openDatabase() {
    // The one settings object fills both settings parameters. The fixture holds it too, so a
    // database opened later in the same test gets the same settings.
    return VODADatabase::initWithDatabaseName(kVODADatabaseFileName, settings_, settings_);
  }
  std::shared_ptr<analyticstest::FixedDatabaseSettings> settings_ =
      std::make_shared<analyticstest::FixedDatabaseSettings>();
  fs::path dbPath() const { return VODAApplicationSupportFilePath(kVODADatabaseFileName); }
  // Writes a file with the given statements, as an older or damaged version left it.
  void prepareFile(const std::vector<std::string>& statements) {
    // The store is local to the helper, so the test keeps no handle of its own on the file when
    // openDatabase runs. A failing ASSERT here leaves just the helper, and the test body goes on.
    auto store = VODASqliteStore::create(dbPath());
    ASSERT_NE(store, nullptr);
    for (const auto& sql : statements) ASSERT_TRUE(store->executeSQL(sql, nullptr)) << sql;
  }
  std::vector<std::string> indexes(VODADatabase& database) {
    std::vector<std::string> names;
    // SQLite keeps a null sql for the indexes it makes by itself for PRIMARY KEY and UNIQUE; the
    // filter leaves those out. The ordering makes the result comparable with kIndexNames as a
    // plain vector.
    auto rows = database.store()->recordsForQuery(
        "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name", {}, nullptr);
    for (const auto& row : *rows) names.push_back(row.find("name")->asString());
    return names;
  }
  // Must stay sorted by name, because indexes() returns them in that order and the comparison is
  // element by element.
  const std::vector<std::string> kIndexNames{"queue_bundle_end_timestamp_index", "queue_realtime_index",
                                             "raw_events_metadata_fingerprint_index",
                                             "raw_events_realtime_index", "raw_events_timestamp_index"};
};

TEST_F(VODADatabaseTest, NewFileHasTheSchemaOneMetadataRowAndPrivateFiles) {
  auto database = openDatabase();
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(dbPath(),
            Sandbox::applicationSupport() / "Duzive" / "Measurement" / "duzive-app-measurement.sql");
  auto store = database->store();
  EXPECT_EQ(*store->columnsForTable("raw_events", nullptr),
            (std::vector<std::string>{"name", "timestamp", "metadata_fingerprint", "data", "is_realtime"}));
  EXPECT_EQ(store->columnInfoForTable("raw_events", nullptr)->at("timestamp"), "REAL");
  auto notNull = store->recordsForQuery(
      "SELECT \"notnull\" FROM pragma_table_info('raw_events') WHERE name=?", {Value("timestamp")}, nullptr);
  EXPECT_EQ(notNull->front().find("notnull")->asInt64(), 1);
  // Counts whatever sqlite_master lists as a table, so a table added to the schema changes the
  // number expected here.
  auto tables = store->numberForQuery("SELECT count(1) FROM sqlite_master WHERE type='table'", {}, nullptr);
  EXPECT_EQ(tables->asInt64(), 11);
  auto metadata = database->allRecordsFromTable("app_metadata", -1, nullptr);
  ASSERT_EQ(metadata->size(), 1u);
  EXPECT_EQ(metadata->front().find("rowid")->asInt64(), 1);
  EXPECT_EQ(metadata->front().find("last_bundle_index")->asInt64(), 0);
  EXPECT_EQ(metadata->front().find("last_bundle_end_timestamp")->asDouble(), 0.0);
  // In this mode SQLite keeps a -wal and a -shm file beside the database, which is why the
  // deletion tests look for three files.
  auto journal = store->recordsForQuery("SELECT * FROM pragma_journal_mode", {}, nullptr);
  EXPECT_EQ(journal->front().find("journal_mode")->asString(), "wal");
  EXPECT_EQ(indexes(*database), kIndexNames);
  struct stat info {};
  ASSERT_EQ(::stat(dbPath().parent_path().c_str(), &info), 0);
  // The mask drops the file type bits that stat puts in the same field. What remains is 0700 for
  // the directory and 0600 for the file: the owner alone has access.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(dbPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A second open finds the row and adds none.
  database.reset();
  database = openDatabase();
  EXPECT_EQ(database->allRecordsFromTable("app_metadata", -1, nullptr)->size(), 1u);
}

TEST_F(VODADatabaseTest, IntegerTimestampsAreRebuiltAsRealKeepingRowsAndIndexes) {
  // The column is declared INTEGER, so 1000 is stored as an integer. The open has to change both
  // the declared type and the stored value to get 1000.0 back.
  prepareFile({"CREATE TABLE raw_events (name TEXT NOT NULL, timestamp INTEGER NOT NULL, "
               "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL, is_realtime INTEGER)",
               "CREATE INDEX raw_events_timestamp_index ON raw_events(timestamp)",
               "INSERT INTO raw_events VALUES ('a', 1000, 7, x'01', 0)"});
  auto database = openDatabase();
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(database->store()->columnInfoForTable("raw_events", nullptr)->at("timestamp"), "REAL");
  auto rows = database->allRecordsFromTable("raw_events", -1, nullptr);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE(rows->front().find("timestamp")->isDouble());
  EXPECT_EQ(rows->front().find("timestamp")->asDouble(), 1000.0);
  // The prepared file had one of the five indexes on one table, so the open must end with that
  // index present and the other four added.
  EXPECT_EQ(indexes(*database), kIndexNames);
}

TEST_F(VODADatabaseTest, MissingAddOnColumnsComeAsNulls) {
  prepareFile(
      {"CREATE TABLE app_metadata (last_bundle_index INTEGER NOT NULL, last_bundle_end_timestamp REAL NOT "
       "NULL)",
       "INSERT INTO app_metadata (rowid, last_bundle_index, last_bundle_end_timestamp) VALUES (1, 42, 5.5)"});
  auto database = openDatabase();
  ASSERT_NE(database, nullptr);
  auto rows = database->allRecordsFromTable("app_metadata", -1, nullptr);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().find("last_bundle_index")->asInt64(), 42);
  // The old row has no value for an added column, and the row layer reports that as a null entry,
  // not as a missing key. The size of 12 below rests on the same rule.
  EXPECT_TRUE(rows->front().find("daily_events_count")->isNull());
  EXPECT_TRUE(rows->front().find("remote_config_data")->isNull());
  EXPECT_EQ(rows->front().size(), 12u); // rowid and eleven columns
}

TEST_F(VODADatabaseTest, MissingElementaryColumnRemovesTheFileAndTheSecondOpenCreatesIt) {
  prepareFile({"CREATE TABLE events (name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT NULL)"});
  // A column the open cannot add makes it return null, and the file goes with the failure. The
  // caller has to open a second time to get a database, and the old rows are lost.
  EXPECT_EQ(openDatabase(), nullptr);
  EXPECT_FALSE(fs::exists(dbPath()));
  for (const char* suffix : {"-wal", "-shm"}) EXPECT_FALSE(fs::exists(dbPath().string() + suffix));
  auto database = openDatabase();
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(database->store()->columnsForTable("events", nullptr)->size(), 4u);
}

TEST_F(VODADatabaseTest, DeletingTheFileDeletesItsLogAndIndex) {
  auto database = openDatabase();
  ASSERT_NE(database, nullptr);
  // Without a log file at this point, the check that it is gone afterwards would prove nothing.
  ASSERT_TRUE(fs::exists(dbPath().string() + "-wal"));
  ASSERT_TRUE(VODADeleteDatabaseFile(kVODADatabaseFileName, nullptr));
  for (const char* suffix : {"", "-wal", "-shm"})
    EXPECT_FALSE(fs::exists(dbPath().string() + suffix)) << suffix;
}

TEST_F(VODADatabaseTest, GarbageFileIsRecreated) {
  fs::create_directories(dbPath().parent_path());
  // The bytes do not begin with the SQLite file header, so the file is not a database at all. The
  // temporary stream closes at the end of the statement, so the content is written before the
  // open. Unlike the missing column above, one open is enough here.
  std::ofstream(dbPath()) << std::string(4096, '\x07');
  auto database = openDatabase();
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(database->allRecordsFromTable("app_metadata", -1, nullptr)->size(), 1u);
}

TEST_F(VODADatabaseTest, UpsertIntoAFullTableIsRefusedButReplacesAnExistingRow) {
  auto database = openDatabase();
  ASSERT_NE(database, nullptr);
  auto record = [](const std::string& name, int64_t count) {
    return Dictionary{{"name", Value(name)},
                      {"lifetime_count", Value(count)},
                      {"current_bundle_count", Value(count)},
                      {"last_fire_timestamp", Value(1.0)}};
  };
  // The rows go in as one transaction; returning false from the function would undo them together.
  ASSERT_TRUE(database->performTransaction([&] {
    for (int i = 0; i < 1000; ++i) {
      std::string name = "event_" + std::to_string(i);
      if (!database->upsertRecord(record(name, 1), "events", "name", Value(name), 1000, nullptr))
        return false;
    }
    return true;
  }));
  Error error;
  // The limit is checked against the rows already there. event_999 found 999 and went in as the
  // thousandth; event_1000 finds 1000 and is refused. event_7 below is a known name, so it adds no
  // row and passes.
  EXPECT_FALSE(
      database->upsertRecord(record("event_1000", 1), "events", "name", Value("event_1000"), 1000, &error));
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.userInfo.find(kLocalizedDescriptionKey)->asString(),
            "Failed to insert data type. Table is full");
  EXPECT_TRUE(
      database->upsertRecord(record("event_7", 9), "events", "name", Value("event_7"), 1000, nullptr));
  auto rows = database->recordsFromTable("events", "name", Value("event_7"), nullptr);
  EXPECT_EQ(rows->front().find("lifetime_count")->asInt64(), 9);
  // The bound limit of the row layer.
  EXPECT_EQ(database->allRecordsFromTable("events", 10, nullptr)->size(), 10u);
  // -1 means no limit, while 10 above cuts the result to ten rows.
  EXPECT_EQ(database->allRecordsFromTable("events", -1, nullptr)->size(), 1000u);
}

TEST_F(VODADatabaseTest, RowLayerFailures) {
  auto database = openDatabase();
  ASSERT_NE(database, nullptr);
  Error error;
  // The table holds the single row 1, so an update of row 2 touches nothing. The row layer reports
  // that as an error, though to SQL an update of no rows is a success.
  EXPECT_FALSE(database->updateRecord(Dictionary{{"last_bundle_index", Value(int64_t{3})}}, "app_metadata",
                                      "rowid", Value(int64_t{2}), &error));
  EXPECT_EQ(error.userInfo.find(kLocalizedDescriptionKey)->asString(),
            "Failed to update record. Item doesn't exist");
  EXPECT_TRUE(database->updateRecord(Dictionary{{"last_bundle_index", Value(int64_t{3})}}, "app_metadata",
                                     "rowid", Value(int64_t{1}), nullptr));
  VODADatabase::CreateDataType<int64_t> rejectAll = [](const Dictionary&) { return std::nullopt; };
  error = Error();
  // A row was found but the function made nothing of it, which is a failure. For rowid 5 below
  // there is no row to convert, so the same function gives an empty list and no failure.
  EXPECT_FALSE(
      database->dataTypesFromTable<int64_t>("app_metadata", "rowid", Value(int64_t{1}), &error, rejectAll));
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.userInfo.find(kLocalizedDescriptionKey)->asString(),
            "Failed to initialize data types from dictionaries");
  auto none =
      database->dataTypesFromTable<int64_t>("app_metadata", "rowid", Value(int64_t{5}), nullptr, rejectAll);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  VODADatabase::CreateDataType<int64_t> index = [](const Dictionary& row) -> std::optional<int64_t> {
    return row.find("last_bundle_index")->asInt64();
  };
  EXPECT_EQ(*database->allDataTypesFromTable<int64_t>("app_metadata", -1, nullptr, index),
            std::vector<int64_t>{3});
}

} // namespace
} // namespace vod
