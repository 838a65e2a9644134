// FStorageRecords: the export-form record layer of FLevelDBStorageEngine. It knows how data is
// written as records of the two LevelDB databases and read back from them, as FStorageLayout lays
// them out: pending writes as JSON records in "writes"; the server cache as one record per leaf
// (children, ".priority" and ".value" each under their own key) in "server_data", beside the
// tracked-query records and their tracked keys. It takes and answers export forms (plain Values with
// ".priority" and ".value" members); turning nodes into them and back is the engine's part.
//
// Every stored record is checked for shape when it is read; a damaged one is logged and deleted.
// Failed writes are logged. Without databases (default-constructed, or after close()) every
// operation does nothing and returns empty values.
//
// Thread safety: not safe for concurrent use. REQUIRES: every call is made on the database worker
// queue (or from one thread at a time).
#pragma once

#include "database/model/FNode.h"
#include "database/model/FPath.h"
#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vod {

class APLevelDB;
class APLevelDBWriteBatch;
class FPruneForest;
class FTrackedQuery;

// A pending write as stored: a set ("o") or an update ("m") with its id and path.
struct FStoredUserWrite {
  // The record's key in "writes".
  std::string key;
  uint64_t writeId = 0;
  FPath path;
  bool isMerge = false;
  // The export form of the set's node, or of the update's compound write (relative path strings
  // to export forms).
  Value data;
};

// Milliseconds since construction, for the persistence's timing log lines.
class FStorageStopwatch {
 public:
  FStorageStopwatch() : start_(std::chrono::steady_clock::now()) {}
  double elapsedMs() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

class FStorageRecords {
 public:
  // No databases: every operation does nothing.
  FStorageRecords() = default;
  // The records of the open databases "writes" and "server_data".
  FStorageRecords(std::shared_ptr<APLevelDB> writesDB, std::shared_ptr<APLevelDB> serverCacheDB);

  // Closes both databases and lets them go; later calls do nothing.
  void close();
  bool isClosed() const { return !writesDB_ && !serverCacheDB_; }
  // The open databases (null when closed).
  const std::shared_ptr<APLevelDB>& writesDB() const { return writesDB_; }
  const std::shared_ptr<APLevelDB>& serverCacheDB() const { return serverCacheDB_; }

  // ---- pending writes ----
  // Store one pending set (`exportedNode`) or update (`exportedMerge`, a dictionary of relative
  // path strings to export forms) under its write id. True when stored; a failure is logged.
  bool saveUserOverwriteValue(const Value& exportedNode, const FPath& path, uint64_t writeId);
  bool saveUserMergeValue(const Value& exportedMerge, const FPath& path, uint64_t writeId);
  // A negative write id removes nothing and answers false.
  bool removeUserWrite(int64_t writeId);
  bool removeAllUserWrites();
  // Every stored write that has a sound shape, by ascending write id. Damaged records are logged
  // and deleted.
  std::vector<FStoredUserWrite> storedUserWrites();
  // Deletes the record under `key` in "writes" (one whose data turned out unusable).
  void discardUserWriteRecord(const std::string& key);

  // ---- server cache ----
  // The export form stored at `path` (nullopt when nothing is stored there or below).
  std::optional<Value> serverCacheValueAtPath(const FPath& path);
  // The node of that export form, as FSnapshotUtilities::nodeFrom makes it (the empty node when
  // nothing is stored), built straight from the records where they allow it. Throws what nodeFrom
  // throws for stored data that is not database data.
  FNodePtr serverCacheNodeAtPath(const FPath& path);
  // One pass over the server cache, all in one batch: for each (relative path, export form) every
  // key at and below path/relative is removed and the value is stored there, and the records above
  // are made ready for it as makeWayForWrite describes (a leaf above data is removed, a leaf above
  // null stays, a priority goes to the leaf it belongs to). The writes are to distinct paths none
  // of which is below another (as a compound write's are). True when committed. `isMerge` only
  // picks the log lines.
  bool writeServerCacheValues(const FPath& path, const std::vector<std::pair<FPath, Value>>& writes,
                              bool isMerge);
  // writeServerCacheValues of the nodes' export forms (valForExport(true)), read straight from the
  // nodes: the same records, without building the export values.
  bool writeServerCacheNodes(const FPath& path, const std::vector<std::pair<FPath, FNodePtr>>& writes,
                             bool isMerge);
  // The summed size of the stored server-cache leaves.
  uint64_t serverCacheEstimatedSizeInBytes() const;
  // Deletes every cached leaf below `path` whose path relative to `path` the forest prunes.
  bool pruneCache(const FPruneForest& forest, const FPath& path);

