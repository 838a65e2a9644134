// Child-key comparison against the plain byte comparison of std::string, on the two kinds of keys
// the database mostly holds: push ids and small integer keys (array-like children).
#include "database/model/FNextPushId.h"
#include "database/model/FPath.h"
#include "database/model/FUtilities.h"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

namespace {

std::vector<std::string> pushIds() {
  std::vector<std::string> ids;
  vod::FNextPushId generator;
  // Times advance by 0.0007, so some neighbours fall in the same thousandth and others do not: the
  // first four offsets are 0, 0.0007, 0.0014 and 0.0021.
  for (int i = 0; i < 1024; ++i) ids.push_back(generator.next(1700000000.0 + i * 0.0007));
  return ids;
}

std::vector<std::string> integerKeys() {
  std::vector<std::string> keys;
  // The keys are distinct, since 7919 shares no factor with 100000, and neighbours can differ in
  // length: i = 1 gives "7919" and i = 2 gives "15838", which byte order puts the other way round
  // from numeric order.
  for (int i = 0; i < 1024; ++i) keys.push_back(std::to_string(i * 7919 % 100000));
  return keys;
}

// Both lists are built on the first call, whichever kind is asked for, so callers fetch their keys
// before the timed loop.
const std::vector<std::string>& keysFor(int kind) {
  static const auto ids = pushIds();
  static const auto ints = integerKeys();
  return kind == 0 ? ids : ints;
}

void BM_CompareKey(benchmark::State& state) {
  const auto& keys = keysFor(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index and relies on exactly 1024 keys: at i = 1023 the last key meets the
    // first.
    int c = vod::FUtilities::compareKey(keys[i & 1023], keys[(i + 1) & 1023]);
    benchmark::DoNotOptimize(c);
    ++i;
  }
}
// Reported as intKeys:0 for push ids and intKeys:1 for integer keys.
BENCHMARK(BM_CompareKey)->Arg(0)->Arg(1)->ArgNames({"intKeys"});

// Baseline: std::string::compare on the same pairs.
void BM_StdStringCompare(benchmark::State& state) {
  const auto& keys = keysFor(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    int c = keys[i & 1023].compare(keys[(i + 1) & 1023]);
    benchmark::DoNotOptimize(c);
    ++i;
  }
}
BENCHMARK(BM_StdStringCompare)->Arg(0)->Arg(1)->ArgNames({"intKeys"});

void BM_PathCompare(benchmark::State& state) {
  const auto& ids = keysFor(0);
  std::vector<vod::FPath> paths;
  // Neighbouring paths share "tasks" and "global" and first differ at the id.
  for (const auto& id : ids) paths.push_back(vod::FPath("/tasks/global/" + id + "/Status"));
  size_t i = 0;
  for (auto _ : state) {
    int c = paths[i & 1023].compare(paths[(i + 1) & 1023]);
    benchmark::DoNotOptimize(c);
    ++i;
  }
}
BENCHMARK(BM_PathCompare);

// Baseline: comparing the same paths as whole strings.
void BM_PathStringCompare(benchmark::State& state) {
  const auto& ids = keysFor(0);
  std::vector<std::string> paths;
  for (const auto& id : ids) paths.push_back("/tasks/global/" + id + "/Status");
  size_t i = 0;
  for (auto _ : state) {
    int c = paths[i & 1023].compare(paths[(i + 1) & 1023]);
    benchmark::DoNotOptimize(c);
    ++i;
  }
}
BENCHMARK(BM_PathStringCompare);

void BM_PushId(benchmark::State& state) {
  vod::FNextPushId generator;
  double t = 1700000000.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(generator.next(t));
    // Ten calls span one thousandth, so successive times mostly share it.
    t += 0.0001;
  }
}
BENCHMARK(BM_PushId);

} // namespace
