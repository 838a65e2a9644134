// FLevelDBStorageEngine: the on-disk cache of one database (one host and namespace, one session):
// the user's pending writes in the LevelDB database "writes", and the server cache, the tracked
// queries and their tracked keys in "server_data", laid out as FStorageLayout describes.
//
// The FStorageEngine operations take and answer nodes, compound writes, write records and tracked
// queries, and turn them into export forms (plain Values with ".priority" and ".value" members) and
// back; how export forms are written as records and read back, and the checks on every record read,
// is FStorageRecords' part (records(), which tools, tests and benchmarks may use directly). Opening is made
// safe against damage: a damaged database is repaired and reopened; when that fails the server cache is
// rebuilt empty (it is only a cache) and "writes" is moved aside, never deleted; a database locked by another
// process, an I/O error or an unknown layout version deletes nothing and is reported to the caller, which
// then runs without persistence. "writes" is read whole with checksums at open; the server cache opens in
// LevelDB's own time, and damage met later by any operation (a read stopped by it, or a write refused
// because a compaction met it) is repaired the same way and the operation run again. A repair of the
// server cache, at opening or later, may drop records of any query's data: right after it every
// stored tracked query is marked not complete (serverCacheRepairCount() counts these repairs), so
// nothing read from the cache is taken as whole until the server has sent it again.
//
// A stored write or tracked query whose data is not database data is logged and deleted.
// After close() every operation does nothing and returns empty values.
//
// Thread safety: not safe for concurrent use. REQUIRES: every call, close() included, is made on
// the database worker queue (or from one thread at a time).
#pragma once

#include "database/model/FPath.h"
#include "database/persistence/FPruneForest.h"
#include "database/persistence/FStorageEngine.h"
#include "database/persistence/FStorageRecords.h"
#include "platform/text/Error.h"
#include "platform/text/Result.h"
#include "platform/text/Value.h"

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
class FRepoInfo;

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

  // Migrates the pending writes of the older layout (rivudizaDir()/1/<host>_<namespace>/v1, the
  // LevelDB database "outstanding_puts" of keyed archives of FPendingPut, FPendingPutPriority and
  // FPendingUpdate records keyed by write id) into "writes", oldest first. A record that does not
  // decode is logged (I-RDB076003) and skipped. The old folder is deleted only once every record
  // that decoded is stored and on disk; otherwise it stays for the next start.
  void runLegacyMigration(const FRepoInfo& info);

  // Closes both databases; later calls do nothing.
  void close() override;
  // Deletes the folder of the database `name` ("server_data" or "writes"), logging I-RDB076009.
  // REQUIRES: the engine is closed.
  OptionalError purgeDatabase(const std::string& name);
  // Closes both databases, deletes them and opens them again, empty.
  OptionalError purgeEverything();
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
  // The bytes the server cache takes on disk, keys included: LevelDB's estimate of what its table
  // files hold for the cache's key range (as stored: compressed, with records not yet compacted
  // away), plus the write-ahead log, which holds what is in no table yet. No record is read; 0 when
  // the cache holds no record.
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
  uint64_t serverCacheRepairCount() const override { return serverCacheRepairCount_; }

  // The export-form record layer over the open databases (closed after close()).
  FStorageRecords& records() { return records_; }

  const std::filesystem::path& basePath() const { return basePath_; }
  // The open databases (null after close()).
  const std::shared_ptr<APLevelDB>& writesDB() const { return records_.writesDB(); }
  const std::shared_ptr<APLevelDB>& serverCacheDB() const { return records_.serverCacheDB(); }

 private:
  explicit FLevelDBStorageEngine(std::filesystem::path basePath);
  OptionalError runMigration();
  OptionalError openDatabases();
  // Opens the database `name`, repairing or rebuilding it when damaged; `repaired` (when given)
  // is set when it was.
  Result<std::shared_ptr<APLevelDB>> createDB(const std::string& name, bool* repaired = nullptr);
  // After a repair of the server cache: counts it and marks every stored tracked query not
  // complete, logging I-RDB076049 (or I-RDB076050 when that write fails).
  void forgetCompletenessAfterRepair();
  FNodePtr nodeAtPath(const FPath& path);
  // When the database `name` met damage (APLevelDB::foundDamage()): closes it, repairs it (keeping
  // every intact record) and opens it again as createDB does, logging each step. True when it is
  // open again.
  bool repairDamagedDatabase(const std::string& name);
  // Runs `operation` (a read or write of the records of `name`) and, when it met damage, repairs
  // the database and runs it once more; answers the last run's result.
  template <class Operation> auto repairingDamage(const char* name, Operation&& operation);

  std::filesystem::path basePath_;
  FStorageRecords records_;
  uint64_t serverCacheRepairCount_ = 0;
};

} // namespace vod
