/*
 * Manages user properties that can wait for a named event before they are set, expire later and
 * log events as they change state. Public calls validate on the caller's thread and then queue the
 * change for the engine's worker queue. There each change runs in one database transaction, so a
 * step that fails undoes the ones before it, and events built on the way are handed on only after
 * the commit. Processing an event clears timed-out records, then expired ones, then activates
 * those that its name triggers. The engine is fetched anew in each call and may be absent.
 */
#include "analytics/engine/VODAConditionalUserPropertyController.h"

#include "analytics/engine/VODAMeasurement.h"
#include "analytics/engine/VODAScheduler.h"
#include "analytics/model/VODADataTypeValidator.h"
#include "analytics/model/VODAErrors.h"
#include "analytics/model/VODAEvent.h"
#include "analytics/model/VODANameTables.h"
#include "analytics/monitor/VODALog.h"
#include "analytics/storage/VODADatabase.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DispatchQueue.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace vod {
namespace {

double now() {
  return Clock::shared()->now();
}

// Both bounds are inclusive. NaN fails either comparison and is therefore refused as out of range.
bool isValidInterval(double seconds) {
  return seconds >= kVODAConditionalUserPropertyMinInterval &&
         seconds <= kVODAConditionalUserPropertyMaxInterval;
}

// An internal event from a template's name and parameters, with `origin`; nullptr when it does not
// build.
std::shared_ptr<VODAEvent> eventFromTemplate(const VODAEvent& templateEvent, const std::string& origin,
                                             double timestamp) {
  VODAObjectParameters parameters;
  for (const auto& [name, value] : templateEvent.parameters())
    parameters.emplace_back(name, VODAObject(value));
  // Only the name and parameters come from the template. Its own origin and timestamp are ignored,
  // so the event carries the record's origin and the time of the state change.
  return VODAEvent::initWithOrigin(origin, false, templateEvent.name(), timestamp, 0, parameters);
}

// A missing template, or one that does not build, adds nothing and reports nothing. The caller's
// state change goes ahead either way.
void collect(std::vector<std::shared_ptr<VODAEvent>>& events, const std::shared_ptr<VODAEvent>& templateEvent,
             const std::string& origin, double timestamp) {
  if (!templateEvent) return;
  if (std::shared_ptr<VODAEvent> event = eventFromTemplate(*templateEvent, origin, timestamp))
    events.push_back(std::move(event));
}

// What a query hands back across threads; a caller that stopped waiting leaves it to the worker.
struct QueryAnswer {
  // Guards the fields below, which the worker queue may write while another thread waits for them.
  std::mutex mutex;
  std::condition_variable signal;
  // The condition the waiter checks, so a spurious wake-up is not taken for an answer, and an
  // answer given before the wait began is not missed.
  bool done = false;
  // Empty with no error set when the engine is missing, disabled or without a database. The caller
  // then gets nullopt without the query error log.
  std::optional<std::vector<VODAConditionalUserProperty>> properties;
  std::optional<Error> error;
};

void answerQuery(VODAMeasurement* engine, const std::optional<std::string>& prefix,
                 const std::optional<std::string>& origin, QueryAnswer& answer) {
  std::optional<std::vector<VODAConditionalUserProperty>> properties;
  std::optional<Error> queryError;
  if (!engine || !engine->isEnabled() || !engine->database()) {
    VODALog(3, 11005, "Unable to query for conditional user properties. Rivudiza Analytics is disabled");
  } else {
    Error error;
    // A missing prefix or origin goes to the database as an empty string, so the query cannot tell
    // the two apart.
    properties = engine->database()->conditionalUserPropertiesWithPrefix(prefix.value_or(""),
                                                                         origin.value_or(""), &error);
    if (VODACallFailed(properties.has_value(), error)) queryError = error;
  }
  // The lock is taken only after the query has run. A waiter whose time is up must get this mutex
  // back before it can return, so holding it during a slow query would stretch the timeout.
  std::lock_guard lock(answer.mutex);
  answer.properties = std::move(properties);
  answer.error = std::move(queryError);
  answer.done = true;
  answer.signal.notify_all();
}

} // namespace

std::shared_ptr<VODAConditionalUserPropertyController>
VODAConditionalUserPropertyController::sharedInstance() {
  // The controller is given a function, not an engine, so it asks for the engine each time it
  // needs one.
  static const std::shared_ptr<VODAConditionalUserPropertyController> shared =
      initWithEngine([] { return VODAMeasurement::sharedInstance(); });
  return shared;
}

