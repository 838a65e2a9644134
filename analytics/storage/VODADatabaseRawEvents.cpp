// The raw events, their bundle metadata and the bundle queue of VODADatabase.
#include "analytics/model/VODAUtilities.h"
#include "analytics/monitor/VODALog.h"
#include "analytics/storage/VODADatabase.h"
#include "analytics/storage/VODAStorageInternal.h"
#include "core/nano/NANOAccessors.h"
#include "platform/gzip/Gzip.h"
#include "platform/threads/Clock.h"

#include <cmath>

namespace vod {
namespace {

using namespace storageinternal;

// Inflated bundles larger than this are refused as damaged.
constexpr size_t kMaxInflatedBundleSize = 16 * 1024 * 1024;
constexpr int64_t kMetadataTableLimit = 100000;
// One read returns at most this many rows, lowest row IDs first. Of 2500 events under one
// fingerprint the first 1000 come back; the others come up only once those have been deleted.
constexpr int64_t kRawEventsReadLimit = 1000;

} // namespace

// A null event or a negative row ID gives null. Row ID 0 is accepted, while the -1 that
// rawEventDataFromRow uses for a missing row ID is refused. The fingerprint is not checked,
// because a 64-bit hash may take any value, negative ones included.
std::shared_ptr<VODARawEventData> VODARawEventData::initWithRawEvent(std::shared_ptr<VODAEvent> rawEvent,
                                                                     int64_t rowID,
                                                                     int64_t metadataFingerprint) {
  if (!rawEvent) {
    VODALog(4, 28000, "Failed to create raw event data. Received invalid raw event.");
    return nullptr;
  }
  if (rowID < 0) {
    VODALog(4, 28001, "Failed to create raw event data. Received invalid row ID. Row ID", rowID);
    return nullptr;
  }
  return std::shared_ptr<VODARawEventData>(
      new VODARawEventData(std::move(rawEvent), rowID, metadataFingerprint));
}

// Here the caller learns only whether the metadata is stored. A bundle that cannot be encoded
// reaches the encoded variant as nullopt and is refused there like an empty one.
bool VODADatabase::insertIfNotExistsRawEventMetadata(const VODAPBMeasurementBundle& metadata, Error* error) {
  return insertIfNotExistsEncodedRawEventMetadata(metadata.protoBuffer(), error).has_value();
}

// Stores the metadata under a key computed from its own bytes, so the same encoding maps to the
// same row however often it comes. The fingerprint is returned whether the row was found or
// written, and it is the value to hand to insertRawEvent; nullopt means that no row could be
// ensured.
std::optional<int64_t> VODADatabase::insertIfNotExistsEncodedRawEventMetadata(std::optional<Bytes> encoded,
                                                                              Error* error) {
  if (!encoded || encoded->empty()) {
    VODALog(4, 12011, "Received empty measurement bundle metadata for getting dictionary representation");
    return fail(error, 2, "Failed to insert/update unknown data type"), std::nullopt;
  }
  int64_t fingerprint = voda_64LSBMD5(ByteView(*encoded));
  // The usual case, metadata already stored byte for byte, is seen in place; only a row that differs
  // (or none) is read back and parsed.
  bool stored = false;
  // A view into encoded, not a copy, so it may be used only until encoded is moved into the record
  // below.
  const std::string_view bytes(reinterpret_cast<const char*>(encoded->data()), encoded->size());
  // No error is passed on: if this probe fails, stored stays false and the slower path below
  // decides.
  store_->visitRowsForQuery("SELECT metadata FROM raw_events_metadata WHERE metadata_fingerprint = ?",
                            {Value(fingerprint)}, nullptr, [&](size_t, const SqliteStatement& row) {
                              // The column type is tested before the blob is read, so a row whose
                              // metadata is not a blob counts as not stored.
                              stored =
                                  stored || (row.columnType(0) == kSqliteBlob && row.columnBlob(0) == bytes);
                              return true;
                            });
  // A row with other bytes that still parses is kept as it is. A missing row, or one with empty or
  // unparsable metadata, falls through to the upsert. The lookup gets no error pointer because
  // finding nothing is normal here.
  if (stored || queryRawEventsMetadataWithFingerprint(fingerprint, nullptr)) return fingerprint;
  Dictionary record{{"metadata_fingerprint", Value(fingerprint)}, {"metadata", Value(std::move(*encoded))}};
  if (!upsertRecord(record, "raw_events_metadata", "metadata_fingerprint", Value(fingerprint),
                    kMetadataTableLimit, error)) {
    return std::nullopt;
  }
  return fingerprint;
}

// Returns null when the read fails, when no row has the fingerprint and when the stored metadata
// is empty or not a blob. Only the failed read hands error on to the store; the other two cases
// are just logged, so a caller should test the pointer and not the error.
std::shared_ptr<VODAPBMeasurementBundle>
VODADatabase::queryRawEventsMetadataWithFingerprint(int64_t fingerprint, Error* error) {
  std::optional<std::vector<Dictionary>> rows =
      recordsFromTable("raw_events_metadata", "metadata_fingerprint", Value(fingerprint), error);
  if (!rows) return nullptr;
  if (rows->empty()) {
    VODALog(4, 12012, "Received empty dictionary for getting measurement bundle");
    return nullptr;
  }
  const Value* metadata = present(rows->front(), "metadata");
  if (!metadata || !metadata->isData() || metadata->asData().empty()) {
    VODALog(4, 12013, "Event metadata should not be empty for getting measurement bundle");
    return nullptr;
  }
  return VODAPBMeasurementBundle::initWithBuffer(metadata->asData());
}

// Deletes the row whether or not raw events still refer to it, so the caller has to know that none
// do; containsRawEventWithMetadataFingerprint answers that. Having no row to delete still counts
// as success.
bool VODADatabase::deleteRawEventMetadataWithMetadataFingerprint(int64_t fingerprint, Error* error) {
  return store_
      ->deleteRecords("raw_events_metadata", "metadata_fingerprint == ?", {Value(fingerprint)}, error)
      .has_value();
}

// Removes the metadata that no raw event refers to, which is all of it once raw_events is empty.
// NOT IN relies on the subquery giving no NULL, since a single NULL would make the condition match
// no row; insertRawEvent writes an integer fingerprint each time.
bool VODADatabase::deleteUnusedRawEventsMetadata(Error* error) {
  return store_
      ->deleteRecords("raw_events_metadata",
                      "metadata_fingerprint NOT IN (SELECT DISTINCT metadata_fingerprint FROM raw_events)",
                      {}, error)
      .has_value();
}

// The fingerprint is stored as given, without a check that raw_events_metadata has its row. The
// metadata should therefore be stored first, and its fingerprint passed here.
bool VODADatabase::insertRawEvent(const VODAEvent* event, int64_t metadataFingerprint, bool isRealtime,
                                  Error* error) {
  if (!event) return fail(error, 1, "Received empty event for inserting in the database");
  std::shared_ptr<VODAPBEvent> proto = event->protoEvent();
  if (!proto) {
    VODALog(4, 12014, "Received empty raw event data for getting dictionary representation");
    return fail(error, 2, "Failed to insert unknown data type");
  }
  // The name lives only in the name column.
  NANOClearField(proto.get(), VODAPBEvent::name);
  std::optional<Bytes> data = proto->protoBuffer();
  // Name and time have columns of their own, and decoding relies on that: it puts the name back
  // into the message and takes the time from the timestamp column.
  Dictionary record{{"name", Value(event->name())},
                    {"timestamp", Value(event->timestamp())},
                    {"metadata_fingerprint", Value(metadataFingerprint)},
                    {"data", Value(data.value_or(Bytes{}))},
                    {"is_realtime", Value(int64_t{isRealtime ? 1 : 0})}};
  bool inserted = insertRecord(record, "raw_events", error);
  // A successful insert adds one row to the kept count. After a failure the count is dropped
  // rather than guessed.
  noteRawEventsChanged(inserted ? std::optional<int64_t>(1) : std::nullopt);
  return inserted;
}

// The number is 1 for an empty table and 0 otherwise; nullopt means the query failed. EXISTS stops
// at the first row, so the cost does not grow with the table.
std::optional<Value> VODADatabase::isRawEventsTableEmpty(Error* error) {
  return store_->numberForQuery("SELECT NOT EXISTS (SELECT 1 FROM raw_events LIMIT 1)", {}, error);
}

// Over an empty table MAX still yields one row, holding NULL, so having no events is not a failed
// query in SQL terms.
std::optional<Value> VODADatabase::queryLatestRawEventTime(Error* error) {
  return store_->numberForQuery("SELECT MAX(timestamp) FROM raw_events", {}, error);
}

std::optional<Value> VODADatabase::containsRealtimeRawEvents(Error* error) {
  return store_->numberForQuery("SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1 LIMIT 1)", {},
                                error);
}

// Gives 1 as long as at least one raw event carries the fingerprint, which is as long as its
// metadata row is needed to read those events.
std::optional<Value> VODADatabase::containsRawEventWithMetadataFingerprint(int64_t fingerprint,
                                                                           Error* error) {
  return store_->numberForQuery(
      "SELECT EXISTS (SELECT 1 FROM raw_events WHERE metadata_fingerprint = ? LIMIT 1)", {Value(fingerprint)},
      error);
}

// Picks the fingerprint of the oldest raw event. In SQLite a bare column beside MIN() takes its
// value from the row that holds the minimum: with row 5 under A and row 7 under B, the result is
// A. Adding a second aggregate to the query could break that pairing.
std::optional<int64_t> VODADatabase::nextMetadataFingerprintToProcess(Error* error) {
  std::optional<std::vector<Dictionary>> rows =
      store_->recordsForQuery("SELECT metadata_fingerprint, MIN(rowid) FROM raw_events", {}, error);
  if (!rows) return std::nullopt;
  if (rows->size() != 1) return fail(error, 2, "Only one event metadata should be processed"), std::nullopt;
  const Value* fingerprint = present(rows->front(), "metadata_fingerprint");
  // An aggregate without GROUP BY gives one row even for an empty table. That row has no
  // fingerprint value, so an empty table ends here with nullopt and no error set by this method.
  if (!fingerprint) return std::nullopt;
  return fingerprint->asInt64();
}

std::optional<std::vector<std::shared_ptr<VODARawEventData>>>
VODADatabase::rawEventsWithMetadataFingerprint(int64_t fingerprint, Error* error,
                                               const VODASqliteStore::RowFilter& filter) {
  // The rowid is named explicitly because * leaves out SQLite's implicit row ID, and decoding
  // refuses a record without one.
  std::optional<std::vector<Dictionary>> rows = store_->recordsForQuery(
      "SELECT rowid, * FROM raw_events WHERE metadata_fingerprint = ? ORDER BY rowid ASC LIMIT ?",
      {Value(fingerprint), Value(kRawEventsReadLimit)}, error, filter);
  if (!rows) return std::nullopt;
  std::vector<std::shared_ptr<VODARawEventData>> events;
  for (const Dictionary& row : *rows) {
    // A row that cannot be decoded is skipped, but its error stays in error even if other rows
    // succeed. A returned list may thus come with an error set.
    if (auto event = rawEventDataFromDictionary(row, error)) events.push_back(std::move(event));
  }
  // Rows that all fail to decode give nullopt, so the caller does not mistake them for a
  // fingerprint without events, which gives an empty list.
  if (!rows->empty() && events.empty()) return std::nullopt;
  return events;
}

// Runs the same query as rawEventsWithMetadataFingerprint, but decodes each row while the
// statement stands on it, so that the filter can judge the finished event and plain rows need no
// dictionary. Results and row errors are gathered first and handed out only after the whole query
// has succeeded.
std::optional<std::vector<std::shared_ptr<VODARawEventData>>>
VODADatabase::decodedRawEventsWithMetadataFingerprint(int64_t fingerprint, Error* error,
                                                      const DecodedRowFilter& filter) {
  // Each row keeps its own error, so a row that fails to decode does not touch the caller's error
  // while the query is still running.
  struct Decoded {
    std::shared_ptr<VODARawEventData> raw;
    Error error;
  };
  std::vector<Decoded> accepted;
  RawEventColumns columns;
  auto decodeOnce = [&](size_t position, const SqliteStatement& row) {
    // The column positions are the same for all rows of one statement, so they are looked up once,
    // at the first row.
    if (position == 0) columns = RawEventColumns::of(row);
    Decoded decoded;
    int64_t rowID = -1;
    decoded.raw = rawEventDataFromRow(row, columns, &rowID, &decoded.error);
    // The filter also sees rows that failed to decode, with a null event, the row's error and a
    // row ID of -1 if none could be read. A row it turns down is left out of accepted, and its
    // error is dropped with it.
    if (filter && !filter(position, rowID, decoded.raw, decoded.error)) return false;
    accepted.push_back(std::move(decoded));
    return true;
  };
  std::optional<size_t> taken = store_->visitRowsForQuery(
      "SELECT rowid, * FROM raw_events WHERE metadata_fingerprint = ? ORDER BY rowid ASC LIMIT ?",
      {Value(fingerprint), Value(kRawEventsReadLimit)}, error, decodeOnce);
  // The query itself failed, so the rows gathered so far are discarded rather than returned as a
  // partial result.
  if (!taken) return std::nullopt;
  std::vector<std::shared_ptr<VODARawEventData>> events;
  events.reserve(accepted.size());
  // The rows are walked in row ID order, so if several failed, the error of the last one is what
  // the caller sees.
  for (Decoded& decoded : accepted) {
    if (decoded.raw) {
      events.push_back(std::move(decoded.raw));
    } else if (error) {
      *error = decoded.error;
    }
  }
  if (*taken > 0 && events.empty()) return std::nullopt;
  return events;
}

// Maps the column names of a result to their positions; a column that is not found keeps its
// negative index, which rawEventDataFromRow treats as not plain.
VODADatabase::RawEventColumns VODADatabase::RawEventColumns::of(const SqliteStatement& row) {
  RawEventColumns columns;
  for (int i = 0; i < row.columnCount(); ++i) {
    const char* name = row.columnName(i);
    if (name == nullptr) continue;
    std::string_view column(name);
    int* index = column == "rowid"                  ? &columns.rowID
                 : column == "name"                 ? &columns.name
                 : column == "timestamp"            ? &columns.timestamp
                 : column == "metadata_fingerprint" ? &columns.fingerprint
                 : column == "data"                 ? &columns.data
                                                    : nullptr;
    // The first column of a given name wins. Should a result name its columns rowid, rowid, name,
    // then rowID is 0 and name is 2.
    if (index != nullptr && *index < 0) *index = i;
  }
  return columns;
}

// Tries the fast path first and falls back to the dictionary, which also produces the detailed
// errors. On both paths rowID is set before the event is built, so the caller can identify a row
// even if its event cannot be decoded.
std::shared_ptr<VODARawEventData> VODADatabase::rawEventDataFromRow(const SqliteStatement& row,
                                                                    const RawEventColumns& columns,
                                                                    int64_t* rowID, Error* error) {
  // The plain row this client writes is decoded in place; any other (a column of another type, a
  // value the dictionary would leave out, an event the stored bytes do not give plainly) is decoded
  // from its dictionary.
  auto typeOf = [&](int column) { return column < 0 ? -1 : row.columnType(column); };
  const int timestampType = typeOf(columns.timestamp);
  // All conditions must hold, since the reads below fetch each column as the type tested here. A
  // missing column has type -1 and so fails the test.
  const bool plainRow =
      typeOf(columns.rowID) == kSqliteInteger && typeOf(columns.name) == kSqliteText &&
      typeOf(columns.fingerprint) == kSqliteInteger && typeOf(columns.data) == kSqliteBlob &&
      (timestampType == kSqliteInteger || timestampType == kSqliteFloat || timestampType == kSqliteNull) &&
      !VODASqliteStore::rowHasColumnWithoutValue(row);
  if (plainRow) {
    *rowID = row.columnInt64(columns.rowID);
    std::string_view blob = row.columnBlob(columns.data);
    std::optional<double> timestamp;
    // A NULL timestamp is passed on as absent; read as a double, it would turn into 0.0, a real
    // time in 1970.
    if (timestampType != kSqliteNull) timestamp = row.columnDouble(columns.timestamp);
    std::shared_ptr<VODAEvent> event = VODAEvent::initWithStoredEventBytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(blob.data()), blob.size()),
        row.columnText(columns.name), timestamp);
    // If the bytes give no event, nothing is reported yet: control drops to the dictionary path,
    // which decodes the row again and sets the error if that fails too.
    if (event) {
      std::shared_ptr<VODARawEventData> raw =
          VODARawEventData::initWithRawEvent(event, *rowID, row.columnInt64(columns.fingerprint));
      if (!raw) return fail(error, 2, "Failed to initialize raw event data from dictionary"), nullptr;
      return raw;
    }
  }
  Dictionary record = VODASqliteStore::dictionaryForRow(row);
  const Value* rowIDValue = record.find("rowid");
  *rowID = rowIDValue && rowIDValue->isNumber() ? rowIDValue->asInt64() : -1;
  return rawEventDataFromDictionary(record, error);
}

