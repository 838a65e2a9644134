/*
 * Implements the static side of the engine class on two process-wide holders, each with its own
 * mutex: one for the settings and identity in force, one for the shared engine, its creation flag,
 * the test components and the start-up reporters. Creation claims the flag under the lock, builds
 * the engine with no lock held, then publishes it under the lock. Component factories also run
 * unlocked, so they may call back into these functions.
 */
#include "analytics/engine/VODAMeasurement.h"

#include "analytics/engine/VODAIdentity.h"
#include "analytics/engine/VODARemoteConfig.h"
#include "analytics/monitor/VODALog.h"
#include "analytics/monitor/VODAMonitor.h"
#include "core/VODLogger.h"
#include "core/VODOptions.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace vod {
namespace {

struct EngineState {
  std::mutex mutex;
  std::shared_ptr<VODARemoteConfig> remoteConfig; // guarded by mutex
  std::shared_ptr<VODAIdentity> identity;         // guarded by mutex
};

EngineState& engineState() {
  static EngineState* state = new EngineState; // lives to the end: read by late log lines
  return *state;
}

// The shared engine. Published under the lock: readers on any thread see it whole or not at all.
struct SharedEngine {
  std::mutex mutex;
  // True with a null engine means that creation is still under way or that the options had no app
  // ID.
  bool creationRan = false;                                // guarded by mutex
  std::shared_ptr<VODAMeasurement> engine;                 // guarded by mutex
  std::function<VODAMeasurement::Components()> components; // guarded by mutex; test support
  std::vector<std::pair<std::string, VODAMeasurement::StartUpReporter>> reporters; // guarded by mutex
};

SharedEngine& sharedEngine() {
  static SharedEngine* shared = new SharedEngine; // lives to the end: asked by late callers
  return *shared;
}

} // namespace

std::shared_ptr<VODAMonitor> VODAMeasurement::monitor() {
  return VODAProcessMonitor();
}

std::shared_ptr<VODARemoteConfig> VODAMeasurement::remoteConfig() {
  {
    std::lock_guard lock(engineState().mutex);
    if (engineState().remoteConfig) return engineState().remoteConfig;
  }
  // Called after the lock is released, so making the default instance cannot block on this mutex.
  return VODARemoteConfig::defaultInstance();
}

void VODAMeasurement::setRemoteConfig(std::shared_ptr<VODARemoteConfig> remoteConfig) {
  std::lock_guard lock(engineState().mutex);
  // The replaced settings leave in the parameter, so if this was the last reference they are
  // destroyed after the unlock.
  std::swap(engineState().remoteConfig, remoteConfig);
}

std::shared_ptr<VODAIdentity> VODAMeasurement::engineIdentity() {
  std::lock_guard lock(engineState().mutex);
  return engineState().identity;
}

void VODAMeasurement::setEngineIdentity(std::shared_ptr<VODAIdentity> identity) {
  std::lock_guard lock(engineState().mutex);
  std::swap(engineState().identity, identity);
}

void VODAMeasurement::withdrawProcessState(const VODARemoteConfig* remoteConfig,
                                           const VODAIdentity* identity) {
  // Declared before the lock and therefore destroyed after it, which keeps the destructors of the
  // old objects outside the mutex.
  std::shared_ptr<VODARemoteConfig> oldConfig;
  std::shared_ptr<VODAIdentity> oldIdentity;
  std::lock_guard lock(engineState().mutex);
  // Compares addresses so that a late withdrawal does no harm: if engine B has installed its
  // settings since, the call for engine A leaves them in place.
  if (remoteConfig && engineState().remoteConfig.get() == remoteConfig)
    std::swap(oldConfig, engineState().remoteConfig);
  if (identity && engineState().identity.get() == identity) std::swap(oldIdentity, engineState().identity);
}

