// The token road end to end against the local backend, in-process: the application's push
// registration hands a device token to messaging's interceptor, messaging hands it to instance
// identity (type 0), which fetches the default token with it; the app hears of the new token once.
#include "core/VODApp.h"
#include "core/VODOptions.h"
#include "instance_id/VODInstanceIDComponent.h"
#include "messaging/VODMessaging.h"
#include "messaging/VODMessagingRemoteNotificationsProxy.h"
#include "platform/application/Application.h"
#include "platform/crypto/Crypto.h"
#include "platform/network/Http.h"
#include "tests/messaging/MessagingBackendFixture.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

using testing::onMain;
using testing::pumpUntil;

class RefreshRecorder : public VODMessagingDelegate {
 public:
  void messagingDidRefreshRegistrationToken(VODMessaging&, const std::string& token) override {
    std::lock_guard lock(mutex);
    tokens.push_back(token);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return tokens;
  }
  std::mutex mutex;
  std::vector<std::string> tokens;
};

class FixedPushClient : public PushClient {
 public:
  explicit FixedPushClient(Bytes token) : token_(std::move(token)) {}
  void registerDevice(RegistrationHandler handler) override { handler(token_, std::nullopt); }

 private:
  Bytes token_;
};

class VODMessagingTokenRoadTest : public testing::MessagingBackendTest {};

TEST_F(VODMessagingTokenRoadTest, DeviceTokenToInstanceIdentityToOneRefresh) {
  VODInstanceIDRegisterComponent();
  VODComponentRegistry::registerComponent(kVODComponentMessaging, VODMessagingComponent());
  testing::CapturedLogs logs;
  std::atomic<int> refreshedPosts = 0;
  auto observer = NotificationCenter::defaultCenter().addObserver(
      kVODMessagingRegistrationTokenRefreshedNotification, nullptr, nullptr,
      [&](const Notification&) { ++refreshedPosts; });

  // The app: a delegate with only the plain remote-notification method, messaging's delegate.
  auto appDelegate = std::make_shared<ApplicationDelegate>();
  appDelegate->didReceiveRemoteNotification = [](Application&, const Dictionary&) {};
  application_->setDelegate(appDelegate);
  auto messaging = VODMessaging::messaging();
  auto recorder = std::make_shared<RefreshRecorder>();
  messaging->setDelegate(recorder);
  messaging->configureMessaging(VODApp::initInstanceWithName("__VOD_DEFAULT", *options_));
  ASSERT_TRUE(VODMessagingRemoteNotificationsProxy::didSwizzleMethods());

  // The device token arrives before instance identity is configured, so the first fetch carries it.
  Bytes deviceToken(32);
  for (size_t i = 0; i < deviceToken.size(); ++i) deviceToken[i] = static_cast<uint8_t>(0xa0 + i);
  application_->setPushClient(std::make_shared<FixedPushClient>(deviceToken));
  application_->registerForRemoteNotifications();
  ASSERT_TRUE(pumpUntil([&] { return messaging->APNSToken() == deviceToken; }, kMainWait));

  auto instance = VODInstanceID::instanceID();
  EXPECT_TRUE(onMain([&] { instance->configureInstanceIDWithOptions(*options_, nullptr); }, kMainWait));
  ASSERT_TRUE(pumpUntil([&] { return !recorder->snapshot().empty(); }, kMainWait));
  // Whatever else the token's arrival could set going has run its course before counting: no token
  // operation queued or running, no request in flight, and what was posted to the main queue (and
  // what that posted in turn) delivered.
  ASSERT_TRUE(pumpUntil(
      [&] {
        return instance->tokenManager()->tokenOperations().operationCount() == 0 &&
               Http::activeTransferCount() == 0;
      },
      kMainWait));
  EXPECT_TRUE(onMain([] {}, kMainWait));
  EXPECT_TRUE(onMain([] {}, kMainWait));
  NotificationCenter::defaultCenter().removeObserver(observer);

  std::vector<backend::RegistrationRequest> fetches;
  for (const auto& request : registrations())
    if (!request.item("delete")) fetches.push_back(request);
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].item("apns_token"), "p_" + hexEncode(deviceToken));
  EXPECT_EQ(fetches[0].item("X-scope"), "*");

  std::vector<std::string> refreshed = recorder->snapshot();
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshedPosts.load(), 1);
  auto cached = instance->tokenManager()->cachedTokenInfoWithAuthorizedEntity(testing::kIIDTestSender, "*");
  ASSERT_TRUE(cached);
  EXPECT_EQ(refreshed[0], cached->token());
  EXPECT_EQ(messaging->RCMToken(), cached->token());
  // Neither token reaches the log in full.
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(line.find(hexEncode(deviceToken)), std::string::npos) << line;
    EXPECT_EQ(line.find(cached->token()), std::string::npos) << line;
  }
}

} // namespace
} // namespace vod
