/*
 * Shares one LevelDB database between operations, iterators and threads through a
 * reference-counted pointer. An operation copies that pointer with database(), which holds mutex_
 * only for the copy, and then works without the lock; a null copy means closed and ends the call
 * early. noteStatus() turns corruption into the lasting foundDamage_ flag, while opening,
 * repairing and checking integrity report an Error instead. The prefix enumerations run through
 * the one loop in enumeratePrefix(), and an iterator keeps its own reference to the database. A
 * batch gathers changes in memory and reaches the database only through commitWriteBatch().
 */
#include "database/persistence/APLevelDB.h"

#include "platform/text/Strings.h"

#include <algorithm>
#include <filesystem>
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/status.h>
#include <leveldb/write_batch.h>

namespace vod {

namespace {

// Slices and views both only point at bytes, so neither conversion copies; the result is good only
// while the source memory lives and, for iterator data, until the iterator moves.
leveldb::Slice toSlice(std::string_view s) {
  return leveldb::Slice(s.data(), s.size());
}
std::string_view toView(const leveldb::Slice& s) {
  return std::string_view(s.data(), s.size());
}

// LevelDB's defaults with create-if-missing switched on.
leveldb::Options defaultCreateOptions() {
  leveldb::Options options;
  options.create_if_missing = true;
  return options;
}

// Fresh read options: checksums not verified, blocks cached, no snapshot.
leveldb::ReadOptions readOptions() {
  leveldb::ReadOptions options;
  options.verify_checksums = false;
  options.fill_cache = true;
  options.snapshot = nullptr;
  return options;
}

leveldb::WriteOptions writeOptions() {
  leveldb::WriteOptions options;
  options.sync = false;
  return options;
}

// These strings are what callers find under kAPLevelDBStatusKindKey, so changing one changes what
// they must compare with. A status of no listed kind gives "Unknown".
const char* statusKind(const leveldb::Status& status) {
  if (status.IsCorruption()) return "Corruption";
  if (status.IsIOError()) return "IOError";
  if (status.IsNotFound()) return "NotFound";
  if (status.IsNotSupportedError()) return "NotSupported";
  if (status.IsInvalidArgument()) return "InvalidArgument";
  return "Unknown";
}

Error errorForStatus(const leveldb::Status& status) {
  Dictionary userInfo;
  userInfo.set(kLocalizedDescriptionKey, status.ToString());
  userInfo.set(kAPLevelDBStatusKindKey, statusKind(status));
  return Error(kAPLevelDBErrorDomain, 0, std::move(userInfo));
}

// The size test comes first so that a key shorter than the prefix never matches: "ab" fails for
// "abc". The empty prefix matches every key.
bool hasPrefix(std::string_view key, std::string_view prefix) {
  return key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// APLevelDB

struct APLevelDBWriteBatch::Impl {
  // Lives here so that the header needs no LevelDB batch type.
  leveldb::WriteBatch batch;
};

APLevelDB::APLevelDB(std::string path, std::shared_ptr<leveldb::DB> db)
    : path_(std::move(path)), db_(std::move(db)) {}

APLevelDB::~APLevelDB() {
  close();
}

Result<std::shared_ptr<APLevelDB>> APLevelDB::levelDBWithPath(const std::string& path) {
  leveldb::DB* raw = nullptr;
  leveldb::Status status = leveldb::DB::Open(defaultCreateOptions(), path, &raw);
  if (!status.ok()) {
    delete raw;
    return Result<std::shared_ptr<APLevelDB>>(errorForStatus(status));
  }
  // From here the shared pointer owns the database; the last holder to let go deletes it, which
  // closes the files.
  std::shared_ptr<leveldb::DB> db(raw);
  // The constructor is private, so std::make_shared cannot reach it. Ownership by a shared_ptr is
  // required, because beginWriteBatch() calls shared_from_this().
  return Result<std::shared_ptr<APLevelDB>>(std::shared_ptr<APLevelDB>(new APLevelDB(path, std::move(db))));
}

OptionalError APLevelDB::repairDatabaseAtPath(const std::string& path) {
  leveldb::Options options = defaultCreateOptions();
  // Verify checksums while salvaging, so a damaged block is dropped instead of copied as garbage.
  options.paranoid_checks = true;
  leveldb::Status status = leveldb::RepairDB(path, options);
  if (!status.ok()) return errorForStatus(status);
  return std::nullopt;
}

// The pointer is swapped out under the lock but released after it. Deleting a LevelDB database
// waits for its background work, and other threads calling database() must not be held up by that.
// A second call swaps null for null and does nothing.
void APLevelDB::close() {
  std::shared_ptr<leveldb::DB> db;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    db.swap(db_);
  }
  // The database is deleted here unless an iterator still holds it.
}

bool APLevelDB::isOpen() const {
  return database() != nullptr;
}

// Returns a copy, so the caller's database stays alive even if close() runs right after the lock
// is released.
std::shared_ptr<leveldb::DB> APLevelDB::database() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return db_;
}

// The flag is only ever set here, so a later success does not clear it. Relaxed order is enough
// because the flag publishes no other data.
bool APLevelDB::noteStatus(bool ok, bool corruption) const {
  if (!ok && corruption) foundDamage_.store(true, std::memory_order_relaxed);
  return ok;
}

bool APLevelDB::setData(std::string_view data, std::string_view key) {
  auto db = database();
  if (!db) return false;
  // Counted before the outcome is known, so a write that fails moves the count too.
  writeCount_.fetch_add(1, std::memory_order_relaxed);
  leveldb::Status status = db->Put(writeOptions(), toSlice(key), toSlice(data));
  return noteStatus(status.ok(), status.IsCorruption());
}

bool APLevelDB::syncToDisk() {
  auto db = database();
  if (!db) return false;
  // A synchronous write flushes the log, and with it every write made before.
  leveldb::WriteOptions options;
  options.sync = true;
  // A batch with no entries changes no key but still passes through the log, which is what the
  // sync needs. writeCount_ stays as it is, since the contents do not change.
  leveldb::WriteBatch empty;
  return db->Write(options, &empty).ok();
}

bool APLevelDB::setString(std::string_view value, std::string_view key) {
  return setData(value, key);
}

std::optional<std::string> APLevelDB::dataForKey(std::string_view key) const {
  auto db = database();
  if (!db) return std::nullopt;
  std::string value;
  leveldb::Status status = db->Get(readOptions(), toSlice(key), &value);
  // An absent key gives a NotFound status: the result is nullopt, but foundDamage_ is left alone
  // because only corruption sets it.
  if (!noteStatus(status.ok(), status.IsCorruption())) return std::nullopt;
  return value;
}

std::optional<std::string> APLevelDB::stringForKey(std::string_view key) const {
  auto value = dataForKey(key);
  if (value && !isValidUtf8(*value)) return std::nullopt;
  return value;
}

bool APLevelDB::removeKey(std::string_view key) {
  auto db = database();
  if (!db) return false;
  writeCount_.fetch_add(1, std::memory_order_relaxed);
  // LevelDB records a deletion without looking for the key, so deleting an absent key succeeds as
  // well.
  leveldb::Status status = db->Delete(writeOptions(), toSlice(key));
  return noteStatus(status.ok(), status.IsCorruption());
}

std::vector<std::string> APLevelDB::allKeys() const {
  std::vector<std::string> keys;
  enumerateKeys([&](std::string_view key, bool*) { keys.emplace_back(key); });
  return keys;
}

// Bytewise order puts the keys sharing a prefix side by side, so one seek to the prefix and a walk
// to the first other key finds them all. With "a/1", "a/2" and "b", the prefix "a/" visits two
// keys and breaks at "b". A LevelDB iterator reads the state at its creation, so writes made by a
// callback are not visited.
template <class Visit> void APLevelDB::enumeratePrefix(std::string_view prefix, Visit&& visit) const {
  auto db = database();
  if (!db) return;
  // Declared after db so that it is destroyed first; LevelDB requires its iterators to be gone
  // before the database is deleted.
  std::unique_ptr<leveldb::Iterator> iter(db->NewIterator(readOptions()));
  iter->Seek(toSlice(prefix));
  bool stop = false;
  while (iter->Valid()) {
    std::string_view key = toView(iter->key());
    if (!hasPrefix(key, prefix)) break;
    // The key view, and any value view the visitor takes, points into the iterator and ends with
    // Next(). A callback that wants to keep the bytes must copy them, as allKeys() does.
    visit(key, iter.get(), &stop);
    if (stop) break;
    iter->Next();
  }
  // Valid() turns false at the end of the data and on a read error alike; only the status tells
  // them apart.
  noteStatus(iter->status().ok(), iter->status().IsCorruption());
}

void APLevelDB::enumerateKeysWithPrefix(std::string_view prefix, const KeyBlock& block) const {
  enumeratePrefix(prefix, [&](std::string_view key, leveldb::Iterator*, bool* stop) { block(key, stop); });
}

void APLevelDB::enumerateKeysWithPrefixAsStrings(std::string_view prefix, const StringBlock& block) const {
  enumeratePrefix(prefix, [&](std::string_view key, leveldb::Iterator* iter, bool* stop) {
    std::string_view value = toView(iter->value());
    block(key, isValidUtf8(value) ? std::optional<std::string_view>(value) : std::nullopt, stop);
  });
}

void APLevelDB::enumerateKeysWithPrefixAsData(std::string_view prefix, const DataBlock& block) const {
  enumeratePrefix(prefix, [&](std::string_view key, leveldb::Iterator* iter, bool* stop) {
    block(key, toView(iter->value()), stop);
  });
}

std::optional<std::string> APLevelDB::lastKeyWithPrefix(std::string_view prefix) const {
  auto db = database();
  if (!db) return std::nullopt;
  std::unique_ptr<leveldb::Iterator> iter(db->NewIterator(readOptions()));
  // The prefix plus 0xFF sorts after the keys sought, so the wanted key is the one just before
  // that point. With "a/1", "a/2" and "b", the seek to "a/" plus 0xFF lands on "b", and Prev()
  // steps back to "a/2".
  std::string past(prefix);
  past.push_back('\xff');
  iter->Seek(toSlice(past));
  if (iter->Valid()) {
    iter->Prev();
  } else {
    // No key sorts after the bound, so the last key of the whole database is the candidate.
    iter->SeekToLast();
  }
  std::optional<std::string> last;
  // The candidate may belong to a smaller prefix when none matches, hence the check. The key is
  // copied because the iterator ends with this call.
  if (iter->Valid() && hasPrefix(toView(iter->key()), prefix)) last = std::string(toView(iter->key()));
  noteStatus(iter->status().ok(), iter->status().IsCorruption());
  return last;
}

uint64_t APLevelDB::exactSizeFrom(std::string_view from, std::string_view to) const {
  auto db = database();
  if (!db) return 0;
  std::unique_ptr<leveldb::Iterator> iter(db->NewIterator(readOptions()));
  uint64_t size = 0;
  // Bytewise order: the common length first, then the shorter key first.
  for (iter->Seek(toSlice(from)); iter->Valid() && toView(iter->key()) <= to; iter->Next()) {
    size += iter->value().size();
  }
  noteStatus(iter->status().ok(), iter->status().IsCorruption());
  return size;
}

uint64_t APLevelDB::approximateSizeFrom(std::string_view start, std::string_view limit) const {
  auto db = database();
  if (!db) return 0;
  leveldb::Range range(toSlice(start), toSlice(limit));
  uint64_t size = 0;
  // Works from table files, so data still only in the memory table may be left out;
  // onDiskSizeFrom() adds the log for that reason.
  db->GetApproximateSizes(&range, 1, &size);
  return size;
}

uint64_t APLevelDB::onDiskSizeFrom(std::string_view start, std::string_view limit) const {
  auto db = database();
  if (!db) return 0;
  uint64_t size = approximateSizeFrom(start, limit);
  // The log: LevelDB names it <number>.log in the database's folder. Files a compaction deletes
  // meanwhile are skipped.
  std::error_code ec;
  // An error in walking the folder ends the loop and keeps the sum so far. The log is counted
  // whole, whatever the range: an estimate of 4000 bytes and a log of 1500 give 5500.
  for (std::filesystem::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".log") continue;
    // Kept apart from ec, so that a file that vanished skips only itself and does not end the
    // walk.
    std::error_code sizeError;
    const uintmax_t bytes = std::filesystem::file_size(it->path(), sizeError);
    if (!sizeError) size += bytes;
  }
  return size;
}

