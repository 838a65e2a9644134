// The notification road end to end against the local backend, in-process: the application's push
// client is the real one, registered with the backend's push gateway; its device token reaches
// instance identity through messaging, the registration token is fetched with it, and what a sender
// posts to "/notify" for that token goes through the gateway, the application's interceptors and
// messaging (de-duplication, analytics by state) to the app's own callback.
#include "backend/push/PushGateway.h"
#include "core/VODApp.h"
#include "core/VODOptions.h"
#include "instance_id/VODInstanceIDComponent.h"
#include "messaging/VODMessaging.h"
#include "platform/application/Application.h"
#include "platform/application/PushGatewayClient.h"
#include "platform/crypto/Crypto.h"
#include "platform/text/Json.h"
#include "tests/backend/TestClient.h"
#include "tests/messaging/MessagingBackendFixture.h"
#include "tests/messaging/MessagingTestSupport.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

using testing::onMain;
using testing::pumpUntil;

using namespace std::chrono_literals;

class NoRefreshCheck : public VODMessagingDelegate {
 public:
  void messagingDidRefreshRegistrationToken(VODMessaging&, const std::string&) override { ++refreshes; }
  std::atomic<int> refreshes = 0;
};

// The app: a fetch-variant remote-notification method that records what it gets.
struct AppRecord {
  std::mutex mutex;
  std::vector<Dictionary> received;
  std::vector<std::string> messageIds() {
    std::lock_guard lock(mutex);
    std::vector<std::string> ids;
    for (const Dictionary& userInfo : received) {
      const Value* id = userInfo.find("dcm.message_id");
      ids.push_back(id && id->isString() ? id->asString() : "-");
    }
    return ids;
  }
};

class VODMessagingNotificationRoadTest : public testing::MessagingBackendTest {
 protected:
  void TearDown() override {
    if (pushClient_) pushClient_->disconnect();
    pushClient_.reset();
    MessagingBackendTest::TearDown();
  }

  // The app launched: messaging and instance identity registered, the app's delegate set, the
  // device registered with the gateway and the registration token fetched with its device token.
  void launch() {
    VODInstanceIDRegisterComponent();
    VODComponentRegistry::registerComponent(kVODComponentMessaging, VODMessagingComponent());
    analytics_.install();
    auto appDelegate = std::make_shared<ApplicationDelegate>();
    appDelegate->didReceiveRemoteNotificationWithFetchCompletion =
        [this](Application&, const Dictionary& userInfo, ApplicationDelegate::FetchCompletion completion) {
          {
            std::lock_guard lock(app_.mutex);
            app_.received.push_back(userInfo);
          }
          completion(BackgroundFetchResult::kNewData);
        };
    application_->setDelegate(appDelegate);
    messaging_ = VODMessaging::messaging();
    messaging_->setDelegate(delegate_);
    messaging_->configureMessaging(VODApp::initInstanceWithName("__VOD_DEFAULT", *options_));

    PushGatewayClient::Options options;
    options.host = "localhost";
    options.port = backend_->pushGateway().port();
    options.trustedCAFile = backend_->caFile().string();
    options.application = application_;
    options.firstRetryDelay = 50ms;
    pushClient_ = PushGatewayClient::create(options);
    application_->setPushClient(pushClient_);
    application_->registerForRemoteNotifications();
    ASSERT_TRUE(pumpUntil([&] { return messaging_->APNSToken() && messaging_->APNSToken()->size() == 32; },
                          kMainWait));
    deviceToken_ = *messaging_->APNSToken();

    auto instance = VODInstanceID::instanceID();
    EXPECT_TRUE(onMain([&] { instance->configureInstanceIDWithOptions(*options_, nullptr); }, kMainWait));
    ASSERT_TRUE(pumpUntil([&] { return messaging_->RCMToken().has_value(); }, kMainWait));
    registrationToken_ = *messaging_->RCMToken();
  }

  int notify(const Dictionary& payload) {
    std::string body =
        writeJson(Value(Dictionary{{"to", Value(registrationToken_)}, {"payload", Value(payload)}})).value();
    backend::testing::TlsSettings tls{backend_->caFile().string(), "localhost"};
    auto response = backend::testing::request(
        backend_->httpsPort(), &tls, "POST", "/notify", body,
        {"Content-Type: application/json", "Authorization: key=" + backend_->pushGateway().serverKey()});
    return response ? response->status : 0;
  }
  bool appGot(size_t count) {
    return pumpUntil([&] { return app_.messageIds().size() >= count; }, kMainWait);
  }
  bool gatewayEmpty() {
    return pumpUntil([&] { return backend_->pushGateway().pendingCount() == 0; }, kMainWait);
  }
  static Dictionary message(const std::string& id, Dictionary aps) {
    return Dictionary{{"dcm.message_id", Value(id)},
                      {"aps", Value(std::move(aps))},
                      {"duzive.c.a.c_id", Value("c-1")},
                      {"duzive.c.a.tc", Value(1)}};
  }