// Row ID, data and fingerprint must be present, while name and timestamp may be missing. Error
// code 1 stands for an empty record or a missing column, code 2 for content that cannot be turned
// into an event.
std::shared_ptr<VODARawEventData> VODADatabase::rawEventDataFromDictionary(const Dictionary& record,
                                                                           Error* error) {
  if (record.empty()) return fail(error, 1, "Received empty dictionary for getting raw event data"), nullptr;
  const Value* rowID = present(record, "rowid");
  if (!rowID) return fail(error, 1, "Unable to find row ID in the database dictionary"), nullptr;
  const Value* data = present(record, "data");
  if (!data) return fail(error, 1, "Unable to find event data in the database dictionary"), nullptr;
  const Value* fingerprint = present(record, "metadata_fingerprint");
  if (!fingerprint)
    return fail(error, 1, "Unable to find event metadata in the database dictionary"), nullptr;
  std::shared_ptr<VODAPBEvent> proto = data->isData() ? VODAPBEvent::initWithBuffer(data->asData()) : nullptr;
  if (!proto) return fail(error, 2, "Failed to parse event from data"), nullptr;
  std::optional<std::string> origin;
  for (const auto& param : NANOGetArray<VODAPBEventParam>(proto.get(), VODAPBEvent::params)
                               .value_or(std::vector<std::shared_ptr<VODAPBEventParam>>{})) {
    // The whole list is searched, so if "_o" occurs more than once the last one gives the origin.
    // Any "_o" without a string value rejects the event, even after a good one.
    if (NANOGetString(param.get(), VODAPBEventParam::name) != "_o") continue;
    if (!NANOHasField(param.get(), VODAPBEventParam::string_value)) {
      return fail(error, 2, "Cannot create an event from database. Origin parameter is not a string"),
             nullptr;
    }
    origin = NANOGetString(param.get(), VODAPBEventParam::string_value);
  }
  if (!origin || origin->empty()) {
    return fail(error, 2, "Cannot create an event from database. Missing origin parameter"), nullptr;
  }
  const Value* name = present(record, "name");
  const Value* timestamp = present(record, "timestamp");
  // Restores the name that insertRawEvent cleared before encoding. It has to happen before the
  // event is built from the message; a name column without text gives an empty name.
  NANOSetString(proto.get(), VODAPBEvent::name, name && name->isString() ? name->asString() : std::string());
  // The event's time is the stored column itself, not the message's milliseconds rounded again.
  std::shared_ptr<VODAEvent> event = timestamp && timestamp->isNumber()
                                         ? VODAEvent::initWithEventProto(*proto, timestamp->asDouble())
                                         : VODAEvent::initWithEventProto(*proto);
  std::shared_ptr<VODARawEventData> raw =
      event ? VODARawEventData::initWithRawEvent(event, rowID->asInt64(), fingerprint->asInt64()) : nullptr;
  if (!raw) return fail(error, 2, "Failed to initialize raw event data from dictionary"), nullptr;
  return raw;
}

