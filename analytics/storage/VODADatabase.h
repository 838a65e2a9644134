// VODADatabase: the analytics client's only persistent store of events, bundles, counters, user
// properties, audience filters and conditional properties: one VODASqliteStore over
// "<Application Support>/Duzive/Measurement/<name>" in the sandbox with eleven tables, plus the
// generic row layer (read, insert, upsert with a table limit, update) the table operations build on.
//
// Opening creates missing tables, validates existing ones, adds missing add-on columns, rebuilds
// raw_events when its timestamp is not declared REAL, and (re)creates the lookup indexes. A file that
// cannot be brought to this schema is removed (with its "-wal" and "-shm") and no database is made;
// the caller's second attempt starts from a new file.
//
// Every value is bound, the row layer's LIMIT included; table and column names come from the schema.
//
// Thread safety: none; used from the engine's worker queue only.
#pragma once

#include "analytics/model/VODAErrors.h"
#include "analytics/storage/VODAAppMetadata.h"
#include "analytics/storage/VODAAudienceRows.h"
#include "analytics/storage/VODAConditionalUserProperty.h"
#include "analytics/storage/VODADailyCounts.h"
#include "analytics/storage/VODADatabaseSettings.h"
#include "analytics/storage/VODAEventAggregates.h"
#include "analytics/storage/VODARawEventData.h"
#include "analytics/storage/VODASqliteStore.h"
#include "platform/gzip/GzipStream.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vod {

inline constexpr const char* kVODADatabaseFileName = "duzive-app-measurement.sql";

class VODADatabase {
 public:
  // Record -> object; nullopt rejects the record.
  template <typename T> using CreateDataType = std::function<std::optional<T>(const Dictionary&)>;
  // Object -> record; nullopt when the object cannot be written.
  template <typename T> using CreateDictionary = std::function<std::optional<Dictionary>(const T&)>;

  // The database at VODAApplicationSupportFilePath(name), or nullptr after logging (12000-12004).
  // REQUIRES: settings and persisted values are given.
  static std::unique_ptr<VODADatabase>
  initWithDatabaseName(std::string_view name, std::shared_ptr<VODADatabaseSettings> settings,
                       std::shared_ptr<VODADatabasePersistedValues> persisted);
  VODADatabase(const VODADatabase&) = delete;
  VODADatabase& operator=(const VODADatabase&) = delete;

  // Leases of the store not yet ended, and a tally moved at every lease's start and end; shared with
  // the leases, so that one ending after its database touches nothing freed.
  struct StoreLendings {
    std::atomic<int64_t> out{0};
    std::atomic<uint64_t> tally{0};
  };
  // The store underneath, lent for as long as the lease lives. Whoever holds it may write raw_events
  // behind this object's back: while any lease is out the raw-event count is not kept, and after one
  // was out it is counted again at its next use.
  class StoreLease {
   public:
    StoreLease(VODASqliteStore& store, std::shared_ptr<StoreLendings> lendings);
    StoreLease(StoreLease&& other) noexcept = default;
    StoreLease& operator=(StoreLease&&) = delete;
    StoreLease(const StoreLease&) = delete;
    StoreLease& operator=(const StoreLease&) = delete;
    ~StoreLease();

    // REQUIRES: the database is still there.
    VODASqliteStore* operator->() const { return store_; }
    VODASqliteStore& operator*() const { return *store_; }

   private:
    VODASqliteStore* store_;
    std::shared_ptr<StoreLendings> lendings_;
  };
  StoreLease store() { return StoreLease(*store_, storeLendings_); }
  // The store's transaction; one that is rolled back or fails to commit also forgets the raw-event
  // count, which may have followed writes that are undone now.
  bool performTransaction(const std::function<bool()>& block);
  // Every table with its schema and indexes; logs 12047 for the first table that fails.
  bool ensureAllTables();
  // True when the app_metadata row exists afterwards (made with index 0 and zero times).
  bool initializeAppMetadata();

