// Bundling 1,000 raw events (ten names, five parameters each; VODABundler::bundleRawEvents: one
// bundle) with 50 audiences of 10 event filters configured (number, folded-case string and
// regular-expression filters, all false so that none is ever skipped as final), and the same events
// bundled with no audience configured. Beside them, the floor of the audiences' database share: raw
// SQLite doing the same reads and writes in one transaction (the filter rows of each event's name,
// the result row of each filter's audience, and the 50 result rows written back).
#include "analytics/engine/VODAAudience.h"
#include "analytics/engine/VODABundler.h"
#include "analytics/engine/VODAEngineDatabase.h"
#include "analytics/engine/VODAMeasurement.h"
#include "analytics/engine/VODAPersistedConfig.h"
#include "analytics/engine/VODARemoteConfig.h"
#include "analytics/model/VODAAEU.h"
#include "analytics/model/VODAEvent.h"
#include "analytics/model/VODAUtilities.h"
#include "analytics/storage/VODADatabase.h"
#include "analytics/storage/VODAEventAggregates.h"
#include "bench/support/AnalyticsEngineRig.h"
#include "bench/support/RemoveSandbox.h"
#include "platform/stores/Sandbox.h"
#include "platform/stores/UserDefaults.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DispatchQueue.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <filesystem>
#include <sqlite3.h>
#include <string>

namespace vod {
namespace {

// Times how long 1,000 raw events take to become bundles, with and without audience filters to
// evaluate, and sets a bare SQLite loop beside them as the lower bound. The two bundling runs
// build a new BundlingRig per iteration, outside the timed part, because bundling uses up the raw
// events; the SQLite run keeps a single Rig for all its iterations. Both rigs take their filters
// from audiences(), and their events carry the same names and parameters, so the costs can be
// compared. The filter constants and the event values depend on each other: a change to either can
// make a filter match.
constexpr int kEvents = 1000;
constexpr int kAudiences = 50;
// Equals the number of event names, which the rigs write as i % 10. Filter f watches "ev<f>", so
// each event meets one filter per audience, 50 in all, and an iteration comes to 1,000 * 50 =
// 50,000 filter checks.
constexpr int kFiltersPerAudience = 10;

class Settings : public VODADatabaseSettings, public VODADatabasePersistedValues {
 public:
  int64_t maxEventsStored() const override { return 100000; }
  double maxQueueTime() const override { return 28 * 24 * 3600.0; }
  double databaseDeleteStaleBundlesInterval() const override { return 24 * 3600.0; }
  double lastDeleteStaleBundlesTimestamp() const override { return 0; }
  void setLastDeleteStaleBundlesTimestamp(double) override {}
  double midnightOffset() override { return 0; }
};

// Each kind targets a parameter the events do carry, with a condition their values cannot meet.
// Kind 0 wants quantity above 1000, while i % 7 + 1 stays within 1 to 7. Kind 1 looks for "Jardín"
// in a category that is "limpieza" throughout. Any other kind wants "SKU-9" plus three digits,
// while i % 97 gives two digits at the most.
std::shared_ptr<VODAPBFilter> parameterFilter(int kind) {
  auto filter = VODAPBFilter::initWithMessageInfo();
  if (kind == 0) {
    auto number = VODAPBNumberFilter::initWithMessageInfo();
    NANOSetInt32(number.get(), VODAPBNumberFilter::comparison_type, kVODAPBNumberComparisonTypeGreaterThan);
    NANOSetString(number.get(), VODAPBNumberFilter::comparison_value, "1000");
    NANOSetMessage(filter.get(), VODAPBFilter::number_filter, number.get());
    NANOSetString(filter.get(), VODAPBFilter::param_name, "quantity");
  } else {
    auto string = VODAPBStringFilter::initWithMessageInfo();
    NANOSetInt32(string.get(), VODAPBStringFilter::match_type,
                 kind == 1 ? kVODAPBStringMatchTypePartial : kVODAPBStringMatchTypeRegexp);
    NANOSetString(string.get(), VODAPBStringFilter::expression, kind == 1 ? "Jardín" : "^SKU-9[0-9]{3}$");
    NANOSetMessage(filter.get(), VODAPBFilter::string_filter, string.get());
    NANOSetString(filter.get(), VODAPBFilter::param_name, kind == 1 ? "item_category" : "item_id");
  }
  return filter;
}

std::vector<std::shared_ptr<VODAPBAudience>> audiences() {
  std::vector<std::shared_ptr<VODAPBAudience>> out;
  for (int a = 0; a < kAudiences; ++a) {
    std::vector<std::shared_ptr<VODAPBEventFilter>> filters;
    for (int f = 0; f < kFiltersPerAudience; ++f) {
      auto filter = VODAPBEventFilter::initWithMessageInfo();
      // Filter ids restart at 0 in each audience, so a filter is identified only by audience id
      // and filter id together.
      NANOSetInt32(filter.get(), VODAPBEventFilter::filter_id, f);
      NANOSetString(filter.get(), VODAPBEventFilter::event_name, "ev" + std::to_string(f));
      // Adding a to f rotates the kinds across audiences, so each event name meets all three. For
      // "ev0" the 50 audiences give 17 number, 17 partial-match and 16 regular-expression filters.
      NANOSetArray(filter.get(), VODAPBEventFilter::filters, std::vector{parameterFilter((a + f) % 3)});
      filters.push_back(filter);
    }
    auto audience = VODAPBAudience::initWithMessageInfo();
    NANOSetInt32(audience.get(), VODAPBAudience::audience_id, a);
    NANOSetArray(audience.get(), VODAPBAudience::event_filters, filters);
    out.push_back(audience);
  }
  return out;
}

struct Rig {
  std::filesystem::path root = Sandbox::makeTemporaryRoot();
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();
  std::shared_ptr<VODADatabase> database;
  std::unique_ptr<VODAAudience> audience;
  std::vector<std::shared_ptr<VODAEvent>> events;
  std::vector<std::shared_ptr<VODAEventAggregates>> aggregates;

