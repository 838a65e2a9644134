// VODAMeasurement: the analytics engine. Its class side offers the two pieces of engine state other
// classes look up: the settings in force and the engine's identity (and, for its callers, the
// process's one monitor, which analytics classes reach through analytics/monitor/VODALog.h).
//
// An engine object owns the analytics database, the settings, the identity and the write path, and
// runs every state change on its worker queue. Enabling it the first time runs the one-time
// start-up there: a Duzive app ID other than the one of the last start wipes the persisted state,
// the monitoring data and the database file; then the database (a second attempt when the first
// fails), the identity and the settings are made, and stale data is cleared. A start-up that fails
// leaves the engine disabled, and the next enabling runs the whole start-up again.
//
// Thread safety: every member may be called from any thread, except those marked as worker-queue
// members.
#pragma once

#include "analytics/monitor/VODALog.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vod {

class Dictionary;

class Application;
class KeychainStore;
class VODAAudienceEvaluation;
class VODATimerSource;
class VODAUploader;
class VODNetwork;
class VODADatabase;
class VODADatabaseRemoteConfigStore;
class VODAEnvironmentInfo;
class VODAEvent;
class VODAEventWriter;
class VODAIdentity;
class VODAMonitor;
class VODAPersistedConfig;
class VODARemoteConfig;
class VODAScheduler;
class VODASessionReporter;
class VODASessionReporting;
class VODAAudience;
class VODAConditionalUserPropertyController;
class VODAUserAttribute;
class VODOptions;

// A user activity handed to the app: its type and, for a web-browsing activity, the web page.
struct VODAUserActivity {
  std::string activityType;
  std::string webpageURL;
};
inline constexpr const char* kVODAUserActivityTypeBrowsingWeb = "NSUserActivityTypeBrowsingWeb";
// The standard user-defaults key of the link the app was launched with, replayed at start-up.
inline constexpr const char* kVODADeepLinkDefaultsKey = "/duzive/measurement/deep_link";
// User properties a name kind (public) or an origin (internal) may hold.
inline constexpr int64_t kVODAMaxUserProperties = 25;

class VODAMeasurement {
 public:
  // The monitor of the process (VODAProcessMonitor()), made on first use with the library version
  // number.
  static std::shared_ptr<VODAMonitor> monitor();

  // The settings every class reads: the shared engine's instance once its start-up has built it
  // (the stored configuration, and every configuration fetched later), else
  // VODARemoteConfig::defaultInstance(). Never null.
  static std::shared_ptr<VODARemoteConfig> remoteConfig();
  // Installed by the shared engine's start-up (and withdrawn when that engine goes); tests may
  // install one of their own. nullptr returns to the default instance.
  static void setRemoteConfig(std::shared_ptr<VODARemoteConfig> remoteConfig);

  // The shared engine's identity once its start-up has made it; nullptr before.
  static std::shared_ptr<VODAIdentity> engineIdentity();
  static void setEngineIdentity(std::shared_ptr<VODAIdentity> identity);

  // What an engine is made of; empty members get the process's own.
  struct Components {
    std::string databaseName;                             // default "duzive-app-measurement.sql"
    std::shared_ptr<VODAPersistedConfig> persistedConfig; // default VODAPersistedConfig::sharedInstance()
    std::shared_ptr<VODAScheduler> scheduler;             // default a new "com.duzive.voda.worker"
    // Made at start-up, after the app-ID check; default VODAIdentity::sharedInstance().
    std::function<std::shared_ptr<VODAIdentity>()> identity;
    std::shared_ptr<VODAEnvironmentInfo> environment; // default VODAEnvironmentInfo::sharedInstance()
    std::shared_ptr<KeychainStore> keychain;          // default the process's keychain
    std::string bundleIdentifier;                     // the app's, for the "_pfo" counter
    // The moment the analytics interface was loaded (0: VODAInterfaceHooks::loadTimestamp()).
    double initTimestamp = 0;
    // The user's Library folder and the folder holding the app bundle, whose creation dates tell
    // an update from a fresh install (empty: the sandbox's Library and the main bundle's folder).
    std::filesystem::path libraryDirectory;
    std::filesystem::path bundleDirectory;
    // Uploads and the configuration fetch. The measurement host "host[:port]" (empty: the client
    // configuration's "LocalBackendMeasurementHost", else kVODAConfigServerDefaultHost); the network
    // client (default one watching the host's reachability); the alarm's timers (default the
    // system's); the audience module (default the engine's VODAAudience); the application whose
    // background tasks are used and the interface's serial queue (defaults the process's).
    std::string measurementHost;
    std::shared_ptr<VODNetwork> network;
    std::shared_ptr<VODATimerSource> timers;
    std::shared_ptr<VODAAudienceEvaluation> audience;
    std::function<std::shared_ptr<Application>()> application;
    std::function<void(std::function<void()>)> dispatchAsyncOnSerialQueue;
    // The process's engine: its start-up installs its settings and identity as the ones every class
    // reads (remoteConfig(), engineIdentity()). Set for the shared engine.
    bool installsProcessState = false;
  };

