/*
 * Wraps an SQLite connection, its prepared statements and a transaction guard in types that own
 * their handles and report failures by return value. A database prepares statements; a statement
 * is bound, stepped through its rows, and reset before it is bound again. Moving hands the handle
 * over and leaves null behind, and a closed database answers with fixed results instead of calling
 * the library. The transaction guard runs its SQL through a database it only refers to, so that
 * database must outlive it.
 */
#include "platform/stores/Sqlite.h"

#include <sqlite3.h>

namespace vod {

// Result codes pass through this wrapper unconverted, so the build stops if one of its own
// constants differs from the library's.
static_assert(kSqliteOk == SQLITE_OK && kSqliteError == SQLITE_ERROR && kSqliteCantOpen == SQLITE_CANTOPEN &&
              kSqliteTooBig == SQLITE_TOOBIG && kSqliteMismatch == SQLITE_MISMATCH &&
              kSqliteMisuse == SQLITE_MISUSE && kSqliteRow == SQLITE_ROW && kSqliteDone == SQLITE_DONE);
static_assert(kSqliteInteger == SQLITE_INTEGER && kSqliteFloat == SQLITE_FLOAT &&
              kSqliteText == SQLITE3_TEXT && kSqliteBlob == SQLITE_BLOB && kSqliteNull == SQLITE_NULL);

namespace {

sqlite3_destructor_type sqliteHoldOf(SqliteBytes hold) {
  // SQLITE_TRANSIENT makes the library copy the bytes during the bind call. With SQLITE_STATIC it
  // keeps the pointer, so the caller's bytes must stay in place and unchanged until the parameter
  // is bound again or the statement is finalized.
  return hold == SqliteBytes::copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
}

} // namespace

// MARK: SqliteStatement

SqliteStatement::~SqliteStatement() {
  // Finalizing null does nothing, so empty and moved-from statements need no check.
  sqlite3_finalize(statement_);
}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  // Without this check a self-move would finalize the handle and then store it again.
  if (this != &other) {
    sqlite3_finalize(statement_);
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

// Parameters count from 1, while columns count from 0. Binding fails on a statement that has been
// stepped and not reset.
bool SqliteStatement::bindNull(int index) {
  return sqlite3_bind_null(statement_, index) == SQLITE_OK;
}

bool SqliteStatement::bindInt(int index, int value) {
  return sqlite3_bind_int(statement_, index, value) == SQLITE_OK;
}

bool SqliteStatement::bindInt64(int index, int64_t value) {
  return sqlite3_bind_int64(statement_, index, value) == SQLITE_OK;
}

bool SqliteStatement::bindDouble(int index, double value) {
  return sqlite3_bind_double(statement_, index, value) == SQLITE_OK;
}

bool SqliteStatement::bindText(int index, std::string_view text, SqliteBytes hold) {
  // A view with a null data pointer binds SQL NULL; an empty view with a real pointer binds empty
  // text.
  return sqlite3_bind_text64(statement_, index, text.data(), text.size(), sqliteHoldOf(hold), SQLITE_UTF8) ==
         SQLITE_OK;
}

bool SqliteStatement::bindBlob(int index, std::string_view bytes, SqliteBytes hold) {
  return sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(), sqliteHoldOf(hold)) == SQLITE_OK;
}

int SqliteStatement::clearBindings() {
  // reset() keeps the bound values; this sets them all to NULL.
  return sqlite3_clear_bindings(statement_);
}

int SqliteStatement::parameterCount() const {
  return sqlite3_bind_parameter_count(statement_);
}

int SqliteStatement::step() {
  // An empty statement, such as prepare() returns on failure, ends a step loop with an error code.
  return statement_ ? sqlite3_step(statement_) : SQLITE_MISUSE;
}

int SqliteStatement::reset() {
  // The code repeats the failure of the last step, if it had one; it does not mean that the reset
  // failed.
  return sqlite3_reset(statement_);
}

int SqliteStatement::columnCount() const {
  return sqlite3_column_count(statement_);
}

int SqliteStatement::columnType(int column) const {
  // Ask for the type before reading the value: a read that converts the column leaves its type
  // undefined.
  return sqlite3_column_type(statement_, column);
}

const char* SqliteStatement::columnName(int column) const {
  return sqlite3_column_name(statement_, column);
}

int SqliteStatement::columnInt(int column) const {
  return sqlite3_column_int(statement_, column);
}

int64_t SqliteStatement::columnInt64(int column) const {
  return sqlite3_column_int64(statement_, column);
}

double SqliteStatement::columnDouble(int column) const {
  return sqlite3_column_double(statement_, column);
}

std::string_view SqliteStatement::columnText(int column) const {
  // The text is fetched before its size because the fetch may convert the value, and the size must
  // be that of the converted form. The view lasts only until the next step, reset, finalize or
  // converting read of this column.
  const unsigned char* text = sqlite3_column_text(statement_, column);
  if (!text) return {};
  return {reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(statement_, column))};
}