// Cuts by row ID alone, whatever the fingerprint: with rows 4, 5 and 6, a rowID of 5 removes rows
// 4 and 5. Metadata left without events stays until deleteUnusedRawEventsMetadata or a delete by
// fingerprint removes it.
bool VODADatabase::deleteRawEventsWithMaxRowID(int64_t rowID, Error* error) {
  std::optional<int64_t> deleted = store_->deleteRecords("raw_events", "rowid <= ?", {Value(rowID)}, error);
  noteRawEventsChanged(deleted ? std::optional<int64_t>(-*deleted) : std::nullopt);
  return deleted.has_value();
}

// Returns the kept row count only if nothing but this class can have changed raw_events since it
// was taken. On any doubt, a failed version query included, the count is dropped and the caller
// has to count again.
std::optional<int64_t> VODADatabase::knownRawEventCount(Error* error) {
  if (!rawEventCount_) return std::nullopt;
  // Whoever holds or held the store since the count may have written raw_events through it.
  if (storeLendings_->out.load() != 0 || storeLendings_->tally.load() != rawEventCount_->lendings) {
    rawEventCount_.reset();
    return std::nullopt;
  }
  // Another connection's commit moves the data version; this connection's own writes do not.
  std::optional<Value> version = store_->numberForQuery("PRAGMA data_version", {}, error);
  if (!version || version->asInt64() != rawEventCount_->dataVersion) {
    rawEventCount_.reset();
    return std::nullopt;
  }
  return rawEventCount_->rows;
}