OptionalError APLevelDB::checkIntegrity(uint64_t* readableRecords) const {
  uint64_t count = 0;
  OptionalError result;
  if (auto db = database()) {
    leveldb::ReadOptions options;
    options.verify_checksums = true;
    // A full scan would otherwise push the blocks in regular use out of the cache.
    options.fill_cache = false;
    std::unique_ptr<leveldb::Iterator> iter(db->NewIterator(options));
    for (iter->SeekToFirst(); iter->Valid(); iter->Next()) ++count;
    if (!iter->status().ok()) result = errorForStatus(iter->status());
  }
  if (readableRecords) *readableRecords = count;
  return result;
}

bool APLevelDB::compactRange(std::string_view begin, std::string_view end) {
  auto db = database();
  if (!db) return false;
  writeCount_.fetch_add(1, std::memory_order_relaxed);
  leveldb::Slice from = toSlice(begin);
  leveldb::Slice to = toSlice(end);
  // A compaction that meets damage leaves LevelDB refusing writes; the next write shows it.
  db->CompactRange(&from, &to);
  return true;
}

bool APLevelDB::flushToTables() {
  auto db = database();
  if (!db) return false;
  writeCount_.fetch_add(1, std::memory_order_relaxed);
  // CompactRange moves the memory table into a table file first; no table holds the empty key, so
  // nothing more is rewritten.
  leveldb::Slice none("");
  db->CompactRange(&none, &none);
  return true;
}

