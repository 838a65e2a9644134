/*
 * Opens the analytics SQLite store, brings its tables and indexes to the declared schema and reads
 * and writes rows as dictionaries. Opening runs in a fixed order: store, tables, indexes, then the
 * single app_metadata row; a failure at any step yields no database. The record methods check
 * their arguments, then hand the SQL work to the store and report failures through the Error
 * pointer. A raw event count held in memory is dropped whenever a transaction does not commit, and
 * leases keep shared counters of the store being lent out.
 */
#include "analytics/storage/VODADatabase.h"

#include "analytics/model/VODAAEU.h"
#include "analytics/monitor/VODALog.h"
#include "analytics/storage/VODAStorageInternal.h"

#include <map>

namespace vod {
namespace {

using namespace storageinternal;

using ColumnInfo = VODASqliteStore::ColumnInfo;

// What ensureTable gets for one table. The elementary columns include the primary key where there
// is one; the add-on columns are all nullable, as SQLite cannot add a NOT NULL column without a
// default to an existing table. The modify map gives a column a declaration other than its
// elementary one; only raw_events uses it, turning timestamp from INTEGER to REAL.
struct TableSchema {
  const char* name;
  ColumnInfo elementary;
  ColumnInfo addOn;
  std::map<std::string, std::string> modify;
};

// Built once, on the first call. The "PRIMARY KEY" entries of the two filter tables are not
// columns: name and type read together as a table constraint, which SQLite accepts only after the
// column definitions, so they must stay last. app_metadata declares no key, so its row is
// addressed by rowid.
const std::vector<TableSchema>& schema() {
  static const std::vector<TableSchema> tables = {
      {"app_metadata",
       {{"last_bundle_index", "INTEGER NOT NULL"}, {"last_bundle_end_timestamp", "REAL NOT NULL"}},
       {{"last_bundle_start_timestamp", "REAL"},
        {"day", "INTEGER"},
        {"daily_conversions_count", "INTEGER"},
        {"daily_events_count", "INTEGER"},
        {"daily_public_events_count", "INTEGER"},
        {"daily_error_events_count", "INTEGER"},
        {"remote_config_data", "BLOB"},
        {"remote_config_timestamp", "REAL"},
        {"daily_real_time_conversion_events_count", "INTEGER"}},
       {}},
      {"raw_events_metadata",
       {{"metadata_fingerprint", "INTEGER NOT NULL PRIMARY KEY"}, {"metadata", "BLOB NOT NULL"}},
       {},
       {}},
      {"raw_events",
       {{"name", "TEXT NOT NULL"},
        {"timestamp", "INTEGER NOT NULL"},
        {"metadata_fingerprint", "INTEGER NOT NULL"},
        {"data", "BLOB NOT NULL"}},
       {{"is_realtime", "INTEGER"}},
       {{"timestamp", "REAL NOT NULL"}}},
      {"events",
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"lifetime_count", "INTEGER NOT NULL"},
        {"current_bundle_count", "INTEGER NOT NULL"},
        {"last_fire_timestamp", "REAL NOT NULL"}},
       {},
       {}},
      {"user_attributes",
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"set_timestamp", "REAL NOT NULL"},
        {"value", "BLOB NOT NULL"}},
       {{"origin", "TEXT"}},
       {}},
      {"queue",
       {{"data", "BLOB NOT NULL"}, {"bundle_end_timestamp", "REAL NOT NULL"}},
       {{"is_realtime", "INTEGER"}},
       {}},
      {"event_filters",
       {{"audience_id", "INTEGER NOT NULL"},
        {"filter_id", "INTEGER NOT NULL"},
        {"event_name", "TEXT NOT NULL"},
        {"data", "BLOB NOT NULL"},
        {"PRIMARY KEY", "(audience_id, filter_id)"}},
       {},
       {}},
      {"property_filters",
       {{"audience_id", "INTEGER NOT NULL"},
        {"filter_id", "INTEGER NOT NULL"},
        {"property_name", "TEXT NOT NULL"},
        {"data", "BLOB NOT NULL"},
        {"PRIMARY KEY", "(audience_id, filter_id)"}},
       {},
       {}},
      {"audience_filter_values",
       {{"audience_id", "INTEGER NOT NULL PRIMARY KEY"},
        {"current_results", "BLOB"},
        {"previous_results", "BLOB"}},
       {},
       {}},
      {"purchase_transactions", {{"fingerprint", "TEXT NOT NULL PRIMARY KEY"}}, {}, {}},
      {"conditional_properties",
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"origin", "TEXT NOT NULL"},
        {"value", "BLOB NOT NULL"},
        {"creation_timestamp", "REAL NOT NULL"},
        {"active", "INTEGER NOT NULL"},
        {"trigger_timeout", "REAL NOT NULL"},
        {"triggered_timestamp", "REAL NOT NULL"},
        {"time_to_live", "REAL NOT NULL"},
        {"trigger_event_name", "TEXT"},
        {"timed_out_event", "BLOB"},
        {"triggered_event", "BLOB"},
        {"expired_event", "BLOB"}},
       {},
       {}},
  };
  return tables;
}

