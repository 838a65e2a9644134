// FCacheNode: one cache of a view: the cached data indexed by the query's index, whether it holds the
// complete data of its location (within the filter's window when filtered), and whether a filter
// cut it down.
//
// Immutable, owned through FCacheNode::Ptr; built on the database worker queue and safe to read
// from any thread.
#pragma once

#include "database/model/FIndexedNode.h"
#include "database/model/FNode.h"
#include "database/model/FPath.h"

#include <memory>
#include <string>

namespace vod {

class FCacheNode {
 public:
  using Ptr = std::shared_ptr<const FCacheNode>;

  // REQUIRES: `indexedNode` is not null.
  FCacheNode(FIndexedNode::Ptr indexedNode, bool isFullyInitialized, bool isFiltered);
  static Ptr make(FIndexedNode::Ptr indexedNode, bool isFullyInitialized, bool isFiltered) {
    return std::make_shared<const FCacheNode>(std::move(indexedNode), isFullyInitialized, isFiltered);
  }

  const FIndexedNode::Ptr& indexedNode() const { return indexedNode_; }
  bool isFullyInitialized() const { return isFullyInitialized_; }
  bool isFiltered() const { return isFiltered_; }
  // The indexed node's node.
  const FNodePtr& node() const { return indexedNode_->node(); }

  // For the empty path: fully initialized and not filtered; otherwise isCompleteForChild of the
  // path's first key.
  bool isCompleteForPath(const FPath& path) const;
  // Fully initialized and not filtered, or the node holds a child under `key`.
  bool isCompleteForChild(const std::string& key) const;

 private:
  FIndexedNode::Ptr indexedNode_;
  bool isFullyInitialized_;
  bool isFiltered_;
};

} // namespace vod
