// Topic subscriptions end to end against the local backend, in-process: instance identity checks
// in and fetches the default token, messaging subscribes and unsubscribes it through the pending
// list, and the backend's topic service records the requests and the subscribers.
#include "backend/devices/TopicService.h"
#include "core/VODApp.h"
#include "core/VODOptions.h"
#include "instance_id/VODInstanceIDComponent.h"
#include "messaging/VODMessaging.h"
#include "messaging/VODMessagingPubSub.h"
#include "platform/application/Application.h"
#include "platform/stores/ProcessInfo.h"
#include "platform/text/Strings.h"
#include "tests/messaging/MessagingBackendFixture.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace vod {
namespace {

using testing::onMain;
using testing::pumpUntil;

// Drives topic changes from VODMessaging through its pending list to the backend, then compares
// the requests and subscribers recorded there with the batches still pending. The fixture sets the
// topic endpoint first; startWithToken then brings up messaging, delivers a device token and
// configures instance identity, waiting for the default token that topic requests carry as their
// sender. Waits poll a condition up to a time limit, because the replies come in while the main
// loop runs. The tests cover batching, dropped connections, refusals and the choice of endpoint.
class NoRefreshDelegate : public VODMessagingDelegate {
 public:
  void messagingDidRefreshRegistrationToken(VODMessaging&, const std::string&) override {}
};

// Answers inside registerDevice itself with a fixed token of 32 bytes and no error, so
// registration needs no push service.
class FixedPushClient : public PushClient {
 public:
  void registerDevice(RegistrationHandler handler) override { handler(Bytes(32, 0xa5), std::nullopt); }
};

class VODMessagingTopicsEndToEndTest : public testing::MessagingBackendTest {
 protected:
  void SetUp() override {
    MessagingBackendTest::SetUp();
    // A test that wants another endpoint calls pointTopicsAt again before it subscribes to
    // anything.
    pointTopicsAt(backend_->clientConfig().backendURL() + "/iid/register");
  }
  void TearDown() override {
    // The fixture gives up its hold on messaging before the endpoint is cleared and the base
    // fixture takes the backend down.
    messaging_.reset();
    ProcessInfo::clearEnvironmentOverride("RCM_SERVER_ENDPOINT");
    VODMessagingResetTopicEndpointForTesting();
    MessagingBackendTest::TearDown();
  }
  static void pointTopicsAt(const std::string& url) {
    ProcessInfo::setEnvironmentOverride("RCM_SERVER_ENDPOINT", url);
    // The reset follows the change of the override, so that the next lookup of the endpoint goes
    // by the new value.
    VODMessagingResetTopicEndpointForTesting();
  }

  // Messaging with instance identity's default token known (checked in with the backend).
  void startWithToken() {
    // Both components are registered before messaging and instance identity are first asked for.
    VODInstanceIDRegisterComponent();
    VODComponentRegistry::registerComponent(kVODComponentMessaging, VODMessagingComponent());
    application_->setDelegate(std::make_shared<ApplicationDelegate>());
    messaging_ = VODMessaging::messaging();
    messaging_->setDelegate(delegate_);
    messaging_->configureMessaging(VODApp::initInstanceWithName("__VOD_DEFAULT", *options_));
    application_->setPushClient(std::make_shared<FixedPushClient>());
    application_->registerForRemoteNotifications();
    // The device token has to be in place before instance identity is configured below, so that
    // the first fetch of the default token can carry it.
    ASSERT_TRUE(pumpUntil([&] { return messaging_->APNSToken().has_value(); }, kMainWait));
    auto instance = VODInstanceID::instanceID();
    EXPECT_TRUE(onMain([&] { instance->configureInstanceIDWithOptions(*options_, nullptr); }, kMainWait));
    ASSERT_TRUE(pumpUntil([&] { return messaging_->defaultRcmToken().has_value(); }, kMainWait));
    // The ASSERT macros above need a function returning void, so the token is handed to the tests
    // through this field.
    token_ = *messaging_->defaultRcmToken();
  }
  // Waits for at least n requests; a test that needs an exact number checks the count afterwards.
  bool topicRequestsReach(size_t n) {
    return pumpUntil([&] { return backend_->topics().requests().size() >= n; }, kMainWait);
  }
  // An empty list means that the topics were settled, whether confirmed or dropped, so tests look
  // at the backend or the replies to tell which.
  bool listEmpties() {
    return pumpUntil([&] { return messaging_->pubsub()->pendingTopicUpdates()->numberOfBatches() == 0; },
                     kMainWait);
  }

