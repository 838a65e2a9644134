// The direct channel against the local backend's push socket over verified TLS, in-process: the
// client's timers run on a manual clock, the sockets on the main run loop. The device is checked in
// with the backend first; the login carries its id and secret.
#include "backend/Backend.h"
#include "backend/devices/CheckinService.h"
#include "backend/push/PushSocketService.h"
#include "messaging/VODMessagingRmqManager.h"
#include "messaging/socket/VODMessagingClient.h"
#include "messaging/socket/VODMessagingDtalk.h"
#include "messaging/socket/VODMessagingUtilities.h"
#include "platform/network/SocketStream.h"
#include "platform/threads/RunLoop.h"
#include "tests/instance_id/IIDTestSupport.h"
#include "tests/messaging/socket/ManualDelayedCalls.h"
#include "tests/messaging/socket/RecordingDataMessages.h"
#include "tests/messaging/socket/ScriptedSocketStream.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace vod {
namespace {

using namespace std::chrono_literals;
using backend::PushSocketBehaviour;

constexpr int64_t kDevice = 4000000000;
constexpr int64_t kSecret = 987654321987654321;

class PushSocketEndToEndTest : public testing::SandboxTest {
 protected:
  // The test's thread is the main run loop's thread: what the test calls directly runs as a turn of
  // that loop would (the socket's objects check it), and pumping the loop still runs its work.
  RunLoop::Scope onMainRunLoop_{RunLoop::main()};
  void SetUp() override {
    SandboxTest::SetUp();
    backend::BackendOptions options;
    options.dataDir = root_ / "backend";
    backend_ = std::make_unique<backend::Backend>(options);
    ASSERT_FALSE(backend_->start());
    setExtraTrustedCAFile(backend_->caFile().string());
    backend_->checkin().fixNextIds({{kDevice, kSecret}});
    backend::HttpRequest checkin;
    checkin.method = "POST";
    checkin.path = checkin.target = "/checkin";
    checkin.body = R"({"id":0,"security_token":0})";
    ASSERT_EQ(backend_->checkin().handle(checkin).status, 200);

    rmq_ = std::make_shared<VODMessagingRmqManager>("rmq2");
    rmq_->loadRmqId();
    clock_ = std::make_shared<testing::ManualDelayedCalls>();
    dataMessages_ = std::make_shared<testing::RecordingDataMessages>();
  }
  void TearDown() override {
    if (client_) client_->teardown();
    client_.reset();
    testing::drainMainRunLoop(testing::kDrainWait);
    backend_.reset();
    setExtraTrustedCAFile("");
    rmq_.reset();
    SandboxTest::TearDown();
  }

  void makeClient(const std::string& secret = std::to_string(kSecret)) {
    VODMessagingClient::Environment environment;
    environment.host = "pushsocket.localhost";
    environment.port = backend_->pushSocket().port();
    environment.domain = "pushsocket.localhost";
    environment.reachabilityStatus = [] { return 2; };
    environment.networkType = [] { return 1; };
    environment.makeDelayedCalls = [this] { return clock_->view(); };
    client_ = VODMessagingClient::create(RunLoop::main(), rmq_, std::move(environment));
    client_->setDataMessageManager(dataMessages_);
    client_->registrar().setCheckinPreferences(
        VODInstanceIDCheckinValues{std::to_string(kDevice), secret, "", "", true});
  }

  // Connects and waits for the login.
  void signIn() {
    if (!client_) makeClient();
    bool answered = false;
    client_->connectWithHandler([&](OptionalError error) {
      EXPECT_FALSE(error) << error->localizedDescription();
      answered = true;
    });
    ASSERT_TRUE(waitFor([&] { return answered; }))
        << "logins seen by the server: " << server().logins().size()
        << ", open connections: " << server().openConnections()
        << ", connection state: " << client_->connection()->state();
    ASSERT_TRUE(client_->isConnectionActive());
  }

