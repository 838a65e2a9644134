// The client's SQLite helper: one connection (SqliteDatabase), its prepared statements
// (SqliteStatement) and a transaction guard (SqliteTransaction), each closing or finalising what it
// holds when it goes. A failure carries SQLite's result code and its own text (sqlite3_errmsg, or
// the message of sqlite3_exec) in a SqliteStatus.
//
// Safety: values reach SQLite only through the bind functions; statement texts are the caller's own
// constant SQL (table and column names from code, never from input).
//
// Thread safety: none. A connection and its statements are used from one thread or serial queue at a
// time. The header does not include <sqlite3.h>: the raw handles are there for a caller's own tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vod {

// SQLite's primary result codes and column types that callers compare against (the library's own
// values, stable across its versions).
inline constexpr int kSqliteOk = 0;
inline constexpr int kSqliteError = 1;
inline constexpr int kSqliteCantOpen = 14;
inline constexpr int kSqliteTooBig = 18;
inline constexpr int kSqliteMismatch = 20;
inline constexpr int kSqliteMisuse = 21;
inline constexpr int kSqliteRow = 100;
inline constexpr int kSqliteDone = 101;

inline constexpr int kSqliteInteger = 1;
inline constexpr int kSqliteFloat = 2;
inline constexpr int kSqliteText = 3;
inline constexpr int kSqliteBlob = 4;
inline constexpr int kSqliteNull = 5;

// The outcome of an operation: SQLite's result code and the text that explains it ("" when ok).
struct SqliteStatus {
  int code = kSqliteOk;
  std::string message;

  bool ok() const { return code == kSqliteOk; }
};

// How a bound text or blob is held: copied by SQLite at once, or borrowed (the caller keeps the bytes
// alive and unchanged until the statement is stepped, reset or rebound).
enum class SqliteBytes { copy, borrow };

// One prepared statement, finalised when it goes. Move-only; an empty one is false.
class SqliteStatement {
 public:
  SqliteStatement() = default;
  // Takes over a statement prepared elsewhere (nullptr makes an empty one).
  explicit SqliteStatement(sqlite3_stmt* statement) : statement_(statement) {}
  ~SqliteStatement();
  SqliteStatement(SqliteStatement&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  explicit operator bool() const { return statement_ != nullptr; }
  sqlite3_stmt* handle() const { return statement_; }

  // Binding: `index` counts from 1. Each answers whether SQLite took the value (the connection's
  // errorCode()/errorMessage() say why not).
  bool bindNull(int index);
  bool bindInt(int index, int value);
  bool bindInt64(int index, int64_t value);
  bool bindDouble(int index, double value);
  bool bindText(int index, std::string_view text, SqliteBytes hold = SqliteBytes::copy);
  bool bindBlob(int index, std::string_view bytes, SqliteBytes hold = SqliteBytes::copy);
  int clearBindings();
  int parameterCount() const;

  // Steps once: kSqliteRow with a row to read, kSqliteDone at the end, another code on failure.
  int step();
  // Makes the statement ready to run again (its bindings stay unless cleared).
  int reset();

  // The current row. `column` counts from 0; text and blobs stay valid until the next step or reset.
  int columnCount() const;
  int columnType(int column) const;
  const char* columnName(int column) const;
  int columnInt(int column) const;
  int64_t columnInt64(int column) const;
  double columnDouble(int column) const;
  std::string_view columnText(int column) const;
  std::string_view columnBlob(int column) const;

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// Flags and pragmas of SqliteDatabase::open.
struct SqliteOpenOptions {
  // Create the file when it is missing (else opening a missing file fails).
  bool create = true;
  // Statements run once the connection is open, in order ("PRAGMA journal_mode=WAL"); the first
  // that fails fails the open.
  std::vector<std::string> pragmas;
};

// One connection to a database file, closed when it goes. Move-only; a closed one is false.
class SqliteDatabase {
 public:
  SqliteDatabase() = default;
  ~SqliteDatabase();
  SqliteDatabase(SqliteDatabase&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  SqliteDatabase& operator=(SqliteDatabase&& other) noexcept;
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // Opens `path` read-write (closing what was open). On failure nothing stays open and the status
  // carries the code and SQLite's text for it.
  SqliteStatus open(const std::filesystem::path& path, const SqliteOpenOptions& options = {});
  // Closes the connection; a statement still alive makes the close wait for it (the connection goes
  // when its last statement does) and answers SQLite's code for the refused close.
  int close();

  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  // Prepares one statement. An empty statement on failure (with errorCode()/errorMessage() set).
  // `tail`, when given, receives the text after the first statement.
  SqliteStatement prepare(std::string_view sql, std::string_view* tail = nullptr);
  // The same as a raw handle, for a caller that offers its own preparing as a seam: SQLite's code,
  // and the statement (the caller's to finalise, nullptr on failure).
  int prepareHandle(std::string_view sql, sqlite3_stmt** statement);
  // Runs one or more statements without results (sqlite3_exec).
  SqliteStatus exec(std::string_view sql);

  // The result of the last call on the connection; kSqliteCantOpen and "database not open" when closed.
  int errorCode() const;
  std::string errorMessage() const;
  SqliteStatus lastError() const { return {errorCode(), errorMessage()}; }
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // Whether no transaction is open.
  bool isAutocommit() const;

 private:
  sqlite3* db_ = nullptr;
};

// Runs `begin` on construction; unless commit() or rollback() was called, rolls back when it goes.
class SqliteTransaction {
 public:
  explicit SqliteTransaction(SqliteDatabase& db, std::string_view begin = "BEGIN TRANSACTION");
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;

  // How the begin went; a guard that did not begin does nothing more.
  const SqliteStatus& beginStatus() const { return begin_; }
  bool active() const { return active_; }
  SqliteStatus commit(std::string_view sql = "COMMIT");
  SqliteStatus rollback();

 private:
  SqliteDatabase& db_;
  SqliteStatus begin_;
  bool active_ = false;
};

} // namespace vod
