/*
 * Keeps two collaborators in step: the storage engine, which holds the data, and the tracked-query
 * manager, which knows what data is complete. A cache write goes to the engine, then the manager
 * catches up with repairs, and only then is completeness changed where the write calls for it.
 * Server updates end in the prune check; acknowledged user writes skip it. close() drops both
 * collaborators together, so either pointer tells whether the object is still open.
 */
#include "database/persistence/FPersistenceManager.h"

#include "database/model/FChildrenNode.h"
#include "database/model/FIndexedNode.h"
#include "database/model/FUtilities.h"
#include "database/sync_types/FClock.h"
#include "platform/threads/DispatchQueue.h"

#include <chrono>
#include <limits>
#include <optional>

namespace vod {

// The tracked-query manager is built from the member storageEngine_ because the parameter has been
// moved from by then. This relies on the header declaring storageEngine_ before
// trackedQueryManager_: members are initialized in declaration order.
FPersistenceManager::FPersistenceManager(std::shared_ptr<FStorageEngine> storageEngine,
                                         std::shared_ptr<FCachePolicy> cachePolicy,
                                         std::shared_ptr<DispatchQueue> queue)
    : queue_(std::move(queue)), storageEngine_(std::move(storageEngine)),
      cachePolicy_(std::move(cachePolicy)),
      trackedQueryManager_(std::make_shared<FTrackedQueryManager>(storageEngine_, FSystemClock::clock())) {}

void FPersistenceManager::checkOnQueue() const {
  if (queue_) VOD_DCHECK_ON_QUEUE(queue_);
}

void FPersistenceManager::close() {
  checkOnQueue();
  if (storageEngine_) storageEngine_->close();
  storageEngine_.reset();
  trackedQueryManager_.reset();
}

// ---- pending user writes

void FPersistenceManager::saveUserOverwrite(const FNodePtr& node, const FPath& path, int64_t writeId) {
  checkOnQueue();
  if (storageEngine_) storageEngine_->saveUserOverwrite(node, path, writeId);
}

void FPersistenceManager::saveUserMerge(const FCompoundWrite& merge, const FPath& path, int64_t writeId) {
  checkOnQueue();
  if (storageEngine_) storageEngine_->saveUserMerge(merge, path, writeId);
}

void FPersistenceManager::removeUserWrite(int64_t writeId) {
  checkOnQueue();
  if (storageEngine_) storageEngine_->removeUserWrite(writeId);
}

void FPersistenceManager::removeAllUserWrites() {
  checkOnQueue();
  if (storageEngine_) storageEngine_->removeAllUserWrites();
}

std::vector<FWriteRecord> FPersistenceManager::userWrites() {
  checkOnQueue();
  return storageEngine_ ? storageEngine_->userWrites() : std::vector<FWriteRecord>();
}

// ---- server cache

bool FPersistenceManager::catchUpWithRepairs() {
  return trackedQueryManager_ && trackedQueryManager_->catchUpWithRepairs();
}

FCacheNode::Ptr FPersistenceManager::serverCacheForQuery(const FQuerySpec& query) {
  checkOnQueue();
  if (!storageEngine_) {
    return FCacheNode::make(FIndexedNode::indexedNodeWithNode(FEmptyNode::emptyNode(), query.index()), false,
                            false);
  }
  // Bounds the loop should repairs keep happening. With a single repair, read 1 is thrown away
  // after the catch-up, and read 2 finds nothing to catch up with and is returned.
  constexpr int kReads = 3;
  for (int read = 1;; ++read) {
    FCacheNode::Ptr cached = readServerCache(query);
    // A read that met damage was answered from the repaired store: what it took as complete before
    // the repair no longer is, so it is read again.
    if (!catchUpWithRepairs()) return cached;
    // The last read met a repair too, so the completeness it was made with is out of date: the
    // data is returned as not complete, while the filtered flag still describes how it was read.
    if (read == kReads) return FCacheNode::make(cached->indexedNode(), false, cached->isFiltered());
  }
}

FCacheNode::Ptr FPersistenceManager::readServerCache(const FQuerySpec& query) {
  // Unset and empty differ here: unset reads the whole path and gives an unfiltered node, while an
  // empty set still reads by keys and gives a filtered one.
  std::optional<std::set<std::string>> keys;
  const bool complete = trackedQueryManager_->isQueryComplete(query);
  if (complete) {
    std::optional<FTrackedQuery> tracked = trackedQueryManager_->findTrackedQuery(query);
    // Stored keys are used only when the query's own record is complete. If isQueryComplete
    // answered true without such a record, the whole path is read instead.
    if (!query.loadsAllData() && tracked && tracked->isComplete()) {
      keys = storageEngine_->trackedQueryKeysForQuery(tracked->queryId());
    }
  } else {
    keys = trackedQueryManager_->knownCompleteChildrenAtPath(query.path());
  }
  FNodePtr node = keys ? storageEngine_->serverCacheForKeys(*keys, query.path())
                       : storageEngine_->serverCacheAtPath(query.path());
  return FCacheNode::make(FIndexedNode::indexedNodeWithNode(node, query.index()), complete, keys.has_value());
}

void FPersistenceManager::updateServerCacheWithNode(const FNodePtr& node, const FQuerySpec& query) {
  checkOnQueue();
  if (!storageEngine_) return;
  storageEngine_->updateServerCache(node, query.path(), !query.loadsAllData());
  // Must come before setQueryComplete: a repair during the write leaves the tracked queries not
  // complete, and catching up later could undo the completeness this fresh data has just earned.
  catchUpWithRepairs();
  setQueryComplete(query);
  doPruneCheckAfterServerUpdate();
}

void FPersistenceManager::updateServerCacheWithMerge(const FCompoundWrite& merge, const FPath& path) {
  checkOnQueue();
  if (!storageEngine_) return;
  storageEngine_->updateServerCacheWithMerge(merge, path);
  catchUpWithRepairs();
  doPruneCheckAfterServerUpdate();
}

void FPersistenceManager::applyUserWrite(const FNodePtr& node, const FPath& path) {
  checkOnQueue();
  if (!storageEngine_) return;
  // An active listen at or above the path receives the server's data for it.
  if (trackedQueryManager_->hasActiveDefaultQueryAtPath(path)) return;
  // The false turns merging off: the node replaces everything cached at the path, which is why the
  // path can be recorded as complete afterwards.
  storageEngine_->updateServerCache(node, path, false);
  catchUpWithRepairs();
  trackedQueryManager_->ensureCompleteTrackedQueryAtPath(path);
}

void FPersistenceManager::applyUserMerge(const FCompoundWrite& merge, const FPath& path) {
  checkOnQueue();
  if (!storageEngine_) return;
  merge.enumerateWrites([&](const FPath& relative, const FNodePtr& node, bool*) {
    // Each location is checked against the active listens on its own. For a merge at /a that
    // writes b and c, with a default query active only at /a/b, b is skipped and c is still
    // copied.
    applyUserWrite(node, path.child(relative));
  });
}

// ---- query state

void FPersistenceManager::setQueryComplete(const FQuerySpec& query) {
  checkOnQueue();
  if (!trackedQueryManager_) return;
  if (query.loadsAllData()) {
    trackedQueryManager_->setQueriesCompleteAtPath(query.path());
  } else {
    trackedQueryManager_->setQueryComplete(query);
  }
}

void FPersistenceManager::setQueryActive(const FQuerySpec& query) {
  checkOnQueue();
  if (trackedQueryManager_) trackedQueryManager_->setQueryActive(query);
}

void FPersistenceManager::setQueryInactive(const FQuerySpec& query) {
  checkOnQueue();
  if (trackedQueryManager_) trackedQueryManager_->setQueryInactive(query);
}

void FPersistenceManager::setTrackedQueryKeys(const std::set<std::string>& keys, const FQuerySpec& query) {
  checkOnQueue();
  // This test covers storageEngine_ as well, which is used below without a check of its own.
  if (!trackedQueryManager_) return;
  std::optional<FTrackedQuery> tracked = trackedQueryManager_->findTrackedQuery(query);
  if (!tracked) {
    // Keys stored under any id would belong to another query.
    FFWarn("I-RDB078005", "Trying to set tracked keys for a query that is not tracked: %@",
           query.description());
    return;
  }
  const bool stored = storageEngine_->setTrackedQueryKeys(keys, tracked->queryId());
  catchUpWithRepairs();
  // The manager hears of the keys only if the engine stored them, and after the catch-up, so that
  // it works from the state a repair left behind.
  if (stored) trackedQueryManager_->trackedKeysWereSet(tracked->queryId());
}

void FPersistenceManager::updateTrackedQueryKeysWithAddedKeys(const std::set<std::string>& added,
                                                              const std::set<std::string>& removed,
                                                              const FQuerySpec& query) {
  checkOnQueue();
  if (!trackedQueryManager_) return;
  std::optional<FTrackedQuery> tracked = trackedQueryManager_->findTrackedQuery(query);
  if (!tracked) {
    FFWarn("I-RDB078006", "Trying to update tracked keys for a query that is not tracked: %@",
           query.description());
    return;
  }
  storageEngine_->updateTrackedQueryKeysWithAddedKeys(added, removed, tracked->queryId());
  catchUpWithRepairs();
}

// ---- pruning

void FPersistenceManager::doPruneCheckAfterServerUpdate() {
  ++serverCacheUpdatesSinceLastPruneCheck_;
  // The first server update of each run checks too (under a policy that checks at all): the count
  // is not kept across runs, and runs shorter than the policy's interval would otherwise never
  // measure the cache. Measuring reads no record.
  const bool firstOfRun =
      !sizeCheckedThisRun_ && cachePolicy_->shouldCheckCacheSize(std::numeric_limits<uint64_t>::max());
  // The first update makes the count 1 and passes if the policy accepts the largest possible
  // count. The count then returns to 0 and sizeCheckedThisRun_ is set, so the next update counts
  // as 1 again and needs the policy's yes for that number.
  if (!firstOfRun && !cachePolicy_->shouldCheckCacheSize(serverCacheUpdatesSinceLastPruneCheck_)) return;
  sizeCheckedThisRun_ = true;
  FFLog("I-RDB078001", "Reached prune check threshold. Checking...");
  const auto start = std::chrono::steady_clock::now();
  serverCacheUpdatesSinceLastPruneCheck_ = 0;
  uint64_t size = storageEngine_->serverCacheEstimatedSizeInBytes();
  FFLog("I-RDB078002", "Server cache size: %lu", size);
  bool pruned = true;
  while (pruned &&
         cachePolicy_->shouldPruneCacheWithSize(size, trackedQueryManager_->numberOfPrunableQueries())) {
    FPruneForest::Ptr forest = trackedQueryManager_->pruneOldQueries(*cachePolicy_);
    // A forest without prune marks has to end the loop: the size may still be over the policy's
    // limit, and repeating the round would free nothing.
    pruned = forest->prunesAnything();
    if (pruned) {
      storageEngine_->pruneCache(*forest, FPath::empty());
      catchUpWithRepairs();
    }
    // The new estimate decides on another round. FLevelDBStorageEngine counts deleted records
    // until they are compacted away, so the figure can stay high right after a prune.
    size = storageEngine_->serverCacheEstimatedSizeInBytes();
    FFLog("I-RDB078003", "Cache size after pruning: %lu", size);
  }
  FFLog("I-RDB078004", "Pruning round took %fms",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

} // namespace vod
