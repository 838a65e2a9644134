/*
 * Ties the app's launch, notifications, sign-out and termination to its services. Launch and
 * termination go through the functions of an Environment, so the same order of steps runs with the
 * real services or with replacements. Platform events come in through tables of callbacks that
 * hold this object weakly, which requires that a shared_ptr already owns it when the tables are
 * made. The notification callbacks log through one helper before they answer a completion. The
 * local store is made only when something first asks for it, which on the termination path is
 * saveContext().
 */
#include "app/AppDelegate.h"

#include "app/FotosViewController.h"
#include "app/Scenes.h"
#include "app/TabBarController.h"
#include "auth/VODAuth.h"
#include "core/VODApp.h"
#include "platform/threads/RunLoop.h"
#include "platform/uikit/Application.h"
#include "platform/uikit/Containers.h"

#include <iostream>

namespace vod::app {

// Fills in each function member with the process-wide service. The system version and the console
// keep their member defaults, so a default launch takes the notification-centre branch and writes
// to standard output.
AppDelegate::Environment AppDelegate::defaultEnvironment() {
  Environment environment;
  environment.configure = [] { VODApp::configure(); };
  environment.setTabBarItemTitleFont = [](const uikit::Font& font) {
    uikit::TabBarItemAppearance::appearance().setTitleFont(font, 0);
  };
  environment.setMessagingDelegate = [](std::weak_ptr<VODMessagingDelegate> delegate) {
    VODMessaging::messaging()->setDelegate(std::move(delegate));
  };
  environment.setNotificationCenterDelegate = [](std::shared_ptr<UserNotificationCenterDelegate> delegate) {
    Application::shared()->setUserNotificationCenterDelegate(std::move(delegate));
  };
  environment.requestAuthorization = [](uint32_t options, Application::AuthorizationCompletion completion) {
    Application::shared()->requestNotificationAuthorization(options, std::move(completion));
  };
  environment.registerUserNotificationSettings = [](uint32_t types) {
    Application::shared()->registerUserNotificationSettings(types);
  };
  environment.registerForRemoteNotifications = [] {
    Application::shared()->registerForRemoteNotifications();
  };
  // The flag sits behind a shared pointer because this function returns while the listener stays
  // registered, and copies of the listener must agree on one state.
  environment.observeSignOut = [](std::function<void()> signedOut) {
    // Listener calls run on the main queue, one at a time: the flag needs no lock.
    auto signedIn = std::make_shared<bool>(false);
    VODAuth::auth()->addAuthStateDidChangeListener(
        [signedIn, signedOut = std::move(signedOut)](VODAuth&, std::shared_ptr<VODUser> user) {
          // The old state is read before it is overwritten, since only a change from a user to
          // none counts. The sequence none, user, user, none calls signedOut once, at the last
          // step; the first none and a direct change of user call nothing.
          bool wasSignedIn = *signedIn;
          *signedIn = user != nullptr;
          if (wasSignedIn && !user) signedOut();
        });
  };
  environment.keepPicturesBeingPrepared = [] {
    // Each picture is kept by a task its preparation posts to the main queue: the queue runs here.
    RunLoop::main().runUntil([] { return FotosViewController::picturesBeingPrepared() == 0; },
                             kPictureKeepWait);
  };
  return environment;
}

AppDelegate::AppDelegate() : AppDelegate(defaultEnvironment()) {}

AppDelegate::AppDelegate(Environment environment) : environment_(std::move(environment)) {}

// The stream is picked at each call and is not owned: a console given in the environment must
// outlive this object.
std::ostream& AppDelegate::console() {
  return environment_.console ? *environment_.console : std::cout;
}

bool AppDelegate::applicationDidFinishLaunchingWithOptions(uikit::Application&, const Dictionary&) {
  // Configuration comes first because the default sign-out observer below listens to the default
  // app's authentication.
  environment_.configure();
  // This step may be left unset. The steps without such a test must be filled in for the branch
  // that reaches them, since calling an empty std::function throws std::bad_function_call.
  if (environment_.observeSignOut) {
    // The observer can outlive this object, so it holds it weakly and does nothing once it is
    // gone.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    environment_.observeSignOut([weak] {
      if (auto self = weak.lock()) self->userDidSignOut();
    });
  }
  environment_.setTabBarItemTitleFont(uikit::Font::fontWithName("Helvetica", 15.0));
  environment_.setMessagingDelegate(weak_from_this());
  // The defaulted comparison goes by major, then minor, then patch number: 9.3.5 takes the else
  // branch, while 10.0.0 itself passes.
  if (environment_.systemVersion >= OperatingSystemVersion{10, 0, 0}) {
    environment_.setNotificationCenterDelegate(notificationCenterDelegate());
    // Granted or not, nothing changes: registration is requested below either way.
    environment_.requestAuthorization(kNotificationTypesAlertBadgeSound, [](bool, OptionalError) {});
  } else {
    environment_.registerUserNotificationSettings(kNotificationTypesAlertBadgeSound);
  }
  environment_.registerForRemoteNotifications();
  return true;
}

