/*
 * Takes one event through up to three database transactions on the worker queue: lifetime value,
 * daily counts, then the raw event row. Each runs only after the one before it has committed, so a
 * later failure or drop does not undo an earlier step. The daily counts step decides, through
 * WriteFlags, whether the event is dropped and whether its row is marked real-time; the raw event
 * step acts on that mark. The event itself is changed on the way, since its conversion, real-time
 * and debug marks are settled before it is stored.
 */
#include "analytics/engine/VODAEventWriter.h"

#include "analytics/engine/VODARemoteConfig.h"
#include "analytics/engine/VODAScheduler.h"
#include "analytics/model/VODAAEU.h"
#include "analytics/model/VODAErrors.h"
#include "analytics/model/VODAEvent.h"
#include "analytics/model/VODAKeychainWrapper.h"
#include "analytics/model/VODANameTables.h"
#include "analytics/model/VODAUtilities.h"
#include "analytics/monitor/VODALog.h"
#include "analytics/storage/VODADatabase.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DispatchQueue.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace vod {
namespace {

bool isPurchaseEvent(std::string_view name) {
  return name == "_iap" || name == "ecommerce_purchase";
}

// The purchase names plus "_f". Being a conversion does not lift the real-time limit by itself:
// "ecommerce_purchase" is listed here yet stays subject to it outside debug mode.
bool isConversionName(std::string_view name) {
  return name == "ecommerce_purchase" || name == "_f" || name == "_iap";
}

// Whether the daily real-time limit applies: not in debug mode, not to in-app purchases and first
// opens.
bool isSubjectToRealtimeLimit(std::string_view name) {
  return !VODAIsDebugModeEnabled() && name != "_iap" && name != "_f";
}

// Only for the log line about too many errors; empty when "_err" is absent or not an integer.
std::string errorParameter(const VODAEvent& event) {
  const VODAValue* value = event.parameters().find("_err");
  return value && value->isInt64() ? std::to_string(value->int64Value()) : std::string();
}

} // namespace

VODAEventWriter::VODAEventWriter(Dependencies dependencies) : deps_(std::move(dependencies)) {}

// Days are counted from the persisted midnight offset, not from GMT midnight. With an offset of
// 3600, a time of 89999 is still day 0 and 90000 starts day 1. Rounding down keeps times before
// the offset apart: 3599 gives day -1, where a plain cast would give 0.
int32_t VODAEventWriter::dayIndexAt(double now) const {
  return static_cast<int32_t>(std::floor((now - deps_.persisted->midnightOffset()) / 86400.0));
}

bool VODAEventWriter::writeEventOnWorkerQueue(VODAEvent& event) {
  VOD_DCHECK_ON_QUEUE(deps_.workerQueue);
  VODAScheduler::checkOnBackgroundThreadWithMethodName("writeEventOnWorkerQueue:");
  const std::string& name = event.name();
  // The debug lines of every event: their parameters are put into words only when they print.
  if (VODAWouldReport(7)) {
    VODALog(7, 23051, "Logging event: origin, name, params", event.origin(), VODALoggableEventName(name),
            VODALoggableParameters(event.parameters()));
  }

  VODARemoteConfig& settings = *deps_.remoteConfig;
  if (settings.isEventBlacklisted(name)) {
    VODALog(4, 23052, "Rejected event. Contact Rivudiza Support for more information. Event name",
            VODALoggableEventName(name));
    // A rejected error event does not raise a further error event, and neither blacklist setting
    // may be on for one to be raised.
    if (!settings.blacklistInternal() && !settings.blacklistPublic() && !VODAIsErrorEvent(event))
      VODALogErrorEventWithValue(11, name, 40, std::nullopt);
    return false;
  }
  // Must come before the daily counts step, which reads the mark to choose real-time treatment. A
  // mark the event already carries is left as it is for other names.
  if (isConversionName(name)) event.setConversion(true);

  if (!deps_.database->performTransaction([&] { return writeEventLifetimeValueTransaction(event); }))
    return false;
  WriteFlags flags;
  bool isPublic = VODAIsPublicName(name);
  if (!deps_.database->performTransaction(
          [&] { return writeEventDailyCountsTransaction(event, isPublic, flags); }))
    return false;
  // The drop is acted on here and not inside the transaction, because returning false there would
  // roll back the counters that record the dropped event.
  if (flags.dropped) {
    VODALog(7, 23062, "Event dropped. Event name, event params", VODALoggableEventName(name),
            VODALoggableParameters(event.parameters()));
    return false;
  }
  return deps_.database->performTransaction([&] { return writeEventRawEventTransaction(event, flags); });
}

