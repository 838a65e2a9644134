// FLevelDBStorageEngine: the on-disk cache of one database (one host and namespace, one session):
// the user's pending writes in the LevelDB database "writes", and the server cache, the tracked
// queries and their tracked keys in "server_data", laid out as FStorageLayout describes.
//
// The FStorageEngine operations take and answer nodes, compound writes, write records and tracked
// queries; underneath them sits the export-form layer (plain Values with ".priority" and ".value"
// members, the form the layout stores), which tools, tests and benchmarks may use directly. Opening is made
// safe against damage: a damaged database is repaired and reopened; when that fails the server cache is
// rebuilt empty (it is only a cache) and "writes" is moved aside, never deleted; a database locked by another
// process, an I/O error or an unknown layout version deletes nothing and is reported to the caller, which
// then runs without persistence.
//
// Every stored record is checked for shape when it is read; a damaged one is logged and deleted.
// Failed writes are logged. After close() every operation does nothing and returns empty values.
//
// Thread safety: not safe for concurrent use. REQUIRES: every call, close() included, is made on
// the database worker queue (or from one thread at a time).
#pragma once

#include "database/model/FPath.h"
#include "database/persistence/FPruneForest.h"
#include "database/persistence/FStorageEngine.h"
#include "platform/Error.h"
#include "platform/Result.h"
#include "platform/Value.h"

#include <cstdint>
#include <filesystem>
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
class FRepoInfo;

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

class FLevelDBStorageEngine final : public FStorageEngine {
 public:
  // Opens the engine in rivudizaDir()/`path`. `path` is a relative path of plain folder names (the
  // sync engine passes "<session id>/<host>_<namespace>"); "." and ".." are refused. Creates the
  // folder (mode 0700), checks or writes the "version" file and opens both databases as described
  // above. Errors: an unusable path or folder, an unknown version ("Unrecognized database version:
  // %@"), a database that cannot be opened (locked, I/O) — nothing stored is deleted in any of these.
  static Result<std::shared_ptr<FLevelDBStorageEngine>> initWithPath(std::string_view path);
  // The same in an explicit folder (tests and tools).
  static Result<std::shared_ptr<FLevelDBStorageEngine>>
  initWithDirectory(const std::filesystem::path& basePath);

  // The root of every engine folder: the documents folder's "rivudiza".
  static std::filesystem::path rivudizaDir();

  ~FLevelDBStorageEngine() override;
  FLevelDBStorageEngine(const FLevelDBStorageEngine&) = delete;
  FLevelDBStorageEngine& operator=(const FLevelDBStorageEngine&) = delete;

  // Pending writes of an older layout would be migrated here. This platform never had that layout:
  // a legacy folder, if one exists, is logged and left alone.
  void runLegacyMigration(const FRepoInfo& info);

  // Closes both databases; later calls do nothing.
  void close() override;
  bool isClosed() const;

  // ---- FStorageEngine ----
  // Pending writes are stored in export form; a negative write id is refused (logged). userWrites()
  // logs and deletes a record that is not a sound pending write.
  bool saveUserOverwrite(const FNodePtr& node, const FPath& path, int64_t writeId) override;
  bool saveUserMerge(const FCompoundWrite& merge, const FPath& path, int64_t writeId) override;
  bool removeUserWrite(int64_t writeId) override;
  bool removeAllUserWrites() override;
  std::vector<FWriteRecord> userWrites() override;
  // Cached data that does not convert to a node is logged and read as the empty node.
  FNodePtr serverCacheAtPath(const FPath& path) override;
  FNodePtr serverCacheForKeys(const std::set<std::string>& keys, const FPath& path) override;
  bool updateServerCache(const FNodePtr& node, const FPath& path, bool merge) override;
  bool updateServerCacheWithMerge(const FCompoundWrite& merge, const FPath& path) override;
  // The summed size of the stored server-cache leaves.
  uint64_t serverCacheEstimatedSizeInBytes() const override;
  // Deletes every cached leaf below `path` whose path relative to `path` the forest prunes.
  bool pruneCache(const FPruneForest& forest, const FPath& path) override;
  // A stored record that is not a sound tracked query is logged and deleted.
  std::vector<FTrackedQuery> loadTrackedQueries() override;
  bool removeTrackedQuery(uint64_t queryId) override;
  bool saveTrackedQuery(const FTrackedQuery& query) override;
  bool setTrackedQueryKeys(const std::set<std::string>& keys, uint64_t queryId) override;
  bool updateTrackedQueryKeysWithAddedKeys(const std::set<std::string>& added,
                                           const std::set<std::string>& removed, uint64_t queryId) override;
  std::set<std::string> trackedQueryKeysForQuery(uint64_t queryId) override;

