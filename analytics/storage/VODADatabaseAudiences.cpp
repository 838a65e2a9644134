// The audience tables of VODADatabase (event_filters, property_filters, audience_filter_values)
// and the purchase fingerprints (purchase_transactions).
#include "analytics/monitor/VODALog.h"
#include "analytics/storage/VODADatabase.h"
#include "analytics/storage/VODAStorageInternal.h"

#include <limits>
#include <set>

namespace vod {
namespace {

using namespace storageinternal;

// Stores audience filters and their results, and remembers which purchase fingerprints were
// already recorded. Reads pass each row through a converter that gives a typed value, or nullopt
// when a required column is unusable. Writes go the other way, through a record function named in
// a RowWriter and the shared loop in writeRows. Keyed deletes gather their key arrays first and
// then run one statement per key. Updates and keyed deletes given an empty list fail, and a batch
// stops at its first failure.
constexpr int64_t kPurchaseFingerprintsKept = 1000;

// Stricter than the count reader for app_metadata: the value must be an integer and there is no
// fallback, because a default in place of a missing or oversized id would point at some other
// audience or filter.
std::optional<int32_t> int32Column(const Dictionary& row, std::string_view key) {
  const Value* value = present(row, key);
  if (!value || !value->isInteger()) return std::nullopt;
  int64_t number = value->asInt64();
  if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(number);
}

// A missing column and a value that is not a blob both read as empty bytes, so callers cannot tell
// them from a zero-length blob.
Bytes blobColumn(const Dictionary& row, std::string_view key) {
  const Value* value = present(row, key);
  return value && value->isData() ? value->asData() : Bytes();
}

// The fields shared by both kinds of filter; nullopt (after `warning`) for an empty record.
struct FilterFields {
  int32_t audienceID;
  int32_t filterID;
  std::string name;
  Bytes data;
};

std::optional<FilterFields> filterFromRecord(const Dictionary& row, const char* nameColumn, int64_t code,
                                             const char* warning) {
  if (row.empty()) {
    VODALog(4, code, warning);
    return std::nullopt;
  }
  std::optional<int32_t> audience = int32Column(row, "audience_id");
  std::optional<int32_t> filter = int32Column(row, "filter_id");
  const Value* name = present(row, nameColumn);
  // Both ids and the name are required, while missing data yields empty bytes and the filter is
  // still returned. The write side below refuses a filter with empty data.
  if (!audience || !filter || !name || !name->isString()) return std::nullopt;
  return FilterFields{*audience, *filter, name->asString(), blobColumn(row, "data")};
}

std::optional<VODAFilterResult> resultFromRecord(const Dictionary& row) {
  if (row.empty()) {
    VODALog(4, 12033, "Received empty dictionary for getting filter result");
    return std::nullopt;
  }
  std::optional<int32_t> audience = int32Column(row, "audience_id");
  if (!audience) return std::nullopt;
  return VODAFilterResult{*audience, blobColumn(row, "current_results"), blobColumn(row, "previous_results")};
}

// How one kind of row is written: its table, its record (nullopt after the warning when refused).
template <typename Row> struct RowWriter {
  const char* table;
  const char* emptyArray;
  std::optional<Dictionary> (*record)(const Row&);
};

// Validates before it converts: nullopt means the filter was refused, with the reason in the log,
// and writeRows turns that into a failed write.
std::optional<Dictionary> eventFilterRecord(const VODAEventFilter& filter) {
  if (filter.eventName.empty()) {
    VODALog(4, 12027, "Received event filter with empty event name for getting dictionary representation");
    return std::nullopt;
  }
  if (filter.data.empty()) {
    VODALog(4, 12028, "Received event filter with empty data for getting dictionary representation");
    return std::nullopt;
  }
  return Dictionary{{"audience_id", Value(int64_t{filter.audienceID})},
                    {"filter_id", Value(int64_t{filter.filterID})},
                    {"event_name", Value(filter.eventName)},
                    {"data", Value(filter.data)}};
}

// Makes the same checks as for event filters but logs codes of its own, so the log shows which
// kind of filter was refused.
std::optional<Dictionary> propertyFilterRecord(const VODAPropertyFilter& filter) {
  if (filter.propertyName.empty()) {
    VODALog(4, 12031,
            "Received property filter with empty property name for getting dictionary representation");
    return std::nullopt;
  }
  if (filter.data.empty()) {
    VODALog(4, 12032, "Received property filter with empty data for getting dictionary representation");
    return std::nullopt;
  }
  return Dictionary{{"audience_id", Value(int64_t{filter.audienceID})},
                    {"filter_id", Value(int64_t{filter.filterID})},
                    {"property_name", Value(filter.propertyName)},
                    {"data", Value(filter.data)}};
}

std::optional<Dictionary> filterResultRecord(const VODAFilterResult& result) {
  if (result.currentResults.empty()) {
    VODALog(4, 12035, "Received filter result with empty data for getting dictionary representation");
    return std::nullopt;
  }
  // Empty previous results are accepted and written as an empty Value, not as a zero-length blob.
  // blobColumn reads anything but a blob as empty bytes, so the result comes back the same.
  return Dictionary{
      {"audience_id", Value(int64_t{result.audienceID})},
      {"current_results", Value(result.currentResults)},
      {"previous_results", result.previousResults.empty() ? Value() : Value(result.previousResults)}};
}

template <typename Row>
bool writeRows(VODASqliteStore& store, const std::vector<Row>& rows, const RowWriter<Row>& writer,
               Error* error) {
  if (rows.empty()) return fail(error, 1, writer.emptyArray);
  // Rows are written in list order and the first failure ends the loop. With three rows whose
  // second is refused, the first has already gone to the store and the third is not tried.
  for (const Row& row : rows) {
    std::optional<Dictionary> record = writer.record(row);
    // A refused row is written as an empty record, which the store rejects.
    if (!store.upsertRecord(record.value_or(Dictionary()), writer.table, error)) return false;
  }
  return true;
}

// Deletes, one bound statement per key, the rows whose key columns equal each key in turn.
bool deleteKeys(VODASqliteStore& store, const char* table, const char* condition,
                const std::vector<Array>& keys, Error* error) {
  // The condition is the same for the whole run, so each key must hold one value per placeholder,
  // in placeholder order.
  for (const Array& key : keys) {
    if (!store.deleteRecords(table, condition, key, error)) return false;
  }
  return true;
}

} // namespace

std::optional<std::vector<int32_t>> VODADatabase::allAudienceIDs(Error* error) {
  // UNION drops duplicates, so an audience with id 5 in both tables is listed once.
  std::optional<std::vector<Dictionary>> rows = store_->recordsForQuery(
      "SELECT audience_id FROM event_filters UNION SELECT audience_id FROM property_filters", {}, error);
  if (!rows) return std::nullopt;
  std::vector<int32_t> ids;
  ids.reserve(rows->size());
  for (const Dictionary& row : *rows) {
    std::optional<int32_t> id = int32Column(row, "audience_id");
    if (!id) {
      // One unreadable id fails the whole call and discards the ids gathered so far, so a returned
      // list has no gaps.
      VODASetError(error, 1, "Received nil audience ID for querying all audience IDs");
      return std::nullopt;
    }
    ids.push_back(*id);
  }
  return ids;
}

std::optional<std::vector<VODAEventFilter>> VODADatabase::eventFiltersForEventName(std::string_view eventName,
                                                                                   Error* error) {
  if (eventName.empty()) {
    VODASetError(error, 1, "Received empty event name for getting event filters");
    return std::nullopt;
  }
  return dataTypesFromTable<VODAEventFilter>(
      "event_filters", "event_name", Value(std::string(eventName)), error,
      [](const Dictionary& row) -> std::optional<VODAEventFilter> {
        std::optional<FilterFields> fields =
            filterFromRecord(row, "event_name", 12025, "Received empty dictionary for getting event filter");
        if (!fields) return std::nullopt;
        return VODAEventFilter{fields->audienceID, fields->filterID, std::move(fields->name),
                               std::move(fields->data)};
      });
}

std::optional<std::vector<VODAPropertyFilter>>
VODADatabase::propertyFiltersForPropertyName(std::string_view propertyName, Error* error) {
  if (propertyName.empty()) {
    VODASetError(error, 1, "Received empty property name for getting property filters");
    return std::nullopt;
  }
  return dataTypesFromTable<VODAPropertyFilter>(
      "property_filters", "property_name", Value(std::string(propertyName)), error,
      [](const Dictionary& row) -> std::optional<VODAPropertyFilter> {
        std::optional<FilterFields> fields = filterFromRecord(
            row, "property_name", 12029, "Received empty dictionary for getting property filter");
        if (!fields) return std::nullopt;
        return VODAPropertyFilter{fields->audienceID, fields->filterID, std::move(fields->name),
                                  std::move(fields->data)};
      });
}

std::optional<VODAFilterResult> VODADatabase::filterResultForAudienceID(int32_t audienceID, Error* error) {
  std::optional<std::vector<VODAFilterResult>> found = dataTypesFromTable<VODAFilterResult>(
      "audience_filter_values", "audience_id", Value(int64_t{audienceID}), error, resultFromRecord);
  // A failed read and an audience without a stored result both give nullopt, so a caller that
  // needs the difference has to look at `error`.
  if (!found || found->empty()) return std::nullopt;
  return found->front();
}

std::optional<std::map<int32_t, VODAFilterResult>> VODADatabase::allFilterResults(Error* error) {
  std::optional<std::vector<VODAFilterResult>> all =
      allDataTypesFromTable<VODAFilterResult>("audience_filter_values", -1, error, resultFromRecord);
  if (!all) return std::nullopt;
  std::map<int32_t, VODAFilterResult> out;
  for (VODAFilterResult& result : *all) {
    int32_t id = result.audienceID;
    // If two rows carried the same audience id, the later one would replace the earlier. The map
    // is ordered by id, not by row order.
    out[id] = std::move(result);
  }
  return out;
}

// Upserts the listed filters and leaves other stored ones in place; replacing the whole set takes
// a call to deleteAllEventFilters first.
bool VODADatabase::updateEventFilters(const std::vector<VODAEventFilter>& filters, Error* error) {
  return writeRows<VODAEventFilter>(
      *store_, filters, {"event_filters", "Received empty event filters to update", eventFilterRecord},
      error);
}

bool VODADatabase::updatePropertyFilters(const std::vector<VODAPropertyFilter>& filters, Error* error) {
  return writeRows<VODAPropertyFilter>(
      *store_, filters,
      {"property_filters", "Received empty property filters to update", propertyFilterRecord}, error);
}

bool VODADatabase::updateFilterResults(const std::vector<VODAFilterResult>& results, Error* error) {
  return writeRows<VODAFilterResult>(
      *store_, results,
      {"audience_filter_values", "Received empty filter results to update", filterResultRecord}, error);
}

bool VODADatabase::deleteFilterResults(const std::vector<VODAFilterResult>& results, Error* error) {
  if (results.empty()) return fail(error, 1, "Received empty filter results to delete");
  // A set, so results that share an audience lead to one DELETE: ids 7, 7, 9 give two statements,
  // for 7 and for 9.
  std::set<int32_t> audiences;
  for (const VODAFilterResult& result : results) audiences.insert(result.audienceID);
  std::vector<Array> keys;
  for (int32_t audience : audiences) keys.push_back({Value(int64_t{audience})});
  return deleteKeys(*store_, "audience_filter_values", "audience_id = ?", keys, error);
}

bool VODADatabase::deleteAllEventFilters(Error* error) {
  return store_->deleteAllRecords("event_filters", error);
}

bool VODADatabase::deleteAllPropertyFilters(Error* error) {
  return store_->deleteAllRecords("property_filters", error);
}

bool VODADatabase::deleteEventFilters(const std::vector<VODAEventFilter>& filters, Error* error) {
  if (filters.empty()) return fail(error, 1, "Received empty event filters to delete");
  std::vector<Array> keys;
  // The row is chosen by audience and filter id together, in the order of the two placeholders;
  // name and data play no part. A repeated filter just repeats its statement.
  for (const VODAEventFilter& filter : filters)
    keys.push_back({Value(int64_t{filter.audienceID}), Value(int64_t{filter.filterID})});
  return deleteKeys(*store_, "event_filters", "audience_id = ? AND filter_id = ?", keys, error);
}

bool VODADatabase::deletePropertyFilters(const std::vector<VODAPropertyFilter>& filters, Error* error) {
  if (filters.empty()) return fail(error, 1, "Received empty property filters to delete");
  std::vector<Array> keys;
  for (const VODAPropertyFilter& filter : filters)
    keys.push_back({Value(int64_t{filter.audienceID}), Value(int64_t{filter.filterID})});
  return deleteKeys(*store_, "property_filters", "audience_id = ? AND filter_id = ?", keys, error);
}

// Has three outcomes: true when the fingerprint was new and is now stored, false when it is empty
// or already known, nullopt when one of the store calls failed. Callers must test for nullopt
// before they read the bool.
std::optional<bool> VODADatabase::insertIfNotDuplicatePurchaseFingerprint(std::string_view fingerprint,
                                                                          Error* error) {
  if (fingerprint.empty()) return false;
  Value key{std::string(fingerprint)};
  // EXISTS yields 0 or 1, so an unknown fingerprint still produces a number and stays distinct
  // from a failed query.
  std::optional<Value> known = store_->numberForQuery(
      "SELECT EXISTS (SELECT 1 FROM purchase_transactions WHERE fingerprint = ? LIMIT 1)", {key}, error);
  if (!known) return std::nullopt;
  if (known->asInt64() != 0) return false;
  if (!store_->upsertRecord(Dictionary{{"fingerprint", key}}, "purchase_transactions", error))
    return std::nullopt;
  // Trims after the insert, so the new row is counted. The subquery sorts the highest rowid first,
  // OFFSET skips the 1000 rows to keep, and LIMIT -1 means no limit: with 1001 rows only the
  // lowest rowid is deleted. A fingerprint that has been trimmed away counts as new again.
  if (!store_->deleteRecords(
          "purchase_transactions",
          "rowid IN (SELECT rowid FROM purchase_transactions ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
          {Value(kPurchaseFingerprintsKept)}, error)) {
    return std::nullopt;
  }
  return true;
}

} // namespace vod
