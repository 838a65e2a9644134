// FNode: a database value, held as an immutable tree of snapshot nodes.
//
// Two families implement it: FChildrenNode (named children and an optional priority; with the
// shared empty node FEmptyNode::emptyNode() and the max node FMaxNode::maxNode()) and FLeafNode (one
// string, number or boolean, or a server-value placeholder, with an optional priority). No other
// class derives from FNode, so every node that is not a leaf is an FChildrenNode.
//
// Nodes are always owned by FNodePtr holds (a count inside each node; see FNodePtr.h) and never
// change once made:
// every update answers a new node that shares all unchanged subtrees and priorities with the old one.
// Absence of data is the shared empty node everywhere; every operation that would produce an empty
// children node answers that one instance. "The same object" means the same pointer.
//
// Threading: a node may be read from any number of threads at once. The one mutable part, the cache
// of dataHash() that a children node keeps, is filled race-free (the first finished computation is
// kept; concurrent callers compute the same text). A leaf keeps no cache: its hash is one digest of
// its own short text, computed when asked for, so the many leaves of a tree carry no room for it.
#pragma once

#include "database/model/FChildKey.h"
#include "database/model/FNamedNode.h"
#include "database/model/FNodePtr.h"
#include "platform/text/Value.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vod {

class FPath;
class FNode;
class FChildrenNode;
class FLeafNode;
class FNodeArena;

// Called for each child with its key and node; setting *stop ends the walk. The key reads as a
// std::string_view (a block taking a std::string gets a copy).
using FNodeChildBlock = std::function<void(const FChildKey& key, const FNodePtr& node, bool* stop)>;

// A one-way walk over posts. Holds what it walks, so it stays valid when the node it came from is
// released. Used by one thread at a time.
class FNamedNodeEnumerator {
 public:
  using Next = std::function<std::optional<FNamedNode>()>;
  FNamedNodeEnumerator() = default;
  explicit FNamedNodeEnumerator(Next next) : next_(std::move(next)) {}
  // The next post; nullopt at the end.
  std::optional<FNamedNode> nextObject() { return next_ ? next_() : std::nullopt; }

 private:
  Next next_;
};

class FNode {
 public:
  virtual ~FNode();
  FNode(const FNode&) = delete;
  FNode& operator=(const FNode&) = delete;

  // True for FLeafNode.
  virtual bool isLeafNode() const = 0;
  // The priority as a node; the shared empty node when there is none.
  virtual FNodePtr getPriority() const = 0;
  // This node with `priority` (the empty node removes it). A children node without children stays
  // the shared empty node (an empty location has no priority).
  virtual FNodePtr updatePriority(const FNodePtr& priority) const = 0;
  // The child under `key`; the shared empty node when absent. ".priority" gives getPriority().
  virtual FNodePtr getImmediateChild(const std::string& key) const = 0;
  // The node at `path` (relative to this node); this node for the empty path; the shared empty node
  // when nothing is there.
  FNodePtr getChild(const FPath& path) const;
  // The key of the child just before `key` in key order, or nullopt for the first. Throws (as the
  // sorted dictionary does) when `key` is not a child of a children node; nullopt on a leaf.
  virtual std::optional<std::string> predecessorChildKey(const std::string& key) const = 0;
  // This node with the child under `key` replaced (an empty child removes it; ".priority" sets
  // the priority).
  virtual FNodePtr updateImmediateChild(const std::string& key, const FNodePtr& newChild) const = 0;
  // This node with the node at `path` replaced; `newChild` itself for the empty path.
  virtual FNodePtr updateChild(const FPath& path, const FNodePtr& newChild) const = 0;
  // Whether getImmediateChild(key) is not empty.
  virtual bool hasChild(const std::string& key) const = 0;
  // Whether the node holds no data (true only for the shared empty node).
  virtual bool isEmpty() const = 0;
  // The number of children; the priority is not counted.
  virtual size_t numChildren() const = 0;

  // The plain value with every priority dropped: valForExport(false).
  Value val() const { return valForExport(false); }
  // The plain value: null, a scalar, an array or a dictionary. With `exportFormat` priorities are
  // kept (".priority", and {".value", ".priority"} for leaves) and no arrays are made; without it,
  // a node whose keys are all integers exports as an array when its largest key is below twice its
  // child count.
  virtual Value valForExport(bool exportFormat) const = 0;

  // The data hash: the base64 text of the SHA-1 of the node's hash text, or "" for the empty node.
  // Computed once and cached by a children node; computed on every call for a leaf. Never throws for data
  // that conversion accepts (server-value placeholders hash deterministically); throws Exception
  // NSInvalidArgumentException "Unknown value for hashing: %@" only for a leaf built directly around an array
  // or bytes.
  std::string dataHash() const;
  // Appends dataHash() to `out` without an intermediate string.
  void appendDataHash(std::string& out) const { appendDataHashTo(out); }