bool VODAEventWriter::writeEventLifetimeValueTransaction(const VODAEvent& event) {
  // True means "nothing stands in the way", so events that are not purchases, and writers without
  // a recorder, pass straight on. Only a recorder that fails stops the write.
  if (!isPurchaseEvent(event.name()) || !deps_.lifetimeValueRecorder) return true;
  if (deps_.lifetimeValueRecorder(*deps_.database, event)) return true;
  const VODAValue* currency = event.parameters().find("currency");
  const VODAValue* value = event.parameters().find("value");
  VODALog(1, 23053, "Cannot record lifetime value of event. Name, currency code, transaction value",
          VODALoggableEventName(event.name()),
          currency && currency->isString() ? *currency->stringValue() : std::string(),
          value ? value->description() : std::string());
  return false;
}

// Checks the limits in the order all, error, public; the first one reached drops the event and the
// later checks are skipped. A drop still returns true so that the new counters are committed;
// false is kept for a failed read or update.
bool VODAEventWriter::writeEventDailyCountsTransaction(VODAEvent& event, bool isPublic, WriteFlags& flags) {
  VODARemoteConfig& settings = *deps_.remoteConfig;
  const std::string& name = event.name();
  Error error;
  std::optional<VODADailyCounts> counts = deps_.database->dailyCounts(&error);
  if (!counts) {
    VODALog(1, 23054, "Data loss. Unable to query daily event counts. Error", error);
    return false;
  }
  // The limits compare the counters as read, before this event is counted.
  const VODADailyCounts before = *counts;
  bool isError = VODAIsErrorEvent(event);
  bool droppedOverAll = false;

  // Widened to 64 bits before subtracting. The limit is the number of events let through: with a
  // limit of 500, a count of 499 gives -1 and passes, while 500 gives 0 and drops. The log line
  // appears at 0, 1000, 2000 and so on over the limit, not for every dropped event.
  int64_t overAll = int64_t{before.allEventsCount()} - settings.maxEventsPerDay();
  if (overAll >= 0) {
    flags.dropped = droppedOverAll = true;
    if (overAll % 1000 == 0)
      VODALog(1, 23055, "Data loss. Too many events logged. Name, limit", VODALoggableEventName(name),
              settings.maxEventsPerDay());
  }
  if (!flags.dropped && isError) {
    int64_t over = int64_t{before.errorEventsCount()} - settings.maxErrorEventsPerDay();
    if (over >= 0) {
      flags.dropped = true;
      if (over % 1000 == 0)
        VODALog(1, 23056, "Too many error events logged. Error code, limit", errorParameter(event),
                settings.maxErrorEventsPerDay());
    }
  }
  if (!flags.dropped && isPublic) {
    int64_t over = int64_t{before.publicEventsCount()} - settings.maxPublicEventsPerDay();
    if (over >= 0) {
      flags.dropped = true;
      if (over % 1000 == 0)
        VODALog(1, 23057, "Data loss. Too many public events logged. Name, limit",
                VODALoggableEventName(name), settings.maxPublicEventsPerDay());
      // Raised for each event dropped by the public limit, unlike the log line above, which is
      // thinned out.
      VODALogErrorEvent(16);
    }
  }

  int32_t today = dayIndexAt(Clock::shared()->now());
  if (isError) {
    counts->incrementErrorEventsCountForCurrentDay(today);
  } else {
    counts->incrementCountsForCurrentDay(today, isPublic, false);
  }
  // An event dropped by the error or public limit is taken back out of the overall count, so it
  // does not use up the allowance of other events. One dropped by the overall limit stays counted.
  if (flags.dropped && !droppedOverAll) counts->decrementAllEventsCount();

  // A conversion is marked real-time while the allowance lasts, or regardless of it when exempt.
  // With the allowance used up and debug mode off, "_iap" is still marked but "ecommerce_purchase"
  // is not.
  if (event.isConversion() || settings.isEventCustomConversion(name)) {
    if (before.realtimeCount() < settings.maxRealtimeEventCountPerDay()) {
      flags.markRealtime = true;
      VODALog(7, 23058,
              "Conversion event is under real-time daily limit. Marking the event as "
              "real-time. Event name, parameters",
              VODALoggableEventName(name), VODALoggableParameters(event.parameters()));
    }
    if (!isSubjectToRealtimeLimit(name)) {
      flags.markRealtime = true;
      VODALog(7, 23059,
              "Conversion event is not subject to real-time daily limit. Marking the event as "
              "real-time. Event name, parameters",
              VODALoggableEventName(name), VODALoggableParameters(event.parameters()));
    }
  }
  // An event that asked for real-time loses the mark once the allowance is used up. This cannot
  // contradict the block above, which marks a limited event only while the count is below the same
  // limit.
  if (event.isRealtime() && isSubjectToRealtimeLimit(name) &&
      before.realtimeCount() >= settings.maxRealtimeEventCountPerDay()) {
    event.setRealtime(false);
    VODALog(4, 23060, "Too many real-time events. Event is no longer real-time. Event name, parameters",
            VODALoggableEventName(name), VODALoggableParameters(event.parameters()));
  }
  // Has to run before the check below, so that debug mode's real-time mark also reaches the flag
  // stored with the row.
  maybeAddDebugAndRealtimeParameters(event);
  if (event.isRealtime()) flags.markRealtime = true;

  Error updateError;
  if (!deps_.database->updateDailyCounts(&*counts, &updateError)) {
    VODALog(1, 23061, "Data loss. Unable to update daily event counts. Name, error",
            VODALoggableEventName(name), updateError);
    return false;
  }
  return true;
}

