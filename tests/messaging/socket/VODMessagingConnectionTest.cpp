// The direct channel's protocol against a scripted server: the test reads the frames the connection
// writes and answers with frames of its own; the heartbeat and time-out run on manual delayed calls.
#include "messaging/socket/VODMessagingConnection.h"

#include "messaging/VODMessagingRmqManager.h"
#include "messaging/socket/VODMessagingDtalk.h"
#include "messaging/socket/VODMessagingUtilities.h"
#include "tests/instance_id/IIDTestSupport.h"
#include "tests/messaging/socket/ManualDelayedCalls.h"
#include "tests/messaging/socket/ScriptedSocketStream.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vod {
namespace {

using namespace std::chrono_literals;
using testing::pushSocketFrame;

using testing::ManualDelayedCalls;

// Plays both roles a connection needs, delegate and resender, and records each call so a test can
// check what was reported and how often. makeConnection hands the same object over twice, to
// create and to setDelegate. The vectors keep arrival order and never clear themselves, so a test
// that wants a fresh count clears them or replaces the delegate.
class RecordingConnectionDelegate : public VODMessagingConnectionDelegate,
                                    public VODMessagingConnectionResender {
 public:
  void connectionDidCloseForReason(VODMessagingConnection&, int reason) override { closes.push_back(reason); }
  void didLoginWithConnection(VODMessagingConnection&) override { ++logins; }
  void connectionDidRecieveMessage(const mobiledtalk::DataMessageStanza& message) override {
    received.push_back(message.persistent_id());
  }
  int32_t connectionDidReceiveAckForRmqIds(const std::vector<std::string>& rmqIds) override {
    acks.push_back(rmqIds);
    // The connection takes this as the number of queued messages the confirmation removed. It
    // stays 0 unless a test sets it; UpstreamMessagesAreConfirmedByStreamId uses 5 to provoke a
    // stream acknowledgement.
    return removedAnswer;
  }
  void resendMessagesWithConnection(VODMessagingConnection&) override { ++resends; }

  std::vector<int> closes;
  int logins = 0;
  std::vector<std::string> received;
  std::vector<std::vector<std::string>> acks;
  int32_t removedAnswer = 0;
  int resends = 0;
};

// One frame the connection wrote. The message is held by its base type, so the tag has to be
// checked before casting it to a concrete stanza.
struct SentFrame {
  int8_t tag;
  std::unique_ptr<DtalkMessage> message;
};

class VODMessagingConnectionTest : public testing::SandboxTest {
 protected:
  // The test's thread is the main run loop's thread: what the test calls directly runs as a turn of
  // that loop would (the socket's objects check it), and pumping the loop still runs its work.
  RunLoop::Scope onMainRunLoop_{RunLoop::main()};
  // Stops short of creating the connection, so a test can still change networkType_, replace
  // delegate_ or fill the queue before the first sign-in.
  void SetUp() override {
    SandboxTest::SetUp();
    rmq_ = std::make_shared<VODMessagingRmqManager>("rmq2");
    rmq_->loadRmqId();
    delegate_ = std::make_shared<RecordingConnectionDelegate>();
    timers_ = std::make_shared<ManualDelayedCalls>();
  }

  // Builds the connection without opening a socket. The lambdas capture the fixture, so
  // networkType_ is read when the connection asks for it, not when it is made.
  void makeConnection() {
    VODMessagingConnection::Environment environment;
    environment.domain = "push.test";
    environment.networkType = [this] { return networkType_; };
    // The connection gets the clock itself (owner 0) and not a view, so connections made one after
    // another in a test share one set of operation names on it.
    environment.delayedCalls = timers_;
    environment.streamFactory = [this](const std::string& host, uint16_t port) {
      EXPECT_EQ(host, "push.localhost");
      EXPECT_EQ(port, 5228);
      stream_ = std::make_shared<testing::ScriptedSocketStream>();
      // Every new socket starts both directions over: the server owes its version byte again, and
      // the new stream's written bytes are read from the start. Without these resets a second
      // sign-in would be parsed from the old offset.
      versionSent_ = false;
      read_ = 0;
      return stream_;
    };
    connection_ = VODMessagingConnection::create("4000000000", "secret", "push.localhost", 5228,
                                                 RunLoop::main(), rmq_, delegate_, std::move(environment));
    connection_->setDelegate(delegate_);
  }

