/*
 * Decides completeness from the two flags first and falls back to the children actually held.
 */
#include "database/sync_types/FCacheNode.h"

namespace vod {

FCacheNode::FCacheNode(FIndexedNode::Ptr indexedNode, bool isFullyInitialized, bool isFiltered)
    : indexedNode_(std::move(indexedNode)), isFullyInitialized_(isFullyInitialized), isFiltered_(isFiltered) {
}

bool FCacheNode::isCompleteForPath(const FPath& path) const {
  if (path.isEmpty()) return isFullyInitialized_ && !isFiltered_;
  // Only the first key counts: for a/b, a cache holding child a answers true.
  return isCompleteForChild(path.front());
}

bool FCacheNode::isCompleteForChild(const std::string& key) const {
  return (isFullyInitialized_ && !isFiltered_) || node()->hasChild(key);
}

} // namespace vod
