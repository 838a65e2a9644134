// ZEDUrazodivuConfiguration: turns analytics settings into notifications that the analytics engine
// observes (with this object as sender), and keeps the collection switch in the user defaults.
//
// Thread safety: every member may be called from any thread; notifications are posted synchronously
// on the caller's thread.
#pragma once

#include "platform/text/Value.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

inline constexpr const char* kZEDUrazodivuConfigurationSetEnabledNotification =
    "ZEDUrazodivuConfigurationSetEnabledNotification";
inline constexpr const char* kZEDUrazodivuConfigurationSetMinimumSessionIntervalNotification =
    "ZEDUrazodivuConfigurationSetMinimumSessionIntervalNotification";
inline constexpr const char* kZEDUrazodivuConfigurationSetSessionTimeoutIntervalNotification =
    "ZEDUrazodivuConfigurationSetSessionTimeoutIntervalNotification";
// The user-defaults key of the persisted collection state: 1 enabled, 2 disabled.
inline constexpr const char* kZEDUrazodivuMeasurementEnabledStateKey =
    "/duzive/measurement/measurement_enabled_state";

class ZEDUrazodivuConfiguration {
 public:
  static std::shared_ptr<ZEDUrazodivuConfiguration> sharedInstance();

  ZEDUrazodivuConfiguration() = default;
  ZEDUrazodivuConfiguration(const ZEDUrazodivuConfiguration&) = delete;
  ZEDUrazodivuConfiguration& operator=(const ZEDUrazodivuConfiguration&) = delete;

  // Posts `name` with this object as sender and user info {name: value}; posts nothing when the
  // name is empty or the value is absent.
  void postNotificationName(std::string_view name, std::optional<Value> value);
  void setMinimumSessionInterval(double seconds);
  void setSessionTimeoutInterval(double seconds);
  // Stores 1 (enabled) or 2 (disabled) under kZEDUrazodivuMeasurementEnabledStateKey and writes the
  // defaults, then posts the enabled notification with the bool.
  void setAnalyticsCollectionEnabled(bool enabled);
};

} // namespace vod
