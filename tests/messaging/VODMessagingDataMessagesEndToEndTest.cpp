// Data messages end to end against the local backend, in-process: instance identity checks in and
// fetches the default token with the push gateway's device token; the facade's direct channel
// logs in to the backend's push socket (verified TLS; its timers on a manual clock). What the app's
// server sends with "POST /send" and "POST /iid-command" reaches the app or instance identity, the
// app's upstream messages reach the server and are confirmed, topics reach their subscribers.
#include "backend/devices/TopicService.h"
#include "backend/push/PushGateway.h"
#include "backend/push/PushSocketService.h"
#include "core/VODApp.h"
#include "core/VODOptions.h"
#include "instance_id/VODInstanceIDComponent.h"
#include "messaging/VODMessaging.h"
#include "messaging/VODMessagingPubSub.h"
#include "messaging/VODMessagingReceiver.h"
#include "messaging/socket/VODMessagingClient.h"
#include "messaging/socket/VODMessagingDtalk.h"
#include "platform/application/Application.h"
#include "platform/application/PushGatewayClient.h"
#include "platform/network/SocketStream.h"
#include "platform/stores/ProcessInfo.h"
#include "platform/stores/UserDefaults.h"
#include "platform/text/Json.h"
#include "platform/threads/Clock.h"
#include "tests/backend/TestClient.h"
#include "tests/instance_id/IIDBackendFixture.h"
#include "tests/messaging/MessagingTestSupport.h"
#include "tests/messaging/socket/ManualDelayedCalls.h"
#include "tests/messaging/socket/ScriptedSocketStream.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace vod {
namespace {

using testing::drainMain;
using testing::onMain;
using testing::pumpUntil;

using namespace std::chrono_literals;

// The app's messaging delegate: the data messages it gets.
class AppMessages : public VODMessagingDelegate {
 public:
  void messagingDidRefreshRegistrationToken(VODMessaging&, const std::string&) override {}
  bool messagingDidReceiveMessage(VODMessaging&, const VODMessagingRemoteMessage& message) override {
    std::lock_guard lock(mutex);
    received.push_back(message.appData);
    return true;
  }
  std::vector<Dictionary> snapshot() {
    std::lock_guard lock(mutex);
    return received;
  }
  std::mutex mutex;
  std::vector<Dictionary> received;
};

// The receiver's announcements of upstream results: "success:<id>", "error:<id>:<code>", "deleted".
class SendResults {
 public:
  SendResults() {
    for (const char* name : {kVODMessagingSendSuccessNotification, kVODMessagingSendErrorNotification,
                             kVODMessagingMessagesDeletedNotification}) {
      tokens_.push_back(NotificationCenter::defaultCenter().addObserver(
          name, nullptr, nullptr, [this](const Notification& n) {
            const Value* id = n.userInfo.find("messageID");
            std::string text = id && id->isString() ? id->asString() : "";
            if (n.name == kVODMessagingSendSuccessNotification) text = "success:" + text;
            if (n.name == kVODMessagingMessagesDeletedNotification) text = "deleted";
            if (n.name == kVODMessagingSendErrorNotification) {
              const Value* error = n.userInfo.find("error");
              const Value* code = error && error->isDictionary() ? error->find("code") : nullptr;
              text = "error:" + text + ":" + (code ? code->description() : "?");
            }
            std::lock_guard lock(mutex_);
            seen_.push_back(text);
          }));
    }
  }
  ~SendResults() {
    for (auto token : tokens_) NotificationCenter::defaultCenter().removeObserver(token);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::vector<NotificationCenter::Token> tokens_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

class VODMessagingDataMessagesEndToEndTest : public testing::IIDBackendTest {
 protected:
  void SetUp() override {
    IIDBackendTest::SetUp();
    setExtraTrustedCAFile(backend_->caFile().string());
    VODComponentRegistry::resetForTesting();
    VODMessaging::resetSharedInstanceForTesting();
    application_ = std::make_shared<Application>(NotificationCenter::defaultCenter());
    Application::setSharedForTesting(application_);
    appEnvironment_.isSimulator = [] { return false; };
    appEnvironment_.isFromAppStore = [] { return true; };
    appEnvironment_.bundlePath = [this] { return bundle_; };
    VODInstanceID::setAppEnvironmentForTesting(appEnvironment_);
    clock_ = std::make_shared<testing::ManualDelayedCalls>();
    uint16_t port = backend_->pushSocket().port();
    VODMessagingSetClientEnvironmentForTesting([this, port](VODMessagingClient::Environment& environment) {
      environment.host = "pushsocket.localhost";
      environment.port = port;
      environment.domain = "pushsocket.localhost";
      environment.reachabilityStatus = [] { return 2; };
      environment.makeDelayedCalls = [this] { return clock_->view(); };
    });
    ProcessInfo::setEnvironmentOverride("RCM_SERVER_ENDPOINT",
                                        backend_->clientConfig().backendURL() + "/iid/register");
    VODMessagingResetTopicEndpointForTesting();
  }
  void TearDown() override {
    Clock::setForTesting(nullptr);
    stopApp();
    if (pushClient_) pushClient_->disconnect();
    pushClient_.reset();
    VODMessagingSetClientEnvironmentForTesting(nullptr);
    ProcessInfo::clearEnvironmentOverride("RCM_SERVER_ENDPOINT");
    VODMessagingResetTopicEndpointForTesting();
    VODInstanceID::setAppEnvironmentForTesting(std::nullopt);
    VODComponentRegistry::resetForTesting();
    Application::setSharedForTesting(nullptr);
    setExtraTrustedCAFile("");
    IIDBackendTest::TearDown();
  }

  // The app launched: messaging and instance identity started, the device registered with the push
  // gateway and the default token known. Called again after stopApp() it is the next launch of the
  // same install.
  void launch() {
    VODInstanceIDRegisterComponent();
    VODComponentRegistry::registerComponent(kVODComponentMessaging, VODMessagingComponent());
    auto appDelegate = std::make_shared<ApplicationDelegate>();
    appDelegate->didReceiveRemoteNotificationWithFetchCompletion =
        [this](Application&, const Dictionary& userInfo, ApplicationDelegate::FetchCompletion completion) {
          {
            std::lock_guard lock(mutex_);
            notifications_.push_back(userInfo);
          }
          completion(BackgroundFetchResult::kNewData);
        };
    appDelegate->openURLWithOptions = [this](Application&, const std::string& url, const Dictionary&) {
      std::lock_guard lock(mutex_);
      openedLinks_.push_back(url);
      return true;
    };
    application_->setDelegate(appDelegate);
    messaging_ = VODMessaging::messaging();
    messaging_->setDelegate(app_);
    messaging_->configureMessaging(VODApp::initInstanceWithName("__VOD_DEFAULT", *options_));
    if (!pushClient_) {
      PushGatewayClient::Options options;
      options.host = "localhost";
      options.port = backend_->pushGateway().port();
      options.trustedCAFile = backend_->caFile().string();
      options.application = application_;
      options.firstRetryDelay = 50ms;
      pushClient_ = PushGatewayClient::create(options);
    }
    application_->setPushClient(pushClient_);
    application_->registerForRemoteNotifications();
    ASSERT_TRUE(pumpUntil([&] { return messaging_->APNSToken() && messaging_->APNSToken()->size() == 32; },
                          kMainWait));
    auto instance = VODInstanceID::instanceID();
    EXPECT_TRUE(onMain([&] { instance->configureInstanceIDWithOptions(*options_, nullptr); }, kMainWait));
    ASSERT_TRUE(pumpUntil([&] { return messaging_->defaultRcmToken().has_value(); }, kMainWait));
    token_ = *messaging_->defaultRcmToken();
  }
  // The app ends: the facade and instance identity are gone (their stores stay in the sandbox).
  void stopApp() {
    messaging_.reset();
    VODMessaging::resetSharedInstanceForTesting();
    VODInstanceID::resetSharedInstanceForTesting();
    VODInstanceID::setAppEnvironmentForTesting(appEnvironment_); // the reset forgets it
    EXPECT_TRUE(drainMain(kMainWait));
    VODComponentRegistry::resetForTesting();
  }
  void connect() {
    std::atomic<bool> answered = false;
    messaging_->connectWithCompletion([&](OptionalError error) {
      EXPECT_FALSE(error) << error->localizedDescription();
      answered = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return answered.load(); }, kMainWait));
    ASSERT_TRUE(established());
  }
  bool established() {
    bool result = false;
    EXPECT_TRUE(onMain([&] { result = messaging_->isDirectChannelEstablished(); }, kMainWait));
    return result;
  }
  void disconnect() {
    messaging_->disconnect();
    ASSERT_TRUE(pumpUntil([&] { return !established(); }, kMainWait));
  }

  std::optional<backend::testing::ClientResponse> post(const std::string& path, const Dictionary& body) {
    backend::testing::TlsSettings tls{backend_->caFile().string(), "localhost"};
    return backend::testing::request(
        backend_->httpsPort(), &tls, "POST", path, writeJson(Value(body)).value(),
        {"Content-Type: application/json", "Authorization: key=" + backend_->pushGateway().serverKey()});
  }
  // "/send" to the app's token (or `to`); the status.
  int send(Dictionary data, Dictionary extra = {}, std::optional<std::string> to = std::nullopt) {
    extra.set("to", Value(to.value_or(token_)));
    extra.set("data", Value(std::move(data)));
    auto response = post("/send", extra);
    return response ? response->status : 0;
  }
  // Sends a plain message "marker" = `name` and waits for the app to get it: whatever was sent
  // before it on the channel has been handled by then.
  void sendMarker(const std::string& name) {
    ASSERT_EQ(send(Dictionary{{"marker", Value(name)}}), 200);
    ASSERT_TRUE(pumpUntil(
        [&] {
          for (const Dictionary& message : app_->snapshot())
            if (const Value* marker = message.find("marker"); marker && marker->asString() == name)
              return true;
          return false;
        },
        kMainWait));
  }
  // The app's messages other than markers.
  std::vector<Dictionary> appMessages() {
    std::vector<Dictionary> out;
    for (const Dictionary& message : app_->snapshot())
      if (!message.find("marker")) out.push_back(message);
    return out;
  }
  // Writes a data message stanza to the signed-in device as it stands (not made by the service).
  void scriptStanza(const DtalkDataMessageStanza& stanza) {
    backend_->pushSocket().sendRawToSignedIn(testing::pushSocketFrame(8, stanza.SerializeAsString()));
  }
  size_t notificationCount() {
    std::lock_guard lock(mutex_);
    return notifications_.size();
  }
  std::vector<std::string> openedLinks() {
    std::lock_guard lock(mutex_);
    return openedLinks_;
  }
  // Whether the log tells that the message `id` is stored and goes out ("will send" without error).
  static bool willSendLogged(const testing::CapturedLogs& logs, const std::string& id) {
    for (const std::string& line : logs.lines())
      if (line.find("I-RCM007010") != std::string::npos &&
          line.find("send message success: " + id) != std::string::npos)
        return true;
    return false;
  }
  size_t tokenFetches() {
    size_t count = 0;
    for (const auto& request : registrations())
      if (!request.item("delete") && request.item("X-scope") == "*") ++count;
    return count;
  }

  std::shared_ptr<VODOptions> options_ =
      VODOptions::initWithDuziveAppID("1:123456789012:ios:0a1b2c3d4e5f6789", testing::kIIDTestSender);
  std::shared_ptr<Application> application_;
  std::shared_ptr<VODMessaging> messaging_;
  std::shared_ptr<AppMessages> app_ = std::make_shared<AppMessages>();
  std::shared_ptr<PushGatewayClient> pushClient_;
  std::shared_ptr<testing::ManualDelayedCalls> clock_;
  VODInstanceIDAppEnvironment appEnvironment_;
  std::mutex mutex_;
  std::vector<Dictionary> notifications_;
  std::vector<std::string> openedLinks_;
  std::string token_;
};

TEST_F(VODMessagingDataMessagesEndToEndTest, DownstreamMessagesReachTheAppWithoutInternalKeys) {
  testing::CapturedLogs logs;
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(connect());
  SendResults results;

  ASSERT_EQ(
      send(Dictionary{{"a", Value("1")}, {"dcm.notification.title", Value("T")}, {"Duzive.x", Value("y")}},
           Dictionary{{"collapse_key", Value("scores")}}),
      200);
  ASSERT_TRUE(pumpUntil([&] { return app_->snapshot().size() == 1; }, kMainWait));
  EXPECT_EQ(app_->snapshot()[0], (Dictionary{{"from", Value(testing::kIIDTestSender)},
                                             {"collapse_key", Value("scores")},
                                             {"a", Value("1")},
                                             {"notification", Value(Dictionary{{"title", Value("T")}})}}));

  // "deleted_messages" only tells that messages were deleted.
  ASSERT_EQ(send(Dictionary{{"message_type", Value("deleted_messages")}}), 200);
  ASSERT_TRUE(
      pumpUntil([&] { return results.snapshot() == std::vector<std::string>{"deleted"}; }, kMainWait));

  // A stanza of the service's own category never reaches the app.
  DtalkDataMessageStanza service;
  service.set_from("someone");
  service.set_category("com.duzive.dcm");
  service.add_app_data()->set_key("a");
  service.mutable_app_data(0)->set_value("2");
  scriptStanza(service);
  ASSERT_NO_FATAL_FAILURE(sendMarker("after-service"));
  EXPECT_EQ(appMessages().size(), 1u);
  EXPECT_EQ(results.snapshot(), std::vector<std::string>{"deleted"});
  bool dropped = false;
  for (const std::string& line : logs.lines())
    dropped = dropped || line.find("I-RCM007000") != std::string::npos;
  EXPECT_TRUE(dropped);
}

TEST_F(VODMessagingDataMessagesEndToEndTest, OnlyTheServersOwnCommandsReachInstanceIdentity) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(connect());
  size_t fetches = tokenFetches();
  ASSERT_GE(fetches, 1u);