// An instance must be owned by a shared_ptr, because schedule() relies on weak_from_this().
// Without an owner that pointer is empty and the queued steps would do nothing.
std::shared_ptr<VODAConditionalUserPropertyController>
VODAConditionalUserPropertyController::initWithEngine(EngineSource engine) {
  return std::shared_ptr<VODAConditionalUserPropertyController>(
      new VODAConditionalUserPropertyController(std::move(engine)));
}

// Queues `step` on the engine's worker queue. The block holds only a weak reference, so pending
// work does not keep the controller alive; if the controller is gone when the block runs, the step
// is skipped. Without an engine the call is dropped without a log.
void VODAConditionalUserPropertyController::schedule(
    const char* blockID, std::function<void(VODAConditionalUserPropertyController&)> step) {
  std::shared_ptr<VODAMeasurement> engine = engine_ ? engine_() : nullptr;
  if (!engine) return;
  std::weak_ptr<VODAConditionalUserPropertyController> weak = weak_from_this();
  engine->scheduler()->scheduleOnWorkerQueueBlockID(blockID, [weak, step = std::move(step)] {
    if (std::shared_ptr<VODAConditionalUserPropertyController> self = weak.lock()) step(*self);
  });
}

// `name` replaces the name inside `property`. Validation happens here, before anything is queued,
// so an invalid call changes nothing. The result of the queued step is not reported back to the
// caller.
void VODAConditionalUserPropertyController::setConditionalUserProperty(
    const VODAConditionalUserProperty* property, std::string_view name) {
  if (!property) {
    VODALog(1, 11002, "Unable to set conditional user property. Conditional user property is nil");
    return;
  }
  // The block runs after this call may have returned, so it must own a copy rather than keep the
  // caller's pointer.
  VODAConditionalUserProperty record = property->copy();
  record.name = std::string(name);
  if (!VODADataTypeValidator::isValidConditionalUserPropertyOrigin(VODAObject(record.origin), nullptr))
    return;
  if (!VODADataTypeValidator::isValidConditionalUserPropertyName(VODAObject(record.name), nullptr)) return;
  if (record.value &&
      !VODADataTypeValidator::isValidConditionalUserPropertyValue(VODAObject(*record.value), nullptr))
    return;
  // Both intervals are checked even when the property has no value or no trigger event, so such
  // calls need values in range too.
  if (!isValidInterval(record.triggerTimeout)) {
    VODALog(1, 11000, "Invalid conditional user property timeout. Trigger timeout", record.triggerTimeout);
    return;
  }
  if (!isValidInterval(record.timeToLive)) {
    VODALog(1, 11001, "Invalid conditional user property time to live. Time to live", record.timeToLive);
    return;
  }
  // Stamped at the time of the call, not when the block runs, so a delay in the queue does not
  // shift it. If the call comes at 100 and the block runs at 103, the record says 100.
  record.creationTimestamp = now();
  schedule("VODAConditionalUserPropertyController:89",
           [record = std::move(record)](VODAConditionalUserPropertyController& self) {
             // A property without a value is a request to remove the stored one. Its expired
             // event, if given, then serves as the event to log for the removal.
             if (record.value)
               self.setConditionalUserPropertyOnWorkerQueue(&record);
             else
               self.removeConditionalUserPropertyOnWorkerQueue(&record);
           });
}

void VODAConditionalUserPropertyController::clearConditionalUserPropertyWithClearEvent(
    std::shared_ptr<VODAEvent> clearEvent, std::string_view name) {
  if (!VODADataTypeValidator::isValidConditionalUserPropertyName(VODAObject(std::string(name)), nullptr))
    return;
  VODAConditionalUserProperty record;
  record.name = std::string(name);
  // The clear event travels in this field because the removal step reads its event from there. The
  // record's origin stays unset; the event gets the origin of the stored record.
  record.expiredEvent = std::move(clearEvent);
  schedule("VODAConditionalUserPropertyController:111",
           [record = std::move(record)](VODAConditionalUserPropertyController& self) {
             self.removeConditionalUserPropertyOnWorkerQueue(&record);
           });
}

