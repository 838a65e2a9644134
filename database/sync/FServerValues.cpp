/*
 * Resolves placeholders at three levels that build on each other: a single value, a node with its
 * priority and children, and a set of writes by path. The caller makes one dictionary of server
 * values and passes it down, so all placeholders resolved with it get the same time. An unchanged
 * node comes back as the same pointer, which the levels above use to avoid rebuilding.
 */
#include "database/sync/FServerValues.h"

#include "database/model/FLeafNode.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/sync_types/FClock.h"

#include <cmath>
#include <cstdint>

namespace vod {

Dictionary FServerValues::generateServerValues(const FClock& clock) {
  // A clock reading of 12.3456 seconds becomes 12345.6 and is stored as the integer 12345.
  const double millis = std::trunc(clock.currentTime() * 1000.0);
  return Dictionary{{"timestamp", Value(static_cast<int64_t>(millis))}};
}

Value FServerValues::resolveDeferredValue(const Value& value, const Dictionary& serverValues) {
  if (!value.isDictionary()) return value;
  const Value* name = value.asDictionary().find(".sv");
  // A dictionary whose ".sv" is not a string is ordinary data here and passes through unchanged.
  if (name == nullptr || !name->isString()) return value;
  const Value* resolved = serverValues.find(name->asString());
  return resolved ? *resolved : value;
}

FNodePtr FServerValues::resolveDeferredValueSnapshot(const FNodePtr& node, const Dictionary& serverValues) {
  const FNodePtr& oldPriority = node->getPriority();
  const Value oldPriorityValue = oldPriority->val();
  const Value priorityValue = resolveDeferredValue(oldPriorityValue, serverValues);
  const FNodePtr priority =
      priorityValue == oldPriorityValue ? oldPriority : FSnapshotUtilities::nodeFrom(priorityValue);

  if (const FLeafNode* leaf = node->asLeafNode()) {
    Value value = resolveDeferredValue(leaf->value(), serverValues);
    // The same pointer tells the parent's loop that there is nothing to replace.
    if (value == leaf->value() && priority->isEqual(*oldPriority)) return node;
    return FLeafNode::make(std::move(value), priority);
  }

  FNodePtr result = node;
  if (!priority->isEqual(*oldPriority)) result = result->updatePriority(priority);
  // The walk is over the original node while `result` is replaced, so updates do not disturb it.
  node->enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr& child, bool*) {
    FNodePtr resolved = resolveDeferredValueSnapshot(child, serverValues);
    if (resolved != child && !resolved->isEqual(*child)) result = result->updateImmediateChild(key, resolved);
  });
  return result;
}

FCompoundWrite FServerValues::resolveDeferredValueCompoundWrite(const FCompoundWrite& write,
                                                                const Dictionary& serverValues) {
  FCompoundWrite resolved = write;
  write.enumerateWrites([&](const FPath& path, const FNodePtr& node, bool*) {
    FNodePtr newNode = resolveDeferredValueSnapshot(node, serverValues);
    if (newNode != node) resolved = resolved.addWrite(newNode, path);
  });
  return resolved;
}

} // namespace vod