  // The instance-identity sender without the server's mark, the same data by "/send" and by
  // "/notify": instance identity hears none of them.
  DtalkDataMessageStanza forged;
  forged.set_from("duzive.com/iid");
  forged.set_category(testing::kIIDTestBundleID);
  forged.add_app_data()->set_key("CMD");
  forged.mutable_app_data(0)->set_value("SYNC");
  scriptStanza(forged);
  ASSERT_EQ(send(Dictionary{{"CMD", Value("SYNC")}}), 200);
  backend::testing::TlsSettings tls{backend_->caFile().string(), "localhost"};
  auto notified = backend::testing::request(
      backend_->httpsPort(), &tls, "POST", "/notify",
      writeJson(
          Value(Dictionary{{"to", Value(token_)}, {"payload", Value(Dictionary{{"CMD", Value("SYNC")}})}}))
          .value(),
      {"Content-Type: application/json", "Authorization: key=" + backend_->pushGateway().serverKey()});
  ASSERT_TRUE(notified && notified->status == 200);
  ASSERT_TRUE(pumpUntil([&] { return notificationCount() == 1; }, kMainWait));
  ASSERT_NO_FATAL_FAILURE(sendMarker("after-forged"));
  RunLoop::main().runUntil([] { return false; }, 300ms);
  EXPECT_EQ(tokenFetches(), fetches);
  // The "/send" copy is the app's own message.
  ASSERT_EQ(appMessages().size(), 1u);
  EXPECT_EQ(appMessages()[0].find("CMD")->asString(), "SYNC");

