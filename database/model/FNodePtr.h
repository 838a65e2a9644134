// FNodePtr: a counted hold on an immutable snapshot node, or a borrowed reference to one.
//
// A node carries its own count of holds (no control block beside it), so that a node is one block,
// taken from the heap or from the arena of the tree it was built with. A copy of a pointer takes one
// more hold; the last hold given back destroys the node. Holds may be taken and given back from any
// thread, as with std::shared_ptr; one pointer object is used by one thread at a time.
//
// A borrowed pointer (borrowing()) refers to a node something else keeps alive (a child its parent
// holds, where the structure the pointer lives in holds the parent) and touches no count: made and
// dropped by the thousand, it never reaches into the scattered nodes it refers to. A copy of a
// borrowed pointer is a real hold, so what escapes from the structure owns its node; a move carries
// the borrow along, as moves stay inside the structure that was built around it.
//
// Include "database/model/FNode.h" to use it: the counting lives beside the node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace vod {

class FNode;

class FNodePtr {
 public:
  using element_type = const FNode;

  constexpr FNodePtr() noexcept = default;
  constexpr FNodePtr(std::nullptr_t) noexcept {}
  FNodePtr(const FNodePtr& other) noexcept : bits_(other.bits_ & ~kBorrowed) {
    if (bits_) retain(get());
  }
  FNodePtr(FNodePtr&& other) noexcept : bits_(std::exchange(other.bits_, 0)) {}
  // Inline, so that the many pointers left empty by moves or only borrowing cost no call.
  [[gnu::always_inline]] ~FNodePtr() {
    if (bits_ && !(bits_ & kBorrowed)) release(get());
  }
  FNodePtr& operator=(const FNodePtr& other) noexcept {
    FNodePtr(other).swap(*this);
    return *this;
  }
  FNodePtr& operator=(FNodePtr&& other) noexcept {
    FNodePtr(std::move(other)).swap(*this);
    return *this;
  }
  FNodePtr& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  // A new hold on `node` (the null pointer for nullptr). REQUIRES: `node` is alive and counted
  // (made by the node classes' makers, held by some pointer or being made).
  static FNodePtr holding(const FNode* node) noexcept {
    FNodePtr held;
    held.bits_ = reinterpret_cast<uintptr_t>(node);
    if (node) retain(node);
    return held;
  }
  // A borrowed reference to `node`, taking no hold. REQUIRES: `node` stays alive as long as this
  // pointer and everything it is moved into (the caller keeps an owner of it alive beside them).
  static FNodePtr borrowing(const FNode* node) noexcept {
    FNodePtr borrowed;
    if (node) borrowed.bits_ = reinterpret_cast<uintptr_t>(node) | kBorrowed;
    return borrowed;
  }

  const FNode* get() const noexcept { return reinterpret_cast<const FNode*>(bits_ & ~kBorrowed); }
  const FNode& operator*() const noexcept { return *get(); }
  const FNode* operator->() const noexcept { return get(); }
  explicit operator bool() const noexcept { return bits_ != 0; }
  // Whether this pointer is a borrowed reference (no hold of its own).
  bool isBorrowed() const noexcept { return (bits_ & kBorrowed) != 0; }
  void reset() noexcept { FNodePtr().swap(*this); }
  void swap(FNodePtr& other) noexcept { std::swap(bits_, other.bits_); }

  // The node's description ("(null)" for the null pointer), for "%@".
  std::string description() const;

  friend bool operator==(const FNodePtr& a, const FNodePtr& b) noexcept { return a.get() == b.get(); }
  friend bool operator==(const FNodePtr& a, std::nullptr_t) noexcept { return a.bits_ == 0; }

 private:
  // Nodes are aligned to at least 8 bytes; the lowest bit of the address marks a borrow.
  static constexpr uintptr_t kBorrowed = 1;

  friend class FNode;
  // A pointer taking over the hold a node's maker has set in its count.
  static FNodePtr adopting(const FNode* node) noexcept {
    FNodePtr held;
    held.bits_ = reinterpret_cast<uintptr_t>(node);
    return held;
  }

  // Defined beside the count: retain() inline in FNode.h, release() out of line in FNode.cpp.
  static void retain(const FNode* node) noexcept;
  static void release(const FNode* node) noexcept;

  uintptr_t bits_ = 0;
};

inline void swap(FNodePtr& a, FNodePtr& b) noexcept {
  a.swap(b);
}

} // namespace vod
