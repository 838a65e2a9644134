/*
 * Keeps the pending writes in two forms that must stay in step: the ordered list of records, and
 * one compound write with the visible ones folded together. Adding a visible write appends its
 * record, folds it in and counts its path; removing one uncounts the path, which tells whether the
 * fold can be trimmed in place or must be rebuilt from the list. Reads look in the fold for a
 * write at or above the location, which answers alone, and otherwise apply the writes below it to
 * the server data passed in. Only a read that excludes ids or asks for hidden writes layers the
 * list afresh.
 */
#include "database/sync/FWriteTree.h"

#include "database/model/FChildrenNode.h"
#include "database/sync/FWriteTreeRef.h"
#include "database/sync_types/FCacheNode.h"

#include <algorithm>
#include <iterator>

namespace vod {
namespace {

// Folds the accepted records from first to last, so where two writes meet the later one is laid
// over the earlier. A template because the pending list is a deque while callers may also pass a
// vector. Records whose path is neither above, at nor below treeRoot add nothing.
template <typename Records>
FCompoundWrite layerWrites(const Records& writes, const FWriteTree::RecordFilter& filter,
                           const FPath& treeRoot) {
  FCompoundWrite result = FCompoundWrite::emptyWrite();
  for (const FWriteRecordPtr& record : writes) {
    if (!filter(*record)) continue;
    const FPath& writePath = record->path();
    if (record->isOverwrite()) {
      if (treeRoot.contains(writePath)) {
        result = result.addWrite(record->overwrite(), FPath::relativePathFrom(treeRoot, writePath));
      } else if (writePath.contains(treeRoot)) {
        // A set above the root matters only through the part of its node that lies at the root.
        // With treeRoot /a/b and a set at /a, the node's child b is written at the empty path,
        // replacing all that was layered so far.
        result = result.addWrite(record->overwrite()->getChild(FPath::relativePathFrom(writePath, treeRoot)),
                                 FPath::empty());
      }
    } else {
      if (treeRoot.contains(writePath)) {
        result = result.addCompoundWrite(*record->merge(), FPath::relativePathFrom(treeRoot, writePath));
      } else if (writePath.contains(treeRoot)) {
        FPath relative = FPath::relativePathFrom(writePath, treeRoot);
        if (relative.isEmpty()) {
          result = result.addCompoundWrite(*record->merge(), FPath::empty());
        } else if (FNodePtr child = record->merge()->completeNodeAtPath(relative)) {
          result = result.addWrite(child, FPath::empty());
        }
      }
    }
  }
  return result;
}

// The key at `index` of `first` followed by `second`.
const std::string& keyAt(const FPath& first, const FPath& second, size_t index) {
  return index < first.length() ? first.at(index) : second.at(index - first.length());
}

// Walks the visible writes down `first` followed by `second` without joining the two: answers the
// subtree at the end of the walk (nullptr when the walk leaves the tree), or sets `depth` to the
// number of keys that lead to a write at or above the end (the write nearest the root) and answers
// that node of the tree.
const FCompoundWrite::Tree* walkWrites(const FCompoundWrite::Tree& root, const FPath& first,
                                       const FPath& second, size_t& depth, bool& written) {
  // For first /a, second b/c and a write at /a/b, the walk stops with depth 2 out of a length of
  // 3, leaving c as the part that lies inside the written node.
  const size_t length = first.length() + second.length();
  const FCompoundWrite::Tree* node = &root;
  for (depth = 0;; ++depth) {
    // The value is tested before the length, so a write exactly at the end counts as written too,
    // with depth equal to length.
    if (node->value()) {
      written = true;
      return node;
    }
    if (depth == length) break;
    const FCompoundWrite::Tree::Ptr* child = node->children().get(keyAt(first, second, depth));
    // This exit leaves written as the caller set it, so callers must start it at false.
    if (!child) return nullptr;
    node = child->get();
  }
  written = false;
  return node;
}

} // namespace

FWriteTree::FWriteTree() : visibleWrites_(FCompoundWrite::emptyWrite()) {}

FWriteTreeRef FWriteTree::childWritesForPath(const FPath& path) const {
  // shared_from_this() throws std::bad_weak_ptr unless a shared_ptr already owns this tree, so a
  // tree on the stack cannot hand out references.
  return FWriteTreeRef(path, shared_from_this());
}

void FWriteTree::addOverwriteAtPath(const FPath& path, const FNodePtr& newData, int64_t writeId,
                                    bool isVisible) {
  // The record's constructor throws on a null node before anything is appended, so a rejected
  // write leaves the list, the fold and the counts as they were.
  allWrites_.push_back(std::make_shared<const FWriteRecord>(path, newData, writeId, isVisible));
  if (isVisible) {
    visibleWrites_ = visibleWrites_.addWrite(newData, path);
    // Hidden writes are not counted, and removeWriteId() uncounts only visible ones. The two
    // conditions must match or the counts drift.
    countVisiblePath(path);
  }
}

void FWriteTree::addMergeAtPath(const FPath& path, const FCompoundWrite& changedChildren, int64_t writeId) {
  allWrites_.push_back(std::make_shared<const FWriteRecord>(path, changedChildren, writeId));
  visibleWrites_ = visibleWrites_.addCompoundWrite(changedChildren, path);
  // An update is counted once, at its own path and not at each path it changes. Its changes all
  // lie at or below that path, so the count still reveals every write that could meet it, though
  // it may also flag one that does not.
  countVisiblePath(path);
}

// Raises total on each location from the root down to the path, and here only at its end. After
// counting /a and /a/b the root has total 2, a has total 2 and here 1, and b has total 1 and here
// 1.
void FWriteTree::countVisiblePath(const FPath& path) {
  PathCount* node = &visiblePaths_;
  ++node->total;
  for (size_t i = 0, length = path.length(); i < length; ++i) {
    std::unique_ptr<PathCount>& child = node->children[path.at(i)];
    if (!child) child = std::make_unique<PathCount>();
    node = child.get();
    ++node->total;
  }
  ++node->here;
}

// The path must have been counted before, because the child lookup is dereferenced without a test.
// Taking /a/b out of counts for /a and /a/b lowers the root and a to total 1, notes the write at a
// as touching, erases b and answers true.
bool FWriteTree::uncountVisiblePath(const FPath& path) {
  PathCount* node = &visiblePaths_;
  --node->total;
  bool touched = false;
  for (size_t i = 0, length = path.length(); i < length; ++i) {
    if (node->here > 0) touched = true; // a write above the path
    auto found = node->children.find(path.at(i));
    // Erasing the child frees its whole branch, so the counts hold only locations with a visible
    // write at or below them. Nothing is left further down, so only writes already met above the
    // path can touch it.
    if (--found->second->total == 0) {
      node->children.erase(found); // nothing counted below any more
      return touched;
    }
    node = found->second.get();
  }
  --node->here;
  return touched || node->total > 0; // a write at or below the path
}

FWriteRecordPtr FWriteTree::writeForId(int64_t writeId) const {
  for (const FWriteRecordPtr& record : allWrites_) {
    if (record->writeId() == writeId) return record;
  }
  return nullptr;
}

// A set covers containsPath when it lies at or above it. For an update each written path is tested
// alone: an update at /a writing b and c covers /a/b/x, but not /a, even if a has no other
// children.
bool FWriteTree::record(const FWriteRecord& record, const FPath& containsPath) {
  if (record.isOverwrite()) return record.path().contains(containsPath);
  bool found = false;
  record.merge()->enumerateWrites([&](const FPath& relativePath, const FNodePtr&, bool* stop) {
    if (record.path().child(relativePath).contains(containsPath)) {
      found = true;
      *stop = true;
    }
  });
  return found;
}

bool FWriteTree::removeWriteId(int64_t writeId) {
  auto found = std::find_if(allWrites_.begin(), allWrites_.end(),
                            [&](const FWriteRecordPtr& record) { return record->writeId() == writeId; });
  // A write that is not pending (already acknowledged, or dropped by a purge) changes nothing.
  if (found == allWrites_.end()) return false;
  // After the erase this index is that of the first write made later than the removed one, so j >=
  // index below means later and j < index means earlier.
  const size_t index = static_cast<size_t>(found - allWrites_.begin());
  // The list may hold the last reference to the record, so this copy keeps it alive past the
  // erase.
  FWriteRecordPtr removed = *found;
  allWrites_.erase(found);

  bool shown = removed->visible();
  bool overlap = false;
  // Only a visible write at, above or below the removed one can cover it or be folded with it;
  // when there is none, the list need not be walked.
  bool touched = shown && uncountVisiblePath(removed->path());
  // Walks from the newest write back. Take sets at /a, then /a/b, then /a again: removing the
  // second meets the last one first, which covers it, so the fold stays as it is and the answer is
  // false. Without that last set, the first /a counts as overlap and forces a rebuild.
  for (size_t j = allWrites_.size(); touched && shown && j-- > 0;) {
    if (overlap && j < index) break; // only later writes can still shadow the removed one
    const FWriteRecord& current = *allWrites_[j];
    if (!current.visible()) continue;
    if (j >= index && record(current, removed->path())) {
      // A later write covers the removed one entirely.
      shown = false;
    } else if (removed->path().contains(current.path()) || current.path().contains(removed->path())) {
      // A write at, below or above the removed one: the compound write may hold the two folded into
      // one node, so it must be rebuilt.
      overlap = true;
    }
  }
  if (!shown) return false;
  if (overlap) {
    resetTree();
    return true;
  }
  if (removed->isOverwrite()) {
    // No other visible write touches this path here, so cutting it out of the fold cannot lose
    // another write's data. The fold is moved into the call and assigned back at once.
    visibleWrites_ = std::move(visibleWrites_).removeWriteAtPath(removed->path());
  } else {
    removed->merge()->enumerateWrites([&](const FPath& relativePath, const FNodePtr&, bool*) {
      visibleWrites_ = std::move(visibleWrites_).removeWriteAtPath(removed->path().child(relativePath));
    });
  }
  return true;
}

std::vector<FWriteRecordPtr> FWriteTree::removeAllWrites() {
  std::vector<FWriteRecordPtr> purged(std::make_move_iterator(allWrites_.begin()),
                                      std::make_move_iterator(allWrites_.end()));
  allWrites_.clear();
  visibleWrites_ = FCompoundWrite::emptyWrite();
  // The counts must be emptied together with the fold, since removeWriteId() relies on them to
  // skip the list.
  visiblePaths_ = PathCount();
  return purged;
}

FNodePtr
FWriteTree::calculateCompleteEventCacheAtPath(const FPath& path, const FNodePtr& completeServerCache,
                                              const std::optional<std::vector<int64_t>>& excludeWriteIds,
                                              bool includeHiddenWrites) const {
  // The common case, answered from the fold alone. With no write at or below the path the server
  // cache is returned as given, null included; with only partial writes and no server data the
  // result is unknown, hence null.
  if (!excludeWriteIds && !includeHiddenWrites) {
    if (FNodePtr shadowing = visibleWrites_.completeNodeAtPath(path)) return shadowing;
    FCompoundWrite merge = visibleWrites_.childCompoundWriteAtPath(path);
    if (merge.isEmpty()) return completeServerCache;
    if (!completeServerCache && !merge.hasCompleteWriteAtPath(FPath::empty())) return nullptr;
    return merge.applyToNode(completeServerCache ? completeServerCache : FEmptyNode::emptyNode());
  }
  // When no visible write reaches this path, leaving some of them out cannot change anything, so
  // the list is not walked. Hidden writes are absent from the fold, so this shortcut cannot be
  // taken when they are wanted.
  if (!includeHiddenWrites) {
    FCompoundWrite merge = visibleWrites_.childCompoundWriteAtPath(path);
    if (merge.isEmpty()) return completeServerCache;
    if (!completeServerCache && !merge.hasCompleteWriteAtPath(FPath::empty())) return nullptr;
  }
  auto filter = [&](const FWriteRecord& record) {
    if (!record.visible() && !includeHiddenWrites) return false;
    if (excludeWriteIds && std::find(excludeWriteIds->begin(), excludeWriteIds->end(), record.writeId()) !=
                               excludeWriteIds->end()) {
      return false;
    }
    // Keeps writes on the same branch as the path, in either direction; siblings cannot affect it.
    return record.path().contains(path) || path.contains(record.path());
  };
  FCompoundWrite merge = layerTreeFromWrites(allWrites_, filter, path);
  return merge.applyToNode(completeServerCache ? completeServerCache : FEmptyNode::emptyNode());
}

FNodePtr FWriteTree::calculateCompleteEventChildrenAtPath(const FPath& path,
                                                          const FNodePtr& completeServerChildren) const {
  const FNodePtr& empty = FEmptyNode::emptyNode();
  if (FNodePtr top = visibleWrites_.completeNodeAtPath(path)) {
    // Every child of the written node, without its priority; a leaf has none.
    return top->isLeafNode() ? empty : top->updatePriority(empty);
  }
  FCompoundWrite merge = visibleWrites_.childCompoundWriteAtPath(path);
  if (merge.isEmpty()) {
    if (!completeServerChildren || completeServerChildren->isLeafNode()) return empty;
    return completeServerChildren->updatePriority(empty);
  }
  FNodePtr result = empty;
  if (completeServerChildren) {
    completeServerChildren->enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr& child,
                                                            bool*) {
      result =
          result->updateImmediateChild(key, merge.childCompoundWriteAtPath(FPath(key)).applyToNode(child));
    });
  }
  // Adds children the writes supply in full even if the server data lacks them. With server child
  // x and a set at child y, the result holds both x and y.
  for (const FNamedNode& written : merge.completeChildren()) {
    result = result->updateImmediateChild(written.name, written.node);
  }
  return result;
}

