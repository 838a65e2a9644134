// FTree: a mutable tree of values addressed by database paths, with links to the parent so that a
// change at any location keeps its ancestors' bookkeeping right.
//
// Storage and access are separate. FTreeNode holds a value and the children; an FTree is a light
// view, made on demand, of a name, the parent view and a node. A node is listed in its parent's
// children exactly while it holds a value or has children; a view over a missing location carries a
// fresh detached node that is attached the moment it receives something (setValue), and emptying a
// location detaches every ancestor that becomes empty.
//
// A view is a handle: copying it copies the handle, and `const` refers to the handle, not to the
// stored data, which any view may change. Not thread-safe: a tree is used on one queue only (the
// database worker queue).
#pragma once

#include "database/model/FPath.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vod {

template <typename T> struct FTreeNode {
  std::unordered_map<std::string, std::shared_ptr<FTreeNode>> children;
  int32_t childCount = 0; // always children.size()
  std::optional<T> value;
};

template <typename T> class FTree {
 public:
  using Node = FTreeNode<T>;

  // A root view: name "", no parent, a new node.
  FTree() : node_(std::make_shared<Node>()) {}
  // A view; a missing name becomes "", a missing node a new node.
  FTree(std::optional<std::string> name, std::shared_ptr<const FTree> parent, std::shared_ptr<Node> node)
      : name_(name ? std::move(*name) : std::string()), parent_(std::move(parent)),
        node_(node ? std::move(node) : std::make_shared<Node>()) {}

  // The view at `path` below this one (this view for the empty path). Missing locations get fresh
  // detached nodes.
  FTree subTree(const FPath& path) const {
    FTree current = *this;
    for (size_t i = 0; i < path.length(); ++i) {
      const std::string& key = path.at(i);
      auto it = current.node_->children.find(key);
      std::shared_ptr<Node> child =
          it != current.node_->children.end() ? it->second : std::make_shared<Node>();
      current = FTree(key, std::make_shared<const FTree>(std::move(current)), std::move(child));
    }
    return current;
  }

  const std::optional<T>& getValue() const { return node_->value; }
  // Stores `value` (nullopt removes it) and attaches or detaches this location as needed.
  void setValue(std::optional<T> value) const {
    node_->value = std::move(value);
    updateParents();
  }
  // Removes the value and all children, then detaches this location.
  void clear() const {
    node_->value.reset();
    node_->children.clear();
    node_->childCount = 0;
    updateParents();
  }

  bool hasChildren() const { return node_->childCount > 0; }
  bool isEmpty() const { return !node_->value && !hasChildren(); }

  // block(const FTree& child) for each child, in no defined order. The block must not add or remove
  // children of this location; use forEachChildMutationSafe for that.
  template <typename F> void forEachChild(F&& block) const {
    auto self = std::make_shared<const FTree>(*this);
    for (const auto& [key, child] : node_->children) block(FTree(key, self, child));
  }
  // The same over the keys present before the first call; the block may add or remove children. A
  // child removed meanwhile is visited as a view over a fresh empty node.
  template <typename F> void forEachChildMutationSafe(F&& block) const {
    std::vector<std::string> keys;
    keys.reserve(node_->children.size());
    for (const auto& entry : node_->children) keys.push_back(entry.first);
    auto self = std::make_shared<const FTree>(*this);
    for (const std::string& key : keys) {
      auto it = node_->children.find(key);
      block(FTree(key, self, it != node_->children.end() ? it->second : std::make_shared<Node>()));
    }
  }

  // Every descendant, parents before children, this view excluded.
  template <typename F> void forEachDescendant(F&& block) const { forEachDescendant(block, false, false); }
  // With `childrenFirst` a post-order walk, otherwise pre-order; `includeSelf` adds this view.
  template <typename F> void forEachDescendant(F&& block, bool includeSelf, bool childrenFirst) const {
    if (includeSelf && !childrenFirst) block(*this);
    forEachChild([&](const FTree& child) { child.forEachDescendant(block, true, childrenFirst); });
    if (includeSelf && childrenFirst) block(*this);
  }

  // block(const FTree&) answering true to stop, for each ancestor from the parent (or this view)
  // up to the root; answers true when the block stopped the walk.
  template <typename F> bool forEachAncestor(F&& block) const { return forEachAncestor(block, false); }
  template <typename F> bool forEachAncestor(F&& block, bool includeSelf) const {
    const FTree* current = includeSelf ? this : parent_.get();
    while (current != nullptr) {
      if (block(*current)) return true;
      current = current->parent_.get();
    }
    return false;
  }

  // For each child: the block when the child has a value, otherwise the same walk below that child.
  template <typename F> void forEachImmediateDescendantWithValue(F&& block) const {
    forEachChild([&](const FTree& child) {
      if (child.getValue()) {
        block(child);
      } else {
        child.forEachImmediateDescendantWithValue(block);
      }
    });
  }

  // True when this location or one on the way down `path` from it holds a value.
  bool valueExistsAtOrAbove(const FPath& path) const {
    const Node* node = node_.get();
    size_t i = 0;
    while (node != nullptr) {
      if (node->value) return true;
      if (i >= path.length()) return false;
      auto it = node->children.find(path.at(i++));
      node = it != node->children.end() ? it->second.get() : nullptr;
    }
    return false;
  }

  // The path of this view: the parent's path and this name joined with "/" (the root's is empty).
  FPath path() const {
    if (!parent_) return FPath(name_);
    return FPath(parent_->path().toString() + "/" + name_);
  }

  // Tells the parent view that this location may have become empty or non-empty.
  void updateParents() const {
    if (parent_) parent_->updateChild(name_, *this);
  }
  // Lists `child`'s node under `key` when it became non-empty, unlists it when it became empty, and
  // propagates upwards only when the listing changed.
  void updateChild(const std::string& key, const FTree& child) const {
    bool childEmpty = child.isEmpty();
    auto it = node_->children.find(key);
    bool listed = it != node_->children.end();
    if (childEmpty && listed) {
      node_->children.erase(it);
      node_->childCount -= 1;
      updateParents();
    } else if (!childEmpty && !listed) {
      node_->children.emplace(key, child.node_);
      node_->childCount += 1;
      updateParents();
    }
  }

  const std::string& name() const { return name_; }
  const std::shared_ptr<const FTree>& parent() const { return parent_; }
  const std::shared_ptr<Node>& node() const { return node_; }

 private:
  std::string name_;
  std::shared_ptr<const FTree> parent_;
  std::shared_ptr<Node> node_;
};

} // namespace vod