  explicit Rig(bool configured) {
    // Has to come before the database is opened: the database is given only a file name, and the
    // raw connection later finds the same file by that name.
    Sandbox::setRoot(root);
    database = VODADatabase::initWithDatabaseName(kVODADatabaseFileName, settings, settings);
    audience = VODAAudience::initWithDatabase(database, [] { return VODAAudienceLimits{}; });
    audience->updateAudiences(configured ? audiences() : std::vector<std::shared_ptr<VODAPBAudience>>{});
    for (int i = 0; i < kEvents; ++i) {
      std::string name = "ev" + std::to_string(i % 10);
      events.push_back(VODAEvent::initWithOrigin("app", true, name, 1000.0 + i, 0,
                                                 {{"item_id", VODAObject("SKU-" + std::to_string(i % 97))},
                                                  {"item_category", VODAObject("limpieza")},
                                                  {"quantity", VODAObject(Value(int64_t{i % 7 + 1}))},
                                                  {"price", VODAObject(Value(2.5 + i % 11))},
                                                  {"store", VODAObject("tienda-12")}}));
      // Pushed in step with events, so index i in both vectors refers to the same event.
      aggregates.push_back(VODAEventAggregates::initWithName(name, i + 1, 1, 1000.0 + i));
    }
  }
  // The audience and the database are let go before their directory is deleted; members would
  // otherwise be destroyed only after this body, with the files already gone.
  ~Rig() {
    audience.reset();
    database.reset();
    bench::removeSandbox(root);
  }
};

// A bundler over a fresh database holding the 1,000 raw events, with or without the audiences.
struct BundlingRig : bench::AnalyticsEngineRig {
  std::shared_ptr<VODAAudience> audience;
  std::unique_ptr<VODABundler> bundler;