  std::shared_ptr<VODMessaging> messaging_;
  std::shared_ptr<NoRefreshCheck> delegate_ = std::make_shared<NoRefreshCheck>();
  std::shared_ptr<PushGatewayClient> pushClient_;
  testing::RecordingAnalytics analytics_;
  AppRecord app_;
  Bytes deviceToken_;
  std::string registrationToken_;
};

TEST_F(VODMessagingNotificationRoadTest, NotifyReachesTheAppThroughMessaging) {
  testing::CapturedLogs logs;
  ASSERT_NO_FATAL_FAILURE(launch());
  // The registration was fetched with the gateway's device token, which names the device.
  EXPECT_EQ(backend_->registration().pushTokenFor(registrationToken_), "p_" + hexEncode(deviceToken_));
  EXPECT_EQ(backend_->pushGateway().deviceCount(), 1u);
  EXPECT_TRUE(pumpUntil([&] { return delegate_->refreshes.load() == 1; }, kMainWait));

  const Dictionary alert{{"alert", Value("Nueva tarea")}};
  // Active: one message id twice reaches the app twice and analytics once.
  ASSERT_EQ(notify(message("m-1", alert)), 200);
  ASSERT_EQ(notify(message("m-1", alert)), 200);
  ASSERT_TRUE(appGot(2));
  EXPECT_EQ(analytics_.snapshot(), (std::vector<std::string>{"event:_nf"}));

  // Inactive: the open is counted; a silent one while inactive reaches the app and not analytics.
  application_->setApplicationState(Application::State::kInactive);
  ASSERT_EQ(notify(message("m-2", alert)), 200);
  ASSERT_TRUE(appGot(3));
  ASSERT_EQ(notify(message("m-3", Dictionary{{"content-available", Value(1)}})), 200);
  ASSERT_TRUE(appGot(4));
  EXPECT_EQ(app_.messageIds(), (std::vector<std::string>{"m-1", "m-1", "m-2", "m-3"}));
  EXPECT_EQ(analytics_.snapshot(),
            (std::vector<std::string>{"event:_nf", "property:_ln=c-1", "event:_cmp", "event:_no"}));
  // Each was confirmed once the app's completion ran.
  EXPECT_TRUE(gatewayEmpty());

  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(line.find(hexEncode(deviceToken_)), std::string::npos) << line;
    EXPECT_EQ(line.find(registrationToken_), std::string::npos) << line;
  }
}

TEST_F(VODMessagingNotificationRoadTest, OneSentWhileTheDeviceIsAwayArrivesWhenItConnects) {
  ASSERT_NO_FATAL_FAILURE(launch());
  pushClient_->disconnect();
  ASSERT_TRUE(pumpUntil([&] { return backend_->pushGateway().connectedDeviceCount() == 0; }, kMainWait));
  ASSERT_EQ(notify(message("away-1", Dictionary{{"alert", Value("x")}})), 200);
  RunLoop::main().runUntil([] { return false; }, 200ms);
  EXPECT_TRUE(app_.messageIds().empty());
  EXPECT_EQ(backend_->pushGateway().pendingCount(hexEncode(deviceToken_)), 1u);

  pushClient_->connect();
  ASSERT_TRUE(appGot(1));
  EXPECT_EQ(app_.messageIds(), (std::vector<std::string>{"away-1"}));
  EXPECT_TRUE(gatewayEmpty());
}

TEST_F(VODMessagingNotificationRoadTest, TheDeviceComesBackAfterABackendRestartWithItsToken) {
  ASSERT_NO_FATAL_FAILURE(launch());
  backend_->stop();
  backend::BackendOptions options;
  options.dataDir = root_ / "backend";
  backend_ = std::make_unique<backend::Backend>(options);
  ASSERT_FALSE(backend_->start());
  // The client reconnects by itself and proves the device it was; the token still reaches it.
  ASSERT_EQ(notify(message("after-restart", Dictionary{{"alert", Value("x")}})), 200);
  ASSERT_TRUE(appGot(1));
  EXPECT_EQ(app_.messageIds(), (std::vector<std::string>{"after-restart"}));
  EXPECT_EQ(backend_->pushGateway().deviceCount(), 1u);
  EXPECT_TRUE(gatewayEmpty());
}

} // namespace
} // namespace vod