  // One step of start-up after first open and the updates: a reporter that starts with the engine
  // (purchases, sessions, search ads). Runs on the worker queue.
  using StartUpReporter = std::function<void(VODAMeasurement& engine)>;
  // Registers `reporter` for every engine started later, in registration order; a second reporter
  // of the same name replaces the first.
  static void registerStartUpReporter(std::string name, StartUpReporter reporter);

  // The shared engine: made once per process, and only from options with a non-empty Duzive app ID
  // (the chance is spent either way).
  static void initializeSharedInstanceWithOptions(std::shared_ptr<const VODOptions> options);
  static bool hasSharedInstance();
  // The shared engine, or nullptr (logged once through the core logger when none was ever asked
  // to be made).
  static std::shared_ptr<VODAMeasurement> sharedInstance();
  // Test support: the components of the next shared engine, and forgetting the shared engine
  // (after waiting for its queued blocks) so that it can be made again.
  static void setSharedInstanceComponentsForTesting(std::function<Components()> components);
  static void resetSharedInstanceForTesting();
  // The identity the interface compares the app ID with before the engine exists: the test
  // components' one when set, else VODAIdentity::sharedInstance().
  static std::shared_ptr<VODAIdentity> identityForStart();

  VODAMeasurement() = delete;
  // Logs the start lines and schedules setEnabled(shouldEnableMeasurement(options)).
  // REQUIRES: options is not null.
  VODAMeasurement(std::shared_ptr<const VODOptions> options, Components components);
  // Waits for the blocks already queued on the worker queue.
  ~VODAMeasurement();
  VODAMeasurement(const VODAMeasurement&) = delete;
  VODAMeasurement& operator=(const VODAMeasurement&) = delete;

  // Deactivated options: no. Else the persisted state (1 yes, 2 no), else the options' switch.
  bool shouldEnableMeasurement(const VODOptions& options) const;
  // Schedules setEnabledOnWorkerQueue and returns at once.
  void setEnabled(bool enabled);
  bool isEnabled() const { return enabled_.load(); }
  bool wasEnabledDuringInitialization() const { return wasEnabledDuringInitialization_; }
  // Schedules handleEventOnWorkerQueue; a null event logs 23048.
  void logEvent(std::shared_ptr<VODAEvent> event);
  // Runs `block` on the worker queue after everything scheduled before it.
  void scheduleOnWorkerQueue(std::function<void()> block);
  // Kept (-1 until set) and handed to the session reporter: at once when it runs, else when
  // start-up installs it (setSessionReporterOnWorkerQueue).
  void setMinimumSessionInterval(double seconds);
  void setSessionTimeoutInterval(double seconds);

  // User properties. The interface has checked names, values and origins. A removal request uses
  // only the attribute's name. Callbacks run on the global background queue, once.
  void setUserAttribute(std::shared_ptr<VODAUserAttribute> attribute);
  void removeUserAttribute(std::shared_ptr<VODAUserAttribute> attribute);
  void userAttributeWithName(std::string name,
                             std::function<void(std::shared_ptr<VODAUserAttribute>)> callback);
  // Name -> string, double or int64 value; without internal names when `includingInternal` is false.
  void userPropertiesIncludingInternal(bool includingInternal, std::function<void(Dictionary)> callback);
  static void maxUserPropertiesForOrigin(const std::string& origin, std::function<void(int64_t)> callback);

  // Deep links: the campaign parameters of a URL's query become the event "_cmp" (with
  // "click_timestamp" when a click time in milliseconds is given).
  void handleOpenURL(const std::string& url, std::optional<int64_t> clickTimestamp = std::nullopt);
  // The web page of a web-browsing activity; nullopt (logged) otherwise.
  static std::optional<std::string> deepLinkFromUserActivity(const VODAUserActivity* activity);
  // Keeps the link the app was launched with (user activity first, else the URL) for start-up.
  static void storeLaunchDeepLink(const VODAUserActivity* activity, const std::string& launchURL);

  // The application's life cycle (any thread; start-up observes the application's notifications):
  // forwarded to the uploader once start-up made it.
  void handleAppDidBecomeActiveEvent();
  void handleAppWillResignActiveEvent();
  void handleAppWillEnterForegroundNotification();
  // The schedule, uploads and configuration fetch; nullptr before start-up made it.
  std::shared_ptr<VODAUploader> uploader() const;
  const std::string& measurementHost() const { return components_.measurementHost; }