  // Any failed step returns early and leaves bundler null, which the caller must test before using
  // the rig.
  explicit BundlingRig(bool configured) : AnalyticsEngineRig("1:1234567890:ios:abcdef") {
    audience = VODAAudience::initWithDatabase(database, [] { return VODAAudienceLimits{}; });
    if (!remoteConfig || !audience) return;
    if (configured && !audience->updateAudiences(audiences())) return;
    VODABundler::Dependencies deps;
    deps.database = database;
    deps.remoteConfig = remoteConfig;
    deps.persisted = persisted;
    deps.audience = audience;
    deps.appID = [] { return std::string("com.example.tareas"); };
    deps.workerQueue = worker;
    bundler = std::make_unique<VODABundler>(std::move(deps));
    // The last full hour before the current one. With now = 7300 this gives 7200 - 3600 = 3600,
    // and the events, 0.1 s apart, end at 3699.9, well inside that hour and in the past.
    const double start = std::floor(Clock::shared()->now() / 3600) * 3600 - 3600; // one clock hour
    // The outcome is not examined here; a seed that failed shows up as a raw_events count other
    // than kEvents.
    database->performTransaction([&] {
      auto metadata = VODAPBMeasurementBundle::initWithMessageInfo();
      NANOSetInt32(metadata.get(), VODAPBMeasurementBundle::protocol_version, 1);
      NANOSetString(metadata.get(), VODAPBMeasurementBundle::app_id, "com.example.tareas");
      if (!database->insertIfNotExistsRawEventMetadata(*metadata, nullptr)) return false;
      // Computed from the encoded metadata, so it must follow the last field set above. All events
      // share it.
      int64_t fingerprint = voda_64LSBMD5(ByteView(*metadata->protoBuffer()));
      for (int i = 0; i < kEvents; ++i) {
        auto event = VODAEvent::initWithOrigin("app", true, "ev" + std::to_string(i % 10), start + i * 0.1, 0,
                                               {{"item_id", VODAObject("SKU-" + std::to_string(i % 97))},
                                                {"item_category", VODAObject("limpieza")},
                                                {"quantity", VODAObject(Value(int64_t{i % 7 + 1}))},
                                                {"price", VODAObject(Value(2.5 + i % 11))},
                                                {"store", VODAObject("tienda-12")}});
        if (!event || !database->insertRawEvent(event.get(), fingerprint, false, nullptr)) return false;
      }
      return true;
    });
  }
  // A failed count becomes -1, which equals neither kEvents nor 0, so both checks in
  // bundleWithAudiences reject it.
  int64_t rows(const char* table) { return database->store()->rowCount(table, nullptr).value_or(-1); }
};

void bundleWithAudiences(benchmark::State& state, bool configured) {
  VODAMeasurement::monitor();
  for (auto _ : state) {
    state.PauseTiming();
    auto rig = std::make_unique<BundlingRig>(configured);
    if (!rig->bundler || rig->rows("raw_events") != kEvents) {
      state.SkipWithError("bundler not built");
      break;
    }
    state.ResumeTiming();
    // The bundler was given this queue as its worker, so it is driven from there; sync blocks
    // until the loop ends, which keeps all the bundling inside the timed section.
    rig->worker->sync([&] {
      while (rig->bundler->bundleRawEvents()) {
      }
    });
    state.PauseTiming();
    // Leftover events would make the run look faster than it is, so the result is discarded with
    // an error.
    if (rig->rows("raw_events") != 0) {
      state.SkipWithError("not every event was bundled");
      break;
    }
    // Destroyed while the clock is stopped, so closing the database and clearing up are not
    // measured.
    rig.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

void BM_Audience_BundleEvents_50x10(benchmark::State& state) {
  bundleWithAudiences(state, true);
}

void BM_Audience_BundleEvents_None(benchmark::State& state) {
  bundleWithAudiences(state, false);
}

// The database work of the configured case, through SQLite directly on the same file.
void BM_RawSqlite_AudienceRows(benchmark::State& state) {
  Rig rig(true);
  // Every audience has a filter on "ev0", the name of event 0, so one evaluation reaches all 50.
  rig.audience->evaluateFiltersForEvent(*rig.events[0], *rig.aggregates[0]); // results exist
  sqlite3* db = nullptr;
  sqlite3_open_v2(VODAApplicationSupportFilePath(kVODADatabaseFileName).c_str(), &db, SQLITE_OPEN_READWRITE,
                  nullptr);
  sqlite3_stmt* filters = nullptr;
  sqlite3_stmt* result = nullptr;
  sqlite3_stmt* write = nullptr;
  sqlite3_prepare_v2(db, "SELECT audience_id, filter_id, data FROM event_filters WHERE event_name = ?", -1,
                     &filters, nullptr);
  sqlite3_prepare_v2(db, "SELECT current_results FROM audience_filter_values WHERE audience_id = ?", -1,
                     &result, nullptr);
  sqlite3_prepare_v2(
      db, "INSERT OR REPLACE INTO audience_filter_values (audience_id, current_results) VALUES (?, ?)", -1,
      &write, nullptr);
  const uint8_t blob[] = {0x08, 0x01, 0x10, 0x00};
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr);
    int64_t rows = 0;
    for (int i = 0; i < kEvents; ++i) {
      const std::string& name = rig.events[i]->name();
      // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text, so name has to
      // stay alive until the statement is reset below.
      sqlite3_bind_text(filters, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_STATIC);
      // Yields 50 rows per event, one per audience, each followed by its own result lookup.
      while (sqlite3_step(filters) == SQLITE_ROW) {
        sqlite3_bind_int64(result, 1, sqlite3_column_int64(filters, 0));
        while (sqlite3_step(result) == SQLITE_ROW) ++rows;
        // SQLite refuses to bind a statement that has been stepped and not reset, so the next
        // audience id could not be bound without this.
        sqlite3_reset(result);
      }
      sqlite3_reset(filters);
    }
    // The results are written once per audience after all events, not once per event.
    for (int a = 0; a < kAudiences; ++a) {
      sqlite3_bind_int64(write, 1, a);
      sqlite3_bind_blob(write, 2, blob, sizeof blob, SQLITE_STATIC);
      sqlite3_step(write);
      sqlite3_reset(write);
    }
    sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr);
    // Keeps the compiler from discarding the row count as unused.
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  // Statements go first, since sqlite3_close fails with SQLITE_BUSY while any remain. The
  // connection is then closed before rig, destroyed on return, removes the directory.
  sqlite3_finalize(filters);
  sqlite3_finalize(result);
  sqlite3_finalize(write);
  sqlite3_close(db);
}

// Wall time is used because the bundling is handed to a queue, and the CPU time of the benchmark's
// own thread would miss work done on another. The raw SQLite loop runs on the calling thread and
// does without it.
BENCHMARK(BM_Audience_BundleEvents_50x10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Audience_BundleEvents_None)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawSqlite_AudienceRows)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vod