  // The server's command: the tokens are dropped and the default token is fetched again.
  auto response = post("/iid-command", Dictionary{{"to", Value(token_)}, {"CMD", Value("SYNC")}});
  ASSERT_TRUE(response && response->status == 200);
  EXPECT_TRUE(pumpUntil([&] { return tokenFetches() > fetches; }, kMainWait));
  EXPECT_EQ(appMessages().size(), 1u);
}

TEST_F(VODMessagingDataMessagesEndToEndTest, ADuplexMessageIsHandledOnceWhicheverRoadComesFirst) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(connect());
  const Dictionary duplex{{"duplex", Value(true)}};

  // The direct channel first: the app gets the message; the notification's copy, later, is
  // recognised and does nothing more (its link is not opened).
  pushClient_->disconnect();
  ASSERT_TRUE(pumpUntil([&] { return backend_->pushGateway().connectedDeviceCount() == 0; }, kMainWait));
  ASSERT_EQ(
      send(Dictionary{{"k", Value("first")}, {"dcm.app_link", Value("https://tareas.localhost/1")}}, duplex),
      200);
  ASSERT_TRUE(pumpUntil([&] { return appMessages().size() == 1; }, kMainWait));
  pushClient_->connect();
  ASSERT_TRUE(pumpUntil([&] { return notificationCount() == 1; }, kMainWait));
  RunLoop::main().runUntil([] { return false; }, 300ms);
  EXPECT_TRUE(openedLinks().empty());

