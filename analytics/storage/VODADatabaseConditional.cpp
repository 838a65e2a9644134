// The conditional_properties table of VODADatabase.
#include "analytics/monitor/VODALog.h"
#include "analytics/storage/VODADatabase.h"
#include "analytics/storage/VODAStorageInternal.h"
#include "platform/threads/Clock.h"

namespace vod {
namespace {

using namespace storageinternal;

// Stores conditional user properties with up to three attached events each, and finds those that
// have timed out, expired or been triggered. A property is validated and then written under its
// name, with its events serialized to blobs. Property reads go through
// conditionalUserPropertiesWithCondition, which runs the query and rebuilds the objects. The
// time-based queries compare stored times with the shared clock. A row whose event blob cannot be
// decoded is left out, so one bad row does not fail the read.
constexpr int64_t kConditionalTableLimit = 1000;

// The event of a stored blob; nullptr with the error set.
std::shared_ptr<VODAEvent> eventFromValue(const Value& value, Error* error) {
  if (!value.isData()) {
    VODASetError(error, 2, "Failed to convert data to an event. Data must be a NSData instance");
    return nullptr;
  }
  // Two stages can fail separately: the bytes may not parse as a proto, and a parsed proto may
  // still be refused by VODAEvent. Each sets a message of its own.
  std::shared_ptr<VODAPBEvent> proto = VODAPBEvent::initWithBuffer(value.asData());
  if (!proto) {
    VODASetError(error, 2, "Failed to parse event from data");
    return nullptr;
  }
  std::shared_ptr<VODAEvent> event = VODAEvent::initWithEventProto(*proto);
  if (!event) VODASetError(error, 2, "Failed to initialize event from proto data");
  return event;
}

// Missing or mistyped numbers and texts become 0 or an empty string and the row is still used;
// only an undecodable event blob rejects it.
std::optional<VODAConditionalUserProperty> propertyFromRecord(const Dictionary& row) {
  auto number = [&](const char* key) {
    const Value* v = row.find(key);
    return v && v->isNumber() ? v->asDouble() : 0.0;
  };
  auto text = [&](const char* key) {
    const Value* v = row.find(key);
    return v && v->isString() ? v->asString() : std::string();
  };
  VODAConditionalUserProperty property;
  property.name = text("name");
  property.origin = text("origin");
  if (const Value* value = row.find("value")) property.value = VODAValue::valueFromObject(*value);
  property.triggerTimeout = number("trigger_timeout");
  property.timeToLive = number("time_to_live");
  property.triggerEventName = text("trigger_event_name");
  struct Slot {
    const char* column;
    std::shared_ptr<VODAEvent>* event;
    int64_t code;
    const char* message;
  };
  // Each slot ties a column to the member it fills, so the three events share one decoding path.
  // The pointers lead into the local `property`, which outlives the loop.
  const Slot slots[] = {
      {"triggered_event", &property.triggeredEvent, 12036,
       "Cannot create conditional user property from database. Triggered event data is invalid. Name, error"},
      {"timed_out_event", &property.timedOutEvent, 12037,
       "Cannot create conditional user property from database. Timed out event data is invalid. Name, error"},
      {"expired_event", &property.expiredEvent, 12038,
       "Cannot create conditional user property from database. Expired event data is invalid. Name, error"},
  };
  for (const Slot& slot : slots) {
    const Value* blob = row.find(slot.column);
    if (!blob || blob->isNull()) continue;
    // This error is local: it is logged with the property's name and not handed to the caller,
    // because the read goes on with the next row.
    Error error;
    *slot.event = eventFromValue(*blob, &error);
    if (!*slot.event) {
      VODALog(1, slot.code, slot.message, property.name, error);
      return std::nullopt;
    }
  }
  property.active = number("active") != 0;
  property.creationTimestamp = number("creation_timestamp");
  property.triggeredTimestamp = number("triggered_timestamp");
  return property;
}

} // namespace

// The first check that hits supplies the log entry. The null test has to come first, since the
// others dereference `property`. The caller sees the same error for all four refusals.
bool VODADatabase::updateConditionalUserProperty(const VODAConditionalUserProperty* property, Error* error) {
  const char* refusal = nullptr;
  int64_t code = 0;
  if (!property) {
    code = 12039, refusal = "Received empty conditional user property for getting dictionary representation";
  } else if (property->name.empty()) {
    code = 12040,
    refusal = "Received conditional user property with empty name for getting dictionary representation";
  } else if (property->origin.empty()) {
    code = 12041,
    refusal = "Received conditional user property with empty origin for getting dictionary representation";
  } else if (!property->value) {
    code = 12042,
    refusal = "Received conditional user property with nil value for getting dictionary representation";
  }
  if (refusal) {
    VODALog(1, code, refusal);
    return VODASetError(error, 2, "Failed to insert/update unknown data type"), false;
  }
  Dictionary record{{"name", Value(property->name)},
                    {"origin", Value(property->origin)},
                    {"value", storedValue(*property->value)},
                    {"creation_timestamp", Value(property->creationTimestamp)},
                    {"active", Value(int64_t{property->active ? 1 : 0})},
                    {"trigger_timeout", Value(property->triggerTimeout)},
                    {"triggered_timestamp", Value(property->triggeredTimestamp)},
                    {"time_to_live", Value(property->timeToLive)}};
  if (!property->triggerEventName.empty())
    record.set("trigger_event_name", Value(property->triggerEventName));
  const std::pair<const char*, const std::shared_ptr<VODAEvent>*> events[] = {
      {"triggered_event", &property->triggeredEvent},
      {"timed_out_event", &property->timedOutEvent},
      {"expired_event", &property->expiredEvent}};
  for (const auto& [column, event] : events) {
    if (!*event) continue;
    std::shared_ptr<VODAPBEvent> proto = (*event)->protoEvent();
    std::optional<Bytes> bytes = proto ? proto->protoBuffer() : std::nullopt;
    if (bytes) record.set(column, Value(std::move(*bytes)));
  }
  return upsertRecord(record, "conditional_properties", "name", Value(property->name), kConditionalTableLimit,
                      error);
}

std::optional<VODAConditionalUserProperty>
VODADatabase::conditionalUserPropertyWithName(std::string_view name, Error* error) {
  std::optional<std::vector<VODAConditionalUserProperty>> found =
      conditionalUserPropertiesWithCondition("name = ?", {Value(std::string(name))}, error);
  if (!found || found->empty()) return std::nullopt;
  return found->front();
}

bool VODADatabase::deleteConditionalUserPropertyWithName(std::string_view name, Error* error) {
  return store_->deleteRecord("conditional_properties", "name", Value(std::string(name)), error);
}

std::optional<std::vector<VODAConditionalUserProperty>>
VODADatabase::timedOutConditionalUserProperties(Error* error) {
  // abs counts the distance in both directions, so a creation time ahead of the clock can time out
  // too. A property created at 1000 with a timeout of 60 is not returned at 1060 but is at 1061.
  return conditionalUserPropertiesWithCondition("active=0 and abs(? - creation_timestamp) > trigger_timeout",
                                                {Value(Clock::shared()->now())}, error);
}

std::optional<std::vector<VODAConditionalUserProperty>>
VODADatabase::expiredConditionalUserProperties(Error* error) {
  // Measured from the trigger time, not from creation, and only for active properties: one
  // triggered at 500 with a time_to_live of 100 is still kept at 600 and returned at 601.
  return conditionalUserPropertiesWithCondition("active=1 and abs(? - triggered_timestamp) > time_to_live",
                                                {Value(Clock::shared()->now())}, error);
}

std::optional<std::vector<VODAConditionalUserProperty>>
VODADatabase::triggeredConditionalUserProperties(std::string_view eventName, Error* error) {
  if (eventName.empty()) {
    VODASetError(error, 1,
                 "Received nil/empty event name for querying triggered conditional user properties");
    return std::nullopt;
  }
  // The <= here is the complement of the > in the timed-out query, so at a given time an inactive
  // property cannot satisfy both; the two must change together. The parameters follow placeholder
  // order, name before clock.
  return conditionalUserPropertiesWithCondition(
      "active=0 and trigger_event_name=? and abs(? - creation_timestamp) <= trigger_timeout",
      {Value(std::string(eventName)), Value(Clock::shared()->now())}, error);
}

std::optional<std::vector<VODAConditionalUserProperty>>
VODADatabase::conditionalUserPropertiesWithPrefix(std::string_view prefix, std::string_view origin,
                                                  Error* error) {
  // Origin "app" with prefix "a_b" gives two LIKE tests joined by AND, bound to "app" and "a!_b"
  // in that order. The origin must match over its full length, while the prefix gets a trailing
  // wildcard.
  std::string condition;
  Array parameters;
  // The origin and the prefix are text: their "%", "_" and "!" are escaped, not wildcards.
  if (!origin.empty()) {
    condition = "origin LIKE ? ESCAPE '!'";
    parameters.push_back(Value(escapeLike(origin)));
  }
  if (!prefix.empty()) {
    if (!condition.empty()) condition += " AND ";
    // In SQLite || binds tighter than LIKE, so the wildcard is appended to the escaped prefix
    // before the match and keeps its special meaning.
    condition += "name LIKE ? || '%' ESCAPE '!'";
    parameters.push_back(Value(escapeLike(prefix)));
  }
  // The shared query refuses an empty condition, so one that holds for every row stands for the
  // unfiltered case.
  if (condition.empty()) condition = "1 == 1";
  return conditionalUserPropertiesWithCondition(condition, parameters, error);
}

std::optional<std::vector<VODAConditionalUserProperty>>
VODADatabase::conditionalUserPropertiesWithCondition(std::string_view condition, const Array& parameters,
                                                     Error* error) {
  if (condition.empty()) {
    VODASetError(error, 1, "Received empty condition for querying a conditional user property");
    return std::nullopt;
  }
  // The condition becomes part of the SQL text, so callers must pass fixed text with placeholders
  // and send their values through `parameters`.
  std::optional<std::vector<Dictionary>> rows = store_->recordsForQuery(
      "SELECT rowid, * FROM conditional_properties WHERE " + std::string(condition), parameters, error);
  if (!rows) return std::nullopt;
  std::vector<VODAConditionalUserProperty> out;
  for (const Dictionary& row : *rows) {
    if (auto property = propertyFromRecord(row)) out.push_back(std::move(*property));
  }
  return out;
}

} // namespace vod
