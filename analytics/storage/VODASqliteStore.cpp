/*
 * Keeps one SQLite connection open on a file and wraps it in table-level operations: schema checks
 * and migration, upserts, updates, deletes, counts, row readings and transactions. Most calls
 * check their arguments, splice checked names into SQL text, bind values to placeholders, step,
 * and report failure through an optional Error. Reusable texts go through a cache of prepared
 * statements, a list in order of use plus a map from text to list entry, and a statement taken
 * from it has to be cleaned up with the same query text before it can serve again. Creation must
 * succeed before anything else works, and closing drops the prepared statements ahead of the
 * connection.
 */
#include "analytics/storage/VODASqliteStore.h"

#include "analytics/model/VODAAEU.h"
#include "analytics/model/VODAErrors.h"
#include "analytics/monitor/VODALog.h"
#include "analytics/storage/VODAStorageInternal.h"
#include "platform/stores/Files.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <set>

namespace vod {
namespace {

namespace fs = std::filesystem;

// Error codes for refusals decided here: bad input, and a database or table in the wrong state.
// Failures reported by SQLite itself carry code 3, set in setDatabaseError.
constexpr int64_t kInvalidArgument = 1;
constexpr int64_t kWrongState = 2;

using storageinternal::fail;

// Looks at the first six characters only, in either case. A leading blank or a query that opens
// with WITH is therefore refused by selectStatement, while whatever follows the word is left for
// SQLite to parse.
bool startsWithSelect(std::string_view query) {
  if (query.size() < 6) return false;
  for (size_t i = 0; i < 6; ++i) {
    if (std::tolower(static_cast<unsigned char>(query[i])) != "select"[i]) return false;
  }
  return true;
}

// A plain substring search, so the word inside a name or literal counts too. The only effect of
// such a match is that a text without placeholders stays out of the statement cache.
bool containsWhere(std::string_view query) {
  std::string lower(query);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("where") != std::string::npos;
}

// A list of placeholders ("?, ?") grows with its input: such texts would fill the cache.
bool hasPlaceholderList(std::string_view query) {
  // A list is a '?' followed by a comma and another '?', with blanks allowed around the comma. "id
  // IN (?, ?)" is one; "a=? AND b=?" and "a=?,b=?" are not, because something other than '?'
  // follows the first placeholder.
  for (size_t i = query.find('?'); i != std::string_view::npos; i = query.find('?', i + 1)) {
    size_t j = i + 1;
    while (j < query.size() && query[j] == ' ') ++j;
    if (j < query.size() && query[j] == ',') {
      size_t k = j + 1;
      while (k < query.size() && query[k] == ' ') ++k;
      if (k < query.size() && query[k] == '?') return true;
    }
  }
  return false;
}

// Cuts a column definition down to its type: "INTEGER NOT NULL" gives "INTEGER". Without a blank,
// find returns npos and substr keeps the whole text.
std::string firstWord(std::string_view definition) {
  size_t blank = definition.find(' ');
  return std::string(definition.substr(0, blank));
}

} // namespace

// SQLite cannot bind table or column names, so they are spliced into the SQL text, and this check
// is what keeps quotes, blanks and punctuation out of it. "_id2" passes; "2id", "a b" and the
// empty name do not.
bool VODASqliteStore::isValidName(std::string_view name) {
  if (name.empty()) return false;
  auto head = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
  if (!head(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return head(c) || std::isdigit(static_cast<unsigned char>(c)); });
}

// Tries to open the file twice. If the first attempt fails at any step, the file and its
// companions are deleted and an empty database is made in their place, so a non-null result does
// not mean that earlier rows survived. A null result means the path was empty, the deletion failed
// or the second attempt failed.
std::unique_ptr<VODASqliteStore> VODASqliteStore::create(fs::path databasePath,
                                                         size_t statementCacheCapacity) {
  if (databasePath.empty()) {
    VODALog(4, 34000, "Received empty database path on init");
    return nullptr;
  }
  // The capacity is raised to at least 1, which statementForQuery relies on: when it evicts, there
  // is always a front entry to remove.
  std::unique_ptr<VODASqliteStore> store(
      new VODASqliteStore(std::move(databasePath), std::max<size_t>(statementCacheCapacity, 1)));
  Error openError;
  if (store->openAndValidateDatabase(&openError)) return store;
  if (!store->closeAndDeleteDatabase()) {
    VODALog(1, 34001, "Failed to delete existing database file. Error", openError);
    return nullptr;
  }
  Error again;
  if (!store->openAndValidateDatabase(&again)) {
    VODALog(1, 34002, "Failed to recreate database file. Error", again);
    return nullptr;
  }
  return store;
}

VODASqliteStore::~VODASqliteStore() {
  closeDatabase();
}

// Runs in a fixed order: folder, private file, connection, backup exclusion, integrity check,
// journal settings. Once the connection has been tried, a failure closes it again, so the caller
// can delete the file straight away.
bool VODASqliteStore::openAndValidateDatabase(Error* error) {
  std::error_code ec;
  fs::path folder = path_.parent_path();
  // Only a folder created here gets mode 0700; one that already exists keeps its permissions.
  if (!folder.empty() && !fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) return fail(error, kWrongState, "Failed to create database folder");
    setPermissions(folder, 0700);
  }
  // The file is made private before SQLite opens it; SQLite gives "-wal" and "-shm" its mode.
  if (createFileWithMode(path_, 0600)) return fail(error, kWrongState, "Failed to open database file");
  SqliteStatus opened = db_.open(path_);
  if (!opened.ok()) {
    // The status returned by the open is passed on explicitly, since without an open handle the
    // shorter overload would put 0 into the context instead of the real code.
    setDatabaseError(error, "initialize sqlite handle", opened, opened.code);
    closeDatabase();
    return false;
  }
  Error backupError;
  // Failure to exclude the file from backups is only logged; the database is usable without it.
  if (!VODAExcludePathFromBackup(path_, &backupError)) {
    VODALog(4, 34017, "Failed to exclude database file from backup", backupError);
  }
  if (!validateDatabase(error)) {
    closeDatabase();
    return false;
  }
  // A commit survives a crash of the process; fsync happens at checkpoints.
  if (!execSimple("PRAGMA journal_mode=WAL") || !execSimple("PRAGMA synchronous=NORMAL")) {
    // The error is taken before closeDatabase, because it is read from the connection that is
    // about to go.
    setDatabaseError(error, "initialize sqlite handle");
    closeDatabase();
    return false;
  }
  return true;
}

