// The audience share of bundling: 1,000 events (ten names, five parameters each) evaluated inside
// one transaction and the bundle's results read, with 50 audiences of 10 event filters configured
// (number, folded-case string and regular-expression filters, all false so that none is ever skipped
// as final), and the same with no audience configured. Beside them, the floor: raw SQLite doing the
// same database work in one transaction (the filter rows of each event's name, the result row of
// each filter's audience, and the 50 result rows written back).
#include "analytics/engine/VODAAudience.h"
#include "analytics/model/VODAAEU.h"
#include "analytics/model/VODAEvent.h"
#include "analytics/storage/VODADatabase.h"
#include "analytics/storage/VODAEventAggregates.h"
#include "platform/Sandbox.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <sqlite3.h>
#include <string>

namespace vod {
namespace {

constexpr int kEvents = 1000;
constexpr int kAudiences = 50;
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
      NANOSetInt32(filter.get(), VODAPBEventFilter::filter_id, f);
      NANOSetString(filter.get(), VODAPBEventFilter::event_name, "ev" + std::to_string(f));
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
      aggregates.push_back(VODAEventAggregates::initWithName(name, i + 1, 1, 1000.0 + i));
    }
  }
  ~Rig() {
    audience.reset();
    database.reset();
    std::filesystem::remove_all(root);
  }
};

void runBundleShare(benchmark::State& state, bool configured) {
  Rig rig(configured);
  for (auto _ : state) {
    bool ok = rig.database->performTransaction([&] {
      for (int i = 0; i < kEvents; ++i) {
        if (!rig.audience->evaluateFiltersForEvent(*rig.events[i], *rig.aggregates[i])) return false;
      }
      auto results = rig.audience->resultsForBundling();
      benchmark::DoNotOptimize(results);
      return results.has_value();
    });
    if (!ok) state.SkipWithError("evaluation failed");
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

void BM_Audience_BundleEvents_50x10(benchmark::State& state) {
  runBundleShare(state, true);
}

void BM_Audience_BundleEvents_None(benchmark::State& state) {
  runBundleShare(state, false);
}

// The database work of the configured case, through SQLite directly on the same file.
void BM_RawSqlite_AudienceRows(benchmark::State& state) {
  Rig rig(true);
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
      sqlite3_bind_text(filters, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_STATIC);
      while (sqlite3_step(filters) == SQLITE_ROW) {
        sqlite3_bind_int64(result, 1, sqlite3_column_int64(filters, 0));
        while (sqlite3_step(result) == SQLITE_ROW) ++rows;
        sqlite3_reset(result);
      }
      sqlite3_reset(filters);
    }
    for (int a = 0; a < kAudiences; ++a) {
      sqlite3_bind_int64(write, 1, a);
      sqlite3_bind_blob(write, 2, blob, sizeof blob, SQLITE_STATIC);
      sqlite3_step(write);
      sqlite3_reset(write);
    }
    sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  sqlite3_finalize(filters);
  sqlite3_finalize(result);
  sqlite3_finalize(write);
  sqlite3_close(db);
}

BENCHMARK(BM_Audience_BundleEvents_50x10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Audience_BundleEvents_None)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSqlite_AudienceRows)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vod