  // Signs in: the socket opens, the login request goes out (returned), nothing answered yet.
  DtalkLoginRequest connect() {
    // An existing connection is reused, so calling this after disconnect() signs the same object
    // in on a new stream. A test that wants a new object resets connection_ first.
    if (!connection_) makeConnection();
    connection_->signIn();
    // The socket's events are posted to the main run loop, so the login request is in the stream
    // only after draining.
    testing::drainMainRunLoop(testing::kDrainWait);
    std::vector<SentFrame> frames = sent();
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(connection_->state(), VODMessagingConnection::kConnected);
    // EXPECT does not stop the function, so this guard keeps a missing or different frame from
    // being indexed or cast to a login request. The caller then gets an empty request and its own
    // checks fail.
    if (frames.empty() || frames[0].tag != kVODMessagingProtoTagLoginRequest) return DtalkLoginRequest();
    // Returned by value: the copy outlives the frames that own the parsed message.
    return static_cast<DtalkLoginRequest&>(*frames[0].message);
  }

  // Signs in and answers the login; the ping sent at once is read.
  void login() {
    // This helper returns void because ASSERT needs it; a failed ASSERT leaves only the helper,
    // not the calling test. Reading the ping here means the test's next sent() holds only what was
    // written after the login.
    connect();
    DtalkLoginResponse response;
    response.set_id("ok");
    response.set_server_timestamp(77);
    serverSends(response);
    ASSERT_EQ(connection_->state(), VODMessagingConnection::kSignedIn);
    std::vector<SentFrame> frames = sent();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].tag, kVODMessagingProtoTagHeartbeatPing);
  }

  void serverSends(const DtalkMessage& message) {
    serverSendsRaw(VODMessagingTagForProto(message), message.SerializeAsString());
  }
  void serverSendsRaw(int tag, const std::string& body) {
    // The version byte goes out only before the first frame of each stream: the first call
    // delivers "(" plus the frame, later calls the frame alone.
    std::string bytes = versionSent_ ? "" : "(";
    versionSent_ = true;
    stream_->deliver(bytes + pushSocketFrame(tag, body));
    testing::drainMainRunLoop(testing::kDrainWait);
  }

  // The frames the connection wrote since the last call, parsed.
  std::vector<SentFrame> sent() {
    // Walks the stream's written bytes from read_, one frame at a time: a tag byte, a length, then
    // the body. It counts on whole frames being there, which holds because this suite never limits
    // the stream's write space.
    std::vector<SentFrame> frames;
    const std::string& written = stream_->written;
    // Offset 0 means this stream's version byte has not been checked yet. Moving to 1 skips it
    // once, so later calls start at a tag.
    if (read_ == 0 && !written.empty()) {
      EXPECT_EQ(written[0], '(');
      read_ = 1;
    }
    while (read_ < written.size()) {
      int8_t tag = static_cast<int8_t>(written[read_]);
      size_t at = read_ + 1;
      uint32_t length = 0;
      // The length is a varint: seven bits per byte, lowest group first, with the high bit set on
      // all but the last. Bytes 0xAC 0x02 give 0x2C + (2 << 7) = 300.
      for (int shift = 0;; shift += 7) {
        uint8_t byte = static_cast<uint8_t>(written[at++]);
        length |= static_cast<uint32_t>(byte & 0x7f) << shift;
        if (byte < 0x80) break;
      }
      std::unique_ptr<DtalkMessage> message(VODMessagingClassForTag(tag)->New());
      EXPECT_TRUE(message->ParseFromString(written.substr(at, length)));
      frames.push_back({tag, std::move(message)});
      read_ = at + length;
    }
    return frames;
  }

  static bool isStreamAck(const SentFrame& frame) {
    // The tag check makes the cast below valid. The extension id is still needed, since selective
    // acknowledgements travel in the same kind of stanza.
    if (frame.tag != kVODMessagingProtoTagIqStanza) return false;
    const auto& iq = static_cast<const DtalkIqStanza&>(*frame.message);
    return iq.extension().id() == kVODMessagingExtensionStreamAck;
  }

  DtalkDataMessageStanza dataMessage(const std::string& persistentId = "", bool immediateAck = false) {
    DtalkDataMessageStanza data;
    data.set_from("sender");
    data.set_category("app");
    // Left unset when empty, so the message carries no persistent id at all, rather than an empty
    // one.
    if (!persistentId.empty()) data.set_persistent_id(persistentId);
    if (immediateAck) data.set_immediate_ack(true);
    return data;
  }

  std::shared_ptr<VODMessagingRmqManager> rmq_;
  std::shared_ptr<RecordingConnectionDelegate> delegate_;
  std::shared_ptr<ManualDelayedCalls> timers_;
  // The newest socket's stream; the factory replaces it at each sign-in, so it is null until the
  // first one.
  std::shared_ptr<testing::ScriptedSocketStream> stream_;
  std::shared_ptr<VODMessagingConnection> connection_;
  int networkType_ = 1;
  bool versionSent_ = false;
  // Offset in stream_->written up to which sent() has parsed; it belongs to the current stream
  // only.
  size_t read_ = 0;
};

