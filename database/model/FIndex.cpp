/*
 * Orders children four ways. The value, priority and path indexes each read one node out of a
 * child, compare those nodes and settle equal results by key, while the key index compares keys
 * alone. makePost works backwards: it builds an artificial child from which compareKey reads the
 * wanted index value, so posts and real children sort through the same comparison.
 * indexFromQueryDefinition chooses the index from its text form.
 */
#include "database/model/FIndex.h"

#include "database/model/FChildrenNode.h"
#include "database/model/FLeafNode.h"
#include "database/model/FUtilities.h"
#include "platform/text/Error.h"
#include "platform/text/Format.h"

#include <functional>

namespace vod {
namespace {

// std::hash promises equal results only within one run of the program, so these hashes must not be
// stored or sent.
uint64_t stringHash(std::string_view text) {
  return static_cast<uint64_t>(std::hash<std::string_view>{}(text));
}

// A node that is not a leaf must be a children node, because the second cast is dereferenced
// without a check. The reference takes no ownership of the priority node.
const FNode& indexedPriorityOf(const FNode& node) {
  if (const FLeafNode* leaf = node.asLeafNode()) return *leaf->priorityNode();
  return *node.asChildrenNode()->priorityNode();
}

// Keys count only when order is 0: order -1 with keys "b" and "a" stays -1, while order 0 with the
// same keys gives 1.
int breakTie(int order, std::string_view key1, std::string_view key2) {
  return order != 0 ? order : FUtilities::compareKey(key1, key2);
}

} // namespace

FIndex::~FIndex() = default;

FIndexPtr FIndex::indexFromQueryDefinition(std::string_view definition) {
  // The reserved names must be matched before the path fallback: ".priority" would make the
  // FPathIndex constructor throw.
  if (definition == ".key") return FKeyIndex::keyIndex();
  if (definition == ".value") return FValueIndex::valueIndex();
  if (definition == ".priority") return FPriorityIndex::priorityIndex();
  return FPathIndex::make(FPath(definition));
}

// ---- FKeyIndex

FKeyIndex::FKeyIndex(PrivateTag) : maxPost_(FUtilities::maxName(), FEmptyNode::emptyNode()) {}

const FIndexPtr& FKeyIndex::keyIndex() {
  // Initialized once even under concurrent first calls, and never deleted, so it stays usable
  // during static destruction. isEqual compares addresses and therefore relies on this single
  // instance.
  static const FIndexPtr* index = new FIndexPtr(std::make_shared<const FKeyIndex>(PrivateTag{}));
  return *index;
}

int FKeyIndex::compareKey(std::string_view key1, const FNode&, std::string_view key2, const FNode&) const {
  return FUtilities::compareKey(key1, key2);
}

FNamedNode FKeyIndex::makePost(const FNodePtr& indexValue, const std::string&) const {
  Value value = indexValue ? indexValue->val() : Value();
  // The index value is itself the key here, so a string "m" yields a post named "m"; other values
  // use their description.
  std::string name = value.isString() ? value.asString() : value.description();
  return FNamedNode(std::move(name), FEmptyNode::emptyNode());
}

uint64_t FKeyIndex::hash() const {
  return stringHash(".key");
}

// ---- FValueIndex

const FIndexPtr& FValueIndex::valueIndex() {
  static const FIndexPtr* index = new FIndexPtr(std::make_shared<const FValueIndex>(PrivateTag{}));
  return *index;
}

int FValueIndex::compareKey(std::string_view key1, const FNode& node1, std::string_view key2,
                            const FNode& node2) const {
  return breakTie(node1.compare(node2), key1, key2);
}

bool FValueIndex::indexedValueChangedBetween(const FNode& oldNode, const FNode& newNode) const {
  // Nodes that compare as 0 but are not equal still count as changed.
  return !oldNode.isEqual(newNode);
}

FNamedNode FValueIndex::makePost(const FNodePtr& indexValue, const std::string& name) const {
  return FNamedNode(name, indexValue ? indexValue : FEmptyNode::emptyNode());
}

uint64_t FValueIndex::hash() const {
  return stringHash(".value");
}

// ---- FPriorityIndex

const FIndexPtr& FPriorityIndex::priorityIndex() {
  static const FIndexPtr* index = new FIndexPtr(std::make_shared<const FPriorityIndex>(PrivateTag{}));
  return *index;
}

int FPriorityIndex::compareKey(std::string_view key1, const FNode& node1, std::string_view key2,
                               const FNode& node2) const {
  return breakTie(indexedPriorityOf(node1).compare(indexedPriorityOf(node2)), key1, key2);
}

bool FPriorityIndex::isDefinedOn(const FNode& node) const {
  // FIndexedNode keeps plain key order when this is false for all children.
  return !indexedPriorityOf(node).isEmpty();
}

bool FPriorityIndex::indexedValueChangedBetween(const FNode& oldNode, const FNode& newNode) const {
  return !indexedPriorityOf(oldNode).isEqual(indexedPriorityOf(newNode));
}

FNamedNode FPriorityIndex::maxPost() const {
  return makePost(FMaxNode::maxNode(), FUtilities::maxName());
}

FNamedNode FPriorityIndex::makePost(const FNodePtr& indexValue, const std::string& name) const {
  // The leaf's text never affects the order, since compareKey reads only the priority.
  return FNamedNode(name, FLeafNode::make(Value("[PRIORITY-POST]"), indexValue));
}

bool FPriorityIndex::isEqual(const FIndex& other) const {
  return dynamic_cast<const FPriorityIndex*>(&other) != nullptr;
}

// ---- FPathIndex

FPathIndex::FPathIndex(FPath path) : path_(std::move(path)) {
  // Tests path_ because the parameter has been moved from; isEmpty comes first so that front() is
  // not reached on an empty path.
  if (path_.isEmpty() || path_.front() == ".priority") {
    throw Exception(kInvalidArgumentException, format("Invalid path for PathIndex: %@", path_));
  }
}

int FPathIndex::compareKey(std::string_view key1, const FNode& node1, std::string_view key2,
                           const FNode& node2) const {
  return breakTie(node1.childRefAtPath(path_).compare(node2.childRefAtPath(path_)), key1, key2);
}

bool FPathIndex::isDefinedOn(const FNode& node) const {
  return !node.childRefAtPath(path_).isEmpty();
}

bool FPathIndex::indexedValueChangedBetween(const FNode& oldNode, const FNode& newNode) const {
  // Changes elsewhere in the child are ignored, as is a new node at the path that compares as 0.
  return oldNode.childRefAtPath(path_).compare(newNode.childRefAtPath(path_)) != 0;
}

FNamedNode FPathIndex::maxPost() const {
  return FNamedNode(FUtilities::maxName(), FEmptyNode::emptyNode()->updateChild(path_, FMaxNode::maxNode()));
}

FNamedNode FPathIndex::makePost(const FNodePtr& indexValue, const std::string& name) const {
  // With path a/b, value 5 and name "k" the post is ("k", {a: {b: 5}}), and compareKey finds the 5
  // by following the same path.
  return FNamedNode(name, FEmptyNode::emptyNode()->updateChild(path_, indexValue));
}

std::string FPathIndex::description() const {
  return format("FPathIndex(%@)", path_);
}

bool FPathIndex::isEqual(const FIndex& other) const {
  const auto* theirs = dynamic_cast<const FPathIndex*>(&other);
  return theirs != nullptr && theirs->path_ == path_;
}

} // namespace vod