  // Row layer on records ("rowid" plus the table's columns). `limit` -1 means no limit.
  std::optional<std::vector<Dictionary>> allRecordsFromTable(std::string_view table, int64_t limit,
                                                             Error* error);
  std::optional<std::vector<Dictionary>> recordsFromTable(std::string_view table, std::string_view column,
                                                          const Value& value, Error* error);
  bool insertRecord(const Dictionary& record, std::string_view table, Error* error);
  // Writes the record unless it would add a row to a table that holds `limit` rows (code 2 "Failed
  // to insert data type. Table is full"); the row whose `column` equals `value` is always replaced.
  bool upsertRecord(const Dictionary& record, std::string_view table, std::string_view column,
                    const Value& value, int64_t limit, Error* error);
  // Updates the record's columns in the row whose `column` equals `value`; code 2 when there is none.
  bool updateRecord(const Dictionary& record, std::string_view table, std::string_view column,
                    const Value& value, Error* error);

  // Raw events and their metadata.
  bool insertIfNotExistsRawEventMetadata(const VODAPBMeasurementBundle& metadata, Error* error);
  // The same for metadata already encoded (nullopt: it could not be encoded), so that a writer that
  // needs the bytes encodes them once: the fingerprint of the stored (or already present) metadata,
  // nullopt with the error on a failure.
  std::optional<int64_t> insertIfNotExistsEncodedRawEventMetadata(std::optional<Bytes> encoded, Error* error);
  std::shared_ptr<VODAPBMeasurementBundle> queryRawEventsMetadataWithFingerprint(int64_t fingerprint,
                                                                                 Error* error);
  bool deleteRawEventMetadataWithMetadataFingerprint(int64_t fingerprint, Error* error);
  bool deleteUnusedRawEventsMetadata(Error* error);
  bool insertRawEvent(const VODAEvent* event, int64_t metadataFingerprint, bool isRealtime, Error* error);
  std::optional<Value> isRawEventsTableEmpty(Error* error);
  std::optional<Value> queryLatestRawEventTime(Error* error);
  std::optional<Value> containsRealtimeRawEvents(Error* error);
  std::optional<Value> containsRawEventWithMetadataFingerprint(int64_t fingerprint, Error* error);
  // The fingerprint of the oldest raw event; nullopt without an error when there is none.
  std::optional<int64_t> nextMetadataFingerprintToProcess(Error* error);
  // Up to 1000 events of the fingerprint, oldest first, read while `filter` answers true.
  std::optional<std::vector<std::shared_ptr<VODARawEventData>>>
  rawEventsWithMetadataFingerprint(int64_t fingerprint, Error* error,
                                   const VODASqliteStore::RowFilter& filter);
  // The same read for a filter that judges rows by their decoded event: each row is decoded once
  // (read in place, as rawEventDataFromDictionary decodes it), handed to `filter` with its row ID
  // (-1 when it has none) and event (nullptr with the decoding error when it cannot be decoded) and,
  // when accepted, kept for the answer.
  using DecodedRowFilter =
      std::function<bool(size_t position, int64_t rowID, const std::shared_ptr<VODARawEventData>& raw,
                         const Error& decodeError)>;
  std::optional<std::vector<std::shared_ptr<VODARawEventData>>>
  decodedRawEventsWithMetadataFingerprint(int64_t fingerprint, Error* error, const DecodedRowFilter& filter);
  std::shared_ptr<VODARawEventData> rawEventDataFromDictionary(const Dictionary& record, Error* error);
  bool deleteRawEventsWithMaxRowID(int64_t rowID, Error* error);
  // Keeps the newest maxEventsStored() - 1 raw events: the number deleted. The rows are counted once
  // and the count is then carried along by this object's writes of raw_events (see rawEventCount_).
  std::optional<int64_t> deleteRawEventsOverAbsoluteLimit(Error* error);
  bool deleteStaleRawEventsDataOlderThanMaxAge(double maxAge, Error* error);

