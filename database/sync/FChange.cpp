/*
 * Builds change records and their log text; prevKey_ stays nullopt, which reads as first, until
 * changeWithPrevKey answers a copy that has it set.
 */
#include "database/sync/FChange.h"

#include "platform/text/Format.h"

namespace vod {

FChange::FChange(int type, FIndexedNode::Ptr indexedNode, std::optional<std::string> childKey,
                 FIndexedNode::Ptr oldIndexedNode)
    : type_(type), indexedNode_(std::move(indexedNode)), childKey_(std::move(childKey)),
      oldIndexedNode_(std::move(oldIndexedNode)) {}

FChange FChange::changeWithPrevKey(std::optional<std::string> prevKey) const {
  FChange copy = *this;
  copy.prevKey_ = std::move(prevKey);
  return copy;
}

std::string FChange::description() const {
  // The node must not be null here.
  return format("event: %d, data: %@", type_, indexedNode_->node()->val());
}

} // namespace vod