// Each write this class makes to raw_events must be reported here, because knownRawEventCount does
// not notice writes on its own connection. A number is added to the kept count, negative for
// deletes; nullopt means the effect is unknown and drops the count. Without a kept count a number
// changes nothing.
void VODADatabase::noteRawEventsChanged(std::optional<int64_t> changed) {
  if (!changed) {
    rawEventCount_.reset();
  } else if (rawEventCount_) {
    rawEventCount_->rows += *changed;
  }
}

// Trims to one row below the limit, so that one further insert still fits: a limit of 1000 keeps
// 999 rows, and a limit of 1 or less keeps none. Returns the number of rows deleted, 0 if there
// was nothing to trim.
std::optional<int64_t> VODADatabase::deleteRawEventsOverAbsoluteLimit(Error* error) {
  int64_t keep = std::max<int64_t>(settings_->maxEventsStored() - 1, 0);
  // Having no known count is not a failure, only a reason to take the longer way, so no error is
  // asked for.
  std::optional<int64_t> rows = knownRawEventCount(nullptr);
  if (!rows) {
    // Row IDs only grow, so when the span of row IDs fits, so do the rows: no scan needed. Two
    // sub-selects: each is one step down the rowid tree, while one expression of both would scan.
    std::optional<std::vector<Dictionary>> span = store_->recordsForQuery(
        "SELECT (SELECT max(rowid) FROM raw_events) - (SELECT min(rowid) FROM raw_events) + 1 AS span", {},
        error);
    if (!span) return std::nullopt;
    const Value* width = span->empty() ? nullptr : present(span->front(), "span");
    // In an empty table the span is NULL and there is nothing to trim. Otherwise the span is at
    // least the number of rows: IDs 10, 11, 13 and 14 span 5 but are 4 rows.
    if (!width || width->asInt64() <= keep) return 0;
    // The span may count rows deleted in between: the rows themselves say how many are too many.
    // Counting walks only the smallest index's pages; the count is then kept, so that a write at the
    // limit counts the table once rather than at every write.
    const uint64_t lendings = storeLendings_->tally.load();
    // The lending tally and the data version are read before the rows are counted. If another
    // connection commits in between, the kept version is already out of date and the next check
    // drops the count; read afterwards, it would vouch for a count that missed the commit.
    std::optional<Value> version = store_->numberForQuery("PRAGMA data_version", {}, error);
    if (!version) return std::nullopt;
    std::optional<Value> count = store_->numberForQuery("SELECT count(*) FROM raw_events", {}, error);
    if (!count) return std::nullopt;
    // While the store is lent, its holder may write between this count and the next one.
    if (storeLendings_->out.load() == 0) {
      rawEventCount_ = RawEventCount{count->asInt64(), version->asInt64(), lendings};
    }
    // The fresh count serves this call even when it was not kept for later ones.
    rows = count->asInt64();
  }
  // With 1003 rows and 999 to keep, excess is 4. The offset below is then 3, which selects the
  // fourth-oldest row, and deleting up to and including it removes exactly 4 rows.
  int64_t excess = *rows - keep;
  if (excess <= 0) return 0;
  // The rows to go are the oldest, found from the low end of the rowid tree, so a write at the limit
  // never orders or copies the whole table; finding the last of them and deleting are one statement.
  std::optional<int64_t> deleted = store_->deleteRecords(
      "raw_events", "rowid <= (SELECT rowid FROM raw_events ORDER BY rowid ASC LIMIT 1 OFFSET ?)",
      {Value(excess - 1)}, error);
  if (deleted && *deleted == 0) {
    // Fewer rows than the count said: no last row to go. That fails, as it did when the last row to go
    // was looked up on its own; the lookup, finding nothing, gives the error it gave then.
    rawEventCount_.reset();
    Error lookupError;
    std::optional<Value> cutoff =
        store_->numberForQuery("SELECT rowid FROM raw_events ORDER BY rowid ASC LIMIT 1 OFFSET ?",
                               {Value(excess - 1)}, &lookupError);
    // A lookup that now finds a row, or finds none without setting an error, would leave the
    // failure unexplained, so a fixed error takes its place.
    if (cutoff || !VODAIsErrorSet(lookupError)) {
      lookupError = Error{};
      fail(&lookupError, 2, "Raw events fewer than counted");
    }
    if (error) *error = std::move(lookupError);
    return std::nullopt;
  }
  noteRawEventsChanged(deleted ? std::optional<int64_t>(-*deleted) : std::nullopt);
  return deleted;
}

