/*
 * Binds a location to a shared write tree, so that callers below it need not pass the full path.
 * The calculations hold no logic of their own: each hands the stored path to the matching tree
 * method, and moving down a level makes a new reference over the same tree.
 */
#include "database/sync/FWriteTreeRef.h"

#include "database/sync/FWriteTree.h"

namespace vod {

// Holding a shared_ptr keeps the tree alive as long as the reference. It must not be null, since
// the calculations dereference it without a test.
FWriteTreeRef::FWriteTreeRef(FPath path, std::shared_ptr<const FWriteTree> writeTree)
    : path_(std::move(path)), writeTree_(std::move(writeTree)) {}

FNodePtr
FWriteTreeRef::calculateCompleteEventCacheWithCompleteServerCache(const FNodePtr& completeServerCache) const {
  return writeTree_->calculateCompleteEventCacheAtPath(path_, completeServerCache, std::nullopt, false);
}

FNodePtr FWriteTreeRef::calculateCompleteEventChildrenWithCompleteServerChildren(
    const FNodePtr& completeServerChildren) const {
  return writeTree_->calculateCompleteEventChildrenAtPath(path_, completeServerChildren);
}

FNodePtr FWriteTreeRef::calculateEventCacheAfterServerOverwriteWithChildPath(
    const FPath& childPath, const FNodePtr& existingEventSnap, const FNodePtr& existingServerSnap) const {
  return writeTree_->calculateEventCacheAfterServerOverwriteAtPath(path_, childPath, existingEventSnap,
                                                                   existingServerSnap);
}

FNodePtr FWriteTreeRef::shadowingWriteAtPath(const FPath& relativePath) const {
  // Passes the two paths apart so that the tree can walk them in turn without joining them first.
  return writeTree_->shadowingWriteAtPath(path_, relativePath);
}

std::optional<FNamedNode>
FWriteTreeRef::calculateNextNodeAfterPost(const FNamedNode& post, const FNodePtr& completeServerData,
                                          bool reverse, const FIndex& index,
                                          const FIndexedNode* indexedServerData) const {
  return writeTree_->calculateNextNodeAfterPost(post, path_, completeServerData, reverse, index,
                                                indexedServerData);
}

FNodePtr FWriteTreeRef::calculateCompleteChild(const std::string& childKey, const FCacheNode& cache) const {
  return writeTree_->calculateCompleteChildAtPath(path_, childKey, cache);
}

FWriteTreeRef FWriteTreeRef::childWriteTreeRef(const std::string& childKey) const {
  // Only the path grows: from /a, key b gives /a/b. Writes added later show through both
  // references.
  return FWriteTreeRef(path_.child(FPath(childKey)), writeTree_);
}

} // namespace vod