std::optional<std::string> APLevelDB::objectForKeyedSubscript(const Value& key) const {
  // Thrown before the database is touched, so a wrong key type raises even after close().
  if (!key.isString()) throw Exception(kInvalidArgumentException, "key must be an NSString");
  return stringForKey(key.asString());
}

void APLevelDB::setObject(const Value& object, const Value& key) {
  if (!key.isString()) throw Exception(kInvalidArgumentException, "key must be NSString or NSData");
  if (object.isString()) {
    setString(object.asString(), key.asString());
  } else if (object.isData()) {
    const Bytes& bytes = object.asData();
    // The length is passed along, so data holding zero bytes is stored whole.
    setData(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), key.asString());
  } else {
    throw Exception(kInvalidArgumentException, "object must be NSString or NSData");
  }
}

std::shared_ptr<APLevelDBWriteBatch> APLevelDB::beginWriteBatch() {
  return std::make_shared<APLevelDBWriteBatch>(shared_from_this());
}

bool APLevelDB::commitWriteBatch(const APLevelDBWriteBatch* batch) {
  if (!batch) return false;
  auto db = database();
  if (!db) return false;
  writeCount_.fetch_add(1, std::memory_order_relaxed);
  // LevelDB applies the entries in the order they were added, so the last one for a key wins. The
  // batch is left filled, and committing it again applies the same entries again.
  leveldb::Status status = db->Write(writeOptions(), &batch->impl_->batch);
  return noteStatus(status.ok(), status.IsCorruption());
}

