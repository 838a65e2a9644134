#include "analytics/engine/VODABundler.h"

#include "analytics/engine/VODAAudienceEvaluation.h"
#include "analytics/engine/VODAPersistedConfig.h"
#include "analytics/engine/VODARemoteConfig.h"
#include "analytics/engine/VODAScheduler.h"
#include "analytics/model/VODAAEU.h"
#include "analytics/model/VODAErrors.h"
#include "analytics/model/VODAEvent.h"
#include "analytics/model/VODANameTables.h"
#include "analytics/monitor/VODALog.h"
#include "analytics/monitor/VODAMonitor.h"
#include "analytics/storage/VODADatabase.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DispatchQueue.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vod {
namespace {

bool isPublicName(const std::string& name) {
  return !name.empty() && name[0] != '_';
}

// Holds the audience evaluator inside one bundle for as long as it lives.
class AudienceBundleScope {
 public:
  explicit AudienceBundleScope(VODAAudienceEvaluation& audience) : audience_(audience) {
    audience_.beginBundle();
  }
  ~AudienceBundleScope() { audience_.endBundle(); }
  AudienceBundleScope(const AudienceBundleScope&) = delete;
  AudienceBundleScope& operator=(const AudienceBundleScope&) = delete;

 private:
  VODAAudienceEvaluation& audience_;
};

// The byte length of the event's encoded message (as protoEvent()'s encoder gives it).
std::optional<int64_t> encodedSize(const VODAEvent& event) {
  std::optional<Bytes> bytes = event.encodedProtoEvent();
  if (!bytes) bytes = event.protoEvent()->protoBuffer();
  if (!bytes) return std::nullopt;
  return static_cast<int64_t>(bytes->size());
}

// The events' encoded messages, or nullopt when any does not encode directly: the bundle is then
// built from the messages, whose encoder reports the failure.
std::optional<std::vector<Bytes>> encodedForms(const std::vector<std::shared_ptr<VODAEvent>>& events) {
  std::vector<Bytes> forms;
  forms.reserve(events.size());
  for (const auto& event : events) {
    std::optional<Bytes> bytes = event->encodedProtoEvent();
    if (!bytes) return std::nullopt;
    forms.push_back(std::move(*bytes));
  }
  return forms;
}

// The clock hour of a time in seconds: floor(seconds) / 3600, truncated toward zero, in 64 bits, so
// that times from 2038 on keep their hours; times beyond the 64-bit range share its end hours.
int64_t hourNumber(double seconds) {
  constexpr double kBeyond = 9223372036854775808.0; // 2^63
  const double whole = std::floor(seconds);
  if (std::isnan(whole)) return 0;
  if (whole >= kBeyond) return std::numeric_limits<int64_t>::max() / 3600;
  if (whole < -kBeyond) return std::numeric_limits<int64_t>::min() / 3600;
  return static_cast<int64_t>(whole) / 3600;
}

// What the event filter has accepted so far.
struct RunState {
  bool started = false;
  int64_t hour = -1;
  int64_t lastRowID = -1;
  int64_t totalBytes = 0;
};

// The raw events of one bundle, as read and decoded, and the last row of the run they were taken
// from (0 when none was taken): the rows up to it go once the bundle is stored.
struct RawEventRun {
  std::vector<std::shared_ptr<VODARawEventData>> events;
  int64_t lastRowID = 0;
};

// The fingerprint of the next metadata that has raw events. nullopt both when there is none and,
// after logging 23095, when the query failed; `failed` tells the two apart.
std::optional<int64_t> nextFingerprintToBundle(VODADatabase& db, bool& failed) {
  Error error;
  std::optional<int64_t> next = db.nextMetadataFingerprintToProcess(&error);
  failed = !next && VODAIsErrorSet(error);
  if (failed) VODALog(1, 23095, "Unable to fetch next event metadata. Error", error);
  return next;
}

// Reads the run of raw events of `fingerprint` that one bundle takes: a gap-free run of one clock
// hour, bounded in count and bytes. The first row is always taken, so a single event at or above
// the size limit cannot stall bundling. False (23097) when the read failed.
bool readRawEventRun(VODADatabase& db, const VODARemoteConfig& settings, int64_t fingerprint,
                     RawEventRun& taken) {
  const int64_t maxEvents = settings.uploadMaxEventsPerBundle();
  const int64_t maxBytes = settings.uploadMaxSizeLimitBytes();
  RunState run;
  // Each row is decoded once: the filter judges the decoded event and the accepted ones are kept.
  auto filter = [&](size_t position, int64_t rowID, const std::shared_ptr<VODARawEventData>& raw,
                    const Error& decodeError) {
    if (position > 0 && static_cast<int64_t>(position) >= maxEvents) return false;
    if (run.started && rowID != run.lastRowID + 1) return false;
    if (!raw) {
      // Dropped with the run it stands in, so that it does not come back at every bundling.
      VODALog(4, 23096, "Failed to bundle raw event. Error", decodeError);
      if (!run.started && rowID < 0) return false;
      run.started = true;
      run.lastRowID = rowID;
      return true;
    }
    const int64_t hour = hourNumber(raw->rawEvent()->timestamp());
    if (run.hour != -1 && hour != run.hour) return false;
    std::optional<int64_t> size = encodedSize(*raw->rawEvent());
    if (!size) size = 0;
    if (run.started && run.totalBytes + *size >= maxBytes) return false;
    run.started = true;
    run.hour = hour;
    run.totalBytes += *size;
    run.lastRowID = raw->rowID();
    return true;
  };

  Error readError;
  auto rows = db.decodedRawEventsWithMetadataFingerprint(fingerprint, &readError, filter);
  if (!rows && VODAIsErrorSet(readError)) {
    VODALog(1, 23097, "Inconsistent state, raw event is expected. Error", readError);
    return false;
  }
  if (rows) taken.events = std::move(*rows);
  taken.lastRowID = run.lastRowID > 0 ? run.lastRowID : 0;
  return true;
}

// The bundle message of `fingerprint`'s shared metadata; nullptr (23098) when it cannot be read.
std::shared_ptr<VODAPBMeasurementBundle> queryBundleMetadata(VODADatabase& db, int64_t fingerprint) {
  Error metadataError;
  std::shared_ptr<VODAPBMeasurementBundle> bundle =
      db.queryRawEventsMetadataWithFingerprint(fingerprint, &metadataError);
  if (!bundle)
    VODALog(1, 23098, "Unable to fetch event metadata. Metadata fingerprint, error", fingerprint,
            metadataError);
  return bundle;
}

// Drops the events whose names the server blocks, logging each (23099).
void dropBlockedEvents(const VODARemoteConfig& settings,
                       std::vector<std::shared_ptr<VODARawEventData>>& events) {
  std::erase_if(events, [&](const std::shared_ptr<VODARawEventData>& raw) {
    const std::string& name = raw->rawEvent()->name();
    if (!settings.isEventBlacklisted(name)) return false;
    VODALog(4, 23099, "Rejected event. Contact Rivudiza Support for more information. Event name",
            VODALoggableEventName(name));
    return true;
  });
}

// The earliest and latest times of the events.
struct TimeSpan {
  double smallest = std::numeric_limits<double>::max();
  double largest = std::numeric_limits<double>::min();
};

// Sets the bundle's start and end times from its events' times, and answers them.
TimeSpan stampBundleTimes(VODAPBMeasurementBundle& bundle,
                          const std::vector<std::shared_ptr<VODARawEventData>>& events) {
  TimeSpan span;
  for (const auto& raw : events) {
    span.smallest = std::min(span.smallest, raw->rawEvent()->timestamp());
    span.largest = std::max(span.largest, raw->rawEvent()->timestamp());
  }
  NANOSetInt64(&bundle, VODAPBMeasurementBundle::start_timestamp_millis,
               static_cast<int64_t>(span.smallest * 1000.0));
  NANOSetInt64(&bundle, VODAPBMeasurementBundle::end_timestamp_millis,
               static_cast<int64_t>(span.largest * 1000.0));
  return span;
}

// The daily counts as the bundle's events leave them. Inside the transaction nothing but the events'
// loop changes them, so they are read once and written once after the last event that changed them.
struct DailyTally {
  VODADailyCounts counts;
  std::optional<std::string> changedBy; // the name of the last event that changed them
};

// The daily counts before the bundle's events; nullopt (23101) when they cannot be read.
std::optional<DailyTally> readDailyTally(VODADatabase& db) {
  Error countsError;
  std::optional<VODADailyCounts> counts = db.dailyCounts(&countsError);
  if (!counts) {
    VODALog(1, 23101, "Failed to query daily event counts. Error", countsError);
    return std::nullopt;
  }
  return DailyTally{*counts, std::nullopt};
}

// Holds an event to the daily conversion and real-time limits: a custom conversion is marked; a
// public conversion over its limit is one no more; a real-time or conversion event is real-time
// while under the real-time limit (in debug mode, and for "_iap" and "_f", always). True when the
// counts changed.
bool capToDailyLimits(const VODARemoteConfig& settings, VODAEvent& event, VODADailyCounts& counts,
                      int32_t today, bool debugMode) {
  const std::string& name = event.name();
  if (settings.isEventCustomConversion(name)) event.setConversion(true);

  bool saveCounts = false;
  if (event.isConversion() && isPublicName(name)) {
    if (counts.conversionsCount() >= settings.maxConversionsPerDay()) {
      event.setConversion(false);
      VODALog(4, 23102, "Too many conversion events. Not logging event as conversion. Name, limit",
              VODALoggableEventName(name), settings.maxConversionsPerDay());
    } else {
      counts.incrementCountsForCurrentDay(today, false, true);
      saveCounts = true;
    }
  }
  if (event.isRealtime() || event.isConversion()) {
    bool limited = !debugMode && name != "_iap" && name != "_f";
    if (limited) {
      if (counts.realtimeCount() >= settings.maxRealtimeEventCountPerDay()) {
        event.setRealtime(false);
        VODALog(4, 23104,
                "Number of real-time events is over the real-time event count daily limit. "
                "Event is no longer real-time. Event name, parameters",
                VODALoggableEventName(name), VODALoggableParameters(event.parameters()));
      } else {
        counts.incrementRealtimeCountsForCurrentDay(today);
        event.setRealtime(true);
        VODALog(7, 23103,
                "Event is under real-time event count daily limit. Marking the event as "
                "real-time. Event name, parameters",
                VODALoggableEventName(name), VODALoggableParameters(event.parameters()));
        saveCounts = true;
      }
    } else {
      event.setRealtime(true);
      VODALog(7, 23105,
              "Event is not subject to real-time event count daily limit. Marking an event "
              "as real-time. Event name, parameters",
              VODALoggableEventName(name), VODALoggableParameters(event.parameters()));
    }
  }
  return saveCounts;
}

// Each name's aggregates as the bundle's events leave them: read once, at the name's first event,
// and then carried on from what was written for it. They are written at that first event (where a
// full table refuses a new name) and, when later events advanced them, once more after the last.
class AggregatesTally {
 public:
  // Advances the aggregates of the event's name by this event, and sets the event's previous time
  // from them; writes them at the name's first event. nullptr, with `failed` false, when no
  // aggregates could be made; `failed` true after logging (23107, 23108) when a query or a write
  // failed.
  std::shared_ptr<VODAEventAggregates> advance(VODADatabase& db, VODAEvent& event, bool& failed) {
    failed = false;
    const std::string& name = event.name();
    std::shared_ptr<VODAEventAggregates> aggregates;
    const auto known = written_.find(name);
    const bool seen = known != written_.end();
    if (seen) {
      aggregates = known->second.aggregates;
    } else {
      Error aggregatesError;
      aggregates = db.eventAggregatesWithName(name, &aggregatesError);
      if (!aggregates && VODAIsErrorSet(aggregatesError)) {
        VODALog(1, 23107, "Failed to query event aggregates. Name, error", VODALoggableEventName(name),
                aggregatesError);
        failed = true;
        return nullptr;
      }
    }
    if (aggregates) {
      // The event is this bundling's own: its previous time is set in place of a copy.
      event.setPreviousTimestamp(aggregates->lastFireTimestamp());
      aggregates->incrementCurrentBundleCount();
      aggregates->incrementLifetimeCount();
      aggregates->setLastFireTimestamp(event.timestamp());
    } else {
      aggregates = VODAEventAggregates::initWithName(name, 1, 1, event.timestamp());
    }
    if (!aggregates) return nullptr;
    if (seen) {
      known->second.advanced = true;
    } else {
      Error writeError;
      if (!db.updateEventAggregates(aggregates.get(), &writeError)) {
        VODALog(1, 23108, "Failed to update event aggregates. Error", writeError);
        failed = true;
        return nullptr;
      }
      written_[name] = Written{aggregates};
      writtenOrder_.push_back(name);
    }
    return aggregates;
  }