// SQLite answers the integrity check with a single row holding "ok" when it finds nothing wrong,
// and with rows of problem texts otherwise, so anything but that one word fails the open.
bool VODASqliteStore::validateDatabase(Error* error) {
  if (!checkOpen(error, "Validate database failed. Database not open.")) return false;
  SqliteStatement statement = db_.prepare("PRAGMA integrity_check");
  bool ok = statement && statement.step() == kSqliteRow && statement.columnCount() == 1 &&
            statement.columnText(0) == "ok";
  if (!ok) setDatabaseError(error, "validate database");
  return ok;
}

// The map's values are iterators into the list, so both containers must be emptied together. The
// three transaction statements live outside the cache and are dropped separately.
void VODASqliteStore::finalizeAndClearStatements() {
  lru_.clear(); // finalised as the last holder lets go
  cache_.clear();
  beginStatement_ = SqliteStatement();
  endStatement_ = SqliteStatement();
  rollbackStatement_ = SqliteStatement();
}

// Statements go first because each belongs to the connection being closed. Opening failures,
// deletion and the destructor all come through here, so it can run more than once on the same
// store.
void VODASqliteStore::closeDatabase() {
  finalizeAndClearStatements();
  // A statement still held somewhere keeps the connection until it goes.
  int result = db_.close();
  if (result != kSqliteOk) VODALog(4, 34018, "Failed to close database. Got error code", result);
}

// The "-wal" and "-shm" files belong to one particular database file and must not be left beside
// its replacement. A file that cannot be removed does not stop the loop, so the others are still
// tried, and the result is false if any removal failed.
bool VODASqliteStore::closeAndDeleteDatabase() {
  closeDatabase();
  bool ok = true;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path file = path_;
    file += suffix;
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    fs::remove(file, ec);
    if (ec) {
      VODALog(4, 34019, "Failed to delete database", ec.message());
      ok = false;
    }
  }
  return ok;
}

bool VODASqliteStore::checkOpen(Error* error, std::string_view text) {
  if (db_) return true;
  return fail(error, kWrongState, text);
}

bool VODASqliteStore::checkName(std::string_view name, Error* error) {
  if (isValidName(name)) return true;
  return fail(error, kInvalidArgument, "Received invalid table or column name");
}

// Gives back success only; the caller reads the details from the connection with setDatabaseError
// before making another SQLite call.
bool VODASqliteStore::execSimple(const char* sql) {
  if (prepareObserver_) prepareObserver_(sql);
  return db_.exec(sql).ok();
}

// Each transaction statement is prepared on first use and then kept for the life of the
// connection. As it sits outside the cache, a run of other queries cannot evict it.
bool VODASqliteStore::runTransactionStatement(SqliteStatement& statement, const char* sql) {
  if (!statement) {
    if (prepareObserver_) prepareObserver_(sql);
    statement = db_.prepare(sql);
    if (!statement) return false;
  }
  const bool done = statement.step() == kSqliteDone;
  // Reset at once: a statement left active would hold the transaction state open.
  statement.reset();
  return done;
}

// Builds a short comma-separated text: operation, code, "A" if the file exists, and the order of
// magnitude of the free space in MiB. A step failing with code 5 on an existing file with 5 GiB
// free gives "execute statement,5,A,3", since 5120 MiB has a base-10 logarithm of about 3.7. If
// the free space cannot be read, the last field stays empty.
std::string VODASqliteStore::monitorContextForOperation(std::string_view operation, int code) const {
  std::string context(operation.empty() ? "Unknown operation" : operation);
  context += "," + std::to_string(code) + ",";
  // Files here carry no protection attribute: protected data is always available.
  std::error_code ec;
  if (fs::exists(path_, ec)) context += "A";
  context += ",";
  // A bare file name has an empty parent path, which stands for the current directory.
  fs::path folder = path_.parent_path().empty() ? fs::path(".") : path_.parent_path();
  if (std::optional<uint64_t> free = freeDiskSpace(folder)) {
    unsigned long long freeBytes = *free;
    // Shifting right by 20 bits turns bytes into MiB. Below 1 MiB the shift gives 0, whose
    // logarithm is minus infinity and cannot be converted to an int, so that case is written as
    // -1.
    if (freeBytes >= 0x100000ULL) {
      context +=
          std::to_string(static_cast<int>(std::floor(std::log10(static_cast<double>(freeBytes >> 20)))));
    } else {
      context += "-1";
    }
  }
  return context;
}

// Reads the connection's most recent error, so it has to be called right after the failing call,
// before a reset or another statement can replace it. The methods here that clean up a statement
// after a failure do so after this call.
void VODASqliteStore::setDatabaseError(Error* error, std::string_view operation) const {
  if (!error) return;
  SqliteStatus status = db_.lastError();
  setDatabaseError(error, operation, status, db_ ? status.code : 0);
}

void VODASqliteStore::setDatabaseError(Error* error, std::string_view operation, const SqliteStatus& status,
                                       int contextCode) const {
  if (!error) return;
  std::string description = "Database operation \"" + std::string(operation) + "\" failed with sqlite code " +
                            std::to_string(status.code) + " and error message \"" + status.message + "\"";
  VODASetErrorWithContext(error, 3, description, monitorContextForOperation(operation, contextCode));
}

