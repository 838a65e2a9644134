/*
 * Keeps pending user writes, the server cache and tracked queries in memory, with nothing written
 * to disk. The server cache is one node tree: an update builds a new root from the old one, and
 * the engine then stores that root in serverCache_. Writes and tracked queries sit in maps keyed
 * by id, with the key sets of queries in a map of their own under the same ids. Every operation
 * tests closed_ first; once it is set, changes return false and reads return empty results.
 */
#include "database/persistence/FInMemoryStorageEngine.h"

#include "database/model/FChildrenNode.h"
#include "database/model/FSnapshotUtilities.h"

namespace vod {

namespace {

// `node` at `relative` (below the pruned location) without the leaves the forest prunes.
FNodePtr pruneNode(const FNodePtr& node, const FPath& relative, const FPruneForest& forest) {
  if (node->isLeafNode()) {
    return forest.shouldPruneUnkeptDescendantsAtPath(relative) ? FEmptyNode::emptyNode() : node;
  }
  // Starts as the node itself, so a subtree that loses nothing comes back as the same FNodePtr.
  // The callers rely on that to skip needless updates.
  FNodePtr result = node;
  // Walks the original node while the changes gather in result, so replacing a child does not
  // disturb the enumeration.
  node->enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr& child, bool*) {
    FNodePtr pruned = pruneNode(child, relative.child(FPath(key)), forest);
    if (pruned != child) result = result->updateImmediateChild(key, pruned);
  });
  // A priority is pruned like a leaf found at the path ".priority" below the node. A leaf's own
  // priority needs no such step, as the leaf is kept or dropped whole.
  if (!result->getPriority()->isEmpty() &&
      forest.shouldPruneUnkeptDescendantsAtPath(relative.childFromString(".priority"))) {
    result = result->updatePriority(FEmptyNode::emptyNode());
  }
  return result;
}

} // namespace

FInMemoryStorageEngine::FInMemoryStorageEngine() : serverCache_(FEmptyNode::emptyNode()) {}

bool FInMemoryStorageEngine::saveUserOverwrite(const FNodePtr& node, const FPath& path, int64_t writeId) {
  // Negative ids are refused. Saving under an id already in use replaces the record, whether it
  // was an overwrite or a merge: two saves with id 7 leave only the second.
  if (closed_ || writeId < 0) return false;
  writes_.insert_or_assign(writeId, FWriteRecord(path, node, writeId, true));
  return true;
}

bool FInMemoryStorageEngine::saveUserMerge(const FCompoundWrite& merge, const FPath& path, int64_t writeId) {
  if (closed_ || writeId < 0) return false;
  writes_.insert_or_assign(writeId, FWriteRecord(path, merge, writeId));
  return true;
}

bool FInMemoryStorageEngine::removeUserWrite(int64_t writeId) {
  if (closed_) return false;
  // An unknown id erases nothing and still counts as success.
  writes_.erase(writeId);
  return true;
}

bool FInMemoryStorageEngine::removeAllUserWrites() {
  if (closed_) return false;
  writes_.clear();
  return true;
}

std::vector<FWriteRecord> FInMemoryStorageEngine::userWrites() {
  std::vector<FWriteRecord> records;
  if (closed_) return records;
  for (const auto& [id, record] : writes_) records.push_back(record);
  return records;
}

FNodePtr FInMemoryStorageEngine::serverCacheAtPath(const FPath& path) {
  if (closed_) return FEmptyNode::emptyNode();
  return serverCache_->getChild(path);
}

FNodePtr FInMemoryStorageEngine::serverCacheForKeys(const std::set<std::string>& keys, const FPath& path) {
  FNodePtr node = FEmptyNode::emptyNode();
  if (closed_) return node;
  FNodePtr atPath = serverCache_->getChild(path);
  for (const std::string& key : keys) {
    // A key must name one immediate child, so an empty key or one with a slash is skipped rather
    // than treated as a path.
    if (key.empty() || key.find('/') != std::string::npos) continue;
    node = node->updateImmediateChild(key, atPath->getImmediateChild(key));
  }
  return node;
}