  // Writes, in the order of their names' first events, the aggregates that changed since they were
  // written. False (23108) when a write failed.
  bool writeAdvanced(VODADatabase& db) {
    for (const std::string& name : writtenOrder_) {
      const Written& entry = written_[name];
      if (!entry.advanced) continue;
      Error writeError;
      if (!db.updateEventAggregates(entry.aggregates.get(), &writeError)) {
        VODALog(1, 23108, "Failed to update event aggregates. Error", writeError);
        return false;
      }
    }
    return true;
  }

 private:
  struct Written {
    std::shared_ptr<VODAEventAggregates> aggregates;
    bool advanced = false; // changed since written
  };
  std::unordered_map<std::string, Written> written_;
  std::vector<std::string> writtenOrder_;
};

// Writes the daily counts when an event changed them. False (23106) when the write failed.
bool writeDailyTally(VODADatabase& db, DailyTally& tally) {
  if (!tally.changedBy) return true;
  Error updateError;
  if (!db.updateDailyCounts(&tally.counts, &updateError)) {
    VODALog(1, 23106, "Failed to update daily event counts. Name, error",
            VODALoggableEventName(*tally.changedBy), updateError);
    return false;
  }
  return true;
}

// The events as the bundle carries them, and whether any of them is real-time.
struct BundledEvents {
  std::vector<std::shared_ptr<VODAEvent>> events;
  bool realtime = false;
};

// Puts the events into the bundle. Their encoded forms, when every event has one, are answered to
// go into the bundle's bytes beside its message (the message's event list is left empty then);
// otherwise the bundle carries the events' messages and nullopt is answered.
std::optional<std::vector<Bytes>> attachEvents(VODAPBMeasurementBundle& bundle,
                                               const std::vector<std::shared_ptr<VODAEvent>>& events) {
  std::optional<std::vector<Bytes>> encodedEvents = encodedForms(events);
  if (encodedEvents) {
    NANOClearField(&bundle, VODAPBMeasurementBundle::events);
  } else {
    std::vector<std::shared_ptr<VODAPBEvent>> protos;
    protos.reserve(events.size());
    for (const auto& event : events) protos.push_back(event->protoEvent());
    NANOSetArray(&bundle, VODAPBMeasurementBundle::events, protos);
  }
  return encodedEvents;
}

// Gives the bundle the previous bundle's times and the next sequence number from the app metadata,
// and records this bundle's times and number there. The updated metadata; nullptr (23111, 23112)
// when it could not be read or written.
std::shared_ptr<VODAAppMetadata> advanceBundleSequence(VODADatabase& db, VODAPBMeasurementBundle& bundle,
                                                       const TimeSpan& span) {
  Error appError;
  std::shared_ptr<VODAAppMetadata> app = db.queryAppMetadata(&appError);
  if (!app) {
    VODALog(1, 23111, "Unable to fetch app metadata for bundling events. Error", appError);
    return nullptr;
  }
  if (app->lastBundleEndTimestamp() > 0) {
    NANOSetInt64(&bundle, VODAPBMeasurementBundle::previous_bundle_end_timestamp_millis,
                 static_cast<int64_t>(app->lastBundleEndTimestamp() * 1000.0));
  }
  if (app->lastBundleStartTimestamp() > 0) {
    NANOSetInt64(&bundle, VODAPBMeasurementBundle::previous_bundle_start_timestamp_millis,
                 static_cast<int64_t>(app->lastBundleStartTimestamp() * 1000.0));
  } else if (app->lastBundleEndTimestamp() > 0) {
    NANOSetInt64(&bundle, VODAPBMeasurementBundle::previous_bundle_start_timestamp_millis,
                 static_cast<int64_t>(app->lastBundleEndTimestamp() * 1000.0));
  }
  app->incrementLastBundleIndex();
  app->setLastBundleStartTimestamp(span.smallest);
  app->setLastBundleEndTimestamp(span.largest);
  NANOSetInt32(&bundle, VODAPBMeasurementBundle::bundle_sequential_index, app->lastBundleIndex());
  Error appUpdateError;
  if (!db.updateAppMetadata(app.get(), &appUpdateError)) {
    VODALog(1, 23112, "Unable to update the app metadata. Error", appUpdateError);
    return nullptr;
  }
  return app;
}

// Puts the audience evaluation's results into the bundle. False (23113) when they cannot be read.
bool attachAudienceResults(VODAAudienceEvaluation& audience, VODAPBMeasurementBundle& bundle) {
  std::optional<VODAAudienceEvaluation::Results> results = audience.resultsForBundling();
  if (!results) {
    VODALog(1, 23113, "Unable to read audience evaluation results");
    return false;
  }
  if (!results->empty())
    NANOSetArray(&bundle, VODAPBMeasurementBundle::audience_evaluation_results, *results);
  return true;
}

// Puts the monitor's sample into the bundle when one is due, recording the time it was taken.
void attachMonitorSample(const VODARemoteConfig& settings, VODAPersistedConfig& persisted,
                         VODAPBMeasurementBundle& bundle, double now) {
  std::optional<std::string> sample = VODAProcessMonitor()->monitoringDataForDispatchWithSamplePeriod(
      settings.monitoringSamplePeriod(), persisted.lastMonitorDataSampledTimestamp());
  if (sample && !sample->empty()) {
    NANOSetString(&bundle, VODAPBMeasurementBundle::monitoring_data, *sample);
    persisted.setLastMonitorDataSampledTimestamp(now);
  }
}

// Puts the configuration's version into the bundle when there is one, and the app ID when the
// metadata has none (23114).
void stampConfigVersionAndAppID(const VODARemoteConfig& settings, const std::function<std::string()>& appID,
                                VODAPBMeasurementBundle& bundle) {
  int64_t version = settings.version();
  if (version >= 0) NANOSetInt64(&bundle, VODAPBMeasurementBundle::config_version, version);

  if (NANOGetString(&bundle, VODAPBMeasurementBundle::app_id).value_or("").empty()) {
    NANOSetString(&bundle, VODAPBMeasurementBundle::app_id, appID ? appID() : std::string());
    VODALog(4, 23114, "Added missing App ID to event metadata.");
  }
}

// Stores the bundle in the upload queue: its message with the events' encoded forms spliced in when
// there are some, else its message alone. False (23115) when the insert failed.
bool insertBundle(VODADatabase& db, const VODAPBMeasurementBundle& bundle,
                  const std::optional<std::vector<Bytes>>& encodedEvents, bool realtime) {
  Error insertError;
  bool inserted =
      encodedEvents ? db.insertBundle(bundle, VODAPBEncodeMeasurementBundleWithEvents(bundle, *encodedEvents),
                                      realtime, &insertError)
                    : db.insertBundle(bundle, realtime, &insertError);
  if (!inserted) VODALog(1, 23115, "Unable to insert bundle. Error", insertError);
  return inserted;
}

} // namespace

