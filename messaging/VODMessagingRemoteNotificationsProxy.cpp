/*
 * Registers one set of callbacks on the shared application that hands remote notifications and
 * device tokens to messaging and logs failed registrations. Installation state is process-wide and
 * guarded by one mutex, so concurrent installs register once. Installing does not read the
 * Info.plist switch; a caller that honours it asks canSwizzleMethods first.
 */
#include "messaging/VODMessagingRemoteNotificationsProxy.h"

#include "messaging/VODMessaging.h"
#include "messaging/base/VODMessagingLogger.h"
#include "platform/application/Application.h"
#include "platform/stores/Bundle.h"

#include <memory>
#include <mutex>

namespace vod {
namespace {

struct Installed {
  std::mutex mutex;
  bool didSwizzleMethods = false;
  std::weak_ptr<Application> application;
  uint64_t token = 0;
};

// Allocated once and never deleted, so the mutex stays valid even for calls made during static
// destruction.
Installed& installed() {
  static auto* state = new Installed;
  return *state;
}

// The lambdas capture nothing and look messaging up at each callback, so the interceptor holds no
// pointer to it.
ApplicationInterceptor messagingInterceptor() {
  ApplicationInterceptor interceptor;
  interceptor.didReceiveRemoteNotification = [](const Dictionary& userInfo) {
    VODMessaging::messaging()->appDidReceiveMessage(userInfo);
  };
  interceptor.didRegisterForRemoteNotifications = [](const Bytes& deviceToken) {
    VODMessaging::messaging()->setAPNSToken(deviceToken, kVODMessagingAPNSTokenTypeUnknown);
  };
  interceptor.didFailToRegisterForRemoteNotifications = [](const Error& error) {
    VOD_RCM_LOG_ERROR(12002, "Error in application:didFailToRegisterForRemoteNotificationsWithError: %@",
                      error.localizedDescription());
  };
  interceptor.willPresentNotification = [](const Dictionary& userInfo) {
    // Unlike didReceiveRemoteNotification, which forwards even an empty dictionary, this drops
    // one.
    if (!userInfo.empty()) VODMessaging::messaging()->appDidReceiveMessage(userInfo);
  };
  return interceptor;
}

} // namespace

bool VODMessagingRemoteNotificationsProxy::canSwizzleMethods() {
  Value value = Bundle::main()->objectForInfoDictionaryKey(kVODMessagingAppDelegateProxyEnabledInfoPlistKey);
  if (value.isBool() || value.isNumber()) return value.asBool();
  return true;
}

void VODMessagingRemoteNotificationsProxy::swizzleMethods() {
  Installed& state = installed();
  std::lock_guard lock(state.mutex);
  if (state.didSwizzleMethods) return;
  std::shared_ptr<Application> application = Application::shared();
  state.token = application->addInterceptor(messagingInterceptor());
  state.application = application;
  // Set last, so an exception during registration leaves the flag false and a later call tries
  // again.
  state.didSwizzleMethods = true;
}

bool VODMessagingRemoteNotificationsProxy::didSwizzleMethods() {
  Installed& state = installed();
  std::lock_guard lock(state.mutex);
  return state.didSwizzleMethods;
}

void VODMessagingRemoteNotificationsProxy::resetForTesting() {
  Installed& state = installed();
  std::lock_guard lock(state.mutex);
  // The weak pointer does not keep the application alive; if it is gone, removal is skipped and
  // only the state is cleared.
  if (auto application = state.application.lock()) application->removeInterceptor(state.token);
  state.application.reset();
  state.token = 0;
  state.didSwizzleMethods = false;
}

} // namespace vod
