// VODDataSnapshot: the immutable result handed to observer blocks: a location (its reference) and
// the data there, its children ordered by the query's index.
//
// An immutable value: safe to read and copy on any thread.
#pragma once

#include "database/model/FIndexedNode.h"
#include "database/sync/VODDatabaseReference.h"
#include "platform/text/Value.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

class VODDataSnapshot;

// Yields the child snapshots of a snapshot in its index order, each made when reached.
class VODDataSnapshotEnumerator {
 public:
  VODDataSnapshotEnumerator(FNamedNodeEnumerator inner, VODDatabaseReference ref)
      : inner_(std::move(inner)), ref_(std::move(ref)) {}
  // The next child snapshot; none at the end.
  std::optional<VODDataSnapshot> nextObject();

 private:
  FNamedNodeEnumerator inner_;
  VODDatabaseReference ref_;
};

class VODDataSnapshot {
 public:
  VODDataSnapshot(VODDatabaseReference ref, FIndexedNode::Ptr node);

  // The plain value (priorities left out); null when the location is empty.
  Value value() const;
  // The value with priorities (".priority" and ".value" members).
  Value valueInExportFormat() const;
  Value priority() const;
  bool exists() const;
  // False for a leaf; otherwise whether the node has data.
  bool hasChildren() const;
  size_t childrenCount() const;
  // Throws "InvalidPathValidation" (name "hasChild:") for an invalid path string.
  bool hasChild(std::string_view childPathString) const;
  // The snapshot of a descendant (which may not exist). Throws "InvalidPathValidation" (name
  // "child:").
  VODDataSnapshot childSnapshotForPath(std::string_view childPathString) const;
  VODDataSnapshotEnumerator children() const;
  std::optional<std::string> key() const { return ref_.key(); }
  const VODDatabaseReference& ref() const { return ref_; }
  const FIndexedNode::Ptr& node() const { return node_; }
  // "Snap (<key>) <node>".
  std::string description() const;

 private:
  VODDatabaseReference ref_;
  FIndexedNode::Ptr node_;
};

} // namespace vod
