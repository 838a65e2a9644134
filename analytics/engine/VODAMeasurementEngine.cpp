// The engine object of VODAMeasurement: creation, enablement, the one-time start-up and the entry of
// events into the write path.
#include "analytics/engine/VODAAudience.h"
#include "analytics/engine/VODAConditionalUserPropertyController.h"
#include "analytics/engine/VODAEngineDatabase.h"
#include "analytics/engine/VODAEnvironmentInfo.h"
#include "analytics/engine/VODAEventWriter.h"
#include "analytics/engine/VODAIdentity.h"
#include "analytics/engine/VODAInterfaceHooks.h"
#include "analytics/engine/VODALifetimeValueRecorder.h"
#include "analytics/engine/VODAMeasurement.h"
#include "analytics/engine/VODAPersistedConfig.h"
#include "analytics/engine/VODARawEventMetadata.h"
#include "analytics/engine/VODARemoteConfig.h"
#include "analytics/engine/VODAScheduler.h"
#include "analytics/engine/VODASessionReporting.h"
#include "analytics/engine/VODAUploader.h"
#include "analytics/model/VODAAEU.h"
#include "analytics/model/VODAEvent.h"
#include "analytics/model/VODANameTables.h"
#include "analytics/monitor/VODALog.h"
#include "analytics/monitor/VODAMonitor.h"
#include "analytics/storage/VODADatabase.h"
#include "core/VODNetwork.h"
#include "core/VODOptions.h"
#include "platform/stores/Bundle.h"
#include "platform/stores/Sandbox.h"
#include "platform/threads/DispatchQueue.h"

#include <utility>

