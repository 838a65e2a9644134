// The persistent sorted dictionary against a mutable std::map with the same comparator (the
// child-key order), at the sizes where its form changes (25/26) and at 10, 1k and 100k keys.
// What matters is the ratio of each FImmutableSortedDictionary line to its std::map line.

#include "database/model/FImmutableSortedDictionary.h"
#include "database/model/FUtilities.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace vod {
namespace {

using Dict = FImmutableSortedDictionary<std::string, int, FKeyComparator>;

struct KeyLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return FUtilities::compareKey(a, b) < 0;
  }
};
using Map = std::map<std::string, int, KeyLess>;

// Push-id-like keys (20 characters, beyond the small-string buffer), in a shuffled order.
const std::vector<std::string>& keys(size_t n) {
  static std::map<size_t, std::vector<std::string>> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char buf[32];
    snprintf(buf, sizeof buf, "-Nx%09zuAbCdEfGh", i * 2654435761u % 1000000007u);
    out.emplace_back(buf);
  }
  std::shuffle(out.begin(), out.end(), std::mt19937(1));
  return cache.emplace(n, std::move(out)).first->second;
}

Dict buildDict(size_t n) {
  std::vector<std::pair<std::string, int>> source;
  for (size_t i = 0; i < n; ++i) source.emplace_back(keys(n)[i], static_cast<int>(i));
  return Dict::fromDictionary(source, FUtilities::keyComparator());
}

Map buildMap(size_t n) {
  Map m;
  for (size_t i = 0; i < n; ++i) m.emplace(keys(n)[i], static_cast<int>(i));
  return m;
}

// Building a dictionary of n keys one insertion at a time (every intermediate version persists
// until the next one replaces it).
void BM_Dict_Insert(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  const auto& ks = keys(n);
  for (auto _ : state) {
    Dict d(FUtilities::keyComparator());
    for (size_t i = 0; i < n; ++i) d = d.insertKey(ks[i], static_cast<int>(i));
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

void BM_Map_Insert(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  const auto& ks = keys(n);
  for (auto _ : state) {
    Map m;
    for (size_t i = 0; i < n; ++i) m.emplace(ks[i], static_cast<int>(i));
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

// One more key into an existing dictionary of n keys, keeping the original (the persistent case
// of a snapshot node gaining a child). The baseline copies the map first, as a mutable map must to
// keep the original.
void BM_Dict_InsertIntoShared(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  Dict d = buildDict(n);
  std::string extra = "zzz-extra-key-000000";
  for (auto _ : state) {
    Dict next = d.insertKey(extra, 1);
    benchmark::DoNotOptimize(next);
  }
}

void BM_Map_InsertIntoCopy(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  Map m = buildMap(n);
  std::string extra = "zzz-extra-key-000000";
  for (auto _ : state) {
    Map next = m;
    next.emplace(extra, 1);
    benchmark::DoNotOptimize(next);
  }
}

void BM_Dict_Lookup(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  Dict d = buildDict(n);
  const auto& ks = keys(n);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.get(ks[i]));
    if (++i == n) i = 0;
  }
}

void BM_Map_Lookup(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  Map m = buildMap(n);
  const auto& ks = keys(n);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.find(ks[i]));
    if (++i == n) i = 0;
  }
}

void BM_Dict_Iterate(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  Dict d = buildDict(n);
  for (auto _ : state) {
    int64_t sum = 0;
    d.enumerateKeysAndObjectsUsingBlock([&](const std::string&, const int& v, bool*) { sum += v; });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

void BM_Dict_IterateKeyEnumerator(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  Dict d = buildDict(n);
  for (auto _ : state) {
    size_t total = 0;
    auto e = d.keyEnumerator();
    while (const std::string* k = e.nextObject()) total += k->size();
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

void BM_Map_Iterate(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  Map m = buildMap(n);
  for (auto _ : state) {
    int64_t sum = 0;
    for (const auto& [k, v] : m) sum += v;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

#define SIZES Arg(10)->Arg(25)->Arg(26)->Arg(1000)->Arg(100000)

BENCHMARK(BM_Dict_Insert)->SIZES;
BENCHMARK(BM_Map_Insert)->SIZES;
BENCHMARK(BM_Dict_InsertIntoShared)->SIZES;
BENCHMARK(BM_Map_InsertIntoCopy)->SIZES;
BENCHMARK(BM_Dict_Lookup)->SIZES;
BENCHMARK(BM_Map_Lookup)->SIZES;
BENCHMARK(BM_Dict_Iterate)->SIZES;
BENCHMARK(BM_Dict_IterateKeyEnumerator)->SIZES;
BENCHMARK(BM_Map_Iterate)->SIZES;

} // namespace
} // namespace vod