  // The notification first, while the direct channel is down; after the reconnect the channel's
  // copy is dropped.
  ASSERT_NO_FATAL_FAILURE(disconnect());
  ASSERT_EQ(
      send(Dictionary{{"k", Value("second")}, {"dcm.app_link", Value("https://tareas.localhost/2")}}, duplex),
      200);
  ASSERT_TRUE(pumpUntil([&] { return notificationCount() == 2; }, kMainWait));
  ASSERT_TRUE(pumpUntil([&] { return openedLinks().size() == 1; }, kMainWait));
  EXPECT_EQ(openedLinks()[0], "https://tareas.localhost/2");
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(sendMarker("after-reconnect"));
  ASSERT_EQ(appMessages().size(), 1u);
  EXPECT_EQ(appMessages()[0].find("k")->asString(), "first");
}

// Away while more messages are sent than the server keeps for a device: back, the app hears that
// messages were deleted on the server and gets the one sent after that, then later ones as usual.
TEST_F(VODMessagingDataMessagesEndToEndTest, AnAppAwayPastWhatTheServerKeepsHearsMessagesWereDeleted) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(disconnect());
  SendResults results;
  for (int i = 0; i < 101; ++i) ASSERT_EQ(send(Dictionary{{"n", Value(std::to_string(i))}}), 200);

  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(
      pumpUntil([&] { return results.snapshot() == std::vector<std::string>{"deleted"}; }, kMainWait));
  ASSERT_NO_FATAL_FAILURE(sendMarker("after-return"));
  ASSERT_EQ(appMessages().size(), 1u);
  EXPECT_EQ(appMessages()[0].find("n")->asString(), "100");
  ASSERT_EQ(send(Dictionary{{"n", Value("101")}}), 200);
  ASSERT_TRUE(pumpUntil([&] { return appMessages().size() == 2; }, kMainWait));
  EXPECT_EQ(appMessages()[1].find("n")->asString(), "101");
  EXPECT_EQ(results.snapshot(), std::vector<std::string>{"deleted"});
}

