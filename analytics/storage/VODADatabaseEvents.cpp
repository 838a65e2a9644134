// The events table of VODADatabase and its row class.
#include "analytics/model/VODADataTypeValidator.h"
#include "analytics/monitor/VODALog.h"
#include "analytics/storage/VODADatabase.h"
#include "analytics/storage/VODAEventAggregates.h"
#include "analytics/storage/VODAStorageInternal.h"

#include <limits>

namespace vod {
namespace {

using namespace storageinternal;

// Keeps counters by event name and moves them between memory and the events table. Rows become
// objects through aggregatesFromRecord, which hands the columns to the validating factory, and
// updateEventAggregates writes an object back under its name. The increments change memory only,
// so an update has to follow for them to last. An unusable row becomes nullptr, which the single
// lookup returns and the full listing skips.
constexpr int64_t kEventsTableLimit = 1000;

void increment(int32_t& count, int64_t code, std::string_view message) {
  // Restarts at 0 with a log entry, where the daily counts in app_metadata stay at the maximum.
  // Incrementing 2147483647 would be undefined behaviour, and 0 keeps the count acceptable to
  // initWithName once it is stored and read again.
  if (count == std::numeric_limits<int32_t>::max()) {
    count = 0;
    VODALog(4, code, message);
  } else {
    ++count;
  }
}

std::shared_ptr<VODAEventAggregates> aggregatesFromRecord(const Dictionary& row) {
  const Value* name = row.find("name");
  const Value* lifetime = row.find("lifetime_count");
  const Value* current = row.find("current_bundle_count");
  const Value* last = row.find("last_fire_timestamp");
  // All four columns must be present with the right type. There are no defaults, and a bad row
  // sets no error.
  if (!name || !name->isString() || !lifetime || !current || !last || !lifetime->isNumber() ||
      !current->isNumber() || !last->isNumber()) {
    return nullptr;
  }
  return VODAEventAggregates::initWithName(name->asString(), static_cast<int32_t>(lifetime->asInt64()),
                                           static_cast<int32_t>(current->asInt64()), last->asDouble());
}

} // namespace

// A name the validator rejects or a negative count gives nullptr, so an object made here starts
// with a valid internal name and counts of 0 or more.
std::shared_ptr<VODAEventAggregates> VODAEventAggregates::initWithName(std::string_view name,
                                                                       int32_t lifetimeCount,
                                                                       int32_t currentBundleCount,
                                                                       double lastFireTimestamp) {
  int64_t failure = 0;
  if (!VODADataTypeValidator::isValidInternalEventName(VODAObject(std::string(name)), &failure))
    return nullptr;
  if (lifetimeCount < 0 || currentBundleCount < 0) {
    VODALog(4, 17000, "Failed to create event aggregates object. Received negative count.");
    return nullptr;
  }
  return std::shared_ptr<VODAEventAggregates>(
      new VODAEventAggregates(std::string(name), lifetimeCount, currentBundleCount, lastFireTimestamp));
}

void VODAEventAggregates::incrementLifetimeCount() {
  increment(lifetimeCount_, 17001, "Lifetime count overflow. Lifetime count reset to 0.");
}

void VODAEventAggregates::incrementCurrentBundleCount() {
  increment(currentBundleCount_, 17002, "Bundle count overflow. Bundle count reset to 0.");
}

std::optional<Value> VODADatabase::publicEventCount(Error* error) {
  // "_" is a LIKE wildcard: escaped, the pattern means a name that begins with an underscore.
  return store_->numberForQuery("SELECT count(1) FROM events WHERE name NOT LIKE '!_%' ESCAPE '!'", {},
                                error);
}

std::shared_ptr<VODAEventAggregates> VODADatabase::eventAggregatesWithName(std::string_view name,
                                                                           Error* error) {
  std::optional<std::vector<Dictionary>> rows =
      recordsFromTable("events", "name", Value(std::string(name)), error);
  // nullptr stands for a failed read, an unknown name and an unusable row alike; this method adds
  // no error of its own.
  if (!rows || rows->empty()) return nullptr;
  return aggregatesFromRecord(rows->front());
}

bool VODADatabase::updateEventAggregates(const VODAEventAggregates* aggregates, Error* error) {
  // The two refusals differ in their error code: a null object gives 1, an empty name gives 2.
  if (!aggregates) {
    VODALog(4, 12019, "Received empty event aggregates object for getting dictionary representation");
    return VODASetError(error, 1, "Received empty data type to upsert"), false;
  }
  if (aggregates->name().empty()) {
    VODALog(4, 12020,
            "Received event aggregates object with empty name for getting dictionary representation");
    return VODASetError(error, 2, "Failed to insert/update unknown data type"), false;
  }
  Dictionary record{{"name", Value(aggregates->name())},
                    {"lifetime_count", Value(int64_t{aggregates->lifetimeCount()})},
                    {"current_bundle_count", Value(int64_t{aggregates->currentBundleCount()})},
                    {"last_fire_timestamp", Value(aggregates->lastFireTimestamp())}};
  return upsertRecord(record, "events", "name", Value(aggregates->name()), kEventsTableLimit, error);
}

std::optional<std::vector<std::shared_ptr<VODAEventAggregates>>>
VODADatabase::allEventAggregates(Error* error) {
  // The same limit constant goes to this read and to the upsert above, so changing it affects
  // both.
  std::optional<std::vector<Dictionary>> rows = allRecordsFromTable("events", kEventsTableLimit, error);
  if (!rows) return std::nullopt;
  std::vector<std::shared_ptr<VODAEventAggregates>> out;
  for (const Dictionary& row : *rows) {
    if (auto aggregates = aggregatesFromRecord(row)) out.push_back(std::move(aggregates));
  }
  return out;
}

} // namespace vod