void AppDelegate::applicationWillTerminate(uikit::Application&) {
  if (environment_.keepPicturesBeingPrepared) environment_.keepPicturesBeingPrepared();
  saveContext();
}

void AppDelegate::userDidSignOut() {
  // The cast gives null both for a window without a root and for a root of another type, so either
  // case leaves the screen as it is.
  auto window = uikit::Application::sharedApplication().keyWindow();
  // Anywhere else (the login, sign-up or reset scenes) nobody was signed in on screen.
  if (!window || !std::dynamic_pointer_cast<TabBarController>(window->rootViewController())) return;
  showScene(instantiateMainScene(kLoginScene), kLoginScene);
}

// The ID line is left out when the dictionary has no such key; the dictionary itself is written
// either way.
void AppDelegate::logNotification(const Dictionary& userInfo) {
  if (const Value* messageID = userInfo.find(dcmMessageIDKey()))
    console() << "Message ID: " << messageID->description() << std::endl;
  console() << Value(userInfo).description() << std::endl;
}

void AppDelegate::didReceiveRemoteNotification(const Dictionary& userInfo) {
  logNotification(userInfo);
}

void AppDelegate::didReceiveRemoteNotificationWithFetchCompletion(
    const Dictionary& userInfo, const vod::ApplicationDelegate::FetchCompletion& completion) {
  // The completion is answered on the spot, since no work is started here that it would have to
  // wait for. An empty one is skipped because calling it would throw.
  logNotification(userInfo);
  if (completion) completion(BackgroundFetchResult::kNewData);
}

void AppDelegate::didFailToRegisterForRemoteNotifications(const Error& error) {
  console() << "Unable to register for remote notifications: " << error.localizedDescription() << std::endl;
}

void AppDelegate::didRegisterForRemoteNotifications(const Bytes& deviceToken) {
  console() << "APNs token retrieved: " << describeDeviceToken(deviceToken) << std::endl;
}

void AppDelegate::willPresentNotification(
    const Dictionary& userInfo, const UserNotificationCenterDelegate::PresentCompletion& completion) {
  logNotification(userInfo);
  // Nothing is shown while the app is in front: no banner, sound or badge.
  if (completion) completion(0);
}

void AppDelegate::didReceiveNotificationResponse(const Dictionary& userInfo,
                                                 const std::function<void()>& completion) {
  logNotification(userInfo);
  if (completion) completion();
}

void AppDelegate::messagingDidRefreshRegistrationToken(VODMessaging&, const std::string& token) {
  console() << "Rivudiza registration token: " << abbreviateToken(token) << std::endl;
}

bool AppDelegate::messagingDidReceiveMessage(VODMessaging&, const VODMessagingRemoteMessage& message) {
  console() << "Received data message: " << Value(message.appData).description() << std::endl;
  return true;
}