  // The bundle queue.
  std::optional<Value> isQueuedBundleTableEmpty(Error* error);
  std::optional<Value> queryLatestBundleTime(Error* error);
  std::optional<Value> containsRealtimeBundles(Error* error);
  bool insertBundle(const VODAPBMeasurementBundle& bundle, bool isRealtime, Error* error);
  // The same with the bundle's encoded bytes given (nullopt: it did not encode), for a bundle whose
  // events were encoded beside its message rather than set in it; `bundle` gives the fields checked.
  bool insertBundle(const VODAPBMeasurementBundle& bundle, const std::optional<Bytes>& encoded,
                    bool isRealtime, Error* error);
  // The oldest bundles (parsed, with their row IDs) up to `countLimit` rows and `sizeLimit` inflated
  // bytes; the first bundle that parses is always taken.
  std::optional<std::vector<std::pair<std::shared_ptr<VODAPBMeasurementBundle>, int64_t>>>
  queryBundles(int64_t countLimit, int64_t sizeLimit, Error* error);
  bool deleteBundlesWithRowIDs(const std::vector<int64_t>& rowIDs, Error* error);
  // true when the stale clean-up ran, false when it was not due, nullopt on failure.
  std::optional<bool> maybeDeleteStaleData(Error* error);
  bool deleteStaleBundlesOlderThanMaxAge(double maxAge, Error* error);

  // The events table: public names (not beginning "_"), one name, upsert bounded at 1000 names.
  std::optional<Value> publicEventCount(Error* error);
  // nullptr without an error when there is no such row.
  std::shared_ptr<VODAEventAggregates> eventAggregatesWithName(std::string_view name, Error* error);
  bool updateEventAggregates(const VODAEventAggregates* aggregates, Error* error);
  std::optional<std::vector<std::shared_ptr<VODAEventAggregates>>> allEventAggregates(Error* error);

  // The app_metadata row (rowid 1): the bundle sequence and the daily counts. Updates fail with
  // "Failed to update record. Item doesn't exist" when the row is missing.
  std::shared_ptr<VODAAppMetadata> queryAppMetadata(Error* error);
  bool updateAppMetadata(const VODAAppMetadata* metadata, Error* error);
  // A day that is not a number reads as today's day number (taken when the read starts), a counter
  // that is not a number as 0.
  std::optional<VODADailyCounts> dailyCounts(Error* error);
  bool updateDailyCounts(const VODADailyCounts* counts, Error* error);

  // The measurement configuration last fetched, stored in app_metadata with the time it was stored
  // or last confirmed.
  bool updateRemoteConfig(const VODAPBMeasurementConfig& config, Error* error);
  bool updateRemoteConfigSuccessfulTimestamp(double timestamp, Error* error);
  // nullptr without an error when none is stored; code 2 when the stored bytes do not parse.
  std::shared_ptr<VODAPBMeasurementConfig> queryMeasurementConfig(Error* error);
  std::optional<Value> lastRemoteConfigUpdateTimestamp(Error* error);

  // User properties (one row per name, at most 1000). Whole-table reads return at most 1000 rows in
  // rowid order; a row whose name or value no longer passes the user-property rules is left out.
  std::optional<Value> publicUserAttributeCount(Error* error);
  std::optional<Value> userAttributeCountForOrigin(std::string_view origin, Error* error);
  std::optional<Value> containsUserAttributeWithName(std::string_view name, Error* error);
  // nullptr without an error when there is no such row.
  std::shared_ptr<VODAUserAttribute> userAttributeWithName(std::string_view name, Error* error);
  // With false, leaves out internal names ("_"), "rivudiza_" names and the SDK's reserved public names.
  std::optional<std::vector<std::shared_ptr<VODAUserAttribute>>>
  userAttributesIncludingInternal(bool includingInternal, Error* error);
  // The lifetime-value properties (names beginning "_ltv_"), newest set first.
  std::optional<std::vector<std::shared_ptr<VODAUserAttribute>>> allLifetimeValueUserAttributes(Error* error);
  // Refuses (warnings 12021, 12023; errors 12022, 12024) a missing attribute, an empty origin or
  // name and an empty string value.
  bool updateUserAttribute(const VODAUserAttribute* attribute, Error* error);
  bool deleteUserAttributeWithName(std::string_view name, Error* error);