// Without merge the node takes the place of what is at the path; with merge only the children it
// lists are replaced. Over {a:1, b:2}, the node {b:3} gives {b:3} without merge and {a:1, b:3}
// with it.
bool FInMemoryStorageEngine::updateServerCache(const FNodePtr& node, const FPath& path, bool merge) {
  if (closed_) return false;
  if (!merge) {
    serverCache_ = serverCache_->updateChild(path, node);
  } else {
    node->enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr& child, bool*) {
      serverCache_ = serverCache_->updateChild(path.child(FPath(key)), child);
    });
  }
  return true;
}

bool FInMemoryStorageEngine::updateServerCacheWithMerge(const FCompoundWrite& merge, const FPath& path) {
  if (closed_) return false;
  merge.enumerateWrites([&](const FPath& relative, const FNodePtr& node, bool*) {
    // The paths inside the merge are relative, so each is joined to `path` before the update.
    serverCache_ = serverCache_->updateChild(path.child(relative), node);
  });
  return true;
}

uint64_t FInMemoryStorageEngine::serverCacheEstimatedSizeInBytes() const {
  if (closed_ || serverCache_->isEmpty()) return 0;
  return FSnapshotUtilities::estimateSerializedNodeSize(*serverCache_);
}

bool FInMemoryStorageEngine::pruneCache(const FPruneForest& forest, const FPath& path) {
  if (closed_) return false;
  FNodePtr atPath = serverCache_->getChild(path);
  // The forest's paths count from the pruned location, so the walk starts at the empty path and
  // not at `path`.
  FNodePtr pruned = pruneNode(atPath, FPath::empty(), forest);
  if (pruned != atPath) serverCache_ = serverCache_->updateChild(path, pruned);
  return true;
}

std::vector<FTrackedQuery> FInMemoryStorageEngine::loadTrackedQueries() {
  std::vector<FTrackedQuery> queries;
  if (closed_) return queries;
  for (const auto& [id, query] : trackedQueries_) queries.push_back(query);
  return queries;
}

bool FInMemoryStorageEngine::removeTrackedQuery(uint64_t queryId) {
  if (closed_) return false;
  trackedQueries_.erase(queryId);
  // The key set goes with its query, so a query saved later under the same id does not inherit old
  // keys.
  trackedKeys_.erase(queryId);
  return true;
}

bool FInMemoryStorageEngine::saveTrackedQuery(const FTrackedQuery& query) {
  if (closed_) return false;
  trackedQueries_.insert_or_assign(query.queryId(), query);
  return true;
}

bool FInMemoryStorageEngine::setTrackedQueryKeys(const std::set<std::string>& keys, uint64_t queryId) {
  if (closed_) return false;
  trackedKeys_[queryId] = keys;
  return true;
}

bool FInMemoryStorageEngine::updateTrackedQueryKeysWithAddedKeys(const std::set<std::string>& added,
                                                                 const std::set<std::string>& removed,
                                                                 uint64_t queryId) {
  if (closed_) return false;
  // Creates an empty set for an id without one, so the first update needs no setTrackedQueryKeys()
  // before it.
  std::set<std::string>& keys = trackedKeys_[queryId];
  // Removal comes first, so a key in both sets ends up present: {a, b} with b and c added and a
  // and b removed becomes {b, c}.
  for (const std::string& key : removed) keys.erase(key);
  keys.insert(added.begin(), added.end());
  return true;
}

std::set<std::string> FInMemoryStorageEngine::trackedQueryKeysForQuery(uint64_t queryId) {
  if (closed_) return {};
  auto it = trackedKeys_.find(queryId);
  // An id without stored keys and one with an empty set give the same answer.
  return it == trackedKeys_.end() ? std::set<std::string>() : it->second;
}

} // namespace vod
