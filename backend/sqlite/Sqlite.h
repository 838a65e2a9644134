// The local backend's one way into SQLite: a database of its data folder opened the same way by
// every store, prepared statements that finalize themselves, and a transaction that rolls back
// unless committed. Values only ever reach SQL as bound parameters.
//
// Errors are of kBackendErrorDomain and end with SQLite's own message ("<what> (<file>): <message>").
//
// Threading: not thread-safe; each store calls its database (and the statements it prepared) under
// its own lock or from one thread.
#pragma once

#include "platform/text/Error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

struct sqlite3;
struct sqlite3_stmt;

namespace vod::backend {

// What one step of a statement gave.
enum class SqliteStep { row, done, failed };

// A prepared statement; finalized when destroyed. An empty one (preparing failed) binds nothing and
// every step of it fails.
class SqliteStatement {
 public:
  SqliteStatement() = default;
  explicit SqliteStatement(sqlite3_stmt* statement) : statement_(statement) {}
  ~SqliteStatement();
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  explicit operator bool() const { return statement_ != nullptr; }

  // Parameters are numbered from 1; text and bytes are copied.
  void bindNull(int index);
  void bindInt64(int index, int64_t value);
  void bindText(int index, std::string_view text);
  void bindBlob(int index, std::string_view bytes);

  SqliteStep step();
  // Steps a statement that returns no rows: whether it finished.
  bool run() { return step() == SqliteStep::done; }
  // Makes the statement ready to run again, its parameters unbound.
  void reset();

  // The columns of the current row, numbered from 0. A NULL reads as 0 or empty.
  int64_t columnInt64(int column) const;
  bool columnIsNull(int column) const;
  // Text or bytes of the column (a copy).
  std::string columnText(int column) const;
  // The same without a copy, valid until the next step, reset or destruction.
  std::string_view columnView(int column) const;

 private:
  sqlite3_stmt* statement_ = nullptr;
};

class SqliteDatabase {
 public:
  // Opens `file` read-write, creating it when absent and never through a symbolic link, with a
  // five-second busy timeout, then runs `setup` (pragmas and schema, one or more statements; may be
  // null). `name` is how errors call the store ("the account store"): "Cannot open <name> (<file>)"
  // or "Cannot prepare <name> (<file>): <message>".
  static std::variant<std::unique_ptr<SqliteDatabase>, Error> open(const std::filesystem::path& file,
                                                                   std::string_view name, const char* setup);
  // open(), after making `folder` (private to this user) when it is absent: `fileName` is the
  // database's file in it.
  static std::variant<std::unique_ptr<SqliteDatabase>, Error>
  openInPrivateFolder(const std::filesystem::path& folder, std::string_view fileName, std::string_view name,
                      const char* setup);
  ~SqliteDatabase();
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // Runs `sql` (fixed text: never built from input); whether it succeeded.
  bool exec(const char* sql);
  // Prepares `sql` (fixed text: values go in as parameters); empty when it cannot be prepared.
  SqliteStatement prepare(const char* sql);

  // An error "<what> (<file>): <SQLite's latest message>".
  Error error(std::string_view what) const;
  // SQLite's latest message on this database.
  std::string message() const;

  int64_t lastInsertRowid() const;
  // Rows changed by the latest statement.
  int64_t changes() const;

  const std::filesystem::path& file() const { return file_; }

 private:
  SqliteDatabase(sqlite3* db, std::filesystem::path file) : db_(db), file_(std::move(file)) {}
  sqlite3* db_;
  std::filesystem::path file_;
};

// A transaction begun with BEGIN IMMEDIATE; rolled back when destroyed uncommitted.
class SqliteTransaction {
 public:
  explicit SqliteTransaction(SqliteDatabase& db);
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;

  // Whether the transaction began.
  bool begun() const { return open_; }
  // Commits; whether it did. On failure the transaction stays open (SQLite's message still tells
  // why) until rolled back or destroyed.
  bool commit();
  // Rolls back now (nothing when already ended).
  void rollback();

 private:
  SqliteDatabase& db_;
  bool open_;
};

} // namespace vod::backend
