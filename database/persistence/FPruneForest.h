// FPruneForest: keep and prune marks over database paths, answered by the tracked-query manager when
// old queries are dropped and applied by the storage engine to the cached leaves.
//
// A mark covers its path and everything below it until a deeper mark overrides it; a path with no
// mark at or above it is neither pruned nor kept. Forests are immutable values owned through
// FPruneForest::Ptr; every modifier answers a new forest, or this very forest when nothing changes.
// Forests may be read from any thread; the shared trees are made once, safely under concurrent use.
#pragma once

#include "database/model/FImmutableTree.h"
#include "database/model/FPath.h"

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace vod {

class FPruneForest : public std::enable_shared_from_this<FPruneForest> {
  struct PrivateTag {};

 public:
  using Ptr = std::shared_ptr<const FPruneForest>;
  // true marks a path to prune, false a path to keep.
  using Tree = FImmutableTree<bool>;
  using TreePtr = Tree::Ptr;

  FPruneForest(PrivateTag, TreePtr forest) : pruneForest_(std::move(forest)) {}
  static Ptr initWithForest(TreePtr forest);

  // The shared one-node trees marking prune (true) and keep (false), and the shared empty forest.
  static const TreePtr& pruneTree();
  static const TreePtr& keepTree();
  static const Ptr& empty();

  // True when any mark is a prune mark.
  bool prunesAnything() const;
  // True when the deepest mark on the way to `path` is a prune mark.
  bool shouldPruneUnkeptDescendantsAtPath(const FPath& path) const;
  // True when the deepest mark on the way to `path` is a keep mark.
  bool shouldKeepPath(const FPath& path) const;
  // True when a mark lies at or above `path`, or marks lie below it.
  bool affectsPath(const FPath& path) const;

  // The forest seen from the child `key` (an inherited mark moves down to the child's root).
  Ptr child(const std::string& key) const;
  Ptr childAtPath(const FPath& path) const;

  // Marks `path` pruned, replacing every mark below it. Throws NSInvalidArgumentException "Can't
  // prune path that was kept previously!" when a keep mark lies at or above the path.
  Ptr prunePath(const FPath& path) const;
  // Marks `path` kept, replacing every mark below it (prune marks included).
  Ptr keepPath(const FPath& path) const;
  // Marks the children `keys` of `path` kept / pruned (pruneAll throws as prunePath does).
  Ptr keepAll(const std::set<std::string>& keys, const FPath& path) const;
  Ptr pruneAll(const std::set<std::string>& keys, const FPath& path) const;
  Ptr setPruneValue(const TreePtr& pruneValue, const std::set<std::string>& keys, const FPath& path) const;

  // block(path) for every kept path, in the tree's forEach order (children before parents).
  void enumarateKeptNodesUsingBlock(const std::function<void(const FPath& path)>& block) const;

  const TreePtr& pruneForest() const { return pruneForest_; }
  std::string description() const { return "FPruneForest { " + pruneForest_->description() + " }"; }

 private:
  Ptr self() const { return shared_from_this(); }
  TreePtr pruneForest_;
};

} // namespace vod
