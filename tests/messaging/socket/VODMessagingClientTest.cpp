// The socket client against a scripted server on a manual clock: when it connects, how it backs off,
// and that each connect request hears exactly one answer.
#include "messaging/socket/VODMessagingClient.h"

#include "core/VODApp.h"
#include "messaging/VODMessagingRmqManager.h"
#include "messaging/base/VODMessagingLogger.h"
#include "messaging/socket/VODMessagingDtalk.h"
#include "messaging/socket/VODMessagingUtilities.h"
#include "tests/instance_id/IIDTestSupport.h"
#include "tests/messaging/socket/ManualDelayedCalls.h"
#include "tests/messaging/socket/RecordingDataMessages.h"
#include "tests/messaging/socket/ScriptedSocketStream.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace vod {
namespace {

using namespace std::chrono_literals;
using testing::ManualDelayedCalls;
using testing::pushSocketFrame;
using testing::RecordingDataMessages;

// Every answer a connect request got.
struct Answers {
  VODMessagingClient::ConnectHandler handler() {
    return [this](OptionalError error) { errors.push_back(error); };
  }
  std::vector<OptionalError> errors;
};

class VODMessagingClientTest : public testing::SandboxTest {
 protected:
  // The test's thread is the main run loop's thread: what the test calls directly runs as a turn of
  // that loop would (the socket's objects check it), and pumping the loop still runs its work.
  RunLoop::Scope onMainRunLoop_{RunLoop::main()};
  void SetUp() override {
    SandboxTest::SetUp();
    rmq_ = std::make_shared<VODMessagingRmqManager>("rmq2");
    rmq_->loadRmqId();
    clock_ = std::make_shared<ManualDelayedCalls>();
    dataMessages_ = std::make_shared<RecordingDataMessages>();
    VODMessagingClient::Environment environment;
    environment.host = "push.localhost";
    environment.port = 5228;
    environment.domain = "push.test";
    environment.reachabilityStatus = [this] { return reachability_; };
    environment.networkType = [] { return 1; };
    environment.makeDelayedCalls = [this] { return clock_->view(); };
    environment.streamFactory = [this](const std::string&, uint16_t) {
      attempts_.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock_->now()).count());
      stream_ = std::make_shared<testing::ScriptedSocketStream>();
      return stream_;
    };
    client_ = VODMessagingClient::create(RunLoop::main(), rmq_, std::move(environment));
    client_->setDataMessageManager(dataMessages_);
    client_->registrar().setCheckinPreferences(
        VODInstanceIDCheckinValues{"4000000000", "secret", "", "", true});
  }
  void TearDown() override {
    client_->teardown();
    client_.reset();
    testing::drainMainRunLoop(testing::kDrainWait);
    rmq_.reset();
    SandboxTest::TearDown();
  }

  void advance(std::chrono::seconds by) {
    clock_->advance(by);
    testing::drainMainRunLoop(testing::kDrainWait);
  }

  // The server's answer to the login on the current stream.
  void acceptLogin() {
    DtalkLoginResponse response;
    response.set_id("ok");
    serverSends(response, true);
  }
  void serverSends(const DtalkMessage& message, bool first = false) {
    stream_->deliver((first ? std::string("(") : std::string()) +
                     pushSocketFrame(VODMessagingTagForProto(message), message.SerializeAsString()));
    testing::drainMainRunLoop(testing::kDrainWait);
  }

  std::shared_ptr<VODMessagingRmqManager> rmq_;
  std::shared_ptr<ManualDelayedCalls> clock_;
  std::shared_ptr<RecordingDataMessages> dataMessages_;
  std::shared_ptr<testing::ScriptedSocketStream> stream_;
  std::shared_ptr<VODMessagingClient> client_;
  std::vector<long> attempts_;
  int reachability_ = 2;
};

