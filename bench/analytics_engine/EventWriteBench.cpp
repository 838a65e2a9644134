// The engine's write path: 10k events of 5 parameters each written one by one
// (VODAEventWriter::writeEventOnWorkerQueue: block list, lifetime value, daily counts and the raw
// event with its metadata, three committed transactions per event), into an empty database and
// into one already holding 100k raw events. Beside them, the floor the same database file pays:
// raw SQLite with the store's settings (WAL, synchronous NORMAL), one INSERT per committed
// transaction, three transactions per event; and, beside the write at the 100k limit, raw SQLite
// running the statements that write needs on the same kind of file (the store's schema and indexes,
// 100k raw events, the rows one written event leaves), prepared once, with the same three commits
// per event: read and write back the daily counts, read the name's aggregates, the user
// properties and the metadata row, delete the oldest raw event and insert the new one.
//
// The seeded database is configured to keep 200k raw events, so that it measures writing alone; a
// third run keeps the default limit of 100k, where every write first trims the oldest raw event.
#include "analytics/engine/VODAASIdentifierManager.h"
#include "analytics/engine/VODAEngineDatabase.h"
#include "analytics/engine/VODAEnvironmentInfo.h"
#include "analytics/engine/VODAEventWriter.h"
#include "analytics/engine/VODAIdentity.h"
#include "analytics/engine/VODAMeasurement.h"
#include "analytics/engine/VODAPersistedConfig.h"
#include "analytics/engine/VODARawEventMetadata.h"
#include "analytics/engine/VODARemoteConfig.h"
#include "analytics/model/VODAAEU.h"
#include "analytics/model/VODAEvent.h"
#include "analytics/storage/VODADatabase.h"
#include "bench/support/AnalyticsEngineRig.h"
#include "bench/support/RemoveSandbox.h"
#include "core/VODOptions.h"
#include "platform/stores/Keychain.h"
#include "platform/stores/Sandbox.h"
#include "platform/stores/UserDefaults.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DispatchQueue.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <sqlite3.h>
#include <string>

namespace vod {
namespace {

constexpr int kEvents = 10'000;
constexpr int kSeededRawEvents = 100'000;
constexpr const char* kAppID = "1:1234567890:ios:abcdef";

class NoAdvertisingID : public VODAAdvertisingIdentifierProvider {
 public:
  std::optional<std::string> advertisingIdentifier() const override { return std::nullopt; }
  bool isAdvertisingTrackingEnabled() const override { return false; }
};

VODAObjectParameters fiveParameters(int i) {
  return {{"item_id", VODAObject("SKU-" + std::to_string(i % 97))},
          {"item_category", VODAObject("limpieza")},
          {"quantity", VODAObject(Value(int64_t{i % 7 + 1}))},
          {"price", VODAObject(Value(2.5 + i % 11))},
          {"store", VODAObject("tienda-12")}};
}

// A writer over a fresh database in a sandbox of its own, as the engine builds it.
struct WriterRig : bench::AnalyticsEngineRig {
  std::shared_ptr<VODAIdentity> identity;
  std::shared_ptr<VODAEnvironmentInfo> environment;
  std::unique_ptr<VODAEventWriter> writer;