// Blocks the caller until the worker queue answers or the timeout passes. Returns nullopt on a
// timeout, a query error or a disabled engine; a timeout is not logged here. An engaged but empty
// vector means that the query ran and matched nothing.
std::optional<std::vector<VODAConditionalUserProperty>>
VODAConditionalUserPropertyController::conditionalUserPropertiesWithNamePrefix(
    const std::optional<std::string>& prefix, const std::optional<std::string>& origin) {
  std::shared_ptr<VODAMeasurement> engine = engine_ ? engine_() : nullptr;
  auto answer = std::make_shared<QueryAnswer>();
  if (!engine) {
    answerQuery(nullptr, prefix, origin, *answer);
  } else if (engine->scheduler()->workerQueue()->isCurrent()) {
    // A block scheduled from the worker queue would only run after this call returns.
    answerQuery(engine.get(), prefix, origin, *answer);
  } else {
    // The engine waits for its queued blocks before it goes, so the block may hold it.
    engine->scheduler()->scheduleOnWorkerQueueBlockID(
        "VODAConditionalUserPropertyController:158",
        [engine, prefix, origin, answer] { answerQuery(engine.get(), prefix, origin, *answer); });
    // From here only the queued block's reference counts for this call, so a caller that waits
    // does not itself prolong the engine's life.
    engine.reset();
  }
  std::unique_lock lock(answer->mutex);
  // After an inline answer `done` is already true and this returns at once. On a timeout the block
  // still finishes later: it shares ownership of the answer, so it never writes into a stack frame
  // that is gone.
  if (!answer->signal.wait_for(lock, queryTimeout_.load(), [&] { return answer->done; })) return std::nullopt;
  if (answer->error) {
    VODALog(1, 11006, "Unable to query for conditional user properties. Name prefix, origin, error",
            prefix.value_or("(nil)"), origin.value_or("(nil)"), *answer->error);
    return std::nullopt;
  }
  return std::move(answer->properties);
}

// Stores or updates a record in one transaction and returns whether it was committed. A new
// property without a trigger event becomes active at once. One with a trigger event is stored to
// wait until updateConditionalUserPropertiesWithEventNameOnWorkerQueue meets an event of that
// name.
bool VODAConditionalUserPropertyController::setConditionalUserPropertyOnWorkerQueue(
    const VODAConditionalUserProperty* property) {
  std::shared_ptr<VODAMeasurement> engine = engine_ ? engine_() : nullptr;
  if (engine) VOD_DCHECK_ON_QUEUE(engine->scheduler()->workerQueue());
  VODAScheduler::checkOnBackgroundThreadWithMethodName("setConditionalUserPropertyOnWorkerQueue");
  if (!engine || !engine->isEnabled() || !engine->database()) {
    VODALog(3, 11007, "Unable to set conditional user property. Rivudiza Analytics is disabled");
    return false;
  }
  if (!property) {
    VODALog(1, 11008,
            "Unable to set conditional user property on worker queue. Conditional user property is nil");
    return false;
  }
  VODADatabase& database = *engine->database();
  VODAConditionalUserProperty record = property->copy();
  const std::string loggableName = VODALoggableUserPropertyName(record.name);
  // Filled inside the transaction but written only after the commit, so a change that was rolled
  // back leaves no event behind.
  std::shared_ptr<VODAEvent> triggeredEvent;
  const bool committed = database.performTransaction([&] {
    Error error;
    std::optional<VODAConditionalUserProperty> saved =
        database.conditionalUserPropertyWithName(record.name, &error);
    // An empty result is not a failure in itself: when no record has this name, `saved` stays
    // empty and the property is handled as a new one.
    if (VODACallFailed(saved.has_value(), error)) {
      VODALog(1, 11009, "Unable to query conditional user property. Name, origin, error", loggableName,
              record.origin, error);
      return false;
    }
    if (saved && saved->origin != record.origin)
      VODALog(4, 11010,
              "Updating a conditional user property with different origin. Name, origin, saved origin",
              loggableName, record.origin, saved->origin);
    // Set only when this very call activates the property, so updating one that is already active
    // does not log its triggered event again.
    bool triggeredNow = false;
    if (saved && saved->active) {
      // A stored record that is already active keeps its origin, creation time and trigger
      // settings. What the caller sent for these is overwritten.
      record.origin = saved->origin;
      record.creationTimestamp = saved->creationTimestamp;
      record.triggerEventName = saved->triggerEventName;
      record.triggeredEvent = saved->triggeredEvent;
      record.triggerTimeout = saved->triggerTimeout;
    } else if (record.triggerEventName.empty()) {
      // With no event to wait for, activation counts from the creation time. A property created at
      // 100 gets a triggered time of 100, and its user attribute and triggered event carry 100 as
      // well, even if the block runs later.
      record.active = true;
      record.triggeredTimestamp = record.creationTimestamp;
      triggeredNow = true;
    }
    if (record.active) {
      std::shared_ptr<VODAUserAttribute> attribute =
          record.value ? VODAUserAttribute::initWithOrigin(record.origin, record.name, *record.value,
                                                           record.triggeredTimestamp)
                       : nullptr;
      Error attributeError;
      if (!attribute || !database.updateUserAttribute(attribute.get(), &attributeError)) {
        VODALog(1, 11011,
                "Unable to update user property from conditional user property. Name, origin, error",
                loggableName, record.origin, attributeError);
        return false; // the record must not say active without its property
      }
      VODALog(7, 11012, "User property updated. Name, origin", loggableName, record.origin);
      if (triggeredNow && record.triggeredEvent)
        triggeredEvent = eventFromTemplate(*record.triggeredEvent, record.origin, record.triggeredTimestamp);
    }
    if (saved && saved->active) {
      record.active = true;
      record.triggeredTimestamp = saved->triggeredTimestamp;
    }
    Error storeError;
    if (!database.updateConditionalUserProperty(&record, &storeError)) {
      VODALog(1, 11014, "Unable to insert user property from conditional user property. Name, origin, error",
              loggableName, record.origin, storeError);
      return false; // no property without the record that expires it
    }
    VODALog(7, 11013, "Conditional user property added. Name, origin", loggableName, record.origin);
    return true;
  });
  if (committed && triggeredEvent) engine->writeEventOnWorkerQueue(*triggeredEvent);
  return committed;
}

