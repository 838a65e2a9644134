// Event and sync tree costs, each beside its baseline in the same run:
// - a new observer on a complete view of n children ordered by child "TimeStamp" (its initial
//   events made: sorted added events with previous keys, then the value), against std::sort of the
//   same (timestamp, key) pairs; the ratio should stay flat as n grows;
// - a server overwrite of a location whose children are observed at 10, 100 and 1,000 child sync
//   points, against the same overwrite with one observed child;
// - raising 10,000 value events to a serial callback queue (until the last block ran), against
//   posting 10,000 empty tasks to it.
#include "database/model/FChildrenNode.h"
#include "database/model/FLeafNode.h"
#include "database/sync/FEventRaiser.h"
#include "database/sync/FSyncTree.h"
#include "database/sync/FView.h"
#include "platform/threads/DispatchQueue.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vod {
namespace {

std::string keyFor(int64_t i) {
  char buffer[32];
  snprintf(buffer, sizeof buffer, "k%07lld", static_cast<long long>(i));
  return buffer;
}

FIndexPtr timeStampIndex() {
  static const FIndexPtr index = FPathIndex::make(FPath("TimeStamp"));
  return index;
}

// n children whose "TimeStamp" values are a fixed random permutation, as (timestamp, key) pairs too.
struct Records {
  explicit Records(int64_t n) {
    std::vector<int64_t> stamps(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) stamps[static_cast<size_t>(i)] = 1'600'000'000'000 + i * 1000;
    std::shuffle(stamps.begin(), stamps.end(), std::mt19937_64(42));
    FChildrenNode::Children children = FChildrenNode::emptyChildren();
    for (int64_t i = 0; i < n; ++i) {
      const int64_t stamp = stamps[static_cast<size_t>(i)];
      FChildrenNode::Children fields = FChildrenNode::emptyChildren();
      fields = fields.insertKey("TimeStamp", FLeafNode::make(Value(stamp)));
      fields = fields.insertKey("Title", FLeafNode::make(Value("task " + std::to_string(i))));
      children = children.insertKey(keyFor(i), FChildrenNode::make(std::move(fields)));
      pairs.emplace_back(stamp, keyFor(i));
    }
    data = FChildrenNode::make(std::move(children));
  }
  FNodePtr data;
  std::vector<std::pair<int64_t, std::string>> pairs;
};

std::shared_ptr<FView> completeOrderedView(const FNodePtr& data) {
  FQuerySpec query(FPath("tasks/global"), FQueryParams::defaultInstance()->orderBy(timeStampIndex()));
  auto cache = FCacheNode::make(FIndexedNode::indexedNodeWithNode(data, timeStampIndex()), true, false);
  auto view = std::make_shared<FView>(query, std::make_shared<const FViewCache>(cache, cache));
  // The view processor has ordered the event cache by the time a view is observed.
  view->viewCache()->cachedEventSnap()->indexedNode()->ensureIndexed();
  return view;
}

FEventRegistrationPtr addedRegistration() {
  FChildEventRegistration::Callbacks callbacks;
  callbacks[FChange::ChildAdded] = [](const FEventSnapshot&, const std::optional<std::string>&) {};
  callbacks[FChange::ValueChange] = [](const FEventSnapshot&, const std::optional<std::string>&) {};
  return FChildEventRegistration::make(1, std::move(callbacks), nullptr);
}

void BM_NewObserverInitialEvents(benchmark::State& state) {
  Records records(state.range(0));
  auto view = completeOrderedView(records.data);
  auto registration = addedRegistration();
  for (auto _ : state) {
    FEventList events = view->initialEvents(registration);
    benchmark::DoNotOptimize(events.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NewObserverInitialEvents)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Baseline_StdSortPairs(benchmark::State& state) {
  Records records(state.range(0));
  for (auto _ : state) {
    auto pairs = records.pairs;
    std::sort(pairs.begin(), pairs.end());
    benchmark::DoNotOptimize(pairs.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Baseline_StdSortPairs)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A tree with a value observer at each of the first `observed` of 1,000 children of /p; each
// iteration overwrites /p with one of two data sets that differ in every child.
void BM_ServerOverwriteAtParent(benchmark::State& state) {
  const int64_t observed = state.range(0);
  FListenProvider provider;
  provider.startListening = [](const FQuerySpec&, std::optional<int64_t>,
                               std::shared_ptr<const FSyncTreeHash>,
                               FListenCompletion) { return FEventList{}; };
  provider.stopListening = [](const FQuerySpec&, std::optional<int64_t>) {};
  auto tree = FSyncTree::make(provider);
  FNodePtr data[2];
  for (int version = 0; version < 2; ++version) {
    FChildrenNode::Children children = FChildrenNode::emptyChildren();
    for (int64_t i = 0; i < 1000; ++i)
      children = children.insertKey(keyFor(i), FLeafNode::make(Value(i * 2 + version)));
    data[version] = FChildrenNode::make(std::move(children));
  }
  for (int64_t i = 0; i < observed; ++i) {
    tree->addEventRegistration(FValueEventRegistration::make(
                                   i + 1, [](const FEventSnapshot&) {}, nullptr),
                               FQuerySpec::defaultQueryAtPath(FPath("p/" + keyFor(i))));
  }
  const FPath parent("p");
  size_t version = 0;
  for (auto _ : state) {
    FEventList events = tree->applyServerOverwriteAtPath(parent, data[version]);
    version ^= 1;
    benchmark::DoNotOptimize(events.data());
  }
  state.SetItemsProcessed(state.iterations() * observed);
}
BENCHMARK(BM_ServerOverwriteAtParent)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

constexpr int kEventCount = 10000;

void BM_RaiseEventsToSerialQueue(benchmark::State& state) {
  auto queue = DispatchQueue::serial("bench.callbacks");
  FEventRaiser raiser(queue);
  int64_t delivered = 0;
  auto registration = FValueEventRegistration::make(
      1, [&delivered](const FEventSnapshot&) { ++delivered; }, nullptr);
  auto node = FIndexedNode::indexedNodeWithNode(FLeafNode::make(Value(1)));
  FEventList events;
  for (int i = 0; i < kEventCount; ++i) {
    events.push_back(std::make_shared<const FDataEvent>(FChange::ValueChange, registration,
                                                        FEventSnapshot(FPath("a/" + keyFor(i)), node)));
  }
  for (auto _ : state) {
    raiser.raiseEvents(events);
    queue->sync([] {});
  }
  state.SetItemsProcessed(state.iterations() * kEventCount);
  benchmark::DoNotOptimize(delivered);
}
BENCHMARK(BM_RaiseEventsToSerialQueue)->Unit(benchmark::kMillisecond);

void BM_Baseline_PostEmptyTasks(benchmark::State& state) {
  auto queue = DispatchQueue::serial("bench.callbacks");
  for (auto _ : state) {
    for (int i = 0; i < kEventCount; ++i) queue->async([] {});
    queue->sync([] {});
  }
  state.SetItemsProcessed(state.iterations() * kEventCount);
}
BENCHMARK(BM_Baseline_PostEmptyTasks)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vod
