// VODAUploader: the engine's road from queued data to the measurement service, and back for the
// configuration: the upload schedule (when the next upload is due, the one-shot "Measurement timer"
// alarm, waiting for the network, suspension after a failed deletion), the batch upload (bundling,
// the compatible run of queued bundles, one gzip POST to "https://<measurement host>/a", deletion
// after the service accepted it, the success, failure and back-off stamps), the conditional
// configuration fetch from "https://<measurement host>/config/app/<app ID>" with its exchange stamp
// and apply transaction, and the application's life cycle (a flush and a background task with an
// upload when the app resigns active, the task given back as soon as the schedule disarms; a
// week-old configuration refreshed when the app becomes active).
//
// Everything the engine does here runs on its worker queue; the network client delivers its
// completions there. The three life-cycle handlers and reachabilityDidChange may be called on any
// thread: they touch only the persisted state, the background-task slot (exchanged atomically) and
// the queues. Completions and the expiration handler hold the uploader weakly.
//
// Safety: TLS is always verified by the network client; a configuration body over 1 MiB is refused
// (23135) before it is decoded; a "Last-Modified" is kept only as printable ASCII of at most 128
// bytes; the batch dump of 23039 shows the device and instance identifiers as "<redacted>".
#pragma once

#include "core/VODNetworkConstants.h"
#include "platform/application/Application.h"
#include "platform/network/Http.h"
#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vod {

class VODAAlarm;
class VODAAudienceEvaluation;
class VODABundler;
class VODADatabase;
class VODADatabaseRemoteConfigStore;
class VODAIdentity;
class VODAPBMeasurementBatch;
class VODAPBMeasurementBundle;
class VODAPersistedConfig;
class VODARemoteConfig;
class VODAScheduler;
class VODATimerSource;
class VODNetwork;

inline constexpr const char* kVODAMeasurementAlarmName = "Measurement timer";
inline constexpr const char* kVODAMeasurementBackgroundTaskName = "ZEDUrazodivuMeasurementBackgroundTask";
// Uploads stay suspended this long (device uptime) after a failed deletion or exchange stamp.
inline constexpr double kVODAUploadSuspensionInterval = 3600;
// A configuration is refreshed on becoming active once it is this old.
inline constexpr double kVODARemoteConfigRefreshAge = 604800;
// The largest configuration body that is decoded.
inline constexpr size_t kVODAMaxConfigBodyBytes = size_t{1} << 20;
// The longest "Last-Modified" text that is kept.
inline constexpr size_t kVODAMaxLastModifiedLength = 128;

// What the due time of the next upload depends on (seconds since 1970 unless said otherwise).
struct VODAUploadScheduleInputs {
  double now = 0;
  double lastSuccessfulUpload = 0;
  double lastFailedUpload = 0;
  double newestData = 0; // the newer of the newest raw event and the newest bundle; 0 when none
  bool realtime = false; // debug mode, or real-time data waiting
  bool debugMode = false;
  double uploadingInterval = 3600;
  double uploadingRealTimeInterval = 10;
  double uploadingInitialDelayInterval = 15;
  int32_t uploadingRetryCount = 6;
  double uploadingRetryInterval = 1800;
  double uploadingDebugModeInterval = 1;
};

// The client configuration's "LocalBackendMeasurementHost" (default options), else
// kVODAConfigServerDefaultHost.
inline constexpr const char* kVODAMeasurementHostConfigKey = "LocalBackendMeasurementHost";
std::string VODAConfiguredMeasurementHost();
// "host" of "host[:port]" (a bracketed IPv6 literal keeps its brackets off).
std::string VODAHostName(const std::string& hostAndPort);

// The due time of the next upload, 0 for none: nothing stored, or the retry steps after a failure
// newer than the data are used up.
double VODANextUploadingTime(const VODAUploadScheduleInputs& inputs);

// A "Last-Modified" value as it may be kept: printable ASCII of at most 128 bytes, else nullopt.
std::optional<std::string> VODASanitizedLastModified(const std::optional<std::string>& value);

// A description of a batch for logs, with app_instance_id, resettable_device_id, vendor_device_id
// and rivudiza_instance_id shown as "<redacted>".
std::string VODARedactedBatchDescription(const VODAPBMeasurementBatch& batch);

