/*
 * Checks the app delegate's launch, its notification and token callbacks and its termination
 * against a recorder instead of the real services. Except for the token-shortening test, each test
 * turns a Recorder into an Environment, builds an AppDelegate on it, drives the delegate directly
 * or through its platform and notification centre tables, then compares the recorded steps or
 * console text. The tests that need files point the process-wide Sandbox root at a temporary
 * directory and must clear it again, since later tests share it.
 */
#include "app/AppDelegate.h"

#include "platform/stores/Sandbox.h"
#include "platform/uikit/Application.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace vod::app {
namespace {

// An environment that records each launch step as text instead of reaching the process's services.
struct Recorder {
  std::vector<std::string> steps;
  // Held weakly, as it is handed over, so locking it succeeds only while the test still owns the
  // delegate.
  std::weak_ptr<VODMessagingDelegate> messagingDelegate;
  std::shared_ptr<UserNotificationCenterDelegate> centreDelegate;
  std::ostringstream console;

  // The closures capture this and the environment points at console, so the Recorder must stay in
  // place and outlive the delegate. The tests declare it first, which destroys it last.
  AppDelegate::Environment environment(OperatingSystemVersion version) {
    AppDelegate::Environment environment;
    environment.configure = [this] { steps.push_back("configure"); };
    environment.setTabBarItemTitleFont = [this](const uikit::Font& font) {
      std::ostringstream step;
      // Stream formatting writes a point size of 15 as "15", giving "font Helvetica 15";
      // std::to_string on a double would give "15.000000".
      step << "font " << font.name << " " << font.pointSize;
      steps.push_back(step.str());
    };
    environment.setMessagingDelegate = [this](std::weak_ptr<VODMessagingDelegate> delegate) {
      messagingDelegate = delegate;
      steps.push_back("messaging delegate");
    };
    environment.setNotificationCenterDelegate =
        [this](std::shared_ptr<UserNotificationCenterDelegate> delegate) {
          centreDelegate = delegate;
          steps.push_back("centre delegate");
        };
    environment.requestAuthorization = [this](uint32_t options,
                                              Application::AuthorizationCompletion completion) {
      steps.push_back("authorization " + std::to_string(options));
      // Answered before the call returns, so the "registration" step expected after "authorization
      // 7" shows that launch goes on despite the refusal.
      completion(false, Error("test", 1)); // a refusal changes nothing
    };
    environment.registerUserNotificationSettings = [this](uint32_t types) {
      steps.push_back("settings " + std::to_string(types));
    };
    environment.registerForRemoteNotifications = [this] { steps.push_back("registration"); };
    environment.systemVersion = version;
    environment.console = &console;
    return environment;
  }
};

TEST(AppDelegateTest, LaunchRunsItsStepsInOrderAndTheSystemVersionPicksThePermissionForm) {
  const std::vector<std::string> centre = {"configure",       "font Helvetica 15", "messaging delegate",
                                           "centre delegate", "authorization 7",   "registration"};
  const std::vector<std::string> settings = {"configure", "font Helvetica 15", "messaging delegate",
                                             "settings 7", "registration"};
  struct Case {
    OperatingSystemVersion version;
    // A reference to one of the two vectors above, which must therefore outlive the cases.
    const std::vector<std::string>& expected;
  };
  const Case cases[] = {
      {{9, 3, 0}, settings},
      {{9, 99, 99}, settings},
      {{10, 0, 0}, centre},
      {{11, 2, 0}, centre},
      {kPlatformOperatingSystemVersion, centre}, // this platform has the notification centre
  };
  for (const Case& c : cases) {
    // A fresh recorder for each case, so steps from the previous launch cannot leak into the
    // comparison.
    Recorder recorder;
    auto delegate = std::make_shared<AppDelegate>(recorder.environment(c.version));
    EXPECT_TRUE(delegate->applicationDidFinishLaunchingWithOptions(uikit::Application::sharedApplication(),
                                                                   Dictionary{{"ignored", Value(1)}}));
    SCOPED_TRACE(c.version.majorVersion);
    EXPECT_EQ(recorder.steps, c.expected);
    // The cast yields the address of the VODMessagingDelegate base, which is what the weak pointer
    // holds; equality shows the delegate registered itself rather than a helper object.
    EXPECT_EQ(recorder.messagingDelegate.lock().get(), static_cast<VODMessagingDelegate*>(delegate.get()));
    EXPECT_EQ(recorder.centreDelegate != nullptr, c.version.majorVersion >= 10);
    EXPECT_EQ(recorder.console.str(), "") << "launch prints nothing";
  }
}

// Callbacks run in a fixed order and share one console, so the expected lines at the end must
// follow the call order.
TEST(AppDelegateTest, CallbacksWriteTheirLinesAndAnswerTheirCompletions) {
  Recorder recorder;
  auto delegate = std::make_shared<AppDelegate>(recorder.environment(kPlatformOperatingSystemVersion));
  auto platform = delegate->platformDelegate();
  auto centre = delegate->notificationCenterDelegate();
  Application& application = *Application::shared();

  // The only payload here with a message ID, so it alone produces two lines: the ID, then the
  // whole dictionary.
  Dictionary withId{{"dcm.message_id", Value("m-1")}, {"aps", Value(Dictionary{{"badge", Value(2)}})}};
  // Results are collected in a vector rather than a flag so that a completion called twice, or not
  // at all, fails too.
  std::vector<BackgroundFetchResult> fetches;
  platform->didReceiveRemoteNotificationWithFetchCompletion(
      application, withId, [&](BackgroundFetchResult result) { fetches.push_back(result); });
  EXPECT_EQ(fetches, std::vector<BackgroundFetchResult>{BackgroundFetchResult::kNewData});

  std::vector<NotificationPresentationOptions> presented;
  centre->willPresentNotification(
      Dictionary{{"k", Value("v")}},
      [&](NotificationPresentationOptions options) { presented.push_back(options); });
  // One element of value 0, meaning a single answer with no presentation option set.
  EXPECT_EQ(presented, std::vector<NotificationPresentationOptions>{0});

  platform->didReceiveRemoteNotification(application, Dictionary{{"plain", Value(true)}});
  // Printed as hexadecimal, these bytes would contain "abababab", which the last checks search
  // for.
  Bytes deviceToken(32, 0xab);
  platform->didRegisterForRemoteNotifications(application, deviceToken);
  platform->didFailToRegisterForRemoteNotifications(
      application, Error("push", 3, Dictionary{{kLocalizedDescriptionKey, Value("no gateway")}}));
  auto root = Sandbox::makeTemporaryRoot(); // the messaging client keeps its queue there
  Sandbox::setRoot(root);
  auto messaging = VODMessaging::messaging();
  delegate->messagingDidRefreshRegistrationToken(*messaging, "abcdefghijklmnopqrstuvwxyz");
  EXPECT_TRUE(delegate->messagingDidReceiveMessage(*messaging, {Dictionary{{"x", Value("1")}}}));
  // The local reference goes before the shared instance is reset, and both before the root is
  // cleared and the directory holding the client's queue is deleted.
  messaging.reset();
  VODMessaging::resetSharedInstanceForTesting();
  Sandbox::setRoot({});
  std::filesystem::remove_all(root);
  bool responded = false;
  delegate->didReceiveNotificationResponse(Dictionary{{"r", Value(1)}}, [&] { responded = true; });
  EXPECT_TRUE(responded);

  std::vector<std::string> lines;
  std::istringstream text(recorder.console.str());
  // A description spanning several lines would be split here and fail the comparison.
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  const std::vector<std::string> expected = {
      "Message ID: m-1",
      Value(withId).description(),
      Value(Dictionary{{"k", Value("v")}}).description(),
      Value(Dictionary{{"plain", Value(true)}}).description(),
      "APNs token retrieved: 32 bytes",
      "Unable to register for remote notifications: no gateway",
      "Rivudiza registration token: abcdefgh…",
      "Received data message: " + Value(Dictionary{{"x", Value("1")}}).description(),
      Value(Dictionary{{"r", Value(1)}}).description(),
  };
  EXPECT_EQ(lines, expected);
  // Neither token is printed whole.
  EXPECT_EQ(recorder.console.str().find("abababab"), std::string::npos);
  // The token's first eight letters end at "h", so finding "ijklmnop" would mean more than the
  // abbreviation was written.
  EXPECT_EQ(recorder.console.str().find("ijklmnop"), std::string::npos);
}

TEST(AppDelegateTest, TokensAreShortenedOnCharacterBoundaries) {
  // The ellipsis is added even when nothing is cut, as with exactly eight characters, fewer, or
  // none.
  EXPECT_EQ(abbreviateToken("12345678"), "12345678…");
  EXPECT_EQ(abbreviateToken("123"), "123…");
  EXPECT_EQ(abbreviateToken(""), "…");
  // Each ñ takes two bytes in UTF-8: nine of them are 18 bytes, and the result keeps eight
  // characters, 16 bytes. Cutting at eight bytes would leave only four.
  EXPECT_EQ(abbreviateToken("ñññññññññ"), "ññññññññ…");
  EXPECT_EQ(describeDeviceToken(Bytes{}), "0 bytes");
}

// The platform application holds the delegate itself; the notification centre holds its table,
// which must still answer once the delegate is gone.
TEST(AppDelegateTest, TheNotificationCentreTableOfAGoneDelegateStillAnswersItsCompletion) {
  Recorder recorder;
  auto delegate = std::make_shared<AppDelegate>(recorder.environment(kPlatformOperatingSystemVersion));
  auto centre = delegate->notificationCenterDelegate();
  // Launch never ran, so the recorder holds no reference and this drops the test's only one to the
  // delegate.
  delegate.reset();
  std::vector<NotificationPresentationOptions> presented;
  centre->willPresentNotification(
      {}, [&](NotificationPresentationOptions options) { presented.push_back(options); });
  EXPECT_EQ(presented, std::vector<NotificationPresentationOptions>{0});
  // The completion is still answered, but the payload line that a living delegate writes is
  // absent.
  EXPECT_EQ(recorder.console.str(), "");
}

TEST(AppDelegateTest, TerminationOpensTheEmptyStoreOnceAndWritesNothing) {
  auto root = Sandbox::makeTemporaryRoot();
  Sandbox::setRoot(root);
  auto listing = [&] {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
      paths.push_back(entry.path().string());
    return paths;
  };
  // Taken before the delegate exists, so files created by its construction, by opening the store
  // or by either termination would show up in the later listing.
  auto before = listing();
  Recorder recorder;
  auto delegate = std::make_shared<AppDelegate>(recorder.environment(kPlatformOperatingSystemVersion));
  delegate->applicationWillTerminate(uikit::Application::sharedApplication());
  auto container = delegate->persistentContainer();
  EXPECT_EQ(container->name(), "Tavorin_Quilo");
  EXPECT_TRUE(container->storesLoaded());
  // A second termination must reuse the container, which the pointer comparison below confirms.
  delegate->applicationWillTerminate(uikit::Application::sharedApplication());
  EXPECT_EQ(delegate->persistentContainer(), container) << "made once, kept for the delegate's life";
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(recorder.console.str(), "");
  Sandbox::setRoot({});
  std::filesystem::remove_all(root);
}

} // namespace
} // namespace vod::app
