#include "database/model/FLeafNode.h"

#include "database/model/FChildrenNode.h"
#include "database/model/FNodeArena.h"
#include "database/model/FPath.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/model/FStringUtilities.h"
#include "database/model/FUtilities.h"

namespace vod {
namespace {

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

template <typename T> int threeWay(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Numeric order of two numbers of any representation, exact for every 64-bit integer.
int compareNumbers(const Value& a, const Value& b) {
  if (a.type() == Value::Type::Int && b.type() == Value::Type::Int) return threeWay(a.asInt64(), b.asInt64());
  if (a.isInteger() && b.isInteger()) {
    // One of them is unsigned and above INT64_MAX, or both are unsigned.
    if (a.type() == Value::Type::Int && a.asInt64() < 0) return -1;
    if (b.type() == Value::Type::Int && b.asInt64() < 0) return 1;
    return threeWay(a.asUInt64(), b.asUInt64());
  }
  auto wide = [](const Value& v) -> long double {
    if (v.type() == Value::Type::Int) return static_cast<long double>(v.asInt64());
    if (v.type() == Value::Type::UInt) return static_cast<long double>(v.asUInt64());
    return static_cast<long double>(v.asDouble());
  };
  return threeWay(wide(a), wide(b));
}

} // namespace

namespace {

// nullptr for no priority.
inline FNodePtr storedPriority(FNodePtr&& priority) {
  if (priority && priority->isEmpty()) priority.reset();
  return std::move(priority);
}

} // namespace

FLeafNode::FLeafNode(PrivateTag, Value value, FNodePtr priority)
    : FNode(true), value_(std::move(value)), priorityNode_(storedPriority(std::move(priority))) {}

FLeafNode::FLeafNode(PrivateTag, std::string_view arenaText, FNodePtr priority)
    : FNode(true), arenaText_(arenaText), priorityNode_(storedPriority(std::move(priority))) {}

FNodePtr FLeafNode::make(Value value, FNodePtr priority) {
  return makeNode<FLeafNode>(PrivateTag{}, std::move(value), std::move(priority));
}

FNodePtr FLeafNode::make(FNodeArena& arena, Value value, FNodePtr priority) {
  if (value.isString()) return makeString(arena, value.asString(), std::move(priority));
  return makeNodeIn<FLeafNode>(arena, PrivateTag{}, std::move(value), std::move(priority));
}

FNodePtr FLeafNode::makeString(FNodeArena& arena, std::string_view text, FNodePtr priority) {
  // Every text but the empty one is copied into its leaf's block, right after the leaf: no string
  // is made and none is destroyed with the leaf.
  if (text.empty()) return makeNodeIn<FLeafNode>(arena, PrivateTag{}, Value(text), std::move(priority));
  return makeNodeWithTextIn<FLeafNode>(arena, text, PrivateTag{}, std::move(priority));
}

const std::vector<std::string>& FLeafNode::valueTypeOrder() {
  static const std::vector<std::string>* order =
      new std::vector<std::string>{"object", "boolean", "number", "string"};
  return *order;
}

FNodePtr FLeafNode::updatePriority(const FNodePtr& priority) const {
  return make(value(), priority);
}

FNodePtr FLeafNode::getImmediateChild(const std::string& key) const {
  return key == leafPriorityKey() ? priorityNode() : FEmptyNode::emptyNode();
}

const FLeafNode* FNode::asLeafNode() const {
  return isLeaf_ ? static_cast<const FLeafNode*>(this) : nullptr;
}

void FLeafNode::appendDataHashTo(std::string& out) const {
  char hash[28];
  out.append(hash, computeDataHash(hash));
}

const FNode& FLeafNode::childRef(const std::string& key) const {
  return key == leafPriorityKey() ? *priorityNode() : *FEmptyNode::emptyNode();
}

bool FLeafNode::hasChild(const std::string& key) const {
  return key == leafPriorityKey() && priorityNode_ != nullptr;
}

FNodePtr FLeafNode::updateImmediateChild(const std::string& key, const FNodePtr& newChild) const {
  if (key == leafPriorityKey()) return updatePriority(newChild);
  if (!newChild || newChild->isEmpty()) return self();
  return FChildrenNode::make(priorityNode_, FChildrenNode::emptyChildren().insertKey(key, newChild));
}

FNodePtr FLeafNode::updateChild(const FPath& path, const FNodePtr& newChild) const {
  if (path.isEmpty()) return newChild ? newChild : FEmptyNode::emptyNode();
  const std::string& front = path.front();
  if ((!newChild || newChild->isEmpty()) && front != leafPriorityKey()) return self();
  return updateImmediateChild(front, FEmptyNode::emptyNode()->updateChild(path.popFront(), newChild));
}

Value FLeafNode::valForExport(bool exportFormat) const {
  if (exportFormat && priorityNode_) {
    Dictionary dictionary;
    dictionary.reserve(2);
    dictionary.set(".value", value());
    dictionary.set(leafPriorityKey(), priorityNode_->val());
    return Value(std::move(dictionary));
  }
  return value();
}

int FLeafNode::compare(const FNode& other) const {
  if (&other == FEmptyNode::emptyNode().get()) return 1;
  if (!other.isLeafNode()) return -1;
  return compareToLeafNode(static_cast<const FLeafNode&>(other));
}

int FLeafNode::compareToLeafNode(const FLeafNode& other) const {
  int rank = typeRank(valueType());
  int otherRank = typeRank(other.valueType());
  if (rank != otherRank) return rank > otherRank ? 1 : -1;
  switch (rank) {
  case 1:
    return threeWay(value_.asBool() ? 1 : 0, other.value_.asBool() ? 1 : 0);
  case 2:
    return compareNumbers(value_, other.value_);
  case 3:
    return FUtilities::stringComparator()(stringValue(), other.stringValue());
  default:
    return 0;
  }
}

bool FLeafNode::sameValue(const FLeafNode& other) const {
  if (valueType() == Value::Type::String || other.valueType() == Value::Type::String) {
    return valueType() == other.valueType() && stringValue() == other.stringValue();
  }
  return value_ == other.value_;
}

bool FLeafNode::isEqual(const FNode& other) const {
  if (this == &other) return true;
  if (!other.isLeafNode()) return false;
  const auto& theirs = static_cast<const FLeafNode&>(other);
  return typeRank(valueType()) == typeRank(theirs.valueType()) && sameValue(theirs) &&
         priorityNode()->isEqual(*theirs.priorityNode());
}

uint64_t FLeafNode::hash() const {
  // A string hashes as its Value would, wherever its text is held.
  uint64_t valueHash = isArenaText() ? std::hash<std::string_view>()(arenaText_) : value_.hash();
  return 17 * valueHash + priorityNode()->hash();
}

void FLeafNode::appendHashText(std::string& text) const {
  FSnapshotUtilities::appendHashRepresentationForLeafNode(*this, text, 0);
}

} // namespace vod