// Measures the distance from now in both directions, so events dated too far ahead go as well.
// With now at 10000 and maxAge 3600, times 6000 and 14000 are deleted, while 6400, exactly at the
// bound, stays. A row with a NULL timestamp does not match and is kept.
bool VODADatabase::deleteStaleRawEventsDataOlderThanMaxAge(double maxAge, Error* error) {
  if (maxAge < 0) return fail(error, 1, "Cannot delete stale raw events given negative time period");
  std::optional<int64_t> deleted =
      store_->deleteRecords("raw_events", "abs(timestamp - cast(? as REAL)) > cast(? as REAL)",
                            {Value(Clock::shared()->now()), Value(maxAge)}, error);
  noteRawEventsChanged(deleted ? std::optional<int64_t>(-*deleted) : std::nullopt);
  if (!deleted) return false;
  // Only deleted events can leave metadata unused, so without any the clean-up is skipped. If the
  // clean-up fails the method returns false, although the events are already gone.
  if (*deleted > 0) return deleteUnusedRawEventsMetadata(error);
  return true;
}

std::optional<Value> VODADatabase::isQueuedBundleTableEmpty(Error* error) {
  return store_->numberForQuery("SELECT NOT EXISTS (SELECT 1 FROM queue LIMIT 1)", {}, error);
}

