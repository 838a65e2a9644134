// FRangeMerge: a server push that replaces the children of a location whose paths lie in a half-open
// range (start exclusive, end inclusive, both relative to the location) with those of an update
// node. A missing start means the range begins before the first child, a missing end that it runs
// to the last.
//
// An immutable value; may be read from any thread.
#pragma once

#include "database/model/FNode.h"
#include "database/model/FPath.h"

#include <optional>
#include <string>

namespace vod {

class FRangeMerge {
 public:
  // REQUIRES: `updates` is not null.
  FRangeMerge(std::optional<FPath> optExclusiveStart, std::optional<FPath> optInclusiveEnd, FNodePtr updates);

  const std::optional<FPath>& optExclusiveStart() const { return optExclusiveStart_; }
  const std::optional<FPath>& optInclusiveEnd() const { return optInclusiveEnd_; }
  const FNodePtr& updates() const { return updates_; }

  // `node` with the range taken from the update node; untouched parts are shared with `node`.
  FNodePtr applyToNode(const FNodePtr& node) const;

  // "FRangeMerge (optExclusiveStart = <path>, optExclusiveEnd = <path>, updates = <node>)".
  std::string description() const;

 private:
  FNodePtr updateRangeInNode(const FPath& path, const FNodePtr& node, const FNodePtr& updates) const;

  std::optional<FPath> optExclusiveStart_;
  std::optional<FPath> optInclusiveEnd_;
  FNodePtr updates_;
};

} // namespace vod
