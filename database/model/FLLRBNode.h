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

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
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
  FLLRBValueNode(const FLLRBValueNode&) = default;
  FLLRBValueNode& operator=(const FLLRBValueNode&) = default;
  // Releases what the node holds in key order: the left subtree, the value, then the right subtree
  // (the members' own order would release the right subtree first). A tree built in one go from
  // sorted keys lies in memory in that order, so releasing it reads its memory front to back.
  ~FLLRBValueNode() {
    left.reset();
    if constexpr (!std::is_trivially_destructible_v<V>) value = V();
  }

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

  // ---- Updates; each returns a new subtree and leaves every node that anything else holds unchanged.
  //
  // Nodes are made non-const, so that a node this very update has just made, and that nothing else
  // holds yet (its count is 1), is finished in place instead of being copied again: such a node is
  // reachable only through the update's own pointers. A node anything else holds is copied first, and
  // its copy then shares (so no longer holds alone) the children below it.

  // The subtree with `key` mapped to `value`. A key already present keeps its stored key object and
  // gets the new value; `*added` tells whether the key was new.
  template <typename Cmp>
  static Ptr insert(const Ptr& n, const K& key, const V& value, const Cmp& cmp, bool* added) {
    if (!n) {
      *added = true;
      return std::make_shared<FLLRBValueNode>(key, value, kRed, nullptr, nullptr);
    }
    int c = cmp(key, n->key);
    if (c == 0) {
      *added = false;
      return fixUp(std::make_shared<FLLRBValueNode>(n->key, value, n->color, n->left, n->right));
    }
    Ptr copy = std::make_shared<FLLRBValueNode>(n->key, n->value, n->color, n->left, n->right);
    FLLRBValueNode* m = writable(copy);
    if (c == -1) {
      m->left = insert(n->left, key, value, cmp, added);
    } else {
      m->right = insert(n->right, key, value, cmp, added);
    }
    return fixUp(std::move(copy));
  }

  // The subtree without `key`. REQUIRES: the key is present (the dictionary checks first); an absent
  // key still yields a valid tree. Nodes that only `n` leads to (each held once, all the way down from
  // `n`, itself held once) are changed in place; the caller passes its root moved to allow that, or a
  // copy to keep its tree. `key` may be the key object of a node of the tree: it is not read once its
  // node has been found. `*removed`, when given, is set to true when the key was found.
  template <typename Cmp> static Ptr remove(Ptr n, const K& key, const Cmp& cmp, bool* removed = nullptr) {
    if (!n) return n;
    if (cmp(key, n->key) == -1) {
      if (n->left && !isRed(n->left) && !isRed(n->left->left)) n = moveRedLeft(std::move(n));
      FLLRBValueNode* m = writable(n);
      m->left = remove(std::move(m->left), key, cmp, removed);
    } else {
      if (isRed(n->left)) n = rotateRight(std::move(n));
      if (n->right && !isRed(n->right) && !isRed(n->right->left)) n = moveRedRight(std::move(n));
      if (cmp(key, n->key) == 0) {
        if (removed) *removed = true;
        if (!n->right) return nullptr;
        const FLLRBValueNode* smallest = min(n->right.get());
        FLLRBValueNode* m = writable(n);
        K successorKey = smallest->key;
        V successorValue = smallest->value;
        m->key = std::move(successorKey);
        m->value = std::move(successorValue);
        m->right = removeMin(std::move(m->right));
      } else {
        FLLRBValueNode* m = writable(n);
        m->right = remove(std::move(m->right), key, cmp, removed);
      }
    }
    return fixUp(std::move(n));
  }

  // The subtree without its smallest key.
  static Ptr removeMin(Ptr n) {
    if (!n || !n->left) return nullptr;
    if (!isRed(n->left) && !isRed(n->left->left)) n = moveRedLeft(std::move(n));
    FLLRBValueNode* m = writable(n);
    m->left = removeMin(std::move(m->left));
    return fixUp(std::move(n));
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
    return std::make_shared<FLLRBValueNode>(n.key, n.value, color, n.left, n.right);
  }
  // `n` coloured `color` (in place when the caller holds the only reference).
  static Ptr recolored(Ptr n, bool color) {
    if (n->color != color) writable(n)->color = color;
    return n;
  }

  // ---- Rebalancing primitives.

  // The node `n` points to, made changeable: itself when `n` is the only reference to it, else a
  // copy that `n` then points to.
  static FLLRBValueNode* writable(Ptr& n) {
    if (n.use_count() != 1) {
      n = std::make_shared<FLLRBValueNode>(n->key, n->value, n->color, n->left, n->right);
    } else {
      std::atomic_thread_fence(std::memory_order_acquire); // after the last other holder let go
    }
    return const_cast<FLLRBValueNode*>(n.get());
  }

  static Ptr rotateLeft(Ptr n) {
    FLLRBValueNode* h = writable(n);
    Ptr x = std::move(h->right);
    FLLRBValueNode* r = writable(x);
    h->right = std::move(r->left);
    r->color = h->color;
    h->color = kRed;
    r->left = std::move(n);
    return x;
  }

  static Ptr rotateRight(Ptr n) {
    FLLRBValueNode* h = writable(n);
    Ptr x = std::move(h->left);
    FLLRBValueNode* l = writable(x);
    h->left = std::move(l->right);
    l->color = h->color;
    h->color = kRed;
    l->right = std::move(n);
    return x;
  }

  static Ptr colorFlip(Ptr n) {
    FLLRBValueNode* h = writable(n);
    h->color = !h->color;
    if (h->left) writable(h->left)->color = !h->left->color;
    if (h->right) writable(h->right)->color = !h->right->color;
    return n;
  }

  static Ptr fixUp(Ptr n) {
    if (isRed(n->right) && !isRed(n->left)) n = rotateLeft(std::move(n));
    if (isRed(n->left) && isRed(n->left->left)) n = rotateRight(std::move(n));
    if (isRed(n->left) && isRed(n->right)) n = colorFlip(std::move(n));
    return n;
  }

  static Ptr moveRedLeft(Ptr n) {
    n = colorFlip(std::move(n));
    if (n->right && isRed(n->right->left)) {
      FLLRBValueNode* h = writable(n);
      h->right = rotateRight(std::move(h->right));
      n = rotateLeft(std::move(n));
      n = colorFlip(std::move(n));
    }
    return n;
  }

  static Ptr moveRedRight(Ptr n) {
    n = colorFlip(std::move(n));
    if (n->left && isRed(n->left->left)) {
      n = rotateRight(std::move(n));
      n = colorFlip(std::move(n));
    }
    return n;
  }
};

} // namespace vod