// The time is in seconds, as insertBundle stores it, not in the milliseconds of the bundle
// message.
std::optional<Value> VODADatabase::queryLatestBundleTime(Error* error) {
  return store_->numberForQuery("SELECT MAX(bundle_end_timestamp) FROM queue", {}, error);
}

std::optional<Value> VODADatabase::containsRealtimeBundles(Error* error) {
  return store_->numberForQuery("SELECT EXISTS (SELECT 1 FROM queue WHERE is_realtime = 1 LIMIT 1)", {},
                                error);
}

bool VODADatabase::insertBundle(const VODAPBMeasurementBundle& bundle, bool isRealtime, Error* error) {
  return insertBundle(bundle, bundle.protoBuffer(), isRealtime, error);
}

// The bundle is used only for its checks and its end time; what gets stored is bytes. The caller
// must therefore pass the encoding of this same bundle, as nothing here compares the two.
bool VODADatabase::insertBundle(const VODAPBMeasurementBundle& bundle, const std::optional<Bytes>& bytes,
                                bool isRealtime, Error* error) {
  if (!bytes || bytes->empty()) return fail(error, 1, "Failed to insert nil bundle");
  if (NANOGetString(&bundle, VODAPBMeasurementBundle::app_id).value_or("").empty()) {
    return fail(error, 1, "Failed to insert bundle without App ID");
  }
  int64_t endMillis = NANOGetInt64(&bundle, VODAPBMeasurementBundle::end_timestamp_millis);
  if (endMillis < 1) return fail(error, 1, "Failed to insert bundle without valid timestamp");
  // The result is an optional bool: false inside it means that no clean-up was due, which is fine.
  // Only nullopt, a failed clean-up, stops the insert.
  if (!maybeDeleteStaleData(error).has_value()) return false;
  // Milliseconds become seconds, the unit of the clock and of the stale check: 1500 is stored as
  // 1.5.
  double end = static_cast<double>(endMillis) / 1000.0;
  // This only logs. The bundle is still stored, though a later stale clean-up applies the same
  // kind of bound and may remove it.
  if (std::fabs(end - Clock::shared()->now()) > settings_->maxQueueTime()) {
    VODALog(4, 12016, "Storing bundle outside of the max uploading time span");
  }
  Result<Bytes> compressed = bundleCompressor_.compress(ByteView(*bytes));
  if (!compressed || compressed.value().empty()) {
    Error compressError = compressed ? Error() : compressed.error();
    VODALog(1, 12017, "Cannot compress data. Error", compressError);
    return fail(error, 2, "Failed to compress bundle");
  }
  // The size has to be read here, before the compressed bytes are moved into the record.
  VODALog(7, 12018, "Saving bundle. size (bytes)", std::to_string(compressed.value().size()));
  Dictionary record{{"data", Value(std::move(compressed.value()))},
                    {"bundle_end_timestamp", Value(end)},
                    {"is_realtime", Value(int64_t{isRealtime ? 1 : 0})}};
  return store_->upsertRecord(record, "queue", error);
}

