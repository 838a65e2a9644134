// FLimitedFilter: keeps at most `limit` children of a range, counted from the range's start, or from
// its end when `reverse` (the query is viewed from the right). When a change pushes a child out of a
// full window, the next child is taken from a complete-child source. See FNodeFilter.h.
#pragma once

#include "database/sync/FRangedFilter.h"

#include <cstdint>

namespace vod {

class FLimitedFilter final : public FNodeFilter {
 public:
  // REQUIRES: limit > 0.
  FLimitedFilter(FRangedFilter rangedFilter, int64_t limit, bool reverse);
  // The ranged filter of the same parameters, their limit, and reverse = !isViewFromLeft().
  static FLimitedFilter fromQueryParams(const FQueryParams& params);

  FIndexedNode::Ptr updateChildIn(const FIndexedNode::Ptr& oldSnap, const std::string& childKey,
                                  const FNodePtr& newChild, const FPath& affectedPath,
                                  const FCompleteChildSource& source,
                                  FChildChangeAccumulator* accumulator) const override;
  FIndexedNode::Ptr updateFullNode(const FIndexedNode::Ptr& oldSnap, const FIndexedNode::Ptr& newSnap,
                                   FChildChangeAccumulator* accumulator) const override;
  // `oldSnap` unchanged.
  FIndexedNode::Ptr updatePriority(const FNodePtr& priority, const FIndexedNode::Ptr& oldSnap) const override;
  bool filtersNodes() const override { return true; }
  const FIndexedFilter& indexedFilter() const override { return rangedFilter_.indexedFilter(); }
  const FIndexPtr& index() const override { return rangedFilter_.index(); }
  const FRangedFilter& rangedFilter() const { return rangedFilter_; }
  int64_t limit() const { return limit_; }
  bool reverse() const { return reverse_; }

  // The window update for a full window.
  FIndexedNode::Ptr fullLimitUpdateNode(const FIndexedNode::Ptr& oldSnap, const std::string& childKey,
                                        const FNodePtr& newChild, const FCompleteChildSource& source,
                                        FChildChangeAccumulator* accumulator) const;

 private:
  FRangedFilter rangedFilter_;
  int64_t limit_;
  bool reverse_;
};

} // namespace vod