// Prepares exactly one statement outside the cache, which is finalised when its holder lets go. An
// empty statement means failure, with the reason in the error.
SqliteStatement VODASqliteStore::prepareSQL(std::string_view sql, Error* error) {
  if (sql.empty())
    return fail(error, kInvalidArgument, "Received empty SQL string to prepare"), SqliteStatement();
  if (!checkOpen(error, "Prepare SQL failed. Database not open.")) return SqliteStatement();
  if (prepareObserver_) prepareObserver_(sql);
  std::string_view tail;
  SqliteStatement statement = db_.prepare(sql, &tail);
  if (!statement) {
    setDatabaseError(error, "prepare statement");
    return SqliteStatement();
  }
  // SQLite swallows trailing blanks into the statement; they are refused like any other rest.
  bool trailingBlank = std::isspace(static_cast<unsigned char>(sql.back())) != 0;
  // The tail is what SQLite left unparsed. "SELECT 1; SELECT 2" leaves the second statement there
  // and is refused, "SELECT 1;" leaves nothing and passes, and "SELECT 1; " is refused for its
  // last blank.
  if (!tail.empty() || trailingBlank) {
    fail(error, kInvalidArgument, "Query contained more than one SQL statement.");
    return SqliteStatement();
  }
  return statement;
}

// Returns a bound statement ready to step, from the cache if an idle one exists for this exact
// text, else newly prepared. The caller must pass it to cleanUpStatement with the same query when
// done, and must keep the parameters alive until then because blobs are bound without copying.
// recordShaped makes a text cacheable even if it holds a list of placeholders.
VODASqliteStore::StatementRef VODASqliteStore::statementForQuery(std::string_view query,
                                                                 const Array& parameters, Error* error,
                                                                 bool recordShaped) {
  if (!checkOpen(error, "Statement for query failed. Database not open.")) return nullptr;
  std::string key(query);
  StatementRef statement;
  auto found = cache_.find(key);
  // Idle, a cached statement is held by the cache alone. One that a caller still holds is in use (a
  // row visitor running the same query inside the reading): it is not handed out a second time, whose
  // binding and stepping would move the first reading's rows; this caller gets a statement of its
  // own, outside the cache, finalized as it lets go.
  const bool inUse = found != cache_.end() && found->second->second.use_count() > 1;
  if (found != cache_.end() && !inUse) {
    // Moves the entry to the back, the most recently used end. Splicing within a list keeps
    // iterators valid, so the map needs no update.
    lru_.splice(lru_.end(), lru_, found->second);
    statement = found->second->second;
  } else {
    bool hasPlaceholder = query.find('?') != std::string_view::npos;
    if (hasPlaceholder && parameters.empty()) {
      fail(error, kInvalidArgument, "Received empty parameters");
      return nullptr;
    }
    bool cacheable =
        recordShaped || ((hasPlaceholder || !containsWhere(query)) && !hasPlaceholderList(query));
    SqliteStatement prepared = prepareSQL(query, error);
    if (!prepared) return nullptr;
    statement = std::make_shared<SqliteStatement>(std::move(prepared));
    // With the cached statement in use, the new one is not stored, as that would overwrite the map
    // entry of a statement still being read.
    if (cacheable && !inUse) {
      // Evicts the front, the least recently used entry. With capacity 2 and A, B cached, using A
      // again gives the order B, A, so a new C evicts B. An evicted statement that a caller still
      // holds lives on through its shared pointer.
      if (cache_.size() >= capacity_) {
        cache_.erase(lru_.front().first);
        lru_.pop_front();
      }
      lru_.emplace_back(key, statement);
      cache_[key] = std::prev(lru_.end());
    }
  }
  // A failed bind puts the statement back to its idle state, so the next user of the cached text
  // does not inherit half of the values.
  if (!parameters.empty() && !bindValues(parameters, *statement, error)) {
    cleanUpStatement(statement, query);
    return nullptr;
  }
  return statement;
}

// A statement outside the cache is finalised as the caller lets go of it.
void VODASqliteStore::cleanUpStatement(const StatementRef& statement, std::string_view query) {
  if (!statement) return;
  auto found = cache_.find(std::string(query));
  if (found == cache_.end()) return;
  // A statement of its own, handed out while the cached one is in use, is expected to differ.
  const StatementRef& cached = found->second->second;
  // A use count of 1 means that only the list holds the cached statement. If it is idle and yet
  // differs from the one being returned, the text does not match the statement, which is worth a
  // warning. While an outer reading holds the cached one, the count is at least 2 and no warning
  // is given.
  if (cached != statement && cached.use_count() == 1) {
    VODALog(4, 34016, "Statement is not the same one in the cache");
  }
  // The reset ends the reading and the locks that go with it; clearing the bindings drops pointers
  // to blobs that the caller is about to free.
  statement->reset();
  statement->clearBindings();
}

// Only a statement that finishes without giving a row counts as success. A query that returns rows
// is reported as a failure here and belongs in the reading methods.
bool VODASqliteStore::executeSQLStatement(SqliteStatement& statement, Error* error) {
  if (!statement) return fail(error, kInvalidArgument, "Execute SQL statement failed. Statement is NULL.");
  if (!db_) return fail(error, kWrongState, "Execute SQL statement failed. Database not open.");
  bool done = statement.step() == kSqliteDone;
  if (!done) setDatabaseError(error, "execute statement");
  return done;
}

// Consumes the statement: after the single step it is reset and its bindings are gone, whatever
// the outcome. The error is taken before the cleanup.
bool VODASqliteStore::executeCachedStatement(const StatementRef& statement, std::string_view query,
                                             Error* error) {
  bool done = statement->step() == kSqliteDone;
  if (!done) setDatabaseError(error, "execute statement");
  cleanUpStatement(statement, query);
  return done;
}

// For texts that run once, such as CREATE, ALTER and DROP. They bypass the cache, and the
// statement is finalised on return.
bool VODASqliteStore::executeSQL(std::string_view sql, Error* error) {
  if (sql.empty()) return fail(error, kInvalidArgument, "Received empty SQL string to execute");
  if (!checkOpen(error, "Execute SQL failed. Database not open.")) return false;
  SqliteStatement statement = prepareSQL(sql, error);
  if (!statement) return false;
  return executeSQLStatement(statement, error);
}

