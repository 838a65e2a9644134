#include "analytics/engine/VODAMeasurement.h"

#include "analytics/engine/VODAIdentity.h"
#include "analytics/engine/VODARemoteConfig.h"
#include "analytics/monitor/VODAMonitor.h"

#include <mutex>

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

} // namespace

std::shared_ptr<VODAMonitor> VODAMeasurement::monitor() {
  static const std::shared_ptr<VODAMonitor> monitor =
      std::make_shared<VODAMonitor>(kVODAAnalyticsLibraryVersionNumber);
  return monitor;
}

std::shared_ptr<VODARemoteConfig> VODAMeasurement::remoteConfig() {
  {
    std::lock_guard lock(engineState().mutex);
    if (engineState().remoteConfig) return engineState().remoteConfig;
  }
  return VODARemoteConfig::defaultInstance();
}

void VODAMeasurement::setRemoteConfig(std::shared_ptr<VODARemoteConfig> remoteConfig) {
  std::lock_guard lock(engineState().mutex);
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

} // namespace vod
