/*
 * Nodes are not edited in place: an update swaps in a new root, so a node read earlier keeps its
 * old content.
 */
#include "database/sync/FSnapshotHolder.h"

#include "database/model/FChildrenNode.h"

namespace vod {

FSnapshotHolder::FSnapshotHolder() : rootNode_(FEmptyNode::emptyNode()) {}

FNodePtr FSnapshotHolder::getNode(const FPath& path) const {
  return rootNode_->getChild(path);
}

void FSnapshotHolder::updateSnapshot(const FPath& path, const FNodePtr& newSnapshot) {
  rootNode_ = rootNode_->updateChild(path, newSnapshot);
}

} // namespace vod
