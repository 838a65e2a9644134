// Storing one event the way the event path does (trim to the absolute limit, insert, then the
// schedule's latest-time and realtime queries) in one transaction, with 1k and with 100k events
// already stored: the indexes should keep the two near each other. Beside it, the raw SQLite
// baseline: one prepared INSERT per transaction with the same pragmas, at the same sizes.
#include "analytics/storage/VODADatabase.h"
#include "platform/stores/Sandbox.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <sqlite3.h>

namespace vod {
namespace {

// One object serves as both the settings and the persisted values. The stored-event limit is twice
// the largest preload, leaving room for 100,000 timed inserts before the count could pass it.
class Settings : public VODADatabaseSettings, public VODADatabasePersistedValues {
 public:
  int64_t maxEventsStored() const override { return 200000; }
  double maxQueueTime() const override { return 28 * 24 * 3600.0; }
  double databaseDeleteStaleBundlesInterval() const override { return 24 * 3600.0; }
  double lastDeleteStaleBundlesTimestamp() const override { return 0; }
  // Discards the value, so the timestamp above reads 0 for the whole run.
  void setLastDeleteStaleBundlesTimestamp(double) override {}
  double midnightOffset() override { return 0; }
};

void BM_Database_InsertRawEventWithTrimAndSchedule(benchmark::State& state) {
  auto root = Sandbox::makeTemporaryRoot();
  Sandbox::setRoot(root);
  {
    // The enclosing block releases the database and settings before remove_all deletes the folder
    // under them.
    auto settings = std::make_shared<Settings>();
    auto database = VODADatabase::initWithDatabaseName(kVODADatabaseFileName, settings, settings);
    auto event =
        VODAEvent::initWithOrigin("app", true, "level_up", 1000.0, 0, {{"level", VODAObject(Value(3))}});
    // The preload shares one transaction and runs before the timed loop, so filling the table is
    // not part of the result.
    database->performTransaction([&] {
      for (int64_t i = 0; i < state.range(0); ++i) database->insertRawEvent(event.get(), 1, false, nullptr);
      return true;
    });
    for (auto _ : state) {
      // Each iteration leaves one more row behind, so the table grows while it is measured: a run
      // that starts at 1,000 rows has 6,000 after 5,000 iterations.
      database->performTransaction([&] {
        database->deleteRawEventsOverAbsoluteLimit(nullptr);
        bool ok = database->insertRawEvent(event.get(), 1, false, nullptr);
        benchmark::DoNotOptimize(database->queryLatestRawEventTime(nullptr));
        benchmark::DoNotOptimize(database->containsRealtimeRawEvents(nullptr));
        return ok;
      });
    }
    state.SetItemsProcessed(state.iterations());
  }
  std::filesystem::remove_all(root);
}

void BM_RawSqlite_InsertPerTransaction(benchmark::State& state) {
  auto root = Sandbox::makeTemporaryRoot();
  sqlite3* db = nullptr;
  sqlite3_open_v2((root / "raw.sql").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  // In WAL mode, NORMAL syncs at checkpoints and not at each commit, so the loop mostly measures
  // SQLite's own work and not the disk's sync time.
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE raw_events (name TEXT NOT NULL, timestamp REAL NOT NULL, "
               "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL, is_realtime INTEGER)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO raw_events VALUES (?, ?, ?, ?, ?)", -1, &insert, nullptr);
  Bytes data(40, 0x11);
  // SQLITE_STATIC makes SQLite use the memory without copying it. That holds here because the
  // literal and `data` both outlive the statement.
  auto insertOne = [&] {
    sqlite3_bind_text(insert, 1, "level_up", -1, SQLITE_STATIC);
    sqlite3_bind_double(insert, 2, 1000.0);
    sqlite3_bind_int64(insert, 3, 1);
    sqlite3_bind_blob(insert, 4, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 5, 0);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  };
  // Without this transaction each preloaded row would be committed by itself, making the setup for
  // 100,000 rows far slower.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int64_t i = 0; i < state.range(0); ++i) insertOne();
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr);
    insertOne();
    sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
  // The statement has to be finalized first: sqlite3_close refuses with SQLITE_BUSY while one is
  // still open.
  sqlite3_finalize(insert);
  sqlite3_close(db);
  std::filesystem::remove_all(root);
}

// The argument is the number of rows stored before timing starts, read through state.range(0).
BENCHMARK(BM_Database_InsertRawEventWithTrimAndSchedule)->Arg(1000)->Arg(100000);
BENCHMARK(BM_RawSqlite_InsertPerTransaction)->Arg(1000)->Arg(100000);

} // namespace
} // namespace vod
