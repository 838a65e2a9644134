/*
 * Makes, reads, orders and updates leaf nodes whose value, priority and text share one block. The
 * makers here all end in makeLeaf(), which sizes the block, takes it from the heap or an arena and
 * lets placeIn() fill it. Readers go by the form tag to know which payload member is live. Updates
 * leave the leaf as it is: a new priority builds another leaf, and a non-empty child yields a
 * children node instead. Ordering looks at type rank and then value, while equality and hashing
 * also take in the priority.
 */
#include "database/model/FLeafNode.h"

#include "database/model/FChildrenNode.h"
#include "database/model/FNodeArena.h"
#include "database/model/FPath.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/model/FStringUtilities.h"
#include "database/model/FUtilities.h"

#include <memory>

namespace vod {
namespace {

// The string is allocated once and not destroyed, so the reference stays valid even while other
// statics are torn down at exit.
const std::string& leafPriorityKey() {
  static const std::string* key = new std::string(".priority");
  return *key;
}

// The rank of a value's type in the leaf order: "object" 0, "boolean" 1, "number" 2, "string" 3,
// anything else ("null") after all of them.
int typeRank(Value::Type type) {
  switch (type) {
  case Value::Type::Dictionary:
    return 0;
  case Value::Type::Bool:
    return 1;
  // The three number types share a rank, so an integer and a double are ordered by magnitude and
  // not by representation.
  case Value::Type::Int:
  case Value::Type::UInt:
  case Value::Type::Double:
    return 2;
  case Value::Type::String:
    return 3;
  default:
    return 4;
  }
}

// Uses only `<`, so two values that are unordered, such as a NaN and any double, answer 0.
template <typename T> int threeWay(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Numeric order of two numbers of any representation, exact for every 64-bit integer.
int compareNumbers(const Value& a, const Value& b) {
  if (a.type() == Value::Type::Int && b.type() == Value::Type::Int) return threeWay(a.asInt64(), b.asInt64());
  if (a.isInteger() && b.isInteger()) {
    // One of them is unsigned and above INT64_MAX, or both are unsigned.
    if (a.type() == Value::Type::Int && a.asInt64() < 0) return -1;
    // Past this line neither number is negative, so both can be compared as unsigned. For -1
    // against 2^63 the line above has already answered -1.
    if (b.type() == Value::Type::Int && b.asInt64() < 0) return 1;
    return threeWay(a.asUInt64(), b.asUInt64());
  }
  // Reached when at least one side is a double; both are widened to one type so that a single
  // comparison serves every mix.
  auto wide = [](const Value& v) -> long double {
    if (v.type() == Value::Type::Int) return static_cast<long double>(v.asInt64());
    if (v.type() == Value::Type::UInt) return static_cast<long double>(v.asUInt64());
    return static_cast<long double>(v.asDouble());
  };
  return threeWay(wide(a), wide(b));
}

} // namespace

// A string answers nullopt too, so both make() overloads must divert strings before makeValue(),
// which would box them.
std::optional<FLeafNode::Held> FLeafNode::heldInPlace(const Value& value) {
  switch (value.type()) {
  case Value::Type::Bool:
    return Held{Form::Bool, {.boolean = value.asBool()}};
  case Value::Type::Int:
    return Held{Form::Int, {.int64 = value.asInt64()}};
  case Value::Type::UInt:
    return Held{Form::UInt, {.uint64 = value.asUInt64()}};
  case Value::Type::Double:
    return Held{Form::Double, {.real = value.asDouble()}};
  default:
    return std::nullopt;
  }
}

// The form and the value in the word after the node's own fields; the priority and the text only in
// the leaves that have them.
static_assert(sizeof(FLeafNode) == 32);

// The priority lies in raw memory behind the object, not in a member, so its destructor has to be
// called by hand or its reference would leak. A Text's bytes need no cleanup, and a boxed Value is
// owned by this leaf alone.
FLeafNode::~FLeafNode() {
  if (hasPriority_) storedPriority()->~FNodePtr();
  if (form_ == Form::Boxed) delete payload_.boxed;
}

// Inlined into each maker: the leaves of a tree are made by the thousand.
[[gnu::always_inline]] inline FNodePtr FLeafNode::makeLeaf(FNodeArena* arena, Held held,
                                                           std::string_view text, FNodePtr&& priority) {
  if (priority && priority->isEmpty()) priority.reset(); // none: no hold on the shared empty node
  // Counted after an empty priority was dropped, so that one takes no room. A five-byte text
  // without a priority needs 32 + 5 = 37 bytes; no terminator is stored, which is why the size is
  // kept in the payload.
  const size_t bytes = sizeof(FLeafNode) + (priority ? sizeof(FNodePtr) : 0) + text.size();
  // Nothing below throws once the block is taken.
  void* block = arena ? arena->allocateBlock(bytes, alignof(FLeafNode)) : ::operator new(bytes);
  FLeafNode* leaf = placeIn(block, held, text, std::move(priority));
  if (arena) static_cast<FNode*>(leaf)->arena_ = arena;
  return adopt(leaf);
}

FNodePtr FLeafNode::makeValue(FNodeArena* arena, Value value, FNodePtr priority) {
  if (std::optional<Held> held = heldInPlace(value)) return makeLeaf(arena, *held, {}, std::move(priority));
  // A placeholder, or anything a caller built a leaf around.
  auto boxed = std::make_unique<Value>(std::move(value));
  // The unique_ptr keeps ownership during this call: if taking the block throws, the Value is
  // still freed. Releasing it earlier would leak it in that case.
  FNodePtr leaf = makeLeaf(arena, Held{Form::Boxed, {.boxed = boxed.get()}}, {}, std::move(priority));
  boxed.release(); // the leaf's now
  return leaf;
}

FNodePtr FLeafNode::make(Value value, FNodePtr priority) {
  if (value.isString()) {
    // The reference points into the by-value parameter, which lives until the return, so the text
    // is still there when it is copied into the block.
    const std::string& text = value.asString();
    return makeLeaf(nullptr, Held{Form::Text, {.textSize = text.size()}}, text, std::move(priority));
  }
  return makeValue(nullptr, std::move(value), std::move(priority));
}

FNodePtr FLeafNode::make(FNodeArena& arena, Value value, FNodePtr priority) {
  if (value.isString()) return makeString(arena, value.asString(), std::move(priority));
  return makeValue(&arena, std::move(value), std::move(priority));
}

FNodePtr FLeafNode::makeString(FNodeArena& arena, std::string_view text, FNodePtr priority) {
  // The text is copied into the leaf's block: no string is made and none is destroyed with the leaf.
  return makeLeaf(&arena, Held{Form::Text, {.textSize = text.size()}}, text, std::move(priority));
}

FNodePtr FLeafNode::makeNumber(FNodeArena& arena, int64_t number, FNodePtr priority) {
  return makeLeaf(&arena, Held{Form::Int, {.int64 = number}}, {}, std::move(priority));
}

FNodePtr FLeafNode::makeNumber(FNodeArena& arena, uint64_t number, FNodePtr priority) {
  // The form stays UInt even for a small number. A 5 held as UInt against a 5 held as Int
  // therefore goes through compareNumbers(), which answers 0.
  return makeLeaf(&arena, Held{Form::UInt, {.uint64 = number}}, {}, std::move(priority));
}

FNodePtr FLeafNode::makeNumber(FNodeArena& arena, double number, FNodePtr priority) {
  return makeLeaf(&arena, Held{Form::Double, {.real = number}}, {}, std::move(priority));
}

FNodePtr FLeafNode::makeBoolean(FNodeArena& arena, bool boolean, FNodePtr priority) {
  return makeLeaf(&arena, Held{Form::Bool, {.boolean = boolean}}, {}, std::move(priority));
}

Value FLeafNode::value() const {
  switch (form_) {
  case Form::Bool:
    return Value(payload_.boolean);
  case Form::Int:
    return Value(payload_.int64);
  case Form::UInt:
    return Value(payload_.uint64);
  case Form::Double:
    return Value(payload_.real);
  case Form::Text:
    return Value(stringValue());
  case Form::Boxed:
    break;
  }
  return *payload_.boxed;
}

// The index of a name is its rank in typeRank(), so the two must change together. Rank 4 has no
// name here.
const std::vector<std::string>& FLeafNode::valueTypeOrder() {
  static const std::vector<std::string>* order =
      new std::vector<std::string>{"object", "boolean", "number", "string"};
  return *order;
}

// The new leaf comes from the heap even when this one lives in an arena, because an arena may be
// used only by its builder. A null or empty priority gives a leaf without one.
FNodePtr FLeafNode::updatePriority(const FNodePtr& priority) const {
  return make(value(), priority);
}

FNodePtr FLeafNode::getImmediateChild(const std::string& key) const {
  return key == leafPriorityKey() ? priorityNode() : FEmptyNode::emptyNode();
}

// The downcast is unchecked, so it is valid only while the flag is set for FLeafNode objects
// alone.
const FLeafNode* FNode::asLeafNode() const {
  return isLeaf_ ? static_cast<const FLeafNode*>(this) : nullptr;
}

void FLeafNode::appendDataHashTo(std::string& out) const {
  // computeDataHash() must write no more than these 28 bytes; its result bounds what is appended.
  char hash[28];
  out.append(hash, computeDataHash(hash));
}

// Answers a plain reference without taking a hold: a priority found this way is valid only while
// this leaf keeps it alive.
const FNode& FLeafNode::childRef(const std::string& key) const {
  return key == leafPriorityKey() ? *priorityNode() : *FEmptyNode::emptyNode();
}

bool FLeafNode::hasChild(const std::string& key) const {
  return key == leafPriorityKey() && hasPriority_;
}

FNodePtr FLeafNode::updateImmediateChild(const std::string& key, const FNodePtr& newChild) const {
  if (key == leafPriorityKey()) return updatePriority(newChild);
  // Removing a child that a leaf cannot have changes nothing, so the value must survive; going on
  // would drop it.
  if (!newChild || newChild->isEmpty()) return self();
  return FChildrenNode::make(hasPriority_ ? *storedPriority() : nullptr,
                             FChildrenNode::emptyChildren().insertKey(key, newChild));
}

FNodePtr FLeafNode::updateChild(const FPath& path, const FNodePtr& newChild) const {
  if (path.isEmpty()) return newChild ? newChild : FEmptyNode::emptyNode();
  const std::string& front = path.front();
  // Removal below ".priority" is let through, since it has to clear the priority.
  if ((!newChild || newChild->isEmpty()) && front != leafPriorityKey()) return self();
  // Builds the rest of the path from the empty node, then hangs it under the first key. For path
  // a/b, the new child is put under "b" first, and that subtree becomes child "a".
  return updateImmediateChild(front, FEmptyNode::emptyNode()->updateChild(path.popFront(), newChild));
}

Value FLeafNode::valForExport(bool exportFormat) const {
  // A leaf of 5 with priority 1 exports as {".value": 5, ".priority": 1}; without a priority, or
  // without exportFormat, it is the bare 5.
  if (exportFormat && hasPriority_) {
    Dictionary dictionary;
    dictionary.reserve(2);
    dictionary.set(".value", value());
    dictionary.set(leafPriorityKey(), (*storedPriority())->val());
    return Value(std::move(dictionary));
  }
  return value();
}

int FLeafNode::compare(const FNode& other) const {
  // The shared empty node is recognized by address and sorts before any leaf; other nodes that are
  // not leaves sort after.
  if (&other == FEmptyNode::emptyNode().get()) return 1;
  if (!other.isLeafNode()) return -1;
  return compareToLeafNode(static_cast<const FLeafNode&>(other));
}

int FLeafNode::compareToLeafNode(const FLeafNode& other) const {
  int rank = typeRank(valueType());
  int otherRank = typeRank(other.valueType());
  if (rank != otherRank) return rank > otherRank ? 1 : -1;
  switch (rank) {
  case 1: // both held in place
    return threeWay(payload_.boolean ? 1 : 0, other.payload_.boolean ? 1 : 0);
  case 2:
    // Numbers of one form (the common case: a list's values are written alike) without a Value each.
    if (form_ == Form::Int && other.form_ == Form::Int) return threeWay(payload_.int64, other.payload_.int64);
    if (form_ == Form::Double && other.form_ == Form::Double)
      return threeWay(payload_.real, other.payload_.real);
    // Left for mixed forms and for two UInts.
    return compareNumbers(storedValue(), other.storedValue());
  case 3:
    return FUtilities::stringComparator()(stringValue(), other.stringValue());
  default:
    // Two different placeholders answer 0 here though isEqual() may tell them apart, so 0 does not
    // prove equality.
    return 0;
  }
}

bool FLeafNode::sameValue(const FLeafNode& other) const {
  // Strings must be settled first: storedValue() answers null for a Text, so the comparison at the
  // end would take any two texts for equal.
  if (valueType() == Value::Type::String || other.valueType() == Value::Type::String) {
    return valueType() == other.valueType() && stringValue() == other.stringValue();
  }
  if (form_ == other.form_) {
    switch (form_) {
    case Form::Bool:
      return payload_.boolean == other.payload_.boolean;
    case Form::Int:
      return payload_.int64 == other.payload_.int64;
    case Form::Double:
      return payload_.real == other.payload_.real;
    default:
      break;
    }
  }
  return storedValue() == other.storedValue();
}

bool FLeafNode::isEqual(const FNode& other) const {
  if (this == &other) return true;
  if (!other.isLeafNode()) return false;
  const auto& theirs = static_cast<const FLeafNode&>(other);
  // priorityNode() answers the empty node when there is no priority, so leaves with and without
  // one compare without a null test.
  return typeRank(valueType()) == typeRank(theirs.valueType()) && sameValue(theirs) &&
         priorityNode()->isEqual(*theirs.priorityNode());
}

uint64_t FLeafNode::hash() const {
  // A string hashes as its Value would, wherever its text is held.
  uint64_t valueHash =
      form_ == Form::Text ? std::hash<std::string_view>()(stringValue()) : storedValue().hash();
  // Unsigned arithmetic, so overflow wraps harmlessly. A value hash of 3 and a priority hash of 2
  // give 17 * 3 + 2 = 53.
  return 17 * valueHash + priorityNode()->hash();
}

void FLeafNode::appendHashText(std::string& text) const {
  FSnapshotUtilities::appendHashRepresentationForLeafNode(*this, text, 0);
}

} // namespace vod
