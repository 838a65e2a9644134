// FPersistenceManager: the one object through which the sync engine uses the offline cache. It
// forwards pending user writes to the storage engine, answers cache reads for a query with the
// right completeness, records listens and completeness in the tracked-query manager, and after
// server updates asks the cache policy whether the cache must shrink. After each use of the engine
// it lets the tracked-query manager catch up with a repair the engine may have made meanwhile (no
// query stays complete over data a repair may have dropped); a cache read that met one is read
// again with the completeness known after it.
//
// Open from construction until close(); afterwards every call does nothing and answers empty
// values.
//
// Thread safety: not safe for concurrent use. REQUIRES: every call is made on the database worker
// queue. A manager made with that queue checks it at every call (VOD_DCHECK_ON_QUEUE); one made
// without (unit tests that drive it from one thread) is confined to its creator's thread, unchecked.
#pragma once

#include "database/model/FCompoundWrite.h"
#include "database/model/FNode.h"
#include "database/model/FPath.h"
#include "database/persistence/FCachePolicy.h"
#include "database/persistence/FStorageEngine.h"
#include "database/persistence/FTrackedQueryManager.h"
#include "database/sync_types/FCacheNode.h"
#include "database/sync_types/FQuerySpec.h"
#include "database/sync_types/FWriteRecord.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vod {

class DispatchQueue;

class FPersistenceManager {
 public:
  // Loads the engine's tracked queries at once (through the tracked-query manager, on the shared
  // system clock). REQUIRES: engine and policy are not null.
  FPersistenceManager(std::shared_ptr<FStorageEngine> storageEngine,
                      std::shared_ptr<FCachePolicy> cachePolicy,
                      std::shared_ptr<DispatchQueue> queue = nullptr);
  FPersistenceManager(const FPersistenceManager&) = delete;
  FPersistenceManager& operator=(const FPersistenceManager&) = delete;

  // Closes the engine and drops it and the tracked-query manager.
  void close();

  // ---- pending user writes (forwarded to the engine) ----
  void saveUserOverwrite(const FNodePtr& node, const FPath& path, int64_t writeId);
  void saveUserMerge(const FCompoundWrite& merge, const FPath& path, int64_t writeId);
  void removeUserWrite(int64_t writeId);
  void removeAllUserWrites();
  // The stored writes by ascending write id; empty after close().
  std::vector<FWriteRecord> userWrites();

  // ---- server cache ----
  // The cached data of the query, indexed by its index: fully initialized when the query is known
  // complete; filtered when only some children were read (the tracked keys of a complete filtered
  // query, or the children known complete of an incomplete one). Never null; after close() an
  // empty, not initialized cache node.
  FCacheNode::Ptr serverCacheForQuery(const FQuerySpec& query);
  // Server data for the query (a filtered query's data replaces only the children it carries); the
  // query becomes complete; then the prune check.
  void updateServerCacheWithNode(const FNodePtr& node, const FQuerySpec& query);
  // A server merge at `path`; then the prune check.
  void updateServerCacheWithMerge(const FCompoundWrite& merge, const FPath& path);
  // A user set / update the server acknowledged, copied into the cache unless an active default
  // query at or above the location will receive the server's data anyway.
  void applyUserWrite(const FNodePtr& node, const FPath& path);
  void applyUserMerge(const FCompoundWrite& merge, const FPath& path);

  // ---- query state ----
  // A query that loads all data completes every tracked query at and below its path.
  void setQueryComplete(const FQuerySpec& query);
  void setQueryActive(const FQuerySpec& query);
  void setQueryInactive(const FQuerySpec& query);
  // The child keys a filtered query holds now. A query that is not tracked is logged and nothing
  // changes.
  void setTrackedQueryKeys(const std::set<std::string>& keys, const FQuerySpec& query);
  void updateTrackedQueryKeysWithAddedKeys(const std::set<std::string>& added,
                                           const std::set<std::string>& removed, const FQuerySpec& query);

  // Null after close().
  const std::shared_ptr<FStorageEngine>& storageEngine() const { return storageEngine_; }
  const std::shared_ptr<FCachePolicy>& cachePolicy() const { return cachePolicy_; }
  const std::shared_ptr<FTrackedQueryManager>& trackedQueryManager() const { return trackedQueryManager_; }
  // Server updates since the last size check (in memory only; 0 at start). The cache is measured at
  // the first server update of a run and then whenever the policy says the count warrants it.
  uint64_t serverCacheUpdatesSinceLastPruneCheck() const { return serverCacheUpdatesSinceLastPruneCheck_; }

 private:
  void doPruneCheckAfterServerUpdate();
  // serverCacheForQuery's read, with the completeness known now.
  FCacheNode::Ptr readServerCache(const FQuerySpec& query);
  // FTrackedQueryManager::catchUpWithRepairs(); false without a manager.
  bool catchUpWithRepairs();
  // REQUIRES: called on queue_ when there is one.
  void checkOnQueue() const;

  const std::shared_ptr<DispatchQueue> queue_;
  std::shared_ptr<FStorageEngine> storageEngine_;
  std::shared_ptr<FCachePolicy> cachePolicy_;
  std::shared_ptr<FTrackedQueryManager> trackedQueryManager_;
  uint64_t serverCacheUpdatesSinceLastPruneCheck_ = 0;
  bool sizeCheckedThisRun_ = false;
};

} // namespace vod
