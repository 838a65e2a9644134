// The tree form of FImmutableSortedDictionary (see FImmutableSortedDictionary.h): a persistent
// left-leaning red-black tree of FLLRBValueNode, for 26 entries on; its bottom-up build from sorted
// keys; the enumerator over it; and the dictionary's operations in this form. Included by
// FImmutableSortedDictionary.h: include that.
//
// Thread safety: as the dictionary (nodes are immutable once shared); an enumerator is used by one
// thread at a time.
#pragma once

#include "database/model/FImmutableSortedDictionary.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <utility>
#include <vector>

namespace vod {

// The bit list that drives the bottom-up build of a tree from sorted keys.
struct FBase12List {
  uint32_t bits = 0;    // (n + 1) with every bit from `length` up cleared
  uint16_t length = 0;  // floor(log2(n + 1))
  uint16_t current = 0; // index of the next bit to read, counting down

  explicit FBase12List(size_t count);
  // Reads bit `current` and moves to the next lower bit.
  bool nextBitIsOne() { return ((bits >> current--) & 1u) != 0; }
};

// Walks the keys of a tree-form dictionary with an explicit stack no deeper than the tree. It holds
// the tree for its whole life, so later dictionaries derived from it do not affect it.
// Single-threaded: one enumerator is used by one thread at a time.
template <typename K, typename V> class FTreeSortedDictionaryEnumerator {
 public:
  using Node = FLLRBValueNode<K, V>;

  // Positions on the first key to hand out: forward, the smallest key at or after `startKey`;
  // reverse, the largest key at or before it; without a start key, the smallest or largest key.
  template <typename Cmp>
  FTreeSortedDictionaryEnumerator(typename Node::Ptr root, const K* startKey, bool isReverse, const Cmp& cmp)
      : root_(std::move(root)), reverse_(isReverse) {
    const Node* node = root_.get();
    while (node != nullptr) {
      // Without a start key every node lies at or after the start in the direction of travel.
      int c = 1;
      if (startKey) c = isReverse ? -cmp(node->key, *startKey) : cmp(node->key, *startKey);
      if (c < 0) {
        node = isReverse ? node->left.get() : node->right.get();
      } else {
        stack_.push_back(node);
        if (c == 0) break;
        node = isReverse ? node->right.get() : node->left.get();
      }
    }
  }

  // The next key, or nullptr at the end.
  const K* nextObject() {
    if (stack_.empty()) return nullptr;
    const Node* node = stack_.back();
    stack_.pop_back();
    const Node* next = reverse_ ? node->left.get() : node->right.get();
    while (next != nullptr) {
      stack_.push_back(next);
      next = reverse_ ? next->right.get() : next->left.get();
    }
    return &node->key;
  }
  bool isReverse() const { return reverse_; }

 private:
  typename Node::Ptr root_;
  std::vector<const Node*> stack_; // top at the end
  bool reverse_;
};

// ---- FImmutableSortedDictionary's operations in this form

template <typename K, typename V, typename Cmp>
template <typename T, typename... Args>
inline auto FImmutableSortedDictionary<K, V, Cmp>::makeTreeNode(std::pmr::memory_resource* memory,
                                                                Args&&... args) -> std::shared_ptr<T> {
  if (memory) {
    return std::allocate_shared<T>(std::pmr::polymorphic_allocator<T>(memory), std::forward<Args>(args)...);
  }
  return std::make_shared<T>(std::forward<Args>(args)...);
}

template <typename K, typename V, typename Cmp>
inline auto FImmutableSortedDictionary<K, V, Cmp>::withRoot(NodePtr root, size_t count, Cmp cmp)
    -> FImmutableSortedDictionary {
  FImmutableSortedDictionary d(std::move(cmp));
  d.tree_ = true;
  d.root_ = std::move(root);
  d.count_ = count;
  return d;
}

template <typename K, typename V, typename Cmp>
inline auto FImmutableSortedDictionary<K, V, Cmp>::treeInsert(const K& key, const V& value) const
    -> FImmutableSortedDictionary {
  bool added = false;
  NodePtr root = Node::insert(root_, key, value, cmp_, &added);
  if (Node::isRed(root)) root = Node::recolored(std::move(root), Node::kBlack);
  return withRoot(std::move(root), count_ + (added ? 1 : 0), cmp_);
}

template <typename K, typename V, typename Cmp>
inline auto FImmutableSortedDictionary<K, V, Cmp>::treeRemove(const K& key) const
    -> FImmutableSortedDictionary {
  if (!contains(key)) return *this;
  return treeWithout(root_, key, count_, cmp_);
}

template <typename K, typename V, typename Cmp>
inline auto FImmutableSortedDictionary<K, V, Cmp>::treeWithout(NodePtr root, const K& key, size_t count,
                                                               const Cmp& cmp) -> FImmutableSortedDictionary {
  bool removed = false;
  root = Node::remove(std::move(root), key, cmp, &removed);
  if (Node::isRed(root)) root = Node::recolored(std::move(root), Node::kBlack);
  return withRoot(std::move(root), count - (removed ? 1 : 0), cmp);
}

template <typename K, typename V, typename Cmp>
inline auto FImmutableSortedDictionary<K, V, Cmp>::treePredecessor(const K& key) const -> const K* {
  const Node* node = root_.get();
  const Node* rightParent = nullptr;
  for (;;) {
    if (node == nullptr) sorted_detail::throwTreePredecessorMissing(sorted_detail::describe(key));
    int c = cmp_(key, node->key);
    if (c == 0) break;
    if (c == -1) {
      node = node->left.get();
    } else {
      rightParent = node;
      node = node->right.get();
    }
  }
  if (!node->left) return rightParent ? &rightParent->key : nullptr;
  return &Node::max(node->left.get())->key;
}

template <typename K, typename V, typename Cmp>
inline auto FImmutableSortedDictionary<K, V, Cmp>::treeEnumerator(const K* startKey, bool reverse) const
    -> FTreeSortedDictionaryEnumerator<K, V> {
  return FTreeSortedDictionaryEnumerator<K, V>(root_, startKey, reverse, cmp_);
}

template <typename K, typename V, typename Cmp>
template <typename KeySource>
inline auto FImmutableSortedDictionary<K, V, Cmp>::buildBalancedTree(KeySource* keys, V* values, size_t count,
                                                                     size_t start, size_t length,
                                                                     std::pmr::memory_resource* memory)
    -> NodePtr {
  length = std::min(length, count - start);
  if (length == 0) return nullptr;
  if (length == 1) {
    return makeTreeNode<Node>(memory, K(std::move(keys[start])), std::move(values[start]), Node::kBlack,
                              nullptr, nullptr);
  }
  size_t half = length / 2;
  NodePtr left = buildBalancedTree(keys, values, count, start, half, memory);
  auto node = makeTreeNode<Node>(memory, K(std::move(keys[start + half])), std::move(values[start + half]),
                                 Node::kBlack, std::move(left), nullptr);
  // Still private to this build.
  node->right = buildBalancedTree(keys, values, count, start + half + 1, length - half - 1, memory);
  return node;
}

template <typename K, typename V, typename Cmp>
template <typename KeySource>
inline auto FImmutableSortedDictionary<K, V, Cmp>::rootFrom12List(KeySource* keys, V* values, size_t count,
                                                                  std::pmr::memory_resource* memory)
    -> NodePtr {
  struct Pennant {
    size_t size;
    bool color;
  };
  FBase12List base12(count);
  Pennant pennants[2 * 8 * sizeof(base12.bits)]; // from the largest keys down
  size_t pennantCount = 0;
  for (uint16_t i = 0; i < base12.length; ++i) {
    bool isOne = base12.nextBitIsOne();
    size_t chunkSize = size_t{1} << (base12.length - 1 - i);
    pennants[pennantCount++] = {chunkSize, Node::kBlack};
    if (isOne) pennants[pennantCount++] = {chunkSize, Node::kRed};
  }
  // The sizes add up to `count`: the last pennant starts at the first key.
  NodePtr below; // the pennants of the smaller keys
  size_t low = 0;
  while (pennantCount > 0) {
    const Pennant& pennant = pennants[--pennantCount];
    auto node = makeTreeNode<Node>(memory, K(std::move(keys[low])), std::move(values[low]), pennant.color,
                                   std::move(below), nullptr);
    node->right = buildBalancedTree(keys, values, count, low + 1, pennant.size - 1, memory);
    low += pennant.size;
    below = std::move(node);
  }
  return below;
}

template <typename K, typename V, typename Cmp>
template <typename KeyVector, typename ValueVector>
inline auto FImmutableSortedDictionary<K, V, Cmp>::treeFromSorted(KeyVector keys, ValueVector values, Cmp cmp,
                                                                  std::pmr::memory_resource* memory)
    -> FImmutableSortedDictionary {
  size_t n = keys.size();
  NodePtr root = n == 0 ? nullptr : rootFrom12List(keys.data(), values.data(), n, memory);
  return withRoot(std::move(root), n, std::move(cmp));
}

} // namespace vod
