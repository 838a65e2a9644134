/*
 * Sends stored events to the measurement server in batches and refreshes the remote configuration,
 * holding back a request while another is pending. updateSchedule works out when the next upload
 * is due and sets an alarm; the alarm leads to uploadData, which bundles raw events, posts one
 * batch and keeps its row IDs in uploadingBundleIDs_ until the completion handler has deleted
 * those rows. With nothing queued and an expired configuration, uploadData fetches the
 * configuration instead. Both completion handlers then upload again or reschedule, guided by the
 * persisted times of the last success, failure and backoff.
 */
#include "analytics/engine/VODAUploader.h"

#include "analytics/engine/VODAAlarm.h"
#include "analytics/engine/VODAAudienceEvaluation.h"
#include "analytics/engine/VODABundler.h"
#include "analytics/engine/VODAEngineDatabase.h"
#include "analytics/engine/VODAIdentity.h"
#include "analytics/engine/VODAInterfaceHooks.h"
#include "analytics/engine/VODAMeasurement.h"
#include "analytics/engine/VODAPersistedConfig.h"
#include "analytics/engine/VODARemoteConfig.h"
#include "analytics/engine/VODAScheduler.h"
#include "analytics/model/VODAAEU.h"
#include "analytics/model/VODAErrors.h"
#include "analytics/monitor/VODALog.h"
#include "analytics/monitor/VODAMonitor.h"
#include "analytics/storage/VODADatabase.h"
#include "core/VODNetwork.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DispatchQueue.h"

#include <cmath>
#include <limits>
#include <sstream>

