// FLLRBValueNode: a node of the persistent left-leaning red-black tree behind the large form of
// FImmutableSortedDictionary.
//
// Nodes are immutable once shared: every operation below returns new nodes along one root-to-leaf
// path (plus the few that rebalancing touches) and shares every other subtree. The empty node (the
// leaf sentinel) is the null pointer: an absent child, an empty tree and the result of removing the
// last key are all `nullptr`. Red is `true`.
//
// Invariants of every shared tree: keys strictly ascending in order; no red node has a red left
// child; no right child is red; every path from the root to an empty node passes the same number of
// black nodes. Nodes may be read from any thread.
//
// Comparators are called as cmp(searched key, node key) and must answer -1, 0 or 1; insertion,
// removal and lookup take every answer other than -1 and 0 as "greater".
#pragma once

#include "database/model/FSortedCollectionSupport.h"

#include <cstdint>
#include <memory>
#include <utility>

namespace vod {

template <typename K, typename V> struct FLLRBValueNode {
  using Ptr = std::shared_ptr<const FLLRBValueNode>;

  static constexpr bool kRed = true;
  static constexpr bool kBlack = false;

  K key;
  V value;
  bool color = kRed;
  Ptr left;  // nullptr: the empty node
  Ptr right; // nullptr: the empty node

  FLLRBValueNode(K key, V value, bool color, Ptr left, Ptr right)
      : key(std::move(key)), value(std::move(value)), color(color), left(std::move(left)),
        right(std::move(right)) {}

  // ---- Queries; each accepts the empty node.

  static bool isRed(const FLLRBValueNode* n) { return n != nullptr && n->color; }
  static bool isRed(const Ptr& n) { return isRed(n.get()); }

  // Number of nodes, by walking the whole subtree. REQUIRES: fewer than 2^31 nodes.
  static int32_t count(const FLLRBValueNode* n) {
    return n == nullptr ? 0 : count(n->left.get()) + count(n->right.get()) + 1;
  }

  // The node of the smallest / largest key; nullptr for the empty node.
  static const FLLRBValueNode* min(const FLLRBValueNode* n) {
    if (n == nullptr) return nullptr;
    while (n->left) n = n->left.get();
    return n;
  }
  static const FLLRBValueNode* max(const FLLRBValueNode* n) {
    if (n == nullptr) return nullptr;
    while (n->right) n = n->right.get();
    return n;
  }

  // In-order walk; `block(key, value)` answers true to stop. Answers true when the walk was stopped.
  template <typename F> static bool inorderTraversal(const FLLRBValueNode* n, F& block) {
    while (n != nullptr) {
      if (inorderTraversal(n->left.get(), block)) return true;
      if (block(n->key, n->value)) return true;
      n = n->right.get(); // tail position: loop instead of recursing
    }
    return false;
  }
  template <typename F> static bool reverseTraversal(const FLLRBValueNode* n, F& block) {
    while (n != nullptr) {
      if (reverseTraversal(n->right.get(), block)) return true;
      if (block(n->key, n->value)) return true;
      n = n->left.get();
    }
    return false;
  }

  // The black depth of the subtree; throws Exception "check" when an invariant is broken.
  static int32_t check(const FLLRBValueNode* n) {
    if (n == nullptr) return 0;
    if (isRed(n) && isRed(n->left)) sorted_detail::throwRedNodeHasRedChild();
    if (isRed(n->right)) sorted_detail::throwRightChildIsRed();
    int32_t leftDepth = check(n->left.get());
    int32_t rightDepth = check(n->right.get());
    if (leftDepth != rightDepth) {
      sorted_detail::throwBlackDepthMismatch(sorted_detail::describe(n->value), isRed(n), leftDepth,
                                             rightDepth);
    }
    return leftDepth + (isRed(n) ? 0 : 1);
  }
  // True when 2^check is at most count + 1.
  static bool checkMaxDepth(const FLLRBValueNode* n) {
    int32_t depth = check(n);
    return depth < 62 && (int64_t{1} << depth) <= int64_t{count(n)} + 1;
  }

  // "[key=%@ val=%@ color=%@]" with "true" for red.
  std::string description() const {
    return format("[key=%@ val=%@ color=%@]", key, value, color ? "true" : "false");
  }

  // ---- Updates; each returns a new subtree and leaves its arguments unchanged.

  // The subtree with `key` mapped to `value`. A key already present keeps its stored key object and
  // gets the new value; `*added` tells whether the key was new.
  template <typename Cmp>
  static Ptr insert(const Ptr& n, const K& key, const V& value, const Cmp& cmp, bool* added) {
    if (!n) {
      *added = true;
      return std::make_shared<const FLLRBValueNode>(key, value, kRed, nullptr, nullptr);
    }
    int c = cmp(key, n->key);
    if (c == 0) {
      *added = false;
      return fixUp(std::make_shared<const FLLRBValueNode>(n->key, value, n->color, n->left, n->right));
    }
    if (c == -1) return fixUp(withLeft(*n, insert(n->left, key, value, cmp, added)));
    return fixUp(withRight(*n, insert(n->right, key, value, cmp, added)));
  }

  // The subtree without `key`. REQUIRES: the key is present (the dictionary checks first); an absent
  // key still yields a valid tree.
  template <typename Cmp> static Ptr remove(const Ptr& node, const K& key, const Cmp& cmp) {
    if (!node) return node;
    Ptr n = node;
    if (cmp(key, n->key) == -1) {
      if (n->left && !isRed(n->left) && !isRed(n->left->left)) n = moveRedLeft(n);
      n = withLeft(*n, remove(n->left, key, cmp));
    } else {
      if (isRed(n->left)) n = rotateRight(n);
      if (n->right && !isRed(n->right) && !isRed(n->right->left)) n = moveRedRight(n);
      if (cmp(key, n->key) == 0) {
        if (!n->right) return nullptr;
        const FLLRBValueNode* smallest = min(n->right.get());
        n = std::make_shared<const FLLRBValueNode>(smallest->key, smallest->value, n->color, n->left,
                                                   removeMin(n->right));
      }
      n = withRight(*n, remove(n->right, key, cmp));
    }
    return fixUp(n);
  }

  // The subtree without its smallest key.
  static Ptr removeMin(const Ptr& node) {
    if (!node || !node->left) return nullptr;
    Ptr n = node;
    if (!isRed(n->left) && !isRed(n->left->left)) n = moveRedLeft(n);
    n = withLeft(*n, removeMin(n->left));
    return fixUp(n);
  }

  // The node whose key compares the same as `key`, or nullptr.
  template <typename Cmp>
  static const FLLRBValueNode* find(const FLLRBValueNode* n, const K& key, const Cmp& cmp) {
    while (n != nullptr) {
      int c = cmp(key, n->key);
      if (c == 0) return n;
      n = (c == -1) ? n->left.get() : n->right.get();
    }
    return nullptr;
  }

  // A copy of `n` coloured `color`.
  static Ptr withColor(const FLLRBValueNode& n, bool color) {
    return std::make_shared<const FLLRBValueNode>(n.key, n.value, color, n.left, n.right);
  }

  // ---- Rebalancing primitives (each returns a new node).

  static Ptr withLeft(const FLLRBValueNode& n, Ptr left) {
    return std::make_shared<const FLLRBValueNode>(n.key, n.value, n.color, std::move(left), n.right);
  }
  static Ptr withRight(const FLLRBValueNode& n, Ptr right) {
    return std::make_shared<const FLLRBValueNode>(n.key, n.value, n.color, n.left, std::move(right));
  }

  static Ptr rotateLeft(const Ptr& n) {
    const FLLRBValueNode& r = *n->right;
    Ptr newLeft = std::make_shared<const FLLRBValueNode>(n->key, n->value, kRed, n->left, r.left);
    return std::make_shared<const FLLRBValueNode>(r.key, r.value, n->color, std::move(newLeft), r.right);
  }

  static Ptr rotateRight(const Ptr& n) {
    const FLLRBValueNode& l = *n->left;
    Ptr newRight = std::make_shared<const FLLRBValueNode>(n->key, n->value, kRed, l.right, n->right);
    return std::make_shared<const FLLRBValueNode>(l.key, l.value, n->color, l.left, std::move(newRight));
  }

  static Ptr colorFlip(const Ptr& n) {
    Ptr left = n->left ? withColor(*n->left, !n->left->color) : nullptr;
    Ptr right = n->right ? withColor(*n->right, !n->right->color) : nullptr;
    return std::make_shared<const FLLRBValueNode>(n->key, n->value, !n->color, std::move(left),
                                                  std::move(right));
  }

  static Ptr fixUp(Ptr n) {
    if (isRed(n->right) && !isRed(n->left)) n = rotateLeft(n);
    if (isRed(n->left) && isRed(n->left->left)) n = rotateRight(n);
    if (isRed(n->left) && isRed(n->right)) n = colorFlip(n);
    return n;
  }

  static Ptr moveRedLeft(const Ptr& node) {
    Ptr n = colorFlip(node);
    if (n->right && isRed(n->right->left)) {
      n = withRight(*n, rotateRight(n->right));
      n = rotateLeft(n);
      n = colorFlip(n);
    }
    return n;
  }

  static Ptr moveRedRight(const Ptr& node) {
    Ptr n = colorFlip(node);
    if (n->left && isRed(n->left->left)) {
      n = rotateRight(n);
      n = colorFlip(n);
    }
    return n;
  }
};

} // namespace vod
