// FChildrenNode: the snapshot node with named children and an optional priority; FEmptyNode, the
// one shared node that stands for the absence of data; FMaxNode, the node after every other node
// (the upper bound of index posts).
//
// Invariants: no child is ever the empty node (an emptied child is removed), and a node without
// children carries no priority (it is the shared empty node). Immutable and safe to read from any
// thread (see FNode.h).
#pragma once

#include "database/model/FImmutableSortedDictionary.h"
#include "database/model/FNode.h"
#include "database/model/FUtilities.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vod {

class FNodeArena;

class FChildrenNode : public FNode {
 protected:
  struct PrivateTag {};

 public:
  // Child key (in FUtilities::compareKey order) to child node.
  using Children = FImmutableSortedDictionary<FChildKey, FNodePtr, FKeyComparator>;

  FChildrenNode(PrivateTag, FNodePtr priority, Children children);
  ~FChildrenNode() override;

  // A node over `children` with `priority` (nullptr or the empty node for none). Answers the shared
  // empty node when `children` is empty. Throws Exception NSInvalidArgumentException "Can't create
  // empty node with priority!" for a non-empty priority without children.
  // REQUIRES: no child is empty (FSnapshotUtilities and the update operations guarantee it).
  static FNodePtr make(FNodePtr priority, Children children);
  static FNodePtr make(Children children) { return make(nullptr, std::move(children)); }
  // make() with the node taken from `arena`. REQUIRES: the caller is the arena's builder.
  static FNodePtr make(FNodeArena& arena, FNodePtr priority, Children children);
  // An empty children dictionary ordered by the key order.
  static Children emptyChildren() { return Children(FUtilities::keyComparator()); }

  bool isLeafNode() const override { return false; }
  FNodePtr getPriority() const override { return priorityNode(); }
  FNodePtr updatePriority(const FNodePtr& priority) const override;
  FNodePtr getImmediateChild(const std::string& key) const override;
  std::optional<std::string> predecessorChildKey(const std::string& key) const override;
  FNodePtr updateImmediateChild(const std::string& key, const FNodePtr& newChild) const override;
  FNodePtr updateChild(const FPath& path, const FNodePtr& newChild) const override;
  bool hasChild(const std::string& key) const override;
  bool isEmpty() const override { return children_.isEmpty(); }
  size_t numChildren() const override { return children_.count(); }
  Value valForExport(bool exportFormat) const override;
  int compare(const FNode& other) const override;
  bool isEqual(const FNode& other) const override;
  uint64_t hash() const override;
  void enumerateChildrenReverse(bool reverse, const FNodeChildBlock& block) const override;
  FNamedNodeEnumerator childEnumerator() const override;
  const FNode& childRef(const std::string& key) const override;

  // Calls `block` for each child in key order and, when the priority is not empty, once with
  // ".priority" and the priority just before the first child whose key sorts after ".priority"
  // (not at all when every key sorts before it). *stop ends the walk.
  void enumerateChildrenAndPriorityUsingBlock(const FNodeChildBlock& block) const;
  // The stored child or nullptr (no ".priority" handling, no empty-node substitution).
  const FNodePtr* childrenGetter(const std::string& key) const { return children_.get(key); }
  // Called by enumerateChildDifferences for each key whose child differs: the old child (nullptr
  // when the key was added) and the new child (nullptr when the key was removed).
  using ChildDifferenceBlock =
      std::function<void(const FChildKey& key, const FNodePtr* oldChild, const FNodePtr* newChild)>;
  // Walks the children of `from` and `to` side by side in key order (a leaf or the empty node has
  // none) and calls `block` for every key present in only one of them and for every key whose
  // children are not isEqual, in ascending key order. Keys whose children are equal are skipped.
  static void enumerateChildDifferences(const FNode& from, const FNode& to,
                                        const ChildDifferenceBlock& block);
  // The post of the smallest / largest key; nullopt without children.
  std::optional<FNamedNode> firstChild() const;
  std::optional<FNamedNode> lastChild() const;

  const Children& children() const { return children_; }
  // The stored priority: the shared empty node when there is none.
  const FNodePtr& priorityNode() const { return priorityNode_ ? priorityNode_ : FEmptyNode::emptyNode(); }

 protected:
  void appendHashText(std::string& text) const override;
  void appendDataHashTo(std::string& out) const override;

 private:
  // Ask the memory for what hashing a small children node reads, one link of the chain at a time:
  // the node itself, its children block, the block's key and child arrays, its children, and then
  // the texts of its leaves (hints only; nothing is read for a leaf or a large node). Releasing a
  // node asks for its children the same way.
  static void prefetchNode(const FNode& node);
  static void prefetchChildBlock(const FNode& node);
  static void prefetchChildArrays(const FNode& node);
  static void prefetchChildren(const FNode& node);
  static void prefetchLeafTexts(const FNode& node);

  friend class FEmptyNode;
  friend class FMaxNode;

  // What releasing the node reads first, in its first line or two: the priority and the children;
  // the hash cache after them. hashState_: 0 empty, 1 being stored, 2 ready.
  mutable std::atomic<uint8_t> hashState_{0};
  mutable uint8_t hashLength_ = 0;
  FNodePtr priorityNode_; // nullptr for none (no count is taken on the shared empty node)
  Children children_;
  // The cached data hash: "" or a 28-character base64 text.
  mutable char hashText_[28];
};

class FMaxNode final : public FChildrenNode {
 public:
  FMaxNode(PrivateTag tag);
  // The shared max node, made once and kept for the life of the process.
  static const FNodePtr& maxNode();

  // 0 against itself, 1 against every other node.
  int compare(const FNode& other) const override;
  // Identity.
  bool isEqual(const FNode& other) const override;
  // The shared empty node for every key, ".priority" included.
  FNodePtr getImmediateChild(const std::string& key) const override;
  const FNode& childRef(const std::string& key) const override;
  // Never empty, though it has no children.
  bool isEmpty() const override { return false; }
};

} // namespace vod
