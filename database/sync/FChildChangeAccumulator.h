// FChildChangeAccumulator: folds the child changes of one operation applied to one view into at most
// one change per child key (added then removed cancels out, removed then added becomes changed, and
// so on; a child that ends with the data it started with is not reported). Lives for one operation; used on
// the database worker queue only.
#pragma once

#include "database/sync/FChange.h"

#include <map>
#include <string>
#include <vector>

namespace vod {

class FChildChangeAccumulator {
 public:
  FChildChangeAccumulator() = default;
  FChildChangeAccumulator(const FChildChangeAccumulator&) = delete;
  FChildChangeAccumulator& operator=(const FChildChangeAccumulator&) = delete;

  // Merges a change of type added, removed or changed (with a child key) into the map. Throws
  // Exception "RivudizaDatabaseInternalError" "Illegal combination of changes: <new> occurred after
  // <kept>" for a pair that cannot follow one another (an internal consistency error).
  void trackChildChange(const FChange& change);
  // The kept changes; consumers sort them.
  std::vector<FChange> changes() const;

  const std::map<std::string, FChange>& changeMap() const { return changeMap_; }

 private:
  std::map<std::string, FChange> changeMap_;
};

} // namespace vod
