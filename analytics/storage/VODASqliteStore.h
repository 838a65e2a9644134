// VODASqliteStore: a generic store over one SQLite database file, written without knowledge of the
// analytics tables. It opens and checks the file (a damaged or unopenable file is deleted and created
// anew), creates tables and keeps their columns in line with a declared schema (adding, validating,
// rebuilding by copy), writes records (insert-or-replace, update, delete), reads rows back as
// dictionaries, caches prepared statements and runs blocks inside exclusive transactions.
//
// Safety: every value reaches SQLite as a bound parameter. Table and column names are never taken
// from outside input; even so the store refuses any name outside [A-Za-z_][A-Za-z0-9_]* (code 1).
// Conditions and queries given as text come from the database layer's own constant SQL.
//
// Durability: the file is in WAL mode with synchronous=NORMAL: a committed transaction survives a
// crash of the process; the last commits may be lost on a power loss. The folder is made 0700, the
// database (and with it its "-wal" and "-shm") 0600.
//
// Errors (analytics domain): 1 invalid argument, 2 wrong state, 3 SQLite failure (with the monitor
// context "operation,sqlite code,protection,free-space decade"). Conditions without an error pointer
// are reported to the monitor (block 34000).
//
// Thread safety: none. A store is used from one serial queue at a time (the engine's worker queue).
#pragma once

#include "platform/stores/Sqlite.h"
#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vod {

class VODASqliteStore {
 public:
  // (column name, definition) pairs; a row named "PRIMARY KEY" carries the table constraint.
  using ColumnInfo = std::vector<std::pair<std::string, std::string>>;
  // Called with (row index from 0, row); false ends the reading without that row.
  using RowFilter = std::function<bool(size_t, const Dictionary&)>;
  // Called with (row index from 0, the statement standing on the row); false ends the reading
  // without that row.
  using RowVisitor = std::function<bool(size_t, const SqliteStatement&)>;

  static constexpr size_t kDefaultStatementCacheCapacity = 64;

  // Opens (creating when missing) and validates the file; a damaged one is recreated. nullptr when
  // the path is empty or the file cannot be opened even after recreating it.
  static std::unique_ptr<VODASqliteStore>
  create(std::filesystem::path databasePath, size_t statementCacheCapacity = kDefaultStatementCacheCapacity);
  ~VODASqliteStore();
  VODASqliteStore(const VODASqliteStore&) = delete;
  VODASqliteStore& operator=(const VODASqliteStore&) = delete;

  sqlite3* sqliteHandle() const { return db_.handle(); }
  const std::filesystem::path& databasePath() const { return path_; }

  bool ensureTable(std::string_view table, const ColumnInfo& elementary, const ColumnInfo& addOn,
                   Error* error);
  bool ensureSchemaOfTable(std::string_view table, const ColumnInfo& elementary, const ColumnInfo& addOn,
                           Error* error);
  bool ensureTable(std::string_view table, const ColumnInfo& elementary, const ColumnInfo& addOn,
                   const std::map<std::string, std::string>& modify, Error* error);
  // Creates the table with `createSQL` when missing, then validates it (adding missing add-on
  // columns with their ALTER statements, given by column name).
  bool ensureTable(std::string_view table, std::string_view createSQL,
                   const std::vector<std::string>& required,
                   const std::map<std::string, std::string>& addOnColumns, Error* error);
  bool dropTable(std::string_view table, Error* error);
  bool renameTable(std::string_view from, std::string_view to, Error* error);
  bool copyContentsFromTable(std::string_view source, std::string_view destination, Error* error);
  // true valid, false invalid (with error), nullopt when the table has no columns.
  std::optional<bool> validateTable(std::string_view table, const std::vector<std::string>& required,
                                    const std::map<std::string, std::string>& addOnColumns, Error* error);
  std::optional<bool> tableExists(std::string_view table, Error* error);
  // "SELECT count(1) FROM t" [WHERE column=?].
  std::optional<int64_t> rowCount(std::string_view table, Error* error, std::string_view column = {},
                                  const Value* value = nullptr);
  std::optional<std::vector<std::string>> columnsForTable(std::string_view table, Error* error);
  std::optional<std::map<std::string, std::string>> columnInfoForTable(std::string_view table, Error* error);

  // INSERT OR REPLACE of the record's columns in its order. A value that is not a string, number,
  // data or null answers false without an error (monitor 34020).
  bool upsertRecord(const Dictionary& record, std::string_view table, Error* error);
  // `updatedRows`, when given, receives the number of rows the update matched.
  bool updateRecord(const Dictionary& record, std::string_view table, std::string_view column,
                    const Value& columnValue, Error* error, int64_t* updatedRows = nullptr);
  bool deleteRecord(std::string_view table, std::string_view column, const Value& value, Error* error);
  // "DELETE FROM t WHERE condition" with bound values: the number of deleted rows.
  std::optional<int64_t> deleteRecords(std::string_view table, std::string_view condition,
                                       const Array& parameters, Error* error);
  bool deleteAllRecords(std::string_view table, Error* error);

