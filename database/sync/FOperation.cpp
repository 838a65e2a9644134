/*
 * Narrows a change one key at a time as it descends the sync tree. While the path still has keys,
 * an operation drops the first one and keeps its payload; once the path is empty, the payload
 * itself is split by child. A step leaves the operation it is called on untouched and answers one
 * of the same kind, except that a merge can also become an overwrite or nullptr.
 */
#include "database/sync/FOperation.h"

#include "database/model/FChildrenNode.h"
#include "platform/text/Format.h"

namespace vod {

FOperation::FOperation(FOperationSourcePtr source, int64_t type, FPath path)
    : source_(std::move(source)), type_(type), path_(std::move(path)) {}

FOperation::~FOperation() = default;

// FOverwrite

FOverwrite::FOverwrite(FOperationSourcePtr source, FPath path, FNodePtr snap)
    : FOperation(std::move(source), FOperationTypeOverwrite, std::move(path)), snap_(std::move(snap)) {}

// With path a/b, child a gives path b with the same snapshot, and child b then gives an empty
// path. From there, child c gives the snapshot's own child c.
FOperationPtr FOverwrite::operationForChild(const std::string& childKey) const {
  if (path().isEmpty()) {
    return std::make_shared<const FOverwrite>(source(), FPath::empty(), snap_->getImmediateChild(childKey));
  }
  return std::make_shared<const FOverwrite>(source(), path().popFront(), snap_);
}

std::string FOverwrite::description() const {
  return format("FOverwrite { path=%@, source=%@, snapshot=%@ }", path(), source(), snap_);
}

// FMerge

FMerge::FMerge(FOperationSourcePtr source, FPath path, FCompoundWrite children)
    : FOperation(std::move(source), FOperationTypeMerge, std::move(path)), children_(std::move(children)) {}

FOperationPtr FMerge::operationForChild(const std::string& childKey) const {
  if (!path().isEmpty()) {
    return std::make_shared<const FMerge>(source(), path().popFront(), children_);
  }
  // With the writes a/x = 1 and b = 2, child a gives a merge of x = 1, child b an overwrite with
  // 2, and child c nullptr.
  FCompoundWrite childTree = children_.childCompoundWriteAtPath(FPath(childKey));
  if (childTree.isEmpty()) return nullptr;
  if (FNodePtr root = childTree.rootWrite()) {
    // The merge gives the child's whole value.
    return std::make_shared<const FOverwrite>(source(), FPath::empty(), std::move(root));
  }
  return std::make_shared<const FMerge>(source(), FPath::empty(), std::move(childTree));
}

std::string FMerge::description() const {
  return format("FMerge { path=%@, soruce=%@ children=%@}", path(), source(), children_);
}

// FAckUserWrite

FAckUserWrite::FAckUserWrite(FPath path, AffectedTree::Ptr affectedTree, bool revert)
    : FOperation(FOperationSource::userInstance(), FOperationTypeAckUserWrite, std::move(path)),
      affectedTree_(affectedTree ? std::move(affectedTree) : AffectedTree::empty()), revert_(revert) {}

FOperationPtr FAckUserWrite::operationForChild(const std::string& childKey) const {
  // The affected tree is relative to path(), so it stays whole until the path is used up.
  if (!path().isEmpty()) {
    return std::make_shared<const FAckUserWrite>(path().popFront(), affectedTree_, revert_);
  }
  if (affectedTree_->value()) {
    // The whole location is affected: every child sees this same acknowledgement.
    return shared_from_this();
  }
  return std::make_shared<const FAckUserWrite>(FPath::empty(), affectedTree_->subtreeAtPath(FPath(childKey)),
                                               revert_);
}

std::string FAckUserWrite::description() const {
  return format("FAckUserWrite { path=%@, revert=%d, affectedTree=%@ }", path(), revert_, affectedTree_);
}

// FListenComplete

FListenComplete::FListenComplete(FOperationSourcePtr source, FPath path)
    : FOperation(std::move(source), FOperationTypeListenComplete, std::move(path)) {}

FOperationPtr FListenComplete::operationForChild(const std::string& childKey) const {
  // A listen that is complete at a location is complete for its children too, so the path stays
  // empty on the way down.
  if (path().isEmpty()) return std::make_shared<const FListenComplete>(source(), FPath::empty());
  return std::make_shared<const FListenComplete>(source(), path().popFront());
}

std::string FListenComplete::description() const {
  return format("FListenComplete { path=%@, source=%@ }", path(), source());
}

} // namespace vod
