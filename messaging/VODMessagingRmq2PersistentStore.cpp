#include "messaging/VODMessagingRmq2PersistentStore.h"

#include "messaging/VODMessagingDirectory.h"
#include "messaging/VODMessagingPersistentSyncMessage.h"
#include "messaging/base/VODMessagingLogger.h"
#include "platform/stores/Sandbox.h"
#include "platform/text/Format.h"
#include "platform/text/Strings.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DispatchQueue.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace vod {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStoreTag = "VODMessagingRmqStore:";

// Table templates: the first %@ is the (empty) table-name prefix, the second the table name.
constexpr const char* kCreateOutgoingTable = "create TABLE IF NOT EXISTS %@%@ (_id INTEGER PRIMARY KEY, "
                                             "rmq_id INTEGER, type INTEGER, ts INTEGER, data "
                                             "BLOB)";
constexpr const char* kCreateLastRmqIdTable =
    "create TABLE IF NOT EXISTS %@%@ (_id INTEGER PRIMARY KEY, rmq_id "
    "INTEGER)";
constexpr const char* kCreateS2dTable =
    "create TABLE IF NOT EXISTS %@%@ (_id INTEGER PRIMARY KEY, rmq_id TEXT)";
constexpr const char* kCreateSyncTable =
    "create TABLE IF NOT EXISTS %@%@ (_id INTEGER PRIMARY KEY, rmq_id TEXT, "
    "expiration_ts INTEGER, apns_recv INTEGER, mcs_recv INTEGER)";
constexpr const char* kDropTable = "drop TABLE if exists %@%@";
// Sync-message records are looked up by id on every sync message that arrives.
constexpr const char* kCreateSyncIndex =
    "CREATE INDEX IF NOT EXISTS incomingSyncMessages_rmq_id ON incomingSyncMessages (rmq_id)";
constexpr const char* kTablePrefix = "";

constexpr const char* kIdColumn = "_id";
constexpr const char* kRmqIdColumn = "rmq_id";
constexpr const char* kTypeColumn = "type";
constexpr const char* kDataColumn = "data";
constexpr const char* kExpirationColumn = "expiration_ts";
constexpr const char* kApnsColumn = "apns_recv";
constexpr const char* kMcsColumn = "mcs_recv";
constexpr const char* kOutgoingColumns = "rmq_id, type, data";
constexpr const char* kSyncColumns = "rmq_id, expiration_ts, apns_recv, mcs_recv";

constexpr size_t kDeleteBatchSize = 100;

// The database file and the journal files SQLite may keep beside it. A journal left behind would be
// played back into a new file of the same name.
void removeFileAndJournals(const fs::path& path) {
  std::error_code ignored;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(path.string() + suffix, ignored);
}

// The files that hold part of a database's content beside it: the rollback journal of an interrupted
// transaction, and the write-ahead log with commits not yet copied into the file. ("-shm" is only an
// index of the log, rebuilt from it.)
constexpr const char* kContentJournalSuffixes[] = {"-journal", "-wal"};

// A kept statement in use: reset, and its bindings cleared, when the use ends, so that between calls
// it neither holds a read transaction nor points at the caller's bytes.
class KeptStatement {
 public:
  explicit KeptStatement(SqliteStatement* statement) : statement_(statement) {}
  ~KeptStatement() {
    if (!statement_) return;
    statement_->reset();
    statement_->clearBindings();
  }
  KeptStatement(const KeptStatement&) = delete;
  KeptStatement& operator=(const KeptStatement&) = delete;

  explicit operator bool() const { return statement_ != nullptr; }
  SqliteStatement* operator->() const { return statement_; }

 private:
  SqliteStatement* statement_;
};

bool isTextIdTable(std::string_view table) {
  return table == kVODMessagingTableS2dRmqIds || table == kVODMessagingTableSyncMessages;
}

int64_t nowInWholeSeconds() {
  return static_cast<int64_t>(std::floor(Clock::shared()->now()));
}

} // namespace

