// Single-row transactions through the analytics SQLite store's upsertRecord, beside the same rows
// through one raw prepared SQLite INSERT with the same pragmas (WAL, synchronous=NORMAL), one row per
// transaction and many rows per transaction.
#include "analytics/storage/VODASqliteStore.h"
#include "platform/stores/Sandbox.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <sqlite3.h>
#include <string>

namespace vod {
namespace {

// The table has no primary key or unique constraint, so a row can never conflict with an existing
// one: INSERT OR REPLACE below always adds a row, and the table grows by one per iteration.
const char* kCreate = "CREATE TABLE IF NOT EXISTS raw_events (name TEXT NOT NULL, timestamp REAL NOT NULL, "
                      "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL)";

Bytes payload() {
  return Bytes(200, 0x5a);
}

void BM_Store_UpsertRecordPerTransaction(benchmark::State& state) {
  auto root = Sandbox::makeTemporaryRoot();
  Sandbox::setRoot(root); // the store reports through the process monitor
  {
    // The store lives in this inner block so that it is released before its folder is removed.
    auto store = VODASqliteStore::create(root / "bench.sql");
    store->executeSQL(kCreate, nullptr);
    Bytes data = payload();
    int64_t i = 0;
    for (auto _ : state) {
      // Braced initializers are evaluated left to right, so the timestamp reads `i` before the
      // fingerprint increments it: with `i` at 7 both columns get 7 and the next row gets 8.
      // Building the record is part of the measured time.
      Dictionary record{{"name", Value("event")},
                        {"timestamp", Value(static_cast<double>(i))},
                        {"metadata_fingerprint", Value(i++)},
                        {"data", Value(data)}};
      benchmark::DoNotOptimize(
          store->performTransaction([&] { return store->upsertRecord(record, "raw_events", nullptr); }));
    }
    state.SetItemsProcessed(state.iterations());
  }
  std::filesystem::remove_all(root);
}

// The baseline: one prepared INSERT, bound and stepped per row.
void rawInsert(benchmark::State& state, bool batched) {
  auto root = Sandbox::makeTemporaryRoot();
  sqlite3* db = nullptr;
  sqlite3_open_v2((root / "raw.sql").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT OR REPLACE INTO raw_events (name, timestamp, metadata_fingerprint, data) "
                     "VALUES (?, ?, ?, ?)",
                     -1, &insert, nullptr);
  Bytes data = payload();
  int64_t i = 0;
  // In batched mode the transaction opens before the loop and ends after it, so neither its start
  // nor its commit is timed; what remains is the bind, step and reset of a row.
  if (batched) sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr);
  for (auto _ : state) {
    if (!batched) sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr);
    // SQLITE_TRANSIENT has SQLite copy the text on each bind, while the blob below is used in
    // place, which needs `data` to stay unchanged until the statement is finalized.
    sqlite3_bind_text(insert, 1, "event", -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 2, static_cast<double>(i));
    sqlite3_bind_int64(insert, 3, i++);
    sqlite3_bind_blob(insert, 4, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    benchmark::DoNotOptimize(sqlite3_step(insert));
    // A stepped statement must be reset before new values can be bound; otherwise the bind calls
    // return SQLITE_MISUSE.
    sqlite3_reset(insert);
    if (!batched) sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr);
  }
  if (batched) sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr);
  state.SetItemsProcessed(state.iterations());
  // Finalizing comes before closing, as an open statement would make sqlite3_close fail and keep
  // the database open.
  sqlite3_finalize(insert);
  sqlite3_close(db);
  std::filesystem::remove_all(root);
}

void BM_RawSqlite_PreparedInsertPerTransaction(benchmark::State& state) {
  rawInsert(state, false);
}
void BM_RawSqlite_PreparedInsertBatched(benchmark::State& state) {
  rawInsert(state, true);
}

BENCHMARK(BM_Store_UpsertRecordPerTransaction);
BENCHMARK(BM_RawSqlite_PreparedInsertPerTransaction);
BENCHMARK(BM_RawSqlite_PreparedInsertBatched);

} // namespace
} // namespace vod
