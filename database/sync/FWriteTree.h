// FWriteTree: the app's pending user writes (sets and updates applied locally and not yet
// acknowledged or reverted by the server), in the order they were made, and the precomputed
// compound write of the visible ones. It answers what observers must see at any location: the
// server's data with the pending writes laid over it, later writes winning.
//
// Owned by the sync tree through a std::shared_ptr (references made by childWritesForPath() share
// it). Used only on the database worker queue; nothing is locked.
#pragma once

#include "database/model/FCompoundWrite.h"
#include "database/model/FIndex.h"
#include "database/model/FIndexedNode.h"
#include "database/model/FNamedNode.h"
#include "database/model/FNode.h"
#include "database/model/FPath.h"
#include "database/sync_types/FWriteRecord.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vod {

class FCacheNode;
class FWriteTreeRef;
using FWriteRecordPtr = std::shared_ptr<const FWriteRecord>;

class FWriteTree : public std::enable_shared_from_this<FWriteTree> {
 public:
  using RecordFilter = std::function<bool(const FWriteRecord&)>;
  // The pending writes in the order they were made (writes are acknowledged mostly from the front).
  using Writes = std::deque<FWriteRecordPtr>;
  using Tree = FCompoundWrite::Tree;

  FWriteTree();
  FWriteTree(const FWriteTree&) = delete;
  FWriteTree& operator=(const FWriteTree&) = delete;

  // A reference to this tree as seen from `path`. REQUIRES: this tree is owned by a shared_ptr.
  FWriteTreeRef childWritesForPath(const FPath& path) const;

  // Appends a set; a visible one is laid over visibleWrites(). Ids are not checked for order.
  void addOverwriteAtPath(const FPath& path, const FNodePtr& newData, int64_t writeId, bool isVisible);
  // Appends an update (always visible) and lays it over visibleWrites().
  void addMergeAtPath(const FPath& path, const FCompoundWrite& changedChildren, int64_t writeId);

  // The first record with `writeId`, or nullptr.
  FWriteRecordPtr writeForId(int64_t writeId) const;
  // Removes the write and brings visibleWrites() up to date. Answers whether the visible data may
  // have changed (false when a later write covered it entirely, when it was hidden, and when no
  // write with that id is pending, in which case nothing changes).
  bool removeWriteId(int64_t writeId);
  // Forgets every write; answers the records that were pending, in order.
  std::vector<FWriteRecordPtr> removeAllWrites();

  // The complete data observers see at `path` over `completeServerCache` (nullptr when the server
  // data there is not complete); nullptr when it cannot be known. `excludeWriteIds` (nullopt for
  // none) leaves writes out and `includeHiddenWrites` lays hidden sets over as well (transactions).
  FNodePtr calculateCompleteEventCacheAtPath(const FPath& path, const FNodePtr& completeServerCache,
                                             const std::optional<std::vector<int64_t>>& excludeWriteIds,
                                             bool includeHiddenWrites) const;
  // A children node (no priority) of every child of `path` whose complete data is known: the server
  // children with the writes applied, and the children the writes give completely.
  FNodePtr calculateCompleteEventChildrenAtPath(const FPath& path,
                                                const FNodePtr& completeServerChildren) const;
  // The new event data at path/childPath after the server replaced data there (taken from
  // `existingServerSnap`, the server node at `path`); nullptr when a write shadows it.
  FNodePtr calculateEventCacheAfterServerOverwriteAtPath(const FPath& path, const FPath& childPath,
                                                         const FNodePtr& existingEventSnap,
                                                         const FNodePtr& existingServerSnap) const;
  // The complete data of child `childKey` of `path` over the server cache `cache`; nullptr when
  // unknown.
  FNodePtr calculateCompleteChildAtPath(const FPath& path, const std::string& childKey,
                                        const FCacheNode& cache) const;
  // The node visible writes give `path` completely, or nullptr.
  FNodePtr shadowingWriteAtPath(const FPath& path) const;
  // The same at `path` extended by `relativePath`, without building the joined path unless a write
  // lies above its end.
  FNodePtr shadowingWriteAtPath(const FPath& path, const FPath& relativePath) const;
  // The child of `path` that follows `post` under `index` (before it when `reverse`), over
  // `completeServerData` with the writes applied; nullopt when there is none or the data is unknown.
  // `indexedServerData`, when given, is `completeServerData` indexed (by any index): with no write
  // at or below `path` and the same index, the answer comes from its sorted posts in O(log n).
  std::optional<FNamedNode> calculateNextNodeAfterPost(const FNamedNode& post, const FPath& path,
                                                       const FNodePtr& completeServerData, bool reverse,
                                                       const FIndex& index,
                                                       const FIndexedNode* indexedServerData = nullptr) const;
  // Whether `record` sets `path` completely.
  static bool record(const FWriteRecord& record, const FPath& containsPath);
  // Recomputes visibleWrites() from the list.
  void resetTree();
  // The records accepted by `filter` layered in list order as seen from `treeRoot`.
  static FCompoundWrite layerTreeFromWrites(const Writes& writes, const RecordFilter& filter,
                                            const FPath& treeRoot);
  static FCompoundWrite layerTreeFromWrites(const std::vector<FWriteRecordPtr>& writes,
                                            const RecordFilter& filter, const FPath& treeRoot);
  // Accepts every visible record. Made once.
  static const RecordFilter& defaultFilter();

  const Writes& allWrites() const { return allWrites_; }
  const FCompoundWrite& visibleWrites() const { return visibleWrites_; }

 private:
  // How many visible writes sit at each location and below it, so that removing a write that no
  // other visible write touches (at, above or below its path) needs no walk of the list.
  struct PathCount {
    std::unordered_map<std::string, std::unique_ptr<PathCount>> children;
    size_t here = 0;  // visible writes at exactly this location
    size_t total = 0; // ... at this location or below it
  };
  void countVisiblePath(const FPath& path);
  // Uncounts a write at `path`; answers whether any write still counted lies at, above or below it.
  bool uncountVisiblePath(const FPath& path);

  Writes allWrites_;
  FCompoundWrite visibleWrites_;
  PathCount visiblePaths_;
};

} // namespace vod