// Returns the bundles with the earliest end times, each with the row ID needed to delete it later.
// sizeLimit applies to the inflated sizes, not to the stored ones. Nothing is removed from the
// queue here.
std::optional<std::vector<std::pair<std::shared_ptr<VODAPBMeasurementBundle>, int64_t>>>
VODADatabase::queryBundles(int64_t countLimit, int64_t sizeLimit, Error* error) {
  std::optional<std::vector<Dictionary>> rows = store_->recordsForQuery(
      "SELECT rowid, data FROM queue ORDER BY bundle_end_timestamp ASC LIMIT ?", {Value(countLimit)}, error);
  if (!rows) return std::nullopt;
  std::vector<std::pair<std::shared_ptr<VODAPBMeasurementBundle>, int64_t>> bundles;
  int64_t total = 0;
  for (const Dictionary& row : *rows) {
    const Value* data = present(row, "data");
    const Value* rowID = present(row, "rowid");
    // Rows that cannot be read are skipped, here and below, and stay in the queue. They still use
    // up countLimit, because the query applies it before any row is looked at.
    if (!data || !data->isData() || data->asData().empty() || !rowID) {
      VODALog(1, 12049, "Cannot decompress an empty bundle data");
      continue;
    }
    // The cap is on the output, so a small blob cannot inflate into an unbounded amount of memory.
    Result<Bytes> inflated = gunzip(ByteView(data->asData()), kMaxInflatedBundleSize);
    if (!inflated || inflated.value().empty()) {
      Error inflateError = inflated ? Error() : inflated.error();
      VODALog(1, 12050, "Cannot decompress data. Error", inflateError);
      continue;
    }
    int64_t size = static_cast<int64_t>(inflated.value().size());
    // The first bundle is exempt from the limit; otherwise one larger than sizeLimit would hold up
    // the queue. With a limit of 100, sizes 60 and 50 give only the first, and a first bundle of
    // 150 is returned alone.
    if (!bundles.empty() && total + size > sizeLimit) break;
    std::shared_ptr<VODAPBMeasurementBundle> bundle =
        VODAPBMeasurementBundle::initWithBuffer(inflated.value());
    if (!bundle) {
      VODALog(1, 12051, "Unable to parse bundle from decompressed data");
      continue;
    }
    bundles.emplace_back(std::move(bundle), rowID->asInt64());
    total += size;
    if (total > sizeLimit) break;
  }
  return bundles;
}

