// FTrackedQueryManager: every tracked query of the offline cache, held in memory by path and
// parameters and mirrored to the storage engine (each change is written to the engine first, then
// kept in memory). It answers which queries the cache holds complete, which are listened to now,
// and, when the cache must shrink, which least recently used queries to drop.
//
// Damage: when the engine repaired its server data (serverCacheRepairCount() moved), a repair may
// have dropped records of any query's data or tracked keys: catchUpWithRepairs() then makes every
// tracked query not complete, in the engine and in memory (they stay tracked, and fill in again
// from the server). A filtered query's stored tracked keys are then not known whole either: it
// becomes complete again only after its keys were set whole (trackedKeysWereSet, when a view of it
// is made), not from the key changes that follow.
//
// Invariants: at most one tracked query per path and parameters; a query that loads all data is
// tracked as the default query at its path; a new id is larger than every id loaded at start and
// every id handed out since.
//
// Thread safety: not safe for concurrent use. REQUIRES: every call is made on the database worker
// queue.
#pragma once

#include "database/model/FImmutableTree.h"
#include "database/model/FPath.h"
#include "database/persistence/FCachePolicy.h"
#include "database/persistence/FPruneForest.h"
#include "database/persistence/FStorageEngine.h"
#include "database/persistence/FTrackedQuery.h"
#include "database/sync_types/FClock.h"
#include "database/sync_types/FQuerySpec.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace vod {

class FTrackedQueryManager {
 public:
  // The tracked queries at one path, by parameters.
  using QueryMap =
      std::unordered_map<FQueryParamsPtr, FTrackedQuery, FQueryParamsPtrHash, FQueryParamsPtrEqual>;
  using QueryTree = FImmutableTree<std::shared_ptr<QueryMap>>;

  // Loads the engine's tracked queries. A query left active by an earlier run is made inactive with
  // the current time as its last use, and saved back. Repairs the engine made before (at its
  // opening) are caught up with at once. REQUIRES: engine and clock are not null.
  FTrackedQueryManager(std::shared_ptr<FStorageEngine> storageEngine, std::shared_ptr<const FClock> clock);
  FTrackedQueryManager(const FTrackedQueryManager&) = delete;
  FTrackedQueryManager& operator=(const FTrackedQueryManager&) = delete;

  // The default query at the query's path when the query loads all data, else the query itself.
  static FQuerySpec normalizeQuery(const FQuerySpec& query);

  // The tracked query of the (normalized) query, or nullopt.
  std::optional<FTrackedQuery> findTrackedQuery(const FQuerySpec& query) const;
  // Deletes the tracked query of the query from the engine (with its tracked keys) and from memory.
  // A query that is not tracked is logged and nothing changes.
  void removeTrackedQuery(const FQuerySpec& query);

  // Marks the query listened to / not listened to, refreshing its last use; an untracked query
  // becomes tracked (not complete) with the next id.
  void setQueryActive(const FQuerySpec& query) { setQueryActive(true, query); }
  void setQueryInactive(const FQuerySpec& query) { setQueryActive(false, query); }
  void setQueryActive(bool isActive, const FQuerySpec& query);
  // Marks the tracked query complete; an untracked one is logged ("Trying to set a query complete
  // that is not tracked!") and nothing changes. A filtered query whose tracked keys a repair left
  // unknown stays not complete.
  void setQueryComplete(const FQuerySpec& query);
  // Marks every tracked query at or below `path` complete (but filtered ones whose tracked keys a
  // repair left unknown).
  void setQueriesCompleteAtPath(const FPath& path);
  // True when a complete default query lies at or above the query's path; otherwise false for a
  // query that loads all data; otherwise the complete flag of the query's own tracked query.
  bool isQueryComplete(const FQuerySpec& query) const;
  // True when an active default query lies at or above `path`.
  bool hasActiveDefaultQueryAtPath(const FPath& path) const;
  // Makes sure a complete default query covers `path` (used after a user write reached the cache).
  void ensureCompleteTrackedQueryAtPath(const FPath& path);
  // True when a complete default query lies at or above the query's path.
  bool isIncludedInDefaultCompleteQuery(const FQuerySpec& query) const;
  // Keeps `query` in memory, replacing the record with the same path and parameters.
  void cacheTrackedQuery(const FTrackedQuery& query);

  // How many of `prunableCount` queries one pass drops: at least the policy's share (rounded up) and
  // at least enough to leave the policy's maximum.
  static uint64_t numberOfQueriesToPrune(const FCachePolicy& policy, uint64_t prunableCount);
  // Drops the least recently used inactive queries (engine and memory) and answers the forest that
  // prunes their paths and keeps the paths of every query left. Its paths are absolute.
  FPruneForest::Ptr pruneOldQueries(const FCachePolicy& policy);
  // The number of tracked queries not listened to.
  uint64_t numberOfPrunableQueries() const;
  // The ids of the filtered queries tracked exactly at `path`.
  std::set<uint64_t> filteredQueryIdsAtPath(const FPath& path) const;
  // The tracked keys of the filtered queries at `path`, and every child of `path` with a complete
  // default query.
  std::set<std::string> knownCompleteChildrenAtPath(const FPath& path) const;
  // Throws Exception NSInternalInconsistencyException "Tracked queries and queries stored on disk
  // don't match" when memory and engine differ.
  void verifyCache() const;

  // When the engine repaired its server data since the last look: every tracked query is saved
  // and kept not complete, and every filtered one waits for its keys (see above). True when there
  // was such a repair. Called after each operation that reached the engine (the persistence
  // manager calls it after its own).
  bool catchUpWithRepairs();
  // The tracked keys of `queryId` were just stored whole.
  void trackedKeysWereSet(uint64_t queryId) { keysUnknown_.erase(queryId); }

  // Does nothing; kept as the place where a tracked query's consistency would be asserted.
  static void assertValidTrackedQuery(const FQuerySpec&) {}

  const QueryTree::Ptr& trackedQueryTree() const { return trackedQueryTree_; }
  const std::shared_ptr<FStorageEngine>& storageEngine() const { return storageEngine_; }
  const std::shared_ptr<const FClock>& clock() const { return clock_; }
  uint64_t currentQueryId() const { return currentQueryId_; }

 private:
  // Every tracked query in memory, walking the tree.
  std::vector<FTrackedQuery> allTrackedQueries() const;
  // Saves then caches.
  void saveTrackedQuery(const FTrackedQuery& query);

  QueryTree::Ptr trackedQueryTree_;
  std::shared_ptr<FStorageEngine> storageEngine_;
  std::shared_ptr<const FClock> clock_;
  uint64_t currentQueryId_ = 0;
  // The engine's repair count as of the last catch-up.
  uint64_t repairsSeen_ = 0;
  // Filtered queries whose stored tracked keys may have lost records to a repair in this run.
  std::set<uint64_t> keysUnknown_;
};

} // namespace vod