  // -1, 0 or 1. The order of all nodes: the shared empty node, then leaves by type (placeholders,
  // booleans, numbers, strings) and value, then every non-empty children node (as equals), then the
  // max node. Priorities take no part.
  virtual int compare(const FNode& other) const = 0;
  // Deep equality of values and priorities (1 equals 1.0; true never equals 1).
  virtual bool isEqual(const FNode& other) const = 0;
  // A hash consistent with isEqual.
  virtual uint64_t hash() const = 0;

  // Calls `block` for each child in key order until it sets *stop; the priority is not delivered.
  void enumerateChildrenUsingBlock(const FNodeChildBlock& block) const {
    enumerateChildrenReverse(false, block);
  }
  // The same in descending key order when `reverse`.
  virtual void enumerateChildrenReverse(bool reverse, const FNodeChildBlock& block) const = 0;
  // The children as posts, in key order.
  virtual FNamedNodeEnumerator childEnumerator() const = 0;

  // The text of valForExport(true).
  std::string description() const;

  // The child under `key` (".priority" included) or the shared empty node, without taking a
  // reference. Valid while this node lives.
  virtual const FNode& childRef(const std::string& key) const = 0;
  // The node at `path` (".priority" as getChild treats it), without taking a reference. Valid while
  // this node lives.
  const FNode& childRefAtPath(const FPath& path) const;

  // This node as a children node, or nullptr for a leaf. (These two are defined beside the family
  // they answer, so that the node's own code depends on neither family.)
  const FChildrenNode* asChildrenNode() const;
  // This node as a leaf, or nullptr.
  const FLeafNode* asLeafNode() const;
  // A new owning pointer to this node.
  FNodePtr self() const { return FNodePtr::holding(this); }

 protected:
  // Appends the text whose SHA-1 is the data hash (nothing for a node whose hash is "").
  virtual void appendHashText(std::string& text) const = 0;
  // appendDataHash(): a children node from its cache, a leaf computed afresh.
  virtual void appendDataHashTo(std::string& out) const = 0;

 private:
  friend class FNodePtr;
  friend class FChildrenNode;
  friend class FLeafNode;
  explicit FNode(bool isLeaf) : isLeaf_(isLeaf) {}

  // A new node of type T made on the heap, or in `arena` (a block counted by the arena), and held.
  template <typename T, typename... Args> static FNodePtr makeNode(Args&&... args) {
    return adopt(new T(std::forward<Args>(args)...));
  }
  template <typename T, typename... Args> static FNodePtr makeNodeIn(FNodeArena& arena, Args&&... args) {
    void* memory = allocateIn(arena, sizeof(T), alignof(T));
    T* node;
    try {
      node = new (memory) T(std::forward<Args>(args)...);
    } catch (...) {
      giveBackTo(arena);
      throw;
    }
    static_cast<FNode*>(node)->arena_ = &arena;
    return adopt(node);
  }
  // The first hold on a node just made, which no other thread can see yet: set without an atomic
  // step.
  static FNodePtr adopt(const FNode* node) noexcept {
    node->holds_.store(1, std::memory_order_relaxed);
    return FNodePtr::adopting(node);
  }
  static void* allocateIn(FNodeArena& arena, size_t bytes, size_t alignment);
  static void giveBackTo(FNodeArena& arena) noexcept;
  // Destroys `node` once its last hold is given back, and gives its memory back where it came from.
  static void destroy(const FNode* node) noexcept;

  // The data hash of this node into `hash`, computed afresh; answers its length (0 or 28).
  size_t computeDataHash(char (&hash)[28]) const;

  // The arena the node was made in; nullptr for the heap.
  FNodeArena* arena_ = nullptr;
  // The holds on this node (FNodePtr).
  mutable std::atomic<uint32_t> holds_{0};
  // isLeafNode(), read without a virtual call. (Last, so that a leaf's first field shares its word.)
  const bool isLeaf_;
};

inline void FNodePtr::retain(const FNode* node) noexcept {
  node->holds_.fetch_add(1, std::memory_order_relaxed);
}

class FEmptyNode {
 public:
  FEmptyNode() = delete;
  // The shared empty node: a children node without children and priority, made once (safe under
  // concurrent first use) and kept for the life of the process.
  static const FNodePtr& emptyNode();
};

// Deep equality of two node pointers (both null counts as equal).
bool FNodeIsEqual(const FNodePtr& a, const FNodePtr& b);

} // namespace vod
