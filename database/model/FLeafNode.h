// FLeafNode: the snapshot node of one scalar database value (a string, a number or a boolean) with
// an optional priority. It also carries a server-value placeholder (a dictionary whose only key is
// ".sv") until the sync engine replaces it by the server's value.
//
// A leaf is one block of 32 bytes and what follows it: a number or boolean is held in place; a
// priority, which few leaves have, right after the leaf, and a string's text after that, in the same
// block (from the heap, or from the FNodeArena its tree was made in).
//
// Immutable and safe to read from any thread (see FNode.h).
#pragma once

#include "database/model/FNode.h"
#include "database/model/FNodeArena.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

class FLeafNode final : public FNode {
  struct PrivateTag {};
  // How the value is held: a boolean or number in place, a string's text in the leaf's block after
  // the leaf (and its priority), its size in place; anything else (a placeholder dictionary) in a
  // Value of its own.
  enum class Form : uint8_t { Bool, Int, UInt, Double, Text, Boxed };
  union Payload {
    bool boolean;
    int64_t int64;
    uint64_t uint64;
    double real;
    uint64_t textSize;
    Value* boxed;
  };
  // The value as a leaf holds it.
  struct Held {
    Form form;
    Payload payload;
  };

 public:
  // A leaf of `held`, made by makeLeaf() in a block with room for the priority after it when
  // `hasPriority` (which makeLeaf() puts there) and for a Text's text after that.
  FLeafNode(PrivateTag, Held held, bool hasPriority) noexcept
      : FNode(true), form_(held.form), hasPriority_(hasPriority), payload_(held.payload) {}
  ~FLeafNode() override;

  // A leaf of `value` (a string, number or boolean, or a ".sv" placeholder) with `priority` (nullptr
  // or the empty node for none; otherwise a leaf). A string's text is copied into the leaf's block.
  static FNodePtr make(Value value, FNodePtr priority = nullptr);
  // The same, made in `arena` (a string's text copied there too, into the leaf's block).
  // REQUIRES: the caller is the arena's builder.
  static FNodePtr make(FNodeArena& arena, Value value, FNodePtr priority = nullptr);
  static FNodePtr makeString(FNodeArena& arena, std::string_view text, FNodePtr priority);
  // make(arena, Value(number)) and make(arena, Value(boolean)) without making the Value.
  static FNodePtr makeNumber(FNodeArena& arena, int64_t number, FNodePtr priority);
  static FNodePtr makeNumber(FNodeArena& arena, uint64_t number, FNodePtr priority);
  static FNodePtr makeNumber(FNodeArena& arena, double number, FNodePtr priority);
  static FNodePtr makeBoolean(FNodeArena& arena, bool boolean, FNodePtr priority);
  // The same without a priority, inline: the leaves of a tree read from JSON are made by the
  // thousand.
  static FNodePtr makeString(FNodeArena& arena, std::string_view text) {
    return makeInArena(arena, Held{Form::Text, {.textSize = text.size()}}, text);
  }
  static FNodePtr makeNumber(FNodeArena& arena, int64_t number) {
    return makeInArena(arena, Held{Form::Int, {.int64 = number}}, {});
  }
  static FNodePtr makeNumber(FNodeArena& arena, uint64_t number) {
    return makeInArena(arena, Held{Form::UInt, {.uint64 = number}}, {});
  }
  static FNodePtr makeNumber(FNodeArena& arena, double number) {
    return makeInArena(arena, Held{Form::Double, {.real = number}}, {});
  }
  static FNodePtr makeBoolean(FNodeArena& arena, bool boolean) {
    return makeInArena(arena, Held{Form::Bool, {.boolean = boolean}}, {});
  }

  bool isLeafNode() const override { return true; }
  FNodePtr getPriority() const override { return priorityNode(); }
  FNodePtr updatePriority(const FNodePtr& priority) const override;
  FNodePtr getImmediateChild(const std::string& key) const override;
  std::optional<std::string> predecessorChildKey(const std::string&) const override { return std::nullopt; }
  // ".priority" sets the priority; an empty child answers this leaf; otherwise a children node with
  // that one child and this leaf's priority (the value is dropped).
  FNodePtr updateImmediateChild(const std::string& key, const FNodePtr& newChild) const override;
  FNodePtr updateChild(const FPath& path, const FNodePtr& newChild) const override;
  bool hasChild(const std::string& key) const override;
  bool isEmpty() const override { return false; }
  size_t numChildren() const override { return 0; }
  Value valForExport(bool exportFormat) const override;
  int compare(const FNode& other) const override;
  bool isEqual(const FNode& other) const override;
  uint64_t hash() const override;
  void enumerateChildrenReverse(bool, const FNodeChildBlock&) const override {}
  FNamedNodeEnumerator childEnumerator() const override { return FNamedNodeEnumerator(); }
  const FNode& childRef(const std::string& key) const override;