  // The rows of a query beginning "select" (any case), filtered; nullopt with an error on failure.
  std::optional<std::vector<Dictionary>> recordsForQuery(std::string_view query, const Array& parameters,
                                                         Error* error, const RowFilter& filter = nullptr);
  // The same reading with each row handed over in place rather than as a dictionary (its text and
  // blobs valid during the call): the number of rows taken, nullopt with an error on failure.
  std::optional<size_t> visitRowsForQuery(std::string_view query, const Array& parameters, Error* error,
                                          const RowVisitor& visitor);
  // The row a statement stands on as recordsForQuery gives it: a column without a name or value is
  // logged (34003, 34004) and left out.
  static Dictionary dictionaryForRow(const SqliteStatement& statement);
  // Whether dictionaryForRow would log for the row (an empty blob has no value).
  static bool rowHasColumnWithoutValue(const SqliteStatement& statement);
  // The first column of the first row as a number; nullopt for NULL (no error) or a failure (error).
  std::optional<Value> numberForQuery(std::string_view query, const Array& parameters, Error* error);

  // Runs `block` inside "BEGIN EXCLUSIVE TRANSACTION": committed when it answers true, rolled back
  // when it answers false or throws (the exception propagates). A failed commit is rolled back.
  bool performTransaction(const std::function<bool()>& block);
  bool beginTransaction();
  bool endTransaction();
  bool rollbackTransaction();

  bool executeSQL(std::string_view sql, Error* error);
  void closeDatabase();
  // Closes and removes the file with its "-wal" and "-shm"; true when nothing is left.
  bool closeAndDeleteDatabase();

  // Every statement text prepared from here on is passed to `observer` (tests, benchmarks).
  void setPrepareObserver(std::function<void(std::string_view)> observer) {
    prepareObserver_ = std::move(observer);
  }
  size_t cachedStatementCount() const { return cache_.size(); }

  // Whether `name` may be used as a table or column name.
  static bool isValidName(std::string_view name);

 private:
  // A prepared statement, shared between the cache and the call that runs it.
  using StatementRef = std::shared_ptr<SqliteStatement>;

  VODASqliteStore(std::filesystem::path path, size_t capacity)
      : path_(std::move(path)), capacity_(capacity) {}

  bool openAndValidateDatabase(Error* error);
  bool validateDatabase(Error* error);
  void finalizeAndClearStatements();
  SqliteStatement prepareSQL(std::string_view sql, Error* error);
  // A statement for the query, from the cache or prepared (and cached when cacheable), bound. A
  // cached statement still held by a caller is never handed out again: the query gets one of its own.
  // `recordShaped`: a text built from a record's column names (a fixed set per caller), cached even
  // though it holds a list of placeholders.
  StatementRef statementForQuery(std::string_view query, const Array& parameters, Error* error,
                                 bool recordShaped = false);
  // statementForQuery for a SELECT of the record queries, after their checks (failing with their
  // errors: an empty or non-SELECT query, a closed database).
  StatementRef selectStatement(std::string_view query, const Array& parameters, Error* error);
  // Steps a statement of statementForQuery to its end and returns it to the cache (or finalizes it).
  bool executeCachedStatement(const StatementRef& statement, std::string_view query, Error* error);
  void cleanUpStatement(const StatementRef& statement, std::string_view query);
  bool executeSQLStatement(SqliteStatement& statement, Error* error);
  bool bindValues(const Array& values, SqliteStatement& statement, Error* error);
  static std::optional<Value> valueAtColumn(int column, const SqliteStatement& statement);
  bool execSimple(const char* sql);
  // Runs one of the transaction statements, prepared on first use and kept for the connection's
  // life (outside the bounded cache, so the cache's room is left to the queries).
  bool runTransactionStatement(SqliteStatement& statement, const char* sql);
  bool checkOpen(Error* error, std::string_view text);
  bool checkName(std::string_view name, Error* error);
  std::string monitorContextForOperation(std::string_view operation, int code) const;
  void setDatabaseError(Error* error, std::string_view operation) const;
  // The same for a failure the connection no longer holds (an open that failed); `contextCode` is
  // the code the monitor context carries.
  void setDatabaseError(Error* error, std::string_view operation, const SqliteStatus& status,
                        int contextCode) const;

  std::filesystem::path path_;
  SqliteDatabase db_;
  size_t capacity_;
  // Least recently used first.
  std::list<std::pair<std::string, StatementRef>> lru_;
  std::unordered_map<std::string, std::list<std::pair<std::string, StatementRef>>::iterator> cache_;
  std::function<void(std::string_view)> prepareObserver_;
  SqliteStatement beginStatement_;
  SqliteStatement endStatement_;
  SqliteStatement rollbackStatement_;
};

} // namespace vod
