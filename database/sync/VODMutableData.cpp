/*
 * Implements editable views as a pair of a shared snapshot holder and a prefix path. Moving to a
 * child or parent changes only the prefix, reads fetch the node at the prefix on each call, and
 * writes put a new node there. A transaction starts with a root view and finally reads the node of
 * whichever view its block returns.
 */
#include "database/sync/VODMutableData.h"

#include "database/model/FIndexedNode.h"
#include "database/model/FNamedNode.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/sync/FSnapshotHolder.h"
#include "platform/text/Format.h"

namespace vod {

std::optional<VODMutableData> VODMutableDataEnumerator::nextObject() {
  std::optional<FNamedNode> next = inner_.nextObject();
  if (!next) return std::nullopt;
  // Only the child's name is taken from the walk. The view reads its data through the holder, so
  // it also sees edits made since the walk began.
  return VODMutableData(prefix_.child(FPath(next->name)), holder_);
}

VODMutableData::VODMutableData(const FNodePtr& node) : data_(std::make_shared<FSnapshotHolder>()) {
  data_->updateSnapshot(FPath::empty(), node);
}

VODMutableData::VODMutableData(FPath prefixPath, std::shared_ptr<FSnapshotHolder> holder)
    : data_(std::move(holder)), prefixPath_(std::move(prefixPath)) {}

VODMutableData VODMutableData::childDataByAppendingPath(std::string_view path) const {
  return VODMutableData(prefixPath_.childFromString(path), data_);
}

std::optional<VODMutableData> VODMutableData::parent() const {
  std::optional<FPath> parentPath = prefixPath_.parent();
  if (!parentPath) return std::nullopt;
  return VODMutableData(*parentPath, data_);
}

FNodePtr VODMutableData::nodeValue() const {
  return data_->getNode(prefixPath_);
}

Value VODMutableData::value() const {
  return nodeValue()->val();
}

Value VODMutableData::priority() const {
  return nodeValue()->getPriority()->val();
}

void VODMutableData::setValue(const Value& value) {
  // Conversion comes first, so a rejected value throws with the holder unchanged.
  FNodePtr node = FSnapshotUtilities::nodeFromWithValidationFrom(value, "setValue:");
  data_->updateSnapshot(prefixPath_, node);
}

void VODMutableData::setPriority(const Value& priority) {
  FNodePtr node = nodeValue();
  FNodePtr priorityNode = FSnapshotUtilities::nodeFrom(priority);
  // updatePriority returns a node, and storing it at the prefix is what makes the new priority
  // visible to the other views.
  data_->updateSnapshot(prefixPath_, node->updatePriority(priorityNode));
}

bool VODMutableData::hasChildren() const {
  FNodePtr node = nodeValue();
  // A leaf, such as a plain number, and an empty node both count as childless.
  return !node->isLeafNode() && !node->isEmpty();
}

bool VODMutableData::hasChildAtPath(std::string_view path) const {
  return !nodeValue()->getChild(FPath(path))->isEmpty();
}

size_t VODMutableData::childrenCount() const {
  return nodeValue()->numChildren();
}

VODMutableDataEnumerator VODMutableData::children() const {
  FIndexedNode::Ptr indexed = FIndexedNode::indexedNodeWithNode(nodeValue());
  // The enumerator holds the indexed node, whose index it walks.
  auto inner = std::make_shared<FNamedNodeEnumerator>(indexed->childEnumerator());
  // Holding inner by shared pointer lets this non-mutable lambda advance it.
  return VODMutableDataEnumerator(FNamedNodeEnumerator([indexed, inner]() { return inner->nextObject(); }),
                                  data_, prefixPath_);
}

bool VODMutableData::isEqualToData(const VODMutableData& other) const {
  // Compares holder identity, not contents: equal data in two holders is unequal.
  return data_ == other.data_ && prefixPath_.description() == other.prefixPath_.description();
}

std::string VODMutableData::description() const {
  std::optional<std::string> k = key();
  if (!k) return format("VODMutableData (top-most transaction) %@ %@", "(null)", value());
  return format("VODMutableData (%@) %@", *k, value());
}

} // namespace vod
