// FCacheNode: one cache of a view (server data, or what the observers see): an indexed node, whether
// it holds the complete data of the location (within the filter's window when filtered), and
// whether a filter that drops children cut it down.
//
// Immutable; owned through FCacheNodePtr. Used on the database worker queue.
#pragma once

#include <memory>
#include <string>

#include "database/model/FIndexedNode.h"
#include "database/model/FPath.h"

namespace vod {

class FCacheNode;
using FCacheNodePtr = std::shared_ptr<const FCacheNode>;

class FCacheNode {
 public:
  FCacheNode(FIndexedNode::Ptr indexedNode, bool isFullyInitialized, bool isFiltered);

  const FIndexedNode::Ptr& indexedNode() const { return indexedNode_; }
  bool isFullyInitialized() const { return isFullyInitialized_; }
  bool isFiltered() const { return isFiltered_; }
  const FNodePtr& node() const { return indexedNode_->node(); }

  // The empty path: fully initialized and not filtered; otherwise isCompleteForChild of its first
  // key.
  bool isCompleteForPath(const FPath& path) const;
  // Fully initialized and not filtered, or the node holds a child `key`.
  bool isCompleteForChild(const std::string& key) const;

 private:
  FIndexedNode::Ptr indexedNode_;
  bool isFullyInitialized_;
  bool isFiltered_;
};

}  // namespace vod