// The lookups of trimming, bundling and the stale clean-up. A rebuilt table loses its indexes, so
// they are made again after every ensure.
constexpr const char* kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS raw_events_metadata_fingerprint_index ON raw_events(metadata_fingerprint)",
    "CREATE INDEX IF NOT EXISTS raw_events_timestamp_index ON raw_events(timestamp)",
    "CREATE INDEX IF NOT EXISTS raw_events_realtime_index ON raw_events(timestamp) WHERE is_realtime = 1",
    "CREATE INDEX IF NOT EXISTS queue_bundle_end_timestamp_index ON queue(bundle_end_timestamp)",
    "CREATE INDEX IF NOT EXISTS queue_realtime_index ON queue(bundle_end_timestamp) WHERE is_realtime = 1",
};

} // namespace

// The two late failures treat the file differently. When the tables cannot be ensured, the
// database file is deleted along with its data, so a later call can begin with a new one. When
// only the metadata row fails, the file stays and a later call can try it again.
std::unique_ptr<VODADatabase>
VODADatabase::initWithDatabaseName(std::string_view name, std::shared_ptr<VODADatabaseSettings> settings,
                                   std::shared_ptr<VODADatabasePersistedValues> persisted) {
  if (name.empty()) {
    VODALog(1, 12000, "Received empty database name in init");
    return nullptr;
  }
  std::unique_ptr<VODASqliteStore> store = VODASqliteStore::create(VODAApplicationSupportFilePath(name));
  if (!store) {
    VODALog(1, 12001, "Failed to open database");
    return nullptr;
  }
  std::unique_ptr<VODADatabase> database(
      new VODADatabase(std::move(store), std::move(settings), std::move(persisted)));
  if (!database->ensureAllTables()) {
    VODALog(1, 12002, "Failed to create or validate required database tables");
    if (!database->store_->closeAndDeleteDatabase()) {
      VODALog(4, 12003, "Failed to delete old database file after failed validation. Error");
    }
    return nullptr;
  }
  if (!database->initializeAppMetadata()) {
    VODALog(1, 12004, "Failed to initialize App Metadata table");
    return nullptr;
  }
  return database;
}

// The lease shares ownership of the counters. While `out` falls back when a lease ends, `tally`
// only rises: one lease takes `out` through 0, 1, 0 and `tally` through 0, 1, 2, so a lease that
// came and went still shows.
VODADatabase::StoreLease::StoreLease(VODASqliteStore& store, std::shared_ptr<StoreLendings> lendings)
    : store_(&store), lendings_(std::move(lendings)) {
  lendings_->out.fetch_add(1);
  lendings_->tally.fetch_add(1);
}

VODADatabase::StoreLease::~StoreLease() {
  if (!lendings_) return; // moved away
  // Moved on before the count of leases falls, so that no count is taken as trustworthy in between.
  lendings_->tally.fetch_add(1);
  lendings_->out.fetch_sub(1);
}

// A rollback restores the rows but not the count in memory. If a block raised the count from 50 to
// 53 and then failed, the table would hold 50 again, so the count is dropped on a false result and
// on an exception, which is passed on.
bool VODADatabase::performTransaction(const std::function<bool()>& block) {
  bool committed = false;
  try {
    committed = store_->performTransaction(block);
  } catch (...) {
    rawEventCount_.reset();
    throw;
  }
  if (!committed) rawEventCount_.reset();
  return committed;
}

bool VODADatabase::ensureAllTables() {
  for (const TableSchema& table : schema()) {
    Error error;
    if (!store_->ensureTable(table.name, table.elementary, table.addOn, table.modify, &error)) {
      VODALog(1, 12047, "Failed to ensure table. Table, error", table.name, error);
      return false;
    }
  }
  Error error;
  // Runs after all tables are ensured, because two of the indexes use is_realtime, an add-on
  // column that an existing table may lack until then.
  if (!ensureIndexes(&error)) {
    VODALog(1, 12047, "Failed to ensure table. Table, error", "indexes", error);
    return false;
  }
  return true;
}

// IF NOT EXISTS compares only the name. An index whose definition changes in kIndexes needs a new
// name, or existing databases keep the old one.
bool VODADatabase::ensureIndexes(Error* error) {
  for (const char* sql : kIndexes) {
    if (!store_->executeSQL(sql, error)) return false;
  }
  return true;
}