// Deletes the record and, if it was active, its user attribute in one transaction. Only the name
// and expired event of `property` steer the work; its origin is used just for logs.
bool VODAConditionalUserPropertyController::removeConditionalUserPropertyOnWorkerQueue(
    const VODAConditionalUserProperty* property) {
  std::shared_ptr<VODAMeasurement> engine = engine_ ? engine_() : nullptr;
  if (engine) VOD_DCHECK_ON_QUEUE(engine->scheduler()->workerQueue());
  VODAScheduler::checkOnBackgroundThreadWithMethodName("removeConditionalUserPropertyOnWorkerQueue:");
  if (!engine || !engine->isEnabled() || !engine->database()) {
    VODALog(3, 11015, "Unable to remove conditional user property. Rivudiza Analytics is disabled");
    return false;
  }
  if (!property) {
    VODALog(1, 11016,
            "Unable to remove conditional user property on worker queue. Conditional user property is nil");
    return false;
  }
  VODADatabase& database = *engine->database();
  const std::string loggableName = VODALoggableUserPropertyName(property->name);
  std::shared_ptr<VODAEvent> clearEvent;
  const bool committed = database.performTransaction([&] {
    Error error;
    std::optional<VODAConditionalUserProperty> saved =
        database.conditionalUserPropertyWithName(property->name, &error);
    if (VODACallFailed(saved.has_value(), error)) {
      VODALog(1, 11017,
              "Unable to remove conditional user property. Cannot query conditional user property. Name, "
              "origin, error",
              loggableName, property->origin, error);
      return false;
    }
    if (!saved) {
      VODALog(
          4, 11018,
          "Unable to remove conditional user property. Conditional user property doesn't exist. Name, origin",
          loggableName, property->origin);
      // Removing an unknown name counts as success, but no clear event is built, since nothing was
      // cleared.
      return true;
    }
    if (!database.deleteConditionalUserPropertyWithName(property->name, &error)) {
      VODALog(1, 11019,
              "Unable to remove conditional user property. Failed to execute the delete operation. Name, "
              "origin, error",
              loggableName, property->origin, error);
      return false;
    }
    // Only an active record has put an attribute in place, so for a waiting one the attribute
    // under that name is left alone. A false result ends the removal only if VODACallFailed sees
    // an error in it; an attribute that is merely absent does not block the removal.
    if (saved->active && !database.deleteUserAttributeWithName(property->name, &error) &&
        VODACallFailed(false, error)) {
      VODALog(1, 11020,
              "Unable to remove conditional user property. Failed to delete the user property. Name, origin, "
              "error",
              loggableName, property->origin, error);
      return false;
    }
    // The stored origin is used because a record made by
    // clearConditionalUserPropertyWithClearEvent has none of its own.
    if (property->expiredEvent) clearEvent = eventFromTemplate(*property->expiredEvent, saved->origin, now());
    return true;
  });
  if (committed && clearEvent) engine->writeEventOnWorkerQueue(*clearEvent);
  return committed;
}

