#include "database/persistence/FLevelDBStorageEngine.h"

#include "database/model/FChildrenNode.h"
#include "database/model/FRepoInfo.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/model/FUtilities.h"
#include "database/persistence/APLevelDB.h"
#include "database/persistence/FStorageLayout.h"
#include "platform/Json.h"
#include "platform/Sandbox.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <system_error>

namespace vod {

namespace fs = std::filesystem;

namespace {

// Set-up failures are reported as errors whose domain is the name of the failure.
constexpr const char* kPersistenceFailure = "RivudizaDatabasePersistenceFailure";
constexpr const char* kFailedToCreateDir = "FailedToCreatePersistenceDir";

Error setupError(const char* domain, std::string description, Dictionary extra = {}) {
  Dictionary userInfo = std::move(extra);
  userInfo.set(kLocalizedDescriptionKey, std::move(description));
  return Error(domain, 0, std::move(userInfo));
}

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double elapsedMs() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

bool hasPrefix(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string statusKindOf(const Error& error) {
  const Value* kind = error.userInfo.find(kAPLevelDBStatusKindKey);
  return kind && kind->isString() ? kind->asString() : std::string();
}

// Creates `dir` and its missing parents; every folder from `top` down to `dir` gets mode 0700.
OptionalError ensureDir(const fs::path& top, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    Dictionary extra;
    extra.set("path", dir.string());
    return setupError(kFailedToCreateDir, "Failed to create persistence directory.", std::move(extra));
  }
  fs::path current = dir;
  for (;;) {
    ::chmod(current.c_str(), 0700);
    if (current == top || !current.has_parent_path() || current.parent_path() == current) break;
    if (current.string().size() <= top.string().size()) break;
    current = current.parent_path();
  }
  return std::nullopt;
}

// A non-negative whole number that fits an unsigned 64-bit id.
std::optional<uint64_t> idValue(const Value* value) {
  if (!value) return std::nullopt;
  if (value->type() == Value::Type::UInt) return value->asUInt64();
  if (value->type() == Value::Type::Int) {
    if (value->asInt64() < 0) return std::nullopt;
    return static_cast<uint64_t>(value->asInt64());
  }
  return std::nullopt;
}

std::string describeBytes(std::string_view bytes) {
  std::string text(bytes.substr(0, 256));
  if (bytes.size() > 256) text += "...";
  return text;
}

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

Error shapeError(const char* what) {
  return Error(kCocoaErrorDomain, kCorruptDataErrorCode, Dictionary{{kDebugDescriptionKey, Value(what)}});
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Set-up

FLevelDBStorageEngine::FLevelDBStorageEngine(fs::path basePath) : basePath_(std::move(basePath)) {}

FLevelDBStorageEngine::~FLevelDBStorageEngine() {
  close();
}

fs::path FLevelDBStorageEngine::rivudizaDir() {
  return Sandbox::documents() / "rivudiza";
}

Result<std::shared_ptr<FLevelDBStorageEngine>> FLevelDBStorageEngine::initWithPath(std::string_view path) {
  using R = Result<std::shared_ptr<FLevelDBStorageEngine>>;
  fs::path relative;
  size_t start = 0;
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
  if (relative.empty()) {
    return R(setupError(kPersistenceFailure, "Error initializing persistence: empty persistence path"));
  }
  fs::path root = rivudizaDir();
  fs::path basePath = root / relative;
  if (OptionalError error = ensureDir(root, basePath)) return R(*error);
  return initWithDirectory(basePath);
}

Result<std::shared_ptr<FLevelDBStorageEngine>>
FLevelDBStorageEngine::initWithDirectory(const fs::path& basePath) {
  using R = Result<std::shared_ptr<FLevelDBStorageEngine>>;
  if (OptionalError error = ensureDir(basePath, basePath)) return R(*error);
  std::shared_ptr<FLevelDBStorageEngine> engine(new FLevelDBStorageEngine(basePath));
  if (OptionalError error = engine->runMigration()) return R(*error);
  if (OptionalError error = engine->openDatabases()) return R(*error);
  return R(std::move(engine));
}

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
  if (OptionalError error = writeFileAtomically(versionPath, kFStorageVersion, 0600)) {
    FFWarn("I-RDB076001", "Failed to write version for database: %@", *error);
  }
  return std::nullopt;
}

OptionalError FLevelDBStorageEngine::openDatabases() {
  auto serverCache = createDB(kFServerCacheDatabase);
  if (!serverCache.ok()) return serverCache.error();
  auto writes = createDB(kFWritesDatabase);
  if (!writes.ok()) {
    serverCache.value()->close();
    return writes.error();
  }
  serverCacheDB_ = serverCache.value();
  writesDB_ = writes.value();
  return std::nullopt;
}

Result<std::shared_ptr<APLevelDB>> FLevelDBStorageEngine::createDB(const std::string& name) {
  using R = Result<std::shared_ptr<APLevelDB>>;
  const bool isCache = name == kFServerCacheDatabase;
  const std::string dir = (basePath_ / name).string();

  // Opens and reads every record once with checksums, so damage is found now and not by a
  // background compaction that would then refuse every later write.
  auto openChecked = [&](OptionalError* damage) -> R {
    R opened = APLevelDB::levelDBWithPath(dir);
    if (!opened.ok()) return opened;
    uint64_t records = 0;
    if (OptionalError found = opened.value()->checkIntegrity(&records)) {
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
  OptionalError repairError = APLevelDB::repairDatabaseAtPath(dir);
  if (!repairError) {
    OptionalError damageAfterRepair;
    R repaired = openChecked(&damageAfterRepair);
    if (repaired.ok()) {
      uint64_t kept = 0;
      repaired.value()->checkIntegrity(&kept);
      FFWarn("I-RDB076037",
             "Repaired damaged database '%@' (%@): kept %lu intact records, dropped the damaged ones", name,
             opened.error().localizedDescription(), kept);
      return repaired;
    }
    if (!damageAfterRepair && statusKindOf(repaired.error()) != "Corruption") {
      return R(setupError(kPersistenceFailure, format("Error initializing persistence: %@",
                                                      repaired.error().localizedDescription())));
    }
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
    for (int attempt = 0;; ++attempt) {
      aside = basePath_ / format("%@.damaged-%lld%@", name, static_cast<long long>(std::time(nullptr)),
                                 attempt ? "-" + std::to_string(attempt) : std::string());
      if (!fs::exists(aside)) break;
    }
    fs::rename(dir, aside, ec);
    FFWarn("I-RDB076038", "Could not repair database '%@' (%@); moved it to %@ and starting a new one", name,
           repairError->localizedDescription(), aside.string());
  }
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

void FLevelDBStorageEngine::runLegacyMigration(const FRepoInfo& info) {
  std::string name = info.host() + "_" + info.namespace_();
  if (name.find('/') != std::string::npos || name == "." || name == "..") return;
  fs::path legacy = rivudizaDir() / "1" / name / "v1";
  std::error_code ec;
  if (!fs::exists(legacy, ec)) return;
  FFWarn("I-RDB076002", "Legacy database found, migrating...");
  FFWarn("I-RDB076008", "Failed to migrate old database: %@",
         "records of the legacy archive format cannot be read on this platform; the folder is left as it is");
}

void FLevelDBStorageEngine::close() {
  if (serverCacheDB_) serverCacheDB_->close();
  serverCacheDB_.reset();
  if (writesDB_) writesDB_->close();
  writesDB_.reset();
}

bool FLevelDBStorageEngine::isClosed() const {
  return !serverCacheDB_ && !writesDB_;
}

// ---------------------------------------------------------------------------------------------
// Pending writes

bool FLevelDBStorageEngine::saveUserWriteRecord(const char* member, const Value& data, const FPath& path,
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

bool FLevelDBStorageEngine::saveUserOverwriteValue(const Value& exportedNode, const FPath& path,
                                                   uint64_t writeId) {
  return saveUserWriteRecord("o", exportedNode, path, writeId);
}

bool FLevelDBStorageEngine::saveUserMergeValue(const Value& exportedMerge, const FPath& path,
                                               uint64_t writeId) {
  return saveUserWriteRecord("m", exportedMerge, path, writeId);
}

bool FLevelDBStorageEngine::removeUserWrite(int64_t writeId) {
  if (!writesDB_ || writeId < 0) return false;
  if (!writesDB_->removeKey(FStorageLayout::writeKey(writeId))) {
    FFWarn("I-RDB076040", "Failed to remove write %lu on disk!", writeId);
    return false;
  }
  return true;
}

bool FLevelDBStorageEngine::removeAllUserWrites() {
  if (!writesDB_) return false;
  Stopwatch watch;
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

std::vector<FStoredUserWrite> FLevelDBStorageEngine::storedUserWrites() {
  std::vector<FStoredUserWrite> writes;
  if (!writesDB_) return writes;
  Stopwatch watch;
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
             describeBytes(bytes), "not a JSON string, number or boolean");
    }
    iter.nextKey();
    return leaf ? *leaf : Value();
  }
  Dictionary children;
  while (iter.isValid() && hasPrefix(iter.keyView(), prefix)) {
    std::string_view rest = iter.keyView().substr(prefix.size());
    size_t slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    std::string childPrefix = prefix + name + "/";
    if (slash == std::string_view::npos) {
      // A key without its closing slash was not written by this engine; step over it.
      FFWarn("I-RDB076041", "Skipping malformed server cache key %@", std::string(iter.keyView()));
      iter.nextKey();
      continue;
    }
    children.set(name, nestedDataFromIterator(iter, childPrefix));
  }
  return Value(std::move(children));
}

} // namespace

std::optional<Value> FLevelDBStorageEngine::serverCacheValueAtPath(const FPath& path) {
  if (!serverCacheDB_) return std::nullopt;
  std::string key = FStorageLayout::serverCacheKey(path);
  // The iterator is released before returning, so close() is never held up by it.
  auto iter = APLevelDBIterator::iteratorWithLevelDB(serverCacheDB_);
  if (!iter || !iter->seekToKey(key) || !hasPrefix(iter->keyView(), key)) return std::nullopt;
  return nestedDataFromIterator(*iter, key);
}

void FLevelDBStorageEngine::removeAllLeafNodesOnPath(const FPath& path, APLevelDBWriteBatch& batch) {
  FPath current = path;
  while (!current.isEmpty()) {
    batch.removeKey(FStorageLayout::serverCacheKey(current));
    current = *current.parent();
  }
  batch.removeKey(FStorageLayout::serverCacheKey(FPath::empty()));
}

uint64_t FLevelDBStorageEngine::removeAllWithPrefix(std::string_view prefix, APLevelDBWriteBatch& batch,
                                                    const APLevelDB& db) {
  uint64_t count = 0;
  db.enumerateKeysWithPrefix(prefix, [&](std::string_view key, bool*) {
    batch.removeKey(key);
    ++count;
  });
  return count;
}

void FLevelDBStorageEngine::internalSetNestedData(const Value& value, const std::string& key,
                                                  APLevelDBWriteBatch& batch, uint64_t* counter) {
  if (value.isDictionary()) {
    for (const auto& [name, child] : value.asDictionary())
      internalSetNestedData(child, key + name + "/", batch, counter);
    return;
  }
  if (value.isArray()) {
    // Export forms with priorities have no arrays; should one come, its elements are the children
    // named by their index, as the node made from it has them.
    const Array& array = value.asArray();
    for (size_t i = 0; i < array.size(); ++i) {
      internalSetNestedData(array[i], key + std::to_string(i) + "/", batch, counter);
    }
    return;
  }
  if (value.isNull()) return;
  std::optional<std::string> bytes = FStorageLayout::serializePrimitive(value);
  if (!bytes) {
    FFWarn("I-RDB076042", "Not storing the value at %@: it has no JSON form", key);
    return;
  }
  batch.setData(*bytes, key);
  ++*counter;
}

void FLevelDBStorageEngine::saveValueInternal(const Value& exported, const FPath& path,
                                              APLevelDBWriteBatch& batch, uint64_t* counter) {
  if (exported.isNull()) return;
  internalSetNestedData(exported, FStorageLayout::serverCacheKey(path), batch, counter);
}

bool FLevelDBStorageEngine::writeServerCacheValues(const FPath& path,
                                                   const std::vector<std::pair<FPath, Value>>& writes,
                                                   bool isMerge) {
  if (!serverCacheDB_) return false;
  Stopwatch watch;
  auto batch = serverCacheDB_->beginWriteBatch();
  removeAllLeafNodesOnPath(path, *batch);
  uint64_t counter = 0;
  for (const auto& [relative, value] : writes) {
    FPath childPath = path.child(relative);
    removeAllWithPrefix(FStorageLayout::serverCacheKey(childPath), *batch, *serverCacheDB_);
    saveValueInternal(value, childPath, *batch, &counter);
  }
  bool ok = batch->commit();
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

uint64_t FLevelDBStorageEngine::serverCacheEstimatedSizeInBytes() const {
  if (!serverCacheDB_) return 0;
  return serverCacheDB_->exactSizeFrom(kFServerCachePrefix, kFServerCacheRangeEnd);
}

bool FLevelDBStorageEngine::pruneCache(const FPruneForest& forest, const FPath& path) {
  if (!serverCacheDB_) return false;
  Stopwatch watch;
  std::string prefix = FStorageLayout::serverCacheKey(path);
  auto batch = serverCacheDB_->beginWriteBatch();
  uint64_t pruned = 0;
  uint64_t kept = 0;
  serverCacheDB_->enumerateKeysWithPrefix(prefix, [&](std::string_view key, bool*) {
    FPath relative(key.substr(prefix.size()));
    if (forest.shouldPruneUnkeptDescendantsAtPath(relative)) {
      batch->removeKey(key);
      ++pruned;
    } else {
      ++kept;
    }
  });
  if (!batch->commit()) {
    FFWarn("I-RDB076021", "Failed to prune cache on disk!");
    return false;
  }
  FFLog("I-RDB076022", "Pruned %lu paths, kept %lu paths in %fms", pruned, kept, watch.elapsedMs());
  return true;
}

// ---------------------------------------------------------------------------------------------
// Tracked queries

std::vector<Value> FLevelDBStorageEngine::loadTrackedQueryRecords() {
  std::vector<Value> records;
  for (auto& [key, record] : loadTrackedQueryEntries()) records.push_back(std::move(record));
  return records;
}

std::vector<std::pair<std::string, Value>> FLevelDBStorageEngine::loadTrackedQueryEntries() {
  std::vector<std::pair<std::string, Value>> records;
  if (!serverCacheDB_) return records;
  Stopwatch watch;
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

bool FLevelDBStorageEngine::saveTrackedQueryRecord(uint64_t queryId, const Value& record) {
  if (!serverCacheDB_) return false;
  Stopwatch watch;
  Result<std::string> json = writeJson(record);
  if (!json.ok() || !serverCacheDB_->setData(json.value(), FStorageLayout::trackedQueryKey(queryId))) {
    FFWarn("I-RDB076043", "Failed to save tracked query %lu on disk!", queryId);
    return false;
  }
  FFLog("I-RDB076028", "Saved tracked query %lu in %fms", queryId, watch.elapsedMs());
  return true;
}

bool FLevelDBStorageEngine::removeTrackedQuery(uint64_t queryId) {
  if (!serverCacheDB_) return false;
  Stopwatch watch;
  auto batch = serverCacheDB_->beginWriteBatch();
  batch->removeKey(FStorageLayout::trackedQueryKey(queryId));
  uint64_t removed =
      removeAllWithPrefix(FStorageLayout::trackedQueryKeysPrefix(queryId), *batch, *serverCacheDB_);
  if (!batch->commit()) {
    FFWarn("I-RDB076026", "Failed to remove tracked query on disk!");
    return false;
  }
  FFLog("I-RDB076027", "Removed query with id %lu (and removed %lu keys) in %fms", queryId, removed,
        watch.elapsedMs());
  return true;
}

bool FLevelDBStorageEngine::setTrackedQueryKeys(const std::set<std::string>& keys, uint64_t queryId) {
  if (!serverCacheDB_) return false;
  Stopwatch watch;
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
  if (!batch->commit()) {
    FFWarn("I-RDB076029", "Failed to set tracked queries on disk!");
    return false;
  }
  FFLog("I-RDB076030", "Set %lu tracked keys (%lu added, %lu removed) for query %lu in %fms", keys.size(),
        added, removed, queryId, watch.elapsedMs());
  return true;
}

bool FLevelDBStorageEngine::updateTrackedQueryKeysWithAddedKeys(const std::set<std::string>& added,
                                                                const std::set<std::string>& removed,
                                                                uint64_t queryId) {
  if (!serverCacheDB_) return false;
  Stopwatch watch;
  auto batch = serverCacheDB_->beginWriteBatch();
  for (const std::string& key : removed) batch->removeKey(FStorageLayout::trackedQueryKeysKey(queryId, key));
  for (const std::string& key : added)
    batch->setString(key, FStorageLayout::trackedQueryKeysKey(queryId, key));
  if (!batch->commit()) {
    FFWarn("I-RDB076031", "Failed to update tracked queries on disk!");
    return false;
  }
  FFLog("I-RDB076032", "Added %lu tracked keys, removed %lu for query %lu in %fms", added.size(),
        removed.size(), queryId, watch.elapsedMs());
  return true;
}

std::set<std::string> FLevelDBStorageEngine::trackedQueryKeysForQuery(uint64_t queryId) {
  std::set<std::string> keys;
  if (!serverCacheDB_) return keys;
  Stopwatch watch;
  serverCacheDB_->enumerateKeysWithPrefixAsStrings(
      FStorageLayout::trackedQueryKeysPrefix(queryId),
      [&](std::string_view, std::optional<std::string_view> value, bool*) {
        if (value) keys.emplace(*value);
      });
  FFLog("I-RDB076033", "Loaded %lu tracked keys for query %lu in %fms", keys.size(), queryId,
        watch.elapsedMs());
  return keys;
}

// ---------------------------------------------------------------------------------------------
// Node-typed operations

bool FLevelDBStorageEngine::saveUserOverwrite(const FNodePtr& node, const FPath& path, int64_t writeId) {
  if (writeId < 0) {
    FFWarn("I-RDB076039", "Failed to save write %lu on disk: %@", writeId, "negative write id");
    return false;
  }
  return saveUserOverwriteValue(node->valForExport(true), path, static_cast<uint64_t>(writeId));
}

bool FLevelDBStorageEngine::saveUserMerge(const FCompoundWrite& merge, const FPath& path, int64_t writeId) {
  if (writeId < 0) {
    FFWarn("I-RDB076039", "Failed to save write %lu on disk: %@", writeId, "negative write id");
    return false;
  }
  return saveUserMergeValue(merge.valForExport(true), path, static_cast<uint64_t>(writeId));
}

std::vector<FWriteRecord> FLevelDBStorageEngine::userWrites() {
  std::vector<FWriteRecord> records;
  std::vector<FStoredUserWrite> stored = storedUserWrites();
  records.reserve(stored.size());
  for (const FStoredUserWrite& write : stored) {
    std::string problem;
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
             describeBytes(write.data.description()), problem);
      FFWarn("I-RDB076013", "Removing failed write with key %@", write.key);
      if (writesDB_) writesDB_->removeKey(write.key);
    }
  }
  return records;
}

FNodePtr FLevelDBStorageEngine::nodeAtPath(const FPath& path) {
  std::optional<Value> value = serverCacheValueAtPath(path);
  if (!value) return FEmptyNode::emptyNode();
  try {
    return FSnapshotUtilities::nodeFrom(*value);
  } catch (const Exception& e) {
    FFWarn("I-RDB076044", "Failed to read the cached data at %@, reading it as empty: %@", path.description(),
           e.reason());
    return FEmptyNode::emptyNode();
  }
}

FNodePtr FLevelDBStorageEngine::serverCacheAtPath(const FPath& path) {
  Stopwatch watch;
  FNodePtr node = nodeAtPath(path);
  FFLog("I-RDB076015", "Loaded node with %d children at %@ in %fms", static_cast<int>(node->numChildren()),
        path.description(), watch.elapsedMs());
  return node;
}

FNodePtr FLevelDBStorageEngine::serverCacheForKeys(const std::set<std::string>& keys, const FPath& path) {
  Stopwatch watch;
  FNodePtr node = FEmptyNode::emptyNode();
  for (const std::string& key : keys) {
    // Keys name single children; one that is not a key is not a child of this node.
    if (key.empty() || key.find('/') != std::string::npos) continue;
    node = node->updateImmediateChild(key, nodeAtPath(path.child(FPath(key))));
  }
  FFLog("I-RDB076016", "Loaded node with %d children for %lu keys at %@ in %fms",
        static_cast<int>(node->numChildren()), keys.size(), path.description(), watch.elapsedMs());
  return node;
}

bool FLevelDBStorageEngine::updateServerCache(const FNodePtr& node, const FPath& path, bool merge) {
  std::vector<std::pair<FPath, Value>> writes;
  if (!merge) {
    writes.emplace_back(FPath(), node->valForExport(true));
  } else {
    node->enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr& child, bool*) {
      writes.emplace_back(FPath(key), child->valForExport(true));
    });
  }
  // Both forms log as overwrites: a merged node replaces whole children.
  return writeServerCacheValues(path, writes, false);
}

bool FLevelDBStorageEngine::updateServerCacheWithMerge(const FCompoundWrite& merge, const FPath& path) {
  std::vector<std::pair<FPath, Value>> writes;
  merge.enumerateWrites([&](const FPath& relative, const FNodePtr& node, bool*) {
    writes.emplace_back(relative, node->valForExport(true));
  });
  return writeServerCacheValues(path, writes, true);
}

Value FLevelDBStorageEngine::trackedQueryRecord(const FTrackedQuery& query) {
  Dictionary record;
  record.set("id", Value(query.queryId()));
  record.set("path", query.query().path().toStringWithTrailingSlash());
  record.set("p", Value(query.query().params()->wireProtocolParams()));
  record.set("lu", Value(query.lastUse()));
  record.set("c", Value(query.isComplete()));
  record.set("a", Value(query.isActive()));
  return Value(std::move(record));
}

bool FLevelDBStorageEngine::saveTrackedQuery(const FTrackedQuery& query) {
  return saveTrackedQueryRecord(query.queryId(), trackedQueryRecord(query));
}

std::vector<FTrackedQuery> FLevelDBStorageEngine::loadTrackedQueries() {
  std::vector<FTrackedQuery> queries;
  for (const auto& [key, record] : loadTrackedQueryEntries()) {
    try {
      FQuerySpec spec(FPath(record["path"].asString()),
                      FQueryParams::fromQueryObject(record["p"].asDictionary()));
      queries.emplace_back(*idValue(record.find("id")), std::move(spec), record["lu"].asDouble(),
                           record["a"].asBool(), record["c"].asBool());
    } catch (const Exception& e) {
      FFWarn("I-RDB076023",
             "Failed to deserialize tracked query (%@), likely because of out of range doubles (Error: %@)",
             describeBytes(record.description()), e.reason());
      FFWarn("I-RDB076024", "Removing failed tracked query with key %@", key);
      if (serverCacheDB_) serverCacheDB_->removeKey(key);
    }
  }
  return queries;
}

} // namespace vod
