// The app_metadata row of VODADatabase: the bundle sequence, the daily counts and the stored
// measurement configuration, with the row classes of the first two.
#include "analytics/monitor/VODALog.h"
#include "analytics/storage/VODADatabase.h"
#include "analytics/storage/VODAStorageInternal.h"
#include "core/nano/NANOAccessors.h"
#include "platform/threads/Clock.h"

#include <cmath>
#include <limits>

namespace vod {
namespace {

using namespace storageinternal;

// Reads and writes the single row that holds the bundle sequence, the daily counters and the
// measurement configuration, and does the arithmetic of the two in-memory row objects. A caller
// loads an object with a query, changes it through its increment methods and hands it to the
// matching update, since the increments touch memory only. Each update puts just its own group of
// columns in the record. The counters carry the day they belong to and are cleared by the first
// increment for a different day.
constexpr const char* kAppMetadataTable = "app_metadata";
constexpr const char* kKeyColumn = "rowid";
// The helpers address the row by rowid 1, while the two configuration reads at the end use LIMIT
// 1, so together they rely on the table holding one row.
const Value kKey(int64_t{1});

// A count read back: a number as 32 bits, anything else as `fallback`.
int32_t count32(const Dictionary& row, std::string_view key, int32_t fallback) {
  const Value* value = present(row, key);
  if (!value || !value->isNumber()) return fallback;
  int64_t number = value->asInt64();
  if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max())
    return fallback;
  return static_cast<int32_t>(number);
}

// The day number of the daily counters at `time`: floor((time - midnightOffset) / 86400), 0 when
// either is not finite, held to the 32-bit range.
int32_t dayNumber(double time, double midnightOffset) {
  // With time 1000000 and offset 3600 this is floor(996400 / 86400) = 11. Floor, unlike
  // truncation, puts a time just before the offset in day -1 and not in day 0.
  double day = std::floor((time - midnightOffset) / 86400.0);
  // Tested before the clamps, so an infinite day gives 0 and not a range limit, and a NaN does not
  // reach the cast.
  if (!std::isfinite(day)) return 0;
  // The clamps must precede the cast, because converting a double outside the int32_t range is
  // undefined behaviour.
  if (day <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (day >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(day);
}

// Adds 1 without passing the largest 32-bit count.
void addOne(int32_t& count) {
  if (count < std::numeric_limits<int32_t>::max()) ++count;
}

} // namespace

std::shared_ptr<VODAAppMetadata> VODAAppMetadata::initWithLastBundleIndex(int32_t lastBundleIndex,
                                                                          double lastBundleStartTimestamp,
                                                                          double lastBundleEndTimestamp) {
  if (lastBundleIndex < 0) {
    VODALog(4, 4000, "Failed to create app metadata object. Received negative last bundle index.");
    return nullptr;
  }
  return std::shared_ptr<VODAAppMetadata>(
      new VODAAppMetadata(lastBundleIndex, lastBundleStartTimestamp, lastBundleEndTimestamp));
}

void VODAAppMetadata::incrementLastBundleIndex() {
  if (lastBundleIndex_ == std::numeric_limits<int32_t>::max()) {
    // Going from 2147483647 to 0 keeps the index non-negative, so a saved row still passes
    // initWithLastBundleIndex when it is read back.
    lastBundleIndex_ = 0;
    VODALog(4, 4001, "Bundle index overflow. Bundle index reset to 0.");
  } else {
    ++lastBundleIndex_;
  }
}

void VODADailyCounts::startDay(int32_t day) {
  day_ = day;
  conversionsCount_ = allEventsCount_ = publicEventsCount_ = errorEventsCount_ = realtimeCount_ = 0;
}

void VODADailyCounts::incrementCountsForCurrentDay(int32_t day, bool isPublicEvent, bool isConversion) {
  // Any different day restarts the counters, an earlier one too, so `day` must be numbered the
  // same way as the stored day.
  if (day != day_) startDay(day);
  if (isConversion) addOne(conversionsCount_);
  addOne(allEventsCount_);
  if (isPublicEvent) addOne(publicEventsCount_);
}

// An error event counts in the day's total as well as in the error count, but leaves the public
// and conversion counts alone.
void VODADailyCounts::incrementErrorEventsCountForCurrentDay(int32_t day) {
  if (day != day_) startDay(day);
  addOne(allEventsCount_);
  addOne(errorEventsCount_);
}

void VODADailyCounts::incrementRealtimeCountsForCurrentDay(int32_t day) {
  if (day != day_) startDay(day);
  addOne(realtimeCount_);
}

// Takes one event out of the total only, without a day check, and stops at 0 so the count cannot
// go negative.
void VODADailyCounts::decrementAllEventsCount() {
  if (allEventsCount_ > 0) --allEventsCount_;
}

std::shared_ptr<VODAAppMetadata> VODADatabase::queryAppMetadata(Error* error) {
  std::optional<std::vector<Dictionary>> rows = recordsFromTable(kAppMetadataTable, kKeyColumn, kKey, error);
  if (!rows) return nullptr;
  if (rows->empty()) {
    VODALog(4, 12007, "Received empty dictionary for getting app metadata");
    VODASetError(error, 2, "Received empty dictionary for getting app metadata");
    return nullptr;
  }
  const Dictionary& row = rows->front();
  const Value* index = present(row, "last_bundle_index");
  const Value* start = present(row, "last_bundle_start_timestamp");
  const Value* end = present(row, "last_bundle_end_timestamp");
  // The index is mandatory, while each timestamp falls back to 0.0. An index outside 32 bits comes
  // out of count32 as -1, which the factory refuses, so a missing and an out-of-range index both
  // end in nullptr with error 2.
  std::shared_ptr<VODAAppMetadata> metadata =
      index && index->isNumber()
          ? VODAAppMetadata::initWithLastBundleIndex(count32(row, "last_bundle_index", -1),
                                                     start && start->isNumber() ? start->asDouble() : 0.0,
                                                     end && end->isNumber() ? end->asDouble() : 0.0)
          : nullptr;
  if (!metadata) VODASetError(error, 2, "Failed to initialize data types from dictionaries");
  return metadata;
}

bool VODADatabase::updateAppMetadata(const VODAAppMetadata* metadata, Error* error) {
  if (!metadata) {
    VODALog(4, 12008, "Received empty app metadata for getting dictionary representation");
    return fail(error, 2, "Failed to update unknown data type");
  }
  Dictionary record{{"last_bundle_index", Value(int64_t{metadata->lastBundleIndex()})},
                    {"last_bundle_start_timestamp", Value(metadata->lastBundleStartTimestamp())},
                    {"last_bundle_end_timestamp", Value(metadata->lastBundleEndTimestamp())}};
  return updateRecord(record, kAppMetadataTable, kKeyColumn, kKey, error);
}

std::optional<VODADailyCounts> VODADatabase::dailyCounts(Error* error) {
  // Serves only as the fallback for a row without a usable day, whose counters then belong to the
  // current day.
  int32_t today = dayNumber(Clock::shared()->now(), persisted_->midnightOffset());
  std::optional<std::vector<Dictionary>> rows = recordsFromTable(kAppMetadataTable, kKeyColumn, kKey, error);
  if (!rows) return std::nullopt;
  if (rows->empty()) {
    VODALog(4, 12009, "Received empty dictionary for getting daily counts");
    VODASetError(error, 2, "Received empty dictionary for getting daily counts");
    return std::nullopt;
  }
  const Dictionary& row = rows->front();
  // A stored older day is returned as it stands: with day 100 stored and 101 today, the counts of
  // day 100 come back, and the first increment made for day 101 clears them.
  return VODADailyCounts(count32(row, "day", today), count32(row, "daily_conversions_count", 0),
                         count32(row, "daily_events_count", 0), count32(row, "daily_public_events_count", 0),
                         count32(row, "daily_error_events_count", 0),
                         count32(row, "daily_real_time_conversion_events_count", 0));
}

bool VODADatabase::updateDailyCounts(const VODADailyCounts* counts, Error* error) {
  if (!counts) {
    VODALog(4, 12010, "Received empty daily counts for getting dictionary representation");
    return fail(error, 2, "Failed to update unknown data type");
  }
  Dictionary record{{"day", Value(int64_t{counts->day()})},
                    {"daily_conversions_count", Value(int64_t{counts->conversionsCount()})},
                    {"daily_events_count", Value(int64_t{counts->allEventsCount()})},
                    {"daily_public_events_count", Value(int64_t{counts->publicEventsCount()})},
                    {"daily_error_events_count", Value(int64_t{counts->errorEventsCount()})},
                    {"daily_real_time_conversion_events_count", Value(int64_t{counts->realtimeCount()})}};
  return updateRecord(record, kAppMetadataTable, kKeyColumn, kKey, error);
}

// The configuration is serialized and checked before the update is issued, so a refused one leaves
// the stored data and its timestamp as they were.
bool VODADatabase::updateRemoteConfig(const VODAPBMeasurementConfig& config, Error* error) {
  std::optional<Bytes> bytes = config.protoBuffer();
  if (!bytes || bytes->empty()) return fail(error, 1, "Invalid measurement config data");
  if (NANOGetString(&config, VODAPBMeasurementConfig::dmp_app_id).value_or("").empty())
    return fail(error, 1, "Missing DMP app ID in measurement configuration");
  Dictionary record{{"remote_config_data", Value(std::move(*bytes))},
                    {"remote_config_timestamp", Value(Clock::shared()->now())}};
  return updateRecord(record, kAppMetadataTable, kKeyColumn, kKey, error);
}

// Writes the timestamp alone, using the caller's time and not the clock; the configuration data is
// not part of the record.
bool VODADatabase::updateRemoteConfigSuccessfulTimestamp(double timestamp, Error* error) {
  return updateRecord(Dictionary{{"remote_config_timestamp", Value(timestamp)}}, kAppMetadataTable,
                      kKeyColumn, kKey, error);
}

// nullptr has several causes: for an absent row or absent bytes this method sets no error of its
// own, while bytes that do not parse set error 2.
std::shared_ptr<VODAPBMeasurementConfig> VODADatabase::queryMeasurementConfig(Error* error) {
  std::optional<std::vector<Dictionary>> rows =
      store_->recordsForQuery("SELECT remote_config_data FROM app_metadata LIMIT 1", {}, error);
  if (!rows || rows->empty()) return nullptr;
  const Value* data = present(rows->front(), "remote_config_data");
  if (!data || !data->isData() || data->asData().empty()) return nullptr;
  std::shared_ptr<VODAPBMeasurementConfig> config = VODAPBMeasurementConfig::initWithBuffer(data->asData());
  if (!config) VODASetError(error, 2, "Remote config data is corrupted");
  return config;
}

std::optional<Value> VODADatabase::lastRemoteConfigUpdateTimestamp(Error* error) {
  return store_->numberForQuery("SELECT remote_config_timestamp FROM app_metadata LIMIT 1", {}, error);
}

} // namespace vod
