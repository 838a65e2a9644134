// FStorageEngine: the store behind the offline cache. It keeps the user's pending writes, a copy of
// server data (the server cache), and the tracked queries with the child keys that filtered queries
// hold. The persistence manager and the tracked-query manager reach the store only through this
// interface, so any store can stand in: FLevelDBStorageEngine is the one in use; a configuration
// may supply its own (VODDatabaseConfig::forceStorageEngine), and FInMemoryStorageEngine serves
// tests.
//
// Contract shared by every engine: failures are logged by the engine and answered with false (or
// with empty results); nothing throws for bad stored data. After close() every operation does
// nothing and answers false or empty results.
//
// Thread safety: not safe for concurrent use. REQUIRES: every call is made on the database worker
// queue.
#pragma once

#include "database/model/FCompoundWrite.h"
#include "database/model/FNode.h"
#include "database/model/FPath.h"
#include "database/persistence/FPruneForest.h"
#include "database/persistence/FTrackedQuery.h"
#include "database/sync_types/FWriteRecord.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace vod {

class FStorageEngine {
 public:
  virtual ~FStorageEngine() = default;

  // Releases the store; every later call does nothing.
  virtual void close() = 0;

  // ---- pending user writes ----
  // Stores a pending set (node) or update (compound write) at `path` under `writeId`, replacing any
  // write stored under that id. REQUIRES: writeId >= 0.
  virtual bool saveUserOverwrite(const FNodePtr& node, const FPath& path, int64_t writeId) = 0;
  virtual bool saveUserMerge(const FCompoundWrite& merge, const FPath& path, int64_t writeId) = 0;
  virtual bool removeUserWrite(int64_t writeId) = 0;
  virtual bool removeAllUserWrites() = 0;
  // Every stored pending write, by ascending write id.
  virtual std::vector<FWriteRecord> userWrites() = 0;

  // ---- server cache ----
  // The cached node at `path`; the shared empty node when nothing is cached there.
  virtual FNodePtr serverCacheAtPath(const FPath& path) = 0;
  // A node holding, for each key of `keys`, the cached child of `path` under that key (the node at
  // `path` itself, its priority and other children are not read).
  virtual FNodePtr serverCacheForKeys(const std::set<std::string>& keys, const FPath& path) = 0;
  // Caches `node` at `path`. Data cached at `path` or above is replaced where it would hide the new
  // data. merge false: everything cached at and below `path` is replaced; merge true: only the
  // children that `node` holds are replaced, other children stay.
  virtual bool updateServerCache(const FNodePtr& node, const FPath& path, bool merge) = 0;
  // Caches each write of `merge` at `path` joined with the write's path, replacing what was there.
  virtual bool updateServerCacheWithMerge(const FCompoundWrite& merge, const FPath& path) = 0;
  // The size of the cached server data in bytes (an estimate).
  virtual uint64_t serverCacheEstimatedSizeInBytes() const = 0;
  // Deletes the cached data below `path` that `forest` prunes (its paths are relative to `path`).
  virtual bool pruneCache(const FPruneForest& forest, const FPath& path) = 0;

  // ---- tracked queries ----
  // Every stored tracked query.
  virtual std::vector<FTrackedQuery> loadTrackedQueries() = 0;
  // Deletes the tracked query `queryId` and its tracked keys.
  virtual bool removeTrackedQuery(uint64_t queryId) = 0;
  // Stores `query`, replacing the one stored under its id.
  virtual bool saveTrackedQuery(const FTrackedQuery& query) = 0;
  // Makes `keys` the tracked keys of `queryId`.
  virtual bool setTrackedQueryKeys(const std::set<std::string>& keys, uint64_t queryId) = 0;
  // Removes `removed`, then adds `added` (a key in both ends up stored).
  virtual bool updateTrackedQueryKeysWithAddedKeys(const std::set<std::string>& added,
                                                   const std::set<std::string>& removed,
                                                   uint64_t queryId) = 0;
  virtual std::set<std::string> trackedQueryKeysForQuery(uint64_t queryId) = 0;

  // ---- damage ----
  // How many times since this engine was made (its opening included) damage in the stored server
  // data was repaired. A repair may drop records of any query's data, so each one leaves every
  // stored tracked query not complete; the tracked-query manager, which keeps them in memory too,
  // watches this count. 0 for an engine that never repairs.
  virtual uint64_t serverCacheRepairCount() const { return 0; }
};

} // namespace vod
