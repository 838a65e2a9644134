// VODAMeasurement: the analytics engine. Its class side offers the process's one monitor, through
// which every analytics class reports, and the two pieces of engine state other classes look up:
// the settings in force and the engine's identity.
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

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vod {

class KeychainStore;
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
class VODOptions;

// The analytics library version ("40003000") as a number: without its last three digits.
inline constexpr int64_t kVODAAnalyticsLibraryVersionNumber = 40003;

class VODAMeasurement {
 public:
  // The monitor of the process, made on first use with the library version number.
  static std::shared_ptr<VODAMonitor> monitor();

  // The settings every class reads: the engine's instance once engine start-up has installed it,
  // else VODARemoteConfig::defaultInstance(). Never null.
  static std::shared_ptr<VODARemoteConfig> remoteConfig();
  // Installed by engine start-up; nullptr returns to the default instance.
  static void setRemoteConfig(std::shared_ptr<VODARemoteConfig> remoteConfig);

  // The engine's identity; nullptr while no engine has installed one.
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
  };

  VODAMeasurement() = delete;
  // Logs the start lines and schedules setEnabled(shouldEnableMeasurement(options)).
  // REQUIRES: options is not null.
  VODAMeasurement(std::shared_ptr<VODOptions> options, Components components);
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
  std::shared_ptr<VODARemoteConfig> engineRemoteConfig() const;

 private:
  bool runStartUpOnWorkerQueue();

  const std::shared_ptr<VODOptions> options_;
  Components components_;
  std::atomic<bool> enabled_{false};
  bool wasEnabledDuringInitialization_ = false;
  // Worker-queue state.
  bool started_ = false;
  std::optional<std::string> previousDMPAppID_;
  std::shared_ptr<VODADatabase> database_;
  std::shared_ptr<VODADatabaseRemoteConfigStore> remoteConfigStore_;
  std::shared_ptr<VODAIdentity> identity_;
  std::unique_ptr<VODAEventWriter> writer_;
  mutable std::mutex remoteConfigMutex_;
  std::shared_ptr<VODARemoteConfig> remoteConfig_; // guarded by remoteConfigMutex_
};

} // namespace vod