std::string_view SqliteStatement::columnBlob(int column) const {
  const void* blob = sqlite3_column_blob(statement_, column);
  // A zero-length blob also comes back as null, so only columnType() tells it from SQL NULL.
  if (!blob) return {};
  return {static_cast<const char*>(blob), static_cast<size_t>(sqlite3_column_bytes(statement_, column))};
}

// MARK: SqliteDatabase

SqliteDatabase::~SqliteDatabase() {
  close();
}

SqliteDatabase& SqliteDatabase::operator=(SqliteDatabase&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

SqliteStatus SqliteDatabase::open(const std::filesystem::path& path, const SqliteOpenOptions& options) {
  close();
  int flags = SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The text of the code: a handle that failed to open may hold no message of its own.
    SqliteStatus status{rc, sqlite3_errstr(rc)};
    // A failed open usually still yields a handle, which must be closed; closing null is harmless.
    sqlite3_close(db);
    return status;
  }
  db_ = db;
  for (const std::string& pragma : options.pragmas) {
    SqliteStatus status = exec(pragma);
    if (!status.ok()) {
      close();
      return status;
    }
  }
  return {};
}

int SqliteDatabase::close() {
  if (!db_) return SQLITE_OK;
  // Refused with SQLITE_BUSY while statements are unfinalized. The caller gets that code although
  // this object has let go of the connection.
  int rc = sqlite3_close(db_);
  // Statements still alive: the connection goes with the last of them.
  if (rc != SQLITE_OK) sqlite3_close_v2(db_);
  db_ = nullptr;
  return rc;
}

SqliteStatement SqliteDatabase::prepare(std::string_view sql, std::string_view* tail) {
  if (!db_) return SqliteStatement();
  sqlite3_stmt* statement = nullptr;
  const char* rest = nullptr;
  // Compiles only the first statement. Blank or comment-only SQL succeeds with a null handle, so
  // an empty result alone does not prove an error.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, &rest) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return SqliteStatement();
  }
  // For "SELECT 1; SELECT 2" the first statement ends at offset 9 and the tail is " SELECT 2". It
  // points into the caller's text and is left untouched on failure.
  if (tail) *tail = rest ? sql.substr(static_cast<size_t>(rest - sql.data())) : std::string_view();
  return SqliteStatement(statement);
}

// Gives the raw result code, which prepare() drops. The caller owns the handle and must finalize
// it.
int SqliteDatabase::prepareHandle(std::string_view sql, sqlite3_stmt** statement) {
  *statement = nullptr;
  if (!db_) return SQLITE_MISUSE;
  return sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), statement, nullptr);
}

SqliteStatus SqliteDatabase::exec(std::string_view sql) {
  if (!db_) return {SQLITE_CANTOPEN, "database not open"};
  // sqlite3_exec needs a terminated string, which a view does not promise.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  SqliteStatus status;
  if (rc != SQLITE_OK) status = {rc, message ? message : sqlite3_errstr(rc)};
  // The message comes from the library's allocator and must go back to it; freeing null is
  // allowed.
  sqlite3_free(message);
  return status;
}

int SqliteDatabase::errorCode() const {
  return db_ ? sqlite3_errcode(db_) : SQLITE_CANTOPEN;
}

std::string SqliteDatabase::errorMessage() const {
  return db_ ? sqlite3_errmsg(db_) : "database not open";
}

int64_t SqliteDatabase::changes() const {
  return db_ ? sqlite3_changes(db_) : 0;
}

bool SqliteDatabase::isAutocommit() const {
  // A closed database counts as having no open transaction, which lets commit() drop its claim.
  return !db_ || sqlite3_get_autocommit(db_) != 0;
}

// MARK: SqliteTransaction

SqliteTransaction::SqliteTransaction(SqliteDatabase& db, std::string_view begin) : db_(db) {
  begin_ = db_.exec(begin);
  // If BEGIN fails, for example inside another transaction, the guard stays inactive and cannot
  // roll back work it did not start.
  active_ = begin_.ok();
}

SqliteTransaction::~SqliteTransaction() {
  if (active_) rollback();
}

// A failed commit keeps the guard active only while the transaction is still open, so it can be
// tried again. If SQLite has already rolled back by itself, a further ROLLBACK would be an error.
SqliteStatus SqliteTransaction::commit(std::string_view sql) {
  if (!active_) return {SQLITE_MISUSE, "no transaction"};
  SqliteStatus status = db_.exec(sql);
  // A refused commit (a busy reader, a full disk) may leave the transaction open: it is rolled back
  // with the guard unless the caller does first.
  active_ = !status.ok() && !db_.isAutocommit();
  return status;
}

SqliteStatus SqliteTransaction::rollback() {
  if (!active_) return {SQLITE_MISUSE, "no transaction"};
  // Cleared first, so that the destructor does not repeat a rollback that failed.
  active_ = false;
  return db_.exec("ROLLBACK");
}

} // namespace vod