bool VODADeleteBundledRawEvents(VODADatabase& database, int64_t lastRowID, int64_t fingerprint) {
  Error error;
  if (!database.deleteRawEventsWithMaxRowID(lastRowID, &error) && VODAIsErrorSet(error)) {
    VODALog(1, 23119, "Unable to delete raw events. RowID, error", lastRowID, error);
    return false;
  }
  Error existsError;
  std::optional<Value> exists = database.containsRawEventWithMetadataFingerprint(fingerprint, &existsError);
  if (!exists && VODAIsErrorSet(existsError)) {
    VODALog(1, 23120, "Unable to query existence of raw event. Metadata, error", fingerprint, existsError);
    return false;
  }
  if (exists && exists->isNumber() && exists->asInt64() != 0) return true;
  Error deleteError;
  if (!database.deleteRawEventMetadataWithMetadataFingerprint(fingerprint, &deleteError) &&
      VODAIsErrorSet(deleteError)) {
    VODALog(1, 23121, "Unable to delete raw event metadata. Metadata, error", fingerprint, deleteError);
    return false;
  }
  return true;
}

VODABundler::VODABundler(Dependencies dependencies) : deps_(std::move(dependencies)) {
  if (!deps_.audience) deps_.audience = std::make_shared<VODANoAudienceEvaluation>();
}

