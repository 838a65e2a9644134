// APLevelDB: one LevelDB database seen as a store of string keys and byte or string values, with
// prefix enumeration, size queries, an iterator (APLevelDBIterator) and atomic write batches
// (APLevelDBWriteBatch).
//
// Keys are stored as their bytes (callers pass UTF-8 text) and LevelDB orders them bytewise. String
// values are UTF-8; a stored value that is not valid UTF-8 reads back as no string.
//
// Single writes are not synchronous: a write that returned true survives the end of the process
// (it is in the operating system's buffers), not necessarily a power loss.
//
// After close() every operation does nothing: reads give nothing, writes return false. An iterator
// keeps the underlying database alive until it is destroyed, so closing never pulls the database
// from under a live iterator.
//
// Thread safety: every operation, close() included, may be called from any thread. Enumeration
// callbacks run on the calling thread; an enumeration under way finishes on the database it began
// with even if close() is called meanwhile.
#pragma once

#include "platform/text/Error.h"
#include "platform/text/Result.h"
#include "platform/text/Value.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace leveldb {
class DB;
class Iterator;
} // namespace leveldb

namespace vod {

class APLevelDBWriteBatch;

// The error domain of failed opens and repairs.
inline constexpr const char* kAPLevelDBErrorDomain = "APLevelDBErrorDomain";
// User-info key of an APLevelDB error: the kind of the LevelDB status ("Corruption", "IOError",
// "NotFound", "NotSupported", "InvalidArgument"), so callers can tell a damaged database from a
// locked or unreadable one.
inline constexpr const char* kAPLevelDBStatusKindKey = "APLevelDBStatusKind";

class APLevelDB : public std::enable_shared_from_this<APLevelDB> {
 public:
  // Enumeration callbacks. Setting *stop ends the enumeration after the current entry.
  using KeyBlock = std::function<void(std::string_view key, bool* stop)>;
  // `value` is nullopt when the stored bytes are not valid UTF-8.
  using StringBlock =
      std::function<void(std::string_view key, std::optional<std::string_view> value, bool* stop)>;
  using DataBlock = std::function<void(std::string_view key, std::string_view value, bool* stop)>;

  // Opens (creating when missing) the database in the directory `path` with LevelDB's default
  // options and create-if-missing. On failure the error has the domain "APLevelDBErrorDomain",
  // code 0, LevelDB's status text as its localized description and the status kind under
  // kAPLevelDBStatusKindKey.
  static Result<std::shared_ptr<APLevelDB>> levelDBWithPath(const std::string& path);

  // Rebuilds the database in `path` from whatever its files still hold intact (LevelDB's repair):
  // damaged blocks and log records are dropped, every readable record is kept. The database must
  // not be open. Returns the failure, if any, as an APLevelDB error.
  static OptionalError repairDatabaseAtPath(const std::string& path);

  ~APLevelDB();
  APLevelDB(const APLevelDB&) = delete;
  APLevelDB& operator=(const APLevelDB&) = delete;

  // Closes the database; later calls do nothing. Iterators still alive keep the files open until
  // they are destroyed.
  void close();
  bool isOpen() const;

  // Store one value; true when LevelDB reported success. False after close().
  bool setData(std::string_view data, std::string_view key);
  bool setString(std::string_view value, std::string_view key);
  // Makes every write so far survive a power loss. False after close() or on failure.
  bool syncToDisk();
  // The stored bytes, or nullopt when the key is absent, the read fails or the database is closed.
  std::optional<std::string> dataForKey(std::string_view key) const;
  // As dataForKey(), and nullopt too when the bytes are not valid UTF-8.
  std::optional<std::string> stringForKey(std::string_view key) const;
  // Deletes the key; true also when it was absent. False after close() or on failure.
  bool removeKey(std::string_view key);

  // Every key, in key order.
  std::vector<std::string> allKeys() const;

  void enumerateKeys(const KeyBlock& block) const { enumerateKeysWithPrefix("", block); }
  void enumerateKeysAndValuesAsStrings(const StringBlock& block) const {
    enumerateKeysWithPrefixAsStrings("", block);
  }
  void enumerateKeysAndValuesAsData(const DataBlock& block) const {
    enumerateKeysWithPrefixAsData("", block);
  }
  // Visit, in key order, the keys that start with `prefix` (every key for the empty prefix).
  void enumerateKeysWithPrefix(std::string_view prefix, const KeyBlock& block) const;
  void enumerateKeysWithPrefixAsStrings(std::string_view prefix, const StringBlock& block) const;
  void enumerateKeysWithPrefixAsData(std::string_view prefix, const DataBlock& block) const;

  // The greatest key that starts with `prefix` (nullopt when there is none), found with one seek.
  // REQUIRES: keys hold no 0xFF byte after the prefix (UTF-8 text never does).
  std::optional<std::string> lastKeyWithPrefix(std::string_view prefix) const;

  // The summed value lengths (keys not counted) of the keys from `from` up to and including `to`.
  uint64_t exactSizeFrom(std::string_view from, std::string_view to) const;
  // LevelDB's estimate of the on-disk size of the keys from `start` (included) to `limit` (excluded).
  uint64_t approximateSizeFrom(std::string_view start, std::string_view limit) const;

  // Reads every record with checksums verified. Returns the first damage found (a "Corruption"
  // APLevelDB error) or nullopt; `readableRecords` receives the number of records read before it.
  OptionalError checkIntegrity(uint64_t* readableRecords = nullptr) const;

