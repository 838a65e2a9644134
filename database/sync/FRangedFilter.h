// FRangedFilter: keeps the children whose (key, node) lies between a start post and an end post of
// an index, both included. See FNodeFilter.h.
#pragma once

#include "database/model/FNamedNode.h"
#include "database/sync/FIndexedFilter.h"
#include "database/sync_types/FQueryParams.h"

namespace vod {

class FRangedFilter final : public FNodeFilter {
 public:
  // `startPost` and `endPost`: the index's minPost()/maxPost() for an open end.
  FRangedFilter(FIndexPtr index, FNamedNode startPost, FNamedNode endPost);

  // The filter of the parameters' index and bounds.
  static FRangedFilter fromQueryParams(const FQueryParams& params);
  // The index's post of the start value and key when the parameters have a start, else its minPost().
  static FNamedNode startPostFromQueryParams(const FQueryParams& params);
  // The index's post of the end value and key when the parameters have an end, else its maxPost().
  static FNamedNode endPostFromQueryParams(const FQueryParams& params);

  // Whether startPost <= (key, node) <= endPost under the index.
  bool matchesKey(std::string_view key, const FNode& node) const;

  // A child outside the range is treated as deleted.
  FIndexedNode::Ptr updateChildIn(const FIndexedNode::Ptr& oldSnap, const std::string& childKey,
                                  const FNodePtr& newChild, const FPath& affectedPath,
                                  const FCompleteChildSource& source,
                                  FChildChangeAccumulator* accumulator) const override;
  // Keeps the children in range and drops the priority.
  FIndexedNode::Ptr updateFullNode(const FIndexedNode::Ptr& oldSnap, const FIndexedNode::Ptr& newSnap,
                                   FChildChangeAccumulator* accumulator) const override;
  // `oldSnap` unchanged.
  FIndexedNode::Ptr updatePriority(const FNodePtr& priority, const FIndexedNode::Ptr& oldSnap) const override;
  bool filtersNodes() const override { return true; }
  const FIndexedFilter& indexedFilter() const override { return indexedFilter_; }
  const FIndexPtr& index() const override { return index_; }
  const FNamedNode& startPost() const { return startPost_; }
  const FNamedNode& endPost() const { return endPost_; }

 private:
  FIndexedFilter indexedFilter_;
  FIndexPtr index_;
  FNamedNode startPost_;
  FNamedNode endPost_;
};

} // namespace vod
