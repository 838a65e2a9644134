// Reading a resolved setting (a count the engine reads on every event) beside a lookup of the same
// name in a std::map guarded by a std::mutex: the floor any thread-safe cache pays. Each run reads
// one million times.
#include "analytics/engine/VODARemoteConfig.h"
#include "bench/support/RemoveSandbox.h"
#include "platform/stores/Sandbox.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vod {
namespace {

constexpr int64_t kReads = 1'000'000;
constexpr std::string_view kName = "measurement.upload.max_events_per_day";

class NoDatabase : public VODARemoteConfigDatabase {
 public:
  std::shared_ptr<VODAPBMeasurementConfig> queryMeasurementConfigWithError(Error*) override {
    return nullptr;
  }
  bool updateRemoteConfig(const VODAPBMeasurementConfig&, Error*) override { return true; }
  std::optional<Value> lastRemoteConfigUpdateTimestamp(Error*) override { return Value(); }
};

void BM_Settings_ResolvedRead(benchmark::State& state) {
  // The settings report through the process monitor, which keeps its files in a sandbox of its own.
  auto root = Sandbox::makeTemporaryRoot();
  Sandbox::setRoot(root);
  {
    auto database = std::make_shared<NoDatabase>();
    auto config = VODAPBMeasurementConfig::initWithMessageInfo(nullptr);
    NANOSetString(config.get(), VODAPBMeasurementConfig::dmp_app_id, std::string_view("1:1:ios:1"));
    auto setting = VODAPBSetting::initWithMessageInfo(nullptr);
    NANOSetString(setting.get(), VODAPBSetting::name, kName);
    NANOSetString(setting.get(), VODAPBSetting::value, std::string_view("90000"));
    NANOSetArray(config.get(), VODAPBMeasurementConfig::settings, std::vector{setting});
    auto settings = VODARemoteConfig::initWithDMPAppID("1:1:ios:1", database, config);
    if (!settings || settings->maxEventsPerDay() != 90000) state.SkipWithError("setting not applied");
    for (auto _ : state) {
      for (int64_t i = 0; i < kReads; ++i) benchmark::DoNotOptimize(settings->maxEventsPerDay());
    }
  }
  bench::removeSandbox(root);
  state.SetItemsProcessed(state.iterations() * kReads);
}
BENCHMARK(BM_Settings_ResolvedRead)->Unit(benchmark::kMillisecond);

void BM_Baseline_MutexGuardedMapLookup(benchmark::State& state) {
  std::mutex mutex;
  std::map<std::string, double> map{{std::string(kName), 90000}};
  for (int i = 0; i < 36; ++i) map.emplace("measurement.setting_" + std::to_string(i), i);
  for (auto _ : state) {
    for (int64_t i = 0; i < kReads; ++i) {
      std::lock_guard lock(mutex);
      auto found = map.find(std::string(kName));
      benchmark::DoNotOptimize(found->second);
    }
  }
  state.SetItemsProcessed(state.iterations() * kReads);
}
BENCHMARK(BM_Baseline_MutexGuardedMapLookup)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vod