// ---------------------------------------------------------------------------------------------
// APLevelDBIterator

APLevelDBIterator::APLevelDBIterator(std::shared_ptr<APLevelDB> levelDB, std::shared_ptr<leveldb::DB> db,
                                     std::unique_ptr<leveldb::Iterator> iter)
    : levelDB_(std::move(levelDB)), db_(std::move(db)), iter_(std::move(iter)) {}

APLevelDBIterator::~APLevelDBIterator() {
  // Damage met while iterating is only reported here, so foundDamage() can turn true as late as
  // the iterator's destruction. It has to be read before iter_ is reset.
  if (iter_ && levelDB_) levelDB_->noteStatus(iter_->status().ok(), iter_->status().IsCorruption());
  iter_.reset();
  db_.reset();
  levelDB_.reset();
}

std::unique_ptr<APLevelDBIterator>
APLevelDBIterator::iteratorWithLevelDB(const std::shared_ptr<APLevelDB>& levelDB) {
  if (!levelDB) return nullptr;
  auto db = levelDB->database();
  if (!db) return nullptr;
  std::unique_ptr<leveldb::Iterator> iter(db->NewIterator(readOptions()));
  iter->SeekToFirst();
  // An empty database yields null rather than an iterator without a position.
  if (!iter->Valid()) return nullptr;
  return std::unique_ptr<APLevelDBIterator>(new APLevelDBIterator(levelDB, std::move(db), std::move(iter)));
}