TEST_F(VODMessagingDataMessagesEndToEndTest, PersistentUpstreamMessagesAreKeptUntilTheServerHasThem) {
  testing::CapturedLogs logs;
  SendResults results;
  ASSERT_NO_FATAL_FAILURE(launch());
  // Before the first login there are no device credentials.
  messaging_->sendMessage(Dictionary{{"k", Value("v")}}, "server", "early", 3600);
  ASSERT_TRUE(pumpUntil([&] { return results.snapshot() == std::vector<std::string>{"error:early:501"}; },
                        kMainWait));

  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(disconnect());
  // Offline: kept and reported as going out, nothing else yet.
  messaging_->sendMessage(Dictionary{{"k", Value("1")}}, "server", "up-1", 3600);
  messaging_->sendMessage(Dictionary{{"k", Value("2")}}, "server", "up-2", 3600);
  // "Will send" without an error reaches only the log, once each is stored.
  ASSERT_TRUE(pumpUntil([&] { return willSendLogged(logs, "up-2"); }, kMainWait));
  EXPECT_TRUE(willSendLogged(logs, "up-1"));
  EXPECT_EQ(results.snapshot().size(), 1u);
  EXPECT_TRUE(backend_->pushSocket().upstreamMessages().empty());
  size_t willSend = 0;
  for (const std::string& line : logs.lines())
    if (line.find("I-RCM007010") != std::string::npos && line.find("up-") != std::string::npos) ++willSend;
  EXPECT_EQ(willSend, 2u);

  // The next login: the server's selective ack names nothing it has, so both go and are confirmed.
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(pumpUntil([&] { return results.snapshot().size() == 3; }, kMainWait));
  EXPECT_EQ(results.snapshot(),
            (std::vector<std::string>{"error:early:501", "success:up-1", "success:up-2"}));
  std::vector<backend::PushSocketUpstreamMessage> kept = backend_->pushSocket().upstreamMessages();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].to, "server");
  EXPECT_EQ(kept[0].category, testing::kIIDTestBundleID);
  EXPECT_EQ(kept[0].appData, (std::vector<std::pair<std::string, std::string>>{{"k", "1"}}));

  // Sent offline, then the app ends before any acknowledgement: the next launch sends it.
  ASSERT_NO_FATAL_FAILURE(disconnect());
  messaging_->sendMessage(Dictionary{{"k", Value("3")}}, "server", "up-3", 3600);
  ASSERT_TRUE(pumpUntil([&] { return willSendLogged(logs, "up-3"); }, kMainWait)); // stored
  stopApp();
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(pumpUntil([&] { return results.snapshot().size() == 4; }, kMainWait));
  EXPECT_EQ(results.snapshot().back(), "success:up-3");
  EXPECT_EQ(backend_->pushSocket().upstreamMessages().size(), 3u);

  // Past its time to live when the channel comes back: 1001, and its row is gone (the launch after
  // that neither sends it nor fails it again).
  ASSERT_NO_FATAL_FAILURE(disconnect());
  auto fake = std::make_shared<FakeClock>(SystemClock().now(), SystemClock().bootTime());
  Clock::setForTesting(fake);
  messaging_->sendMessage(Dictionary{{"k", Value("4")}}, "server", "up-4", 60);
  ASSERT_TRUE(pumpUntil([&] { return willSendLogged(logs, "up-4"); },
                        kMainWait)); // stored, stamped with the time sent
  fake->advance(120s);
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(pumpUntil([&] { return results.snapshot().size() == 5; }, kMainWait));
  EXPECT_EQ(results.snapshot().back(), "error:up-4:1001");
  Clock::setForTesting(nullptr);
  stopApp();
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(sendMarker("after-expiry"));
  RunLoop::main().runUntil([] { return false; }, 300ms);
  EXPECT_EQ(results.snapshot().size(), 5u);
  EXPECT_EQ(backend_->pushSocket().upstreamMessages().size(), 3u);
}

