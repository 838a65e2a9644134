// FLeafNode: the snapshot node of one scalar database value (a string, a number or a boolean) with
// an optional priority. It also carries a server-value placeholder (a dictionary whose only key is
// ".sv") until the sync engine replaces it by the server's value.
//
// A string leaf holds its text either in its own Value or, when it was made in an FNodeArena with
// its tree, in that arena (no block of its own).
//
// Immutable and safe to read from any thread (see FNode.h).
#pragma once

#include "database/model/FNode.h"

#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

namespace vod {
class FNodeArena;
}

namespace vod {

class FLeafNode final : public FNode {
  struct PrivateTag {};

 public:
  FLeafNode(PrivateTag, Value value, FNodePtr priority);
  FLeafNode(PrivateTag, std::string_view arenaText, FNodePtr priority);

  // A leaf of `value` (a string, number, boolean or ".sv" placeholder) with `priority` (nullptr or
  // the empty node for none; otherwise a leaf).
  static FNodePtr make(Value value, FNodePtr priority = nullptr);
  // The same, made in `arena` (a string's text copied there too).
  // REQUIRES: the caller is the arena's builder.
  static FNodePtr make(FNodeArena& arena, Value value, FNodePtr priority = nullptr);
  static FNodePtr makeString(FNodeArena& arena, std::string_view text, FNodePtr priority = nullptr);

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

  // The value (a copy: a string held in an arena is copied out).
  Value value() const { return isArenaText() ? Value(arenaText_) : value_; }
  // The type of value(), without copying it.
  Value::Type valueType() const { return isArenaText() ? Value::Type::String : value_.type(); }
  // The text of a string leaf (empty for any other), valid while this leaf lives.
  std::string_view stringValue() const {
    return isArenaText() ? arenaText_ : (value_.isString() ? std::string_view(value_.asString()) : "");
  }
  // value() for a leaf that is not a string, without a copy (null for a string held in an arena).
  const Value& storedValue() const { return value_; }
  // The stored priority: the shared empty node when there is none.
  const FNodePtr& priorityNode() const { return priorityNode_ ? priorityNode_ : FEmptyNode::emptyNode(); }

  // "object", "boolean", "number", "string": the type names in order of rank. Made once.
  static const std::vector<std::string>& valueTypeOrder();

 protected:
  void appendHashText(std::string& text) const override;
  void appendDataHashTo(std::string& out) const override;

 private:
  bool isArenaText() const { return arenaText_.data() != nullptr; }
  bool sameValue(const FLeafNode& other) const;

  Value value_;                // null for a string held in an arena
  std::string_view arenaText_; // the text of a string held in an arena; null otherwise
  FNodePtr priorityNode_;      // nullptr for none (no count is taken on the shared empty node)
};

} // namespace vod
