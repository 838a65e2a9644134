// The app's delegate launched as the platform would, for a fixture that has configured the app
// itself: messaging, notifications and their permissions are not part of the journey, so those
// steps of the launch do nothing.
#pragma once

#include "app/AppDelegate.h"
#include "platform/uikit/testing/Driver.h"

#include <memory>

namespace vod::app::testing {

// The launched delegate, or null when its launch failed. On the test's thread, which runs the main
// queue through onMain.
inline std::shared_ptr<AppDelegate> launchQuietDelegate() {
  AppDelegate::Environment environment = AppDelegate::defaultEnvironment();
  environment.configure = [] {};
  environment.setMessagingDelegate = [](std::weak_ptr<VODMessagingDelegate>) {};
  environment.setNotificationCenterDelegate = [](std::shared_ptr<UserNotificationCenterDelegate>) {};
  environment.requestAuthorization = [](uint32_t, Application::AuthorizationCompletion) {};
  environment.registerUserNotificationSettings = [](uint32_t) {};
  environment.registerForRemoteNotifications = [] {};
  auto delegate = std::make_shared<AppDelegate>(std::move(environment));
  bool launched = uikit::testing::onMain([&] {
    return delegate->applicationDidFinishLaunchingWithOptions(uikit::Application::sharedApplication(), {});
  });
  return launched ? delegate : nullptr;
}

} // namespace vod::app::testing
