// The app's launch in-process, as its entry point does it (the process start-up, then
// applicationMain with "Tavorin_Quilo.AppDelegate"), against the local backend: the bundle holds
// the backend's client configuration, the platform application's push client is a double that hands
// out a fixed device token.
#include "analytics/engine/VODAInstanceIDSource.h"
#include "app/AppDelegate.h"
#include "app/LoginViewController.h"
#include "app/Startup.h"
#include "backend/Backend.h"
#include "core/VODApp.h"
#include "core/VODOptions.h"
#include "instance_id/VODInstanceID.h"
#include "instance_id/VODInstanceIDUtilities.h"
#include "messaging/VODMessaging.h"
#include "platform/network/Http.h"
#include "platform/network/SocketStream.h"
#include "platform/stores/Bundle.h"
#include "platform/stores/Keychain.h"
#include "platform/stores/Sandbox.h"
#include "platform/stores/UserDefaults.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/uikit/Application.h"
#include "platform/uikit/Containers.h"
#include "platform/uikit/testing/Driver.h"
#include "tests/app/BackendWithBundle.h"
#include "tests/support/CoutCapture.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace vod::app {
namespace {

class FixedPushClient : public PushClient {
 public:
  explicit FixedPushClient(Bytes token) : token_(std::move(token)) {}
  void registerDevice(RegistrationHandler handler) override {
    ++calls;
    handler(token_, std::nullopt);
  }
  std::atomic<int> calls{0};

 private:
  Bytes token_;
};

using vod::testing::CoutCapture;

class AppLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Sandbox::makeTemporaryRoot();
    ASSERT_NO_FATAL_FAILURE(app::testing::startBackendWithBundle(root_, false, backend_, bundle_));
    Bundle::setMainBundlePath(bundle_);
    previousBundleIdentifier_ = Sandbox::bundleIdentifier();
    application_ = std::make_shared<Application>(NotificationCenter::defaultCenter());
    Application::setSharedForTesting(application_);
  }

  void TearDown() override {
    uikit::testing::onMain([] { uikit::Application::sharedApplication().reset(); });
    VODMessaging::resetSharedInstanceForTesting();
    VODInstanceID::resetSharedInstanceForTesting();
    // What the resets queued on the main queue runs before the apps go.
    uikit::testing::onMain([] {});
    VODApp::resetApps();
    VODOptions::resetDefaultOptions();
    // The components stay registered, as in a process: the start-up registers them once.
    Keychain::setShared(nullptr);
    UserDefaults::resetStandardForTesting();
    Application::setSharedForTesting(nullptr);
    backend_.reset();
    Http::setExtraTrustedCAFile({});
    setExtraTrustedCAFile("");
    VODInstanceIDSetServerURL("https://localhost");
    Bundle::setMainBundlePath({});
    Sandbox::setBundleIdentifier(previousBundleIdentifier_);
    Sandbox::setRoot({});
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Runs applicationMain until `done` holds (checked on the main queue) or 60 s have passed, then
  // terminates it. Returns applicationMain's result.
  int runApp(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto check = std::make_shared<std::function<void()>>();
    *check = [check, done, deadline] {
      if (done() || std::chrono::steady_clock::now() > deadline) {
        uikit::requestTermination();
        *check = nullptr; // ends the cycle
        return;
      }
      DispatchQueue::main()->after(std::chrono::milliseconds(20), [check] {
        if (*check) (*check)();
      });
    };
    DispatchQueue::main()->async([check] { (*check)(); });
    const char* argv[] = {"tavorin-quilo", nullptr};
    return uikit::applicationMain(1, argv, kAppDelegateClassName);
  }

  std::filesystem::path root_;
  std::filesystem::path bundle_;
  std::string previousBundleIdentifier_;
  std::unique_ptr<backend::Backend> backend_;
  std::shared_ptr<Application> application_;
};