  // Audience filters and evaluation results. Updates write element by element (insert or replace
  // by key) and stop at the first element refused or failed, leaving the earlier ones written: run
  // them inside performTransaction() to make them all-or-nothing.
  // The audiences that have an event or a property filter.
  std::optional<std::vector<int32_t>> allAudienceIDs(Error* error);
  std::optional<std::vector<VODAEventFilter>> eventFiltersForEventName(std::string_view eventName,
                                                                       Error* error);
  std::optional<std::vector<VODAPropertyFilter>> propertyFiltersForPropertyName(std::string_view propertyName,
                                                                                Error* error);
  // nullopt without an error when the audience has no result.
  std::optional<VODAFilterResult> filterResultForAudienceID(int32_t audienceID, Error* error);
  std::optional<std::map<int32_t, VODAFilterResult>> allFilterResults(Error* error);
  bool updateEventFilters(const std::vector<VODAEventFilter>& filters, Error* error);
  bool updatePropertyFilters(const std::vector<VODAPropertyFilter>& filters, Error* error);
  bool updateFilterResults(const std::vector<VODAFilterResult>& results, Error* error);
  // Deletes the results of the audiences of `results` (each audience once).
  bool deleteFilterResults(const std::vector<VODAFilterResult>& results, Error* error);
  bool deleteAllEventFilters(Error* error);
  bool deleteAllPropertyFilters(Error* error);
  // Deletes the filters with the (audience, filter) keys of the given ones.
  bool deleteEventFilters(const std::vector<VODAEventFilter>& filters, Error* error);
  bool deletePropertyFilters(const std::vector<VODAPropertyFilter>& filters, Error* error);

  // Stores a purchase's fingerprint unless it is stored already, keeping the newest 1000: true when
  // stored now, false for an empty or known fingerprint, nullopt when a step failed.
  std::optional<bool> insertIfNotDuplicatePurchaseFingerprint(std::string_view fingerprint, Error* error);

  // Conditional user properties (one row per name, at most 1000). A row whose event blob does not
  // convert is left out of every result (12036-12038). REQUIRES for the condition: constant SQL.
  bool updateConditionalUserProperty(const VODAConditionalUserProperty* property, Error* error);
  std::optional<VODAConditionalUserProperty> conditionalUserPropertyWithName(std::string_view name,
                                                                             Error* error);
  bool deleteConditionalUserPropertyWithName(std::string_view name, Error* error);
  std::optional<std::vector<VODAConditionalUserProperty>> timedOutConditionalUserProperties(Error* error);
  std::optional<std::vector<VODAConditionalUserProperty>> expiredConditionalUserProperties(Error* error);
  std::optional<std::vector<VODAConditionalUserProperty>>
  triggeredConditionalUserProperties(std::string_view eventName, Error* error);
  // Rows whose name begins with `prefix` and whose origin is `origin` (each when not empty).
  std::optional<std::vector<VODAConditionalUserProperty>>
  conditionalUserPropertiesWithPrefix(std::string_view prefix, std::string_view origin, Error* error);
  std::optional<std::vector<VODAConditionalUserProperty>>
  conditionalUserPropertiesWithCondition(std::string_view condition, const Array& parameters, Error* error);

  // The same with converters.
  template <typename T>
  std::optional<std::vector<T>> allDataTypesFromTable(std::string_view table, int64_t limit, Error* error,
                                                      const CreateDataType<T>& create);
  template <typename T>
  std::optional<std::vector<T>> dataTypesFromTable(std::string_view table, std::string_view column,
                                                   const Value& value, Error* error,
                                                   const CreateDataType<T>& create);
  template <typename T>
  bool upsertDataType(const T& object, std::string_view table, std::string_view column, const Value& value,
                      int64_t limit, Error* error, const CreateDictionary<T>& create);

 private:
  VODADatabase(std::unique_ptr<VODASqliteStore> store, std::shared_ptr<VODADatabaseSettings> settings,
               std::shared_ptr<VODADatabasePersistedValues> persisted)
      : store_(std::move(store)), settings_(std::move(settings)), persisted_(std::move(persisted)) {}
  bool ensureIndexes(Error* error);
  // Rows of user_attributes whose name begins with `prefix` (taken as text, not as a pattern).
  std::optional<std::vector<std::shared_ptr<VODAUserAttribute>>>
  userAttributesWithNamePrefix(std::string_view prefix, Error* error);