// The look-up and the insert share one transaction, and returning false rolls it back. An existing
// row is left untouched, so the bundle index goes on from its stored value.
bool VODADatabase::initializeAppMetadata() {
  return performTransaction([&] {
    Error error;
    std::optional<std::vector<Dictionary>> rows = allRecordsFromTable("app_metadata", 1, &error);
    if (!rows) {
      VODALog(1, 12005, "Failed to query app metadata", error);
      return false;
    }
    if (!rows->empty()) return true;
    // The NOT NULL columns must be given here; the day and remote config columns are left out and
    // start as NULL.
    Dictionary record{{"rowid", Value(int64_t{1})},
                      {"last_bundle_index", Value(int64_t{0})},
                      {"last_bundle_start_timestamp", Value(0.0)},
                      {"last_bundle_end_timestamp", Value(0.0)}};
    if (!upsertRecord(record, "app_metadata", "rowid", Value(int64_t{1}), 1, &error)) {
      VODALog(1, 12006, "Unable to update the app metadata. Error", error);
      return false;
    }
    return true;
  });
}

// A table name cannot be a bound parameter, so it is checked before it joins the SQL text. rowid
// is named because * leaves it out when no column stands for it. nullopt means failure; a table
// without rows gives an empty vector.
std::optional<std::vector<Dictionary>> VODADatabase::allRecordsFromTable(std::string_view table,
                                                                         int64_t limit, Error* error) {
  if (!VODASqliteStore::isValidName(table)) {
    VODASetError(error, 1, "Received invalid table name to get all data types");
    return std::nullopt;
  }
  // The limit is bound; -1 (no limit) binds as SQLite's own "no limit".
  return store_->recordsForQuery("SELECT rowid, * FROM " + std::string(table) + " ORDER BY rowid LIMIT ?",
                                 {Value(limit)}, error);
}

std::optional<std::vector<Dictionary>> VODADatabase::recordsFromTable(std::string_view table,
                                                                      std::string_view column,
                                                                      const Value& value, Error* error) {
  if (table.empty()) {
    VODASetError(error, 1, "Received empty table name to create data type from table");
    return std::nullopt;
  }
  if (column.empty()) {
    VODASetError(error, 1, "Received empty column name to create data type from table");
    return std::nullopt;
  }
  // In SQL, "= NULL" matches no row, so a null value would look like an empty result instead of a
  // mistake.
  if (value.isNull()) {
    VODASetError(error, 1, "Received nil column value to create data type from table");
    return std::nullopt;
  }
  if (!VODASqliteStore::isValidName(table) || !VODASqliteStore::isValidName(column)) {
    VODASetError(error, 1, "Received invalid table or column name to create data type from table");
    return std::nullopt;
  }
  return store_->recordsForQuery("SELECT rowid, * FROM " + std::string(table) + " WHERE " +
                                     std::string(column) + " = ?",
                                 {value}, error);
}

// Unlike upsertRecord below, this checks neither for a matching row nor for a row limit. The comma
// expressions fill in the error and then return false.
bool VODADatabase::insertRecord(const Dictionary& record, std::string_view table, Error* error) {
  if (table.empty()) return VODASetError(error, 1, "Received empty table name for inserting"), false;
  if (record.empty()) return VODASetError(error, 2, "Failed to insert unknown data type"), false;
  return store_->upsertRecord(record, table, error);
}

// The limit holds back new rows only. With a limit of 100 and 100 rows stored, a record that
// matches is still written, while a new one fails with code 2. A limit of -1 does not mean
// unlimited here, since 0 >= -1 already refuses a new row. The store gets just the record, so
// column and value must name the row the record itself identifies. No transaction is opened here;
// a caller that needs the counts and the write to agree must supply one.
bool VODADatabase::upsertRecord(const Dictionary& record, std::string_view table, std::string_view column,
                                const Value& value, int64_t limit, Error* error) {
  if (record.empty()) return VODASetError(error, 1, "Received empty data type to upsert"), false;
  if (table.empty()) return VODASetError(error, 1, "Received empty table name for checking upsert"), false;
  std::optional<int64_t> matching = store_->rowCount(table, error, column, &value);
  if (!matching) return false;
  std::optional<int64_t> all = store_->rowCount(table, error);
  if (!all) return false;
  if (*matching == 0 && *all >= limit) {
    return VODASetError(error, 2, "Failed to insert data type. Table is full"), false;
  }
  return store_->upsertRecord(record, table, error);
}

bool VODADatabase::updateRecord(const Dictionary& record, std::string_view table, std::string_view column,
                                const Value& value, Error* error) {
  if (record.empty()) return VODASetError(error, 1, "Received empty data type to update"), false;
  if (table.empty()) return VODASetError(error, 1, "Received empty table name for updating"), false;
  // One statement: the update itself says whether the row was there (an update that matches nothing
  // changes nothing), so the row is not counted first.
  int64_t updated = 0;
  // SQLite counts a matched row even when its values stay the same, so zero means that no row
  // matched. Code 2 sets that case apart from the bad arguments above, which give 1.
  if (!store_->updateRecord(record, table, column, value, error, &updated)) return false;
  if (updated == 0) return VODASetError(error, 2, "Failed to update record. Item doesn't exist"), false;
  return true;
}

} // namespace vod