// Binds values to placeholders by position; SQLite counts these from 1, so values[0] goes to the
// first '?'. Old bindings are cleared first. After a failure the loop goes on, but the error keeps
// describing the first one. Blobs are borrowed, so the array must outlive the stepping.
bool VODASqliteStore::bindValues(const Array& values, SqliteStatement& statement, Error* error) {
  if (!statement) return fail(error, kInvalidArgument, "Failed to bind to NULL statement");
  statement.clearBindings();
  bool ok = true;
  for (size_t i = 0; i < values.size(); ++i) {
    const Value& value = values[i];
    int position = static_cast<int>(i + 1);
    bool bound = false;
    if (value.isData()) {
      const Bytes& data = value.asData(); // stays alive with the caller's array until the step
      bound = statement.bindBlob(position,
                                 std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                                 SqliteBytes::borrow);
    } else if (value.isDouble()) {
      // Doubles are tested before the general number branch, which converts to a 64-bit integer
      // and would cut 2.5 to 2.
      bound = statement.bindDouble(position, value.asDouble());
    } else if (value.isNumber() || value.isBool()) {
      bound = statement.bindInt64(position, value.asInt64());
    } else if (value.isString()) {
      bound = statement.bindText(position, value.asString());
    } else if (value.isNull()) {
      bound = statement.bindNull(position);
    }
    if (!bound) {
      if (ok) setDatabaseError(error, "bind values");
      ok = false;
    }
  }
  return ok;
}

// Tells an SQL NULL from a column without a usable value: NULL gives a null Value, while an empty
// blob or an unknown type gives nullopt. Empty text is still a value, the empty string.
std::optional<Value> VODASqliteStore::valueAtColumn(int column, const SqliteStatement& statement) {
  switch (statement.columnType(column)) {
  case kSqliteInteger:
    return Value(static_cast<int64_t>(statement.columnInt64(column)));
  case kSqliteFloat:
    return Value(statement.columnDouble(column));
  case kSqliteText:
    return Value(std::string(statement.columnText(column)));
  case kSqliteBlob: {
    std::string_view blob = statement.columnBlob(column);
    if (blob.empty()) return std::nullopt;
    const auto* bytes = reinterpret_cast<const uint8_t*>(blob.data());
    return Value(Bytes(bytes, bytes + blob.size()));
  }
  case kSqliteNull:
    return Value();
  default:
    return std::nullopt;
  }
}

// Three answers: true, false, and nullopt when the question could not be asked or answered. The
// name is bound as a string rather than spliced, so it needs no checkName.
std::optional<bool> VODASqliteStore::tableExists(std::string_view table, Error* error) {
  if (table.empty())
    return fail(error, kInvalidArgument, "Received empty table name for table exists"), std::nullopt;
  if (!checkOpen(error, "Table exists failed. Database not open.")) return std::nullopt;
  SqliteStatement statement =
      prepareSQL("SELECT name FROM sqlite_master WHERE type='table' AND name=?", error);
  if (!statement) return std::nullopt;
  if (!bindValues(Array{Value(std::string(table))}, statement, error)) return std::nullopt;
  int step = statement.step();
  std::optional<bool> result;
  // A row means that the name was found, and finishing without one means that it was not; any
  // other step result is a failure.
  if (step == kSqliteRow || step == kSqliteDone) {
    result = step == kSqliteRow;
  } else {
    setDatabaseError(error, "execute statement");
  }
  return result;
}

// Counts all rows, or only those where the column equals the value. The filter applies only when
// both column and value are given; with either one missing the whole table is counted.
std::optional<int64_t> VODASqliteStore::rowCount(std::string_view table, Error* error,
                                                 std::string_view column, const Value* value) {
  if (table.empty())
    return fail(error, kInvalidArgument, "Received empty table name for row count"), std::nullopt;
  if (!checkOpen(error, "Row count failed. Database not open.")) return std::nullopt;
  if (!checkName(table, error)) return std::nullopt;
  std::string query = "SELECT count(1) FROM " + std::string(table);
  Array parameters;
  if (!column.empty() && value) {
    if (!checkName(column, error)) return std::nullopt;
    query += " WHERE " + std::string(column) + "=?";
    parameters.push_back(*value);
  }
  std::optional<Value> number = numberForQuery(query, parameters, error);
  if (!number) return std::nullopt;
  return number->asInt64();
}

std::optional<std::vector<std::string>> VODASqliteStore::columnsForTable(std::string_view table,
                                                                         Error* error) {
  if (table.empty())
    return fail(error, kInvalidArgument, "Received empty table name for get columns"), std::nullopt;
  if (!checkOpen(error, "Get table columns failed. Database not open.")) return std::nullopt;
  if (!checkName(table, error)) return std::nullopt;
  std::string query = "PRAGMA table_info(" + std::string(table) + ")";
  StatementRef statement = statementForQuery(query, {}, error);
  if (!statement) return std::nullopt;
  std::vector<std::string> names;
  while (statement->step() == kSqliteRow) {
    // In the rows of table_info, column 1 is the name, 2 the declared type and 3 the NOT NULL
    // flag; the methods below use the same positions.
    std::string_view name = statement->columnText(1);
    if (!name.empty()) names.emplace_back(name);
  }
  cleanUpStatement(statement, query);
  return names;
}

// Maps column names to declared types without constraints, which is the form ensureSchemaOfTable
// compares. A column declared without a type is left out.
std::optional<std::map<std::string, std::string>> VODASqliteStore::columnInfoForTable(std::string_view table,
                                                                                      Error* error) {
  if (table.empty())
    return fail(error, kInvalidArgument, "Received empty table name for column info"), std::nullopt;
  if (!checkOpen(error, "Get table column info failed. Database not open.")) return std::nullopt;
  if (!checkName(table, error)) return std::nullopt;
  std::string query = "PRAGMA table_info(" + std::string(table) + ")";
  StatementRef statement = statementForQuery(query, {}, error);
  if (!statement) return std::nullopt;
  std::map<std::string, std::string> info;
  while (statement->step() == kSqliteRow) {
    std::string_view name = statement->columnText(1);
    std::string_view type = statement->columnText(2);
    if (!name.empty() && !type.empty()) info[std::string(name)] = std::string(type);
  }
  cleanUpStatement(statement, query);
  return info;
}