  // ---- tracked queries ----
  // The stored record of a tracked query: {"id", "path", "p", "lu", "c", "a"}.
  static Value trackedQueryRecord(const FTrackedQuery& query);
  // The stored tracked-query records (objects with "id", "path", "p", "lu", "c", "a") in key order.
  // Damaged records are logged and deleted.
  std::vector<Value> loadTrackedQueryRecords();
  // The same with each record's key.
  std::vector<std::pair<std::string, Value>> loadTrackedQueryEntries();
  bool saveTrackedQueryRecord(uint64_t queryId, const Value& record);
  // Deletes the record under `key` in "server_data" (one whose data turned out unusable).
  void discardTrackedQueryRecord(const std::string& key);
  bool removeTrackedQuery(uint64_t queryId);
  bool setTrackedQueryKeys(const std::set<std::string>& keys, uint64_t queryId);
  bool updateTrackedQueryKeysWithAddedKeys(const std::set<std::string>& added,
                                           const std::set<std::string>& removed, uint64_t queryId);
  std::set<std::string> trackedQueryKeysForQuery(uint64_t queryId);
  // Stores every complete tracked query as not complete, in one batch (after a repair of
  // "server_data" that may have dropped records of their data). Tracked keys stay. True when
  // committed (or nothing was complete); `marked` receives the number of queries changed.
  bool markTrackedQueriesIncomplete(uint64_t* marked = nullptr);

  // ---- record checks, shared with the engine's own ----
  // A non-negative whole number that fits an unsigned 64-bit id (a record's "id").
  static std::optional<uint64_t> idValue(const Value* value);
  // The error that says why a record is damaged.
  static Error shapeError(const char* what);
  // At most the first 256 bytes of a record, for a log line.
  static std::string describeBytes(std::string_view bytes);

 private:
  bool saveUserWriteRecord(const char* member, const Value& data, const FPath& path, uint64_t writeId);
  // Leaf records of one write, packed in chunks: each leaf's key followed by its stored bytes. A
  // record is never split across chunks, and a full chunk is never copied: a write of a whole tree
  // takes several megabytes of records, and growing one buffer to that size moved it again at
  // every doubling, each time into fresh pages. With `direct` set (a write under which nothing is
  // stored: no record to compare with or remove), each record goes straight into that batch
  // instead and only the count is kept.
  struct LeafRecords {
    APLevelDBWriteBatch* direct = nullptr;
    size_t directCount = 0;
    std::string scratch;
    // The greatest key put into the direct batch.
    std::string lastDirectKey;
    struct Leaf {
      size_t chunk;
      size_t offset;
      size_t keySize;
      size_t valueSize;
    };
    std::vector<std::string> chunks;
    std::vector<Leaf> leaves;

    void clear() {
      chunks.clear();
      leaves.clear();
      direct = nullptr;
      directCount = 0;
      lastDirectKey.clear();
    }
    // Puts `value` under `key` into the direct batch.
    void putDirect(std::string_view key, std::string_view value);
    // Appends the record of one leaf: `key`, then the stored bytes `appendValue(bytes)` adds. When
    // appendValue answers false (no stored form) nothing is kept and false is answered.
    template <class AppendValue> bool add(std::string_view key, AppendValue&& appendValue) {
      if (direct) {
        scratch.clear();
        if (!appendValue(scratch)) return false;
        putDirect(key, scratch);
        ++directCount;
        return true;
      }
      std::string& chunk = chunkFor(key.size());
      const size_t offset = chunk.size();
      chunk.append(key);
      if (!appendValue(chunk)) {
        chunk.resize(offset);
        return false;
      }
      leaves.push_back({chunks.size() - 1, offset, key.size(), chunk.size() - offset - key.size()});
      return true;
    }
    std::string_view key(const Leaf& leaf) const {
      return std::string_view(chunks[leaf.chunk]).substr(leaf.offset, leaf.keySize);
    }
    std::string_view value(const Leaf& leaf) const {
      return std::string_view(chunks[leaf.chunk]).substr(leaf.offset + leaf.keySize, leaf.valueSize);
    }

