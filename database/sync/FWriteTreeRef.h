// FWriteTreeRef: the write tree seen from one location. It shares the tree (not a copy), so it always
// sees the current writes. Handed down the sync points into views and the view processor.
//
// Used only on the database worker queue.
#pragma once

#include "database/model/FIndex.h"
#include "database/model/FIndexedNode.h"
#include "database/model/FNamedNode.h"
#include "database/model/FNode.h"
#include "database/model/FPath.h"

#include <memory>
#include <optional>
#include <string>

namespace vod {

class FCacheNode;
class FWriteTree;

class FWriteTreeRef {
 public:
  FWriteTreeRef(FPath path, std::shared_ptr<const FWriteTree> writeTree);

  const FPath& path() const { return path_; }
  const std::shared_ptr<const FWriteTree>& writeTree() const { return writeTree_; }

  // The visible complete event data here (no writes excluded, hidden writes left out).
  FNodePtr calculateCompleteEventCacheWithCompleteServerCache(const FNodePtr& completeServerCache) const;
  FNodePtr
  calculateCompleteEventChildrenWithCompleteServerChildren(const FNodePtr& completeServerChildren) const;
  FNodePtr calculateEventCacheAfterServerOverwriteWithChildPath(const FPath& childPath,
                                                                const FNodePtr& existingEventSnap,
                                                                const FNodePtr& existingServerSnap) const;
  // The shadowing write at this path extended by `relativePath`.
  FNodePtr shadowingWriteAtPath(const FPath& relativePath) const;
  std::optional<FNamedNode> calculateNextNodeAfterPost(const FNamedNode& post,
                                                       const FNodePtr& completeServerData, bool reverse,
                                                       const FIndex& index,
                                                       const FIndexedNode* indexedServerData = nullptr) const;
  FNodePtr calculateCompleteChild(const std::string& childKey, const FCacheNode& cache) const;
  // A reference for this path extended by `childKey`, over the same tree.
  FWriteTreeRef childWriteTreeRef(const std::string& childKey) const;

 private:
  FPath path_;
  std::shared_ptr<const FWriteTree> writeTree_;
};

} // namespace vod