void VODAEventWriter::maybeAddDebugAndRealtimeParameters(VODAEvent& event) const {
  if (!VODAIsDebugModeEnabled()) return;
  event.setRealtime(true);
  event.setDebug(true);
  VODALog(7, 23073, "Debug mode is enabled. Marking event as debug and real-time. Event name, parameters",
          VODALoggableEventName(event.name()), VODALoggableParameters(event.parameters()));
}

// Makes sure the name has an aggregates row, stores the metadata, makes room, then inserts the
// event. Returning false at any point also undoes the rows written before it, so a new name gets
// no aggregates row without its event.
bool VODAEventWriter::writeEventRawEventTransaction(const VODAEvent& event, const WriteFlags& flags) {
  VODADatabase& database = *deps_.database;
  const std::string& name = event.name();
  Error error;
  std::shared_ptr<VODAEventAggregates> aggregates = database.eventAggregatesWithName(name, &error);
  // A null result without an error means the name has not been seen before, which is handled
  // below; only a reported error ends the write.
  if (VODACallFailed(aggregates != nullptr, error)) {
    VODALog(1, 23063, "Unable to query event aggregates. Name, error", VODALoggableEventName(name), error);
    return false;
  }
  if (!aggregates) {
    // The limit is on distinct public names, so it is checked only for a name without aggregates;
    // names already known keep being accepted after it is reached. The count is taken before the
    // new row is added, so reaching the maximum is already enough to refuse.
    if (VODAIsPublicName(name)) {
      Error countError;
      std::optional<Value> count = database.publicEventCount(&countError);
      if (VODACallFailed(count.has_value(), countError)) {
        VODALog(1, 23064, "Unable to query event count. Error", countError);
        return false;
      }
      if (count && count->isNumber() && count->asInt64() >= kVODAMaxPublicEventNames) {
        VODALog(1, 23065, "Unable to set event. Reached limit on set events. Name",
                VODALoggableEventName(name));
        VODALogErrorEvent(8);
        return false;
      }
    }
    // A new name starts with zeroed aggregates; this step adds the row but does not count the
    // event in it.
    std::shared_ptr<VODAEventAggregates> fresh = VODAEventAggregates::initWithName(name, 0, 0, 0.0);
    Error updateError;
    if (!fresh || !database.updateEventAggregates(fresh.get(), &updateError)) {
      VODALog(1, 23066, "Data loss. Cannot record event aggregates. Error", updateError);
      return false;
    }
  }

  Error attributesError;
  auto attributes = database.userAttributesIncludingInternal(true, &attributesError);
  if (VODACallFailed(attributes.has_value(), attributesError)) {
    VODALog(1, 23067, "Data loss. Cannot query user properties. Error", attributesError);
    return false;
  }
  // The user properties are read first because the builder puts them into the metadata; when none
  // came back without an error, it gets an empty list. A null result from the builder leaves the
  // fingerprint empty and ends the write below.
  std::shared_ptr<VODAPBMeasurementBundle> metadata =
      deps_.metadataBuilder(attributes ? *attributes : std::vector<std::shared_ptr<VODAUserAttribute>>{});
  Error metadataError;
  // Encoded and fingerprinted once: the fingerprint the metadata row is stored under is the event's.
  std::optional<int64_t> fingerprint =
      metadata ? database.insertIfNotExistsEncodedRawEventMetadata(metadata->protoBuffer(), &metadataError)
               : std::nullopt;
  if (!fingerprint) {
    VODALog(1, 23068, "Data loss. Cannot record event metadata. Error", metadataError);
    return false;
  }

  Error limitError;
  // Older rows are cleared before the insert, so the event being written is not among those
  // deleted.
  std::optional<int64_t> deleted = database.deleteRawEventsOverAbsoluteLimit(&limitError);
  if (VODACallFailed(deleted.has_value(), limitError)) {
    VODALog(1, 23069, "Data loss. Unable to check raw event storage limit. Error", limitError);
    return false;
  }
  if (deleted && *deleted > 0)
    VODALog(4, 23070, "Data loss. Too many events stored on disk. Deleted count", *deleted);

  Error insertError;
  if (!database.insertRawEvent(&event, *fingerprint, flags.markRealtime, &insertError)) {
    VODALog(1, 23071, "Data loss. Cannot record raw event. Error", insertError);
    return false;
  }
  // Comes after the insert has succeeded, so a first open whose row could not be stored is not
  // counted.
  if (name == "_f") countFirstOpen();
  if (VODAWouldReport(7)) {
    VODALog(7, 23072, "Event logged. Event name, event params", VODALoggableEventName(name),
            VODALoggableParameters(event.parameters()));
  }
  return true;
}

// Raises the count kept in the keychain by one. A stored "3" becomes "4"; a missing, unreadable,
// zero or negative value restarts at "1". The largest 64-bit value is written back unchanged
// instead of overflowing.
void VODAEventWriter::countFirstOpen() {
  int64_t count = 0;
  if (std::optional<std::string> stored = VODAKeychainWrapper::keychainValueWithIdentifier(
          kVODAPreviousFirstOpenCountKey, deps_.bundleIdentifier, deps_.keychain)) {
    int64_t parsed = 0;
    auto [end, ec] = std::from_chars(stored->data(), stored->data() + stored->size(), parsed);
    if (ec == std::errc() && parsed >= 1) count = parsed;
  }
  if (count < std::numeric_limits<int64_t>::max()) ++count;
  VODAKeychainWrapper::upsertKeychainValue(std::to_string(count), kVODAPreviousFirstOpenCountKey,
                                           deps_.bundleIdentifier, deps_.keychain);
}

} // namespace vod