  static bool waitFor(const std::function<bool()>& predicate) {
    return RunLoop::main().runUntil(predicate, 20s);
  }
  // Lets the loop run a moment for what must not happen.
  static void settle() {
    RunLoop::main().runUntil([] { return false; }, 300ms);
  }
  void advance(std::chrono::seconds by) {
    clock_->advance(by);
    testing::drainMainRunLoop(testing::kDrainWait);
  }
  backend::PushSocketService& server() { return backend_->pushSocket(); }

  std::unique_ptr<backend::Backend> backend_;
  std::shared_ptr<VODMessagingRmqManager> rmq_;
  std::shared_ptr<testing::ManualDelayedCalls> clock_;
  std::shared_ptr<testing::RecordingDataMessages> dataMessages_;
  std::shared_ptr<VODMessagingClient> client_;
};

TEST_F(PushSocketEndToEndTest, TheServerSeesTheDevicesLoginAndAPingFollows) {
  signIn();
  std::vector<backend::PushSocketLogin> logins = server().logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_TRUE(logins[0].accepted);
  EXPECT_EQ(logins[0].id, "ios-2.0.3");
  EXPECT_EQ(logins[0].domain, "pushsocket.localhost");
  EXPECT_EQ(logins[0].user, "4000000000");
  EXPECT_EQ(logins[0].deviceId, "device-ee6b2800");
  EXPECT_EQ(logins[0].lastRmqId, 1);
  EXPECT_EQ(logins[0].settings, (std::vector<std::pair<std::string, std::string>>{{"new_vc", "1"}}));
  EXPECT_EQ(dataMessages_->credentials, std::vector<std::string>{"4000000000/" + std::to_string(kSecret)});
  ASSERT_TRUE(waitFor([&] { return server().pingsReceived() == 1; }));

  // The ack arrives at once: the next ping is 30 s after it.
  settle();
  advance(29s);
  settle();
  EXPECT_EQ(server().pingsReceived(), 1u);
  advance(1s);
  EXPECT_TRUE(waitFor([&] { return server().pingsReceived() == 2; }));
  EXPECT_TRUE(client_->isConnectionActive());
}

TEST_F(PushSocketEndToEndTest, TwentySecondsWithoutAnAckCloseTheChannelAndItComesBack) {
  server().setBehaviour(PushSocketBehaviour{.ignorePings = true});
  signIn();
  ASSERT_TRUE(waitFor([&] { return server().pingsReceived() == 1; }));
  settle(); // the selective ack after the login is the last message heard: a ping 30 s after it
  advance(30s);
  ASSERT_TRUE(waitFor([&] { return server().pingsReceived() == 2; }));
  advance(19s);
  EXPECT_TRUE(client_->isConnectionActive());
  advance(1s); // reason 1: the client retries after 2^0 s, its back-off reset by the login
  EXPECT_FALSE(client_->isConnected());
  EXPECT_TRUE(client_->shouldStayConnected());
  ASSERT_TRUE(waitFor([&] { return server().openConnections() == 0; }));
  server().setBehaviour(PushSocketBehaviour{});
  advance(1s);
  ASSERT_TRUE(waitFor([&] { return client_->isConnectionActive(); }));
  EXPECT_EQ(server().logins().size(), 2u);
}

TEST_F(PushSocketEndToEndTest, AWrongSecretIsRefusedAndTheAttemptTimesOut) {
  makeClient("123");
  client_->connectWithHandler(nullptr);
  ASSERT_TRUE(waitFor([&] { return server().logins().size() == 1; }));
  EXPECT_FALSE(server().logins()[0].accepted);
  settle();
  EXPECT_FALSE(client_->isConnectionActive());
  EXPECT_TRUE(client_->isConnected());
  advance(40s); // the attempt time-out, then 2 s
  EXPECT_FALSE(client_->isConnected());
  advance(2s);
  ASSERT_TRUE(waitFor([&] { return server().logins().size() == 2; }));
  EXPECT_FALSE(server().logins()[1].accepted);
}

TEST_F(PushSocketEndToEndTest, WithheldLoginsBackOff) {
  server().setBehaviour(PushSocketBehaviour{.withholdLogin = true});
  makeClient();
  client_->connectWithHandler(nullptr);
  std::chrono::nanoseconds wait{0};
  for (size_t attempt = 1; attempt <= 4; ++attempt) {
    ASSERT_TRUE(waitFor([&] { return server().logins().size() == attempt; }));
    EXPECT_EQ(clock_->now(), std::vector<std::chrono::seconds>({0s, 42s, 86s, 134s})[attempt - 1]);
    advance(40s);
    wait = clock_->dueOf("tryToConnect") - clock_->now();
    EXPECT_EQ(wait, std::chrono::seconds(2 << (attempt - 1)));
    if (attempt < 4) advance(std::chrono::duration_cast<std::chrono::seconds>(wait));
  }
  // Answering again: the next login signs in and resets the back-off.
  server().setBehaviour(PushSocketBehaviour{});
  advance(std::chrono::duration_cast<std::chrono::seconds>(wait));
  ASSERT_TRUE(waitFor([&] { return client_->isConnectionActive(); }));
  EXPECT_EQ(client_->connectRetryCount(), 0u);
}

TEST_F(PushSocketEndToEndTest, AnOfflineDeviceGetsItsMessagesAtLoginUntilItConfirmsThem) {
  std::string id = server().sendToDevice(kDevice, "app", {{"k", "v"}});
  signIn();
  ASSERT_TRUE(waitFor([&] { return dataMessages_->received.size() == 1; }));
  EXPECT_EQ(dataMessages_->received[0], id);
  EXPECT_EQ(rmq_->unackedS2dRmqIds(), std::vector<std::string>{id});
  EXPECT_EQ(server().pendingDownstream(kDevice), std::vector<std::string>{id});

  // Cut before the device said anything more: the next login names the id, so it is confirmed and
  // not sent again.
  server().cutConnections();
  ASSERT_TRUE(waitFor([&] { return !client_->isConnected(); }));
  advance(1s);
  ASSERT_TRUE(waitFor([&] { return client_->isConnectionActive(); }));
  ASSERT_EQ(server().logins().size(), 2u);
  EXPECT_EQ(server().logins()[1].receivedPersistentIds, std::vector<std::string>{id});
  EXPECT_TRUE(server().pendingDownstream(kDevice).empty());

  // Online: a message comes at once; the next ping confirms it, and the server's answer to that ping
  // takes it out of the device's list.
  std::string second = server().sendToDevice(kDevice, "app", {{"k", "w"}});
  ASSERT_TRUE(waitFor([&] { return dataMessages_->received.size() == 2; }));
  EXPECT_EQ(dataMessages_->received[1], second);
  advance(30s);
  ASSERT_TRUE(waitFor([&] { return server().pendingDownstream(kDevice).empty(); }));
  ASSERT_TRUE(waitFor([&] { return rmq_->unackedS2dRmqIds().empty(); }));
  EXPECT_EQ(dataMessages_->received.size(), 2u);
}

TEST_F(PushSocketEndToEndTest, UpstreamMessagesAreKeptOnceAndLeaveTheQueueWhenAcknowledged) {
  signIn();
  DtalkDataMessageStanza stanza;
  stanza.set_from("device");
  stanza.set_to("server");
  stanza.set_category("app");
  stanza.set_persistent_id("5");
  ASSERT_TRUE(rmq_->saveMessage(stanza, 5, kVODMessagingProtoTagDataMessageStanza, nullptr));
  client_->sendMessage(stanza);
  client_->sendMessage(stanza); // a resend of the same message
  ASSERT_TRUE(waitFor([&] { return dataMessages_->sent.size() == 1; }));
  EXPECT_EQ(dataMessages_->sent[0], "5");
  settle();
  ASSERT_EQ(server().upstreamMessages().size(), 1u);
  EXPECT_EQ(server().upstreamMessages()[0].persistentId, "5");
  EXPECT_EQ(server().upstreamMessages()[0].to, "server");
  int stored = 0;
  rmq_->scanWithRmqMessageHandler(nullptr, [&](int64_t, const DtalkDataMessageStanza*) { ++stored; });
  EXPECT_EQ(stored, 0);
}

TEST_F(PushSocketEndToEndTest, ACorruptFrameFromTheServerClosesTheChannel) {
  signIn();
  ASSERT_TRUE(waitFor([&] { return server().pingsReceived() == 1; }));
  server().sendRawToSignedIn(std::string("\xc8\x00", 2));
  ASSERT_TRUE(waitFor([&] { return !client_->isConnected(); }));
  EXPECT_TRUE(client_->shouldStayConnected());
  ASSERT_TRUE(waitFor([&] { return server().openConnections() == 0; }));
}

TEST_F(PushSocketEndToEndTest, SplitAndJoinedFramesReadTheSame) {
  for (PushSocketBehaviour behaviour :
       {PushSocketBehaviour{.splitFrames = true}, PushSocketBehaviour{.joinFrames = true}}) {
    SCOPED_TRACE(behaviour.splitFrames ? "split" : "joined");
    server().setBehaviour(behaviour);
    std::string id = server().sendToDevice(kDevice, "app", {{"k", "v"}});
    dataMessages_->received.clear();
    signIn();
    ASSERT_TRUE(waitFor([&] { return dataMessages_->received.size() == 1; }));
    EXPECT_EQ(dataMessages_->received[0], id);
    client_->teardown();
    client_.reset();
    testing::drainMainRunLoop(testing::kDrainWait);
    ASSERT_TRUE(waitFor([&] { return server().openConnections() == 0; }));
  }
}

// An untrusted certificate, or a host name the certificate does not carry (loopback all the same),
// fails the TLS handshake: the server never sees a byte of the protocol.
TEST_F(PushSocketEndToEndTest, AWrongCertificateOrHostFailsBeforeTheVersionByte) {
  struct Case {
    const char* name;
    bool trusted;
    std::string host;
  };
  for (const Case& c :
       {Case{"untrusted", false, "pushsocket.localhost"}, Case{"wrong host", true, "push.other.localhost"}}) {
    SCOPED_TRACE(c.name);
    setExtraTrustedCAFile(c.trusted ? backend_->caFile().string() : "");
    VODMessagingClient::Environment environment;
    environment.host = c.host;
    environment.port = backend_->pushSocket().port();
    environment.reachabilityStatus = [] { return 2; };
    environment.makeDelayedCalls = [this] { return clock_->view(); };
    client_ = VODMessagingClient::create(RunLoop::main(), rmq_, std::move(environment));
    client_->registrar().setCheckinPreferences(
        VODInstanceIDCheckinValues{std::to_string(kDevice), std::to_string(kSecret), "", "", true});
    client_->connectWithHandler(nullptr);
    ASSERT_TRUE(waitFor([&] { return clock_->dueOf("tryToConnect").count() >= 0; }));
    EXPECT_FALSE(client_->isConnected());
    settle();
    EXPECT_TRUE(server().logins().empty());
    client_->teardown();
  }
}

TEST_F(PushSocketEndToEndTest, ABadVersionByteClosesTheChannel) {
  server().setBehaviour(PushSocketBehaviour{.versionByte = 41});
  makeClient();
  client_->connectWithHandler(nullptr);
  ASSERT_TRUE(waitFor([&] { return clock_->dueOf("tryToConnect").count() >= 0; }));
  EXPECT_FALSE(client_->isConnectionActive());
  EXPECT_EQ(server().logins().size(), 1u);
}

} // namespace
} // namespace vod