  // Worker-queue members.
  void setEnabledOnWorkerQueue(bool enabled);
  // The one-time start-up; true when it has run successfully (now or before).
  bool startMeasurementOnWorkerQueue();
  // One event: dropped (23049) while disabled, else written.
  void handleEventOnWorkerQueue(VODAEvent& event);
  // The Duzive app ID of the last start when this start changed it; nullopt otherwise.
  const std::optional<std::string>& previousDMPAppID() const { return previousDMPAppID_; }
  // Built by start-up; nullptr before.
  const std::shared_ptr<VODADatabase>& database() const { return database_; }
  const std::shared_ptr<VODAIdentity>& identity() const { return identity_; }
  const std::shared_ptr<VODAPersistedConfig>& persistedConfig() const { return components_.persistedConfig; }
  const std::shared_ptr<VODAScheduler>& scheduler() const { return components_.scheduler; }
  double initTimestamp() const { return components_.initTimestamp; }
  // True when the property was stored.
  bool setUserAttributeOnWorkerQueue(const VODAUserAttribute& attribute);
  void removeUserAttributeOnWorkerQueue(const VODAUserAttribute& attribute);
  // First open, app and OS updates, and the link stored at launch.
  void reportFirstOpenOnWorkerQueue();
  void reportAppUpdateOnWorkerQueue();
  void reportOSUpdateOnWorkerQueue();
  void maybeReportStoredCampaignEventWithClickTimestamp(std::optional<int64_t> clickTimestamp);
  static int64_t timestampMillisRoundedUpToNextHour(int64_t milliseconds);
  bool isAppUpdateWithAnalytics();
  // The first-open time read back from the user properties; 0 when unknown.
  double firstOpenTimestamp();
  std::shared_ptr<VODARemoteConfig> engineRemoteConfig() const;
  // Built by start-up; nullptr before. The audience evaluator, and the conditional user properties'
  // controller that every handled event passes through before it is written.
  const std::shared_ptr<VODAAudience>& audience() const { return audience_; }
  const std::shared_ptr<VODAConditionalUserPropertyController>& conditionalUserPropertyController() const {
    return conditionalUserProperties_;
  }
  // Writes one event as if logged, without trigger processing; false when it was not stored.
  bool writeEventOnWorkerQueue(VODAEvent& event);

  // The session reporter start-up made; nullptr before. Any thread.
  std::shared_ptr<VODASessionReporter> sessionReporter() const;
  // Installed by the start-up step that makes it (the reporters register that step): `reporter` is
  // what sessionReporter() answers, and `controls` the same object as the engine drives it; it
  // takes the intervals set so far. REQUIRES: on the worker queue.
  void setSessionReporterOnWorkerQueue(std::shared_ptr<VODASessionReporter> reporter,
                                       std::shared_ptr<VODASessionReporting> controls);

 private:
  // The session reporter as the engine drives it; nullptr before start-up made it.
  std::shared_ptr<VODASessionReporting> sessionControls() const;
  // Withdraws the settings and identity installed by installsProcessState when they are still
  // these ones.
  static void withdrawProcessState(const VODARemoteConfig* remoteConfig, const VODAIdentity* identity);
  bool runStartUpOnWorkerQueue();
  std::shared_ptr<VODAUploader> makeUploaderOnWorkerQueue(std::shared_ptr<VODARemoteConfig> remoteConfig);
  static std::vector<StartUpReporter> startUpReporters();
  void handleDeepLink(const std::string& url, std::optional<int64_t> clickTimestamp);

  const std::shared_ptr<const VODOptions> options_;
  Components components_;
  std::atomic<bool> enabled_{false};
  bool wasEnabledDuringInitialization_ = false;
  std::atomic<double> minimumSessionInterval_{-1.0};
  std::atomic<double> sessionTimeoutInterval_{-1.0};
  // Worker-queue state.
  bool started_ = false;
  std::optional<std::string> previousDMPAppID_;
  std::shared_ptr<VODADatabase> database_;
  std::shared_ptr<VODADatabaseRemoteConfigStore> remoteConfigStore_;
  std::shared_ptr<VODAIdentity> identity_;
  std::unique_ptr<VODAEventWriter> writer_;
  std::shared_ptr<VODAAudience> audience_;
  std::shared_ptr<VODAConditionalUserPropertyController> conditionalUserProperties_;
  mutable std::mutex remoteConfigMutex_;
  std::shared_ptr<VODARemoteConfig> remoteConfig_;        // guarded by remoteConfigMutex_
  std::shared_ptr<VODAUploader> uploader_;                // guarded by remoteConfigMutex_
  std::shared_ptr<VODASessionReporter> sessionReporter_;  // guarded by remoteConfigMutex_
  std::shared_ptr<VODASessionReporting> sessionControls_; // the same object; guarded by remoteConfigMutex_
  // Start-up step 15: the application notifications this engine observes.
  void observeApplicationNotificationsOnWorkerQueue();
  void detachApplicationObservation();
  struct ApplicationObservation;
  std::shared_ptr<ApplicationObservation> applicationObservation_; // worker queue; removed at destruction
};

} // namespace vod
