// Bundling 10k raw events into the upload queue (VODABundler::bundleRawEvents until nothing is
// left: bundles of at most 1000 events and 64 KiB of events, 13 in all), all of one metadata
// fingerprint and in ten blocks of ten fingerprints (20 bundles). Beside them, in the same run, the floor of
// the same job done with the raw libraries: one SELECT of the rows from SQLite, libprotobuf decoding each
// event and encoding the bundles of 1000, and zlib's gzip of the encoded bundles.
#include "analytics/engine/VODABundler.h"
#include "analytics/engine/VODAEngineDatabase.h"
#include "analytics/engine/VODAMeasurement.h"
#include "analytics/engine/VODAPersistedConfig.h"
#include "analytics/engine/VODARemoteConfig.h"
#include "analytics/model/VODAAEU.h"
#include "analytics/model/VODAEvent.h"
#include "analytics/model/VODAUtilities.h"
#include "analytics/storage/VODADatabase.h"
#include "bench/support/AnalyticsEngineRig.h"
#include "bench/support/RemoveSandbox.h"
#include "measurement.pb.h"
#include "platform/stores/Sandbox.h"
#include "platform/stores/UserDefaults.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DispatchQueue.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <filesystem>
#include <sqlite3.h>
#include <string>
#include <zlib.h>

namespace vod {
namespace {

constexpr int kEvents = 10'000;
constexpr int kEventsPerBundle = 1000;
constexpr const char* kAppID = "1:1234567890:ios:abcdef";

// A bundler over a fresh database in a sandbox of its own, holding 10k raw events.
struct BundlerRig : bench::AnalyticsEngineRig {
  std::unique_ptr<VODABundler> bundler;

  explicit BundlerRig(int fingerprints) : AnalyticsEngineRig(kAppID) {
    if (!remoteConfig) return;
    VODABundler::Dependencies deps;
    deps.database = database;
    deps.remoteConfig = remoteConfig;
    deps.persisted = persisted;
    deps.appID = [] { return std::string("com.example.tareas"); };
    deps.workerQueue = worker;
    bundler = std::make_unique<VODABundler>(std::move(deps));
    // Whole hour: every event falls into one clock hour.
    const double start = std::floor(Clock::shared()->now() / 3600) * 3600 - 3600;
    const int block = kEvents / fingerprints;
    database->performTransaction([&] {
      for (int f = 0; f < fingerprints; ++f) {
        auto metadata = VODAPBMeasurementBundle::initWithMessageInfo();
        NANOSetInt32(metadata.get(), VODAPBMeasurementBundle::protocol_version, 1);
        NANOSetString(metadata.get(), VODAPBMeasurementBundle::app_id, "com.example.tareas");
        NANOSetString(metadata.get(), VODAPBMeasurementBundle::os_version, "17." + std::to_string(f));
        if (!database->insertIfNotExistsRawEventMetadata(*metadata, nullptr)) return false;
        int64_t fingerprint = voda_64LSBMD5(ByteView(*metadata->protoBuffer()));
        for (int i = 0; i < block; ++i) {
          int n = f * block + i;
          auto event = VODAEvent::initWithOrigin("app", true, "add_to_cart", start + n * 0.1, 0,
                                                 {{"item_id", VODAObject("SKU-" + std::to_string(n % 97))},
                                                  {"quantity", VODAObject(Value(int64_t{n % 7 + 1}))},
                                                  {"price", VODAObject(Value(2.5 + n % 11))}});
          if (!event || !database->insertRawEvent(event.get(), fingerprint, false, nullptr)) return false;
        }
      }
      return true;
    });
  }
  bool ready() const { return bundler != nullptr; }
  int64_t rows(const char* table) { return database->store()->rowCount(table, nullptr).value_or(-1); }
};

void bundleAll(benchmark::State& state, int fingerprints) {
  VODAMeasurement::monitor();
  int64_t bundles = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto rig = std::make_unique<BundlerRig>(fingerprints);
    if (!rig->ready() || rig->rows("raw_events") != kEvents) {
      state.SkipWithError("bundler not built");
      break;
    }
    state.ResumeTiming();
    rig->worker->sync([&] {
      while (rig->bundler->bundleRawEvents()) {
      }
    });
    state.PauseTiming();
    bundles = rig->rows("queue");
    if (rig->rows("raw_events") != 0) {
      state.SkipWithError("not every event was bundled");
      break;
    }
    rig.reset();
    state.ResumeTiming();
  }
  state.counters["bundles"] = static_cast<double>(bundles);
  state.SetItemsProcessed(state.iterations() * kEvents);
}

void BM_BundleRawEvents_OneFingerprint(benchmark::State& state) {
  bundleAll(state, 1);
}
BENCHMARK(BM_BundleRawEvents_OneFingerprint)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BundleRawEvents_TenFingerprints(benchmark::State& state) {
  bundleAll(state, 10);
}
BENCHMARK(BM_BundleRawEvents_TenFingerprints)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string gzipRaw(const std::string& data) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The same rows read with one SELECT, each event decoded and the bundles of 1000 encoded with
// libprotobuf, and the encoded bundles gzipped with zlib.
void BM_Baseline_SelectProtobufGzip(benchmark::State& state) {
  size_t compressed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto rig = std::make_unique<BundlerRig>(1);
    if (!rig->ready()) {
      state.SkipWithError("database not built");
      break;
    }
    std::filesystem::path file = VODAApplicationSupportFilePath(kVODADatabaseFileName);
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    state.ResumeTiming();
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT rowid, name, timestamp, data FROM raw_events ORDER BY rowid", -1, &select,
                       nullptr);
    measurement::MeasurementBundle bundle;
    compressed = 0;
    int inBundle = 0;
    auto flush = [&] {
      std::string bytes;
      bundle.SerializeToString(&bytes);
      compressed += gzipRaw(bytes).size();
      bundle.Clear();
      inBundle = 0;
    };
    while (sqlite3_step(select) == SQLITE_ROW) {
      measurement::Event* event = bundle.add_events();
      event->ParseFromArray(sqlite3_column_blob(select, 3), sqlite3_column_bytes(select, 3));
      event->set_name(reinterpret_cast<const char*>(sqlite3_column_text(select, 1)));
      event->set_timestamp_millis(static_cast<int64_t>(sqlite3_column_double(select, 2) * 1000));
      if (++inBundle == kEventsPerBundle) flush();
    }
    if (inBundle > 0) flush();
    sqlite3_finalize(select);
    state.PauseTiming();
    sqlite3_close(db);
    rig.reset();
    state.ResumeTiming();
  }
  state.counters["gzip_bytes"] = static_cast<double>(compressed);
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_Baseline_SelectProtobufGzip)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace vod
