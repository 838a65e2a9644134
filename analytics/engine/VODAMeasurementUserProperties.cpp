// The engine's user properties: setting and removing one on the worker queue with the count limits,
// and the queries the public interface answers through callbacks.
#include "analytics/engine/VODAAudience.h"
#include "analytics/engine/VODAMeasurement.h"
#include "analytics/engine/VODAScheduler.h"
#include "analytics/model/VODAAEU.h"
#include "analytics/model/VODAErrors.h"
#include "analytics/model/VODAEvent.h"
#include "analytics/model/VODANameTables.h"
#include "analytics/monitor/VODALog.h"
#include "analytics/storage/VODADatabase.h"
#include "platform/threads/DispatchQueue.h"

#include <utility>

namespace vod {
namespace {

// The value for a log line (`text` is its description, kept alive by the caller): the user ID
// never appears in the clear.
VODAMonitorContext loggableValue(const VODAUserAttribute& attribute, const std::string& text) {
  if (attribute.name() == "_id") return VODAMonitorContext::redactedIdentifier(text);
  return VODAMonitorContext(text);
}

// Callbacks are answered here and not on the worker queue, so a slow callback does not hold up the
// engine's own work and may itself call back into the interface.
void answerOnBackgroundQueue(std::function<void()> answer) {
  DispatchQueue::global(DispatchQueue::Priority::Background)->async(std::move(answer));
}

} // namespace

// The block captures the shared pointer, so the property outlives the caller's reference until the
// worker runs. The worker's true or false result is dropped here; a caller learns of a refusal
// only from the log.
void VODAMeasurement::setUserAttribute(std::shared_ptr<VODAUserAttribute> attribute) {
  if (!attribute) {
    VODALog(4, 23079, "Attempted to set nil user property");
    return;
  }
  components_.scheduler->scheduleOnWorkerQueueBlockID(
      "VODAMeasurement:2105",
      [this, attribute = std::move(attribute)] { setUserAttributeOnWorkerQueue(*attribute); });
}

void VODAMeasurement::removeUserAttribute(std::shared_ptr<VODAUserAttribute> attribute) {
  if (!attribute) {
    VODALog(4, 23074, "Attempted to remove nil user property");
    return;
  }
  components_.scheduler->scheduleOnWorkerQueueBlockID(
      "VODAMeasurement:2060",
      [this, attribute = std::move(attribute)] { removeUserAttributeOnWorkerQueue(*attribute); });
}

// Checks run from cheap to costly: engine state, whether the name is already stored, the count
// limit, then the write itself. True comes back only when the transaction has stored the property
// and, if there is an audience object, its filters were evaluated. Must run on the worker queue.
bool VODAMeasurement::setUserAttributeOnWorkerQueue(const VODAUserAttribute& attribute) {
  VOD_DCHECK_ON_QUEUE(components_.scheduler->workerQueue());
  VODAScheduler::checkOnBackgroundThreadWithMethodName("setUserAttributeOnWorkerQueue:");
  const std::string loggableName = VODALoggableUserPropertyName(attribute.name());
  const std::string valueText = attribute.value().description();
  VODALog(7, 23080, "Setting user property. Name, value", loggableName, loggableValue(attribute, valueText));
  // Tested here and not when the block was scheduled, so a property queued before the engine was
  // disabled is dropped too.
  if (!enabled_ || !database_) {
    VODALog(7, 23081, "Rivudiza Analytics is disabled. User property not set");
    return false;
  }
  Error error;
  // A failed lookup ends the attempt: without knowing whether the name exists, the code cannot
  // tell an update from an addition, and only an addition counts against the limit.
  std::optional<Value> exists = database_->containsUserAttributeWithName(attribute.name(), &error);
  if (VODACallFailed(exists.has_value(), error)) {
    VODALog(1, 23082, "Unable to query existence of user property. Name, error", loggableName, error);
    return false;
  }
  // The limit applies only to new names. With kVODAMaxUserProperties already stored, giving an
  // existing property a new value still succeeds, while a name not yet stored is refused.
  if (!exists || !exists->asBool()) {
    Error countError;
    // Public properties share one count. Any other property is counted among those of its own
    // origin, so one origin filling its quota does not use up another's.
    std::optional<Value> count =
        attribute.isPublic() ? database_->publicUserAttributeCount(&countError)
                             : database_->userAttributeCountForOrigin(attribute.origin(), &countError);
    // The comparison is >= because the new property is not in the count yet: at exactly the limit,
    // one more would exceed it. A missing count refuses as well, and the branch below only picks
    // which message is logged.
    if (!count || count->asInt64() >= kVODAMaxUserProperties) {
      if (VODACallFailed(count.has_value(), countError)) {
        VODALog(1, 23083, "Unable to query user property count. Origin, error", attribute.origin(),
                countError);
      } else {
        VODALog(4, 23084,
                "Unable to set user property. Reached limit on set user properties for origin. "
                "Origin, name, value",
                attribute.origin(), loggableName, loggableValue(attribute, valueText));
        // The error event is logged only when the limit was reached, not when the count query
        // failed.
        VODALogErrorEvent(9);
      }
      return false;
    }
  }
  // The property and the audience results it changes are stored together or not at all.
  return database_->performTransaction([&] {
    Error updateError;
    if (!database_->updateUserAttribute(&attribute, &updateError)) {
      VODALog(1, 23085, "Unable to set user property. Name, value, error", loggableName,
              loggableValue(attribute, valueText), updateError);
      return false;
    }
    // Evaluated after the update and inside the same transaction; returning false here gives up
    // the property written just above as well. Without an audience object the property is stored
    // alone.
    if (audience_ && !audience_->evaluateFiltersForUserProperty(attribute)) {
      VODALog(1, 23086, "Unable to evaluate user property. Name, value", loggableName,
              loggableValue(attribute, valueText));
      return false;
    }
    VODALog(7, 23087, "User property set. Name, value", loggableName, loggableValue(attribute, valueText));
    return true;
  });
}

// Removal checks no limit and evaluates no audience filters, unlike setting. It must also run on
// the worker queue.
void VODAMeasurement::removeUserAttributeOnWorkerQueue(const VODAUserAttribute& attribute) {
  VOD_DCHECK_ON_QUEUE(components_.scheduler->workerQueue());
  VODAScheduler::checkOnBackgroundThreadWithMethodName("removeUserAttributeOnWorkerQueue:");
  const std::string loggableName = VODALoggableUserPropertyName(attribute.name());
  VODALog(7, 23075, "Removing user property. Name", loggableName);
  if (!enabled_ || !database_) {
    VODALog(7, 23076, "Rivudiza Analytics is disabled. User property not removed");
    return;
  }
  Error error;
  // Two conditions have to hold for a failure: the delete returned false and VODACallFailed judges
  // the error a real one. Otherwise the removal is logged as done.
  if (!database_->deleteUserAttributeWithName(attribute.name(), &error) && VODACallFailed(false, error)) {
    VODALog(1, 23077, "Unable to remove user property. Name, error", loggableName, error);
    return;
  }
  VODALog(7, 23078, "User property removed. Name", loggableName);
}

// The callback gets a null pointer when there is no database, when the query fails and when the
// name is not stored; it cannot tell these apart, and only the failure is logged.
void VODAMeasurement::userAttributeWithName(
    std::string name, std::function<void(std::shared_ptr<VODAUserAttribute>)> callback) {
  if (!callback) {
    VODALog(1, 23088, "userAttributeWithName callback is nil");
    return;
  }
  components_.scheduler->scheduleOnWorkerQueueBlockID(
      "VODAMeasurement:2219", [this, name = std::move(name), callback = std::move(callback)] {
        std::shared_ptr<VODAUserAttribute> attribute;
        if (database_) {
          Error error;
          attribute = database_->userAttributeWithName(name, &error);
          if (VODACallFailed(attribute != nullptr, error))
            VODALog(1, 23089, "Unable to get user attribute by name. Name",
                    VODALoggableUserPropertyName(name));
        }
        answerOnBackgroundQueue([callback, attribute] { callback(attribute); });
      });
}

// The callback is answered in every case once it is given: without a database, or after a failed
// query, it receives an empty dictionary.
void VODAMeasurement::userPropertiesIncludingInternal(bool includingInternal,
                                                      std::function<void(Dictionary)> callback) {
  if (!callback) {
    VODALog(1, 23090, "Unable to retrieve user properties. Callback is nil");
    return;
  }
  components_.scheduler->scheduleOnWorkerQueueBlockID(
      "VODAMeasurement:2268", [this, includingInternal, callback = std::move(callback)] {
        Dictionary properties;
        if (database_) {
          Error error;
          auto attributes = database_->userAttributesIncludingInternal(includingInternal, &error);
          if (VODACallFailed(attributes.has_value(), error))
            VODALog(1, 23091, "Unable to retrieve user properties. Error", error);
          for (const auto& attribute :
               attributes.value_or(std::vector<std::shared_ptr<VODAUserAttribute>>{})) {
            // One unusable entry is logged and skipped, so the remaining properties still reach
            // the caller.
            if (!attribute || attribute->name().empty()) {
              VODALog(1, 23092, "Cannot add invalid public user property name or value.");
              continue;
            }
            const VODAValue& value = attribute->value();
            // Only strings, doubles and 64-bit integers are copied. A value of another kind leaves
            // its name out of the dictionary without a log line.
            if (value.isString())
              properties.set(attribute->name(), Value(*value.stringValue()));
            else if (value.isDouble())
              properties.set(attribute->name(), Value(value.doubleValue()));
            else if (value.isInt64())
              properties.set(attribute->name(), Value(value.int64Value()));
          }
        }
        answerOnBackgroundQueue([callback, properties = std::move(properties)] { callback(properties); });
      });
}

// The limit is a constant, the same for each origin, so the answer needs neither the worker queue
// nor the database. With an empty origin the callback is not called at all.
void VODAMeasurement::maxUserPropertiesForOrigin(const std::string& origin,
                                                 std::function<void(int64_t)> callback) {
  if (origin.empty()) {
    VODALog(1, 23093, "Origin for querying MaxUserProperties cannot be nil");
    return;
  }
  if (!callback) {
    VODALog(1, 23094, "MaxUserProperties callback cannot be nil. Origin", origin);
    return;
  }
  answerOnBackgroundQueue([callback = std::move(callback)] { callback(kVODAMaxUserProperties); });
}

} // namespace vod