bool APLevelDBIterator::seekToKey(std::string_view key) {
  iter_->Seek(toSlice(key));
  return iter_->Valid();
}

void APLevelDBIterator::seekToFirst() {
  iter_->SeekToFirst();
}
void APLevelDBIterator::seekToLast() {
  iter_->SeekToLast();
}

std::optional<std::string> APLevelDBIterator::nextKey() {
  // LevelDB allows Next() only at a valid position. On the last key the step below leaves the
  // iterator invalid, and key() then returns nullopt.
  if (!iter_->Valid()) return std::nullopt;
  iter_->Next();
  return key();
}

void APLevelDBIterator::next() {
  if (iter_->Valid()) iter_->Next();
}

bool APLevelDBIterator::isValid() const {
  return iter_->Valid();
}

std::string_view APLevelDBIterator::keyView() const {
  // An empty view also stands for a stored empty key or value; isValid() tells the cases apart.
  if (!iter_->Valid()) return {};
  return toView(iter_->key());
}

std::string_view APLevelDBIterator::valueView() const {
  if (!iter_->Valid()) return {};
  return toView(iter_->value());
}

std::optional<std::string> APLevelDBIterator::key() const {
  if (!iter_->Valid()) return std::nullopt;
  return std::string(toView(iter_->key()));
}

std::optional<std::string> APLevelDBIterator::valueAsString() const {
  if (!iter_->Valid()) return std::nullopt;
  std::string_view value = toView(iter_->value());
  if (!isValidUtf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> APLevelDBIterator::valueAsData() const {
  if (!iter_->Valid()) return std::nullopt;
  return std::string(toView(iter_->value()));
}

// ---------------------------------------------------------------------------------------------
// APLevelDBWriteBatch

APLevelDBWriteBatch::APLevelDBWriteBatch(std::shared_ptr<APLevelDB> levelDB)
    : impl_(std::make_unique<Impl>()), levelDB_(std::move(levelDB)) {}

// Defaulted here because deleting impl_ needs the complete Impl type, which the header only
// declares.
APLevelDBWriteBatch::~APLevelDBWriteBatch() = default;

void APLevelDBWriteBatch::setData(std::string_view data, std::string_view key) {
  // LevelDB appends the key and the data to the batch's own buffer, so the caller's views may end
  // after this call.
  impl_->batch.Put(toSlice(key), toSlice(data));
}

void APLevelDBWriteBatch::setString(std::string_view value, std::string_view key) {
  setData(value, key);
}

void APLevelDBWriteBatch::removeKey(std::string_view key) {
  impl_->batch.Delete(toSlice(key));
}

void APLevelDBWriteBatch::clear() {
  impl_->batch.Clear();
}

bool APLevelDBWriteBatch::commit() {
  return levelDB_ ? levelDB_->commitWriteBatch(this) : false;
}

} // namespace vod