// Runs the three steps in one transaction and returns the events to be written, without writing
// them. Returns nullopt for a nil event, a missing engine or database, or any failed step; an
// empty list means that the event caused nothing.
std::optional<VODAConditionalUserPropertyController::Events>
VODAConditionalUserPropertyController::processEventOnWorkerQueue(const VODAEvent* event) {
  if (std::shared_ptr<VODAMeasurement> engine = engine_ ? engine_() : nullptr)
    VOD_DCHECK_ON_QUEUE(engine->scheduler()->workerQueue());
  VODAScheduler::checkOnBackgroundThreadWithMethodName("processEventOnWorkerQueue:");
  if (!event) {
    VODALog(1, 10000, "Unable to process event for conditional user property. Event is nil");
    return std::nullopt;
  }
  std::shared_ptr<VODAMeasurement> engine = engine_ ? engine_() : nullptr;
  if (!engine || !engine->database()) return std::nullopt;
  Events timedOut, expired;
  std::optional<Events> triggered;
  const bool committed = engine->database()->performTransaction([&] {
    // The order matters: a record found to be timed out is deleted before the trigger lookup, so
    // this event can no longer activate it.
    if (!removeTimedOutCUPWithTimedOutEvents(timedOut)) return false;
    if (!removeExpiredCUPWithExpiredEvents(expired)) return false;
    triggered = updateConditionalUserPropertiesWithEventNameOnWorkerQueue(event->name());
    return triggered.has_value();
  });
  // Events gathered before a failing step are discarded with it, as the deletions they report were
  // undone. Past this line `triggered` holds a value, because the transaction commits only then.
  if (!committed) return std::nullopt;
  // Every event this event caused is written after it: time-outs, expiries, then triggers.
  Events caused = std::move(timedOut);
  // With one time-out, two expiries and one trigger, the result has four events: the time-out
  // first, the expiries second and third, the trigger last.
  caused.insert(caused.end(), expired.begin(), expired.end());
  caused.insert(caused.end(), triggered->begin(), triggered->end());
  return caused;
}

// Must run inside the caller's transaction: records are deleted one by one, and a failure part-way
// returns false with earlier deletions done and `events` partly filled.
bool VODAConditionalUserPropertyController::removeTimedOutCUPWithTimedOutEvents(Events& events) {
  std::shared_ptr<VODAMeasurement> engine = engine_ ? engine_() : nullptr;
  if (engine) VOD_DCHECK_ON_QUEUE(engine->scheduler()->workerQueue());
  VODAScheduler::checkOnBackgroundThreadWithMethodName("removeTimedOutCUPWithTimedOutEvents:");
  if (!engine || !engine->database()) return false;
  VODADatabase& database = *engine->database();
  Error error;
  std::optional<std::vector<VODAConditionalUserProperty>> records =
      database.timedOutConditionalUserProperties(&error);
  if (VODACallFailed(records.has_value(), error)) {
    VODALog(1, 10001, "Unable to fetch timed out conditional user properties. Error", error);
    return false;
  }
  for (const VODAConditionalUserProperty& record :
       records.value_or(std::vector<VODAConditionalUserProperty>{})) {
    const std::string loggableName = VODALoggableUserPropertyName(record.name);
    VODALog(7, 10002, "Conditional user property has timed out. Name", loggableName);
    if (!database.deleteConditionalUserPropertyWithName(record.name, &error)) {
      VODALog(7, 10003, "Unable to delete timed out condition user property. Name, error", loggableName,
              error);
      return false;
    }
    // Added only once the record is deleted. Unlike the expiry step, this one does not touch the
    // user attribute.
    collect(events, record.timedOutEvent, record.origin, now());
  }
  return true;
}

