// AppDelegate: the application delegate, made by applicationMain from the name
// "Tavorin_Quilo.AppDelegate" (registerAppDelegate()).
//
// Launch, in this order: configure the default app from the bundle's "DuziveService-Info"; every
// tab item's title in "Helvetica" 15.0; this object as the messaging client's delegate; then, from
// system version 10 on, this object as the notification centre's delegate and a request for
// permission (alert, badge and sound: 7), else the older notification settings with the same
// types; at last, at once, registration for remote notifications (the device token comes from the
// platform application's push client). Launch returns true and reads no launch options.
//
// Its callbacks only write lines to the console and answer their completions: a background fetch
// is answered "new data", a notification in front is shown with no options. Tokens are secrets:
// the device token line gives its length only, the registration token line its first 8 characters
// and "…". Termination first keeps every picture being prepared for a photo (read and fitted off the
// main queue, then kept in its taker's photo folder on the main queue, PhotoQueue.h): it runs the
// main queue until none is left, for at most kPictureKeepWait, so that a picture chosen right
// before the app closes is kept and sent at a later launch instead of ending with the process. It
// then saves the local store "Tavorin_Quilo", which holds nothing.
//
// It touches neither the database nor the user defaults. From authentication it only listens for
// the end of a session: when the signed-in user is signed out while the signed-in screens are
// shown (a session revoked elsewhere, by a password reset or the account's deletion, ends it by
// force), the login scene replaces them. Messaging learns the device token through its own
// interceptor on the platform application.
//
// Thread safety: the platform calls it on the main queue; the messaging client calls its two
// messaging methods there too. It keeps no state shared between callbacks but the store, made on
// the main queue at termination.
#pragma once

#include "app/PersistentContainer.h"
#include "messaging/VODMessaging.h"
#include "platform/application/Application.h"
#include "platform/uikit/ApplicationMain.h"
#include "platform/uikit/Types.h"

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

namespace vod::app {

inline constexpr char kAppDelegateClassName[] = "Tavorin_Quilo.AppDelegate";

// Notification types and authorization options: badge 1, sound 2, alert 4.
inline constexpr uint32_t kNotificationTypesAlertBadgeSound = 7;

struct OperatingSystemVersion {
  int64_t majorVersion = 0;
  int64_t minorVersion = 0;
  int64_t patchVersion = 0;
  auto operator<=>(const OperatingSystemVersion&) const = default;
};

// The version this platform reports to the delegate: it has the notification centre, which the
// platform the app was written for gained at version 10.
inline constexpr OperatingSystemVersion kPlatformOperatingSystemVersion{10, 0, 0};

class AppDelegate : public uikit::ApplicationDelegate,
                    public VODMessagingDelegate,
                    public std::enable_shared_from_this<AppDelegate> {
 public:
  // What launch and termination reach, one member per step; each defaults to the real service of
  // the process (defaultEnvironment()). Tests wrap or replace members.
  struct Environment {
    std::function<void()> configure; // VODApp::configure()
    std::function<void(const uikit::Font&)> setTabBarItemTitleFont;
    std::function<void(std::weak_ptr<VODMessagingDelegate>)> setMessagingDelegate;
    std::function<void(std::shared_ptr<UserNotificationCenterDelegate>)> setNotificationCenterDelegate;
    std::function<void(uint32_t options, Application::AuthorizationCompletion)> requestAuthorization;
    std::function<void(uint32_t types)> registerUserNotificationSettings;
    std::function<void()> registerForRemoteNotifications;
    // Calls `signedOut` on the main queue each time the default app's signed-in user is signed out
    // (VODAuth's auth-state listener); unset: nothing is observed.
    std::function<void(std::function<void()> signedOut)> observeSignOut;
    // Termination: returns once every picture being prepared for a photo is kept (or told of), or
    // after kPictureKeepWait; unset: nothing is waited for.
    std::function<void()> keepPicturesBeingPrepared;
    OperatingSystemVersion systemVersion = kPlatformOperatingSystemVersion;
    std::ostream* console = nullptr; // standard output when null
  };
  static Environment defaultEnvironment();

  AppDelegate();
  explicit AppDelegate(Environment environment);

  static constexpr const char* dcmMessageIDKey() { return "dcm.message_id"; }
  // The longest termination waits for pictures being prepared: past it, a picture still being read
  // ends with the process (a session that ends the app does not wait for ever).
  static constexpr std::chrono::seconds kPictureKeepWait{30};

  // ---- uikit::ApplicationDelegate
  bool applicationDidFinishLaunchingWithOptions(uikit::Application& application,
                                                const Dictionary& options) override;
  void applicationWillTerminate(uikit::Application& application) override;

  // The signed-in user was signed out: when the tab bar (the signed-in screens) is the window's
  // root, the login scene replaces it, and every screen shown over it goes too.
  void userDidSignOut();

  // ---- Remote notifications (the platform application's delegate table, platformDelegate()).
  void didReceiveRemoteNotification(const Dictionary& userInfo);
  void didReceiveRemoteNotificationWithFetchCompletion(
      const Dictionary& userInfo, const vod::ApplicationDelegate::FetchCompletion& completion);
  void didFailToRegisterForRemoteNotifications(const Error& error);
  void didRegisterForRemoteNotifications(const Bytes& deviceToken);

  // ---- Notification centre (notificationCenterDelegate()).
  void willPresentNotification(const Dictionary& userInfo,
                               const UserNotificationCenterDelegate::PresentCompletion& completion);
  void didReceiveNotificationResponse(const Dictionary& userInfo, const std::function<void()>& completion);

  // ---- VODMessagingDelegate
  void messagingDidRefreshRegistrationToken(VODMessaging& messaging, const std::string& token) override;
  bool messagingDidReceiveMessage(VODMessaging& messaging, const VODMessagingRemoteMessage& message) override;

  // This object as the platform application's delegate (the launch sets it on the shared
  // application), its callbacks filled in; they hold it weakly. And the table through which the
  // notification centre calls it, which holds it weakly too.
  std::shared_ptr<vod::ApplicationDelegate> platformDelegate();
  std::shared_ptr<UserNotificationCenterDelegate> notificationCenterDelegate();

  // The local store, made and loaded on first read.
  std::shared_ptr<PersistentContainer> persistentContainer();
  void setPersistentContainer(std::shared_ptr<PersistentContainer> container);
  // Saves the store's view context when it has changes.
  void saveContext();

 private:
  std::ostream& console();
  void logNotification(const Dictionary& userInfo);

  Environment environment_;
  std::shared_ptr<PersistentContainer> persistentContainer_;
};

// Registers the factory of "Tavorin_Quilo.AppDelegate" with applicationMain: it makes an AppDelegate
// and hands its remote-notification table to the platform application.
void registerAppDelegate();

// The text of a device token for the console: its length, never its bytes ("32 bytes").
std::string describeDeviceToken(const Bytes& deviceToken);
// The text of a registration token for the console: its first 8 characters and "…".
std::string abbreviateToken(const std::string& token);

} // namespace vod::app