  // `maxStoredEvents` 0 keeps the default limit.
  explicit WriterRig(int64_t maxStoredEvents) : AnalyticsEngineRig(kAppID) {
    if (!remoteConfig) return;
    auto config = VODAPBMeasurementConfig::initWithMessageInfo(nullptr);
    NANOSetString(config.get(), VODAPBMeasurementConfig::dmp_app_id, std::string_view(kAppID));
    NANOSetInt64(config.get(), VODAPBMeasurementConfig::version, 1);
    auto setting = VODAPBSetting::initWithMessageInfo(nullptr);
    NANOSetString(setting.get(), VODAPBSetting::name,
                  std::string_view("measurement.store.max_stored_events_per_app"));
    const std::string limit = std::to_string(maxStoredEvents);
    NANOSetString(setting.get(), VODAPBSetting::value, std::string_view(limit));
    if (maxStoredEvents > 0)
      NANOSetArray(config.get(), VODAPBMeasurementConfig::settings, std::vector{setting});
    if (!remoteConfig->updateMeasurementConfig(config)) remoteConfig.reset();
    VODAIdentity::Environment identityEnvironment;
    identityEnvironment.identifierManager =
        std::make_shared<VODAASIdentifierManager>(std::make_shared<NoAdvertisingID>());
    identityEnvironment.vendorIdentifier = [] {
      return std::optional<std::string>("0D5F37A2-6D1C-4E4B-9F00");
    };
    identityEnvironment.adIDCacheTime = [] { return 1.0; };
    identity = VODAIdentity::initWithPersistedConfig(
        persisted, VODOptions::initWithDuziveAppID(kAppID, "1234"), identityEnvironment);
    VODAEnvironmentInfo::Environment device;
    device.preferredLanguages = [] { return std::vector<std::string>{"es-ES"}; };
    device.timeZoneOffset = VODANamedTimeZoneOffset("GMT");
    device.deviceModel = [] { return std::optional<std::string>("x86_64"); };
    environment = std::make_shared<VODAEnvironmentInfo>(device);
    VODAEventWriter::Dependencies deps;
    deps.database = database;
    deps.remoteConfig = remoteConfig;
    deps.persisted = persisted;
    deps.metadataBuilder = [this](const std::vector<std::shared_ptr<VODAUserAttribute>>& attributes) {
      return VODACreateRawEventMetadataWithUserAttributes(*identity, *environment, attributes);
    };
    deps.bundleIdentifier = "com.example.tareas";
    deps.keychain = std::make_shared<InMemoryKeychain>();
    deps.workerQueue = worker;
    writer = std::make_unique<VODAEventWriter>(std::move(deps));
  }
  bool ready() const { return writer && remoteConfig && identity; }
  bool seed(int rows) {
    std::string sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      std::to_string(rows) +
                      ") INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) "
                      "SELECT 'seed', " +
                      std::to_string(static_cast<int64_t>(Clock::shared()->now() * 1000)) +
                      ", 1, randomblob(120), 0 FROM n";
    return database->store()->executeSQL(sql, nullptr);
  }
};

void writeEvents(benchmark::State& state, int seeded, int64_t maxStoredEvents = 200'000) {
  for (auto _ : state) {
    state.PauseTiming();
    auto rig = std::make_unique<WriterRig>(maxStoredEvents);
    if (!rig->ready() || (seeded > 0 && !rig->seed(seeded))) {
      state.SkipWithError("writer not built");
      break;
    }
    std::vector<std::shared_ptr<VODAEvent>> events;
    const double now = Clock::shared()->now();
    for (int i = 0; i < kEvents; ++i)
      events.push_back(
          VODAEvent::initWithOrigin("app", true, "add_to_cart", now + i * 1e-3, 0, fiveParameters(i)));
    state.ResumeTiming();
    int written = 0;
    rig->worker->sync([&] {
      for (auto& event : events) written += rig->writer->writeEventOnWorkerQueue(*event) ? 1 : 0;
    });
    state.PauseTiming();
    if (written != kEvents) state.SkipWithError("not every event was written");
    rig.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

void BM_WriteEvent_EmptyDatabase(benchmark::State& state) {
  writeEvents(state, 0);
}
BENCHMARK(BM_WriteEvent_EmptyDatabase)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteEvent_With100kRawEvents(benchmark::State& state) {
  writeEvents(state, kSeededRawEvents);
}
BENCHMARK(BM_WriteEvent_With100kRawEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

// At the default limit of 100k raw events: each write deletes the oldest raw event first.
void BM_WriteEvent_AtThe100kLimit(benchmark::State& state) {
  writeEvents(state, kSeededRawEvents, 0);
}
BENCHMARK(BM_WriteEvent_AtThe100kLimit)->Unit(benchmark::kMillisecond)->UseRealTime();

// Three committed single-row transactions per event, on a bare SQLite file with the store's settings.
void BM_Baseline_RawSqliteThreeCommitsPerEvent(benchmark::State& state) {
  auto root = Sandbox::makeTemporaryRoot();
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::path path = root / "baseline.sqlite";
    std::filesystem::remove(path);
    std::filesystem::remove(root / "baseline.sqlite-wal");
    std::filesystem::remove(root / "baseline.sqlite-shm");
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 "CREATE TABLE t (name TEXT NOT NULL, timestamp INTEGER NOT NULL, fp INTEGER, data BLOB)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
    const std::string blob(120, 'x');
    state.ResumeTiming();
    for (int i = 0; i < kEvents * 3; ++i) {
      sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr);
      sqlite3_bind_text(insert, 1, "add_to_cart", -1, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 2, i);
      sqlite3_bind_int64(insert, 3, 1);
      sqlite3_bind_blob(insert, 4, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
      sqlite3_exec(db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr);
    }
    state.PauseTiming();
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.ResumeTiming();
  }
  bench::removeSandbox(root);
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_Baseline_RawSqliteThreeCommitsPerEvent)->Unit(benchmark::kMillisecond)->UseRealTime();

// One statement of the raw baseline, prepared once; a failure stops the benchmark.
struct RawStatement {
  sqlite3_stmt* statement = nullptr;
  RawStatement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &statement, nullptr); }
  ~RawStatement() { sqlite3_finalize(statement); }
  // Steps through every row, reading each column as the store's reads do; false on an error.
  bool run() {
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        if (sqlite3_column_type(statement, i) == SQLITE_BLOB) {
          benchmark::DoNotOptimize(sqlite3_column_blob(statement, i));
        } else {
          benchmark::DoNotOptimize(sqlite3_column_int64(statement, i));
        }
      }
    }
    sqlite3_reset(statement);
    return rc == SQLITE_DONE;
  }
};

