/*
 * Wraps a SQLite connection, its prepared statements and a transaction in owning objects, so that
 * handles are released by destructors and failures come back as values, not exceptions. A database
 * is opened and set up first, then hands out statements; a caller binds, steps, reads columns
 * while a row is current, and resets to run again. A transaction runs its BEGIN, COMMIT and
 * ROLLBACK through the same connection, so it covers whatever statements of that connection run
 * meanwhile. Failed calls leave their reason in the connection, to be read before another call
 * replaces it.
 */
#include "backend/sqlite/Sqlite.h"

#include "backend/datafolder/Files.h"

#include <sqlite3.h>
#include <utility>

namespace vod::backend {

SqliteStatement::~SqliteStatement() {
  if (statement_) sqlite3_finalize(statement_);
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is finalized before its pointer is overwritten, or it would leak;
    // the self-check keeps a self-move from finalizing the one being kept.
    if (statement_) sqlite3_finalize(statement_);
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

void SqliteStatement::bindNull(int index) {
  if (statement_) sqlite3_bind_null(statement_, index);
}

void SqliteStatement::bindInt64(int index, int64_t value) {
  if (statement_) sqlite3_bind_int64(statement_, index, value);
}

void SqliteStatement::bindText(int index, std::string_view text) {
  if (statement_) {
    // SQLITE_TRANSIENT makes SQLite take its own copy now, so the caller's text may end before the
    // step.
    sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
}

void SqliteStatement::bindBlob(int index, std::string_view bytes) {
  if (statement_) sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}

SqliteStep SqliteStatement::step() {
  if (!statement_) return SqliteStep::failed;
  switch (sqlite3_step(statement_)) {
  case SQLITE_ROW:
    return SqliteStep::row;
  case SQLITE_DONE:
    return SqliteStep::done;
  // Busy, constraint and I/O errors all land here; SqliteDatabase::message() tells them apart.
  default:
    return SqliteStep::failed;
  }
}

void SqliteStatement::reset() {
  if (!statement_) return;
  // sqlite3_reset repeats the error of the last step, already reported by step(), so its result is
  // ignored. It keeps the bindings, hence the separate clearing.
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

int64_t SqliteStatement::columnInt64(int column) const {
  return statement_ ? sqlite3_column_int64(statement_, column) : 0;
}

bool SqliteStatement::columnIsNull(int column) const {
  return !statement_ || sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::string SqliteStatement::columnText(int column) const {
  return std::string(columnView(column));
}

std::string_view SqliteStatement::columnView(int column) const {
  if (!statement_) return {};
  // The blob accessor reads text as its bytes too; the length is asked after it, as SQLite requires.
  const void* bytes = sqlite3_column_blob(statement_, column);
  // SQLite gives null for a NULL and for a zero-length blob alike; columnIsNull() tells them
  // apart.
  if (!bytes) return {};
  return std::string_view(static_cast<const char*>(bytes),
                          static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
}

std::variant<std::unique_ptr<SqliteDatabase>, Error>
SqliteDatabase::open(const std::filesystem::path& file, std::string_view name, const char* setup) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
  // Wrapped before the result is checked: SQLite usually hands back a connection even when opening
  // fails, and it must be closed and can still tell why.
  std::unique_ptr<SqliteDatabase> database(new SqliteDatabase(db, file));
  if (rc != SQLITE_OK) return database->error("Cannot open " + std::string(name));
  sqlite3_busy_timeout(db, 5000);
  if (setup && !database->exec(setup)) return database->error("Cannot prepare " + std::string(name));
  return database;
}

std::variant<std::unique_ptr<SqliteDatabase>, Error>
SqliteDatabase::openInPrivateFolder(const std::filesystem::path& folder, std::string_view fileName,
                                    std::string_view name, const char* setup) {
  if (OptionalError error = ensurePrivateDirectory(folder, 0700)) return *error;
  return open(folder / fileName, name, setup);
}

SqliteDatabase::~SqliteDatabase() {
  // A statement still alive keeps the connection until it is finalized.
  if (db_) sqlite3_close_v2(db_);
}

bool SqliteDatabase::exec(const char* sql) {
  return db_ && sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

SqliteStatement SqliteDatabase::prepare(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (!db_ || sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
    // Finalizing a null statement does nothing, so this holds for both ways of getting here.
    sqlite3_finalize(statement);
    return SqliteStatement();
  }
  return SqliteStatement(statement);
}

std::string SqliteDatabase::message() const {
  // A null connection means SQLite could not even allocate one.
  return db_ ? sqlite3_errmsg(db_) : "out of memory";
}

Error SqliteDatabase::error(std::string_view what) const {
  return backendError(std::string(what) + " (" + file_.string() + "): " + message());
}

int64_t SqliteDatabase::lastInsertRowid() const {
  return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

int64_t SqliteDatabase::changes() const {
  return db_ ? sqlite3_changes(db_) : 0;
}

// IMMEDIATE takes the write lock at once, so a competing writer is met here and not halfway
// through the changes. If BEGIN fails, commit() answers false and rollback() does nothing.
SqliteTransaction::SqliteTransaction(SqliteDatabase& db) : db_(db), open_(db.exec("BEGIN IMMEDIATE")) {}

SqliteTransaction::~SqliteTransaction() {
  rollback();
}

bool SqliteTransaction::commit() {
  if (!open_) return false;
  if (!db_.exec("COMMIT")) return false; // rolled back when destroyed, after the caller read the error
  open_ = false;
  return true;
}

void SqliteTransaction::rollback() {
  if (!open_) return;
  // The result is ignored: after some errors SQLite has already rolled back by itself, and this
  // then fails with nothing left to undo.
  db_.exec("ROLLBACK");
  open_ = false;
}

} // namespace vod::backend