TEST_F(VODMessagingConnectionTest, LoginRequestNamesTheDeviceAndItsUnconfirmedIds) {
  ASSERT_TRUE(rmq_->saveS2dMessageWithRmqId("p1"));
  // Each pair is the network type the environment reports and the one expected in the login: 1
  // stays 1, 2 becomes 0, and 0 becomes -1. The queue is kept between passes, so "p1" is reported
  // in all three.
  for (auto [facade, wire] : std::vector<std::pair<int, int>>{{1, 1}, {2, 0}, {0, -1}}) {
    SCOPED_TRACE(facade);
    connection_.reset();
    networkType_ = facade;
    DtalkLoginRequest login = connect();
    EXPECT_EQ(login.id(), "ios-2.0.3");
    EXPECT_EQ(login.domain(), "push.test");
    EXPECT_EQ(login.user(), "4000000000");
    EXPECT_EQ(login.resource(), "4000000000");
    EXPECT_EQ(login.device_id(), "device-ee6b2800");
    EXPECT_EQ(login.auth_token(), "secret");
    EXPECT_EQ(login.account_id(), 1000000);
    EXPECT_EQ(login.auth_service(), mobiledtalk::LoginRequest::DEVICE_ID);
    EXPECT_TRUE(login.use_rmq2());
    EXPECT_EQ(login.last_rmq_id(), 1);
    ASSERT_EQ(login.setting_size(), 1);
    EXPECT_EQ(login.setting(0).name(), "new_vc");
    EXPECT_EQ(login.setting(0).value(), "1");
    EXPECT_EQ(login.network_type(), wire);
    ASSERT_EQ(login.received_persistent_id_size(), 1);
    EXPECT_EQ(login.received_persistent_id(0), "p1");
  }
}

// Counted from the login: the acknowledgement at 5 s answers the first ping and restarts the 30 s
// wait, so nothing goes out at 34 s and a ping does at 35 s. That one stays unanswered: still open
// at 54 s, closed at 55 s.
TEST_F(VODMessagingConnectionTest, PingFollowsLoginAndThirtySecondsAfterTheLastMessage) {
  login();
  EXPECT_EQ(delegate_->logins, 1);
  EXPECT_EQ(connection_->lastLoginServerTimestamp(), 77);
  timers_->advance(5s);
  serverSends(DtalkHeartbeatAck());
  timers_->advance(29s);
  EXPECT_TRUE(sent().empty());
  timers_->advance(1s);
  std::vector<SentFrame> frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].tag, kVODMessagingProtoTagHeartbeatPing);
  // Nothing for 20 seconds after a ping: closed, reason 1.
  timers_->advance(19s);
  EXPECT_TRUE(delegate_->closes.empty());
  timers_->advance(1s);
  EXPECT_EQ(delegate_->closes, std::vector<int>{kVODMessagingConnectionCloseReasonTimeout});
  EXPECT_EQ(connection_->state(), VODMessagingConnection::kNotConnected);
  EXPECT_TRUE(stream_->closed);
}

