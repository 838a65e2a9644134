/*
 * Keeps pending user writes and cached server data in two LevelDB databases under one folder, and
 * repairs them when their files are damaged. Set-up runs in a fixed order: the folder, the version
 * file, then both databases, whose handles are held by records_, which reads and writes the
 * records. The storage operations turn nodes, merges and queries into values or path lists and run
 * through repairingDamage(), which reruns them once after a repair. Tracked queries share the
 * cache's database, so repairing it also marks them not complete. runLegacyMigration() feeds an
 * older layout's writes through the ordinary save methods.
 */
#include "database/persistence/FLevelDBStorageEngine.h"

#include "database/model/FChildrenNode.h"
#include "database/model/FCompoundWrite.h"
#include "database/model/FRepoInfo.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/model/FUtilities.h"
#include "database/persistence/APLevelDB.h"
#include "database/persistence/FStorageLayout.h"
#include "platform/stores/Files.h"
#include "platform/stores/Sandbox.h"
#include "platform/text/Json.h"
#include "platform/text/KeyedArchiver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

namespace vod {

namespace fs = std::filesystem;
using EngineStopwatch = FStorageStopwatch;

namespace {

// Set-up failures are reported as errors whose domain is the name of the failure.
constexpr const char* kPersistenceFailure = "RivudizaDatabasePersistenceFailure";
constexpr const char* kFailedToCreateDir = "FailedToCreatePersistenceDir";

// `extra` goes in first, so a description under the same key in it is replaced by `description`.
// The code is 0 for each of these errors; callers tell them apart by domain.
Error setupError(const char* domain, std::string description, Dictionary extra = {}) {
  Dictionary userInfo = std::move(extra);
  userInfo.set(kLocalizedDescriptionKey, std::move(description));
  return Error(domain, 0, std::move(userInfo));
}

// The status kind that APLevelDB put in the error, or an empty string when there is none.
// createDB() compares it with "Corruption", so an error without a kind counts as I/O trouble and
// leads to no deletion.
std::string statusKindOf(const Error& error) {
  const Value* kind = error.userInfo.find(kAPLevelDBStatusKindKey);
  return kind && kind->isString() ? kind->asString() : std::string();
}

// Creates `dir` and its missing parents; every folder from `top` down to `dir` gets mode 0700.
OptionalError ensureDir(const fs::path& top, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The folder is checked as well as `ec`, since what counts is that a directory stands there at
  // the end, whether it was just made or existed before.
  if (ec || !fs::is_directory(dir)) {
    Dictionary extra;
    extra.set("path", dir.string());
    return setupError(kFailedToCreateDir, "Failed to create persistence directory.", std::move(extra));
  }
  // Walks upwards from `dir`. With top /d/rivudiza and dir /d/rivudiza/a/b, the mode is set on b,
  // then a, then rivudiza, and the walk stops there. With top equal to dir, only that one folder
  // is changed.
  fs::path current = dir;
  for (;;) {
    setPermissions(current, 0700);
    if (current == top || !current.has_parent_path() || current.parent_path() == current) break;
    // Stops the walk when `top` is never matched exactly, for instance because it is spelled
    // differently. Without this, folders above the persistence folder would get mode 0700 too.
    if (current.string().size() <= top.string().size()) break;
    current = current.parent_path();
  }
  return std::nullopt;
}

// Marks `dir` as not to be backed up (excludeFromBackup). A failure is logged, not fatal.
void markAsDoNotBackup(const fs::path& dir) {
  if (OptionalError error = excludeFromBackup(dir)) {
    FFWarn("I-RDB076035", "Failed to mark rivudiza database folder as do not backup: %@",
           error->localizedDescription());
  }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Set-up

FLevelDBStorageEngine::FLevelDBStorageEngine(fs::path basePath) : basePath_(std::move(basePath)) {}

// Closes the databases when the last owner lets go, which also covers an engine dropped by
// initWithDirectory() after a failed set-up step.
FLevelDBStorageEngine::~FLevelDBStorageEngine() {
  close();
}

// The root for paths given to initWithPath() and for the older layout that runLegacyMigration()
// looks for. Engines made with initWithDirectory() may live elsewhere.
fs::path FLevelDBStorageEngine::rivudizaDir() {
  return Sandbox::documents() / "rivudiza";
}

// Rebuilds the path piece by piece below rivudizaDir(), so the result cannot lie outside it by
// name. "a//b/" gives the pieces "a", "", "b" and "", and the empty ones are dropped, leaving a/b.
// Dropping them also removes a leading slash; otherwise `root / relative` would take an absolute
// path and discard the root.
Result<std::shared_ptr<FLevelDBStorageEngine>> FLevelDBStorageEngine::initWithPath(std::string_view path) {
  using R = Result<std::shared_ptr<FLevelDBStorageEngine>>;
  fs::path relative;
  size_t start = 0;
  // `start` may equal the size, as after a trailing slash: substr() then returns an empty piece
  // and the loop breaks. A larger start would make substr() throw.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view piece =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece == "." || piece == "..") {
      return R(
          setupError(kPersistenceFailure, format("Error initializing persistence: the path %@ leaves the "
                                                 "persistence folder",
                                                 std::string(path))));
    }
    if (!piece.empty()) relative /= std::string(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Reached for an empty path and for one made of slashes alone. Going on would put the databases
  // straight into the shared root.
  if (relative.empty()) {
    return R(setupError(kPersistenceFailure, "Error initializing persistence: empty persistence path"));
  }
  fs::path root = rivudizaDir();
  fs::path basePath = root / relative;
  if (OptionalError error = ensureDir(root, basePath)) return R(*error);
  return initWithDirectory(basePath);
}

// Each step relies on the one before: the version file needs the folder, and the version is
// checked before a database is opened, so data in an unrecognized layout is not touched, let alone
// repaired.
Result<std::shared_ptr<FLevelDBStorageEngine>>
FLevelDBStorageEngine::initWithDirectory(const fs::path& basePath) {
  using R = Result<std::shared_ptr<FLevelDBStorageEngine>>;
  if (OptionalError error = ensureDir(basePath, basePath)) return R(*error);
  markAsDoNotBackup(basePath);
  std::shared_ptr<FLevelDBStorageEngine> engine(new FLevelDBStorageEngine(basePath));
  if (OptionalError error = engine->runMigration()) return R(*error);
  if (OptionalError error = engine->openDatabases()) return R(*error);
  return R(std::move(engine));
}

// Accepts a version file only if its whole contents equal kFStorageVersion, byte for byte. Without
// a readable file the folder is taken as new and the current version is written.
OptionalError FLevelDBStorageEngine::runMigration() {
  fs::path versionPath = basePath_ / kFStorageVersionFile;
  std::ifstream in(versionPath, std::ios::binary);
  if (in) {
    std::stringstream contents;
    contents << in.rdbuf();
    if (!in.bad()) {
      std::string version = contents.str();
      if (version != kFStorageVersion) {
        return setupError(kInternalInconsistencyException,
                          format("Unrecognized database version: %@", version));
      }
      return std::nullopt;
    }
  }
  // A failed write is only logged, so the databases still open. If the file is then still absent
  // at the next start, this branch runs again.
  if (OptionalError error = writeFileAtomically(versionPath, kFStorageVersion, 0600)) {
    FFWarn("I-RDB076001", "Failed to write version for database: %@", *error);
  }
  return std::nullopt;
}

// records_ is replaced only once both databases are open. If the second one fails, the first is
// closed by hand, so its LevelDB lock does not outlast the failed attempt through some other
// holder of the handle.
OptionalError FLevelDBStorageEngine::openDatabases() {
  bool cacheRepaired = false;
  auto serverCache = createDB(kFServerCacheDatabase, &cacheRepaired);
  if (!serverCache.ok()) return serverCache.error();
  auto writes = createDB(kFWritesDatabase);
  if (!writes.ok()) {
    serverCache.value()->close();
    return writes.error();
  }
  records_ = FStorageRecords(writes.value(), serverCache.value());
  // Must follow the assignment above, because the marking goes through records_ into the newly
  // opened cache.
  if (cacheRepaired) forgetCompletenessAfterRepair();
  return std::nullopt;
}

// A repair may have dropped cached records, so a query recorded as complete may no longer have all
// its data. Clearing that mark keeps gaps from being served as full results. The repair count goes
// up first, so it counts the repair even when the marking fails.
void FLevelDBStorageEngine::forgetCompletenessAfterRepair() {
  ++serverCacheRepairCount_;
  uint64_t marked = 0;
  if (records_.markTrackedQueriesIncomplete(&marked)) {
    FFWarn("I-RDB076049",
           "Marked %lu tracked queries not complete after the repair of the server cache; their data is "
           "read from the server again",
           marked);
  } else if (serverCacheDB()) {
    // Warned about only while a cache database is open. After a repair that could not reopen the
    // cache there is no handle and nothing to mark, and that failure has been logged already.
    FFWarn("I-RDB076050",
           "Failed to mark tracked queries not complete after the repair of the server cache!");
  }
}

// Opens the database `name`, going through ever stronger measures: a plain open, a repair and
// second open, then a fresh database. Only damage leads past the first step; other errors are
// returned with the files left as they are. `repaired`, if given, is set as soon as damage is
// found, so it also covers a cache that ends up emptied.
Result<std::shared_ptr<APLevelDB>> FLevelDBStorageEngine::createDB(const std::string& name, bool* repaired) {
  using R = Result<std::shared_ptr<APLevelDB>>;
  const bool isCache = name == kFServerCacheDatabase;
  const std::string dir = (basePath_ / name).string();

  // Opens "writes" and reads every record once with checksums, so damage is found now and not by a
  // background compaction that would then refuse every later write (the pending writes are few and
  // are all read at start anyway). The server cache, which can be large, opens in the time LevelDB
  // needs: damage found in it later, by a read or by a compaction that then refuses writes, is
  // repaired where it is met (see repairDamagedDatabase()).
  auto openChecked = [&](OptionalError* damage) -> R {
    // `damage` is filled only when the integrity check fails. A failed open leaves it unset, and
    // the caller then judges by the status kind of the error.
    R opened = APLevelDB::levelDBWithPath(dir);
    if (!opened.ok() || isCache) return opened;
    uint64_t records = 0;
    if (OptionalError found = opened.value()->checkIntegrity(&records)) {
      // The handle is closed before returning because the repair that follows works on the same
      // folder, which LevelDB locks while it is open.
      opened.value()->close();
      *damage = found;
      return R(*found);
    }
    return opened;
  };

  OptionalError damage;
  R opened = openChecked(&damage);
  if (opened.ok()) return opened;
  FFWarn("I-RDB076036", "Failed to read database persistence file '%@': %@", name,
         opened.error().localizedDescription());
  if (!damage && statusKindOf(opened.error()) != "Corruption") {
    // Locked by another process, unreadable, or any other I/O trouble: nothing is deleted.
    return R(setupError(kPersistenceFailure,
                        format("Error initializing persistence: %@", opened.error().localizedDescription())));
  }

  // Damaged: rebuild it from every record that is still intact.
  if (repaired) *repaired = true;
  OptionalError repairError = APLevelDB::repairDatabaseAtPath(dir);
  if (!repairError) {
    OptionalError damageAfterRepair;
    R repaired = openChecked(&damageAfterRepair);
    if (repaired.ok()) {
      uint64_t kept = 0;
      // openChecked() has already passed this database; the second scan is there to get the number
      // of kept records for the log.
      if (!isCache) repaired.value()->checkIntegrity(&kept);
      FFWarn("I-RDB076037",
             "Repaired damaged database '%@' (%@): kept %lu intact records, dropped the damaged ones", name,
             opened.error().localizedDescription(), kept);
      return repaired;
    }
    // The same rule as for the first open: trouble other than damage, such as a lock now held by
    // another process, ends here with no file moved or deleted.
    if (!damageAfterRepair && statusKindOf(repaired.error()) != "Corruption") {
      return R(setupError(kPersistenceFailure, format("Error initializing persistence: %@",
                                                      repaired.error().localizedDescription())));
    }
    // Still damaged after a repair that claimed success. Recording it as the repair's error sends
    // it the same way as a failed repair and gives the log below its text.
    repairError = repaired.error();
  }

  // Repair failed. The server cache is only a cache: start it afresh. Pending writes are moved
  // aside, never deleted.
  std::error_code ec;
  if (isCache) {
    FFWarn("I-RDB076009", "Deleting database at path %@", dir);
    fs::remove_all(dir, ec);
  } else {
    fs::path aside;
    // Looks for a free name, so an earlier set-aside folder is not overwritten. In second
    // 1700000000 the suffix is .damaged-1700000000, then .damaged-1700000000-1 if that one exists.
    for (int attempt = 0;; ++attempt) {
      aside = basePath_ / format("%@.damaged-%lld%@", name, static_cast<long long>(std::time(nullptr)),
                                 attempt ? "-" + std::to_string(attempt) : std::string());
      if (!fs::exists(aside)) break;
    }
    fs::rename(dir, aside, ec);
    FFWarn("I-RDB076038", "Could not repair database '%@' (%@); moved it to %@ and starting a new one", name,
           repairError->localizedDescription(), aside.string());
  }
  // Covers both the removal and the rename. Opening now would put the new database on top of the
  // damaged files, so set-up fails instead.
  if (ec) {
    return R(setupError(kInternalInconsistencyException,
                        format("Failed to delete database files: %@", ec.message())));
  }
  R fresh = APLevelDB::levelDBWithPath(dir);
  if (!fresh.ok()) {
    return R(setupError(kPersistenceFailure,
                        format("Error initializing persistence: %@", fresh.error().localizedDescription())));
  }
  return fresh;
}

namespace {

// The classes of the older layout's pending writes.
constexpr const char* kLegacyWriteClasses[] = {"FPendingPut", "FPendingPutPriority", "FPendingUpdate"};

// One pending write of the older layout: a node to set, or an update, at a path.
struct LegacyWrite {
  uint64_t writeId = 0;
  FPath path;
  // decodeLegacyWrite() fills exactly one of `overwrite` and `merge`. Migration looks at `merge`
  // to choose the save method.
  FNodePtr overwrite;
  std::optional<FCompoundWrite> merge;
};

// The write id a legacy key names (decimal, no sign), or nothing.
std::optional<uint64_t> legacyWriteId(std::string_view key) {
  // Nineteen digits at most reach 9999999999999999999, which still fits in 64 unsigned bits, so
  // the loop below cannot overflow.
  if (key.empty() || key.size() > 19) return std::nullopt;
  uint64_t id = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<uint64_t>(c - '0');
  }
  // Write ids are signed in the engine's interface. 9223372036854775808 has nineteen digits and
  // passes the length check, but is one above the signed maximum and is refused here.
  if (id > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return id;
}

// What one archived record holds.
struct LegacyRecord {
  std::string className;
  std::optional<std::string> path;
  // The value and the priority; nullopt with the nil flag unset means "does not decode".
  std::optional<Value> data;
  // Tells a stored nil, or a missing key, from data that does not decode. The first two are read
  // as a null value; the last makes the record unsound.
  bool dataIsNil = false;
  std::optional<Value> priority;
  bool priorityIsNil = false;
};

// Decodes one archived record; an error says why it is not a sound pending write.
Result<LegacyWrite> decodeLegacyWrite(uint64_t writeId, std::string_view bytes) {
  using R = Result<LegacyWrite>;
  auto coder = KeyedUnarchiver::forReadingFromData(Bytes(bytes.begin(), bytes.end()));
  if (!coder.ok()) return R(coder.error());
  std::shared_ptr<LegacyRecord> record;
  // The archive's root is tried as each known class in turn until one decodes. The class name is
  // kept in the record because the meaning of its fields depends on it.
  for (const char* className : kLegacyWriteClasses) {
    record = std::static_pointer_cast<LegacyRecord>(coder.value()->decodeObjectOfClass(
        "root", className, [className](KeyedUnarchiver& entries) -> std::shared_ptr<void> {
          auto decoded = std::make_shared<LegacyRecord>();
          decoded->className = className;
          decoded->path = entries.decodeString("path");
          decoded->data = entries.decodeValue("data");
          decoded->dataIsNil = entries.decodesNil("data") || !entries.containsValueForKey("data");
          decoded->priority = entries.decodeValue("priority");
          decoded->priorityIsNil = entries.decodesNil("priority") || !entries.containsValueForKey("priority");
          return decoded;
        }));
    if (record) break;
  }
  if (!record) return R(FStorageRecords::shapeError("the record is no pending write of a known class"));
  if (!record->path) return R(FStorageRecords::shapeError("the record has no path"));
  if (!record->data && !record->dataIsNil)
    return R(FStorageRecords::shapeError("the record's data does not decode"));
  if (!record->priority && !record->priorityIsNil)
    return R(FStorageRecords::shapeError("the record's priority does not decode"));
  // Only nil or missing fields are still without a value here, since undecodable ones returned
  // above. They become a null Value.
  const Value data = record->data.value_or(Value());
  const Value priority = record->priority.value_or(Value());
  LegacyWrite write;
  write.writeId = writeId;
  // Building paths and nodes from old data can throw. Turning that into an error lets the
  // migration skip one bad record and go on with the rest.
  try {
    write.path = FPath(*record->path);
    if (record->className == "FPendingUpdate") {
      if (!data.isDictionary()) return R(FStorageRecords::shapeError("the update holds no dictionary"));
      write.merge = FCompoundWrite::compoundWriteWithValueDictionary(data.asDictionary());
    } else if (record->className == "FPendingPutPriority") {
      // A change of priority alone becomes an overwrite of the .priority child: for path a/b the
      // priority is written at a/b/.priority, and the value at a/b is not part of the write.
      write.path = write.path.childFromString(".priority");
      write.overwrite = FSnapshotUtilities::nodeFrom(priority);
    } else {
      write.overwrite = FSnapshotUtilities::nodeFrom(data, priority);
    }
  } catch (const Exception& exception) {
    return R(FStorageRecords::shapeError(exception.reason().c_str()));
  }
  return R(std::move(write));
}

} // namespace

// Moves the older layout's pending writes into this engine's store, then deletes the old folder.
// It needs open databases, as it saves through saveUserOverwrite() and saveUserMerge(). Failures
// are logged, not returned, and the old folder stays unless the new store has taken the writes and
// synced them.
void FLevelDBStorageEngine::runLegacyMigration(const FRepoInfo& info) {
  std::string name = info.host() + "_" + info.namespace_();
  // The name becomes one folder in a path that is later removed recursively, so a slash in it must
  // not lead to another folder. Host h with namespace n gives rivudiza/1/h_n/v1.
  if (name.find('/') != std::string::npos || name == "." || name == "..") return;
  fs::path legacy = rivudizaDir() / "1" / name / "v1";
  std::error_code ec;
  if (!fs::exists(legacy, ec)) return;
  FFWarn("I-RDB076002", "Legacy database found, migrating...");
  auto opened = APLevelDB::levelDBWithPath((legacy / "outstanding_puts").string());
  if (!opened.ok()) {
    FFWarn("I-RDB076008", "Failed to migrate old database: %@", opened.error());
    return;
  }
  std::shared_ptr<APLevelDB> old = opened.value();

  // Oldest write first, whatever the byte order of the keys.
  std::vector<std::pair<uint64_t, std::string>> records;
  old->enumerateKeysAndValuesAsData([&](std::string_view key, std::string_view value, bool*) {
    std::optional<uint64_t> writeId = legacyWriteId(key);
    if (!writeId) {
      FFWarn("I-RDB076003", "Failed to migrate legacy write, meh!");
      FFLog("I-RDB076045", "Skipped the legacy write under key %@: %@", std::string(key),
            "the key is no write id");
      return;
    }
    records.emplace_back(*writeId, std::string(value));
  });
  // Keys are decimal text, so byte order puts "10" before "9". Sorting by number restores the
  // order of the writes.
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  uint64_t migrated = 0;
  bool everyWriteStored = true;
  for (const auto& [writeId, bytes] : records) {
    Result<LegacyWrite> write = decodeLegacyWrite(writeId, bytes);
    // A record that does not decode is skipped without clearing everyWriteStored, so it does not
    // keep the old folder from being deleted. Only a write the new store refused does that.
    if (!write.ok()) {
      FFWarn("I-RDB076003", "Failed to migrate legacy write, meh!");
      FFLog("I-RDB076045", "Skipped the legacy write under key %@: %@", std::to_string(writeId),
            write.error());
      continue;
    }
    const LegacyWrite& record = write.value();
    // The write keeps its old id. The cast loses nothing, since legacyWriteId() let through no id
    // above the int64_t maximum.
    bool stored = record.merge
                      ? saveUserMerge(*record.merge, record.path, static_cast<int64_t>(writeId))
                      : saveUserOverwrite(record.overwrite, record.path, static_cast<int64_t>(writeId));
    if (stored) {
      ++migrated;
    } else {
      everyWriteStored = false;
    }
  }
  FFWarn("I-RDB076004", "Migrated %lu writes", migrated);
  // Closed before the folder is removed, so LevelDB no longer has files open or locked there.
  old->close();

  // The old writes go only once the new store holds every one of them, on disk.
  if (!everyWriteStored || !records_.writesDB() || !records_.writesDB()->syncToDisk()) {
    FFWarn("I-RDB076006", "Failed to delete legacy database: %@",
           "not every write reached the new store; the legacy database is kept for the next start");
    return;
  }
  FFWarn("I-RDB076005", "Deleting legacy database...");
  // Removes the whole v1 folder, not just outstanding_puts. With it gone, the exists() check above
  // ends later runs at once.
  fs::remove_all(legacy, ec);
  if (ec) {
    FFWarn("I-RDB076006", "Failed to delete legacy database: %@", ec.message());
  } else {
    FFWarn("I-RDB076007", "Finished migrating legacy database.");
  }
}

// The name is joined to basePath_ and removed recursively, so only the two database names are
// accepted; an empty name would stand for the base folder itself. A folder that does not exist is
// no error. The database must be closed beforehand, as purgeEverything() does.
OptionalError FLevelDBStorageEngine::purgeDatabase(const std::string& name) {
  if (name != kFServerCacheDatabase && name != kFWritesDatabase) {
    return setupError(kInternalInconsistencyException, format("Failed to delete database files: %@", name));
  }
  fs::path dir = basePath_ / name;
  FFWarn("I-RDB076009", "Deleting database at path %@", dir.string());
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec)
    return setupError(kInternalInconsistencyException,
                      format("Failed to delete database files: %@", ec.message()));
  return std::nullopt;
}

// Closes, deletes both databases and opens empty ones. An error on the way returns at once and
// leaves the engine closed. The version file and any folders set aside by createDB() stay.
OptionalError FLevelDBStorageEngine::purgeEverything() {
  close();
  if (OptionalError error = purgeDatabase(kFServerCacheDatabase)) return error;
  if (OptionalError error = purgeDatabase(kFWritesDatabase)) return error;
  return openDatabases();
}

// The destructor calls this as well, so it runs a second time on an engine that was closed
// explicitly.
void FLevelDBStorageEngine::close() {
  records_.close();
}

bool FLevelDBStorageEngine::isClosed() const {
  return records_.isClosed();
}

// Returns true only when the database had met damage and is open again, which tells
// repairingDamage() to rerun the operation. False means either that there was nothing to repair or
// that the database could not be reopened.
bool FLevelDBStorageEngine::repairDamagedDatabase(const std::string& name) {
  const bool isCache = name == kFServerCacheDatabase;
  std::shared_ptr<APLevelDB> writes = writesDB();
  std::shared_ptr<APLevelDB> cache = serverCacheDB();
  // `damaged` refers to one of the two local handles, so changing it below changes what the new
  // records_ receives. The other handle is passed on as it was, and that database stays open
  // throughout.
  std::shared_ptr<APLevelDB>& damaged = isCache ? cache : writes;
  if (!damaged || !damaged->foundDamage()) return false;
  FFWarn("I-RDB076047", "Database '%@' met damage in its files; repairing it", name);
  // LevelDB locks an open database's folder, so the handle must be closed before the repair and
  // the reopening.
  damaged->close();
  const std::string dir = (basePath_ / name).string();
  if (OptionalError repairError = APLevelDB::repairDatabaseAtPath(dir)) {
    FFWarn("I-RDB076036", "Failed to read database persistence file '%@': %@", name,
           repairError->localizedDescription());
    if (isCache) {
      // Only a cache: start it afresh. (The pending writes' folder is left to createDB, which
      // finds the damage and moves it aside.)
      FFWarn("I-RDB076009", "Deleting database at path %@", dir);
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }
  // Opened the way it is at start: what still does not open sound is rebuilt empty (the cache) or
  // moved aside (the writes).
  Result<std::shared_ptr<APLevelDB>> reopened = createDB(name);
  if (!reopened.ok()) {
    FFWarn("I-RDB076036", "Failed to read database persistence file '%@': %@", name,
           reopened.error().localizedDescription());
    // With the handle emptied, the next call for this database returns at the first check, so the
    // repair is not tried again on each operation.
    damaged.reset();
    records_ = FStorageRecords(writes, cache);
    if (isCache) forgetCompletenessAfterRepair();
    return false;
  }
  FFWarn("I-RDB076048", "Repaired damaged database '%@': kept its intact records, dropped the damaged ones",
         name);
  damaged = reopened.value();
  records_ = FStorageRecords(writes, cache);
  if (isCache) forgetCompletenessAfterRepair();
  return true;
}

// Runs `operation`, and once more if its database had to be repaired; the second result stands
// even if it fails too. The operation must therefore be repeatable: callers prepare their input
// outside the lambda and do not move it away inside. `name` must be the database the operation
// uses, since only that one is checked for damage.
template <class Operation>
auto FLevelDBStorageEngine::repairingDamage(const char* name, Operation&& operation) {
  auto result = operation();
  // A read that stopped at damage, or a write refused for it: once repaired, the operation runs
  // again on what was kept.
  if (repairDamagedDatabase(name)) result = operation();
  return result;
}

// ---------------------------------------------------------------------------------------------
// Node-typed operations

bool FLevelDBStorageEngine::saveUserOverwrite(const FNodePtr& node, const FPath& path, int64_t writeId) {
  // Stored ids are unsigned. Cast as it is, -1 would become 18446744073709551615, an id that
  // userWrites() treats as out of range and removes.
  if (writeId < 0) {
    FFWarn("I-RDB076039", "Failed to save write %lu on disk: %@", writeId, "negative write id");
    return false;
  }
  const Value exported = node->valForExport(true);
  return repairingDamage(kFWritesDatabase, [&] {
    return records_.saveUserOverwriteValue(exported, path, static_cast<uint64_t>(writeId));
  });
}

bool FLevelDBStorageEngine::saveUserMerge(const FCompoundWrite& merge, const FPath& path, int64_t writeId) {
  if (writeId < 0) {
    FFWarn("I-RDB076039", "Failed to save write %lu on disk: %@", writeId, "negative write id");
    return false;
  }
  // Exported once, outside the lambda, so a rerun after a repair stores the same value.
  const Value exported = merge.valForExport(true);
  return repairingDamage(kFWritesDatabase, [&] {
    return records_.saveUserMergeValue(exported, path, static_cast<uint64_t>(writeId));
  });
}

// Turns the stored records back into write records. One that cannot be converted is logged,
// deleted and left out, so it does not hold up the others or come back at the next load.
std::vector<FWriteRecord> FLevelDBStorageEngine::userWrites() {
  std::vector<FWriteRecord> records;
  std::vector<FStoredUserWrite> stored =
      repairingDamage(kFWritesDatabase, [&] { return records_.storedUserWrites(); });
  records.reserve(stored.size());
  for (const FStoredUserWrite& write : stored) {
    std::string problem;
    // Checked before the cast below, which would otherwise turn such an id into a negative one.
    if (write.writeId > static_cast<uint64_t>(INT64_MAX)) {
      problem = "the write id is out of range";
    } else {
      try {
        const auto writeId = static_cast<int64_t>(write.writeId);
        if (write.isMerge) {
          records.emplace_back(write.path,
                               FCompoundWrite::compoundWriteWithValueDictionary(write.data.asDictionary()),
                               writeId);
        } else {
          records.emplace_back(write.path, FSnapshotUtilities::nodeFrom(write.data), writeId, true);
        }
      } catch (const Exception& e) {
        problem = e.reason();
      }
    }
    if (!problem.empty()) {
      // The record has a sound shape but its data is not database data: it can never be replayed.
      FFWarn("I-RDB076012",
             "Failed to deserialize write (%@), likely because of out of range doubles (Error: %@)",
             FStorageRecords::describeBytes(write.data.description()), problem);
      FFWarn("I-RDB076013", "Removing failed write with key %@", write.key);
      // `stored` is a separate list, so deleting from the database during the loop does not
      // disturb it.
      records_.discardUserWriteRecord(write.key);
    }
  }
  return records;
}

// Reads one subtree and gives the empty node if its data cannot be turned into nodes. Since the
// exception stops here, the operation returns normally and repairingDamage() still gets to check
// the database for damage.
FNodePtr FLevelDBStorageEngine::nodeAtPath(const FPath& path) {
  try {
    return records_.serverCacheNodeAtPath(path);
  } catch (const Exception& e) {
    FFWarn("I-RDB076044", "Failed to read the cached data at %@, reading it as empty: %@", path.description(),
           e.reason());
    return FEmptyNode::emptyNode();
  }
}

FNodePtr FLevelDBStorageEngine::serverCacheAtPath(const FPath& path) {
  EngineStopwatch watch;
  FNodePtr node = repairingDamage(kFServerCacheDatabase, [&] { return nodeAtPath(path); });
  FFLog("I-RDB076015", "Loaded node with %d children at %@ in %fms", static_cast<int>(node->numChildren()),
        path.description(), watch.elapsedMs());
  return node;
}

FNodePtr FLevelDBStorageEngine::serverCacheForKeys(const std::set<std::string>& keys, const FPath& path) {
  EngineStopwatch watch;
  // `read` starts empty inside the lambda, so a rerun after a repair does not mix in children from
  // the first attempt.
  FNodePtr node = repairingDamage(kFServerCacheDatabase, [&] {
    FNodePtr read = FEmptyNode::emptyNode();
    for (const std::string& key : keys) {
      // Keys name single children; one that is not a key is not a child of this node.
      if (key.empty() || key.find('/') != std::string::npos) continue;
      read = read->updateImmediateChild(key, nodeAtPath(path.child(FPath(key))));
    }
    return read;
  });
  FFLog("I-RDB076016", "Loaded node with %d children for %lu keys at %@ in %fms",
        static_cast<int>(node->numChildren()), keys.size(), path.description(), watch.elapsedMs());
  return node;
}

// Builds the list of nodes to write, with paths relative to `path`. Without `merge` it is one
// entry with an empty path, the node itself. With `merge`, {a: 1, b: 2} at x gives the entries a
// and b; other children of x are not named, and a node without children gives an empty list.
bool FLevelDBStorageEngine::updateServerCache(const FNodePtr& node, const FPath& path, bool merge) {
  std::vector<std::pair<FPath, FNodePtr>> writes;
  if (!merge) {
    writes.emplace_back(FPath(), node);
  } else {
    node->enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr& child, bool*) {
      writes.emplace_back(FPath(key), child);
    });
  }
  // Both forms log as overwrites: a merged node replaces whole children.
  return repairingDamage(kFServerCacheDatabase,
                         [&] { return records_.writeServerCacheNodes(path, writes, false); });
}

// Unlike the merge form of updateServerCache(), the relative paths come from the compound write
// and may lie several levels below `path`.
bool FLevelDBStorageEngine::updateServerCacheWithMerge(const FCompoundWrite& merge, const FPath& path) {
  std::vector<std::pair<FPath, FNodePtr>> writes;
  merge.enumerateWrites(
      [&](const FPath& relative, const FNodePtr& node, bool*) { writes.emplace_back(relative, node); });
  return repairingDamage(kFServerCacheDatabase,
                         [&] { return records_.writeServerCacheNodes(path, writes, true); });
}

bool FLevelDBStorageEngine::removeUserWrite(int64_t writeId) {
  return repairingDamage(kFWritesDatabase, [&] { return records_.removeUserWrite(writeId); });
}

bool FLevelDBStorageEngine::removeAllUserWrites() {
  return repairingDamage(kFWritesDatabase, [&] { return records_.removeAllUserWrites(); });
}

// Measures the files, not the nodes, so the figure is approximate: LevelDB frees the space of
// deleted records only when it compacts. Gives 0 when there is no open cache.
uint64_t FLevelDBStorageEngine::serverCacheEstimatedSizeInBytes() const {
  const std::shared_ptr<APLevelDB>& db = serverCacheDB();
  if (!db) return 0;
  // An empty cache takes nothing, whatever the files still hold.
  bool empty = true;
  // Stops at the first key, so the test costs the same for a large cache. The assignment sets
  // `stop` and yields true, which makes `empty` false.
  db->enumerateKeysWithPrefix(kFServerCachePrefix,
                              [&](std::string_view, bool* stop) { empty = !(*stop = true); });
  if (empty) return 0;
  return db->onDiskSizeFrom(kFServerCachePrefix, kFServerCacheRangeEnd);
}

bool FLevelDBStorageEngine::pruneCache(const FPruneForest& forest, const FPath& path) {
  return repairingDamage(kFServerCacheDatabase, [&] { return records_.pruneCache(forest, path); });
}

// Tracked queries and their keys are stored in the server cache database, so this and the methods
// below name that one for repair, not the one with the writes.
bool FLevelDBStorageEngine::removeTrackedQuery(uint64_t queryId) {
  return repairingDamage(kFServerCacheDatabase, [&] { return records_.removeTrackedQuery(queryId); });
}

bool FLevelDBStorageEngine::setTrackedQueryKeys(const std::set<std::string>& keys, uint64_t queryId) {
  return repairingDamage(kFServerCacheDatabase, [&] { return records_.setTrackedQueryKeys(keys, queryId); });
}

bool FLevelDBStorageEngine::updateTrackedQueryKeysWithAddedKeys(const std::set<std::string>& added,
                                                                const std::set<std::string>& removed,
                                                                uint64_t queryId) {
  return repairingDamage(kFServerCacheDatabase, [&] {
    return records_.updateTrackedQueryKeysWithAddedKeys(added, removed, queryId);
  });
}

std::set<std::string> FLevelDBStorageEngine::trackedQueryKeysForQuery(uint64_t queryId) {
  return repairingDamage(kFServerCacheDatabase, [&] { return records_.trackedQueryKeysForQuery(queryId); });
}

bool FLevelDBStorageEngine::saveTrackedQuery(const FTrackedQuery& query) {
  const Value record = FStorageRecords::trackedQueryRecord(query);
  return repairingDamage(kFServerCacheDatabase,
                         [&] { return records_.saveTrackedQueryRecord(query.queryId(), record); });
}

// Rebuilds the queries from their stored records. As in userWrites(), a record whose contents do
// not convert is logged, deleted and left out, and the rest still load.
std::vector<FTrackedQuery> FLevelDBStorageEngine::loadTrackedQueries() {
  std::vector<FTrackedQuery> queries;
  for (const auto& [key, record] :
       repairingDamage(kFServerCacheDatabase, [&] { return records_.loadTrackedQueryEntries(); })) {
    try {
      FQuerySpec spec(FPath(record["path"].asString()),
                      FQueryParams::fromQueryObject(record["p"].asDictionary()));
      queries.emplace_back(*FStorageRecords::idValue(record.find("id")), std::move(spec),
                           record["lu"].asDouble(), record["a"].asBool(), record["c"].asBool());
    } catch (const Exception& e) {
      FFWarn("I-RDB076023",
             "Failed to deserialize tracked query (%@), likely because of out of range doubles (Error: %@)",
             FStorageRecords::describeBytes(record.description()), e.reason());
      FFWarn("I-RDB076024", "Removing failed tracked query with key %@", key);
      // The loop runs over a list returned by value, so removing the record from the database here
      // does not affect the iteration.
      records_.discardTrackedQueryRecord(key);
    }
  }
  return queries;
}

} // namespace vod
