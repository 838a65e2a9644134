// FTrackedQuery: what the offline cache remembers of one query the app has listened to: its id, the
// query (normalized: a query that loads all data is kept as the default query at its path), when it
// was last used, whether the cache holds all its data, and whether the app listens to it now.
//
// An immutable value: the modifiers answer new records. May be read from any thread.
#pragma once

#include "database/sync_types/FQuerySpec.h"

#include <cstdint>
#include <string>

namespace vod {

class FTrackedQuery {
 public:
  FTrackedQuery(uint64_t queryId, FQuerySpec query, double lastUse, bool isActive, bool isComplete = false);

  // Copies with a new last use (seconds since 1970), complete, or another active flag.
  FTrackedQuery updateLastUse(double lastUse) const;
  FTrackedQuery setComplete() const;
  FTrackedQuery setActiveState(bool isActive) const;

  uint64_t queryId() const { return queryId_; }
  const FQuerySpec& query() const { return query_; }
  double lastUse() const { return lastUse_; }
  bool isComplete() const { return isComplete_; }
  bool isActive() const { return isActive_; }

  // Equal ids, queries, last uses and flags.
  bool isEqual(const FTrackedQuery& other) const;
  bool operator==(const FTrackedQuery& other) const { return isEqual(other); }
  uint64_t hash() const;
  std::string description() const;

 private:
  uint64_t queryId_;
  FQuerySpec query_;
  double lastUse_;
  bool isComplete_;
  bool isActive_;
};

} // namespace vod