// Turns column lists into SQL for the overload below. The create text holds only the elementary
// columns; add-on columns become ALTER statements, so a table just created receives them the same
// way as an old one that lacks them.
bool VODASqliteStore::ensureTable(std::string_view table, const ColumnInfo& elementary,
                                  const ColumnInfo& addOn, Error* error) {
  if (table.empty()) return fail(error, kInvalidArgument, "Received empty table name for ensure table");
  if (elementary.empty())
    return fail(error, kInvalidArgument, "Received empty elementary column info for ensure table");
  if (!checkName(table, error)) return false;
  std::string create = "CREATE TABLE IF NOT EXISTS " + std::string(table) + " ( ";
  std::vector<std::string> required;
  for (const auto& [name, definition] : elementary) {
    // An entry named "PRIMARY KEY" is a table constraint such as "PRIMARY KEY (a, b)". It goes
    // into the create text but is no column, so it skips the name check and is not required of an
    // existing table.
    if (name != "PRIMARY KEY") {
      if (!checkName(name, error)) return false;
      required.push_back(name);
    }
    create += name + " " + definition + ", ";
  }
  // Replaces the last ", " by the closing text: "... ( id INTEGER, name TEXT, " becomes "... ( id
  // INTEGER, name TEXT);". The list is known not to be empty, so there is always a separator to
  // replace.
  create.replace(create.size() - 2, 2, ");");
  std::map<std::string, std::string> alters;
  for (const auto& [name, type] : addOn) {
    if (name.empty()) continue;
    if (!checkName(name, error)) return false;
    // SQLite adds one column per ALTER TABLE, hence one statement for each, keyed by name so that
    // validateTable can run just those that are missing.
    alters[name] = "ALTER TABLE " + std::string(table) + " ADD COLUMN " + name + " " + type;
  }
  return ensureTable(table, create, required, alters, error);
}

bool VODASqliteStore::ensureTable(std::string_view table, std::string_view createSQL,
                                  const std::vector<std::string>& required,
                                  const std::map<std::string, std::string>& addOnColumns, Error* error) {
  if (table.empty()) return fail(error, kInvalidArgument, "Received empty table name for ensure table");
  if (required.empty()) return fail(error, kInvalidArgument, "Received no table columns for ensure table");
  if (createSQL.empty())
    return fail(error, kInvalidArgument, "Received empty create statement for ensure table");
  if (!checkOpen(error, "Ensure table failed. Database not open.")) return false;
  std::optional<bool> exists = tableExists(table, error);
  if (!exists) return false;
  // Creation is skipped for an existing table, but validation follows in both cases, because that
  // step also adds the add-on columns.
  if (!*exists && !executeSQL(createSQL, error)) return false;
  return validateTable(table, required, addOnColumns, error).value_or(false);
}

// Strikes known columns off the set of existing ones and judges what remains. A missing required
// column gives false, a missing add-on column is added, and an unknown column is tolerated only if
// it may be NULL. With id, name and extra in the table and the first two required, the outcome
// rests on the NOT NULL flag of extra.
std::optional<bool> VODASqliteStore::validateTable(std::string_view table,
                                                   const std::vector<std::string>& required,
                                                   const std::map<std::string, std::string>& addOnColumns,
                                                   Error* error) {
  if (table.empty())
    return fail(error, kInvalidArgument, "Received empty table name for validate table"), std::nullopt;
  if (required.empty())
    return fail(error, kInvalidArgument, "Received no table columns for validate table"), std::nullopt;
  if (!checkOpen(error, "Validate table failed. Database not open.")) return std::nullopt;
  std::optional<std::vector<std::string>> columns = columnsForTable(table, error);
  if (!columns || columns->empty()) return std::nullopt;
  std::set<std::string> existing(columns->begin(), columns->end());
  for (const std::string& name : required) {
    if (!existing.count(name)) return fail(error, kWrongState, "Table is missing required columns");
  }
  for (const std::string& name : required) existing.erase(name);
  for (const auto& [name, alter] : addOnColumns) {
    // Erasing both tests for the column and strikes it off: a result of 1 means that it already
    // exists and needs no ALTER.
    if (existing.erase(name)) continue;
    if (!executeSQL(alter, error)) return false;
  }
  if (existing.empty()) return true;
  std::string query = "PRAGMA table_info(" + std::string(table) + ")";
  StatementRef statement = statementForQuery(query, {}, error);
  if (!statement) return false;
  bool unknownNotNull = false;
  while (statement->step() == kSqliteRow) {
    std::string_view name = statement->columnText(1);
    // Inserts made here name only the columns they know, so an unknown NOT NULL column could make
    // them fail. A default value is not looked at; the flag alone decides.
    if (!name.empty() && existing.count(std::string(name)) && statement->columnInt(3) != 0) {
      unknownNotNull = true;
    }
  }
  cleanUpStatement(statement, query);
  if (unknownNotNull) return fail(error, kWrongState, "Table contains unknown non-optional columns");
  return true;
}

// Rebuilds the table when its columns or their types differ from the wanted ones, and does nothing
// when they match. The table must already exist, as an empty column map is refused.
bool VODASqliteStore::ensureSchemaOfTable(std::string_view table, const ColumnInfo& elementary,
                                          const ColumnInfo& addOn, Error* error) {
  if (table.empty())
    return fail(error, kInvalidArgument, "Received empty table name for ensure table schema");
  if (elementary.empty())
    return fail(error, kInvalidArgument, "Received empty column info for ensure table schema");
  std::optional<std::map<std::string, std::string>> current = columnInfoForTable(table, error);
  if (!current) return false;
  if (current->empty()) return fail(error, kWrongState, "Table does not exist for ensure table schema");
  std::map<std::string, std::string> expected;
  for (const auto& [name, definition] : elementary) {
    // Only the type of an elementary column takes part in the comparison. Going from "TEXT" to
    // "INTEGER NOT NULL" triggers a rebuild; going from "TEXT" to "TEXT NOT NULL" does not.
    if (name != "PRIMARY KEY" && !name.empty() && !definition.empty()) expected[name] = firstWord(definition);
  }
  for (const auto& [name, type] : addOn) {
    if (!name.empty() && !type.empty()) expected[name] = type;
  }
  // Both maps are sorted by name, so column order makes no difference here. The comparison is
  // exact, so "integer" and "INTEGER" count as different types.
  if (expected == *current) return true;
  std::string old = std::string(table) + "_old";
  Error stepError;
  // The old table is moved aside, a new one is created under its name, the rows are copied and the
  // old table is dropped. The four steps share one transaction because a stop between them would
  // leave the rows under the "_old" name; the first that fails rolls back all of them.
  bool ok = performTransaction([&] {
    return renameTable(table, old, &stepError) && ensureTable(table, elementary, addOn, &stepError) &&
           copyContentsFromTable(old, table, &stepError) && dropTable(old, &stepError);
  });
  if (!ok && error) *error = stepError;
  return ok;
}

