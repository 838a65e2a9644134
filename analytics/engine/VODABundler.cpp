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

#include <cmath>
#include <limits>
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

  Error error;
  std::optional<int64_t> next = db.nextMetadataFingerprintToProcess(&error);
  if (!next) {
    if (VODAIsErrorSet(error)) {
      VODALog(1, 23095, "Unable to fetch next event metadata. Error", error);
      return false;
    }
    return true; // nothing to bundle
  }
  const int64_t fingerprint = *next;

  // The event filter: a gap-free run of one clock hour, bounded in count and bytes. The first row
  // is always taken, so a single event at or above the size limit cannot stall bundling.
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
  std::vector<std::shared_ptr<VODARawEventData>> events = rows.value_or(decltype(events){});

  Error metadataError;
  std::shared_ptr<VODAPBMeasurementBundle> bundle =
      db.queryRawEventsMetadataWithFingerprint(fingerprint, &metadataError);
  if (!bundle) {
    VODALog(1, 23098, "Unable to fetch event metadata. Metadata fingerprint, error", fingerprint,
            metadataError);
    return false;
  }
  const int64_t last = run.lastRowID > 0 ? run.lastRowID : 0;

  std::erase_if(events, [&](const std::shared_ptr<VODARawEventData>& raw) {
    const std::string& name = raw->rawEvent()->name();
    if (!settings.isEventBlacklisted(name)) return false;
    VODALog(4, 23099, "Rejected event. Contact Rivudiza Support for more information. Event name",
            VODALoggableEventName(name));
    return true;
  });
  if (events.empty()) {
    if (!VODADeleteBundledRawEvents(db, last, fingerprint)) return false;
    VODALog(4, 23100, "Rejected all events. Contact Rivudiza Support for more information.");
    return true;
  }

  double smallest = std::numeric_limits<double>::max();
  double largest = std::numeric_limits<double>::min();
  for (const auto& raw : events) {
    smallest = std::min(smallest, raw->rawEvent()->timestamp());
    largest = std::max(largest, raw->rawEvent()->timestamp());
  }
  NANOSetInt64(bundle.get(), VODAPBMeasurementBundle::start_timestamp_millis,
               static_cast<int64_t>(smallest * 1000.0));
  NANOSetInt64(bundle.get(), VODAPBMeasurementBundle::end_timestamp_millis,
               static_cast<int64_t>(largest * 1000.0));

  const double now = Clock::shared()->now();
  const int32_t today =
      static_cast<int32_t>(static_cast<uint32_t>(VODADayNumber(now, deps_.persisted->midnightOffset())));
  const bool debugMode = VODAIsDebugModeEnabled();
  bool bundleRealtime = false;
  std::vector<std::shared_ptr<VODAEvent>> bundled;
  bundled.reserve(events.size());
  // Inside the transaction nothing but this loop changes the daily counts or the aggregates, so
  // the counts are read once and written once after the last event that changed them, and each
  // name's aggregates are read once and then carried on from what was written for it.
  Error countsError;
  std::optional<VODADailyCounts> counts = db.dailyCounts(&countsError);
  if (!counts) {
    VODALog(1, 23101, "Failed to query daily event counts. Error", countsError);
    return false;
  }
  std::optional<std::string> countsChangedBy; // the name of the last event that changed them
  // Each name's aggregates are written at its first event (where a full table refuses a new name)
  // and, when later events advanced them, once more after the last event.
  struct Written {
    std::shared_ptr<VODAEventAggregates> aggregates;
    bool advanced = false; // changed since written
  };
  std::unordered_map<std::string, Written> written;
  std::vector<std::string> writtenOrder;
  AudienceBundleScope audienceScope(*deps_.audience);
  for (const auto& raw : events) {
    std::shared_ptr<VODAEvent> event = raw->rawEvent();
    const std::string& name = event->name();
    if (settings.isEventCustomConversion(name)) event->setConversion(true);

    bool saveCounts = false;
    if (event->isConversion() && isPublicName(name)) {
      if (counts->conversionsCount() >= settings.maxConversionsPerDay()) {
        event->setConversion(false);
        VODALog(4, 23102, "Too many conversion events. Not logging event as conversion. Name, limit",
                VODALoggableEventName(name), settings.maxConversionsPerDay());
      } else {
        counts->incrementCountsForCurrentDay(today, false, true);
        saveCounts = true;
      }
    }
    if (event->isRealtime() || event->isConversion()) {
      bool limited = !debugMode && name != "_iap" && name != "_f";
      if (limited) {
        if (counts->realtimeCount() >= settings.maxRealtimeEventCountPerDay()) {
          event->setRealtime(false);
          VODALog(4, 23104,
                  "Number of real-time events is over the real-time event count daily limit. "
                  "Event is no longer real-time. Event name, parameters",
                  VODALoggableEventName(name), VODALoggableParameters(event->parameters()));
        } else {
          counts->incrementRealtimeCountsForCurrentDay(today);
          event->setRealtime(true);
          VODALog(7, 23103,
                  "Event is under real-time event count daily limit. Marking the event as "
                  "real-time. Event name, parameters",
                  VODALoggableEventName(name), VODALoggableParameters(event->parameters()));
          saveCounts = true;
        }
      } else {
        event->setRealtime(true);
        VODALog(7, 23105,
                "Event is not subject to real-time event count daily limit. Marking an event "
                "as real-time. Event name, parameters",
                VODALoggableEventName(name), VODALoggableParameters(event->parameters()));
      }
    }
    if (saveCounts) countsChangedBy = name;

    std::shared_ptr<VODAEventAggregates> aggregates;
    const auto known = written.find(name);
    const bool seen = known != written.end();
    if (seen) {
      aggregates = known->second.aggregates;
    } else {
      Error aggregatesError;
      aggregates = db.eventAggregatesWithName(name, &aggregatesError);
      if (!aggregates && VODAIsErrorSet(aggregatesError)) {
        VODALog(1, 23107, "Failed to query event aggregates. Name, error", VODALoggableEventName(name),
                aggregatesError);
        return false;
      }
    }
    if (aggregates) {
      // The event is this bundling's own: its previous time is set in place of a copy.
      event->setPreviousTimestamp(aggregates->lastFireTimestamp());
      aggregates->incrementCurrentBundleCount();
      aggregates->incrementLifetimeCount();
      aggregates->setLastFireTimestamp(event->timestamp());
    } else {
      aggregates = VODAEventAggregates::initWithName(name, 1, 1, event->timestamp());
    }
    if (aggregates) {
      if (seen) {
        known->second.advanced = true;
      } else {
        Error writeError;
        if (!db.updateEventAggregates(aggregates.get(), &writeError)) {
          VODALog(1, 23108, "Failed to update event aggregates. Error", writeError);
          return false;
        }
        written[name] = Written{aggregates};
        writtenOrder.push_back(name);
      }
      if (!deps_.audience->evaluateFiltersForEvent(*event, *aggregates)) return false;
    }
    bundleRealtime = bundleRealtime || event->isRealtime();
    bundled.push_back(std::move(event));
  }
  for (const std::string& name : writtenOrder) {
    const Written& entry = written[name];
    if (!entry.advanced) continue;
    Error writeError;
    if (!db.updateEventAggregates(entry.aggregates.get(), &writeError)) {
      VODALog(1, 23108, "Failed to update event aggregates. Error", writeError);
      return false;
    }
  }
  if (countsChangedBy) {
    Error updateError;
    if (!db.updateDailyCounts(&*counts, &updateError)) {
      VODALog(1, 23106, "Failed to update daily event counts. Name, error",
              VODALoggableEventName(*countsChangedBy), updateError);
      return false;
    }
  }
  // The events' encoded forms go into the bundle's bytes beside its message (see insert below).
  std::optional<std::vector<Bytes>> encodedEvents = encodedForms(bundled);
  if (encodedEvents) {
    NANOClearField(bundle.get(), VODAPBMeasurementBundle::events);
  } else {
    std::vector<std::shared_ptr<VODAPBEvent>> protos;
    protos.reserve(bundled.size());
    for (const auto& event : bundled) protos.push_back(event->protoEvent());
    NANOSetArray(bundle.get(), VODAPBMeasurementBundle::events, protos);
  }

  Error appError;
  std::shared_ptr<VODAAppMetadata> app = db.queryAppMetadata(&appError);
  if (!app) {
    VODALog(1, 23111, "Unable to fetch app metadata for bundling events. Error", appError);
    return false;
  }
  if (app->lastBundleEndTimestamp() > 0) {
    NANOSetInt64(bundle.get(), VODAPBMeasurementBundle::previous_bundle_end_timestamp_millis,
                 static_cast<int64_t>(app->lastBundleEndTimestamp() * 1000.0));
  }
  if (app->lastBundleStartTimestamp() > 0) {
    NANOSetInt64(bundle.get(), VODAPBMeasurementBundle::previous_bundle_start_timestamp_millis,
                 static_cast<int64_t>(app->lastBundleStartTimestamp() * 1000.0));
  } else if (app->lastBundleEndTimestamp() > 0) {
    NANOSetInt64(bundle.get(), VODAPBMeasurementBundle::previous_bundle_start_timestamp_millis,
                 static_cast<int64_t>(app->lastBundleEndTimestamp() * 1000.0));
  }
  app->incrementLastBundleIndex();
  app->setLastBundleStartTimestamp(smallest);
  app->setLastBundleEndTimestamp(largest);
  NANOSetInt32(bundle.get(), VODAPBMeasurementBundle::bundle_sequential_index, app->lastBundleIndex());
  Error appUpdateError;
  if (!db.updateAppMetadata(app.get(), &appUpdateError)) {
    VODALog(1, 23112, "Unable to update the app metadata. Error", appUpdateError);
    return false;
  }

  std::optional<VODAAudienceEvaluation::Results> results = deps_.audience->resultsForBundling();
  if (!results) {
    VODALog(1, 23113, "Unable to read audience evaluation results");
    return false;
  }
  if (!results->empty())
    NANOSetArray(bundle.get(), VODAPBMeasurementBundle::audience_evaluation_results, *results);

  std::optional<std::string> sample = VODAProcessMonitor()->monitoringDataForDispatchWithSamplePeriod(
      settings.monitoringSamplePeriod(), deps_.persisted->lastMonitorDataSampledTimestamp());
  if (sample && !sample->empty()) {
    NANOSetString(bundle.get(), VODAPBMeasurementBundle::monitoring_data, *sample);
    deps_.persisted->setLastMonitorDataSampledTimestamp(now);
  }

  int64_t version = settings.version();
  if (version >= 0) NANOSetInt64(bundle.get(), VODAPBMeasurementBundle::config_version, version);

  if (NANOGetString(bundle.get(), VODAPBMeasurementBundle::app_id).value_or("").empty()) {
    NANOSetString(bundle.get(), VODAPBMeasurementBundle::app_id, deps_.appID ? deps_.appID() : std::string());
    VODALog(4, 23114, "Added missing App ID to event metadata.");
  }

  Error insertError;
  bool inserted =
      encodedEvents
          ? db.insertBundle(*bundle, VODAPBEncodeMeasurementBundleWithEvents(*bundle, *encodedEvents),
                            bundleRealtime, &insertError)
          : db.insertBundle(*bundle, bundleRealtime, &insertError);
  if (!inserted) {
    VODALog(1, 23115, "Unable to insert bundle. Error", insertError);
    return false;
  }
  VODALog(7, 23116, "Bundle added to the upload queue. BundleID, timestamp (ms)", app->lastBundleIndex(),
          NANOGetInt64(bundle.get(), VODAPBMeasurementBundle::end_timestamp_millis));
  if (!VODADeleteBundledRawEvents(db, last, fingerprint)) return false;
  stored = true;
  return true;
}

} // namespace vod
