#include "database/persistence/FStorageRecords.h"

#include "database/model/FChildrenNode.h"
#include "database/model/FLeafNode.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/model/FUtilities.h"
#include "database/persistence/APLevelDB.h"
#include "database/persistence/FPruneForest.h"
#include "database/persistence/FServerCacheReader.h"
#include "database/persistence/FStorageLayout.h"
#include "database/persistence/FTrackedQuery.h"
#include "platform/text/Json.h"
#include "platform/text/Strings.h"

#include <algorithm>

namespace vod {

namespace {

using RecordsStopwatch = FStorageStopwatch;

// Parses a stored JSON object; the failure text names what is wrong.
Result<Value> parseRecord(std::string_view bytes) {
  Result<Value> parsed = parseJson(bytes);
  if (!parsed.ok()) return parsed;
  if (!parsed.value().isDictionary()) {
    return Result<Value>(Error(kCocoaErrorDomain, kCorruptDataErrorCode,
                               Dictionary{{kDebugDescriptionKey, Value("the record is not an object")}}));
  }
  return parsed;
}

} // namespace

FStorageRecords::FStorageRecords(std::shared_ptr<APLevelDB> writesDB,
                                 std::shared_ptr<APLevelDB> serverCacheDB)
    : writesDB_(std::move(writesDB)), serverCacheDB_(std::move(serverCacheDB)) {}

void FStorageRecords::close() {
  if (serverCacheDB_) serverCacheDB_->close();
  serverCacheDB_.reset();
  if (writesDB_) writesDB_->close();
  writesDB_.reset();
}

std::optional<uint64_t> FStorageRecords::idValue(const Value* value) {
  if (!value) return std::nullopt;
  if (value->type() == Value::Type::UInt) return value->asUInt64();
  if (value->type() == Value::Type::Int) {
    if (value->asInt64() < 0) return std::nullopt;
    return static_cast<uint64_t>(value->asInt64());
  }
  return std::nullopt;
}

Error FStorageRecords::shapeError(const char* what) {
  return Error(kCocoaErrorDomain, kCorruptDataErrorCode, Dictionary{{kDebugDescriptionKey, Value(what)}});
}

std::string FStorageRecords::describeBytes(std::string_view bytes) {
  std::string text(bytes.substr(0, 256));
  if (bytes.size() > 256) text += "...";
  return text;
}

void FStorageRecords::discardUserWriteRecord(const std::string& key) {
  if (writesDB_) writesDB_->removeKey(key);
}

void FStorageRecords::discardTrackedQueryRecord(const std::string& key) {
  if (serverCacheDB_) serverCacheDB_->removeKey(key);
}

// ---------------------------------------------------------------------------------------------
// Pending writes

bool FStorageRecords::saveUserWriteRecord(const char* member, const Value& data, const FPath& path,
                                          uint64_t writeId) {
  if (!writesDB_) return false;
  Dictionary record;
  record.set("id", Value(writeId));
  record.set("path", path.toStringWithTrailingSlash());
  record.set(member, data);
  Result<std::string> json = writeJson(Value(std::move(record)));
  if (!json.ok()) {
    FFWarn("I-RDB076039", "Failed to save write %lu on disk: %@", writeId, json.error());
    return false;
  }
  if (!writesDB_->setData(json.value(), FStorageLayout::writeKey(writeId))) {
    FFWarn("I-RDB076039", "Failed to save write %lu on disk: %@", writeId, "the database refused the write");
    return false;
  }
  return true;
}

bool FStorageRecords::saveUserOverwriteValue(const Value& exportedNode, const FPath& path, uint64_t writeId) {
  return saveUserWriteRecord("o", exportedNode, path, writeId);
}

bool FStorageRecords::saveUserMergeValue(const Value& exportedMerge, const FPath& path, uint64_t writeId) {
  return saveUserWriteRecord("m", exportedMerge, path, writeId);
}

bool FStorageRecords::removeUserWrite(int64_t writeId) {
  if (!writesDB_ || writeId < 0) return false;
  if (!writesDB_->removeKey(FStorageLayout::writeKey(writeId))) {
    FFWarn("I-RDB076040", "Failed to remove write %lu on disk!", writeId);
    return false;
  }
  return true;
}

bool FStorageRecords::removeAllUserWrites() {
  if (!writesDB_) return false;
  RecordsStopwatch watch;
  auto batch = writesDB_->beginWriteBatch();
  uint64_t count = 0;
  writesDB_->enumerateKeys([&](std::string_view key, bool*) {
    batch->removeKey(key);
    ++count;
  });
  if (!batch->commit()) {
    FFWarn("I-RDB076010", "Failed to remove all users writes on disk!");
    return false;
  }
  FFLog("I-RDB076011", "Removed %lu writes in %fms", count, watch.elapsedMs());
  return true;
}

std::vector<FStoredUserWrite> FStorageRecords::storedUserWrites() {
  std::vector<FStoredUserWrite> writes;
  if (!writesDB_) return writes;
  RecordsStopwatch watch;
  std::vector<std::string> damaged;
  writesDB_->enumerateKeysAndValuesAsData([&](std::string_view key, std::string_view bytes, bool*) {
    Result<Value> parsed = parseRecord(bytes);
    OptionalError problem;
    if (!parsed.ok()) {
      problem = parsed.error();
    } else {
      const Value& record = parsed.value();
      std::optional<uint64_t> id = idValue(record.find("id"));
      const Value* path = record.find("path");
      const Value* merge = record.find("m");
      const Value* overwrite = record.find("o");
      if (!id) {
        problem = shapeError("\"id\" is not a write id");
      } else if (!path || !path->isString()) {
        problem = shapeError("\"path\" is not a string");
      } else if (merge && !merge->isDictionary()) {
        problem = shapeError("\"m\" is not an object");
      } else if (!merge && !overwrite) {
        problem = shapeError("neither \"o\" nor \"m\" is present");
      } else {
        FStoredUserWrite write;
        write.key = std::string(key);
        write.writeId = *id;
        write.path = FPath(path->asString());
        write.isMerge = merge != nullptr;
        write.data = merge ? *merge : *overwrite;
        writes.push_back(std::move(write));
      }
    }
    if (problem) {
      FFWarn("I-RDB076012",
             "Failed to deserialize write (%@), likely because of out of range doubles (Error: %@)",
             describeBytes(bytes), *problem);
      damaged.emplace_back(key);
    }
  });
  for (const std::string& key : damaged) {
    FFWarn("I-RDB076013", "Removing failed write with key %@", key);
    writesDB_->removeKey(key);
  }
  std::stable_sort(writes.begin(), writes.end(), [](const FStoredUserWrite& a, const FStoredUserWrite& b) {
    return a.writeId < b.writeId;
  });
  FFLog("I-RDB076014", "Loaded %lu writes in %fms", writes.size(), watch.elapsedMs());
  return writes;
}

// ---------------------------------------------------------------------------------------------
// Server cache

namespace {

// Rebuilds the export form stored under `prefix` from the iterator, leaving the iterator on the first
// key past it. REQUIRES: the iterator is valid and its key starts with `prefix`.
Value nestedDataFromIterator(APLevelDBIterator& iter, const std::string& prefix) {
  if (iter.keyView() == prefix) {
    std::string_view bytes = iter.valueView();
    std::optional<Value> leaf = FStorageLayout::deserializePrimitive(bytes);
    if (!leaf) {
      FFWarn("I-RDB076034",
             "Failed to load primitive %@, likely because doubles where out of range (Error: %@)",
             FStorageRecords::describeBytes(bytes), "not a JSON string, number or boolean");
    }
    iter.next();
    return leaf ? *leaf : Value();
  }
  Dictionary children;
  while (iter.isValid() && startsWith(iter.keyView(), prefix)) {
    std::string_view rest = iter.keyView().substr(prefix.size());
    size_t slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    std::string childPrefix = prefix + name + "/";
    if (slash == std::string_view::npos) {
      // A key without its closing slash was not written by this engine; step over it.
      FFWarn("I-RDB076041", "Skipping malformed server cache key %@", std::string(iter.keyView()));
      iter.next();
      continue;
    }
    children.set(name, nestedDataFromIterator(iter, childPrefix));
  }
  return Value(std::move(children));
}

} // namespace

std::optional<Value> FStorageRecords::serverCacheValueAtPath(const FPath& path) {
  if (!serverCacheDB_) return std::nullopt;
  std::string key = FStorageLayout::serverCacheKey(path);
  // The iterator is released before returning, so close() is never held up by it.
  auto iter = APLevelDBIterator::iteratorWithLevelDB(serverCacheDB_);
  if (!iter || !iter->seekToKey(key) || !startsWith(iter->keyView(), key)) return std::nullopt;
  return nestedDataFromIterator(*iter, key);
}

FNodePtr FStorageRecords::serverCacheNodeAtPath(const FPath& path) {
  if (!serverCacheDB_) return FEmptyNode::emptyNode();
  {
    std::string key = FStorageLayout::serverCacheKey(path);
    auto iter = APLevelDBIterator::iteratorWithLevelDB(serverCacheDB_);
    if (!iter || !iter->seekToKey(key) || !startsWith(iter->keyView(), key)) return FEmptyNode::emptyNode();
    if (std::optional<FNodePtr> node = FServerCacheReader::nodeFromRecords(*iter, key)) return *node;
  }
  // Records beyond what the engine writes: the export form's way logs, drops and refuses.
  std::optional<Value> value = serverCacheValueAtPath(path);
  if (!value) return FEmptyNode::emptyNode();
  return FSnapshotUtilities::nodeFrom(*value);
}

bool FStorageRecords::clearAboveIsCurrent() const {
  return clearAbove_ && serverCacheDB_ && serverCacheDB_->writeCount() == clearAboveWriteCount_;
}

void FStorageRecords::keepClearAbove(bool wasCurrent) {
  if (wasCurrent && serverCacheDB_) {
    clearAboveWriteCount_ = serverCacheDB_->writeCount();
  } else {
    clearAbove_.reset();
    lastBelowClearAbove_.reset();
  }
}

bool FStorageRecords::commitKeepingClearAbove(APLevelDBWriteBatch& batch) {
  const bool clearWasCurrent = clearAboveIsCurrent();
  const bool committed = batch.commit();
  keepClearAbove(clearWasCurrent && committed);
  return committed;
}

void FStorageRecords::removeAllLeafNodesOnPath(const FPath& path, APLevelDBWriteBatch& batch, bool blind) {
  static const std::string kValue = ".value/";
  if (path.isEmpty()) return;
  const FPath parent = *path.parent();
  std::string parentKey = FStorageLayout::serverCacheKey(parent);
  // Every record above a known clear path's descendant or itself is absent.
  if (!blind && clearAboveIsCurrent() && startsWith(*clearAbove_, parentKey)) return;
  FPath current = parent;
  for (;;) {
    std::string key = FStorageLayout::serverCacheKey(current);
    // A leaf with a priority above is stored as its ".value" and ".priority" records: its value
    // goes, its priority stays with the node it becomes (as a leaf given a child keeps it).
    std::string valueKey = key + kValue;
    if (blind || serverCacheDB_->dataForKey(key)) batch.removeKey(key);
    if (blind || serverCacheDB_->dataForKey(valueKey)) batch.removeKey(valueKey);
    if (current.isEmpty()) break;
    current = *current.parent();
  }
}

bool FStorageRecords::makeWayForWrite(const FPath& target, bool hasData, APLevelDBWriteBatch& batch,
                                      bool blind) {
  static const std::string kPriority = ".priority";
  if (target.isEmpty() || target.getBack() != kPriority) {
    // Data below a leaf replaces it. Null below a leaf changes nothing (a leaf has no children),
    // and with no leaf above there is nothing above to remove.
    if (hasData) removeAllLeafNodesOnPath(target, batch, blind);
    return true;
  }
  // A priority belongs to the node at the parent. Below a leaf there is no such node.
  const FPath owner = *target.parent();
  const std::string ownerKey = FStorageLayout::serverCacheKey(owner);
  for (FPath above = owner; !above.isEmpty();) {
    above = *above.parent();
    const std::string aboveKey = FStorageLayout::serverCacheKey(above);
    if (serverCacheDB_->dataForKey(aboveKey) || serverCacheDB_->dataForKey(aboveKey + ".value/"))
      return false;
  }
  const std::string valueKey = ownerKey + ".value/";
  if (std::optional<std::string> leaf = serverCacheDB_->dataForKey(ownerKey)) {
    // A leaf without a priority: given one, it is stored as its ".value" and ".priority" records.
    if (!hasData) return false;
    batch.setData(*leaf, valueKey);
    batch.removeKey(ownerKey);
    return true;
  }
  if (!hasData) {
    // A leaf losing its priority is stored under its own key again.
    if (std::optional<std::string> leaf = serverCacheDB_->dataForKey(valueKey)) {
      batch.setData(*leaf, ownerKey);
      batch.removeKey(valueKey);
    }
    return true;
  }
  // Children or a leaf with a priority take the new one; nothing stays nothing.
  const std::string priorityKey = ownerKey + kPriority + "/";
  bool anything = false;
  serverCacheDB_->enumerateKeysWithPrefix(ownerKey, [&](std::string_view key, bool* stop) {
    if (key != priorityKey) anything = *stop = true;
  });
  return anything;
}

uint64_t FStorageRecords::removeAllWithPrefix(std::string_view prefix, APLevelDBWriteBatch& batch,
                                              const APLevelDB& db) {
  uint64_t count = 0;
  db.enumerateKeysWithPrefix(prefix, [&](std::string_view key, bool*) {
    batch.removeKey(key);
    ++count;
  });
  return count;
}

void FStorageRecords::LeafRecords::putDirect(std::string_view key, std::string_view value) {
  direct->setData(value, key);
  if (key > std::string_view(lastDirectKey)) lastDirectKey.assign(key);
}

std::string& FStorageRecords::LeafRecords::chunkFor(size_t keySize) {
  constexpr size_t kChunkSize = 64 * 1024;
  constexpr size_t kValueRoom = 256;
  const size_t needed = keySize + kValueRoom;
  if (chunks.empty() || chunks.back().capacity() - chunks.back().size() < needed) {
    chunks.emplace_back().reserve(std::max(kChunkSize, needed));
  }
  return chunks.back();
}

void FStorageRecords::collectValueLeaves(const Value& value, std::string& key, LeafRecords& out) {
  const size_t length = key.size();
  if (value.isDictionary()) {
    for (const auto& [name, child] : value.asDictionary()) {
      key.append(name).push_back('/');
      collectValueLeaves(child, key, out);
      key.resize(length);
    }
    return;
  }
  if (value.isArray()) {
    // Export forms with priorities have no arrays; should one come, its elements are the children
    // named by their index, as the node made from it has them.
    const Array& array = value.asArray();
    for (size_t i = 0; i < array.size(); ++i) {
      key.append(std::to_string(i)).push_back('/');
      collectValueLeaves(array[i], key, out);
      key.resize(length);
    }
    return;
  }
  if (value.isNull()) return;
  if (!out.add(key,
               [&](std::string& bytes) { return FStorageLayout::appendSerializedPrimitive(value, bytes); }))
    FFWarn("I-RDB076042", "Not storing the value at %@: it has no JSON form", key);
}

void FStorageRecords::collectLeafValue(const FNode& node, std::string& key, LeafRecords& out) {
  const FLeafNode* leaf = node.asLeafNode();
  if (!leaf) {
    collectValueLeaves(node.val(), key, out);
  } else if (leaf->valueType() == Value::Type::String) {
    // The text as the leaf holds it (in its own value or in its tree's arena), never copied.
    if (!out.add(key, [&](std::string& bytes) {
          return FStorageLayout::appendSerializedString(leaf->stringValue(), bytes);
        }))
      FFWarn("I-RDB076042", "Not storing the value at %@: it has no JSON form", key);
  } else {
    collectValueLeaves(leaf->storedValue(), key, out);
  }
}

void FStorageRecords::collectNodeLeaves(const FNode& node, std::string& key, LeafRecords& out) {
  // valForExport(true): a leaf is its value, or {".value": value, ".priority": priority} with a
  // priority; a children node is its children by key, with ".priority" when it has one.
  static const std::string kValue = ".value";
  static const std::string kPriority = ".priority";
  if (node.isEmpty()) return;
  const size_t length = key.size();
  if (const FLeafNode* leaf = node.asLeafNode()) {
    if (leaf->priorityNode()->isEmpty()) {
      collectLeafValue(*leaf, key, out);
      return;
    }
    key.append(kValue).push_back('/');
    collectLeafValue(*leaf, key, out);
    key.resize(length);
    key.append(kPriority).push_back('/');
    collectLeafValue(*leaf->priorityNode(), key, out);
    key.resize(length);
    return;
  }
  const FChildrenNode& children = *node.asChildrenNode();
  children.children().enumerateKeysAndObjectsUsingBlock(
      [&](const std::string& name, const FNodePtr& child, bool*) {
        key.append(name).push_back('/');
        collectNodeLeaves(*child, key, out);
        key.resize(length);
      });
  if (!children.priorityNode()->isEmpty()) {
    key.append(kPriority).push_back('/');
    collectLeafValue(*children.priorityNode(), key, out);
    key.resize(length);
  }
}

uint64_t FStorageRecords::removeStaleLeaves(std::string_view prefix, const LeafRecords& leaves,
                                            const std::vector<size_t>& order, std::vector<bool>& unchanged,
                                            APLevelDBWriteBatch& batch, const APLevelDB& db) {
  uint64_t count = 0;
  size_t next = 0;
  unchanged.assign(leaves.leaves.size(), false);
  // Both walks are in ascending byte order.
  db.enumerateKeysWithPrefixAsData(prefix, [&](std::string_view key, std::string_view stored, bool*) {
    while (next < order.size() && leaves.key(leaves.leaves[order[next]]) < key) ++next;
    if (next < order.size() && leaves.key(leaves.leaves[order[next]]) == key) {
      size_t index = order[next];
      unchanged[index] = leaves.value(leaves.leaves[index]) == stored;
      return;
    }
    batch.removeKey(key);
    ++count;
  });
  return count;
}

bool FStorageRecords::writeServerCacheLeaves(
    const FPath& path, const std::vector<FPath>& relativePaths,
    const std::function<void(size_t, std::string&, LeafRecords&)>& collect, bool isMerge) {
  if (!serverCacheDB_) return false;
  RecordsStopwatch watch;
  auto batch = serverCacheDB_->beginWriteBatch();
  // A leaf whose key already holds its bytes needs no write, unless this batch removed the key
  // before: the leaf at a write's own path, or anything an earlier write of several touched.
  const bool skipUnchanged = relativePaths.size() == 1;
  // Priorities first: one given to a stored leaf moves the leaf's value into its ".value" record,
  // which a write below the leaf in the same batch then removes.
  std::vector<size_t> writeOrder(relativePaths.size());
  for (size_t i = 0; i < writeOrder.size(); ++i) writeOrder[i] = i;
  auto isPriority = [&](size_t i) { return relativePaths[i].getBack() == ".priority"; };
  const auto firstData = std::stable_partition(writeOrder.begin(), writeOrder.end(), isPriority);
  // A priority write moves a leaf's value between records in this batch, where a look-up in the
  // database does not see it: the writes after it remove the records above them without looking.
  const bool blind = firstData != writeOrder.begin();
  if (blind) clearAbove_.reset();
  std::optional<std::string> clearAfter;
  std::optional<std::string> lastBelowAfter;
  uint64_t counter = 0;
  LeafRecords leaves;
  std::vector<size_t> order;
  std::vector<bool> unchanged;
  for (size_t i : writeOrder) {
    const FPath target = path.child(relativePaths[i]);
    std::string prefix = FStorageLayout::serverCacheKey(target);
    leaves.clear();
    std::string key = prefix;
    // Nothing stored under the path (a new child, a first answer): the records go straight into the
    // batch, with nothing to compare or remove. Not for a priority, whose records may be refused.
    if (target.isEmpty() || target.getBack() != ".priority") {
      // A single write below the path known clear: the greatest key stored below that path tells
      // whether anything can be stored under this one (looked up once, then carried along).
      const bool single = relativePaths.size() == 1;
      std::optional<std::string> lastBelowParent;
      if (single && !target.isEmpty() && clearAboveIsCurrent() &&
          *clearAbove_ == FStorageLayout::serverCacheKey(*target.parent())) {
        if (!lastBelowClearAbove_)
          lastBelowClearAbove_ = serverCacheDB_->lastKeyWithPrefix(*clearAbove_).value_or(std::string());
        lastBelowParent = lastBelowClearAbove_;
      }
      bool stored = false;
      if (!lastBelowParent || prefix <= *lastBelowParent) {
        serverCacheDB_->enumerateKeysWithPrefix(prefix,
                                                [&](std::string_view, bool* stop) { stored = *stop = true; });
      }
      if (!stored) {
        leaves.direct = batch.get();
        collect(i, key, leaves);
        const bool hasData = leaves.directCount > 0;
        makeWayForWrite(target, hasData, *batch, blind);
        if (!blind && hasData && !target.isEmpty())
          clearAfter = FStorageLayout::serverCacheKey(*target.parent());
        // Every key below the parent was at most lastBelowParent, and this write's keys are
        // greater: its greatest one now bounds them all.
        if (lastBelowParent && prefix > *lastBelowParent)
          lastBelowAfter = hasData ? leaves.lastDirectKey : *lastBelowParent;
        counter += leaves.directCount;
        continue;
      }
    }
    collect(i, key, leaves);
    const bool hasData = !leaves.leaves.empty();
    if (!makeWayForWrite(target, hasData, *batch, blind)) leaves.clear();
    // Data made way for its path, and what it stores lies at or below it: the parent's records and
    // those above are absent once the batch is committed. (Null leaves a leaf above as it is.)
    if (!blind && hasData && !target.isEmpty()) clearAfter = FStorageLayout::serverCacheKey(*target.parent());
    // Children come in key order, which is byte order for most keys (not for integer keys).
    order.resize(leaves.leaves.size());
    for (size_t n = 0; n < order.size(); ++n) order[n] = n;
    auto byKey = [&](size_t a, size_t b) {
      return leaves.key(leaves.leaves[a]) < leaves.key(leaves.leaves[b]);
    };
    if (!std::is_sorted(order.begin(), order.end(), byKey)) std::sort(order.begin(), order.end(), byKey);
    removeStaleLeaves(prefix, leaves, order, unchanged, *batch, *serverCacheDB_);
    for (size_t n = 0; n < leaves.leaves.size(); ++n) {
      const LeafRecords::Leaf& leaf = leaves.leaves[n];
      if (skipUnchanged && unchanged[n] && leaves.key(leaf) != prefix) continue;
      batch->setData(leaves.value(leaf), leaves.key(leaf));
      ++counter;
    }
  }
  bool ok = batch->commit();
  // Of several writes, the last one's parent is known clear: each write is checked against the
  // database as committed before the batch, and none of them stores a record above another.
  const bool sameParent = ok && clearAbove_ && clearAfter && *clearAbove_ == *clearAfter;
  clearAbove_ = ok ? clearAfter : std::nullopt;
  lastBelowClearAbove_ = sameParent ? lastBelowAfter : std::nullopt;
  clearAboveWriteCount_ = serverCacheDB_->writeCount();
  if (isMerge) {
    if (!ok) {
      FFWarn("I-RDB076019", "Failed to update server cache on disk!");
    } else {
      FFLog("I-RDB076020", "Saved %lu leaf nodes for merge in %fms", counter, watch.elapsedMs());
    }
  } else {
    if (!ok) {
      FFWarn("I-RDB076017", "Failed to update server cache on disk!");
    } else {
      FFLog("I-RDB076018", "Saved %lu leaf nodes for overwrite in %fms", counter, watch.elapsedMs());
    }
  }
  return ok;
}

bool FStorageRecords::writeServerCacheValues(const FPath& path,
                                             const std::vector<std::pair<FPath, Value>>& writes,
                                             bool isMerge) {
  std::vector<FPath> relativePaths;
  relativePaths.reserve(writes.size());
  for (const auto& write : writes) relativePaths.push_back(write.first);
  return writeServerCacheLeaves(
      path, relativePaths,
      [&](size_t i, std::string& key, LeafRecords& out) { collectValueLeaves(writes[i].second, key, out); },
      isMerge);
}

bool FStorageRecords::writeServerCacheNodes(const FPath& path,
                                            const std::vector<std::pair<FPath, FNodePtr>>& writes,
                                            bool isMerge) {
  std::vector<FPath> relativePaths;
  relativePaths.reserve(writes.size());
  for (const auto& write : writes) relativePaths.push_back(write.first);
  return writeServerCacheLeaves(
      path, relativePaths,
      [&](size_t i, std::string& key, LeafRecords& out) { collectNodeLeaves(*writes[i].second, key, out); },
      isMerge);
}

uint64_t FStorageRecords::serverCacheEstimatedSizeInBytes() const {
  if (!serverCacheDB_) return 0;
  return serverCacheDB_->exactSizeFrom(kFServerCachePrefix, kFServerCacheRangeEnd);
}

bool FStorageRecords::pruneCache(const FPruneForest& forest, const FPath& path) {
  if (!serverCacheDB_) return false;
  RecordsStopwatch watch;
  const bool clearWasCurrent = clearAboveIsCurrent();
  std::string prefix = FStorageLayout::serverCacheKey(path);
  auto batch = serverCacheDB_->beginWriteBatch();
  uint64_t pruned = 0;
  uint64_t kept = 0;
  std::string firstPruned;
  std::string lastPruned;
  // What the log holds goes into a table first: a deletion flushed into the same table as the
  // value it deletes is never compacted away with it.
  serverCacheDB_->flushToTables();
  serverCacheDB_->enumerateKeysWithPrefix(prefix, [&](std::string_view key, bool*) {
    FPath relative(key.substr(prefix.size()));
    if (forest.shouldPruneUnkeptDescendantsAtPath(relative)) {
      batch->removeKey(key);
      if (pruned == 0) firstPruned = key;
      lastPruned = key;
      ++pruned;
    } else {
      ++kept;
    }
  });
  if (!batch->commit()) {
    keepClearAbove(false);
    FFWarn("I-RDB076021", "Failed to prune cache on disk!");
    return false;
  }
  // The pruned records stay in the files as tombstones over the old values until a compaction
  // reaches them; until then every seek into that range steps over all of them, and the files keep
  // their size. Compacting the range now frees both.
  if (pruned > 0 && !serverCacheDB_->compactRange(firstPruned, lastPruned)) {
    FFWarn("I-RDB076046", "Failed to compact the pruned cache on disk!");
  }
  // Removing records puts none above any path.
  keepClearAbove(clearWasCurrent);
  FFLog("I-RDB076022", "Pruned %lu paths, kept %lu paths in %fms", pruned, kept, watch.elapsedMs());
  return true;
}

// ---------------------------------------------------------------------------------------------
// Tracked queries

std::vector<Value> FStorageRecords::loadTrackedQueryRecords() {
  std::vector<Value> records;
  for (auto& [key, record] : loadTrackedQueryEntries()) records.push_back(std::move(record));
  return records;
}

std::vector<std::pair<std::string, Value>> FStorageRecords::loadTrackedQueryEntries() {
  std::vector<std::pair<std::string, Value>> records;
  if (!serverCacheDB_) return records;
  RecordsStopwatch watch;
  std::vector<std::string> damaged;
  serverCacheDB_->enumerateKeysWithPrefixAsData(kFTrackedQueriesPrefix, [&](std::string_view key,
                                                                            std::string_view bytes, bool*) {
    Result<Value> parsed = parseRecord(bytes);
    OptionalError problem;
    if (!parsed.ok()) {
      problem = parsed.error();
    } else {
      const Value& record = parsed.value();
      const Value* path = record.find("path");
      const Value* params = record.find("p");
      const Value* lastUse = record.find("lu");
      const Value* complete = record.find("c");
      const Value* active = record.find("a");
      if (!idValue(record.find("id"))) {
        problem = shapeError("\"id\" is not a query id");
      } else if (!path || !path->isString()) {
        problem = shapeError("\"path\" is not a string");
      } else if (!params || !params->isDictionary()) {
        problem = shapeError("\"p\" is not an object");
      } else if (!lastUse || !lastUse->isNumber()) {
        problem = shapeError("\"lu\" is not a number");
      } else if (!complete || !complete->isBool() || !active || !active->isBool()) {
        problem = shapeError("\"c\" or \"a\" is not a boolean");
      } else {
        records.emplace_back(std::string(key), record);
      }
    }
    if (problem) {
      FFWarn("I-RDB076023",
             "Failed to deserialize tracked query (%@), likely because of out of range doubles (Error: %@)",
             describeBytes(bytes), *problem);
      damaged.emplace_back(key);
    }
  });
  for (const std::string& key : damaged) {
    FFWarn("I-RDB076024", "Removing failed tracked query with key %@", key);
    serverCacheDB_->removeKey(key);
  }
  FFLog("I-RDB076025", "Loaded %lu tracked queries in %fms", records.size(), watch.elapsedMs());
  return records;
}

bool FStorageRecords::saveTrackedQueryRecord(uint64_t queryId, const Value& record) {
  if (!serverCacheDB_) return false;
  RecordsStopwatch watch;
  const bool clearWasCurrent = clearAboveIsCurrent();
  Result<std::string> json = writeJson(record);
  const bool saved =
      json.ok() && serverCacheDB_->setData(json.value(), FStorageLayout::trackedQueryKey(queryId));
  keepClearAbove(clearWasCurrent && saved);
  if (!saved) {
    FFWarn("I-RDB076043", "Failed to save tracked query %lu on disk!", queryId);
    return false;
  }
  FFLog("I-RDB076028", "Saved tracked query %lu in %fms", queryId, watch.elapsedMs());
  return true;
}

bool FStorageRecords::removeTrackedQuery(uint64_t queryId) {
  if (!serverCacheDB_) return false;
  RecordsStopwatch watch;
  auto batch = serverCacheDB_->beginWriteBatch();
  batch->removeKey(FStorageLayout::trackedQueryKey(queryId));
  uint64_t removed =
      removeAllWithPrefix(FStorageLayout::trackedQueryKeysPrefix(queryId), *batch, *serverCacheDB_);
  if (!commitKeepingClearAbove(*batch)) {
    FFWarn("I-RDB076026", "Failed to remove tracked query on disk!");
    return false;
  }
  FFLog("I-RDB076027", "Removed query with id %lu (and removed %lu keys) in %fms", queryId, removed,
        watch.elapsedMs());
  return true;
}

bool FStorageRecords::setTrackedQueryKeys(const std::set<std::string>& keys, uint64_t queryId) {
  if (!serverCacheDB_) return false;
  RecordsStopwatch watch;
  std::string prefix = FStorageLayout::trackedQueryKeysPrefix(queryId);
  auto batch = serverCacheDB_->beginWriteBatch();
  std::set<std::string> present;
  uint64_t removed = 0;
  serverCacheDB_->enumerateKeysWithPrefixAsStrings(
      prefix, [&](std::string_view dbKey, std::optional<std::string_view> childKey, bool*) {
        if (childKey && keys.count(std::string(*childKey))) {
          present.emplace(*childKey);
        } else {
          batch->removeKey(dbKey);
          ++removed;
        }
      });
  uint64_t added = 0;
  for (const std::string& key : keys) {
    if (present.count(key)) continue;
    batch->setString(key, prefix + key);
    ++added;
  }
  if (!commitKeepingClearAbove(*batch)) {
    FFWarn("I-RDB076029", "Failed to set tracked queries on disk!");
    return false;
  }
  FFLog("I-RDB076030", "Set %lu tracked keys (%lu added, %lu removed) for query %lu in %fms", keys.size(),
        added, removed, queryId, watch.elapsedMs());
  return true;
}

bool FStorageRecords::updateTrackedQueryKeysWithAddedKeys(const std::set<std::string>& added,
                                                          const std::set<std::string>& removed,
                                                          uint64_t queryId) {
  if (!serverCacheDB_) return false;
  RecordsStopwatch watch;
  auto batch = serverCacheDB_->beginWriteBatch();
  for (const std::string& key : removed) batch->removeKey(FStorageLayout::trackedQueryKeysKey(queryId, key));
  for (const std::string& key : added)
    batch->setString(key, FStorageLayout::trackedQueryKeysKey(queryId, key));
  if (!commitKeepingClearAbove(*batch)) {
    FFWarn("I-RDB076031", "Failed to update tracked queries on disk!");
    return false;
  }
  FFLog("I-RDB076032", "Added %lu tracked keys, removed %lu for query %lu in %fms", added.size(),
        removed.size(), queryId, watch.elapsedMs());
  return true;
}

std::set<std::string> FStorageRecords::trackedQueryKeysForQuery(uint64_t queryId) {
  std::set<std::string> keys;
  if (!serverCacheDB_) return keys;
  RecordsStopwatch watch;
  serverCacheDB_->enumerateKeysWithPrefixAsStrings(
      FStorageLayout::trackedQueryKeysPrefix(queryId),
      [&](std::string_view, std::optional<std::string_view> value, bool*) {
        if (value) keys.emplace(*value);
      });
  FFLog("I-RDB076033", "Loaded %lu tracked keys for query %lu in %fms", keys.size(), queryId,
        watch.elapsedMs());
  return keys;
}

bool FStorageRecords::markTrackedQueriesIncomplete(uint64_t* marked) {
  if (marked) *marked = 0;
  if (!serverCacheDB_) return false;
  auto batch = serverCacheDB_->beginWriteBatch();
  uint64_t count = 0;
  for (auto& [key, record] : loadTrackedQueryEntries()) {
    if (!record["c"].asBool()) continue;
    record.mutableDictionary().set("c", Value(false));
    Result<std::string> json = writeJson(record);
    if (!json.ok()) return false;
    batch->setData(json.value(), key);
    ++count;
  }
  if (count && !commitKeepingClearAbove(*batch)) return false;
  if (marked) *marked = count;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Tracked-query records

Value FStorageRecords::trackedQueryRecord(const FTrackedQuery& query) {
  Dictionary record;
  record.set("id", Value(query.queryId()));
  record.set("path", query.query().path().toStringWithTrailingSlash());
  record.set("p", Value(query.query().params()->wireProtocolParams()));
  record.set("lu", Value(query.lastUse()));
  record.set("c", Value(query.isComplete()));
  record.set("a", Value(query.isActive()));
  return Value(std::move(record));
}
} // namespace vod
