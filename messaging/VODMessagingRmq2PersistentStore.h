// VODMessagingRmq2PersistentStore: the SQLite database of the reliable message queue, "<name>.sqlite".
// It keeps, across launches, the outgoing messages the server has not acknowledged
// ("outgoingRmqMessages"), the outgoing id floor ("lastrmqid"), the downstream ids not yet confirmed
// to the server ("s2dRmqIds_1") and one record per sync message ("incomingSyncMessages").
//
// Location: Application Support/"Duzive/RivudizaMessaging" when that directory exists (a copy left
// in Documents by an older version is moved there, or deleted when both exist), else Documents.
//
// The file is kept in write-ahead-log mode with full sync: each commit is one append to "-wal" and
// one sync of it, and survives a kill or a power cut as soon as the call that made it returns (see
// setCommitsWaitForDisk for the one exception a caller may ask for). A file of the older
// rollback-journal form is switched on its first opening (a journal left by an interrupted
// transaction is played back first); where the log cannot be used the store goes on in the file's
// own mode. Sync-message records are indexed by their id.
//
// Opening creates what is missing. A table that cannot be created (a damaged file, for instance)
// makes the store delete the file and start once more with a new one; when that fails too the store
// is unusable: every operation answers its failure value (false, 0, nullptr, empty) and nothing is
// written anywhere. Failures are logged with messaging's codes 13000-13010 and never raise.
//
// Safety: statement texts are built only from the fixed table and column names below; every value
// (ids, tags, payloads, times, flags) is a bound parameter. Text ids longer than
// kVODMessagingMaxRmqIdLength bytes are refused. A statement of fixed text is prepared once and kept
// for the connection's life, reset after each use (so it holds no read transaction between calls);
// the deletions by id lists, whose texts vary, are prepared per batch.
//
// Thread safety: none. REQUIRES: every call on one thread; the messaging facade makes the store on
// the main queue and passes it, and then each call checks it (VOD_DCHECK_ON_QUEUE). A store made
// without a queue (tests) is confined to its creator's thread, unchecked.
#pragma once

#include "messaging/VODMessagingPersistentSyncMessage.h"
#include "platform/stores/Sqlite.h"
#include "platform/text/Error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vod {

class DispatchQueue;

// Directory kinds of the database file.
enum VODMessagingRmqDirectory : int {
  kVODMessagingRmqDirectoryDocuments = 1,
  kVODMessagingRmqDirectoryApplicationSupport = 2,
};

inline constexpr const char* kVODMessagingTableOutgoingRmqMessages = "outgoingRmqMessages";
inline constexpr const char* kVODMessagingTableLastRmqId = "lastrmqid";
inline constexpr const char* kVODMessagingTableS2dRmqIds = "s2dRmqIds_1";
inline constexpr const char* kVODMessagingTableOldS2dRmqIds = "s2dRmqIds";
inline constexpr const char* kVODMessagingTableSyncMessages = "incomingSyncMessages";

// The longest text id (downstream or sync message id) the store keeps, in bytes.
inline constexpr size_t kVODMessagingMaxRmqIdLength = 1024;

class VODMessagingRmq2PersistentStore {
 public:
  // initWithDatabaseName: moves an older copy when needed, picks the directory and opens the file.
  explicit VODMessagingRmq2PersistentStore(std::string databaseName,
                                           std::shared_ptr<DispatchQueue> queue = nullptr);
  virtual ~VODMessagingRmq2PersistentStore();
  VODMessagingRmq2PersistentStore(const VODMessagingRmq2PersistentStore&) = delete;
  VODMessagingRmq2PersistentStore& operator=(const VODMessagingRmq2PersistentStore&) = delete;

  // The file of a database name in a directory kind; nullopt (error 13009) for any other kind.
  static std::optional<std::filesystem::path> pathForDatabase(std::string_view name, int directory);
  // Deletes the database of that name (with its journal and log files) in both directory kinds.
  static void removeDatabase(std::string_view name);

  const std::string& databaseName() const { return databaseName_; }
  int currentDirectory() const { return currentDirectory_; }
  bool doesFileExistInDirectory(int directory) const;
  // Whether the store has a working connection (false only after the failures described above).
  bool isUsable() const { return static_cast<bool>(db_); }

  // Outgoing messages. `data` is the serialised message; true on success (else `error`, when given).
  bool saveMessageWithRmqId(int64_t rmqId, int32_t tag, std::string_view data, Error* error);
  // Calls `handler` with (rmq_id, tag, data) for each stored message with a nonzero id, ascending.
  void scanOutgoingRmqMessagesWithHandler(
      const std::function<void(int64_t rmqId, int32_t tag, const std::string& data)>& handler);
  // The highest stored outgoing id, and the stored id floor; 0 when there is none.
  int64_t queryHighestRmqId();
  int64_t queryLastRmqId();
  bool updateLastOutgoingRmqId(int64_t rmqId);