VODMessagingRmq2PersistentStore::VODMessagingRmq2PersistentStore(std::string databaseName,
                                                                 std::shared_ptr<DispatchQueue> queue)
    : databaseName_(std::move(databaseName)), queue_(std::move(queue)) {
  checkThread();
  currentDirectory_ = moveToApplicationSupportSubDirectory(kVODMessagingApplicationSupportSubDirectory)
                          ? kVODMessagingRmqDirectoryApplicationSupport
                          : kVODMessagingRmqDirectoryDocuments;
  openDatabase();
}

VODMessagingRmq2PersistentStore::~VODMessagingRmq2PersistentStore() {
  closeConnection();
}

void VODMessagingRmq2PersistentStore::checkThread() const {
  if (queue_) VOD_DCHECK_ON_QUEUE(queue_);
}

std::optional<fs::path> VODMessagingRmq2PersistentStore::pathForDatabase(std::string_view name,
                                                                         int directory) {
  std::string file = format("%@.sqlite", name);
  switch (directory) {
  case kVODMessagingRmqDirectoryDocuments:
    return Sandbox::documents() / file;
  case kVODMessagingRmqDirectoryApplicationSupport:
    return VODMessagingPathForApplicationSupportSubDirectory(kVODMessagingApplicationSupportSubDirectory) /
           file;
  default:
    VOD_RCM_LOG_ERROR(13009, "Invalid directory type %zd", directory);
    return std::nullopt;
  }
}

void VODMessagingRmq2PersistentStore::removeDatabase(std::string_view name) {
  for (int directory : {kVODMessagingRmqDirectoryDocuments, kVODMessagingRmqDirectoryApplicationSupport}) {
    if (auto path = pathForDatabase(name, directory)) removeFileAndJournals(*path);
  }
}

bool VODMessagingRmq2PersistentStore::doesFileExistInDirectory(int directory) const {
  auto path = pathForDatabase(databaseName_, directory);
  std::error_code ec;
  return path && fs::exists(*path, ec);
}

bool VODMessagingRmq2PersistentStore::moveToApplicationSupportSubDirectory(std::string_view subDirectory) {
  if (!VODMessagingHasApplicationSupportSubDirectory(subDirectory)) return false;
  if (!doesFileExistInDirectory(kVODMessagingRmqDirectoryDocuments)) return true;
  fs::path oldPath = *pathForDatabase(databaseName_, kVODMessagingRmqDirectoryDocuments);
  fs::path newPath = *pathForDatabase(databaseName_, kVODMessagingRmqDirectoryApplicationSupport);
  std::error_code ec;
  if (doesFileExistInDirectory(kVODMessagingRmqDirectoryApplicationSupport)) {
    fs::remove(oldPath, ec);
    if (ec) {
      VOD_RCM_LOG_ERROR(13000, "Failed to delete old copy of %@.sqlite in Documents %@", databaseName_,
                        ec.message());
    } else {
      removeFileAndJournals(oldPath);
    }
    return true;
  }
  // The journal and the log travel with their database, so that an interrupted transaction is still
  // rolled back and the commits still in the log are kept. They go first: a move cut short then
  // leaves the database in Documents, and the next launch moves it to its journals; and they come
  // back when the database cannot follow.
  std::error_code ignored;
  std::vector<std::string> moved;
  for (const char* suffix : kContentJournalSuffixes) {
    fs::path oldJournal = oldPath.string() + suffix;
    if (!fs::exists(oldJournal, ignored)) continue;
    std::error_code moveError;
    fs::rename(oldJournal, newPath.string() + suffix, moveError);
    if (!moveError) moved.emplace_back(suffix);
  }
  fs::remove(oldPath.string() + "-shm", ignored);
  fs::rename(oldPath, newPath, ec);
  if (ec) {
    VOD_RCM_LOG_ERROR(13001, "Failed to move file %@ from %@ to %@. Error: %@", databaseName_,
                      oldPath.string(), newPath.string(), ec.message());
    for (const std::string& suffix : moved)
      fs::rename(newPath.string() + suffix, oldPath.string() + suffix, ignored);
    return false;
  }
  return true;
}