bool VODABundler::bundleRawEvents() {
  VOD_DCHECK_ON_QUEUE(deps_.workerQueue);
  VODAScheduler::checkOnBackgroundThreadWithMethodName("bundleRawEvents");
  bool stored = false;
  bool committed = deps_.database->performTransaction([&] {
    stored = false;
    return bundleTransaction(stored);
  });
  return committed && stored;
}

bool VODABundler::bundleTransaction(bool& stored) {
  VODADatabase& db = *deps_.database;
  const VODARemoteConfig& settings = *deps_.remoteConfig;

  bool failed = false;
  const std::optional<int64_t> fingerprint = nextFingerprintToBundle(db, failed);
  if (!fingerprint) return !failed; // nothing to bundle, or the query failed

  RawEventRun run;
  if (!readRawEventRun(db, settings, *fingerprint, run)) return false;
  std::shared_ptr<VODAPBMeasurementBundle> bundle = queryBundleMetadata(db, *fingerprint);
  if (!bundle) return false;

  dropBlockedEvents(settings, run.events);
  if (run.events.empty()) {
    if (!VODADeleteBundledRawEvents(db, run.lastRowID, *fingerprint)) return false;
    VODALog(4, 23100, "Rejected all events. Contact Rivudiza Support for more information.");
    return true;
  }
  const TimeSpan span = stampBundleTimes(*bundle, run.events);

  const double now = Clock::shared()->now();
  const int32_t today =
      static_cast<int32_t>(static_cast<uint32_t>(VODADayNumber(now, deps_.persisted->midnightOffset())));
  const bool debugMode = VODAIsDebugModeEnabled();
  BundledEvents bundled;
  bundled.events.reserve(run.events.size());
  std::optional<DailyTally> daily = readDailyTally(db);
  if (!daily) return false;
  AggregatesTally aggregatesTally;
  AudienceBundleScope audienceScope(*deps_.audience);
  for (const auto& raw : run.events) {
    std::shared_ptr<VODAEvent> event = raw->rawEvent();
    if (capToDailyLimits(settings, *event, daily->counts, today, debugMode)) daily->changedBy = event->name();
    std::shared_ptr<VODAEventAggregates> aggregates = aggregatesTally.advance(db, *event, failed);
    if (failed) return false;
    if (aggregates && !deps_.audience->evaluateFiltersForEvent(*event, *aggregates)) return false;
    bundled.realtime = bundled.realtime || event->isRealtime();
    bundled.events.push_back(std::move(event));
  }
  if (!aggregatesTally.writeAdvanced(db)) return false;
  if (!writeDailyTally(db, *daily)) return false;

  const std::optional<std::vector<Bytes>> encodedEvents = attachEvents(*bundle, bundled.events);
  std::shared_ptr<VODAAppMetadata> app = advanceBundleSequence(db, *bundle, span);
  if (!app) return false;
  if (!attachAudienceResults(*deps_.audience, *bundle)) return false;
  attachMonitorSample(settings, *deps_.persisted, *bundle, now);
  stampConfigVersionAndAppID(settings, deps_.appID, *bundle);

  if (!insertBundle(db, *bundle, encodedEvents, bundled.realtime)) return false;
  VODALog(7, 23116, "Bundle added to the upload queue. BundleID, timestamp (ms)", app->lastBundleIndex(),
          NANOGetInt64(bundle.get(), VODAPBMeasurementBundle::end_timestamp_millis));
  if (!VODADeleteBundledRawEvents(db, run.lastRowID, *fingerprint)) return false;
  stored = true;
  return true;
}

} // namespace vod