  // Downstream ids not yet confirmed to the server, as text, in text order ("10" before "9").
  bool saveUnackedS2dMessageWithRmqId(std::string_view rmqId);
  std::vector<std::string> unackedS2dRmqIds();

  // Deletes the rows of `table` (one of the constants above) whose rmq_id is one of `rmqIds`, 100 ids
  // per statement, and answers the number of rows deleted. Ids are matched as text in
  // "s2dRmqIds_1" and "incomingSyncMessages" and as integers elsewhere; an id that cannot be bound
  // (not a whole number there, too long here) is skipped (debug 13003). A failed batch ends the
  // operation with the count of the batches before it.
  int64_t deleteMessagesFromTable(std::string_view table, const std::vector<std::string>& rmqIds);
  // False when the last deletion from `table` took out every one of `rmqIds` and nothing was
  // written since: none of them has a row. True otherwise (unknown). Reads nothing.
  bool mayHoldRows(std::string_view table, const std::vector<std::string>& rmqIds) const;

  // Sync messages.
  std::unique_ptr<VODMessagingPersistentSyncMessage> querySyncMessageWithRmqID(std::string_view rmqId);
  bool deleteSyncMessageWithRmqID(std::string_view rmqId);
  // Deletes the records past their expiry (at the shared clock's time) and those with both flags.
  int64_t deleteExpiredOrFinishedSyncMessages(Error* error);
  bool saveSyncMessageWithRmqID(std::string_view rmqId, int64_t expirationTime, bool apnsReceived,
                                bool mcsReceived, Error* error);
  bool updateSyncMessageViaAPNSWithRmqID(std::string_view rmqId, Error* error);
  bool updateSyncMessageViaMCSWithRmqID(std::string_view rmqId, Error* error);
  // Sets `column` ("apns_recv" or "mcs_recv") of the record to `value`.
  bool updateSyncMessageWithRmqID(std::string_view rmqId, std::string_view column, int value, Error* error);

  // Whether the commits that follow wait for the disk (true at opening). With false, and only while
  // the file is in write-ahead-log mode, a commit survives a kill of the app as soon as its call
  // returns, and reaches the disk with the next commit that waits (or the log's next checkpoint). The
  // log keeps commits in order and replays only an unbroken run of them, so a power cut can take back
  // only the latest commits that did not wait, never one without those after it. Without the log
  // (where skipping the sync could damage the file) every commit waits.
  void setCommitsWaitForDisk(bool wait);
  bool commitsWaitForDisk() const { return commitsWaitForDisk_; }

  int lastErrorCode() const;
  std::string lastErrorMessage() const;

 protected:
  // Prepares one statement: sqlite3_prepare_v2 of the text. Every statement of the store passes here
  // (tests wrap it to trace or fail statements); table creation does not.
  virtual int prepareStatement(std::string_view sql, sqlite3_stmt** statement);

 private:
  void checkThread() const;
  bool moveToApplicationSupportSubDirectory(std::string_view subDirectory);
  void openDatabase();
  bool openConnection(const std::filesystem::path& path, bool existed);
  void closeConnection();
  bool createTableWithName(std::string_view table, std::string_view command);
  bool createAllTables();
  bool upgradeExistingDatabase();
  void dropTableWithName(std::string_view table);
  // A prepared statement, or an empty one (logged, 13006) when the prepare failed.
  SqliteStatement prepare(const std::string& sql);
  // The kept statement of that text, prepared (through prepare) on its first use; nullptr when that
  // failed. The caller resets it when done (KeptStatement does).
  SqliteStatement* keptStatement(const std::string& sql);
  void useWriteAheadLog();
  void createSyncMessageIndex();
  int64_t queryFirstInt64(const std::string& table);
  void logError() const;

  std::string databaseName_;
  int currentDirectory_ = kVODMessagingRmqDirectoryDocuments;
  SqliteDatabase db_;
  // Finalised before the connection closes.
  std::unordered_map<std::string, SqliteStatement> statements_;
  std::shared_ptr<DispatchQueue> queue_;
  // Writes attempted on the connection; with the ids the last completed deletion from a table took
  // out (those it could bind), and the count after it. While the count stays, none of those ids has
  // a row (the store is the file's only writer), and deleting them again needs no statement.
  int64_t writes_ = 0;
  struct LastDeletion {
    std::string table;
    std::set<std::string, std::less<>> ids;
    int64_t writes = 0;
  };
  std::optional<LastDeletion> lastDeletion_;
  // The connection's file is in write-ahead-log mode (so a commit may skip its sync safely).
  bool writeAheadLog_ = false;
  bool commitsWaitForDisk_ = true;
};

} // namespace vod