  // The order of two leaves: by type rank (placeholders, booleans, numbers, strings, then anything
  // else), then by value: strings by UTF-16 code units, numbers and booleans numerically (false
  // before true), placeholders (and other values of one rank) all equal.
  int compareToLeafNode(const FLeafNode& other) const;

  // The value (a copy).
  Value value() const;
  // The type of value(), without making it.
  Value::Type valueType() const {
    switch (form_) {
    case Form::Bool:
      return Value::Type::Bool;
    case Form::Int:
      return Value::Type::Int;
    case Form::UInt:
      return Value::Type::UInt;
    case Form::Double:
      return Value::Type::Double;
    case Form::Text:
      return Value::Type::String;
    case Form::Boxed:
      break;
    }
    return payload_.boxed->type();
  }
  // The text of a string leaf (empty for any other), valid while this leaf lives.
  std::string_view stringValue() const {
    if (form_ == Form::Text) return std::string_view(text(), payload_.textSize);
    return form_ == Form::Boxed && payload_.boxed->isString() ? std::string_view(payload_.boxed->asString())
                                                              : std::string_view();
  }
  // The integer of a leaf whose valueType() is Int (0 for any other), without making a Value.
  int64_t int64Value() const { return form_ == Form::Int ? payload_.int64 : 0; }
  // value() for a leaf that is not a string (null for a string).
  Value storedValue() const { return form_ == Form::Text ? Value() : value(); }
  // The stored priority: the shared empty node when there is none.
  const FNodePtr& priorityNode() const { return hasPriority_ ? *storedPriority() : FEmptyNode::emptyNode(); }
  // Whether releasing this leaf has nothing to give back but its block: no priority, and no value
  // kept outside the block.
  bool holdsNothingElse() const { return !hasPriority_ && form_ != Form::Boxed; }

  // "object", "boolean", "number", "string": the type names in order of rank. Made once.
  static const std::vector<std::string>& valueTypeOrder();

  // A leaf made in one block from the heap (with its priority and text) goes back the way it came.
  static void operator delete(void* block) { ::operator delete(block); }

 protected:
  void appendHashText(std::string& text) const override;
  void appendDataHashTo(std::string& out) const override;

 private:
  // `value` as held in place; nullopt for a value that is not a boolean or number.
  static std::optional<Held> heldInPlace(const Value& value);
  // The leaf of `held` with `priority` (nullptr or the empty node for none) and, for a Text, a copy
  // of `text`, in one block taken from `arena` (nullptr: from the heap).
  static FNodePtr makeLeaf(FNodeArena* arena, Held held, std::string_view text, FNodePtr&& priority);
  // makeLeaf() in `arena` without a priority.
  static FNodePtr makeInArena(FNodeArena& arena, Held held, std::string_view text) {
    void* block = arena.allocateBlock(sizeof(FLeafNode) + text.size(), alignof(FLeafNode));
    FLeafNode* leaf = placeIn(block, held, text, FNodePtr());
    static_cast<FNode*>(leaf)->arena_ = &arena;
    return adopt(leaf);
  }
  // The leaf of `held` made in `block`, followed by `priority` when it is not null and then by a
  // copy of `text` (sizeof(FLeafNode), a word for the priority, and text.size() bytes). The one
  // place that lays out a leaf's block; inlined into the makers, where most leaves have no priority.
  [[gnu::always_inline]] static FLeafNode* placeIn(void* block, Held held, std::string_view text,
                                                   FNodePtr&& priority) noexcept {
    const bool hasPriority = priority != nullptr;
    auto* leaf = new (block) FLeafNode(PrivateTag{}, held, hasPriority);
    char* after = static_cast<char*>(block) + sizeof(FLeafNode);
    if (hasPriority) {
      new (after) FNodePtr(std::move(priority));
      after += sizeof(FNodePtr);
    }
    if (!text.empty()) std::memcpy(after, text.data(), text.size());
    return leaf;
  }
  // The leaf of a value that is not a string, held in place or in a Value of its own.
  static FNodePtr makeValue(FNodeArena* arena, Value value, FNodePtr priority);
  bool sameValue(const FLeafNode& other) const;

  // What lies after the leaf in its block: the priority when there is one, then a Text's text.
  const char* trailing() const { return reinterpret_cast<const char*>(this) + sizeof(FLeafNode); }
  const FNodePtr* storedPriority() const {
    return std::launder(reinterpret_cast<const FNodePtr*>(trailing()));
  }
  const char* text() const { return trailing() + (hasPriority_ ? sizeof(FNodePtr) : 0); }

  // In the word the node's own fields end in.
  Form form_;
  bool hasPriority_; // a priority that is not empty lies after the leaf
  Payload payload_;
};

} // namespace vod