TEST_F(VODMessagingConnectionTest, StreamAckAfterTenMessagesOrAtOnceWhenAsked) {
  login();
  // The clock stands still here, so no heartbeat can add a frame to the ones counted.
  for (int i = 1; i <= 10; ++i) {
    serverSends(dataMessage());
    std::vector<SentFrame> frames = sent();
    if (i < 10) {
      EXPECT_TRUE(frames.empty()) << i;
    } else {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_TRUE(isStreamAck(frames[0]));
      EXPECT_EQ(VODMessagingLastStreamIdOfProto(*frames[0].message), connection_->inStreamId());
    }
  }
  serverSends(dataMessage("", true));
  std::vector<SentFrame> frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(isStreamAck(frames[0]));
  EXPECT_EQ(delegate_->received.size(), 11u);
}

// A downstream id: recorded, acknowledged on the next outgoing message, and out of the queue once
// the server confirms that message; before that, a new socket sends it again with the login.
TEST_F(VODMessagingConnectionTest, DownstreamIdsStayUntilTheServerConfirmsTheAcknowledgement) {
  login();
  serverSends(dataMessage("d1"));
  EXPECT_EQ(delegate_->received, std::vector<std::string>{"d1"});
  EXPECT_EQ(rmq_->unackedS2dRmqIds(), std::vector<std::string>{"d1"});
  timers_->advance(30s); // the ping carries the acknowledgement
  std::vector<SentFrame> frames = sent();
  ASSERT_EQ(frames.size(), 1u);

  // Cut before the confirmation: the id returns with the next login.
  connection_->disconnect();
  DtalkLoginRequest again = connect();
  ASSERT_EQ(again.received_persistent_id_size(), 1);
  EXPECT_EQ(again.received_persistent_id(0), "d1");
  // Sending the id again does not remove it; only the server's confirmation does.
  EXPECT_EQ(rmq_->unackedS2dRmqIds(), std::vector<std::string>{"d1"});

  // The login request carried it on stream 1; the server confirms that.
  DtalkLoginResponse response;
  response.set_id("ok");
  serverSends(response);
  sent();
  DtalkHeartbeatAck ack;
  // Confirms the login request alone, not the ping that followed it, so the id must have been tied
  // to stream 1.
  ack.set_last_stream_id_received(1);
  serverSends(ack);
  EXPECT_TRUE(rmq_->unackedS2dRmqIds().empty());
}

TEST_F(VODMessagingConnectionTest, MessagesInTheWrongStateAreIgnored) {
  // connect() and not login(): the socket is open but the login is unanswered, which is the state
  // the early ping needs.
  connect();
  testing::CapturedLogs logs;
  serverSends(DtalkHeartbeatPing()); // before the login response
  EXPECT_TRUE(sent().empty());
  DtalkLoginResponse response;
  response.set_id("ok");
  serverSends(response);
  sent();
  serverSends(response); // already signed in
  EXPECT_EQ(delegate_->logins, 1);
  std::vector<std::string> lines = logs.lines();
  auto has = [&](const char* code) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(code) != std::string::npos; });
  };
  EXPECT_TRUE(has("I-RCM005005"));
  EXPECT_TRUE(has("I-RCM005004"));
}