   private:
    // The chunk the next record goes into: the last one while it has room for the key and a
    // typical value (a longer value grows that chunk alone), else a new one.
    std::string& chunkFor(size_t keySize);
  };
  // Appends the leaf records of an export form stored under `key` (which ends in "/"); `key` is
  // extended while descending and restored.
  static void collectValueLeaves(const Value& value, std::string& key, LeafRecords& out);
  // The leaf record of a leaf node's value (of `node`'s export form when it is no leaf).
  static void collectLeafValue(const FNode& node, std::string& key, LeafRecords& out);
  // The same for a node's export form, read from the node.
  static void collectNodeLeaves(const FNode& node, std::string& key, LeafRecords& out);
  // Writes `writes` as writeServerCacheValues describes, taking each write's leaf records from
  // `collect(index, key, out)`.
  bool writeServerCacheLeaves(const FPath& path, const std::vector<FPath>& relativePaths,
                              const std::function<void(size_t, std::string&, LeafRecords&)>& collect,
                              bool isMerge);
  // Removes every key under `prefix` but the leaves' own (they are written again in the same
  // batch, so removing them first would change nothing), in one pass over the stored keys. Sets
  // unchanged[i] when leaf i's key already holds exactly its bytes. `order` lists the leaves by
  // ascending key in byte order.
  uint64_t removeStaleLeaves(std::string_view prefix, const LeafRecords& leaves,
                             const std::vector<size_t>& order, std::vector<bool>& unchanged,
                             APLevelDBWriteBatch& batch, const APLevelDB& db);
  // Removes the leaf records above `path`: a leaf stored at an ancestor, and the ".value" record of
  // a leaf with a priority stored at an ancestor (the records at `path` and below are the write's
  // own pass over its prefix). Only records that exist are removed: a removal of an absent key
  // still leaves a tombstone that every later seek near it steps over until a compaction. The
  // ancestors are looked up unless `clearAbove_` already vouches for them. `blind` removes every
  // such key without looking (for a batch whose earlier writes moved leaves the database does not
  // show yet).
  void removeAllLeafNodesOnPath(const FPath& path, APLevelDBWriteBatch& batch, bool blind);
  // Whether clearAbove_ still describes the database (nothing written since it was set).
  bool clearAboveIsCurrent() const;
  // After a write of ours that stores no server-cache leaf (tracked queries, prunes): keeps
  // clearAbove_ valid when it was current before the write (`wasCurrent`).
  void keepClearAbove(bool wasCurrent);
  // Commits a batch of ours that stores no server-cache leaf, keeping clearAbove_ as above.
  bool commitKeepingClearAbove(APLevelDBWriteBatch& batch);
  // Readies the records at and above `target` for a write there (`hasData`: it stores leaves), as
  // the data model updates a node at a path: data below a leaf replaces it; null below a leaf
  // changes nothing; a priority ("<node>/.priority") given to a leaf moves the leaf's value into
  // its ".value" record, and taken from it moves the value back under the leaf's own key. False
  // when the write's leaves are not to be stored: a priority below a leaf or onto nothing, or a
  // null priority onto a leaf without one.
  bool makeWayForWrite(const FPath& target, bool hasData, APLevelDBWriteBatch& batch, bool blind);
  uint64_t removeAllWithPrefix(std::string_view prefix, APLevelDBWriteBatch& batch, const APLevelDB& db);

  std::shared_ptr<APLevelDB> writesDB_;
  std::shared_ptr<APLevelDB> serverCacheDB_;
  // The server-cache key of the deepest path known to hold no leaf record at it or above it (nor
  // a ".value" record), as of the server cache's write count clearAboveWriteCount_: children written
  // one by one below it need no look-up of the records above them. Set after each committed write
  // (the parent of its path: the write stored nothing above its own path).
  std::optional<std::string> clearAbove_;
  uint64_t clearAboveWriteCount_ = 0;
  // Under the same terms: no stored key below clearAbove_'s path is greater than this one (the
  // empty string: none is stored there). A child written one by one with a greater key (as keys
  // made by childByAutoId come) then needs no look for records stored under it.
  std::optional<std::string> lastBelowClearAbove_;
};

} // namespace vod