TEST_F(VODMessagingClientTest, UnansweredLoginsBackOffUpTo1024SecondsAndALoginResetsIt) {
  Answers answers;
  client_->connectWithHandler(answers.handler());
  testing::drainMainRunLoop(testing::kDrainWait);
  for (int i = 0; i < 13; ++i) {
    advance(40s); // the attempt times out; a retry is scheduled
    std::chrono::nanoseconds wait = clock_->dueOf("tryToConnect") - clock_->now();
    ASSERT_GE(wait.count(), 0);
    advance(std::chrono::duration_cast<std::chrono::seconds>(wait));
  }
  // 40 s for each attempt, then 2, 4, 8 ... 1024 s; from the tenth failure on 1024 s.
  std::vector<long> expected{0};
  long at = 0;
  for (int failure = 1; failure <= 13; ++failure) {
    at += 40 + (1L << std::min(failure, 10));
    expected.push_back(at);
  }
  EXPECT_EQ(attempts_, expected);
  EXPECT_TRUE(answers.errors.empty()); // still pending: the channel keeps trying

  acceptLogin();
  ASSERT_TRUE(client_->isConnectionActive());
  ASSERT_EQ(answers.errors.size(), 1u);
  EXPECT_FALSE(answers.errors[0]);
  EXPECT_EQ(dataMessages_->credentials, std::vector<std::string>{"4000000000/secret"});

  // The ping follows the login; 20 s of silence close the channel (reason 1) and the retry waits
  // 2^0 s; the attempt that follows counts as the first failure again: 40 s, then 2 s.
  long loggedIn = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(clock_->now()).count());
  advance(20s);
  EXPECT_FALSE(client_->isConnected());
  EXPECT_TRUE(client_->shouldStayConnected());
  advance(1s);
  EXPECT_EQ(attempts_.back(), loggedIn + 21);
  advance(42s);
  EXPECT_EQ(attempts_.back(), loggedIn + 63);
  EXPECT_EQ(answers.errors.size(), 1u);
}

TEST_F(VODMessagingClientTest, EachConnectRequestHearsOneAnswer) {
  Answers first, second, third, fourth, fifth;
  client_->connectWithHandler(first.handler());
  testing::drainMainRunLoop(testing::kDrainWait);
  client_->connectWithHandler(fifth.handler()); // the socket is open, no login yet: "connected"
  ASSERT_EQ(fifth.errors.size(), 1u);
  EXPECT_EQ(fifth.errors[0]->code, kVODMessagingErrorCodeAlreadyConnected);
  advance(40s);                                  // the attempt times out; a retry waits
  client_->connectWithHandler(second.handler()); // replaces the first
  ASSERT_EQ(first.errors.size(), 1u);
  EXPECT_EQ(first.errors[0]->domain, "com.duzive.rcm");
  EXPECT_EQ(first.errors[0]->code, kVODMessagingErrorCodeConnectCancelled);
  EXPECT_EQ(first.errors[0]->userInfo.find(kVODLocalizedFailureReasonErrorKey)->asString(),
            "VODMessaging connect request cancelled");
  testing::drainMainRunLoop(testing::kDrainWait);
  acceptLogin();
  ASSERT_EQ(second.errors.size(), 1u);
  EXPECT_FALSE(second.errors[0]);
  EXPECT_EQ(first.errors.size(), 1u);

  client_->connectWithHandler(third.handler()); // connected: 2001 at once
  ASSERT_EQ(third.errors.size(), 1u);
  EXPECT_EQ(third.errors[0]->code, kVODMessagingErrorCodeAlreadyConnected);

  client_->disconnect();
  EXPECT_FALSE(client_->isConnected());
  client_->connectWithHandler(fourth.handler());
  testing::drainMainRunLoop(testing::kDrainWait);
  client_->disconnect(); // dropped: answered with the cancellation
  ASSERT_EQ(fourth.errors.size(), 1u);
  EXPECT_EQ(fourth.errors[0]->code, kVODMessagingErrorCodeConnectCancelled);
  advance(2000s);
  EXPECT_EQ(fourth.errors.size(), 1u);
  EXPECT_EQ(attempts_.size(), 3u); // nothing after the disconnect
}