FNodePtr FWriteTree::calculateEventCacheAfterServerOverwriteAtPath(const FPath& path, const FPath& childPath,
                                                                   const FNodePtr& /*existingEventSnap*/,
                                                                   const FNodePtr& existingServerSnap) const {
  // One walk down path/childPath answers both whether a write shadows the location and the writes
  // below it.
  size_t depth = 0;
  bool written = false;
  const Tree* below = walkWrites(*visibleWrites_.writeTree(), path, childPath, depth, written);
  if (written) return nullptr;
  FNodePtr child = existingServerSnap->getChild(childPath);
  // A null subtree means the walk left the tree, so no write lies at or below the location and the
  // server's child stands unchanged.
  if (!below || below->isEmpty()) return child;
  return FCompoundWrite::applySubtreeWrite(below->shared_from_this(), FPath::empty(), child);
}

FNodePtr FWriteTree::calculateCompleteChildAtPath(const FPath& path, const std::string& childKey,
                                                  const FCacheNode& cache) const {
  FPath childPath = path.child(FPath(childKey));
  if (FNodePtr shadowing = visibleWrites_.completeNodeAtPath(childPath)) return shadowing;
  // Without a shadowing write the answer rests on the server's child, so it is unknown unless the
  // cache holds that child completely.
  if (!cache.isCompleteForChild(childKey)) return nullptr;
  FCompoundWrite merge = visibleWrites_.childCompoundWriteAtPath(childPath);
  FNodePtr serverChild = cache.node()->getImmediateChild(childKey);
  return merge.isEmpty() ? serverChild : merge.applyToNode(serverChild);
}