// First makes sure that the table exists with the given definitions, then rebuilds it if the
// replacements in modify change a type. The order matters, because ensureSchemaOfTable refuses a
// table that does not exist.
bool VODASqliteStore::ensureTable(std::string_view table, const ColumnInfo& elementary,
                                  const ColumnInfo& addOn, const std::map<std::string, std::string>& modify,
                                  Error* error) {
  if (!ensureTable(table, elementary, addOn, error)) return false;
  if (modify.empty()) return true;
  auto replaced = [&](const ColumnInfo& columns) {
    ColumnInfo out;
    for (const auto& [name, definition] : columns) {
      if (name == "PRIMARY KEY") continue;
      auto found = modify.find(name);
      out.emplace_back(name, found == modify.end() ? definition : found->second);
    }
    return out;
  };
  // Names in modify that occur in neither list have no effect, since the replacement walks the
  // given columns and looks each one up.
  return ensureSchemaOfTable(table, replaced(elementary), replaced(addOn), error);
}

// SQLite refuses to drop a table while a statement on the same connection is still reading it, so
// readings have to be cleaned up before this is called.
bool VODASqliteStore::dropTable(std::string_view table, Error* error) {
  if (table.empty()) return fail(error, kInvalidArgument, "Received empty table name for drop table");
  if (!checkName(table, error)) return false;
  return executeSQL("DROP TABLE " + std::string(table), error);
}

bool VODASqliteStore::renameTable(std::string_view from, std::string_view to, Error* error) {
  if (from.empty()) return fail(error, kInvalidArgument, "Received empty old name for rename table");
  if (to.empty()) return fail(error, kInvalidArgument, "Received empty new name for rename table");
  if (from == to) return fail(error, kInvalidArgument, "Received duplicate name for rename table");
  if (!checkName(from, error) || !checkName(to, error)) return false;
  return executeSQL("ALTER TABLE " + std::string(from) + " RENAME TO " + std::string(to), error);
}

// SELECT * pairs columns by position, not by name, so both tables need the same number of columns
// in the same order.
bool VODASqliteStore::copyContentsFromTable(std::string_view source, std::string_view destination,
                                            Error* error) {
  if (source.empty()) return fail(error, kInvalidArgument, "Received empty source name for copy table");
  if (destination.empty())
    return fail(error, kInvalidArgument, "Received empty destination name for copy table");
  if (source == destination) return fail(error, kInvalidArgument, "Received duplicate name for copy table");
  if (!checkName(source, error) || !checkName(destination, error)) return false;
  return executeSQL("INSERT INTO " + std::string(destination) + " SELECT * FROM " + std::string(source),
                    error);
}

// Inserts the record, or replaces the row it conflicts with on a primary key or unique column.
// REPLACE deletes the old row first, so columns that the record does not name get their defaults
// rather than their earlier values; updateRecord is the one that keeps them.
bool VODASqliteStore::upsertRecord(const Dictionary& record, std::string_view table, Error* error) {
  if (record.empty()) return fail(error, kInvalidArgument, "Received empty record for upsert");
  if (table.empty()) return fail(error, kInvalidArgument, "Received empty table name for upsert");
  if (!checkOpen(error, "Upsert record failed. Database not open.")) return false;
  if (!checkName(table, error)) return false;
  std::string columns, placeholders;
  Array values;
  values.reserve(record.size());
  for (const auto& [name, value] : record) {
    if (!(value.isString() || value.isNumber() || value.isBool() || value.isData() || value.isNull())) {
      VODALog(4, 34020, "Record has value of unexpected type");
      return false;
    }
    if (!checkName(name, error)) return false;
    columns += name + ", ";
    placeholders += "?, ";
    values.push_back(value);
  }
  // The trailing separators are overwritten to join the two halves. Columns a and b give "a, b)
  // VALUES (" and "?, ?);", hence "INSERT OR REPLACE INTO t (a, b) VALUES (?, ?);". The record is
  // not empty, so both texts end in a separator.
  columns.replace(columns.size() - 2, 2, ") VALUES (");
  placeholders.replace(placeholders.size() - 2, 2, ");");
  // The text follows the record's columns, a small fixed set per caller: kept prepared.
  const std::string query = "INSERT OR REPLACE INTO " + std::string(table) + " (" + columns + placeholders;
  // recordShaped is needed here, as the placeholder list would otherwise keep the text out of the
  // cache.
  StatementRef statement = statementForQuery(query, values, error, true);
  if (!statement) return false;
  return executeCachedStatement(statement, query, error);
}

