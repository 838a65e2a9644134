// The size of a benchmark that fixes its own: scripts/test runs every benchmark once only to see
// that it still works, with --benchmark_min_time=0.01 (which a benchmark naming its own iterations or
// time ignores) and VOD_BENCH_SMOKE=1, under which such a benchmark takes its small figure. Its
// numbers are then no measure.
#pragma once

#include <cstdlib>

namespace vod::bench {

inline bool smokeRun() {
  const char* value = std::getenv("VOD_BENCH_SMOKE");
  return value != nullptr && value[0] != '\0' && value[0] != '0';
}

template <typename T> T fullOrSmoke(T full, T smoke) {
  return smokeRun() ? smoke : full;
}

} // namespace vod::bench