  // Where the columns of a raw-events row stand in a query's result (-1: missing).
  struct RawEventColumns {
    int rowID = -1;
    int name = -1;
    int timestamp = -1;
    int fingerprint = -1;
    int data = -1;
    static RawEventColumns of(const SqliteStatement& row);
  };
  // The raw event of the row a statement stands on, as rawEventDataFromDictionary decodes the row's
  // dictionary; *rowID gets its row ID (-1 when it has none).
  std::shared_ptr<VODARawEventData> rawEventDataFromRow(const SqliteStatement& row,
                                                        const RawEventColumns& columns, int64_t* rowID,
                                                        Error* error);

  // The number of raw events known without counting them; nullopt when unsure.
  std::optional<int64_t> knownRawEventCount(Error* error);
  // Carries the known count along a write of raw_events: `changed` rows added (or, negative, deleted);
  // nullopt (a failed write) forgets it.
  void noteRawEventsChanged(std::optional<int64_t> changed);

  // The raw-event count as of the last count, moved along by every insert and delete of raw_events made
  // here, with the file's data version of that moment (a commit by another connection changes it) and
  // the store's lendings then. Forgotten after a failed write or transaction and a rollback; not kept
  // while the store is lent, nor trusted once it has been lent since.
  struct RawEventCount {
    int64_t rows = 0;
    int64_t dataVersion = 0;
    uint64_t lendings = 0;
  };
  std::optional<RawEventCount> rawEventCount_;
  std::shared_ptr<StoreLendings> storeLendings_ = std::make_shared<StoreLendings>();
  std::unique_ptr<VODASqliteStore> store_;
  std::shared_ptr<VODADatabaseSettings> settings_;
  std::shared_ptr<VODADatabasePersistedValues> persisted_;
  // Compresses the bundles stored, one after another.
  GzipStream bundleCompressor_;
};

template <typename T>
std::optional<std::vector<T>> VODADatabase::allDataTypesFromTable(std::string_view table, int64_t limit,
                                                                  Error* error,
                                                                  const CreateDataType<T>& create) {
  if (!create) {
    VODASetError(error, 1, "Received nil block to get all data types");
    return std::nullopt;
  }
  std::optional<std::vector<Dictionary>> records = allRecordsFromTable(table, limit, error);
  if (!records) return std::nullopt;
  std::vector<T> out;
  for (const Dictionary& record : *records) {
    if (std::optional<T> object = create(record)) out.push_back(std::move(*object));
  }
  return out;
}

template <typename T>
std::optional<std::vector<T>>
VODADatabase::dataTypesFromTable(std::string_view table, std::string_view column, const Value& value,
                                 Error* error, const CreateDataType<T>& create) {
  if (!table.empty() && !column.empty() && !value.isNull() && !create) {
    VODASetError(error, 2, "Received nil block to create data type from table");
    return std::nullopt;
  }
  std::optional<std::vector<Dictionary>> records = recordsFromTable(table, column, value, error);
  if (!records) return std::nullopt;
  std::vector<T> out;
  for (const Dictionary& record : *records) {
    if (std::optional<T> object = create(record)) out.push_back(std::move(*object));
  }
  if (!records->empty() && out.empty()) {
    VODASetError(error, 2, "Failed to initialize data types from dictionaries");
    return std::nullopt;
  }
  return out;
}

template <typename T>
bool VODADatabase::upsertDataType(const T& object, std::string_view table, std::string_view column,
                                  const Value& value, int64_t limit, Error* error,
                                  const CreateDictionary<T>& create) {
  if (table.empty()) return VODASetError(error, 1, "Received empty table name for checking upsert"), false;
  if (!create) return VODASetError(error, 1, "Received nil block to create dictionary for upserting"), false;
  std::optional<Dictionary> record = create(object);
  if (!record || record->empty())
    return VODASetError(error, 2, "Failed to insert/update unknown data type"), false;
  return upsertRecord(*record, table, column, value, limit, error);
}

} // namespace vod
