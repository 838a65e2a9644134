/*
 * Presents a location's data as a pair: a reference that says where it is and an indexed node that
 * holds what is there. Reading methods ask the node, while child snapshots and enumeration extend
 * both halves by the same path so that they stay matched.
 */
#include "database/sync/VODDataSnapshot.h"

#include "database/model/FIndex.h"
#include "database/model/FNamedNode.h"
#include "database/model/FValidation.h"
#include "platform/text/Format.h"

namespace vod {

std::optional<VODDataSnapshot> VODDataSnapshotEnumerator::nextObject() {
  std::optional<FNamedNode> next = inner_.nextObject();
  if (!next) return std::nullopt;
  // The key is taken as it is in the cache, never checked or split again: enumerating what is
  // stored never throws.
  FPath key(std::make_shared<const FPath::Pieces>(FPath::Pieces{next->name}), 0);
  // The child's node is wrapped anew, so the parent's index is not handed on to the child
  // snapshot.
  return VODDataSnapshot(VODDatabaseReference(ref_.repo(), ref_.path().child(key)),
                         FIndexedNode::indexedNodeWithNode(next->node));
}

VODDataSnapshot::VODDataSnapshot(VODDatabaseReference ref, FIndexedNode::Ptr node)
    : ref_(std::move(ref)), node_(std::move(node)) {}

Value VODDataSnapshot::value() const {
  return node_->node()->val();
}

Value VODDataSnapshot::valueInExportFormat() const {
  return node_->node()->valForExport(true);
}

Value VODDataSnapshot::priority() const {
  return node_->node()->getPriority()->val();
}

bool VODDataSnapshot::exists() const {
  return !node_->node()->isEmpty();
}

bool VODDataSnapshot::hasChildren() const {
  const FNodePtr& node = node_->node();
  // A leaf holds a value but no children, so existing data alone is not enough.
  return !node->isLeafNode() && !node->isEmpty();
}

size_t VODDataSnapshot::childrenCount() const {
  return node_->node()->numChildren();
}

bool VODDataSnapshot::hasChild(std::string_view childPathString) const {
  // Validation comes before the string is split into an FPath. The string may go several levels
  // down, as in a/b.
  FValidation::validateFromValidPathString("hasChild:", childPathString);
  return !node_->node()->getChild(FPath(childPathString))->isEmpty();
}

VODDataSnapshot VODDataSnapshot::childSnapshotForPath(std::string_view childPathString) const {
  FValidation::validateFromValidPathString("child:", childPathString);
  VODDatabaseReference childRef = ref_.child(childPathString);
  // A path with no data still gives a snapshot; it holds an empty node, so exists() on it is
  // false.
  return VODDataSnapshot(childRef,
                         FIndexedNode::indexedNodeWithNode(node_->node()->getChild(FPath(childPathString))));
}

VODDataSnapshotEnumerator VODDataSnapshot::children() const {
  // The enumerator holds the indexed node, whose index it walks.
  auto inner = std::make_shared<FNamedNodeEnumerator>(node_->childEnumerator());
  return VODDataSnapshotEnumerator(
      FNamedNodeEnumerator([node = node_, inner]() { return inner->nextObject(); }), ref_);
}

std::string VODDataSnapshot::description() const {
  std::optional<std::string> k = key();
  return format("Snap (%@) %@", k ? *k : std::string("(null)"), node_->node()->description());
}

} // namespace vod