// The statements of the write at the 100k limit, through SQLite directly on a seeded store file.
void BM_Baseline_RawSqliteSameStatementsAtThe100kLimit(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto rig = std::make_unique<WriterRig>(0);
    const double now = Clock::shared()->now();
    // One write through the engine leaves the rows every later write reads (daily counts, the name's
    // aggregates, the metadata) and the encoded event the raw inserts store.
    bool ready = rig->ready() && rig->seed(kSeededRawEvents - 1);
    rig->worker->sync([&] {
      auto event = VODAEvent::initWithOrigin("app", true, "add_to_cart", now, 0, fiveParameters(0));
      ready = ready && event && rig->writer->writeEventOnWorkerQueue(*event);
    });
    // The baseline's connection is the only one on the file, as the writer's is.
    rig->writer.reset();
    rig->remoteConfig.reset();
    rig->store.reset();
    rig->database.reset();
    sqlite3* db = nullptr;
    ready = ready && sqlite3_open_v2(VODAApplicationSupportFilePath(kVODADatabaseFileName).c_str(), &db,
                                     SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    ready = ready && sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) == SQLITE_OK;
    int64_t metadataRow = 0, fingerprint = 0;
    std::string data;
    {
      RawStatement ids(db, "SELECT (SELECT rowid FROM app_metadata LIMIT 1), metadata_fingerprint, data "
                           "FROM raw_events ORDER BY rowid DESC LIMIT 1");
      ready = ready && ids.statement && sqlite3_step(ids.statement) == SQLITE_ROW;
      if (ready) {
        metadataRow = sqlite3_column_int64(ids.statement, 0);
        fingerprint = sqlite3_column_int64(ids.statement, 1);
        data.assign(static_cast<const char*>(sqlite3_column_blob(ids.statement, 2)),
                    static_cast<size_t>(sqlite3_column_bytes(ids.statement, 2)));
      }
    }
    RawStatement begin(db, "BEGIN EXCLUSIVE TRANSACTION");
    RawStatement commit(db, "END TRANSACTION");
    RawStatement dailyCounts(db, "SELECT rowid, * FROM app_metadata WHERE rowid = ?");
    RawStatement updateCounts(
        db, "UPDATE app_metadata SET day=?, daily_conversions_count=0, "
            "daily_events_count=?, daily_public_events_count=?, daily_error_events_count=0, "
            "daily_real_time_conversion_events_count=0 WHERE rowid=?");
    RawStatement aggregates(db, "SELECT rowid, * FROM events WHERE name = ?");
    RawStatement attributes(db, "SELECT rowid, * FROM user_attributes ORDER BY rowid LIMIT ?");
    RawStatement metadata(db, "SELECT rowid, * FROM raw_events_metadata WHERE metadata_fingerprint = ?");
    RawStatement trim(db, "DELETE FROM raw_events WHERE rowid <= "
                          "(SELECT rowid FROM raw_events ORDER BY rowid ASC LIMIT 1 OFFSET ?)");
    RawStatement insert(db,
                        "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) "
                        "VALUES (?, ?, ?, ?, 0)");
    for (RawStatement* statement :
         {&begin, &commit, &dailyCounts, &updateCounts, &aggregates, &attributes, &metadata, &trim, &insert})
      ready = ready && statement->statement;
    if (!ready) {
      state.SkipWithError("baseline not built");
      sqlite3_close(db);
      break;
    }
    sqlite3_bind_int64(dailyCounts.statement, 1, metadataRow);
    sqlite3_bind_int64(updateCounts.statement, 4, metadataRow);
    sqlite3_bind_text(aggregates.statement, 1, "add_to_cart", -1, SQLITE_STATIC);
    sqlite3_bind_int64(attributes.statement, 1, 1000);
    sqlite3_bind_int64(metadata.statement, 1, fingerprint);
    sqlite3_bind_int64(trim.statement, 1, 0); // one row over the limit: the oldest goes
    sqlite3_bind_text(insert.statement, 1, "add_to_cart", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert.statement, 3, fingerprint);
    sqlite3_bind_blob(insert.statement, 4, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    const int64_t day = static_cast<int64_t>(now / 86400);
    state.ResumeTiming();
    bool ok = true;
    for (int i = 0; i < kEvents && ok; ++i) {
      // The purchase value's transaction, empty for this event.
      ok = begin.run() && commit.run();
      ok = ok && begin.run() && dailyCounts.run();
      sqlite3_bind_int64(updateCounts.statement, 1, day);
      sqlite3_bind_int64(updateCounts.statement, 2, i + 2);
      sqlite3_bind_int64(updateCounts.statement, 3, i + 2);
      ok = ok && updateCounts.run() && commit.run();
      ok = ok && begin.run() && aggregates.run() && attributes.run() && metadata.run() && trim.run();
      sqlite3_bind_int64(insert.statement, 2, static_cast<int64_t>((now + i * 1e-3) * 1000));
      ok = ok && insert.run() && commit.run();
    }
    state.PauseTiming();
    if (!ok) state.SkipWithError(sqlite3_errmsg(db));
    for (RawStatement* statement : {&begin, &commit, &dailyCounts, &updateCounts, &aggregates, &attributes,
                                    &metadata, &trim, &insert}) {
      sqlite3_finalize(statement->statement);
      statement->statement = nullptr;
    }
    sqlite3_close(db);
    rig.reset();
    state.ResumeTiming();
    if (!ok) break;
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_Baseline_RawSqliteSameStatementsAtThe100kLimit)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace vod