TEST_F(VODMessagingDataMessagesEndToEndTest, ATopicReachesTheSubscribedAppAndPendingChangesSurviveARestart) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(connect());
  messaging_->subscribeToTopic("ofertas");
  ASSERT_TRUE(
      pumpUntil([&] { return backend_->topics().subscribers("/topics/ofertas").size() == 1; }, kMainWait));
  ASSERT_EQ(send(Dictionary{{"k", Value("topic")}}, {}, "/topics/ofertas"), 200);
  ASSERT_EQ(send(Dictionary{{"k", Value("other")}}, {}, "/topics/otras"), 200);
  ASSERT_NO_FATAL_FAILURE(sendMarker("after-topics"));
  ASSERT_EQ(appMessages().size(), 1u);
  EXPECT_EQ(appMessages()[0].find("from")->asString(), "/topics/ofertas");
  EXPECT_EQ(appMessages()[0].find("k")->asString(), "topic");

  // A change the server never answered is kept across the restart and sent by the next launch.
  backend_->topics().resetNextRequests(1000);
  size_t before = backend_->topics().requests().size();
  messaging_->subscribeToTopic("noticias");
  ASSERT_TRUE(pumpUntil([&] { return backend_->topics().requests().size() > before; }, kMainWait));
  ASSERT_TRUE(pumpUntil([&] { return messaging_->pubsub()->pendingTopicUpdates()->numberOfBatches() == 1; },
                        kMainWait));
  stopApp();
  // What the next launch starts from: the stored list still holds the change.
  std::string stored =
      UserDefaults::standard()->objectForKey("com.rivudiza.messaging.pending-subscriptions").description();
  EXPECT_NE(stored.find("/topics/noticias"), std::string::npos) << stored;
  backend_->topics().resetNextRequests(0);
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(
      pumpUntil([&] { return backend_->topics().subscribers("/topics/noticias").size() == 1; }, kMainWait));
  ASSERT_TRUE(pumpUntil([&] { return messaging_->pubsub()->pendingTopicUpdates()->numberOfBatches() == 0; },
                        kMainWait));
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_EQ(send(Dictionary{{"k", Value("news")}}, {}, "/topics/noticias"), 200);
  ASSERT_TRUE(pumpUntil([&] { return appMessages().size() == 2; }, kMainWait));
  EXPECT_EQ(appMessages()[1].find("from")->asString(), "/topics/noticias");
}

} // namespace
} // namespace vod