  // The stored record of a tracked query: {"id", "path", "p", "lu", "c", "a"}.
  static Value trackedQueryRecord(const FTrackedQuery& query);

  // ---- export-form layer: pending writes ----
  // Store one pending set (`exportedNode`) or update (`exportedMerge`, a dictionary of relative
  // path strings to export forms) under its write id. True when stored; a failure is logged.
  bool saveUserOverwriteValue(const Value& exportedNode, const FPath& path, uint64_t writeId);
  bool saveUserMergeValue(const Value& exportedMerge, const FPath& path, uint64_t writeId);
  // Every stored write that has a sound shape, by ascending write id. Damaged records are logged
  // and deleted.
  std::vector<FStoredUserWrite> storedUserWrites();

  // ---- export-form layer: server cache ----
  // The export form stored at `path` (nullopt when nothing is stored there or below).
  std::optional<Value> serverCacheValueAtPath(const FPath& path);
  // One pass over the server cache: every leaf at `path` or above it is removed, then for each
  // (relative path, export form) every key at and below path/relative is removed and the value is
  // stored there; all in one batch. True when committed. `isMerge` only picks the log lines.
  bool writeServerCacheValues(const FPath& path, const std::vector<std::pair<FPath, Value>>& writes,
                              bool isMerge);

  // ---- export-form layer: tracked queries ----
  // The stored tracked-query records (objects with "id", "path", "p", "lu", "c", "a") in key order.
  // Damaged records are logged and deleted.
  std::vector<Value> loadTrackedQueryRecords();
  bool saveTrackedQueryRecord(uint64_t queryId, const Value& record);

  const std::filesystem::path& basePath() const { return basePath_; }
  // The open databases (null after close()).
  const std::shared_ptr<APLevelDB>& writesDB() const { return writesDB_; }
  const std::shared_ptr<APLevelDB>& serverCacheDB() const { return serverCacheDB_; }

 private:
  explicit FLevelDBStorageEngine(std::filesystem::path basePath);
  OptionalError runMigration();
  OptionalError openDatabases();
  Result<std::shared_ptr<APLevelDB>> createDB(const std::string& name);
  // (key, record) of every tracked-query record with a sound shape; damaged ones logged and deleted.
  std::vector<std::pair<std::string, Value>> loadTrackedQueryEntries();
  FNodePtr nodeAtPath(const FPath& path);
  bool saveUserWriteRecord(const char* member, const Value& data, const FPath& path, uint64_t writeId);
  void saveValueInternal(const Value& exported, const FPath& path, APLevelDBWriteBatch& batch,
                         uint64_t* counter);
  void internalSetNestedData(const Value& value, const std::string& key, APLevelDBWriteBatch& batch,
                             uint64_t* counter);
  void removeAllLeafNodesOnPath(const FPath& path, APLevelDBWriteBatch& batch);
  uint64_t removeAllWithPrefix(std::string_view prefix, APLevelDBWriteBatch& batch, const APLevelDB& db);

  std::filesystem::path basePath_;
  std::shared_ptr<APLevelDB> writesDB_;
  std::shared_ptr<APLevelDB> serverCacheDB_;
};

} // namespace vod
