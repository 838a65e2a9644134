/*
 * Keeps remembered values from nesting: storing a value drops or absorbs what lies below it, and
 * forgetting part of one splits it into its children first. Walks can thus stop at the first value
 * they meet on each branch.
 */
#include "database/sync/FSparseSnapshotTree.h"

#include "database/sync/FServerValues.h"

namespace vod {

void FSparseSnapshotTree::rememberData(const FNodePtr& data, const FPath& path) {
  if (path.isEmpty()) {
    value_ = data;
    children_.clear();
    return;
  }
  if (value_) {
    value_ = value_->updateChild(path, data);
    return;
  }
  auto& child = children_[path.front()];
  if (!child) child = std::make_unique<FSparseSnapshotTree>();
  child->rememberData(data, path.popFront());
}

bool FSparseSnapshotTree::forgetPath(const FPath& path) {
  if (path.isEmpty()) {
    value_ = nullptr;
    children_.clear();
    return true;
  }
  if (!value_) {
    if (children_.empty()) return true;
    auto found = children_.find(path.front());
    // Emptied children are dropped on the way back up, so an empty map means nothing is remembered
    // below.
    if (found != children_.end() && found->second->forgetPath(path.popFront())) children_.erase(found);
    return children_.empty();
  }
  if (value_->isLeafNode()) return false;
  FNodePtr value = std::move(value_);
  // Must be cleared before the loop, or rememberData would update the old value instead of
  // creating children. For {b: 1, c: 2}, forgetting b leaves a child tree for c alone, and the
  // answer is false.
  value_ = nullptr;
  value->enumerateChildrenUsingBlock(
      [this](const std::string& key, const FNodePtr& node, bool*) { rememberData(node, FPath(key)); });
  return forgetPath(path);
}

void FSparseSnapshotTree::forEachTreeAtPath(
    const FPath& prefixPath, const std::function<void(const FPath&, const FNodePtr&)>& block) const {
  if (value_) {
    block(prefixPath, value_);
    return;
  }
  for (const auto& [key, child] : children_) child->forEachTreeAtPath(prefixPath.child(FPath(key)), block);
}

void FSparseSnapshotTree::forEachChild(
    const std::function<void(const std::string&, const FSparseSnapshotTree&)>& block) const {
  for (const auto& [key, child] : children_) block(key, *child);
}

std::unique_ptr<FSparseSnapshotTree>
FSparseSnapshotTree::resolveDeferredValueTree(const FSparseSnapshotTree& tree,
                                              const Dictionary& serverValues) {
  auto resolved = std::make_unique<FSparseSnapshotTree>();
  tree.forEachTreeAtPath(FPath::empty(), [&](const FPath& path, const FNodePtr& node) {
    resolved->rememberData(FServerValues::resolveDeferredValueSnapshot(node, serverValues), path);
  });
  return resolved;
}

} // namespace vod
