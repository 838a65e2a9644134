// The facade's direct channel: wanted, it opens while the application is active and a token is
// known, and closes in the background; each change the facade makes posts the connection state
// notification once. The client under it talks to a scripted socket on a manual clock.
#include "messaging/VODMessaging.h"
#include "messaging/socket/VODMessagingClient.h"
#include "messaging/socket/VODMessagingDtalk.h"
#include "tests/messaging/MessagingTestSupport.h"
#include "tests/messaging/socket/ManualDelayedCalls.h"
#include "tests/messaging/socket/ScriptedSocketStream.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

using testing::drainMain;
using testing::onMain;
using testing::pumpUntil;

// Drives the facade through its public calls and through application state, then checks what
// reached the scripted streams and how many state notifications were posted. SetUp puts its hooks
// in place before it asks for the messaging instance, so each stream the client requests lands in
// streams_: its size counts the connection attempts and its last element is the live one. Work
// passes through the main queue, so a test drains that queue before it reads a result.
// announceToken supplies the token and acceptLogin plays the server's side.
class VODMessagingDirectChannelTest : public testing::MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    fake_ = std::make_shared<testing::FakeInstanceID>();
    fake_->checkin = VODInstanceIDCheckinValues{"4000000000", "secret", "", "", true};
    installInstanceID(fake_);
    clock_ = std::make_shared<testing::ManualDelayedCalls>();
    // Has to come before messaging() below, because the facade sets up its socket client on the
    // main queue at start. The hook captures this, so TearDown clears it.
    VODMessagingSetClientEnvironmentForTesting([this](VODMessagingClient::Environment& environment) {
      environment.reachabilityStatus = [] { return 2; };
      environment.makeDelayedCalls = [this] { return clock_->view(); };
      environment.streamFactory = [this](const std::string&, uint16_t) {
        streams_.push_back(std::make_shared<testing::ScriptedSocketStream>());
        return streams_.back();
      };
    });
    // Registered before messaging() so that a notification posted during start would also be
    // counted; its sender check would fail then, as messaging_ is still null.
    observer_ = NotificationCenter::defaultCenter().addObserver(
        kVODMessagingConnectionStateChangedNotification, nullptr, nullptr, [this](const Notification& n) {
          ++stateChanges_;
          EXPECT_EQ(n.sender, messaging_.get());
        });
    messaging_ = VODMessaging::messaging();
    EXPECT_TRUE(drainMain(kMainWait));
  }
  void TearDown() override {
    // Goes first: the observer compares the sender with messaging_, which the next line empties.
    NotificationCenter::defaultCenter().removeObserver(observer_);
    messaging_.reset();
    MessagingTest::TearDown();
    VODMessagingSetClientEnvironmentForTesting(nullptr);
  }

  // The server accepts the login on the newest stream.
  void acceptLogin() {
    DtalkLoginResponse response;
    response.set_id("ok");
    std::string body = response.SerializeAsString();
    // back() needs a stream to exist, so tests assert the stream count before they call this.
    streams_.back()->deliver("(" + testing::pushSocketFrame(3, body));
    EXPECT_TRUE(drainMain(kMainWait));
  }
  bool established() {
    bool result = false;
    EXPECT_TRUE(onMain([&] { result = messaging_->isDirectChannelEstablished(); }, kMainWait));
    return result;
  }
  void announceToken(const std::string& token) {
    NotificationCenter::defaultCenter().post("com.rivudiza.iid.notif.rcm-token", nullptr,
                                             Dictionary{{"object", Value(token)}});
    EXPECT_TRUE(pumpUntil([&] { return messaging_->defaultRcmToken() == token; }, kMainWait));
    // The wait above ends as soon as the token is stored; the drain lets the connection work that
    // follows from it finish before the caller counts streams.
    EXPECT_TRUE(drainMain(kMainWait));
  }

  std::shared_ptr<testing::FakeInstanceID> fake_;
  std::shared_ptr<testing::ManualDelayedCalls> clock_;
  std::vector<std::shared_ptr<testing::ScriptedSocketStream>> streams_;
  std::shared_ptr<VODMessaging> messaging_;
  uint64_t observer_ = 0;
  int stateChanges_ = 0;
};

TEST_F(VODMessagingDirectChannelTest, AWantedChannelFollowsTokenAndApplicationState) {
  messaging_->setShouldEstablishDirectChannel(true);
  EXPECT_TRUE(drainMain(kMainWait));
  EXPECT_TRUE(streams_.empty()); // no token yet

  announceToken("tok");
  ASSERT_EQ(streams_.size(), 1u);
  acceptLogin();
  EXPECT_TRUE(established());
  // The count then runs 2 for the background, 3 for the second login and 4 when the channel is no
  // longer wanted.
  EXPECT_EQ(stateChanges_, 1);

  messaging_->setShouldEstablishDirectChannel(true); // the same value changes nothing
  EXPECT_TRUE(drainMain(kMainWait));
  EXPECT_EQ(streams_.size(), 1u);

  application_->setApplicationState(Application::State::kBackground);
  EXPECT_TRUE(drainMain(kMainWait));
  EXPECT_FALSE(established());
  EXPECT_EQ(stateChanges_, 2);
  EXPECT_TRUE(streams_[0]->closed);

  application_->setApplicationState(Application::State::kActive);
  EXPECT_TRUE(drainMain(kMainWait));
  // Coming back opens a second stream; the closed one is not used again.
  ASSERT_EQ(streams_.size(), 2u);
  acceptLogin();
  EXPECT_TRUE(established());
  EXPECT_EQ(stateChanges_, 3);

  messaging_->setShouldEstablishDirectChannel(false);
  EXPECT_TRUE(drainMain(kMainWait));
  EXPECT_FALSE(established());
  EXPECT_EQ(stateChanges_, 4);
}

TEST_F(VODMessagingDirectChannelTest, ManualConnectAndDisconnect) {
  std::vector<OptionalError> answers;
  // No token is announced in this test: a manual connect does not wait for one.
  messaging_->connectWithCompletion([&](OptionalError error) { answers.push_back(error); });
  EXPECT_TRUE(drainMain(kMainWait));
  ASSERT_EQ(streams_.size(), 1u);
  acceptLogin();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0]);
  EXPECT_EQ(stateChanges_, 1);

  messaging_->connectWithCompletion([&](OptionalError error) { answers.push_back(error); });
  EXPECT_TRUE(drainMain(kMainWait));
  ASSERT_EQ(answers.size(), 2u);
  // A second connect is answered with an error and opens nothing, so the state count stays at 1.
  EXPECT_EQ(answers[1]->code, kVODMessagingErrorCodeAlreadyConnected);
  EXPECT_EQ(stateChanges_, 1);

  messaging_->disconnect();
  EXPECT_TRUE(drainMain(kMainWait));
  EXPECT_EQ(stateChanges_, 2);
  messaging_->disconnect(); // not connected: nothing
  EXPECT_TRUE(drainMain(kMainWait));
  EXPECT_EQ(stateChanges_, 2);
}

} // namespace
} // namespace vod