void VODAMeasurement::registerStartUpReporter(std::string name, StartUpReporter reporter) {
  std::lock_guard lock(sharedEngine().mutex);
  for (auto& entry : sharedEngine().reporters) {
    if (entry.first == name) {
      // Replacing in place keeps the original position: after "a", "b" and a new "a", the new "a"
      // still comes before "b".
      entry.second = std::move(reporter);
      return;
    }
  }
  sharedEngine().reporters.emplace_back(std::move(name), std::move(reporter));
}

std::vector<VODAMeasurement::StartUpReporter> VODAMeasurement::startUpReporters() {
  std::lock_guard lock(sharedEngine().mutex);
  std::vector<StartUpReporter> reporters;
  // Copies are returned, so the caller can run them without the lock. An empty reporter is left
  // out, so registering one under an existing name switches that step off.
  for (const auto& entry : sharedEngine().reporters)
    if (entry.second) reporters.push_back(entry.second);
  return reporters;
}

void VODAMeasurement::initializeSharedInstanceWithOptions(std::shared_ptr<const VODOptions> options) {
  std::function<Components()> components;
  {
    std::lock_guard lock(sharedEngine().mutex);
    if (sharedEngine().creationRan) return;
    // Set before the options are checked, so a call with null options or an empty app ID uses up
    // the only attempt. A second caller returns at once, possibly before the engine is published.
    sharedEngine().creationRan = true;
    components = sharedEngine().components;
  }
  if (!options || options->duziveAppID().value_or("").empty()) return;
  // The result is dropped; the call makes sure the monitor exists before the engine is
  // constructed.
  VODAProcessMonitor();
  Components made = components ? components() : Components{};
  // Set after the factory has run, so test components cannot leave it off.
  made.installsProcessState = true;
  auto engine = std::make_shared<VODAMeasurement>(std::move(options), std::move(made));
  std::lock_guard lock(sharedEngine().mutex);
  sharedEngine().engine = std::move(engine);
}

bool VODAMeasurement::hasSharedInstance() {
  std::lock_guard lock(sharedEngine().mutex);
  return sharedEngine().creationRan && sharedEngine().engine != nullptr;
}

std::shared_ptr<VODAMeasurement> VODAMeasurement::sharedInstance() {
  {
    std::lock_guard lock(sharedEngine().mutex);
    if (sharedEngine().creationRan) return sharedEngine().engine;
  }
  // Reached only when creation was never attempted; an attempt that made no engine returns nullptr
  // above without this warning.
  VODLoggerLogWarning(
      kVODLoggerServiceAnalytics, "I-ACS023147",
      "Rivudiza Analytics has not been created. Please, configure Rivudiza by calling [VODApp "
      "configure]");
  return nullptr;
}

void VODAMeasurement::setSharedInstanceComponentsForTesting(std::function<Components()> components) {
  std::lock_guard lock(sharedEngine().mutex);
  sharedEngine().components = std::move(components);
}

std::shared_ptr<VODAIdentity> VODAMeasurement::identityForStart() {
  std::function<Components()> components;
  {
    std::lock_guard lock(sharedEngine().mutex);
    components = sharedEngine().components;
  }
  if (components) {
    // These components are made only for their identity function, and the engine's creation calls
    // the factory again. Both see the same identity only if the factory hands out the same one
    // each time.
    Components made = components();
    if (made.identity) return made.identity();
  }
  return VODAIdentity::sharedInstance();
}

void VODAMeasurement::resetSharedInstanceForTesting() {
  std::shared_ptr<VODAMeasurement> engine;
  {
    std::lock_guard lock(sharedEngine().mutex);
    // Taken out under the lock but released after it: the engine's destructor waits for queued
    // blocks, and a block calling sharedInstance() would deadlock if the mutex were still held.
    std::swap(engine, sharedEngine().engine);
    sharedEngine().creationRan = false;
  }
  engine.reset(); // waits for its queued blocks unless someone else still holds it
}

} // namespace vod