bool VODMessagingRmq2PersistentStore::openConnection(const fs::path& path, bool existed) {
  SqliteStatus status = db_.open(path);
  if (status.ok()) {
    useWriteAheadLog();
    return true;
  }
  // "%d - %s", the second blank a no-break space.
  std::string detail = format("%d -\u00a0%s", status.code, status.message);
  if (existed) {
    VOD_RCM_LOG_ERROR(13007, "Could not open existing RMQ database at path %@, error: %@", path.string(),
                      detail);
  } else {
    VOD_RCM_LOG_ERROR(13008, "Could not create RMQ database at path %@, error: %@", path.string(), detail);
  }
  return false;
}

void VODMessagingRmq2PersistentStore::closeConnection() {
  statements_.clear();
  db_.close();
  lastDeletion_.reset();
  writeAheadLog_ = false;
  commitsWaitForDisk_ = true;
}

// One sync per commit instead of the rollback journal's three or four, with the same durability.
// Not fatal when refused: a file that is not a database fails here and is replaced when its tables
// cannot be made; a file that cannot take the log (another connection busy with it, a file system
// without shared memory) is used in its own mode.
void VODMessagingRmq2PersistentStore::useWriteAheadLog() {
  SqliteStatement mode = db_.prepare("PRAGMA journal_mode=WAL");
  writeAheadLog_ = mode && mode.step() == kSqliteRow && mode.columnText(0) == "wal";
  mode = SqliteStatement();
  db_.exec("PRAGMA synchronous=FULL");
  commitsWaitForDisk_ = true;
}

