// Node filters: what part of a location's data a view holds. A filter turns a new full node or one
// changed child into the view's new cached indexed node and reports each child that entered, left
// or changed to an accumulator (when one is given). Three kinds: FIndexedFilter keeps every child,
// FRangedFilter the children between two posts, FLimitedFilter at most `limit` children of a range
// counted from its start (or from its end when viewed from the right).
//
// Filters are immutable, built once per view, and used on the database worker queue only.
#pragma once

#include "database/model/FIndex.h"
#include "database/model/FIndexedNode.h"
#include "database/model/FNode.h"
#include "database/model/FPath.h"

#include <memory>
#include <string>

namespace vod {

class FChildChangeAccumulator;
class FQueryParams;
class FCompleteChildSource;
class FIndexedFilter;
class FNodeFilter;
using FNodeFilterPtr = std::shared_ptr<const FNodeFilter>;

class FNodeFilter {
 public:
  virtual ~FNodeFilter();
  // `oldSnap` with child `childKey` replaced by `newChild` as the filter allows; `affectedPath` is
  // the path below the child that changed. Changes go to `accumulator` when it is not null.
  virtual FIndexedNode::Ptr updateChildIn(const FIndexedNode::Ptr& oldSnap, const std::string& childKey,
                                          const FNodePtr& newChild, const FPath& affectedPath,
                                          const FCompleteChildSource& source,
                                          FChildChangeAccumulator* accumulator) const = 0;
  // `newSnap` as the filter allows, reporting the differences from `oldSnap`.
  virtual FIndexedNode::Ptr updateFullNode(const FIndexedNode::Ptr& oldSnap, const FIndexedNode::Ptr& newSnap,
                                           FChildChangeAccumulator* accumulator) const = 0;
  // `oldSnap` with the priority the filter keeps.
  virtual FIndexedNode::Ptr updatePriority(const FNodePtr& priority,
                                           const FIndexedNode::Ptr& oldSnap) const = 0;
  // Whether the filter can drop children.
  virtual bool filtersNodes() const = 0;
  // The filter keeping every child underneath.
  virtual const FIndexedFilter& indexedFilter() const = 0;
  virtual const FIndexPtr& index() const = 0;
};

// The filter of a query's parameters (the parameters' node filter): an FIndexedFilter on their index
// when they have no start, no end and no limit; an FLimitedFilter when they have a limit; otherwise
// an FRangedFilter.
FNodeFilterPtr nodeFilterForQueryParams(const FQueryParams& params);

} // namespace vod