  // Held by the fixture so that the delegate lives as long as the test does.
  std::shared_ptr<NoRefreshDelegate> delegate_ = std::make_shared<NoRefreshDelegate>();
  std::shared_ptr<VODMessaging> messaging_;
  std::string token_;
};

TEST_F(VODMessagingTopicsEndToEndTest, SubscribeTwoUnsubscribeOneInTwoBatches) {
  testing::CapturedLogs logs;
  startWithToken();
  messaging_->subscribeToTopic("a");
  messaging_->subscribeToTopic("/topics/b");
  // A change from subscribing to unsubscribing starts a second batch, which waits for the first.
  // Without that order the removal of "a" could overtake its subscription and leave the token
  // subscribed.
  messaging_->unsubscribeFromTopic("a");
  ASSERT_TRUE(topicRequestsReach(3));
  // The backend records a request before messaging has dealt with the reply, so three requests
  // alone do not show that the work is finished.
  ASSERT_TRUE(listEmpties());

  std::vector<backend::RegistrationRequest> requests = backend_->topics().requests();
  ASSERT_EQ(requests.size(), 3u);
  // The two requests of the first batch may arrive in either order, hence a set. Both names are
  // expected with the "/topics/" prefix, though "a" was given without it.
  std::set<std::string> first{*requests[0].item("X-dcm.topic"), *requests[1].item("X-dcm.topic")};
  EXPECT_EQ(first, (std::set<std::string>{"/topics/a", "/topics/b"}));
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(requests[i].item("delete"));
  // The third request belongs to the second batch, so its position is fixed.
  EXPECT_EQ(requests[2].item("X-dcm.topic"), "/topics/a");
  EXPECT_TRUE(requests[2].body.ends_with("&delete=true")) << requests[2].body;
  auto checkin = VODInstanceID::instanceID()->cachedCheckinPreferences();
  ASSERT_TRUE(checkin);
  for (const auto& request : requests) {
    EXPECT_EQ(request.item("sender"), token_);
    EXPECT_EQ(request.item("app"), testing::kIIDTestBundleID);
    EXPECT_EQ(request.item("device"), checkin->deviceID());
    EXPECT_EQ(request.item("app_ver"), "1.0");
    EXPECT_EQ(request.item("X-scope"), request.item("X-dcm.topic"));
  }
  EXPECT_EQ(backend_->topics().subscribers("/topics/b"), std::vector<std::string>{token_});
  EXPECT_TRUE(backend_->topics().subscribers("/topics/a").empty());
  // Neither the token nor the device secret reaches the log in full.
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(line.find(token_), std::string::npos) << line;
    EXPECT_EQ(line.find("DeviceLogin"), std::string::npos) << line;
  }
}

TEST_F(VODMessagingTopicsEndToEndTest, AResetConnectionKeepsTheTopicForTheNextResume) {
  startWithToken();
  // Two resets: the HTTP client sends a request again by itself once when a reused connection
  // closes without an answer, so one reset alone might never reach messaging.
  backend_->topics().resetNextRequests(2);
  messaging_->subscribeToTopic("c");
  ASSERT_TRUE(topicRequestsReach(1));
  // The condition is false throughout, so the loop runs for the full 300 ms and gives the failure
  // time to come back before the pending batch is checked.
  RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(messaging_->pubsub()->pendingTopicUpdates()->numberOfBatches(), 1u);
  EXPECT_TRUE(backend_->topics().subscribers("/topics/c").empty());
  // No timer: each resume (a network change, a new token) sends it again until it is confirmed.
  for (int i = 0; i < 5 && messaging_->pubsub()->pendingTopicUpdates()->numberOfBatches() > 0; ++i) {
    // One resume may meet the second reset, so up to five are tried, with at most five seconds for
    // the list to empty after each.
    messaging_->pubsub()->scheduleSync(true);
    RunLoop::main().runUntil(
        [&] { return messaging_->pubsub()->pendingTopicUpdates()->numberOfBatches() == 0; },
        std::chrono::seconds(5));
  }
  EXPECT_EQ(messaging_->pubsub()->pendingTopicUpdates()->numberOfBatches(), 0u);
  // Two reset requests and the one that got through make three. It is a lower bound because the
  // HTTP client's own repeats can change how many a resume sends.
  EXPECT_GE(backend_->topics().requests().size(), 3u);
  EXPECT_EQ(backend_->topics().subscribers("/topics/c"), std::vector<std::string>{token_});
}

TEST_F(VODMessagingTopicsEndToEndTest, ErrorRepliesAndNon2xxRepliesDropTheTopic) {
  // Another endpoint (https) answers: an "Error=" line, then a token line with a failure status.
  std::mutex mutex;
  // Filled by the route handler and read by the waiting condition below; both take the mutex
  // first.
  std::vector<std::string> topics;
  backend_->addRoute("POST", "/elsewhere/register", [&](const backend::HttpRequest& request) {
    std::lock_guard lock(mutex);
    topics.push_back(request.body);
    // The body is stored before the size is tested, so the first request sees 1 and gets the
    // refusal, and later ones get status 500. The token line in that second reply must not count
    // as success.
    return topics.size() == 1 ? backend::HttpResponse::text(200, "Error=TOPIC_REFUSED")
                              : backend::HttpResponse::text(500, "token=looks-fine");
  });
  pointTopicsAt(backend_->clientConfig().backendURL() + "/elsewhere/register");
  startWithToken();
  messaging_->subscribeToTopic("x");
  // "x" has to be settled before "y" is sent, so that each topic meets its intended reply. Unlike
  // a reset connection, an answered refusal takes the topic off the list.
  ASSERT_TRUE(listEmpties());
  messaging_->subscribeToTopic("y");
  ASSERT_TRUE(pumpUntil(
      [&] {
        std::lock_guard lock(mutex);
        return topics.size() == 2;
      },
      kMainWait));
  ASSERT_TRUE(listEmpties());
  EXPECT_TRUE(backend_->topics().requests().empty()) << "every request went to the other endpoint";
}

TEST_F(VODMessagingTopicsEndToEndTest, AnHttpEndpointIsRefusedForTheConfiguredOne) {
  pointTopicsAt(backend_->clientConfig().backendHTTPURL() + "/iid/register");
  EXPECT_EQ(VODMessagingTopicEndpoint().rfind("https://", 0), 0u);
  // The prefix alone would not show that the override was set aside; its address must not appear
  // in the result either.
  EXPECT_EQ(VODMessagingTopicEndpoint().find(backend_->clientConfig().backendHTTPURL()), std::string::npos);
}

} // namespace
} // namespace vod
