// FInMemoryStorageEngine: a storage engine that keeps everything in memory, for tests. The sync
// engine's tests run the real persistence manager over it, and tests that need a failing or
// observed store wrap it. Nothing survives the object; it has no on-disk form.
//
// It follows the FStorageEngine contract as FLevelDBStorageEngine does, with two simplifications:
// the size estimate is FSnapshotUtilities::estimateSerializedNodeSize of the whole cache (0 when
// empty) rather than bytes on disk, and pruning decides per leaf node (a leaf and its priority
// together) rather than per stored key.
//
// Thread safety: not safe for concurrent use; one thread (the worker queue) at a time.
#pragma once

#include "database/persistence/FStorageEngine.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vod {

class FInMemoryStorageEngine : public FStorageEngine {
 public:
  FInMemoryStorageEngine();

  void close() override { closed_ = true; }
  bool isClosed() const { return closed_; }

  bool saveUserOverwrite(const FNodePtr& node, const FPath& path, int64_t writeId) override;
  bool saveUserMerge(const FCompoundWrite& merge, const FPath& path, int64_t writeId) override;
  bool removeUserWrite(int64_t writeId) override;
  bool removeAllUserWrites() override;
  std::vector<FWriteRecord> userWrites() override;

  FNodePtr serverCacheAtPath(const FPath& path) override;
  FNodePtr serverCacheForKeys(const std::set<std::string>& keys, const FPath& path) override;
  bool updateServerCache(const FNodePtr& node, const FPath& path, bool merge) override;
  bool updateServerCacheWithMerge(const FCompoundWrite& merge, const FPath& path) override;
  uint64_t serverCacheEstimatedSizeInBytes() const override;
  bool pruneCache(const FPruneForest& forest, const FPath& path) override;

  std::vector<FTrackedQuery> loadTrackedQueries() override;
  bool removeTrackedQuery(uint64_t queryId) override;
  bool saveTrackedQuery(const FTrackedQuery& query) override;
  bool setTrackedQueryKeys(const std::set<std::string>& keys, uint64_t queryId) override;
  bool updateTrackedQueryKeysWithAddedKeys(const std::set<std::string>& added,
                                           const std::set<std::string>& removed, uint64_t queryId) override;
  std::set<std::string> trackedQueryKeysForQuery(uint64_t queryId) override;

  // The whole server cache as one node (for assertions).
  const FNodePtr& serverCache() const { return serverCache_; }

 private:
  bool closed_ = false;
  std::map<int64_t, FWriteRecord> writes_;
  FNodePtr serverCache_;
  std::map<uint64_t, FTrackedQuery> trackedQueries_;
  std::map<uint64_t, std::set<std::string>> trackedKeys_;
};

} // namespace vod