namespace vod {
namespace {

// Decides whether a timestamp counts as 0, meaning unset. It is no tolerance for comparing two
// wall-clock times: near 1.7e9 seconds neighbouring doubles lie about 2.4e-7 apart, far more than
// this.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// A missing or non-numeric result becomes 0, which nextUploadingTime reads as no data of that
// kind.
double numberOrZero(const std::optional<Value>& value) {
  return value && value->isNumber() ? value->asDouble() : 0;
}

// A failed query reads as false here, so a caller that must tell failure from a stored 0 has to
// test the optional first, as hasDataToUpload does.
bool isTrue(const std::optional<Value>& value) {
  return value && value->isNumber() && value->asInt64() != 0;
}

// Seconds since boot; -1 when the system cannot tell.
double deviceUptime() {
  return Clock::shared()->bootTime();
}

std::string errorText(const OptionalError& error) {
  return error ? error->description() : std::string("(null)");
}

// Gives -1 for a missing response, a missing or empty header, a non-digit or a number too large.
// The result goes into log lines and decides nothing.
int64_t expectedContentLength(const std::optional<HttpResponse>& response) {
  if (!response) return -1;
  std::optional<std::string> length = response->headers.get("Content-Length");
  if (!length || length->empty()) return -1;
  int64_t value = 0;
  for (char c : *length) {
    // The bound leaves room for one more digit: the largest value let through is
    // 922337203685477579, and ten times that plus 9 still fits in int64_t.
    if (c < '0' || c > '9' || value > (std::numeric_limits<int64_t>::max() - 9) / 10) return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

} // namespace

// Computes the wall-clock time of the next upload from plain inputs, without touching the database
// or the clock. A result of 0 means there is no time to schedule, either because there is no data
// or because the retries are used up.
double VODANextUploadingTime(const VODAUploadScheduleInputs& in) {
  const double newest = in.newestData;
  if (std::fabs(newest) < kEpsilon) return 0;
  const double interval = in.realtime ? in.uploadingRealTimeInterval : in.uploadingInterval;
  // Mirrors a data time that lies in the future back into the past, as can happen after the clock
  // was set back: with now 1000 and newest 1100, data is 900. A time in the past comes out
  // unchanged.
  const double data = in.now - std::fabs(newest - in.now);
  // Within the interval of the last success the next upload waits for that interval to end;
  // otherwise it follows the newest data by the initial delay.
  double due = std::fabs(in.now - in.lastSuccessfulUpload) < interval
                   ? in.lastSuccessfulUpload + interval
                   : data + in.uploadingInitialDelayInterval;
  // A failure at or after the newest data starts the retry ladder, whose steps double. With due
  // 1010, a retry interval of 60 and a failure at 1200, the steps give 1070, 1190 and 1430, and
  // 1430 is returned as the first time past the failure. With a retry count of 2 the loop ends at
  // 1190 and the result is 0. Data newer than the failure skips the ladder.
  if (in.lastFailedUpload >= data) {
    // The limit of 31 keeps the shift below within int32_t, whatever retry count the configuration
    // holds.
    for (int32_t i = 0; i < in.uploadingRetryCount && i < 31; ++i) {
      due += static_cast<double>(int32_t{1} << i) * in.uploadingRetryInterval;
      if (due > in.lastFailedUpload) return due;
    }
    return 0;
  }
  // Debug mode can bring the upload forward but not delay it, and it has no effect on the retry
  // ladder, which has returned by now.
  if (in.debugMode) due = std::min(due, data + in.uploadingDebugModeInterval);
  return due;
}

// Used both when the header is stored and when it is read back for If-Modified-Since. A value that
// is too long or holds a character outside printable ASCII is dropped whole, not trimmed; an empty
// string passes, so the caller checks for that.
std::optional<std::string> VODASanitizedLastModified(const std::optional<std::string>& value) {
  if (!value || value->size() > kVODAMaxLastModifiedLength) return std::nullopt;
  for (char c : *value) {
    // Bytes from 0x80 up are refused whether char is signed or not: they are negative and fail the
    // first test, or lie above 0x7e and fail the second.
    if (c < 0x20 || c > 0x7e) return std::nullopt;
  }
  return value;
}

// Builds the text logged for an outgoing batch. The instance and device identifiers show only
// whether they are set, and events appear by name without their parameters, so keep new
// identifying fields behind redacted() as well.
std::string VODARedactedBatchDescription(const VODAPBMeasurementBatch& batch) {
  std::ostringstream out;
  auto bundles = NANOGetArray<VODAPBMeasurementBundle>(&batch, VODAPBMeasurementBatch::bundles)
                     .value_or(std::vector<std::shared_ptr<VODAPBMeasurementBundle>>{});
  out << "{bundles: " << bundles.size();
  for (const auto& bundle : bundles) {
    const auto* b = bundle.get();
    auto redacted = [&](int32_t field) { return NANOHasField(b, field) ? "<redacted>" : "(none)"; };
    out << ", {app_id: " << NANOGetString(b, VODAPBMeasurementBundle::app_id).value_or("")
        << ", bundle_sequential_index: " << NANOGetInt32(b, VODAPBMeasurementBundle::bundle_sequential_index)
        << ", start_timestamp_millis: " << NANOGetInt64(b, VODAPBMeasurementBundle::start_timestamp_millis)
        << ", end_timestamp_millis: " << NANOGetInt64(b, VODAPBMeasurementBundle::end_timestamp_millis)
        << ", app_instance_id: " << redacted(VODAPBMeasurementBundle::app_instance_id)
        << ", resettable_device_id: " << redacted(VODAPBMeasurementBundle::resettable_device_id)
        << ", vendor_device_id: " << redacted(VODAPBMeasurementBundle::vendor_device_id)
        << ", rivudiza_instance_id: " << redacted(VODAPBMeasurementBundle::rivudiza_instance_id)
        << ", events: [";
    auto events = NANOGetArray<VODAPBEvent>(b, VODAPBMeasurementBundle::events)
                      .value_or(std::vector<std::shared_ptr<VODAPBEvent>>{});
    for (size_t i = 0; i < events.size(); ++i) {
      out << (i ? ", " : "") << NANOGetString(events[i].get(), VODAPBEvent::name).value_or("");
    }
    out << "]}";
  }
  out << "}";
  return out.str();
}

// The logger delegate is set here and not in the constructor because it needs the shared_ptr that
// owns the object. The same ownership is what weak_from_this and shared_from_this rely on in the
// other methods.
std::shared_ptr<VODAUploader> VODAUploader::make(Dependencies dependencies) {
  std::shared_ptr<VODAUploader> uploader(new VODAUploader(std::move(dependencies)));
  if (uploader->deps_.network) uploader->deps_.network->setLoggerDelegate(uploader);
  return uploader;
}

VODAUploader::VODAUploader(Dependencies dependencies) : deps_(std::move(dependencies)) {
  alarm_ =
      std::make_unique<VODAAlarm>(deps_.scheduler->workerQueue(), kVODAMeasurementAlarmName, deps_.timers);
  VODABundler::Dependencies bundling;
  bundling.database = deps_.database;
  bundling.remoteConfig = deps_.remoteConfig;
  bundling.persisted = deps_.persisted;
  bundling.audience = deps_.audience;
  bundling.appID = deps_.appID;
  bundling.workerQueue = deps_.scheduler->workerQueue();
  bundler_ = std::make_unique<VODABundler>(std::move(bundling));
  // applyConfigTransaction calls the evaluator without testing for null, so a missing one is
  // replaced by the stand-alone default.
  if (!deps_.audience) deps_.audience = std::make_shared<VODANoAudienceEvaluation>();
}

VODAUploader::~VODAUploader() {
  // The alarm lives on the worker queue; a pending one must not fire into a gone uploader.
  if (deps_.network) deps_.network->setReachabilityDelegate(nullptr);
  // The last reference can go away on the worker queue itself, since blocks there lock a weak
  // pointer to the uploader. A sync onto the current serial queue would deadlock, so in that case
  // the alarm is cancelled directly.
  std::shared_ptr<DispatchQueue> queue = deps_.scheduler->workerQueue();
  if (queue->isCurrent()) {
    alarm_->cancel();
  } else {
    queue->sync([this] { alarm_->cancel(); });
  }
}

std::string VODAUploader::uploadURL() const {
  return "https://" + deps_.measurementHost + "/a";
}

std::shared_ptr<Application> VODAUploader::application() const {
  return deps_.application ? deps_.application() : VODAAEU::sharedApplication();
}

// Queues work that needs the uploader without keeping it alive: the block is skipped if the
// uploader is gone by the time it runs, and the locked pointer holds it for as long as the block
// takes.
void VODAUploader::scheduleOnWorker(const char* blockID, std::function<void(VODAUploader&)> block) {
  std::weak_ptr<VODAUploader> weak = weak_from_this();
  deps_.scheduler->scheduleOnWorkerQueueBlockID(blockID, [weak, block = std::move(block)] {
    if (std::shared_ptr<VODAUploader> self = weak.lock()) block(*self);
  });
}

bool VODAUploader::isNetworkConnected() const {
  return deps_.network && deps_.network->isNetworkConnected();
}

// Registers for network changes while an upload is waiting for a connection; updateSchedule turns
// this on and off.
void VODAUploader::setReachabilityDelegate(bool registered) {
  if (!deps_.network) return;
  deps_.network->setReachabilityDelegate(registered ? shared_from_this() : nullptr);
}

// ---- Schedule.

double VODAUploader::nextUploadingTime() {
  // Gathers the inputs for VODANextUploadingTime from the database, the persisted timestamps and
  // the remote configuration. A failed query is logged and counts as no data or not real-time, so
  // the calculation goes on.
  VODADatabase& db = *deps_.database;
  const VODARemoteConfig& settings = *deps_.remoteConfig;
  VODAUploadScheduleInputs in;
  in.now = Clock::shared()->now();
  in.lastSuccessfulUpload = deps_.persisted->lastSuccessfulUploadTimestamp();
  in.lastFailedUpload = deps_.persisted->lastFailedUploadTimestamp();
  Error rawError;
  std::optional<Value> raw = db.queryLatestRawEventTime(&rawError);
  if (!raw && VODAIsErrorSet(rawError))
    VODALog(4, 23029, "Failed to query latest raw event time. Error", rawError);
  Error bundleError;
  std::optional<Value> bundle = db.queryLatestBundleTime(&bundleError);
  if (!bundle && VODAIsErrorSet(bundleError))
    VODALog(4, 23030, "Failed to query latest bundle time. Error", bundleError);
  // Raw events and finished bundles both count as waiting data, and the later of the two times
  // drives the schedule. If both are 0 the remaining queries are skipped.
  in.newestData = std::max(numberOrZero(raw), numberOrZero(bundle));
  if (std::fabs(in.newestData) < kEpsilon) return 0;
  in.debugMode = VODAIsDebugModeEnabled();
  // Debug mode counts as real-time by itself and saves both queries below. Otherwise the bundles
  // are asked first, and the raw events only if no real-time bundle was found.
  in.realtime = in.debugMode;
  if (!in.realtime) {
    Error realtimeBundleError;
    std::optional<Value> realtimeBundle = db.containsRealtimeBundles(&realtimeBundleError);
    if (!realtimeBundle && VODAIsErrorSet(realtimeBundleError))
      VODALog(4, 23031, "Failed to query for real-time bundle indicator. Error", realtimeBundleError);
    in.realtime = isTrue(realtimeBundle);
  }
  if (!in.realtime) {
    Error realtimeRawError;
    std::optional<Value> realtimeRaw = db.containsRealtimeRawEvents(&realtimeRawError);
    if (!realtimeRaw && VODAIsErrorSet(realtimeRawError))
      VODALog(4, 23032, "Failed to query for real-time raw event indicator. Error", realtimeRawError);
    in.realtime = isTrue(realtimeRaw);
  }
  in.uploadingInterval = settings.uploadingInterval();
  in.uploadingRealTimeInterval = settings.uploadingRealTimeInterval();
  in.uploadingInitialDelayInterval = settings.uploadingInitialDelayInterval();
  in.uploadingRetryCount = settings.uploadingRetryCount();
  in.uploadingRetryInterval = settings.uploadingRetryInterval();
  in.uploadingDebugModeInterval = settings.uploadingDebugModeInterval();
  return VODANextUploadingTime(in);
}

// Leaves nothing waiting: no alarm, no wake-up on network changes and no background task. The next
// upload then depends on a later call to updateSchedule or uploadData.
void VODAUploader::disarm() {
  alarm_->cancel();
  setReachabilityDelegate(false);
  terminateBackgroundTask();
}

// Must run on the worker queue. The checks go from suspension through data, due time and network
// to backoff, and each of the first four ends the call with the alarm cancelled and the background
// task ended. What gets past them keeps a sooner alarm or sets a new one.
void VODAUploader::updateSchedule() {
  VOD_DCHECK_ON_QUEUE(deps_.scheduler->workerQueue());
  VODAScheduler::checkOnBackgroundThreadWithMethodName("updateSchedule");
  // 0 and NaN both mean not suspended. The elapsed time is taken from the time since boot, so
  // setting the wall clock neither shortens nor prolongs a suspension.
  if (suspendedUploadTimestamp_ != 0 && !std::isnan(suspendedUploadTimestamp_)) {
    double elapsed = std::fabs(deviceUptime() - suspendedUploadTimestamp_);
    if (elapsed < kVODAUploadSuspensionInterval) {
      VODALog(4, 23023, "Upload has been suspended. Will update scheduling later. Seconds",
              kVODAUploadSuspensionInterval - elapsed);
      disarm();
      return;
    }
    suspendedUploadTimestamp_ = 0;
  }
  if (!hasDataToUpload()) {
    VODALog(7, 23024, "No data to upload. Upload task will not be scheduled");
    disarm();
    return;
  }
  double due = nextUploadingTime();
  if (std::fabs(due) < kEpsilon) {
    VODALog(7, 23025, "No next uploading time. Upload task will not be scheduled");
    disarm();
    return;
  }
  // An alarm would find no connection, so the reachability delegate takes its place:
  // reachabilityDidChange calls this method again, which turns the delegate off once the network
  // is there.
  if (!isNetworkConnected()) {
    VODALog(7, 23026, "No network. Upload task will not be scheduled");
    setReachabilityDelegate(true);
    alarm_->cancel();
    terminateBackgroundTask();
    return;
  }
  setReachabilityDelegate(false);
  const double now = Clock::shared()->now();
  // A recent 503 or 429 can move the due time later but not sooner. With a backoff at 1000, an
  // interval of 600 and now at 1200, a due time of 1250 becomes 1600, while one of 1700 stays.
  double backoff = deps_.persisted->lastBackoffTimestamp();
  double backoffInterval = deps_.remoteConfig->uploadingBackoffInterval();
  if (std::fabs(backoff) > kEpsilon && now - backoff < backoffInterval)
    due = std::max(due, backoff + backoffInterval);
  std::optional<double> scheduled = alarm_->scheduledTimestamp();
  // An alarm set for the due time or sooner is left alone, so frequent calls, for instance as new
  // data comes in, do not keep pushing the upload back.
  if (scheduled && *scheduled != 0 && *scheduled <= due) {
    VODALog(7, 23027, "Do not schedule an upload task. Task already exists. Will be executed in seconds",
            *scheduled - now);
    return;
  }
  double delay = due - now;
  // Replaces a delay of exactly nothing with a millisecond. A due time already past gives a
  // negative delay, which is passed on as it is.
  if (std::fabs(delay) < kEpsilon) delay = 0.001;
  std::weak_ptr<VODAUploader> weak = weak_from_this();
  // The alarm holds the uploader weakly and queues the upload as a block of its own, so an
  // Exception from it is logged under that block's ID.
  alarm_->runAfterDelay(delay, [weak] {
    std::shared_ptr<VODAUploader> self = weak.lock();
    if (self)
      self->scheduleOnWorker("VODAMeasurement:1099", [](VODAUploader& uploader) { uploader.uploadData(); });
  });
  VODALog(7, 23028, "Upload task scheduled to be executed in approx. (s)", delay);
}

// Used after a configuration exchange: waiting data goes out at once, without regard to the due
// time, and otherwise the schedule is worked out anew.
void VODAUploader::uploadDataOrRegisterAlarm() {
  if (isNetworkConnected() && hasDataToUpload()) {
    uploadData();
  } else {
    updateSchedule();
  }
}

// Looks at the raw events only when no bundles are queued. A failed query is logged and reported
// as no data, which makes updateSchedule disarm instead of uploading from a database it cannot
// read.
bool VODAUploader::hasDataToUpload() {
  Error queueError;
  std::optional<Value> queueEmpty = deps_.database->isQueuedBundleTableEmpty(&queueError);
  if (!queueEmpty) {
    VODALog(1, 23117, "Failed to check if queue table is empty. Error", queueError);
    return false;
  }
  if (!isTrue(queueEmpty)) return true;
  Error rawError;
  std::optional<Value> rawEmpty = deps_.database->isRawEventsTableEmpty(&rawError);
  if (!rawEmpty) {
    VODALog(1, 23118, "Failed to check if raw events table is empty. Error", rawError);
    return false;
  }
  return !isTrue(rawEmpty);
}

bool VODAUploader::isNetworkReadyForRequest() {
  // The flag is set before a batch is posted or the configuration is fetched and cleared when the
  // answer comes. A request must wait while either this flag or the network client reports work.
  bool pending = isNetworkRequestPending_.load();
  bool uploading = deps_.network && deps_.network->hasUploadInProgress();
  if (!pending) return !uploading;
  if (!uploading) VODALog(1, 23041, "Rivudiza is uploading but network is not uploading");
  return false;
}

void VODAUploader::reachabilityDidChange() {
  // Goes through the worker queue because updateSchedule checks that it runs there.
  scheduleOnWorker("VODAMeasurement:695", [](VODAUploader& uploader) { uploader.updateSchedule(); });
}

// ---- Upload.

void VODAUploader::uploadData() {
  // Runs one round on the worker queue: bundle, query, pick bundles that belong together, post.
  // Returning early is normal, and the order matters, since bundling must come before the query
  // for fresh events to be part of this batch.
  VOD_DCHECK_ON_QUEUE(deps_.scheduler->workerQueue());
  VODAScheduler::checkOnBackgroundThreadWithMethodName("uploadData");
  // During a suspension updateSchedule decides: it disarms while time remains, and once the
  // interval is over it clears the timestamp and schedules a regular upload.
  if (suspendedUploadTimestamp_ > 0) {
    updateSchedule();
    return;
  }
  VODALog(7, 23033, "Starting data upload");
  // No new schedule is needed here, as the handler of the pending request uploads or reschedules
  // when it finishes.
  if (!isNetworkReadyForRequest()) {
    VODALog(7, 23034, "Network operation is pending. Ignoring upload request");
    return;
  }
  if (!isNetworkConnected()) {
    VODALog(7, 23035, "Network not connected, ignoring upload request");
    updateSchedule();
    return;
  }
  const VODARemoteConfig& settings = *deps_.remoteConfig;
  // With an expired configuration no new bundles are made, but those already queued still go out.
  // The configuration is fetched once the queue turns out to be empty.
  const bool expired = settings.isExpired();
  if (!expired) {
    // Allows at least one round even if the setting is 0 or negative, and stops as soon as the
    // bundler reports that it made nothing.
    int32_t rounds = std::max(settings.maxBundlesCreatedPerIteration(), 1);
    for (int32_t i = 0; i < rounds; ++i) {
      if (!bundler_->bundleRawEvents()) break;
      suspendedUploadTimestamp_ = 0;
    }
  }
  Error queryError;
  auto bundles = deps_.database->queryBundles(settings.uploadMaxBundlesLimit(),
                                              settings.uploadMaxSizeLimitBytes(), &queryError);
  // No value means the query failed, while an empty list means that nothing is queued; the two end
  // differently.
  if (!bundles) {
    VODALog(1, 23036, "Failed to query bundles. Error", queryError);
    terminateBackgroundTask();
    return;
  }
  if (bundles->empty()) {
    VODALog(7, 23037, "No data to upload");
    if (expired) fetchRemoteConfig();
    return;
  }
  const double now = Clock::shared()->now();
  double lastSuccess = deps_.persisted->lastSuccessfulUploadTimestamp();
  if (std::fabs(lastSuccess) > kEpsilon) {
    VODALog(7, 23038, "Uploading events. Elapsed time since last successful upload (s)",
            std::fabs(now - lastSuccess));
  }
  std::string appID =
      NANOGetString(bundles->front().first.get(), VODAPBMeasurementBundle::app_id).value_or("");
  std::string resettableID;
  std::string vendorID;
  // Finds the device ID the batch is for: the first bundle that has either kind decides, and the
  // resettable ID wins if it has both. At most one of the two strings is set, which
  // filteredBundlesWithCompatibleAppID requires.
  for (const auto& [bundle, rowID] : *bundles) {
    std::string resettable =
        NANOGetString(bundle.get(), VODAPBMeasurementBundle::resettable_device_id).value_or("");
    if (!resettable.empty()) {
      resettableID = resettable;
      break;
    }
    std::string vendor = NANOGetString(bundle.get(), VODAPBMeasurementBundle::vendor_device_id).value_or("");
    if (!vendor.empty()) {
      vendorID = vendor;
      break;
    }
  }
  std::vector<BundleWithRowID> filtered =
      filteredBundlesWithCompatibleAppID(appID, resettableID, vendorID, *bundles);
  // All bundles of the batch carry the same upload time in whole milliseconds: 1700000000.25
  // seconds becomes 1700000000250.
  const int64_t millis = static_cast<int64_t>(now * 1000.0);
  std::vector<std::shared_ptr<VODAPBMeasurementBundle>> batchBundles;
  std::vector<int64_t> rowIDs;
  for (const auto& [bundle, rowID] : filtered) {
    NANOSetInt64(bundle.get(), VODAPBMeasurementBundle::uploading_dmp_version,
                 VODAIdentity::rivudizaAnalyticsLibraryVersion());
    NANOSetInt64(bundle.get(), VODAPBMeasurementBundle::upload_timestamp_millis, millis);
    batchBundles.push_back(bundle);
    // The row IDs run parallel to the batch, so a success deletes exactly the rows that were sent,
    // not all those queried.
    rowIDs.push_back(rowID);
  }
  if (rowIDs.empty()) {
    // Never the case with bundles made here (the run holds at least the first one).
    setUploadInProgressWithBundleIDs(rowIDs);
    return;
  }
  std::shared_ptr<VODAPBMeasurementBatch> batch = VODAPBMeasurementBatch::initWithMessageInfo();
  NANOSetArray(batch.get(), VODAPBMeasurementBatch::bundles, batchBundles);
  VODALog(7, 23039, "Measurement data sent to network. Timestamp (ms), data", millis,
          VODARedactedBatchDescription(*batch));
  // The IDs have to be in place before the request starts, because the completion handler deletes
  // whatever this list holds.
  setUploadInProgressWithBundleIDs(rowIDs);
  // The attempt is noted as failed before it is sent. If no answer arrives, for example because
  // the process ends, the retry ladder still counts it; a successful answer sets the timestamp
  // back to 0.
  deps_.persisted->setLastFailedUploadTimestamp(now);
  std::optional<std::vector<uint8_t>> payload = batch->protoBuffer();
  isNetworkRequestPending_ = true;
  deps_.network->setTimeoutInterval(settings.networkTimeout());
  std::weak_ptr<VODAUploader> weak = weak_from_this();
  std::optional<std::string> sessionID =
      deps_.network->postURL(uploadURL(), payload.value_or(Bytes{}), deps_.scheduler->workerQueue(),
                             settings.isNetworkBackgroundSessionEnabled(),
                             [weak](const std::optional<HttpResponse>& response, const std::optional<Bytes>&,
                                    const OptionalError& error) {
                               // The request may outlast the uploader, in which case the answer is
                               // dropped and the rows stay queued. The pending flag is cleared
                               // first because the handler may start the next upload itself.
                               std::shared_ptr<VODAUploader> self = weak.lock();
                               if (!self) return;
                               self->isNetworkRequestPending_ = false;
                               self->networkUploadCompletionHandler(response, error);
                             });
  if (!sessionID || sessionID->empty()) {
    VODALog(1, 23040, "Unable to create network session.");
    uploadingBundleIDs_.clear();
  }
}

// Takes the leading run of bundles that fit together and stops at the first that does not, so the
// stored order is kept and later bundles wait for another batch. For device A, the bundles A,
// none, A, B, A give a run of the first three.
std::vector<VODAUploader::BundleWithRowID> VODAUploader::filteredBundlesWithCompatibleAppID(
    const std::string& appID, const std::string& resettableDeviceID, const std::string& vendorDeviceID,
    const std::vector<BundleWithRowID>& bundlesToUpload) {
  if (!resettableDeviceID.empty() && !vendorDeviceID.empty()) {
    VODALog(2, 23042, "Bundle filter must not specify both resettableDeviceID and vendorDeviceID");
    return {};
  }
  const bool useResettable = !resettableDeviceID.empty();
  const std::string& deviceID = useResettable ? resettableDeviceID : vendorDeviceID;
  const int32_t field = useResettable ? VODAPBMeasurementBundle::resettable_device_id
                                      : VODAPBMeasurementBundle::vendor_device_id;
  std::vector<BundleWithRowID> run;
  for (const BundleWithRowID& entry : bundlesToUpload) {
    std::string bundleDevice = NANOGetString(entry.first.get(), field).value_or("");
    // A bundle without an ID of the chosen kind fits, and with no device ID to compare, the app ID
    // alone decides.
    if (!bundleDevice.empty() && !deviceID.empty() && bundleDevice != deviceID) break;
    if (NANOGetString(entry.first.get(), VODAPBMeasurementBundle::app_id).value_or("") != appID) break;
    run.push_back(entry);
  }
  return run;
}

// Runs on the worker queue after a batch was posted. Anything but 200 or 204 is a failure,
// including no response at all, which counts as status 0; the rows then stay in the database for a
// later attempt.
void VODAUploader::networkUploadCompletionHandler(const std::optional<HttpResponse>& response,
                                                  const OptionalError& error) {
  const double now = Clock::shared()->now();
  const int status = response ? response->statusCode : 0;
  if (status != 200 && status != 204) {
    deps_.persisted->setLastFailedUploadTimestamp(now);
    // These two statuses mean the server is overloaded or limiting requests, so besides the retry
    // ladder the backoff interval applies in updateSchedule.
    if (status == 503 || status == 429) deps_.persisted->setLastBackoffTimestamp(now);
    VODALog(7, 23043, "Network upload failed. Will retry later. Code, error", status, errorText(error));
    uploadingBundleIDs_.clear();
    updateSchedule();
    return;
  }
  VODALog(7, 23044, "Successful upload. Got network response. Code, size", status,
          expectedContentLength(response));
  deps_.persisted->setLastSuccessfulUploadTimestamp(now);
  deps_.persisted->setLastFailedUploadTimestamp(0);
  deps_.persisted->setLastBackoffTimestamp(0);
  updateSchedule();
  // Rows that cannot be deleted would be sent again in the next batch. The suspension prevents
  // that loop: the uploadData call below then just passes to updateSchedule, which disarms until
  // the interval is over.
  if (!removeBundlesFromDatabaseWithIDs(uploadingBundleIDs_)) {
    VODALog(1, 23045, "Unable to delete uploaded bundles. Uploads will be suspended for seconds",
            kVODAUploadSuspensionInterval);
    suspendedUploadTimestamp_ = deviceUptime();
  } else {
    suspendedUploadTimestamp_ = 0;
  }
  // Must be empty before the next uploadData, because setUploadInProgressWithBundleIDs refuses to
  // replace a list that is still in use.
  uploadingBundleIDs_.clear();
  // Remaining data goes out right away, so a long queue is emptied batch by batch. With none left,
  // a valid configuration leads to the schedule and an expired one to uploadData, which finds no
  // bundles and fetches the configuration.
  if (isNetworkConnected() && hasDataToUpload()) {
    uploadData();
  } else if (!deps_.remoteConfig->isExpired()) {
    updateSchedule();
  } else {
    uploadData();
  }
}

// Keeps the row IDs of the one batch under way. An empty list or a second batch is logged and
// leaves the current list as it was.
void VODAUploader::setUploadInProgressWithBundleIDs(const std::vector<int64_t>& bundleIDs) {
  if (bundleIDs.empty()) {
    VODALog(1, 23046, "Bundle list is empty. Cancelling upload");
    return;
  }
  if (!uploadingBundleIDs_.empty()) {
    VODALog(1, 23047, "Set uploading progress before finishing the previous upload");
    return;
  }
  uploadingBundleIDs_ = bundleIDs;
}

// True only when the delete went through; networkUploadCompletionHandler suspends uploads on
// false.
bool VODAUploader::removeBundlesFromDatabaseWithIDs(const std::vector<int64_t>& bundleIDs) {
  return deps_.database->performTransaction([&] {
    Error error;
    if (!deps_.database->deleteBundlesWithRowIDs(bundleIDs, &error)) {
      if (VODAIsErrorSet(error)) VODALog(1, 23122, "Failed to delete bundles from database. Error", error);
      return false;
    }
    return true;
  });
}

// ---- Configuration.

void VODAUploader::fetchRemoteConfig() {
  // Makes the request conditional when a usable Last-Modified value is stored, so the server can
  // answer 304 and the current configuration stays. It shares the pending flag and the worker
  // queue with the batch upload.
  std::optional<std::string> url = deps_.remoteConfig->remoteConfigURLWithAppInstanceID(
      deps_.identity->appInstanceID(), std::string_view("ios"),
      VODAIdentity::rivudizaAnalyticsLibraryVersion());
  if (!url || !deps_.network) {
    VODALog(1, 23125, "Unable to get configuration. Invalid server URL.");
    return;
  }
  VODALog(7, 23126, "Fetching configuration from the server");
  HttpHeaders headers;
  // The stored value is checked again before it goes into a header, even though it was checked
  // when it was saved.
  std::optional<std::string> lastModified =
      VODASanitizedLastModified(deps_.persisted->configServerLastModifiedString());
  if (lastModified && !lastModified->empty()) headers.set("If-Modified-Since", *lastModified);
  isNetworkRequestPending_ = true;
  deps_.network->setTimeoutInterval(deps_.remoteConfig->networkTimeout());
  std::weak_ptr<VODAUploader> weak = weak_from_this();
  deps_.network->getURL(*url, headers, deps_.scheduler->workerQueue(),
                        deps_.remoteConfig->isNetworkBackgroundSessionEnabled(),
                        [weak](const std::optional<HttpResponse>& response, const std::optional<Bytes>& data,
                               const OptionalError& error) {
                          std::shared_ptr<VODAUploader> self = weak.lock();
                          if (!self) return;
                          self->isNetworkRequestPending_ = false;
                          self->networkRemoteConfigFetchCompletionHandler(response, data, error);
                        });
}

// Records when the server last answered a configuration request. A failure with an error suspends
// uploads, a failure without one leaves the suspension as it is, and success lifts it. The code
// parameter lets the log tell the two callers apart.
bool VODAUploader::exchangeStampTransaction(double now, int64_t code) {
  bool stamped = deps_.database->performTransaction([&] {
    Error error;
    if (!deps_.remoteConfigStore->updateRemoteConfigSuccessfulTimestamp(now, &error)) {
      if (VODAIsErrorSet(error)) {
        VODALog(1, code, "Unable to update the configuration last set timestamp in database. Error", error);
        suspendedUploadTimestamp_ = deviceUptime();
      }
      return false;
    }
    suspendedUploadTimestamp_ = 0;
    return true;
  });
  return stamped;
}

// Checks the received configuration in full before changing anything, then updates audiences and
// settings inside one transaction. Each failing step logs its own code and returns false from the
// block.
bool VODAUploader::applyConfigTransaction(const Bytes& body) {
  return deps_.database->performTransaction([&] {
    // A body over the limit is not parsed at all and ends in the same branch as one that cannot be
    // parsed.
    std::shared_ptr<VODAPBMeasurementConfig> config =
        body.size() <= kVODAMaxConfigBodyBytes ? VODAPBMeasurementConfig::initWithBuffer(body) : nullptr;
    // Besides parsing, the configuration must also serialize again, or it is refused.
    if (!config || !config->protoBuffer()) {
      VODALog(1, 23135, "Configuration data is invalid.");
      return false;
    }
    // A configuration made out for a different app is turned away before the audiences are
    // touched.
    if (NANOGetString(config.get(), VODAPBMeasurementConfig::dmp_app_id) != deps_.identity->appIDFromDMP()) {
      VODALog(1, 23136, "Configuration does not have valid DMP App ID.");
      return false;
    }
    auto audiences = NANOGetArray<VODAPBAudience>(config.get(), VODAPBMeasurementConfig::audiences)
                         .value_or(std::vector<std::shared_ptr<VODAPBAudience>>{});
    if (!deps_.audience->updateAudiences(audiences)) {
      VODALog(1, 23137, "Failed to update audiences with new server configuration",
              std::to_string(body.size()) + " bytes");
      return false;
    }
    // The audiences have been handed to the evaluator by now, so the settings are passed on
    // without them. Clearing the field any earlier would lose them.
    NANOClearField(config.get(), VODAPBMeasurementConfig::audiences);
    if (!deps_.remoteConfig->updateMeasurementConfig(config)) {
      VODALog(1, 23138, "Failed to update configuration with new server configuration",
              std::to_string(body.size()) + " bytes");
      return false;
    }
    return true;
  });
}

void VODAUploader::networkRemoteConfigFetchCompletionHandler(const std::optional<HttpResponse>& response,
                                                             const std::optional<Bytes>& data,
                                                             const OptionalError& error) {
  // Runs on the worker queue after fetchRemoteConfig. Four statuses count as an answer and lead to
  // the next upload; everything else, including no response as status 0, is a failure that is
  // timed like a failed upload.
  const double now = Clock::shared()->now();
  const int status = response ? response->statusCode : 0;
  VODALog(7, 23127, "Fetched configuration. Status code", status);
  if (status == 200 || status == 204 || status == 304 || status == 404) {
    // A status other than 0 implies a response, so reading its headers is valid here. An unusable
    // or missing header passes on no value, and a later fetch without one is unconditional.
    deps_.persisted->setConfigServerLastModifiedString(
        VODASanitizedLastModified(response->headers.get("Last-Modified")));
    deps_.persisted->setLastFailedUploadTimestamp(0);
    deps_.persisted->setLastBackoffTimestamp(0);
    if (status == 304 || status == 404) {
      if (status == 304) {
        VODALog(7, 23131, "Configuration has not been modified. Using the same configuration. Code", status);
      } else {
        VODALog(3, 23130, "Configuration not found. Using default configuration");
      }
      // Neither status brings a new configuration, so just the time of the exchange is recorded.
      exchangeStampTransaction(now, 23132);
    } else {
      VODALog(7, 23133, "Successful fetched configuration from the server. Got network response. Code, size",
              status, expectedContentLength(response));
      // The time and the content are saved in separate transactions, so a refused body does not
      // undo the recorded exchange. A 204 or an empty body changes nothing else.
      exchangeStampTransaction(now, 23134);
      if (data && !data->empty()) applyConfigTransaction(*data);
    }
    // Uploads held back by the expired configuration can go on now, even if the new body was
    // refused.
    uploadDataOrRegisterAlarm();
    return;
  }
  VODALog(7, 23128, "Unable to get the configuration from server. Network request failed. Code, Error",
          status, errorText(error));
  deps_.persisted->setLastFailedUploadTimestamp(now);
  if (status == 503 || status == 429) deps_.persisted->setLastBackoffTimestamp(now);
  VODALog(7, 23129, "Network fetch failed. Will retry later. Code, error", status, errorText(error));
  updateSchedule();
}

// ---- Life cycle.

void VODAUploader::handleAppDidBecomeActiveEvent() {
  // Without this setting, becoming active triggers no fetch. The age is checked later, on the
  // worker queue, so it reflects fetches that finished in the meantime.
  if (!deps_.remoteConfig->blacklistInternal()) return;
  scheduleOnWorker("VODAMeasurement:3252", [](VODAUploader& self) {
    double age =
        std::fabs(Clock::shared()->now() - self.deps_.remoteConfig->lastRemoteConfigUpdateTimestamp());
    // The absolute difference also counts a stored time in the future as old once it is far enough
    // away, so a clock set back does not block the refresh for long.
    if (age < kVODARemoteConfigRefreshAge) return;
    if (self.isNetworkReadyForRequest()) {
      self.fetchRemoteConfig();
    } else {
      VODALog(7, 23143, "Network operation is pending. Ignoring request to fetch configuration");
    }
  });
}

void VODAUploader::handleAppWillEnterForegroundNotification() {
  terminateBackgroundTask();
}

void VODAUploader::handleAppWillResignActiveEvent() {
  // Comes before the setting is tested, so the timestamps are written out even when no background
  // upload follows.
  deps_.persisted->synchronizeToDisk();
  if (!deps_.remoteConfig->uploadWhenAppInBackgroundEnabled()) return;
  VODALog(7, 23144, "App will resign active state. Scheduling data upload");
  std::shared_ptr<Application> app = application();
  if (app) {
    std::weak_ptr<VODAUploader> weak = weak_from_this();
    // iOS terminates an app that has not ended its background task when the time runs out, so the
    // expiration handler ends it. If the upload finishes sooner, the disarm in updateSchedule does
    // so.
    BackgroundTaskIdentifier task = app->beginBackgroundTask(kVODAMeasurementBackgroundTaskName, [weak] {
      if (std::shared_ptr<VODAUploader> self = weak.lock()) self->terminateBackgroundTask();
    });
    swapBackgroundTaskWithNewTaskID(task);
    VODALog(7, 23145, "Background task started. Task ID", static_cast<int64_t>(task));
  }
  std::weak_ptr<VODAUploader> weak = weak_from_this();
  // Takes two steps, first the serial queue and then the worker queue, so work already waiting on
  // the serial queue runs ahead of the upload.
  auto block = [weak] {
    if (std::shared_ptr<VODAUploader> self = weak.lock())
      self->scheduleOnWorker("VODAMeasurement:3291", [](VODAUploader& uploader) { uploader.uploadData(); });
  };
  if (deps_.dispatchAsyncOnSerialQueue) {
    deps_.dispatchAsyncOnSerialQueue(block);
  } else {
    VODAInterfaceHooks::dispatchAsyncOnSerialQueue(block);
  }
}

void VODAUploader::terminateBackgroundTask() {
  deps_.persisted->synchronizeToDisk();
  swapBackgroundTaskWithNewTaskID(kBackgroundTaskInvalid);
}

// The exchange hands each task ID to a single caller, so a task is ended once even if the
// expiration handler and the worker queue get here together: with task 7 stored, the first call
// gets 7 and ends it, the second gets the invalid ID and returns. Storing a new task ends the one
// before it.
void VODAUploader::swapBackgroundTaskWithNewTaskID(BackgroundTaskIdentifier taskID) {
  BackgroundTaskIdentifier old = backgroundUpdateTask_.exchange(taskID);
  if (old == kBackgroundTaskInvalid) return;
  VODALog(7, 23142, "Cancelling background upload task. Task ID ", static_cast<int64_t>(old));
  if (std::shared_ptr<Application> app = application()) app->endBackgroundTask(old);
}

// ---- Network client log lines.

void VODAUploader::vodNetwork_logWithLevel(VODNetworkLogLevel level, int64_t messageCode,
                                           const std::optional<std::string>& message,
                                           const std::vector<Value>& contexts) {
  // The levels are mapped one by one and not by an offset: 3 becomes 1 and 5 becomes 3, while 4, 6
  // and 7 keep their number. Unlisted levels are logged as 3.
  int64_t monitorLevel = 3;
  switch (static_cast<int>(level)) {
  case 3:
    monitorLevel = 1;
    break;
  case 4:
    monitorLevel = 4;
    break;
  case 5:
    monitorLevel = 3;
    break;
  case 6:
    monitorLevel = 6;
    break;
  case 7:
    monitorLevel = 7;
    break;
  default:
    break;
  }
  // Has to live until the log call below, which receives a view into it. A missing message is
  // passed as a default view without data, not as this empty string.
  std::string text = message.value_or("");
  std::vector<std::string> texts;
  texts.reserve(contexts.size());
  for (const Value& context : contexts)
    texts.push_back(context.isString() ? context.asString() : context.description());
  std::vector<VODAMonitorContext> monitorContexts(texts.begin(), texts.end());
  VODAProcessMonitor()->logWithLevelAndContexts(
      monitorLevel, messageCode, message ? std::string_view(text) : std::string_view(), monitorContexts);
}

void VODAUploader::vodNetwork_logWithLevelContext(VODNetworkLogLevel level, int64_t messageCode,
                                                  const std::optional<std::string>& message,
                                                  const Value& context) {
  std::vector<Value> contexts;
  // A null value adds no context, so the line is logged as if none had been given.
  if (!context.isNull()) contexts.push_back(context);
  vodNetwork_logWithLevel(level, messageCode, message, contexts);
}

void VODAUploader::vodNetwork_logWithLevelMessage(VODNetworkLogLevel level, int64_t messageCode,
                                                  const std::optional<std::string>& message) {
  vodNetwork_logWithLevel(level, messageCode, message, {});
}

} // namespace vod