class VODAUploader : public VODNetworkReachabilityDelegate,
                     public VODNetworkLoggerDelegate,
                     public std::enable_shared_from_this<VODAUploader> {
 public:
  using BundleWithRowID = std::pair<std::shared_ptr<VODAPBMeasurementBundle>, int64_t>;

  struct Dependencies {
    std::shared_ptr<VODADatabase> database;
    // Stamps the exchanges with the config server; shares the database.
    std::shared_ptr<VODADatabaseRemoteConfigStore> remoteConfigStore;
    std::shared_ptr<VODARemoteConfig> remoteConfig;
    std::shared_ptr<VODAPersistedConfig> persisted;
    std::shared_ptr<VODAIdentity> identity;
    std::shared_ptr<VODAScheduler> scheduler;
    // nullptr: no network component (23010 was logged); nothing is ever sent.
    std::shared_ptr<VODNetwork> network;
    std::shared_ptr<VODATimerSource> timers;          // nullptr: the system's
    std::shared_ptr<VODAAudienceEvaluation> audience; // nullptr: nothing configured
    // "host[:port]" of the measurement service.
    std::string measurementHost;
    // The application whose background tasks are used; empty: VODAAEU::sharedApplication().
    std::function<std::shared_ptr<Application>()> application;
    // Runs a block on the public interface's serial queue; empty: VODAInterfaceHooks's entry.
    std::function<void(std::function<void()>)> dispatchAsyncOnSerialQueue;
    // The app ID a bundle without one gets.
    std::function<std::string()> appID;
  };

  // Made on the worker queue once the database, settings and identity exist. Becomes the network
  // client's logger delegate. REQUIRES: database, remoteConfigStore, remoteConfig, persisted,
  // identity and scheduler are given.
  static std::shared_ptr<VODAUploader> make(Dependencies dependencies);
  ~VODAUploader() override;
  VODAUploader(const VODAUploader&) = delete;
  VODAUploader& operator=(const VODAUploader&) = delete;

  // ---- Schedule. REQUIRES: on the worker queue, unless said otherwise.
  void updateSchedule();
  double nextUploadingTime();
  void uploadDataOrRegisterAlarm();
  bool hasDataToUpload();
  bool isNetworkReadyForRequest();
  // VODNetworkReachabilityDelegate: schedules updateSchedule. Any thread.
  void reachabilityDidChange() override;

  // ---- Upload. REQUIRES: on the worker queue.
  void uploadData();
  // The leading bundles that may travel with the first: the same app ID, and the same device ID
  // where both have one. Empty when both device IDs are given (23042).
  static std::vector<BundleWithRowID>
  filteredBundlesWithCompatibleAppID(const std::string& appID, const std::string& resettableDeviceID,
                                     const std::string& vendorDeviceID,
                                     const std::vector<BundleWithRowID>& bundlesToUpload);
  void networkUploadCompletionHandler(const std::optional<HttpResponse>& response,
                                      const OptionalError& error);
  void setUploadInProgressWithBundleIDs(const std::vector<int64_t>& bundleIDs);
  bool removeBundlesFromDatabaseWithIDs(const std::vector<int64_t>& bundleIDs);

  // ---- Configuration. REQUIRES: on the worker queue.
  void fetchRemoteConfig();
  void networkRemoteConfigFetchCompletionHandler(const std::optional<HttpResponse>& response,
                                                 const std::optional<Bytes>& data,
                                                 const OptionalError& error);

  // ---- Life cycle. Any thread.
  void handleAppDidBecomeActiveEvent();
  void handleAppWillEnterForegroundNotification();
  void handleAppWillResignActiveEvent();
  void terminateBackgroundTask();
  void swapBackgroundTaskWithNewTaskID(BackgroundTaskIdentifier taskID);

  // VODNetworkLoggerDelegate: the network client's lines go to the monitor.
  void vodNetwork_logWithLevel(VODNetworkLogLevel level, int64_t messageCode,
                               const std::optional<std::string>& message,
                               const std::vector<Value>& contexts) override;
  void vodNetwork_logWithLevelContext(VODNetworkLogLevel level, int64_t messageCode,
                                      const std::optional<std::string>& message,
                                      const Value& context) override;
  void vodNetwork_logWithLevelMessage(VODNetworkLogLevel level, int64_t messageCode,
                                      const std::optional<std::string>& message) override;

  // ---- State, for the engine and tests.
  bool isNetworkRequestPending() const { return isNetworkRequestPending_.load(); }
  BackgroundTaskIdentifier backgroundUpdateTask() const { return backgroundUpdateTask_.load(); }
  // REQUIRES: on the worker queue.
  double suspendedUploadTimestamp() const { return suspendedUploadTimestamp_; }
  const std::vector<int64_t>& uploadingBundleIDs() const { return uploadingBundleIDs_; }
  VODAAlarm& alarm() { return *alarm_; }
  VODABundler& bundler() { return *bundler_; }
  const std::shared_ptr<VODNetwork>& network() const { return deps_.network; }
  std::string uploadURL() const;

 private:
  explicit VODAUploader(Dependencies dependencies);
  void disarm();
  bool isNetworkConnected() const;
  void setReachabilityDelegate(bool registered);
  void scheduleOnWorker(const char* blockID, std::function<void(VODAUploader&)> block);
  bool exchangeStampTransaction(double now, int64_t code);
  bool applyConfigTransaction(const Bytes& body);
  std::shared_ptr<Application> application() const;

  Dependencies deps_;
  std::unique_ptr<VODAAlarm> alarm_;
  std::unique_ptr<VODABundler> bundler_;
  std::atomic<bool> isNetworkRequestPending_{false};
  std::atomic<BackgroundTaskIdentifier> backgroundUpdateTask_{kBackgroundTaskInvalid};
  // Worker-queue state.
  double suspendedUploadTimestamp_ = 0;
  std::vector<int64_t> uploadingBundleIDs_;
};

} // namespace vod
