// FChange: one difference a view's observers must hear about: a child added, removed, changed or
// moved, or a new value of the whole location. A plain immutable value (copies share the nodes).
//
// Used on the database worker queue only.
#pragma once

#include "database/model/FIndexedNode.h"

#include <memory>
#include <optional>
#include <string>

namespace vod {

class FChange {
 public:
  // Data event type codes.
  enum Type : int {
    ChildAdded = 0,
    ChildRemoved = 1,
    ChildChanged = 2,
    ChildMoved = 3,
    ValueChange = 4,
  };

  FChange(int type, FIndexedNode::Ptr indexedNode, std::optional<std::string> childKey = std::nullopt,
          FIndexedNode::Ptr oldIndexedNode = nullptr);

  int type() const { return type_; }
  // Added, changed, moved: the child's new data; removed: the data removed; value: the event cache.
  const FIndexedNode::Ptr& indexedNode() const { return indexedNode_; }
  // The child's key; nullopt for a value change.
  const std::optional<std::string>& childKey() const { return childKey_; }
  // Changed only: the child's previous data; nullptr otherwise.
  const FIndexedNode::Ptr& oldIndexedNode() const { return oldIndexedNode_; }
  // The key of the preceding sibling, set by the event generator; nullopt means first.
  const std::optional<std::string>& prevKey() const { return prevKey_; }

  // A copy of this change with `prevKey`.
  FChange changeWithPrevKey(std::optional<std::string> prevKey) const;
  // "event: %d, data: %@" (the type and the plain value of the node).
  std::string description() const;

 private:
  int type_;
  FIndexedNode::Ptr indexedNode_;
  std::optional<std::string> childKey_;
  FIndexedNode::Ptr oldIndexedNode_;
  std::optional<std::string> prevKey_;
};

} // namespace vod