void VODMessagingRmq2PersistentStore::setCommitsWaitForDisk(bool wait) {
  checkThread();
  if (wait == commitsWaitForDisk_ || (!wait && !writeAheadLog_)) return;
  bool changed = false;
  {
    KeptStatement statement(keptStatement(wait ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL"));
    changed = statement && statement->step() == kSqliteDone;
  }
  // Not relaxed: the commits go on waiting. Not restored through the kept statement: asked once more
  // directly. A failure is logged, and commitsWaitForDisk() keeps telling how commits are made.
  if (!changed && wait) changed = db_.exec("PRAGMA synchronous=FULL").ok();
  if (!changed) {
    logError();
    return;
  }
  commitsWaitForDisk_ = wait;
}

// Without the index each lookup reads every record. Not fatal either: the store answers the same
// without it.
void VODMessagingRmq2PersistentStore::createSyncMessageIndex() {
  SqliteStatus status = db_.exec(kCreateSyncIndex);
  if (!status.ok()) {
    VOD_RCM_LOG_ERROR(13006, "%@ error: code (%d) message: %@", kStoreTag, status.code, status.message);
  }
}

void VODMessagingRmq2PersistentStore::openDatabase() {
  auto path = pathForDatabase(databaseName_, currentDirectory_);
  if (!path) return;
  std::error_code ec;
  bool existed = fs::exists(*path, ec);
  if (!openConnection(*path, existed)) return;
  if (existed ? upgradeExistingDatabase() : createAllTables()) return;

  // A table could not be made (the file may be damaged or not a database at all): start over with
  // a new file, once. The connection is closed before the file goes, so that nothing is ever
  // written into an unlinked file.
  closeConnection();
  removeFileAndJournals(*path);
  if (openConnection(*path, false) && createAllTables()) return;
  closeConnection();
  removeFileAndJournals(*path);
}

bool VODMessagingRmq2PersistentStore::createAllTables() {
  if (!createTableWithName(kVODMessagingTableOutgoingRmqMessages, kCreateOutgoingTable) ||
      !createTableWithName(kVODMessagingTableLastRmqId, kCreateLastRmqIdTable) ||
      !createTableWithName(kVODMessagingTableS2dRmqIds, kCreateS2dTable) ||
      !createTableWithName(kVODMessagingTableSyncMessages, kCreateSyncTable))
    return false;
  createSyncMessageIndex();
  return true;
}

// updateDbWithStringRmqID, then the tables of the current version. The file's own tables are made
// too when missing (a file whose first creation was cut short has none).
bool VODMessagingRmq2PersistentStore::upgradeExistingDatabase() {
  if (!createTableWithName(kVODMessagingTableS2dRmqIds, kCreateS2dTable)) return false;
  dropTableWithName(kVODMessagingTableOldS2dRmqIds);
  if (!createTableWithName(kVODMessagingTableOutgoingRmqMessages, kCreateOutgoingTable) ||
      !createTableWithName(kVODMessagingTableLastRmqId, kCreateLastRmqIdTable) ||
      !createTableWithName(kVODMessagingTableSyncMessages, kCreateSyncTable))
    return false;
  // Files of older versions have no index yet.
  createSyncMessageIndex();
  return true;
}

bool VODMessagingRmq2PersistentStore::createTableWithName(std::string_view table, std::string_view command) {
  SqliteStatus status = db_.exec(format(command, kTablePrefix, table));
  if (status.ok()) return true;
  VOD_RCM_LOG_ERROR(13010, "Couldn't create table: %@ %@", command, status.message);
  return false;
}

void VODMessagingRmq2PersistentStore::dropTableWithName(std::string_view table) {
  if (!db_.exec(format(kDropTable, kTablePrefix, table)).ok()) {
    VOD_RCM_LOG_ERROR(13002, "Failed to remove table %@", table);
  }
}

int VODMessagingRmq2PersistentStore::prepareStatement(std::string_view sql, sqlite3_stmt** statement) {
  return db_.prepareHandle(sql, statement);
}

SqliteStatement* VODMessagingRmq2PersistentStore::keptStatement(const std::string& sql) {
  auto kept = statements_.find(sql);
  if (kept != statements_.end()) return &kept->second;
  SqliteStatement statement = prepare(sql);
  if (!statement) return nullptr; // prepared again next time
  return &statements_.emplace(sql, std::move(statement)).first->second;
}

SqliteStatement VODMessagingRmq2PersistentStore::prepare(const std::string& sql) {
  if (!db_) {
    VOD_RCM_LOG_ERROR(13006, "%@ error: code (%d) message: %@", kStoreTag, kSqliteCantOpen, "no database");
    return SqliteStatement();
  }
  sqlite3_stmt* handle = nullptr;
  int rc = prepareStatement(sql, &handle);
  SqliteStatement statement(handle); // finalised with it, whatever the outcome
  if (rc != kSqliteOk) {
    statement = SqliteStatement();
    logError();
  }
  return statement;
}

int VODMessagingRmq2PersistentStore::lastErrorCode() const {
  return db_ ? db_.errorCode() : kSqliteCantOpen;
}

std::string VODMessagingRmq2PersistentStore::lastErrorMessage() const {
  return db_ ? db_.errorMessage() : "no database";
}

void VODMessagingRmq2PersistentStore::logError() const {
  VOD_RCM_LOG_ERROR(13006, "%@ error: code (%d) message: %@", kStoreTag, lastErrorCode(), lastErrorMessage());
}

// MARK: outgoing messages

bool VODMessagingRmq2PersistentStore::saveMessageWithRmqId(int64_t rmqId, int32_t tag, std::string_view data,
                                                           Error* error) {
  checkThread();
  ++writes_;
  auto fail = [&] {
    if (error) *error = Error(lastErrorMessage(), lastErrorCode());
    return false;
  };
  static const std::string sql =
      format("INSERT INTO %@ (%@, %@, %@) VALUES (?, ?, ?)", kVODMessagingTableOutgoingRmqMessages,
             kRmqIdColumn, kTypeColumn, kDataColumn);
  KeptStatement statement(keptStatement(sql));
  if (!statement) return fail();
  if (!statement->bindInt64(1, rmqId) || !statement->bindInt(2, tag) ||
      !statement->bindBlob(3, data, SqliteBytes::borrow) || statement->step() != kSqliteDone) {
    logError();
    return fail();
  }
  return true;
}

void VODMessagingRmq2PersistentStore::scanOutgoingRmqMessagesWithHandler(
    const std::function<void(int64_t, int32_t, const std::string&)>& handler) {
  checkThread();
  static const std::string sql = format("SELECT %@ FROM %@ WHERE %@ != 0 ORDER BY %@ ASC", kOutgoingColumns,
                                        kVODMessagingTableOutgoingRmqMessages, kRmqIdColumn, kRmqIdColumn);
  KeptStatement statement(keptStatement(sql));
  if (!statement) return;
  int rc;
  while ((rc = statement->step()) == kSqliteRow) {
    int64_t rmqId = statement->columnInt64(0);
    int32_t tag = statement->columnInt(1);
    std::string data(statement->columnBlob(2));
    if (handler) handler(rmqId, tag, data);
  }
  if (rc != kSqliteDone) logError();
}

int64_t VODMessagingRmq2PersistentStore::queryFirstInt64(const std::string& table) {
  checkThread();
  KeptStatement statement(
      keptStatement(format("SELECT %@ FROM %@ ORDER BY %@ DESC LIMIT ?", kRmqIdColumn, table, kRmqIdColumn)));
  if (!statement || !statement->bindInt(1, 1)) return 0;
  return statement->step() == kSqliteRow ? statement->columnInt64(0) : 0;
}

int64_t VODMessagingRmq2PersistentStore::queryHighestRmqId() {
  return queryFirstInt64(kVODMessagingTableOutgoingRmqMessages);
}

int64_t VODMessagingRmq2PersistentStore::queryLastRmqId() {
  return queryFirstInt64(kVODMessagingTableLastRmqId);
}

bool VODMessagingRmq2PersistentStore::updateLastOutgoingRmqId(int64_t rmqId) {
  checkThread();
  ++writes_;
  static const std::string sql = format("INSERT OR REPLACE INTO %@ (%@, %@) VALUES (?, ?)",
                                        kVODMessagingTableLastRmqId, kIdColumn, kRmqIdColumn);
  KeptStatement statement(keptStatement(sql));
  if (!statement) return false;
  if (!statement->bindInt(1, 1) || !statement->bindInt64(2, rmqId) || statement->step() != kSqliteDone) {
    logError();
    return false;
  }
  return true;
}

// MARK: downstream ids

bool VODMessagingRmq2PersistentStore::saveUnackedS2dMessageWithRmqId(std::string_view rmqId) {
  checkThread();
  ++writes_;
  if (rmqId.size() > kVODMessagingMaxRmqIdLength) {
    VOD_RCM_LOG_DEBUG(13003, "Failed to bind rmqID %@", rmqId.substr(0, 64));
    return false;
  }
  static const std::string sql =
      format("INSERT INTO %@ (%@) VALUES (?)", kVODMessagingTableS2dRmqIds, kRmqIdColumn);
  KeptStatement statement(keptStatement(sql));
  if (!statement) return false;
  if (!statement->bindText(1, rmqId, SqliteBytes::borrow) || statement->step() != kSqliteDone) {
    logError();
    return false;
  }
  return true;
}

std::vector<std::string> VODMessagingRmq2PersistentStore::unackedS2dRmqIds() {
  checkThread();
  std::vector<std::string> ids;
  KeptStatement statement(keptStatement(
      format("SELECT %@ FROM %@ ORDER BY %@ ASC", kRmqIdColumn, kVODMessagingTableS2dRmqIds, kRmqIdColumn)));
  if (!statement) {
    VOD_RCM_LOG_DEBUG(13005, "%@: Could not find s2d ids", kStoreTag);
    return ids;
  }
  int rc;
  while ((rc = statement->step()) == kSqliteRow) {
    ids.emplace_back(statement->columnText(0));
  }
  if (rc != kSqliteDone) logError();
  return ids;
}

int64_t VODMessagingRmq2PersistentStore::deleteMessagesFromTable(std::string_view table,
                                                                 const std::vector<std::string>& rmqIds) {
  checkThread();
  if (rmqIds.empty()) return 0;
  // Ids the last deletion from this table took out, with nothing written since: none has a row
  // (the server acknowledges each upstream message twice, the second time for nothing).
  if (!mayHoldRows(table, rmqIds)) {
    VOD_RCM_LOG_DEBUG(13004, "%@ Trying to delete %d s2D ID's, successfully deleted %d", kStoreTag,
                      rmqIds.size(), 0);
    return 0;
  }
  ++writes_;
  lastDeletion_.reset();
  const bool textIds = isTextIdTable(table);
  int64_t deleted = 0;
  bool failed = false;
  std::set<std::string, std::less<>> taken;
  for (size_t start = 0; start < rmqIds.size() && !failed; start += kDeleteBatchSize) {
    size_t count = std::min(kDeleteBatchSize, rmqIds.size() - start);
    std::string tests;
    for (size_t i = 0; i < count; ++i) tests += format("%@ = ? OR ", kRmqIdColumn);
    tests.resize(tests.size() - 4);
    SqliteStatement statement = prepare(format("%@ %@", format("DELETE FROM %@ WHERE ", table), tests));
    if (!statement) {
      failed = true;
      break;
    }
    for (size_t i = 0; i < count; ++i) {
      const std::string& rmqId = rmqIds[start + i];
      int index = static_cast<int>(i + 1);
      bool bound = false;
      if (textIds) {
        bound = rmqId.size() <= kVODMessagingMaxRmqIdLength && statement.bindText(index, rmqId);
      } else if (auto number = parseWholeNumber(rmqId)) {
        bound = statement.bindInt64(index, *number);
      }
      // An unbound parameter stays NULL and matches no row.
      if (!bound) VOD_RCM_LOG_DEBUG(13003, "Failed to bind rmqID %@", std::string_view(rmqId).substr(0, 64));
      if (bound) taken.insert(rmqId);
    }
    if (statement.step() == kSqliteDone) {
      deleted += db_.changes();
    } else {
      logError();
      failed = true;
    }
  }
  if (!failed) lastDeletion_ = LastDeletion{std::string(table), std::move(taken), writes_};
  VOD_RCM_LOG_DEBUG(13004, "%@ Trying to delete %d s2D ID's, successfully deleted %d", kStoreTag,
                    rmqIds.size(), deleted);
  return deleted;
}

bool VODMessagingRmq2PersistentStore::mayHoldRows(std::string_view table,
                                                  const std::vector<std::string>& rmqIds) const {
  checkThread();
  return !(lastDeletion_ && lastDeletion_->writes == writes_ && lastDeletion_->table == table &&
           std::all_of(rmqIds.begin(), rmqIds.end(),
                       [&](const std::string& id) { return lastDeletion_->ids.count(id) > 0; }));
}

// MARK: sync messages

std::unique_ptr<VODMessagingPersistentSyncMessage>
VODMessagingRmq2PersistentStore::querySyncMessageWithRmqID(std::string_view rmqId) {
  checkThread();
  if (rmqId.size() > kVODMessagingMaxRmqIdLength) return nullptr;
  KeptStatement statement(keptStatement(
      format("SELECT %@ FROM %@ WHERE %@ = ?", kSyncColumns, kVODMessagingTableSyncMessages, kRmqIdColumn)));
  if (!statement) return nullptr;
  if (!statement->bindText(1, rmqId, SqliteBytes::borrow)) {
    logError();
    return nullptr;
  }
  std::unique_ptr<VODMessagingPersistentSyncMessage> message;
  while (statement->step() == kSqliteRow) {
    message = std::make_unique<VODMessagingPersistentSyncMessage>(std::string(statement->columnText(0)),
                                                                  statement->columnInt64(1));
    message->setApnsReceived(statement->columnInt(2) != 0);
    message->setMcsReceived(statement->columnInt(3) != 0);
  }
  return message;
}

bool VODMessagingRmq2PersistentStore::deleteSyncMessageWithRmqID(std::string_view rmqId) {
  return deleteMessagesFromTable(kVODMessagingTableSyncMessages, {std::string(rmqId)}) > 0;
}

int64_t VODMessagingRmq2PersistentStore::deleteExpiredOrFinishedSyncMessages(Error* error) {
  checkThread();
  ++writes_;
  auto fail = [&] {
    if (error) {
      *error = VODMessagingError(
          lastErrorCode(),
          Dictionary{{"error", Value("Failed to save delete expired sync messages from store.")}});
    }
    return int64_t{0};
  };
  KeptStatement statement(
      keptStatement(format("DELETE FROM %@ WHERE %@ < ? OR (%@ = ? AND %@ = ?)",
                           kVODMessagingTableSyncMessages, kExpirationColumn, kApnsColumn, kMcsColumn)));
  if (!statement) return fail();
  if (!statement->bindInt64(1, nowInWholeSeconds()) || !statement->bindInt(2, 1) ||
      !statement->bindInt(3, 1) || statement->step() != kSqliteDone) {
    logError();
    return fail();
  }
  return db_.changes();
}

bool VODMessagingRmq2PersistentStore::saveSyncMessageWithRmqID(std::string_view rmqId, int64_t expirationTime,
                                                               bool apnsReceived, bool mcsReceived,
                                                               Error* error) {
  checkThread();
  ++writes_;
  auto fail = [&](int64_t code) {
    if (error)
      *error = VODMessagingError(code, Dictionary{{"error", Value("Failed to save sync message to store.")}});
    return false;
  };
  if (rmqId.size() > kVODMessagingMaxRmqIdLength) return fail(kSqliteTooBig);
  KeptStatement statement(keptStatement(format("INSERT INTO %@ (%@, %@, %@, %@) VALUES (?, ?, ?, ?)",
                                               kVODMessagingTableSyncMessages, kRmqIdColumn,
                                               kExpirationColumn, kApnsColumn, kMcsColumn)));
  if (!statement) return fail(lastErrorCode());
  if (!statement->bindText(1, rmqId, SqliteBytes::borrow) || !statement->bindInt64(2, expirationTime) ||
      !statement->bindInt(3, apnsReceived ? 1 : 0) || !statement->bindInt(4, mcsReceived ? 1 : 0) ||
      statement->step() != kSqliteDone) {
    logError();
    return fail(lastErrorCode());
  }
  return true;
}

bool VODMessagingRmq2PersistentStore::updateSyncMessageViaAPNSWithRmqID(std::string_view rmqId,
                                                                        Error* error) {
  return updateSyncMessageWithRmqID(rmqId, kApnsColumn, 1, error);
}

bool VODMessagingRmq2PersistentStore::updateSyncMessageViaMCSWithRmqID(std::string_view rmqId, Error* error) {
  return updateSyncMessageWithRmqID(rmqId, kMcsColumn, 1, error);
}

bool VODMessagingRmq2PersistentStore::updateSyncMessageWithRmqID(std::string_view rmqId,
                                                                 std::string_view column, int value,
                                                                 Error* error) {
  checkThread();
  ++writes_;
  auto fail = [&](int64_t code) {
    if (error)
      *error = VODMessagingError(code, Dictionary{{"error", Value("Failed to update sync message")}});
    return false;
  };
  // The column is one of the two fixed flag columns, never outside input.
  if (column != kApnsColumn && column != kMcsColumn) return fail(kSqliteMisuse);
  if (rmqId.size() > kVODMessagingMaxRmqIdLength) return fail(kSqliteTooBig);
  KeptStatement statement(keptStatement(
      format("UPDATE %@ SET %@ = ? WHERE %@ = ?", kVODMessagingTableSyncMessages, column, kRmqIdColumn)));
  if (!statement) return fail(lastErrorCode());
  if (!statement->bindInt(1, value) || !statement->bindText(2, rmqId, SqliteBytes::borrow) ||
      statement->step() != kSqliteDone) {
    logError();
    return fail(lastErrorCode());
  }
  return true;
}

} // namespace vod