TEST_F(VODMessagingClientTest, NoNetworkAtRetryTimeAnswersCodeFourOnceAndStaysWanted) {
  Answers answers;
  client_->connectWithHandler(answers.handler());
  testing::drainMainRunLoop(testing::kDrainWait);
  reachability_ = 1;
  advance(40s);
  ASSERT_EQ(answers.errors.size(), 1u);
  EXPECT_EQ(answers.errors[0]->domain, kVODMessagingNoInternetErrorDomain);
  EXPECT_EQ(answers.errors[0]->code, 4);
  EXPECT_TRUE(answers.errors[0]->userInfo.empty());
  EXPECT_FALSE(client_->isConnected());
  EXPECT_TRUE(client_->shouldStayConnected());
  advance(5000s);
  EXPECT_EQ(answers.errors.size(), 1u);
  EXPECT_EQ(attempts_.size(), 1u);

  // The network returns: the facade asks for an immediate retry.
  reachability_ = 2;
  client_->retryConnectionImmediately(true);
  testing::drainMainRunLoop(testing::kDrainWait);
  EXPECT_EQ(attempts_.size(), 2u);
}

TEST_F(VODMessagingClientTest, WithoutCheckinTheRequestGets501AndNoAttempt) {
  client_->registrar().setCheckinPreferences(std::nullopt);
  Answers answers;
  client_->connectWithHandler(answers.handler());
  ASSERT_EQ(answers.errors.size(), 1u);
  EXPECT_EQ(answers.errors[0]->code, 501);
  EXPECT_TRUE(client_->shouldStayConnected());
  EXPECT_TRUE(attempts_.empty());
}

TEST_F(VODMessagingClientTest, LazyRetriesWithinTwoMinutesScheduleOne) {
  client_->connectWithHandler(nullptr);
  testing::drainMainRunLoop(testing::kDrainWait);
  reachability_ = 1;
  advance(40s); // gives up until the network returns
  reachability_ = 2;
  client_->retryConnectionImmediately(false);
  advance(60s);
  client_->retryConnectionImmediately(false);
  advance(59s);
  EXPECT_EQ(attempts_.size(), 1u);
  advance(1s);
  EXPECT_EQ(attempts_.size(), 2u);
  advance(200s); // the second request did not schedule another (the attempt's own retry aside)
  EXPECT_EQ(std::count(attempts_.begin(), attempts_.end(), 160), 1);
  EXPECT_EQ(std::count(attempts_.begin(), attempts_.end(), 220), 0);
}

TEST_F(VODMessagingClientTest, ReceivedMessagesReachTheManagerAndAckedUpstreamLeavesTheQueue) {
  for (const char* id : {"5", "6", "7"}) {
    DtalkDataMessageStanza stanza;
    stanza.set_from("f");
    stanza.set_category("app");
    stanza.set_persistent_id(id);
    ASSERT_TRUE(rmq_->saveMessage(stanza, std::stoll(id), kVODMessagingProtoTagDataMessageStanza, nullptr));
  }
  client_->connectWithHandler(nullptr);
  testing::drainMainRunLoop(testing::kDrainWait);
  acceptLogin();

  DtalkDataMessageStanza down;
  down.set_from("server");
  down.set_category("app");
  down.set_persistent_id("d1");
  serverSends(down);
  DtalkDataMessageStanza other = down;
  other.set_category("other");
  other.set_persistent_id("d2");
  serverSends(other);
  EXPECT_EQ(dataMessages_->received, std::vector<std::string>{"d1"});

  EXPECT_EQ(client_->connectionDidReceiveAckForRmqIds({"7", "5", "9"}), 2);
  EXPECT_EQ(dataMessages_->sent, (std::vector<std::string>{"5", "7"})); // scan order
  std::vector<std::string> left;
  rmq_->scanWithRmqMessageHandler(
      nullptr, [&](int64_t id, const DtalkDataMessageStanza*) { left.push_back(std::to_string(id)); });
  EXPECT_EQ(left, std::vector<std::string>{"6"});
}

} // namespace
} // namespace vod
