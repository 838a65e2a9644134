// Building an event with 25 public and 5 internal parameters (every name and value checked, values
// converted, the 25-public-parameter cap counted), beside copying the same 30 string pairs into a
// std::map. The event is one the SDK logs itself: an app's (public) event refuses internal names,
// and each refusal is a log line, which would make this a benchmark of the console.
#include "analytics/model/VODAEvent.h"
#include "platform/stores/Sandbox.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vod {
namespace {

std::vector<std::pair<std::string, std::string>> pairs() {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < 25; ++i)
    out.emplace_back("param_" + std::to_string(i), "value number " + std::to_string(i));
  for (const char* internal : {"_c", "_r", "_dbg", "_sn", "_sc"})
    out.emplace_back(internal, "internal value");
  return out;
}

void BM_Event_30Parameters(benchmark::State& state) {
  // The event reports through the process monitor, which keeps its files in a sandbox of its own.
  auto root = Sandbox::makeTemporaryRoot();
  Sandbox::setRoot(root);
  VODAObjectParameters parameters;
  for (const auto& [key, value] : pairs()) parameters.emplace_back(key, Value(value));
  for (auto _ : state) {
    auto event = VODAEvent::initWithOrigin("auto", false, "select_content", 1718000000.5, 0, parameters);
    if (!event || event->parameters().size() != 31) state.SkipWithError("parameters refused");
    benchmark::DoNotOptimize(event);
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_Event_30Parameters);

void BM_StdMap_30Pairs(benchmark::State& state) {
  auto input = pairs();
  for (auto _ : state) {
    std::map<std::string, std::string> copy(input.begin(), input.end());
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_StdMap_30Pairs);

} // namespace
} // namespace vod
