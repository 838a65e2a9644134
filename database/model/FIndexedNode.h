// FIndexedNode: a snapshot node paired with the index its children are read in. It keeps the
// children as posts sorted by that index in a persistent sorted set, built on first need and only
// when the index tells the children apart; otherwise (the key index, or an index defined on no
// child) the node's own key order serves, which the shared fallback set stands for. Updates carry a
// built set forward by removing and inserting the one changed post.
//
// Immutable apart from the lazy build, which is race-free: an indexed node may be read from several
// threads at once (concurrent first builds produce equal sets and one of them is kept).
#pragma once

#include "database/model/FImmutableSortedSet.h"
#include "database/model/FIndex.h"
#include "database/model/FNamedNode.h"
#include "database/model/FNode.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace vod {

// The order of posts under one index (FIndex::compareNamedNode).
struct FPostComparator {
  FIndexPtr index;
  int operator()(const FNamedNode& a, const FNamedNode& b) const { return index->compareNamedNode(a, b); }
};

class FIndexedNode {
 public:
  using Posts = FImmutableSortedSet<FNamedNode, FPostComparator>;
  using Ptr = std::shared_ptr<const FIndexedNode>;

  // `indexed`: nullptr to build on first need, &fallbackIndex() for the key order, or a set of one
  // post per child of `node` under `index` (copied; sets share their storage).
  FIndexedNode(FNodePtr node, FIndexPtr index, const Posts* indexed = nullptr);
  ~FIndexedNode();
  FIndexedNode(const FIndexedNode&) = delete;
  FIndexedNode& operator=(const FIndexedNode&) = delete;

  // On the shared priority index / on `index`; the set is built on first need.
  static Ptr indexedNodeWithNode(FNodePtr node);
  static Ptr indexedNodeWithNode(FNodePtr node, FIndexPtr index);
  // The shared empty set that means "read the children in key order".
  static const Posts& fallbackIndex();

  // Builds the set when it is not built yet.
  void ensureIndexed() const;
  bool hasIndex(const FIndex& index) const { return index_->isEqual(index); }

  // The indexed node with the child under `key` (a real child key, not ".priority") replaced by
  // `newChild` (the empty node removes it). A built set is carried forward.
  Ptr updateChild(const std::string& key, const FNodePtr& newChild) const;
  // The indexed node with the node's priority replaced; same index and set.
  Ptr updatePriority(const FNodePtr& priority) const;

  // The first / last child in index order; nullopt without children or for a leaf.
  std::optional<FNamedNode> firstChild() const;
  std::optional<FNamedNode> lastChild() const;
  // The key before (key, childNode) in index order; nullopt for the first. Throws Exception
  // NSInvalidArgumentException "Index not available in IndexedNode!" when `index` is not this node's
  // index. REQUIRES: `childNode` is the child stored under `key`.
  std::optional<std::string> predecessorForChildKey(const std::string& key, const FNodePtr& childNode,
                                                    const FIndex& index) const;
  // The child that follows `post` in index order (precedes it when `reverse`): the least child
  // after it, or nullopt. `post` need not be a child. From the set in O(log n) once it is built
  // (building it first when needed); by a scan when the key order serves.
  std::optional<FNamedNode> childAfterPost(const FNamedNode& post, bool reverse) const;
  // The same for any node by a scan of its children: the least child under `index` (reversed with
  // `reverse`) that compares after `post`.
  static std::optional<FNamedNode> childAfterPostByScan(const FNode& node, const FIndex& index,
                                                        const FNamedNode& post, bool reverse);
  // Calls `block` for each child in index order (descending when `reverse`) until it sets *stop.
  void enumerateChildrenReverse(bool reverse, const FNodeChildBlock& block) const;
  // The children as posts in index order.
  FNamedNodeEnumerator childEnumerator() const;

  const FNodePtr& node() const { return node_; }
  const FIndexPtr& index() const { return index_; }
  // The set as built so far: nullptr before the first build, &fallbackIndex(), or the posts.
  const Posts* indexed() const { return indexed_.load(std::memory_order_acquire); }

 private:
  const Posts& built() const;
  Posts buildPosts() const;

  FNodePtr node_;
  FIndexPtr index_;
  // nullptr, the static fallback, or a set owned by this node.
  mutable std::atomic<const Posts*> indexed_{nullptr};
};

} // namespace vod