FNodePtr FWriteTree::shadowingWriteAtPath(const FPath& path) const {
  return visibleWrites_.completeNodeAtPath(path);
}

FNodePtr FWriteTree::shadowingWriteAtPath(const FPath& path, const FPath& relativePath) const {
  size_t depth = 0;
  bool written = false;
  const Tree* node = walkWrites(*visibleWrites_.writeTree(), path, relativePath, depth, written);
  if (!written) return nullptr;
  const FNodePtr& write = *node->value();
  const size_t length = path.length() + relativePath.length();
  if (depth == length) return write;
  FPath full = path.child(relativePath);
  // The path may begin partway into its pieces, so depth is counted from its first piece. With
  // path /a, relative path b/c and the write at /a/b, only c is looked up inside the written node.
  const auto start = static_cast<size_t>(full.pieceNum());
  return write->getChild(FPath(full.pieces(), start + depth, start + length));
}

std::optional<FNamedNode>
FWriteTree::calculateNextNodeAfterPost(const FNamedNode& post, const FPath& path,
                                       const FNodePtr& completeServerData, bool reverse, const FIndex& index,
                                       const FIndexedNode* indexedServerData) const {
  FCompoundWrite merge = visibleWrites_.childCompoundWriteAtPath(path);
  // The sorted index can answer only if it was built over this very node, compared by pointer, and
  // for the same index; a write at or below the path could change the order or the children.
  if (merge.isEmpty() && completeServerData && indexedServerData &&
      indexedServerData->node() == completeServerData && indexedServerData->hasIndex(index)) {
    return indexedServerData->childAfterPost(post, reverse);
  }
  FNodePtr toIterate = merge.rootWrite();
  if (!toIterate) {
    if (!completeServerData) return std::nullopt;
    toIterate = merge.isEmpty() ? completeServerData : merge.applyToNode(completeServerData);
  }
  return FIndexedNode::childAfterPostByScan(*toIterate, index, post, reverse);
}

void FWriteTree::resetTree() {
  // Leaves the path counts alone, so they must already match the list. removeWriteId() uncounts
  // and erases the record before it calls this.
  visibleWrites_ = layerTreeFromWrites(allWrites_, defaultFilter(), FPath::empty());
}

FCompoundWrite FWriteTree::layerTreeFromWrites(const Writes& writes, const RecordFilter& filter,
                                               const FPath& treeRoot) {
  return layerWrites(writes, filter, treeRoot);
}

FCompoundWrite FWriteTree::layerTreeFromWrites(const std::vector<FWriteRecordPtr>& writes,
                                               const RecordFilter& filter, const FPath& treeRoot) {
  return layerWrites(writes, filter, treeRoot);
}

const FWriteTree::RecordFilter& FWriteTree::defaultFilter() {
  static const RecordFilter filter = [](const FWriteRecord& record) { return record.visible(); };
  return filter;
}

} // namespace vod
