// What the analytics engine's benchmarks stand on: a sandbox of the benchmark's own holding the
// engine's storage as the engine builds it (the persisted configuration, the database, its
// remote-configuration store and one app's remote configuration), and the worker queue it is used
// from. Each benchmark's rig adds the part it measures.
#pragma once

#include "analytics/engine/VODAEngineDatabase.h"
#include "analytics/engine/VODAPersistedConfig.h"
#include "analytics/engine/VODARemoteConfig.h"
#include "analytics/storage/VODADatabase.h"
#include "bench/support/RemoveSandbox.h"
#include "platform/stores/Sandbox.h"
#include "platform/stores/UserDefaults.h"
#include "platform/threads/DispatchQueue.h"

#include <filesystem>
#include <memory>

namespace vod::bench {

struct AnalyticsEngineRig {
  std::filesystem::path root = Sandbox::makeTemporaryRoot();
  std::shared_ptr<VODAPersistedConfig> persisted;
  std::shared_ptr<VODADatabase> database;
  std::shared_ptr<VODADatabaseRemoteConfigStore> store;
  std::shared_ptr<VODARemoteConfig> remoteConfig;
  std::shared_ptr<DispatchQueue> worker = DispatchQueue::serial("com.example.bench.worker");

  // The remote configuration is of `appID`; a step that fails leaves it null, and what follows it.
  explicit AnalyticsEngineRig(const char* appID) {
    Sandbox::setRoot(root);
    UserDefaults::resetStandardForTesting();
    persisted = VODAPersistedConfig::initWithSuiteName(kVODAPersistedConfigSuiteName);
    database = VODADatabase::initWithDatabaseName(
        kVODADatabaseFileName, std::make_shared<VODAEngineDatabaseSettings>([this] { return remoteConfig; }),
        persisted);
    if (!database) return;
    store = std::make_shared<VODADatabaseRemoteConfigStore>(database);
    remoteConfig = VODARemoteConfig::initWithDMPAppID(appID, store);
  }
  // The rig's own parts go first (they are members of the derived rig), then the database, then
  // the sandbox.
  ~AnalyticsEngineRig() {
    database.reset();
    removeSandbox(root);
  }
  AnalyticsEngineRig(const AnalyticsEngineRig&) = delete;
  AnalyticsEngineRig& operator=(const AnalyticsEngineRig&) = delete;
};

} // namespace vod::bench