// Builds one placeholder per ID, so three IDs give "?,?,?", and binds the IDs as values. SQLite
// caps the number of bound parameters in a statement, which bounds how many IDs one call can take.
// IDs that are no longer in the queue do not make it fail.
bool VODADatabase::deleteBundlesWithRowIDs(const std::vector<int64_t>& rowIDs, Error* error) {
  if (rowIDs.empty()) return fail(error, 1, "Received empty row IDs to delete bundles");
  std::string placeholders;
  Array parameters;
  for (int64_t rowID : rowIDs) {
    placeholders += placeholders.empty() ? "?" : ",?";
    parameters.push_back(Value(rowID));
  }
  return store_->deleteRecords("queue", "rowid IN (" + placeholders + ")", parameters, error).has_value();
}

// Returns true if the clean-up ran, false if it was not yet due and nullopt if it failed.
std::optional<bool> VODADatabase::maybeDeleteStaleData(Error* error) {
  double now = Clock::shared()->now();
  double last = persisted_->lastDeleteStaleBundlesTimestamp();
  // The absolute difference makes a clean-up due as well when the clock has been set back by more
  // than the interval; a plain difference would then hold it off until the clock caught up.
  if (std::fabs(now - last) <= settings_->databaseDeleteStaleBundlesInterval()) return false;
  double maxAge = settings_->maxQueueTime();
  if (!deleteStaleRawEventsDataOlderThanMaxAge(maxAge, error) ||
      !deleteStaleBundlesOlderThanMaxAge(maxAge, error)) {
    return std::nullopt;
  }
  // The time is saved only after both deletes have succeeded, so a failed clean-up is tried again
  // at the next call instead of after a full interval.
  persisted_->setLastDeleteStaleBundlesTimestamp(now);
  return true;
}

// Applies the same two-sided bound to the queue as is used for raw events: bundles that end too
// far in the past or in the future are deleted. A negative age is refused because each bundle with
// an end time would exceed it.
bool VODADatabase::deleteStaleBundlesOlderThanMaxAge(double maxAge, Error* error) {
  if (maxAge < 0) return fail(error, 1, "Cannot delete stale bundles after negative time period");
  return store_
      ->deleteRecords("queue", "abs(bundle_end_timestamp - cast(? as REAL)) > cast(? as REAL)",
                      {Value(Clock::shared()->now()), Value(maxAge)}, error)
      .has_value();
}

} // namespace vod