std::shared_ptr<vod::ApplicationDelegate> AppDelegate::platformDelegate() {
  // The table's function members have the same names as methods of this class, which hide them.
  // Through the base pointer the names mean the assignable members again.
  vod::ApplicationDelegate* table = this;
  // The callbacks are stored in this very object, so a strong pointer in them would make it own
  // itself and never be destroyed.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  table->didReceiveRemoteNotification = [weak](Application&, const Dictionary& userInfo) {
    if (auto self = weak.lock()) self->didReceiveRemoteNotification(userInfo);
  };
  table->didReceiveRemoteNotificationWithFetchCompletion =
      [weak](Application&, const Dictionary& userInfo, vod::ApplicationDelegate::FetchCompletion completion) {
        if (auto self = weak.lock())
          self->didReceiveRemoteNotificationWithFetchCompletion(userInfo, completion);
      };
  table->didRegisterForRemoteNotifications = [weak](Application&, const Bytes& deviceToken) {
    if (auto self = weak.lock()) self->didRegisterForRemoteNotifications(deviceToken);
  };
  table->didFailToRegisterForRemoteNotifications = [weak](Application&, const Error& error) {
    if (auto self = weak.lock()) self->didFailToRegisterForRemoteNotifications(error);
  };
  // The table is this object, so the caller shares its ownership. Without an owning shared_ptr
  // this call throws std::bad_weak_ptr.
  return shared_from_this();
}

std::shared_ptr<UserNotificationCenterDelegate> AppDelegate::notificationCenterDelegate() {
  // A separate table, unlike platformDelegate(): holding it does not keep this object alive. The
  // callback may therefore run after the object is gone, and it then still answers the completion
  // with 0.
  auto table = std::make_shared<UserNotificationCenterDelegate>();
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  table->willPresentNotification = [weak](const Dictionary& userInfo,
                                          UserNotificationCenterDelegate::PresentCompletion completion) {
    if (auto self = weak.lock())
      self->willPresentNotification(userInfo, completion);
    else if (completion)
      completion(0);
  };
  return table;
}

std::shared_ptr<PersistentContainer> AppDelegate::persistentContainer() {
  if (!persistentContainer_) {
    auto container = std::make_shared<PersistentContainer>(kPersistentContainerName);
    // A load error is only logged. The container is kept all the same, so later calls return it
    // and do not load again.
    container->loadPersistentStores([this](OptionalError error) {
      if (error)
        console() << "Unresolved error " << error->description() << ", "
                  << Value(error->userInfo).description() << std::endl;
    });
    persistentContainer_ = std::move(container);
  }
  return persistentContainer_;
}

void AppDelegate::setPersistentContainer(std::shared_ptr<PersistentContainer> container) {
  // Null drops the current store; the next persistentContainer() call then makes and loads a new
  // one.
  persistentContainer_ = std::move(container);
}

void AppDelegate::saveContext() {
  // Asking for the context makes and loads the store when there is none yet, even if it then turns
  // out that nothing has changed.
  ManagedObjectContext& context = persistentContainer()->viewContext();
  if (!context.hasChanges()) return;
  // A save error is written to the console and not passed on, so the caller carries on as after a
  // successful save.
  if (OptionalError error = context.save())
    console() << "Unresolved error " << error->description() << ", " << Value(error->userInfo).description()
              << std::endl;
}

void registerAppDelegate() {
  uikit::registerApplicationDelegate(kAppDelegateClassName,
                                     []() -> std::shared_ptr<uikit::ApplicationDelegate> {
                                       // A shared_ptr must own the object before
                                       // platformDelegate() runs, since that call uses
                                       // shared_from_this(). Its result can be dropped because it
                                       // points to this same object.
                                       auto delegate = std::make_shared<AppDelegate>();
                                       // Its callbacks are in place before the launch makes it
                                       // the platform application's delegate.
                                       delegate->platformDelegate();
                                       return delegate;
                                     });
}

std::string describeDeviceToken(const Bytes& deviceToken) {
  return std::to_string(deviceToken.size()) + " bytes";
}

std::string abbreviateToken(const std::string& token) {
  // Cut on a character boundary: a UTF-8 continuation byte never starts the cut-off part.
  size_t end = 0;
  // One round takes a character's first byte and the bytes after it whose top two bits are 10, so
  // eight "ñ" take 16 bytes, not 8. The loop also stops at the end of a shorter token.
  for (int characters = 0; end < token.size() && characters < 8; ++characters) {
    ++end;
    while (end < token.size() && (static_cast<unsigned char>(token[end]) & 0xC0) == 0x80) ++end;
  }
  // The mark is added even when nothing was cut: "abc" gives "abc…", and an empty token gives the
  // mark alone.
  return token.substr(0, end) + "…";
}

} // namespace vod::app
