// VODAMeasurement: the analytics engine. So far it offers the process's one monitor, through which
// every analytics class reports, and the two pieces of engine state other classes look up: the
// settings in force and the engine's identity.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

namespace vod {

class VODAMonitor;
class VODARemoteConfig;
class VODAIdentity;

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

  VODAMeasurement() = delete;
};

} // namespace vod
