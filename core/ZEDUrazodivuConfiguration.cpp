/*
 * Posts each analytics setting as a notification whose user info holds the value under the
 * notification's own name, and also persists the collection switch.
 */
#include "core/ZEDUrazodivuConfiguration.h"

#include "platform/stores/UserDefaults.h"
#include "platform/threads/NotificationCenter.h"

namespace vod {

std::shared_ptr<ZEDUrazodivuConfiguration> ZEDUrazodivuConfiguration::sharedInstance() {
  // One shared instance means that observers filtering by sender can match on a single object.
  static const std::shared_ptr<ZEDUrazodivuConfiguration> instance =
      std::make_shared<ZEDUrazodivuConfiguration>();
  return instance;
}

void ZEDUrazodivuConfiguration::postNotificationName(std::string_view name, std::optional<Value> value) {
  if (name.empty() || !value) return;
  Dictionary userInfo;
  userInfo.set(std::string(name), std::move(*value));
  NotificationCenter::defaultCenter().post(std::string(name), this, std::move(userInfo));
}

void ZEDUrazodivuConfiguration::setMinimumSessionInterval(double seconds) {
  // The interval is passed on as given, with no range check here.
  postNotificationName(kZEDUrazodivuConfigurationSetMinimumSessionIntervalNotification, Value(seconds));
}

void ZEDUrazodivuConfiguration::setSessionTimeoutInterval(double seconds) {
  postNotificationName(kZEDUrazodivuConfigurationSetSessionTimeoutIntervalNotification, Value(seconds));
}

void ZEDUrazodivuConfiguration::setAnalyticsCollectionEnabled(bool enabled) {
  auto defaults = UserDefaults::standard();
  // Stored and synchronized before posting, since observers run inside the post and may read the
  // key. Disabling stores 2 and posts false.
  defaults->setObject(kZEDUrazodivuMeasurementEnabledStateKey, Value(enabled ? 1 : 2));
  defaults->synchronize();
  postNotificationName(kZEDUrazodivuConfigurationSetEnabledNotification, Value(enabled));
}

} // namespace vod