  // Rewrites the stored records of the keys from `begin` to `end` (both included) so that deleted
  // and overwritten records take no room and no read steps over them, as far as they are in table
  // files (see flushToTables()). Runs now, on the calling thread. False after close(). A compaction
  // that meets damage makes LevelDB refuse the next write (noted, see foundDamage()).
  bool compactRange(std::string_view begin, std::string_view end);
  // Moves what the write-ahead log holds into a table file, now. Records deleted later are then
  // compacted away with the values they delete; a deletion flushed in the same table as its value
  // can stay there for good. False after close().
  bool flushToTables();
  // LevelDB's estimate of the bytes its table files hold for the keys from `start` (included) to
  // `limit` (excluded), plus the size of its write-ahead log (what is in no table yet); no record
  // is read.
  uint64_t onDiskSizeFrom(std::string_view start, std::string_view limit) const;

  // True once an operation met damage in the files ("Corruption" status): a read that stopped at a
  // damaged block, or a write refused because a background compaction met damage (LevelDB then
  // refuses every later write). Stays true until the database is closed and opened again.
  bool foundDamage() const { return foundDamage_.load(std::memory_order_relaxed); }

  // Counts every write operation tried on this object (setData, setString, removeKey, committed
  // batches, compactions): a caller that remembers what the database held as of a count knows that
  // nothing was written through this object since while the count has not moved.
  uint64_t writeCount() const { return writeCount_.load(std::memory_order_relaxed); }

  // Subscript forms. objectForKeyedSubscript: the value as a string; raises
  // NSInvalidArgumentException "key must be an NSString" when `key` is not a string.
  std::optional<std::string> objectForKeyedSubscript(const Value& key) const;
  // Stores a string or data value. Raises NSInvalidArgumentException "key must be NSString or
  // NSData" for a key that is not a string, "object must be NSString or NSData" for another value.
  void setObject(const Value& object, const Value& key);

  // A new empty batch bound to this database.
  std::shared_ptr<APLevelDBWriteBatch> beginWriteBatch();
  // Applies the batch atomically; false for no batch, after close(), or when LevelDB fails.
  bool commitWriteBatch(const APLevelDBWriteBatch* batch);

  const std::string& path() const { return path_; }

 private:
  friend class APLevelDBIterator;
  APLevelDB(std::string path, std::shared_ptr<leveldb::DB> db);
  // The open database, or null after close().
  std::shared_ptr<leveldb::DB> database() const;
  template <class Visit> void enumeratePrefix(std::string_view prefix, Visit&& visit) const;
  // Notes damage when `ok` is false for a "Corruption" status and returns `ok`.
  bool noteStatus(bool ok, bool corruption) const;

  std::string path_;
  mutable std::atomic<bool> foundDamage_{false};
  std::atomic<uint64_t> writeCount_{0};
  mutable std::mutex mutex_;
  std::shared_ptr<leveldb::DB> db_; // guarded by mutex_
};

// A cursor over one database. Created only on a database that holds at least one key.
//
// Thread safety: one iterator must be used from one thread at a time.
class APLevelDBIterator {
 public:
  // A new iterator positioned on the first key, or null when the database is empty or closed.
  static std::unique_ptr<APLevelDBIterator> iteratorWithLevelDB(const std::shared_ptr<APLevelDB>& levelDB);

  ~APLevelDBIterator();
  APLevelDBIterator(const APLevelDBIterator&) = delete;
  APLevelDBIterator& operator=(const APLevelDBIterator&) = delete;

  // Positions on the first key at or after `key`; true when such a key exists.
  bool seekToKey(std::string_view key);
  void seekToFirst();
  void seekToLast();
  // Moves to the next key and returns it (nullopt past the end). Does nothing at no position.
  std::optional<std::string> nextKey();
  // nextKey() without returning the key.
  void next();
  // At a valid position: the key, the value as UTF-8 text (nullopt when not UTF-8), the value's
  // bytes. nullopt otherwise.
  std::optional<std::string> key() const;
  std::optional<std::string> valueAsString() const;
  std::optional<std::string> valueAsData() const;
  // The key / value at a valid position without a copy; empty otherwise. Valid until the iterator
  // moves.
  std::string_view keyView() const;
  std::string_view valueView() const;
  bool isValid() const;

  const std::shared_ptr<APLevelDB>& levelDB() const { return levelDB_; }

 private:
  APLevelDBIterator(std::shared_ptr<APLevelDB> levelDB, std::shared_ptr<leveldb::DB> db,
                    std::unique_ptr<leveldb::Iterator> iter);
  // Destroyed in reverse order: the LevelDB iterator before the database it reads.
  std::shared_ptr<APLevelDB> levelDB_;
  std::shared_ptr<leveldb::DB> db_;
  std::unique_ptr<leveldb::Iterator> iter_;
};

// A set of puts and deletes applied together by commit(). Nothing is written before commit(), and
// committing does not empty the batch.
//
// Thread safety: one batch must be filled from one thread at a time.
class APLevelDBWriteBatch {
 public:
  explicit APLevelDBWriteBatch(std::shared_ptr<APLevelDB> levelDB);
  ~APLevelDBWriteBatch();
  APLevelDBWriteBatch(const APLevelDBWriteBatch&) = delete;
  APLevelDBWriteBatch& operator=(const APLevelDBWriteBatch&) = delete;

  void setData(std::string_view data, std::string_view key);
  void setString(std::string_view value, std::string_view key);
  void removeKey(std::string_view key);
  void clear();
  // The database's commitWriteBatch() of this batch.
  bool commit();

  const std::shared_ptr<APLevelDB>& levelDB() const { return levelDB_; }
  void setLevelDB(std::shared_ptr<APLevelDB> levelDB) { levelDB_ = std::move(levelDB); }

 private:
  friend class APLevelDB;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<APLevelDB> levelDB_;
};

} // namespace vod