// Takes away both the user attribute and the record of each expired property. Like the time-out
// step it needs the caller's transaction, since a failure at the second delete would otherwise
// leave a record without its attribute.
bool VODAConditionalUserPropertyController::removeExpiredCUPWithExpiredEvents(Events& events) {
  std::shared_ptr<VODAMeasurement> engine = engine_ ? engine_() : nullptr;
  if (engine) VOD_DCHECK_ON_QUEUE(engine->scheduler()->workerQueue());
  VODAScheduler::checkOnBackgroundThreadWithMethodName("removeExpiredCUPWithExpiredEvents:");
  if (!engine || !engine->database()) return false;
  VODADatabase& database = *engine->database();
  Error error;
  std::optional<std::vector<VODAConditionalUserProperty>> records =
      database.expiredConditionalUserProperties(&error);
  if (VODACallFailed(records.has_value(), error)) {
    VODALog(1, 10004, "Unable to fetch expired conditional user properties. Error", error);
    return false;
  }
  for (const VODAConditionalUserProperty& record :
       records.value_or(std::vector<VODAConditionalUserProperty>{})) {
    const std::string loggableName = VODALoggableUserPropertyName(record.name);
    const std::string expiredName =
        record.expiredEvent ? VODALoggableEventName(record.expiredEvent->name()) : "(nil)";
    VODALog(7, 10005, "Conditional user property has expired. Name, expired event", loggableName,
            expiredName);
    // An attribute that is already gone is accepted, so the record can still be deleted instead of
    // coming up as expired at each later event.
    if (!database.deleteUserAttributeWithName(record.name, &error) && VODACallFailed(false, error)) {
      VODALog(1, 10006,
              "Unable to remove conditional user property. Failed to delete the user property. Name, origin, "
              "error",
              loggableName, record.origin, error);
      return false;
    }
    if (!database.deleteConditionalUserPropertyWithName(record.name, &error)) {
      VODALog(7, 10007, "Unable to delete expired condition user property. Name, error", loggableName, error);
      return false;
    }
    collect(events, record.expiredEvent, record.origin, now());
  }
  return true;
}

// Activates the records that the database returns for `eventName`. An empty list means that none
// was waiting, while nullopt means failure and makes the caller roll back, including the records
// activated earlier in the loop.
std::optional<VODAConditionalUserPropertyController::Events>
VODAConditionalUserPropertyController::updateConditionalUserPropertiesWithEventNameOnWorkerQueue(
    std::string_view eventName) {
  std::shared_ptr<VODAMeasurement> engine = engine_ ? engine_() : nullptr;
  if (engine) VOD_DCHECK_ON_QUEUE(engine->scheduler()->workerQueue());
  VODAScheduler::checkOnBackgroundThreadWithMethodName(
      "updateConditionalUserPropertiesBasedOnEventNameOnWorkerQueue:");
  if (!engine || !engine->database()) return std::nullopt;
  VODADatabase& database = *engine->database();
  Error error;
  std::optional<std::vector<VODAConditionalUserProperty>> records =
      database.triggeredConditionalUserProperties(eventName, &error);
  if (VODACallFailed(records.has_value(), error)) {
    VODALog(1, 10008, "Unable to fetch triggering conditional user properties. Event name, error",
            VODALoggableEventName(eventName), error);
    return std::nullopt;
  }
  Events events;
  // value_or hands out a copy, so the changes made to `record` below reach storage only through
  // updateConditionalUserProperty.
  for (VODAConditionalUserProperty& record : records.value_or(std::vector<VODAConditionalUserProperty>{})) {
    // Read once per record so that the attribute, the triggered event and the stored triggered
    // time agree: if the clock says 500 here, all three say 500.
    const double triggeredAt = now();
    const std::string loggableName = VODALoggableUserPropertyName(record.name);
    std::shared_ptr<VODAUserAttribute> attribute =
        record.value
            ? VODAUserAttribute::initWithOrigin(record.origin, record.name, *record.value, triggeredAt)
            : nullptr;
    Error attributeError;
    // A record without a value yields no attribute and ends the step just like a failed write.
    // Past this check the value is known to be present, which the log below relies on.
    if (!attribute || !database.updateUserAttribute(attribute.get(), &attributeError)) {
      VODALog(1, 10009, "Unable to update user property from conditional user property. Name, origin, error",
              loggableName, record.origin, attributeError);
      return std::nullopt; // a record marked triggered must have its property
    }
    VODALog(7, 10010, "User property updated. Name, origin, value", loggableName, record.origin,
            record.value->description());
    collect(events, record.triggeredEvent, record.origin, triggeredAt);
    // Once stored as active, the record keeps its origin and trigger settings when
    // setConditionalUserPropertyOnWorkerQueue updates it, and its removal also deletes the
    // attribute.
    record.active = true;
    record.triggeredTimestamp = triggeredAt;
    Error storeError;
    if (!database.updateConditionalUserProperty(&record, &storeError)) {
      VODALog(1, 10011, "Unable to update conditional user property. Name, origin, error", loggableName,
              record.origin, storeError);
      return std::nullopt;
    }
  }
  return events;
}

} // namespace vod