TEST_F(AppLaunchTest, LaunchConfiguresRegistersAndShowsTheLoginScene) {
  LaunchArguments arguments;
  arguments.dataDir = root_ / "device";
  ASSERT_EQ(prepareProcess(arguments), std::nullopt);
  EXPECT_EQ(Sandbox::rootPath(), root_ / "device");
  EXPECT_EQ(Sandbox::bundleIdentifier(), "org.vod.tasks");

  Bytes deviceToken(32);
  for (size_t i = 0; i < deviceToken.size(); ++i) deviceToken[i] = static_cast<uint8_t>(0xa0 + i);
  auto pushClient = std::make_shared<FixedPushClient>(deviceToken);
  application_->setPushClient(pushClient);

  CoutCapture console;
  int result = runApp([&] {
    return console.text().find("Rivudiza registration token: ") != std::string::npos &&
           console.text().find("APNs token retrieved: ") != std::string::npos;
  });
  EXPECT_EQ(result, 0);
  std::string out = console.text();

  // Launch: the default app configured from the bundle, the tab font, both delegates, permission 7
  // through the notification centre, one registration.
  ASSERT_TRUE(VODApp::isDefaultAppConfigured());
  EXPECT_EQ(uikit::TabBarItemAppearance::appearance().titleFont(0),
            uikit::Font::fontWithName("Helvetica", 15.0));
  auto delegate = std::dynamic_pointer_cast<AppDelegate>(uikit::lifecycle().delegate());
  ASSERT_TRUE(delegate);
  EXPECT_EQ(VODMessaging::messaging()->delegate().get(), static_cast<VODMessagingDelegate*>(delegate.get()));
  EXPECT_TRUE(application_->userNotificationCenterDelegate());
  using Request = Application::NotificationPermissionRequest;
  const std::vector<Request> asked = {{Request::Form::kAuthorization, kNotificationTypesAlertBadgeSound}};
  EXPECT_EQ(application_->notificationPermissionRequests(), asked);
  EXPECT_EQ(pushClient->calls.load(), 1);

  // The device token reached messaging through its own hook; the console names its length only.
  EXPECT_EQ(VODMessaging::messaging()->APNSToken(), deviceToken);
  EXPECT_NE(out.find("APNs token retrieved: 32 bytes\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("a0a1a2a3"), std::string::npos) << out;
  // The registration token from the backend, shortened.
  std::optional<std::string> token = VODMessaging::messaging()->RCMToken();
  ASSERT_TRUE(token && token->size() > 8) << out;
  EXPECT_NE(out.find("Rivudiza registration token: " + abbreviateToken(*token) + "\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find(*token), std::string::npos) << "the whole token is never printed";

  // Analytics asks instance identity for the installation's ID through the registered source.
  auto source = VODAInstanceIDSource::registeredSource();
  ASSERT_TRUE(source);
  Error sourceError;
  Result<std::string> identity = VODInstanceID::instanceID()->appInstanceID();
  ASSERT_TRUE(identity.ok());
  EXPECT_EQ(source->appInstanceID(&sourceError), identity.value());

  // The initial scene in the key window: the login screen in a navigation controller.
  uikit::testing::onMain([] {
    auto window = uikit::Application::sharedApplication().keyWindow();
    ASSERT_TRUE(window);
    auto navigation = std::dynamic_pointer_cast<uikit::NavigationController>(window->rootViewController());
    ASSERT_TRUE(navigation);
    EXPECT_TRUE(std::dynamic_pointer_cast<ViewController>(navigation->viewControllers().front()));
  });

  // After launch the delegate answers what the platform hands it.
  CoutCapture later;
  std::vector<BackgroundFetchResult> fetched;
  application_->deliverRemoteNotification(Dictionary{{"dcm.message_id", Value("m-7")}},
                                          [&](BackgroundFetchResult result) { fetched.push_back(result); });
  EXPECT_EQ(fetched, std::vector<BackgroundFetchResult>{BackgroundFetchResult::kNewData});
  std::vector<NotificationPresentationOptions> presented;
  application_->presentNotification(
      Dictionary{{"k", Value("v")}},
      [&](NotificationPresentationOptions options) { presented.push_back(options); });
  EXPECT_EQ(presented, std::vector<NotificationPresentationOptions>{0});
  EXPECT_EQ(later.text().rfind("Message ID: m-7\n", 0), 0u) << later.text();

  // Termination made the empty store and wrote nothing of it.
  auto container = delegate->persistentContainer();
  EXPECT_EQ(container->name(), "Tavorin_Quilo");
  EXPECT_TRUE(container->storesLoaded());
}

TEST_F(AppLaunchTest, ABundleWithoutConfigurationStopsTheStartUpWithAHint) {
  std::filesystem::remove(bundle_ / "DuziveService-Info.plist");
  LaunchArguments arguments;
  arguments.dataDir = root_ / "device";
  std::optional<std::string> problem = prepareProcess(arguments);
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find("DuziveService-Info.plist"), std::string::npos) << *problem;
  EXPECT_NE(problem->find("scripts/run"), std::string::npos) << *problem;
}

TEST(LaunchArgumentsTest, ParsesTheDataFolderAndRefusesTheRest) {
  struct Case {
    std::vector<const char*> argv;
    bool ok;
    std::optional<std::string> dataDir;
    bool help;
  };
  const Case cases[] = {
      {{"tq"}, true, std::nullopt, false},
      {{"tq", "--data-dir", "/tmp/a"}, true, "/tmp/a", false},
      {{"tq", "--data-dir=/tmp/b"}, true, "/tmp/b", false},
      {{"tq", "--help"}, true, std::nullopt, true},
      {{"tq", "-h"}, true, std::nullopt, true},
      {{"tq", "--data-dir"}, false, std::nullopt, false},
      {{"tq", "--data-dir="}, false, std::nullopt, false},
      {{"tq", "--bogus"}, false, std::nullopt, false},
      {{"tq", "extra"}, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    std::string error;
    auto parsed = parseLaunchArguments(static_cast<int>(c.argv.size()), c.argv.data(), &error);
    SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : "(none)");
    ASSERT_EQ(parsed.has_value(), c.ok) << error;
    if (!parsed) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(parsed->help, c.help);
    EXPECT_EQ(parsed->dataDir.has_value(), c.dataDir.has_value());
    if (c.dataDir) {
      EXPECT_EQ(*parsed->dataDir, std::filesystem::path(*c.dataDir));
    }
  }
}

} // namespace
} // namespace vod::app
