// FSnapshotHolder: one snapshot tree that is read and replaced at any path; the repo keeps its
// ".info" data in one, and a transaction's mutable data views share one.
//
// Not locked: used from one queue at a time (the worker queue, or the thread running a
// transaction's update block).
#pragma once

#include "database/model/FNode.h"
#include "database/model/FPath.h"

namespace vod {

class FSnapshotHolder {
 public:
  // The root is the empty node.
  FSnapshotHolder();

  // The root's descendant at `path` (the empty node when absent).
  FNodePtr getNode(const FPath& path) const;
  // Replaces the subtree at `path` with `newSnapshot`.
  void updateSnapshot(const FPath& path, const FNodePtr& newSnapshot);

  const FNodePtr& rootNode() const { return rootNode_; }
  void setRootNode(FNodePtr rootNode) { rootNode_ = std::move(rootNode); }

 private:
  FNodePtr rootNode_;
};

} // namespace vod
