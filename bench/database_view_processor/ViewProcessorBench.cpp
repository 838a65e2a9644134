// View processor costs, each beside its baseline in the same run:
// - one server child change in a complete view of n children, against a full overwrite of the same
//   location with the same data (the ratio should fall as n grows: the child change is logarithmic);
// - the same at the edge of a limit-50 window (the child leaves and the next one enters), against
//   the full overwrite of that view;
// - acknowledging 1,000 (and 10,000) pending writes in order, against only adding them.
#include "database/model/FChildrenNode.h"
#include "database/model/FLeafNode.h"
#include "database/sync/FIndexedFilter.h"
#include "database/sync/FLimitedFilter.h"
#include "database/sync/FViewProcessor.h"
#include "database/sync/FWriteTree.h"

#include <benchmark/benchmark.h>
#include <string>

namespace vod {
namespace {

std::string keyFor(int64_t i) {
  char buffer[32];
  snprintf(buffer, sizeof buffer, "k%07lld", static_cast<long long>(i));
  return buffer;
}

FNodePtr leaf(int64_t value) {
  return FLeafNode::make(Value(value));
}

// n children k0000000.. with values 0..n-1.
FNodePtr makeData(int64_t n) {
  FChildrenNode::Children children = FChildrenNode::emptyChildren();
  for (int64_t i = 0; i < n; ++i) children = children.insertKey(keyFor(i), leaf(i));
  return FChildrenNode::make(std::move(children));
}

struct View {
  View(FNodeFilterPtr filter, const FNodePtr& data) : processor(std::move(filter)) {
    const FIndexPtr& index = processor.filter()->index();
    auto empty = std::make_shared<const FCacheNode>(
        FIndexedNode::indexedNodeWithNode(FEmptyNode::emptyNode(), index), false, false);
    cache = std::make_shared<const FViewCache>(empty, empty);
    apply(FOverwrite(FOperationSource::serverInstance(), FPath(), data));
  }
  size_t apply(const FOperation& op) {
    FViewProcessorResult result =
        processor.applyOperationOn(cache, op, tree->childWritesForPath(FPath()), nullptr);
    cache = result.viewCache;
    return result.changes.size();
  }
  std::shared_ptr<FWriteTree> tree = std::make_shared<FWriteTree>();
  FViewProcessor processor;
  FViewCachePtr cache;
};

FNodeFilterPtr completeFilter() {
  return std::make_shared<const FIndexedFilter>(FPriorityIndex::priorityIndex());
}

FNodeFilterPtr limitFilter() {
  const FIndexPtr& index = FValueIndex::valueIndex();
  return std::make_shared<const FLimitedFilter>(FRangedFilter(index, index->minPost(), index->maxPost()), 50,
                                                false);
}

// Toggles one child between two values: as a one-child server overwrite, or as a full overwrite.
void runToggle(benchmark::State& state, const FNodeFilterPtr& filter, int64_t child, int64_t other,
               bool full) {
  const int64_t n = state.range(0);
  FNodePtr data = makeData(n);
  const std::string key = keyFor(child);
  FNodePtr values[2] = {leaf(other), leaf(child)};
  FNodePtr fullData[2] = {data->updateImmediateChild(key, values[0]), data};
  View view(filter, data);
  size_t changes = 0;
  int flip = 0;
  for (auto _ : state) {
    if (full) {
      changes += view.apply(FOverwrite(FOperationSource::serverInstance(), FPath(), fullData[flip]));
    } else {
      changes += view.apply(FOverwrite(FOperationSource::serverInstance(), FPath(key), values[flip]));
    }
    flip ^= 1;
  }
  benchmark::DoNotOptimize(changes);
  state.counters["changes/op"] = benchmark::Counter(static_cast<double>(changes) / state.iterations());
}

void BM_CompleteView_ServerChildChange(benchmark::State& state) {
  runToggle(state, completeFilter(), state.range(0) / 2, -1, false);
}
void BM_CompleteView_FullOverwriteBaseline(benchmark::State& state) {
  runToggle(state, completeFilter(), state.range(0) / 2, -1, true);
}
// The window holds values 0..49; child 49 leaves it (and 50 enters) and comes back.
void BM_Limit50Window_EdgeChildChange(benchmark::State& state) {
  runToggle(state, limitFilter(), 49, state.range(0) + 10, false);
}
void BM_Limit50Window_FullOverwriteBaseline(benchmark::State& state) {
  runToggle(state, limitFilter(), 49, state.range(0) + 10, true);
}

BENCHMARK(BM_CompleteView_ServerChildChange)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_CompleteView_FullOverwriteBaseline)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_Limit50Window_EdgeChildChange)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_Limit50Window_FullOverwriteBaseline)->Arg(1000)->Arg(10000)->Arg(100000);

// 1,000 user sets under "tasks" shown in a complete view of the root; with `acknowledge`, then each
// acknowledged in order (the server having sent the same data first).
void runWrites(benchmark::State& state, bool acknowledge) {
  const int64_t kWrites = state.range(0);
  const FOperationSourcePtr& user = FOperationSource::userInstance();
  const FOperationSourcePtr& server = FOperationSource::serverInstance();
  auto rootMarker = FAckUserWrite::AffectedTree::empty()->setValue(true, FPath());
  std::vector<FPath> paths;
  for (int64_t i = 0; i < kWrites; ++i) paths.emplace_back("tasks/" + keyFor(i));
  for (auto _ : state) {
    View view(completeFilter(), FEmptyNode::emptyNode());
    for (int64_t i = 0; i < kWrites; ++i) {
      FNodePtr value = leaf(i);
      view.tree->addOverwriteAtPath(paths[static_cast<size_t>(i)], value, i, true);
      view.apply(FOverwrite(user, paths[static_cast<size_t>(i)], value));
    }
    if (acknowledge) {
      for (int64_t i = 0; i < kWrites; ++i) {
        view.apply(FOverwrite(server, paths[static_cast<size_t>(i)], leaf(i)));
        if (view.tree->removeWriteId(i))
          view.apply(FAckUserWrite(paths[static_cast<size_t>(i)], rootMarker, false));
      }
    }
    benchmark::DoNotOptimize(view.cache);
  }
  state.SetItemsProcessed(state.iterations() * kWrites);
}

void BM_Writes_AddThenAcknowledgeInOrder(benchmark::State& state) {
  runWrites(state, true);
}
void BM_Writes_AddOnlyBaseline(benchmark::State& state) {
  runWrites(state, false);
}

// 1,000 writes, and 10,000 to show that the cost per write stays flat.
BENCHMARK(BM_Writes_AddThenAcknowledgeInOrder)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Writes_AddOnlyBaseline)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vod