// Changes only the columns named in the record, in the rows where column equals columnValue.
// Matching no row is still a success; updatedRows then receives 0, which is how a caller tells the
// two apart.
bool VODASqliteStore::updateRecord(const Dictionary& record, std::string_view table, std::string_view column,
                                   const Value& columnValue, Error* error, int64_t* updatedRows) {
  if (record.empty()) return fail(error, kInvalidArgument, "Empty record for update");
  if (table.empty()) return fail(error, kInvalidArgument, "Empty table name for update");
  if (column.empty()) return fail(error, kInvalidArgument, "Empty column name for update");
  // In SQL a comparison with NULL is never true, so such an update could match no row; it is
  // refused as a bad argument instead.
  if (columnValue.isNull()) return fail(error, kInvalidArgument, "Nil column value for update");
  if (!checkOpen(error, "Update record failed. Database not open.")) return false;
  if (!checkName(table, error) || !checkName(column, error)) return false;
  std::string assignments;
  Array values;
  for (const auto& [name, value] : record) {
    if (!(value.isString() || value.isNumber() || value.isBool() || value.isData() || value.isNull())) {
      VODALog(4, 34021, "Record has value of unexpected type (update)");
      return fail(error, kInvalidArgument, "Failed to bind parameter of unexpected type to update statement");
    }
    if (!checkName(name, error)) return false;
    assignments += name + "=?,";
    values.push_back(value);
  }
  // Drops the comma after the last assignment, then adds the value of the condition last, to match
  // the last '?'. Record a=1, b=2 with id 7 gives "UPDATE t SET a=?,b=? WHERE id=?" and the values
  // 1, 2, 7.
  assignments.pop_back();
  values.push_back(columnValue);
  const std::string query =
      "UPDATE " + std::string(table) + " SET " + assignments + " WHERE " + std::string(column) + "=?";
  StatementRef statement = statementForQuery(query, values, error, true);
  if (!statement) return false;
  if (!executeCachedStatement(statement, query, error)) return false;
  // The connection reports the changes of its latest completed write, so the count is read before
  // any other statement runs.
  if (updatedRows) *updatedRows = db_.changes();
  return true;
}

bool VODASqliteStore::deleteRecord(std::string_view table, std::string_view column, const Value& value,
                                   Error* error) {
  if (table.empty()) return fail(error, kInvalidArgument, "Received empty table name for delete record");
  if (column.empty()) return fail(error, kInvalidArgument, "Received empty column for delete record");
  if (value.isNull()) return fail(error, kInvalidArgument, "Received nil value for delete record");
  if (!checkOpen(error, "Delete record failed. Database not open.")) return false;
  if (!checkName(table, error) || !checkName(column, error)) return false;
  std::string query = "DELETE FROM " + std::string(table) + " WHERE " + std::string(column) + "=?";
  SqliteStatement statement = prepareSQL(query, error);
  if (!statement) return false;
  // Bind and step stand in one expression on purpose: the temporary array lives until the end of
  // it, and a blob value is only borrowed by the statement while it steps.
  bool ok = bindValues(Array{value}, statement, error) && statement.step() == kSqliteDone;
  if (!ok) setDatabaseError(error, "delete record");
  return ok;
}

// Returns the number of rows deleted, where 0 means that nothing matched and nullopt means
// failure. The condition goes into the SQL as it stands, without a name check, so callers should
// write values as '?' and pass them in parameters.
std::optional<int64_t> VODASqliteStore::deleteRecords(std::string_view table, std::string_view condition,
                                                      const Array& parameters, Error* error) {
  if (table.empty())
    return fail(error, kInvalidArgument, "Received empty table name for delete record"), std::nullopt;
  if (condition.empty())
    return fail(error, kInvalidArgument, "Received empty condition for delete record"), std::nullopt;
  if (!checkOpen(error, "Delete records with condition failed. Database not open.")) return std::nullopt;
  if (!checkName(table, error)) return std::nullopt;
  std::string query = "DELETE FROM " + std::string(table) + " WHERE " + std::string(condition);
  StatementRef statement = statementForQuery(query, parameters, error);
  if (!statement) return std::nullopt;
  std::optional<int64_t> deleted;
  if (statement->step() == kSqliteDone) {
    deleted = db_.changes();
  } else {
    setDatabaseError(error, "delete records with condition");
  }
  cleanUpStatement(statement, query);
  return deleted;
}

bool VODASqliteStore::deleteAllRecords(std::string_view table, Error* error) {
  if (table.empty()) return fail(error, kInvalidArgument, "Received empty table name for delete all records");
  if (!checkOpen(error, "Delete all records failed. Database not open.")) return false;
  if (!checkName(table, error)) return false;
  std::string query = "DELETE FROM " + std::string(table);
  StatementRef statement = statementForQuery(query, {}, error);
  if (!statement) return false;
  bool done = statement->step() == kSqliteDone;
  if (!done) setDatabaseError(error, "delete all records");
  cleanUpStatement(statement, query);
  return done;
}

// Shared entry of the two reading methods: refuses anything that does not start with SELECT, then
// hands over a bound statement that the caller must clean up.
VODASqliteStore::StatementRef VODASqliteStore::selectStatement(std::string_view query,
                                                               const Array& parameters, Error* error) {
  if (query.empty())
    return fail(error, kInvalidArgument, "Received empty query for records for query"), nullptr;
  if (!checkOpen(error, "Query records failed. Database not open.")) return nullptr;
  if (!startsWithSelect(query))
    return fail(error, kInvalidArgument, "Received invalid select query"), nullptr;
  return statementForQuery(query, parameters, error);
}

// Reads rows into dictionaries. The filter gets the 0-based index of the row and the row itself,
// and its first false ends the reading rather than skipping that row: false at index 2 returns
// rows 0 and 1. nullopt means failure, an empty vector means no rows or a first row refused.
std::optional<std::vector<Dictionary>> VODASqliteStore::recordsForQuery(std::string_view query,
                                                                        const Array& parameters, Error* error,
                                                                        const RowFilter& filter) {
  StatementRef statement = selectStatement(query, parameters, error);
  if (!statement) return std::nullopt;
  std::vector<Dictionary> rows;
  size_t read = 0;
  int step;
  while ((step = statement->step()) == kSqliteRow) {
    Dictionary row = dictionaryForRow(*statement);
    bool keep = !filter || filter(read, row);
    ++read;
    if (!keep) break;
    rows.push_back(std::move(row));
  }
  // After a break the last step result is still a row, which is why that value counts as success
  // here along with a normal end.
  if (step != kSqliteRow && step != kSqliteDone) {
    // A failure part-way (a locked or damaged file) is not an empty result.
    setDatabaseError(error, "execute statement");
    cleanUpStatement(statement, query);
    return std::nullopt;
  }
  if (read > 0 && rows.empty()) VODALog(4, 34005, "Database contains records that were all filtered out");
  cleanUpStatement(statement, query);
  return rows;
}