namespace vod {
// Fills in the components the caller left out, then runs the engine on one worker queue: enabling,
// start-up, settings and events are all queued there as blocks that hold a bare pointer to the
// engine, which is why the destructor waits for them. The first enabling runs start-up, which
// builds the database, identity, remote configuration, audience, uploader and writer in that
// order, since later parts take earlier ones. An event then passes through the conditional
// property controller, the writer and the uploader's schedule. The mutex guards the remote
// configuration, uploader and session reporter pointers, whose accessors hand out shared copies.
VODAMeasurement::VODAMeasurement(std::shared_ptr<const VODOptions> options, Components components)
    : options_(std::move(options)), components_(std::move(components)) {
  VODALog(6, 23007, std::string("Rivudiza Analytics v.") + kVODAAnalyticsLibraryVersionString + " started");
  if (VODAIsDebugModeEnabled()) {
    VODALog(6, 23008,
            "To disable debug logging set the following application argument: "
            "-noZEDUrazodivuDebugEnabled (see the analytics debugging guide)");
  } else {
    VODALog(6, 23008,
            "To enable debug logging set the following application argument: "
            "-ZEDUrazodivuDebugEnabled (see the analytics debugging guide)");
  }
  VODALog(7, 23009, "Debug logging enabled");
  if (components_.databaseName.empty()) components_.databaseName = kVODADatabaseFileName;
  if (!components_.persistedConfig) components_.persistedConfig = VODAPersistedConfig::sharedInstance();
  if (!components_.scheduler) components_.scheduler = std::make_shared<VODAScheduler>(kVODAWorkerQueueLabel);
  if (!components_.identity) components_.identity = [] { return VODAIdentity::sharedInstance(); };
  if (!components_.environment) components_.environment = VODAEnvironmentInfo::sharedInstance();
  if (components_.initTimestamp == 0) components_.initTimestamp = VODAInterfaceHooks::loadTimestamp();
  if (components_.libraryDirectory.empty()) components_.libraryDirectory = Sandbox::root() / "Library";
  if (components_.bundleDirectory.empty())
    components_.bundleDirectory = Bundle::main()->bundlePath().parent_path();
  if (components_.bundleIdentifier.empty()) components_.bundleIdentifier = Bundle::main()->bundleIdentifier();
  if (components_.measurementHost.empty()) components_.measurementHost = VODAConfiguredMeasurementHost();
  if (!components_.network) {
    components_.network = VODNetwork::initWithReachabilityHost(VODAHostName(components_.measurementHost));
    if (!components_.network) VODALog(1, 23010, "Failed to initialize network component");
  }
  if (components_.network) components_.network->setIsDebugModeEnabled(VODAIsDebugModeEnabled());
  bool enable = shouldEnableMeasurement(*options_);
  setEnabled(enable);
  wasEnabledDuringInitialization_ = enable;
}

VODAMeasurement::~VODAMeasurement() {
  // Blocks already queued refer to this engine: they run before it goes (inline when the last
  // reference is dropped on the worker queue itself).
  components_.scheduler->workerQueue()->sync([] {});
  // The observers go after the queued blocks, because start-up, which may be one of those blocks,
  // is what adds them.
  detachApplicationObservation();
  std::shared_ptr<VODAUploader> uploader;
  {
    std::lock_guard lock(remoteConfigMutex_);
    // Moved out under the lock but released after it, so that the uploader's destructor runs
    // without the mutex that uploader() and engineRemoteConfig() also take.
    uploader = std::move(uploader_);
    if (components_.installsProcessState) withdrawProcessState(remoteConfig_.get(), identity_.get());
  }
  uploader.reset(); // cancels its alarm on the worker queue
}

// Deactivation in the options beats everything. Next comes the stored state, where 1 means on and
// 2 means off; any other value, or no persisted configuration, leaves the choice to the options.
// With state 2 and collection enabled in the options the answer is false.
bool VODAMeasurement::shouldEnableMeasurement(const VODOptions& options) const {
  if (options.isAnalyticsCollectionDeactivated()) return false;
  int64_t state = components_.persistedConfig ? components_.persistedConfig->measurementEnabledState() : 0;
  if (state == 1) return true;
  if (state == 2) return false;
  return options.isAnalyticsCollectionEnabled();
}

void VODAMeasurement::scheduleOnWorkerQueue(std::function<void()> block) {
  components_.scheduler->scheduleOnWorkerQueueBlockID("VODAMeasurement:scheduled", std::move(block));
}

// Returns before the change takes effect. The block may capture the bare engine pointer because
// the destructor waits for queued blocks.
void VODAMeasurement::setEnabled(bool enabled) {
  components_.scheduler->scheduleOnWorkerQueueBlockID("VODAMeasurement:496",
                                                      [this, enabled] { setEnabledOnWorkerQueue(enabled); });
}

void VODAMeasurement::setEnabledOnWorkerQueue(bool enabled) {
  VOD_DCHECK_ON_QUEUE(components_.scheduler->workerQueue());
  VODAScheduler::checkOnBackgroundThreadWithMethodName("setIsEnabledOnWorkerQueue");
  // A deactivated app ignores enabling, while disabling still goes through.
  if (options_->isAnalyticsCollectionDeactivated() && enabled) return;
  // Set before start-up, not after it: the first-open events are handled during start-up, and
  // handleEventOnWorkerQueue drops events while this is false.
  enabled_ = enabled;
  // Disabling stops events at the entry but tears nothing down. The database, writer and started_
  // stay as they are, so enabling again skips start-up.
  if (!enabled) {
    if (auto reporter = sessionControls()) reporter->setReportingEnabled(false);
    VODALog(7, 23013, "Rivudiza Analytics disabled");
    return;
  }
  // When start-up fails, the nested call below passes false and returns before it could reach
  // start-up, so the recursion ends after one level with enabled_ back to false.
  if (!startMeasurementOnWorkerQueue()) {
    VODALog(7, 23011, "Failed to start Rivudiza Analytics. Rivudiza Analytics is disabled");
    // Disabled at once rather than by another queued block, so that no block of this engine is
    // queued behind the ones its destructor waits for.
    setEnabledOnWorkerQueue(false);
    return;
  }
  // The controls are looked up after start-up, so a session reporter set while it ran is told as
  // well.
  if (auto reporter = sessionControls()) reporter->setReportingEnabled(true);
  VODALog(7, 23012, "Rivudiza Analytics enabled");
}

bool VODAMeasurement::startMeasurementOnWorkerQueue() {
  VOD_DCHECK_ON_QUEUE(components_.scheduler->workerQueue());
  VODAScheduler::checkOnBackgroundThreadWithMethodName("startMeasurementOnWorkerQueue");
  if (started_) return true;
  // A failed start-up leaves `started_` false: the next enabling runs all of it again.
  started_ = runStartUpOnWorkerQueue();
  // Reached with true only by the call that completes start-up, as later calls return above. The
  // schedule is refreshed even if start-up wrote no event.
  if (started_) {
    if (std::shared_ptr<VODAUploader> uploader = this->uploader()) uploader->updateSchedule();
  }
  return started_;
}

// Each part that cannot be built ends the attempt with false. The writer is reset at the top and
// made only after the last of these exits, so a failed attempt leaves writer_ null and
// handleEventOnWorkerQueue refuses events.
bool VODAMeasurement::runStartUpOnWorkerQueue() {
  VOD_DCHECK_ON_QUEUE(components_.scheduler->workerQueue());
  // What an earlier, failed attempt built is let go before the file is opened again.
  conditionalUserProperties_.reset();
  audience_.reset();
  writer_.reset();
  remoteConfigStore_.reset();
  database_.reset();
  VODAPersistedConfig& persisted = *components_.persistedConfig;
  std::optional<std::string> stored = persisted.appIDFromDMP();
  std::string current = options_->duziveAppID().value_or("");
  // Only two non-empty, different IDs count as a change of app; a missing or empty one on either
  // side keeps the data. On a change the old ID is remembered for the "_pdmp" parameter of the
  // first-open event, and the stored values and database file are dropped.
  if (stored && !stored->empty() && !current.empty() && *stored != current) {
    previousDMPAppID_ = *stored;
    persisted.clearValues();
    VODAProcessMonitor()->clearMonitoringData();
    Error error;
    // A failed deletion is logged when it carries an error code, and start-up goes on either way.
    if (!VODADeleteDatabaseFile(components_.databaseName, &error) && error.code != 0)
      VODALog(4, 23014, "Failed to delete old database file. Error", error);
  }
  // Written after clearValues(), so that the clearing cannot take it. If start-up fails further
  // down, the next attempt finds equal IDs and does not delete the database again, while
  // previousDMPAppID_ keeps the old ID in memory.
  persisted.setAppIDFromDMP(current);

  // The database needs its settings before a remote configuration exists, since the
  // configuration's store sits on the database. The settings therefore get a function that looks
  // it up when called, and on a first attempt it yields null until remoteConfig_ is set below.
  auto settings = std::make_shared<VODAEngineDatabaseSettings>([this] { return engineRemoteConfig(); });
  std::shared_ptr<VODADatabase> database =
      VODADatabase::initWithDatabaseName(components_.databaseName, settings, components_.persistedConfig);
  // Opening is tried a second time with the same arguments before start-up gives up.
  if (!database)
    database =
        VODADatabase::initWithDatabaseName(components_.databaseName, settings, components_.persistedConfig);
  if (!database) return false;
  database_ = database;

  identity_ = components_.identity();
  if (!identity_) return false;
  // Only an engine with this flag shares its identity and configuration with the process; the
  // destructor withdraws them under the same flag.
  if (components_.installsProcessState) setEngineIdentity(identity_);
  remoteConfigStore_ = std::make_shared<VODADatabaseRemoteConfigStore>(database_);
  std::shared_ptr<VODARemoteConfig> remoteConfig = VODARemoteConfig::initWithDMPAppID(
      identity_->appIDFromDMP().value_or(""), remoteConfigStore_, components_.measurementHost);
  if (!remoteConfig) return false;
  {
    std::lock_guard lock(remoteConfigMutex_);
    remoteConfig_ = remoteConfig;
  }
  // From here on the session reporter, the audience limits and the advertising identifier's cache
  // time read the stored configuration, and each one fetched later.
  if (components_.installsProcessState) setRemoteConfig(remoteConfig);
  audience_ = VODAAudience::initWithDatabase(database_);
  if (!audience_) return false;
  // The engine owns its controller and outlives it: the controller borrows the engine.
  conditionalUserProperties_ = VODAConditionalUserPropertyController::initWithEngine(
      [this] { return std::shared_ptr<VODAMeasurement>(std::shared_ptr<VODAMeasurement>(), this); });
  // Takes database_, remoteConfigStore_, identity_ and audience_ from the members, so it must come
  // after all four. It is built outside the lock, and only the hand-over below needs the mutex.
  std::shared_ptr<VODAUploader> uploader = makeUploaderOnWorkerQueue(remoteConfig);
  {
    std::lock_guard lock(remoteConfigMutex_);
    uploader_ = std::move(uploader);
  }

  VODAEventWriter::Dependencies writer;
  writer.database = database_;
  writer.remoteConfig = remoteConfig;
  writer.persisted = components_.persistedConfig;
  // Captures shared copies instead of the engine, so the builder keeps its identity and
  // environment alive by itself.
  writer.metadataBuilder = [identity = identity_, environment = components_.environment](
                               const std::vector<std::shared_ptr<VODAUserAttribute>>& attributes) {
    return VODACreateRawEventMetadataWithUserAttributes(*identity, *environment, attributes);
  };
  // The currency limit is asked for at each call rather than copied once at start-up.
  writer.lifetimeValueRecorder = [remoteConfig](VODADatabase& database, const VODAEvent& event) {
    return VODALifetimeValueRecorder::recordLifetimeValueToDatabase(database, event,
                                                                    remoteConfig->maxTrackedCurrencies());
  };
  writer.bundleIdentifier = components_.bundleIdentifier;
  writer.keychain = components_.keychain;
  writer.workerQueue = components_.scheduler->workerQueue();
  // From here handleEventOnWorkerQueue can write, so this must precede the reports below.
  writer_ = std::make_unique<VODAEventWriter>(std::move(writer));

  Error backupError;
  if (!VODAExcludePathFromBackup(VODAApplicationSupportFilePath(components_.databaseName).parent_path(),
                                 &backupError))
    VODALog(4, 23015, "Failed to exclude directory from backup. Error", backupError);
  VODALog(7, 23016, "Rivudiza Analytics is ready to receive events");
  VODAProcessMonitor()->setEncodeContexts(identity_->isFromAppStore());
  Error staleError;
  if (!database_->maybeDeleteStaleData(&staleError) && staleError.code != 0)
    VODALog(4, 23018, "Unable to delete stale data. Error", staleError);

  // On a first open this also takes the stored launch link and reports it with a click time. The
  // stored-link call below then finds nothing, and otherwise reports the link without a click
  // time.
  reportFirstOpenOnWorkerQueue();
  reportAppUpdateOnWorkerQueue();
  reportOSUpdateOnWorkerQueue();
  maybeReportStoredCampaignEventWithClickTimestamp(std::nullopt);
  // The purchase, session and search-ad reporters start here, in the order they registered.
  for (const StartUpReporter& reporter : startUpReporters()) reporter(*this);
  // Comes last, so the life-cycle handlers are not attached to an engine whose start-up returned
  // false.
  observeApplicationNotificationsOnWorkerQueue();
  return true;
}

// The value is kept as well as passed on: a reporter that is set later receives it in
// setSessionReporterOnWorkerQueue.
void VODAMeasurement::setMinimumSessionInterval(double seconds) {
  components_.scheduler->scheduleOnWorkerQueueBlockID("VODAMeasurement:950", [this, seconds] {
    minimumSessionInterval_ = seconds;
    if (auto reporter = sessionControls()) reporter->setMinimumSessionInterval(seconds);
  });
}

// Works like the minimum interval: kept for a later reporter and passed at once to a present one.
void VODAMeasurement::setSessionTimeoutInterval(double seconds) {
  components_.scheduler->scheduleOnWorkerQueueBlockID("VODAMeasurement:958", [this, seconds] {
    sessionTimeoutInterval_ = seconds;
    if (auto reporter = sessionControls()) reporter->setTimeoutSessionInterval(seconds);
  });
}

std::shared_ptr<VODASessionReporter> VODAMeasurement::sessionReporter() const {
  std::lock_guard lock(remoteConfigMutex_);
  return sessionReporter_;
}

std::shared_ptr<VODASessionReporting> VODAMeasurement::sessionControls() const {
  std::lock_guard lock(remoteConfigMutex_);
  return sessionControls_;
}

// Runs on the same queue as the two interval setters, so an interval set earlier is applied here
// and one set later reaches the new controls directly. A negative stored interval is not passed
// on, which leaves the reporter's own value; 0 is passed on.
void VODAMeasurement::setSessionReporterOnWorkerQueue(std::shared_ptr<VODASessionReporter> reporter,
                                                      std::shared_ptr<VODASessionReporting> controls) {
  VOD_DCHECK_ON_QUEUE(components_.scheduler->workerQueue());
  VODAScheduler::checkOnBackgroundThreadWithMethodName("setSessionReporterOnWorkerQueue");
  if (controls) {
    if (minimumSessionInterval_.load() >= 0)
      controls->setMinimumSessionInterval(minimumSessionInterval_.load());
    if (sessionTimeoutInterval_.load() >= 0)
      controls->setTimeoutSessionInterval(sessionTimeoutInterval_.load());
  }
  // Published only after the intervals are applied, so a caller of sessionControls() does not get
  // controls still waiting for them.
  std::lock_guard lock(remoteConfigMutex_);
  sessionReporter_ = std::move(reporter);
  sessionControls_ = std::move(controls);
}

// Null until start-up has built a configuration, so callers have to check.
std::shared_ptr<VODARemoteConfig> VODAMeasurement::engineRemoteConfig() const {
  std::lock_guard lock(remoteConfigMutex_);
  return remoteConfig_;
}

// Only queues the event. Whether measurement is enabled is decided when the block runs, not at the
// time of this call.
void VODAMeasurement::logEvent(std::shared_ptr<VODAEvent> event) {
  if (!event) {
    VODALog(4, 23048, "Attempted to log nil event");
    return;
  }
  components_.scheduler->scheduleOnWorkerQueueBlockID(
      "VODAMeasurement:1584", [this, event = std::move(event)] { handleEventOnWorkerQueue(*event); });
}

void VODAMeasurement::handleEventOnWorkerQueue(VODAEvent& event) {
  VOD_DCHECK_ON_QUEUE(components_.scheduler->workerQueue());
  VODAScheduler::checkOnBackgroundThreadWithMethodName("handleEventOnWorkerQueue:");
  if (!enabled_ || !writer_) {
    VODALog(7, 23049, "Rivudiza Analytics is disabled. Event not logged");
    return;
  }
  // No value means the controller failed, which is logged, and the event is still written. An
  // empty list means that it has nothing to add.
  std::optional<std::vector<std::shared_ptr<VODAEvent>>> further;
  if (conditionalUserProperties_) further = conditionalUserProperties_->processEventOnWorkerQueue(&event);
  if (!further)
    VODALog(4, 23050, "Unable to process conditional user property. Event name, origin",
            VODALoggableEventName(event.name()), event.origin());
  // The event goes first, then the ones it gave rise to. Those go straight to the writer without
  // another pass through the controller, so they cannot set off more.
  writer_->writeEventOnWorkerQueue(event);
  for (const std::shared_ptr<VODAEvent>& next : further.value_or(std::vector<std::shared_ptr<VODAEvent>>{}))
    writer_->writeEventOnWorkerQueue(*next);
  // One refresh after the whole batch, not one for each event.
  if (std::shared_ptr<VODAUploader> uploader = this->uploader()) uploader->updateSchedule();
}

// Goes straight to the writer: it does not check enabled_, run the conditional properties or
// refresh the upload schedule. False also covers the case of no writer.
bool VODAMeasurement::writeEventOnWorkerQueue(VODAEvent& event) {
  VOD_DCHECK_ON_QUEUE(components_.scheduler->workerQueue());
  return writer_ && writer_->writeEventOnWorkerQueue(event);
}

} // namespace vod