TEST_F(VODMessagingConnectionTest, SelectiveAckReportsItsIdsAndResends) {
  login();
  // The empty list matters too: it must still reach the delegate and trigger a resend, which makes
  // two resends over the two passes.
  for (const std::vector<std::string>& ids :
       {std::vector<std::string>{}, std::vector<std::string>{"5", "6"}}) {
    DtalkSelectiveAck selective;
    for (const std::string& id : ids) selective.add_id(id);
    DtalkIqStanza iq;
    iq.set_type(mobiledtalk::IqStanza::SET);
    iq.set_id("s");
    iq.mutable_extension()->set_id(kVODMessagingExtensionSelectiveAck);
    iq.mutable_extension()->set_data(selective.SerializeAsString());
    serverSends(iq);
    ASSERT_FALSE(delegate_->acks.empty());
    EXPECT_EQ(delegate_->acks.back(), ids);
  }
  EXPECT_EQ(delegate_->resends, 2);
}

TEST_F(VODMessagingConnectionTest, UpstreamMessagesAreConfirmedByStreamId) {
  login();
  // Drops anything recorded during the login, so the size check below counts this confirmation
  // alone.
  delegate_->acks.clear();
  DtalkDataMessageStanza up = dataMessage("7");
  connection_->sendProto(up);
  // Read straight after sending, while the newest outgoing stream id is still the one that carried
  // "7".
  int32_t carried = connection_->outStreamId();
  sent();
  delegate_->removedAnswer = 5; // five or more removed: the client acknowledges the stream
  DtalkHeartbeatAck ack;
  ack.set_last_stream_id_received(carried);
  serverSends(ack);
  ASSERT_EQ(delegate_->acks.size(), 1u);
  EXPECT_EQ(delegate_->acks[0], std::vector<std::string>{"7"});
  std::vector<SentFrame> frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(isStreamAck(frames[0]));
}

TEST_F(VODMessagingConnectionTest, QueuedMessagesFollowTheFirstPing) {
  makeConnection();
  connection_->sendOnConnectOrDrop(std::make_unique<DtalkDataMessageStanza>(dataMessage("dropped")));
  connection_->signOut(); // before login: the queue goes
  connection_->sendOnConnectOrDrop(std::make_unique<DtalkDataMessageStanza>(dataMessage("kept")));
  // Uses the connection made above, queue included. Its check for a single frame also shows that
  // the queued message does not leave with the login request.
  connect();
  DtalkLoginResponse response;
  response.set_id("ok");
  serverSends(response);
  std::vector<SentFrame> frames = sent();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].tag, kVODMessagingProtoTagHeartbeatPing);
  ASSERT_EQ(frames[1].tag, kVODMessagingProtoTagDataMessageStanza);
  EXPECT_EQ(VODMessagingPersistentIdOfProto(*frames[1].message), "kept");
}

// A body that is not its tag's message closes the connection: never a login, never a message.
TEST_F(VODMessagingConnectionTest, UnparseableBodyClosesTheConnection) {
  struct Case {
    const char* name;
    int tag;
    std::string body;
    // Picks the state the frame arrives in: a login response is expected before the login, a data
    // message after it.
    bool signedIn;
  };
  const Case cases[] = {
      {"login response without id", 3, "", false},
      {"garbage login response", 3, "\xff\xff", false},
      {"data message without from", 8, "\x2a\x01\x63", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new delegate for each case, set before the connection is made because makeConnection
    // passes it on. The single expected close then belongs to this case.
    delegate_ = std::make_shared<RecordingConnectionDelegate>();
    connection_.reset();
    if (c.signedIn) {
      login();
    } else {
      connect();
    }
    // Already 1 in the signed-in case and 0 in the others, so the check below compares with this
    // count instead of a fixed number.
    int logins = delegate_->logins;
    serverSendsRaw(c.tag, c.body);
    EXPECT_EQ(delegate_->closes, std::vector<int>{kVODMessagingConnectionCloseReasonSocketDisconnected});
    EXPECT_EQ(delegate_->logins, logins);
    EXPECT_TRUE(delegate_->received.empty());
    EXPECT_EQ(connection_->state(), VODMessagingConnection::kNotConnected);
  }
}

} // namespace
} // namespace vod
