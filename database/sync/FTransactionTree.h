// FTransactionTree: the repo's queued transactions by path. A node's queue holds the transactions
// started at exactly that path, in start order; a transaction lives in the tree from its first
// successful update until it completes and is pruned.
//
// Threading: used only on the database worker queue, by the repo that owns it. Nodes handed out
// (FTransactionQueueTree) are views into the tree: setting a node's value changes the tree.
#pragma once

#include "database/model/FPath.h"
#include "database/sync/FTupleTransaction.h"

namespace vod {

class FTransactionTree {
 public:
  bool isEmpty() const { return root_.isEmpty(); }
  const FTransactionQueueTree& root() const { return root_; }
  // The node at `path` (made empty when there is none yet).
  FTransactionQueueTree subTree(const FPath& path) const { return root_.subTree(path); }
  // The node nearest the root on the way to `path` that holds a queue; the node at `path` when none
  // does.
  FTransactionQueueTree ancestorNodeForPath(const FPath& path) const;

  // Every transaction at and below `node`, in start order.
  static FTransactionQueue buildQueueAtNode(const FTransactionQueueTree& node);
  // Drops the completed transactions at and below `node`; a queue left empty is removed.
  static void pruneCompletedBelowNode(const FTransactionQueueTree& node);

 private:
  FTransactionQueueTree root_;
};

} // namespace vod
