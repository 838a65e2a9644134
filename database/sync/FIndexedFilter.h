// FIndexedFilter: keeps every child of a location, ordered by an index. See FNodeFilter.h.
#pragma once

#include "database/sync/FNodeFilter.h"

namespace vod {

class FIndexedFilter final : public FNodeFilter {
 public:
  explicit FIndexedFilter(FIndexPtr index);

  FIndexedNode::Ptr updateChildIn(const FIndexedNode::Ptr& oldSnap, const std::string& childKey,
                                  const FNodePtr& newChild, const FPath& affectedPath,
                                  const FCompleteChildSource& source,
                                  FChildChangeAccumulator* accumulator) const override;
  // Reports removed, changed and added children; answers `newSnap` itself.
  FIndexedNode::Ptr updateFullNode(const FIndexedNode::Ptr& oldSnap, const FIndexedNode::Ptr& newSnap,
                                   FChildChangeAccumulator* accumulator) const override;
  // `oldSnap` unchanged when its node is empty, else with the priority.
  FIndexedNode::Ptr updatePriority(const FNodePtr& priority, const FIndexedNode::Ptr& oldSnap) const override;
  bool filtersNodes() const override { return false; }
  const FIndexedFilter& indexedFilter() const override { return *this; }
  const FIndexPtr& index() const override { return index_; }

 private:
  FIndexPtr index_;
};

} // namespace vod
