// What a suppressed debug line costs a caller, next to a loop that does nothing but keep its
// arguments alive: the filter must run before any formatting.
#include "core/VODLogger.h"

#include <benchmark/benchmark.h>
#include <string>

namespace {

struct ExpensiveArgument {
  std::string description() const { return std::string(4096, 'x'); }
};

void BM_EmptyLoop(benchmark::State& state) {
  int value = 42;
  ExpensiveArgument argument;
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    benchmark::DoNotOptimize(&argument);
  }
}
BENCHMARK(BM_EmptyLoop);

void BM_SuppressedDebugLine(benchmark::State& state) {
  vod::VODLoggerOpenClient(); // default level: debug lines are dropped
  int value = 42;
  ExpensiveArgument argument;
  for (auto _ : state) {
    vod::VODLoggerLogDebug(vod::kVODLoggerServiceCore, "I-COR000001", "value %d, object %@", value, argument);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_SuppressedDebugLine);

void BM_FormattedLineForComparison(benchmark::State& state) {
  int value = 42;
  ExpensiveArgument argument;
  for (auto _ : state) {
    std::string line = vod::format("value %d, object %@", value, argument);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormattedLineForComparison);

} // namespace
