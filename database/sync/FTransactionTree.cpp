/*
 * Walks the tree of transaction queues: down one path to the first queue, or over a whole subtree
 * to gather its transactions or drop the completed ones.
 */
#include "database/sync/FTransactionTree.h"

#include <algorithm>

namespace vod {
namespace {

void aggregateQueuesForNode(const FTransactionQueueTree& node, FTransactionQueue& queue) {
  if (const auto& value = node.getValue()) queue.insert(queue.end(), value->begin(), value->end());
  node.forEachChild([&](const FTransactionQueueTree& child) { aggregateQueuesForNode(child, queue); });
}

} // namespace

FTransactionQueueTree FTransactionTree::ancestorNodeForPath(const FPath& path) const {
  FTransactionQueueTree front = root_;
  for (size_t i = 0; i < path.length() && !front.getValue(); ++i) {
    front = front.subTree(FPath(path.at(i)));
  }
  return front;
}

FTransactionQueue FTransactionTree::buildQueueAtNode(const FTransactionQueueTree& node) {
  FTransactionQueue queue;
  aggregateQueuesForNode(node, queue);
  // The walk gathers node by node, so a node with orders 1 and 4 and a child with 2 gives 1, 4, 2,
  // sorted here to 1, 2, 4.
  std::stable_sort(
      queue.begin(), queue.end(),
      [](const FTupleTransactionPtr& a, const FTupleTransactionPtr& b) { return a->order < b->order; });
  return queue;
}

void FTransactionTree::pruneCompletedBelowNode(const FTransactionQueueTree& node) {
  if (const auto& value = node.getValue()) {
    FTransactionQueue remaining;
    for (const auto& transaction : *value) {
      if (transaction->status != FTransactionStatus::Completed) remaining.push_back(transaction);
    }
    if (remaining.size() != value->size()) {
      // An emptied queue becomes no value, not an empty vector, because ancestorNodeForPath stops
      // at the first node that has a value.
      node.setValue(remaining.empty() ? std::nullopt
                                      : std::optional<FTransactionQueue>(std::move(remaining)));
    }
  }
  // The recursive call can clear a child's value while this loop runs, so the iteration must
  // tolerate changes.
  node.forEachChildMutationSafe([&](const FTransactionQueueTree& child) { pruneCompletedBelowNode(child); });
}

} // namespace vod