// Works like recordsForQuery but hands the visitor the live statement, so no dictionary is built
// per row. Text and blob views taken from it are valid only until the next step, so the visitor
// must copy what it keeps. The result counts accepted rows and leaves out the one that ended the
// reading.
std::optional<size_t> VODASqliteStore::visitRowsForQuery(std::string_view query, const Array& parameters,
                                                         Error* error, const RowVisitor& visitor) {
  StatementRef statement = selectStatement(query, parameters, error);
  if (!statement) return std::nullopt;
  size_t read = 0;
  size_t taken = 0;
  int step;
  while ((step = statement->step()) == kSqliteRow) {
    bool keep = visitor(read, *statement);
    ++read;
    if (!keep) break;
    ++taken;
  }
  if (step != kSqliteRow && step != kSqliteDone) {
    setDatabaseError(error, "execute statement");
    cleanUpStatement(statement, query);
    return std::nullopt;
  }
  if (read > 0 && taken == 0) VODALog(4, 34005, "Database contains records that were all filtered out");
  cleanUpStatement(statement, query);
  return taken;
}

// A column without a name or a usable value is logged and left out, so a row can have fewer
// entries than the query has columns. An SQL NULL is kept as a null Value.
Dictionary VODASqliteStore::dictionaryForRow(const SqliteStatement& statement) {
  int columns = statement.columnCount();
  Dictionary row;
  row.reserve(static_cast<size_t>(columns));
  for (int i = 0; i < columns; ++i) {
    const char* name = statement.columnName(i);
    if (!name) {
      VODALog(4, 34003, "Failed to get column name");
      continue;
    }
    std::optional<Value> value = valueAtColumn(i, statement);
    if (!value) {
      VODALog(4, 34004, "Value is nil for column", name);
      continue;
    }
    row.set(name, std::move(*value));
  }
  return row;
}

// Answers whether dictionaryForRow would leave a column out, without building the row. Its
// conditions mirror valueAtColumn, an empty blob or an unknown type, so the two have to change
// together.
bool VODASqliteStore::rowHasColumnWithoutValue(const SqliteStatement& statement) {
  int columns = statement.columnCount();
  for (int i = 0; i < columns; ++i) {
    if (statement.columnName(i) == nullptr) return true;
    int type = statement.columnType(i);
    if (type == kSqliteBlob
            ? statement.columnBlob(i).empty()
            : type != kSqliteInteger && type != kSqliteFloat && type != kSqliteText && type != kSqliteNull) {
      return true;
    }
  }
  return false;
}

// Reads the first column of the first row. No row at all is an error, while an SQL NULL, such as
// SUM gives over no rows, returns nullopt and leaves the error untouched. Text and blobs are
// refused even if they look like numbers.
std::optional<Value> VODASqliteStore::numberForQuery(std::string_view query, const Array& parameters,
                                                     Error* error) {
  if (query.empty())
    return fail(error, kInvalidArgument, "Received empty query to get numeric result"), std::nullopt;
  if (!checkOpen(error, "Query numeric result failed. Database not open.")) return std::nullopt;
  StatementRef statement = statementForQuery(query, parameters, error);
  if (!statement) return std::nullopt;
  std::optional<Value> result;
  if (statement->step() != kSqliteRow) {
    setDatabaseError(error, "query numeric result");
  } else {
    int type = statement->columnType(0);
    if (type == kSqliteInteger) {
      result = Value(static_cast<int64_t>(statement->columnInt64(0)));
    } else if (type == kSqliteFloat) {
      result = Value(statement->columnDouble(0));
    } else if (type != kSqliteNull) {
      fail(error, kInvalidArgument, "Found result that was not numeric");
    }
  }
  cleanUpStatement(statement, query);
  return result;
}

// EXCLUSIVE takes the write lock at once instead of at the first write, so a competing writer
// shows up here and not halfway through the work.
bool VODASqliteStore::beginTransaction() {
  if (!db_) return VODALog(1, 34013, "Begin transaction failed. Database not open"), false;
  return runTransactionStatement(beginStatement_, "BEGIN EXCLUSIVE TRANSACTION");
}

bool VODASqliteStore::endTransaction() {
  if (!db_) return VODALog(1, 34014, "End transaction failed. Database not open"), false;
  return runTransactionStatement(endStatement_, "END TRANSACTION");
}

bool VODASqliteStore::rollbackTransaction() {
  if (!db_) return VODALog(1, 34015, "Rollback transaction failed. Database not open"), false;
  return runTransactionStatement(rollbackStatement_, "ROLLBACK");
}

// Runs the block between BEGIN and END and returns true only if the block agreed and the commit
// succeeded. A false answer or an exception rolls everything back. Calls cannot be nested: SQLite
// refuses a BEGIN inside a transaction, so the inner call returns false without running its block.
bool VODASqliteStore::performTransaction(const std::function<bool()>& block) {
  if (!block) return VODALog(1, 34006, "Received nil transaction block"), false;
  if (!db_) return VODALog(1, 34007, "Perform transaction failed. Database not open"), false;
  if (!beginTransaction()) return VODALog(1, 34008, "Failed to begin transaction"), false;
  bool answer;
  try {
    answer = block();
  } catch (...) {
    // The rollback comes before the rethrow, so the caller that catches the exception finds the
    // connection free for a new transaction.
    if (!rollbackTransaction()) VODALog(1, 34009, "Failed to rollback transaction after exception");
    throw;
  }
  if (!answer) {
    VODALog(0, 34010, "Transaction failed");
    if (!rollbackTransaction()) VODALog(1, 34011, "Failed to rollback transaction");
    return false;
  }
  if (endTransaction()) return true;
  // A failed commit may leave the transaction open or already ended by SQLite. Autocommit being on
  // means that it has ended, and a ROLLBACK would then fail for want of a transaction, so it is
  // sent only when autocommit is off.
  VODALog(1, 34012, "Failed to end transaction");
  // A transaction left open would make every later BEGIN fail.
  if (!db_.isAutocommit() && !rollbackTransaction()) {
    VODALog(1, 34011, "Failed to rollback transaction");
  }
  return false;
}

} // namespace vod
