// The websocket framing (FWebSocketConnection) and the connection envelope (FConnection) against
// the local backend's endpoint.
#include "database/transport/FConnection.h"

#include "database/model/FRepoInfo.h"
#include "database/transport/FDatabaseQueue.h"
#include "database/transport/FDatabaseVersion.h"
#include "database/transport/FWebSocketConnection.h"
#include "platform/network/SocketStream.h"
#include "platform/text/Json.h"
#include "platform/text/Strings.h"
#include "tests/database/transport/TransportTestSupport.h"

#include <gtest/gtest.h>

namespace vod::testing {
namespace f_connection_test {

using namespace std::chrono_literals;

std::string json(const Value& value) {
  return writeJson(value).value();
}

// Collects the callbacks of a framing connection, which arrive on the worker queue, and lets the
// test thread wait for them. The mutex guards all three records, and each callback wakes the
// waiting thread.
class FramingRecorder : public FWebSocketDelegate {
 public:
  void onMessage(FWebSocketConnection&, const std::optional<Value>& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
    changed_.notify_all();
  }
  void onDisconnect(FWebSocketConnection&, bool wasEverConnected) override {
    std::lock_guard<std::mutex> lock(mutex_);
    disconnects_.push_back(wasEverConnected);
    changed_.notify_all();
  }
  // The next message (nullopt inside when it was not JSON); false when none came.
  bool next(std::optional<Value>& out) {
    // Messages are handed out in order of arrival, one per call. The predicate compares counts, so
    // a message that came before the call is returned at once, and on a timeout out is left as it
    // was.
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kWait, [&] { return messages_.size() > taken_; })) return false;
    out = messages_[taken_++];
    return true;
  }
  std::vector<bool> waitForDisconnect() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The result of the wait is not checked: on a timeout the list is still empty, and the
    // caller's comparison fails on that.
    changed_.wait_for(lock, kWait, [&] { return !disconnects_.empty(); });
    return disconnects_;
  }
  size_t messageCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<Value>> messages_;
  // Index of the next message to hand out. Messages stay in the list after being read, so
  // messageCount also includes those already taken.
  size_t taken_ = 0;
  std::vector<bool> disconnects_;
};

class TransportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificate file must be set before a connection opens, as the local backend is reached
    // over TLS. It is set through a free function and so outlasts the fixture, which is why
    // TearDown clears it.
    setExtraTrustedCAFile(server_.caFile());
    // The endpoint plays the server itself (the database service would take the connections).
    server_.endpoint().setBehaviour(backend::WebSocketBehaviour());
    // The port is known only once the backend runs, so the host is put together here and not
    // written as a constant.
    host_ = "vod-local.db.localhost:" + std::to_string(server_.backend().httpsPort());
    repoInfo_ = std::make_shared<FRepoInfo>(host_, true, "vod-local");
  }
  void TearDown() override { setExtraTrustedCAFile(""); }

  // Blocks until the task has run, which lets tests capture locals by reference. It must not be
  // called from a task on queue_, because a serial queue would then wait for itself.
  void onQueue(const std::function<void()>& task) { queue_->sync(task); }

  LocalBackend server_;
  std::string host_;
  std::shared_ptr<FRepoInfo> repoInfo_;
  // The connections get this same queue, so a task run through onQueue cannot overlap with their
  // callbacks.
  std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::serial("test.worker");
};

class FWebSocketConnectionTest : public TransportFixture {
 protected:
  // Opens a framing connection and waits for the server's handshake message.
  std::shared_ptr<backend::WebSocketPeer> openConnection(FWebSocketConnection::Options options = {}) {
    onQueue([&] {
      connection_ = FWebSocketConnection::initWith(repoInfo_, queue_, std::nullopt, options);
      // The delegate is set before open, in the same task, so no event can arrive without a
      // receiver.
      connection_->setDelegate(recorder_);
      connection_->open();
    });
    auto peer = server_.endpoint().waitForPeer(kWait);
    std::optional<Value> handshake;
    // Takes the handshake off the list, so that the next call to next returns the first message of
    // the test itself. It still counts in messageCount.
    EXPECT_TRUE(recorder_->next(handshake));
    return peer;
  }

  std::shared_ptr<FramingRecorder> recorder_ = std::make_shared<FramingRecorder>();
  std::shared_ptr<FWebSocketConnection> connection_;
};

TEST_F(FWebSocketConnectionTest, UserAgentAndUrl) {
  std::string agent = FWebSocketConnection::userAgent();
  EXPECT_EQ(databaseSdkVersion(), "4.0.3");
  EXPECT_EQ(databaseBuildVersion(), "4.0.3_Sep 18 2017");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the text depends on the machine, and only the number of parts is checked.
  EXPECT_EQ(agent.rfind("Rivudiza/5/4.0.3_Sep 18 2017/", 0), 0u) << agent;
  EXPECT_EQ(split(agent, '/').size(), 5u) << agent;
  auto peer = openConnection();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->target(), "/.ws?v=5&ns=vod-local");
  std::string sent;
  // If the header is missing, sent stays empty and the comparison below fails.
  for (const auto& [name, value] : peer->requestHeaders()) {
    if (name == "User-Agent") sent = value;
  }
  EXPECT_EQ(sent, agent);
}

TEST_F(FWebSocketConnectionTest, LongMessagesGoInCountedPieces) {
  auto peer = openConnection();
  ASSERT_TRUE(peer);
  // Measures the envelope around an empty string, {"t":"d","d":""}, which is 16 characters. The
  // filler is then 16384 - 16 = 16368 characters, and x needs no escaping, so the whole message is
  // exactly 16384 long and goes out as one frame without a count.
  const size_t overhead = json(Dictionary{{"t", "d"}, {"d", ""}}).size();
  std::string exact(16384 - overhead, 'x');
  onQueue([&] { connection_->send(Dictionary{{"t", "d"}, {"d", exact}}); });
  auto one = peer->nextMessage(kWait);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->data.size(), 16384u);

  // One more character gives 16385: the count "2" goes first, then a piece of 16384 and a piece of
  // 1, which is just the closing brace.
  std::string longer = exact + "y";
  onQueue([&] { connection_->send(Dictionary{{"t", "d"}, {"d", longer}}); });
  auto count = peer->nextMessage(kWait);
  auto first = peer->nextMessage(kWait);
  auto second = peer->nextMessage(kWait);
  ASSERT_TRUE(count && first && second);
  EXPECT_EQ(count->data, "2");
  EXPECT_EQ(first->data.size(), 16384u);
  EXPECT_EQ(second->data.size(), 1u);
  // A piece is not valid JSON by itself, so the two are joined before parsing.
  EXPECT_EQ(parseJson(first->data + second->data).value(), Value(Dictionary{{"t", "d"}, {"d", longer}}));
}

// After the count 3 the next three frames are joined as they are: {"a": and 12 and ,"b":"x"}
// become {"a":12,"b":"x"}. The frame after them starts a new message, which shows that the count
// was used up.
TEST_F(FWebSocketConnectionTest, CountedPiecesGiveOneMessage) {
  auto peer = openConnection();
  ASSERT_TRUE(peer);
  // The middle piece reads like a count but arrives while buffering.
  peer->sendText("3");
  peer->sendText("{\"a\":");
  peer->sendText("12");
  peer->sendText(",\"b\":\"x\"}");
  peer->sendText("0"); // not a count: a one-frame message that is not JSON
  std::optional<Value> message;
  ASSERT_TRUE(recorder_->next(message));
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, Value(Dictionary{{"a", 12}, {"b", "x"}}));
  ASSERT_TRUE(recorder_->next(message));
  // The outer optional of next reported a message, but its value is empty because the text was not
  // a JSON message.
  EXPECT_FALSE(message);
}

TEST_F(FWebSocketConnectionTest, KeepAliveGoesOutAfterSilence) {
  FWebSocketConnection::Options options;
  // Shortened so that the keep-alive arrives within the test's waiting time. Nothing is sent in
  // between, as the frame is due only after silence.
  options.keepAliveInterval = 300ms;
  auto peer = openConnection(options);
  ASSERT_TRUE(peer);
  auto nop = peer->nextMessage(kWait);
  ASSERT_TRUE(nop);
  EXPECT_EQ(nop->data, "0");
}

// The server takes the connection but does not finish the upgrade, so the timeout has to end the
// attempt. openConnection is not used because it expects a handshake message, which does not come
// here.
TEST_F(FWebSocketConnectionTest, ConnectTimeOutReportsNeverConnected) {
  backend::WebSocketBehaviour behaviour;
  behaviour.stallUpgrade = true;
  server_.endpoint().setBehaviour(behaviour);
  FWebSocketConnection::Options options;
  options.connectTimeout = 300ms;
  onQueue([&] {
    connection_ = FWebSocketConnection::initWith(repoInfo_, queue_, std::nullopt, options);
    connection_->setDelegate(recorder_);
    connection_->open();
  });
  // False means that the connection was never established; it is the flag that separates a failed
  // attempt from a lost connection.
  EXPECT_EQ(recorder_->waitForDisconnect(), std::vector<bool>{false});
}

TEST_F(FWebSocketConnectionTest, OversizedCountedMessageClosesWith1009) {
  FWebSocketConnection::Options options;
  // Each piece has 600 bytes and fits by itself, but together they make 1200. The limit therefore
  // has to apply to the joined message and not to the single frame.
  options.maxMessageSize = 1000;
  auto peer = openConnection(options);
  ASSERT_TRUE(peer);
  peer->sendText("2");
  peer->sendText(std::string(600, 'a'));
  peer->sendText(std::string(600, 'b'));
  EXPECT_EQ(recorder_->waitForDisconnect(), std::vector<bool>{true});
  ASSERT_TRUE(peer->waitUntilClosed(kWait));
  // 1009 is the websocket close code for a message that is too big.
  EXPECT_EQ(peer->receivedCloseCode(), 1009);
  EXPECT_EQ(recorder_->messageCount(), 1u); // the handshake only
}

// ---- FConnection ---------------------------------------------------------------------------------

class ConnectionRecorder : public FConnectionDelegate {
 public:
  // Events are flattened to text so that one comparison covers both their content and their order.
  // The timestamp differs from run to run, so just its being a number is recorded.
  void onReady(FConnection&, const Value& timestamp, const std::string& sessionID) override {
    add("ready:" + sessionID + ":" + (timestamp.isNumber() ? "ts" : "no-ts"));
  }
  void onDataMessage(FConnection&, const Dictionary& message) override {
    add("data:" + json(Value(message)));
  }
  void onDisconnect(FConnection&, FDisconnectReason reason) override {
    // Writes the reason as its number: the tests below expect 0 after a server reset and 1 after
    // the other endings.
    add("disconnect:" + std::to_string(static_cast<int>(reason)));
  }
  void onKill(FConnection&, const std::string& reason) override { add("kill:" + reason); }

  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts all events since the recorder was made, not new ones. It returns as soon as there are
    // enough, so a test that must rule out extra events also compares the whole list.
    return changed_.wait_for(lock, kWait, [&] { return events_.size() >= count; });
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

class FConnectionTest : public TransportFixture {
 protected:
  // Opens a connection and returns once the first event is in, which the tests expect to be the
  // ready event. It relies on a recorder that has not yet seen an event, as an older one would end
  // the wait at once.
  std::shared_ptr<backend::WebSocketPeer> openReady() {
    onQueue([&] {
      connection_ = FConnection::initWith(repoInfo_, queue_, std::nullopt);
      connection_->setDelegate(recorder_);
      connection_->sendData(Dictionary{{"early", true}}, false); // logged and dropped
      connection_->open();
    });
    auto peer = server_.endpoint().waitForPeer(kWait);
    EXPECT_TRUE(recorder_->waitFor(1));
    return peer;
  }

  // Wraps a control message twice: the outer type "c" marks it as control, and the inner type
  // names the command. For type "s" and payload "go away" the text is
  // {"t":"c","d":{"t":"s","d":"go away"}}.
  void control(backend::WebSocketPeer& peer, const std::string& type, const Value& payload) {
    peer.sendText(json(Dictionary{{"t", "c"}, {"d", Dictionary{{"t", type}, {"d", payload}}}}));
  }

  std::shared_ptr<ConnectionRecorder> recorder_ = std::make_shared<ConnectionRecorder>();
  std::shared_ptr<FConnection> connection_;
};

// Covers the envelope both ways: a request goes out inside {"t":"d","d":...}, and an incoming
// message of that type reaches the delegate with the envelope removed.
TEST_F(FConnectionTest, HandshakeMakesItReadyAndRequestsGoInTheEnvelope) {
  auto peer = openReady();
  ASSERT_TRUE(peer);
  EXPECT_EQ(recorder_->events(), std::vector<std::string>{"ready:local-session-1:ts"});
  onQueue([&] { connection_->sendRequest(Dictionary{{"r", 1}, {"a", "q"}}, false); });
  auto message = peer->nextMessage(kWait);
  ASSERT_TRUE(message);
  EXPECT_EQ(parseJson(message->data).value(),
            Value(Dictionary{{"t", "d"}, {"d", Dictionary{{"r", 1}, {"a", "q"}}}}));

  peer->sendText("{\"t\":\"x\"}"); // ignored
  peer->sendText("{\"d\":1}");     // ignored
  peer->sendText(json(Dictionary{{"t", "d"}, {"d", Dictionary{{"r", 1}, {"b", Dictionary{{"s", "ok"}}}}}}));
  ASSERT_TRUE(recorder_->waitFor(2));
  // The two frames before it, one of unknown type and one without a type, were sent first. That
  // the data message is the second event shows that neither of them produced one.
  EXPECT_EQ(recorder_->events()[1], "data:{\"r\":1,\"b\":{\"s\":\"ok\"}}");
}

// A host named in the handshake is remembered when it lies under the domain of the configured host
// and has a usable port. The refused rows are another domain, a host with a path, a port above
// 65535, and a name that contains the domain but does not end in it.
TEST_F(FConnectionTest, HandshakeHostIsRememberedOnlyWithinTheDomain) {
  struct Case {
    std::string host;
    bool taken;
  } cases[] = {{"s1.db.localhost:" + std::to_string(server_.backend().httpsPort()), true},
               {"evil.example.com", false},
               {"a.db.localhost/path", false},
               {"a.db.localhost:99999", false},
               {"db.localhost.evil.com", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // Forgets the host taken in an earlier round; otherwise the next connection would start from
    // it and the check for a refused host would see the old value.
    repoInfo_->clearInternalHostCache();
    backend::WebSocketBehaviour behaviour;
    behaviour.handshakeHost = c.host;
    server_.endpoint().setBehaviour(behaviour);
    // A new recorder for every round, because openReady waits for the first event and the previous
    // recorder already holds one.
    recorder_ = std::make_shared<ConnectionRecorder>();
    auto peer = openReady();
    ASSERT_TRUE(peer);
    EXPECT_EQ(recorder_->events().size(), 1u);
    // A refused host does not end the connection: it still became ready, and the configured host
    // stays in use.
    EXPECT_EQ(repoInfo_->internalHost(), c.taken ? c.host : host_);
    onQueue([&] { connection_->close(); });
  }
}

// The first reset names a host outside the domain and has no effect, so the connection is still
// open for the second. That one stores its host and closes with reason 0.
TEST_F(FConnectionTest, ResetClosesWithServerResetAndRemembersACheckedHost) {
  auto peer = openReady();
  ASSERT_TRUE(peer);
  control(*peer, "r", "evil.example.com:443"); // ignored
  control(*peer, "r", "s2.db.localhost:1234");
  ASSERT_TRUE(recorder_->waitFor(2));
  EXPECT_EQ(recorder_->events()[1], "disconnect:0");
  EXPECT_EQ(repoInfo_->internalHost(), "s2.db.localhost:1234");
  EXPECT_TRUE(peer->waitUntilClosed(kWait));
  // Checked after the socket has closed: the closing itself must not add a second disconnect.
  EXPECT_EQ(recorder_->events().size(), 2u);
}

TEST_F(FConnectionTest, ShutdownReportsKillBeforeDisconnect) {
  auto peer = openReady();
  ASSERT_TRUE(peer);
  control(*peer, "s", "go away");
  // Three events are expected: ready, kill and disconnect. The kill comes first of the last two,
  // so the delegate knows the server's reason by the time it learns that the connection is gone.
  ASSERT_TRUE(recorder_->waitFor(3));
  EXPECT_EQ(recorder_->events(),
            (std::vector<std::string>{"ready:local-session-1:ts", "kill:go away", "disconnect:1"}));
}

TEST_F(FConnectionTest, CloseTwiceReportsOneDisconnect) {
  auto peer = openReady();
  ASSERT_TRUE(peer);
  // Both calls run in one task, so the second finds the connection just closed, with no other work
  // of the queue in between.
  onQueue([&] {
    connection_->close();
    connection_->close();
  });
  ASSERT_TRUE(peer->waitUntilClosed(kWait));
  // 1000 is the websocket code for a normal closure.
  EXPECT_EQ(peer->receivedCloseCode(), 1000);
  // Lets tasks already waiting on the queue run first, so that a second disconnect would be in the
  // list when it is compared.
  queue_->sync([] {});
  EXPECT_EQ(recorder_->events(), (std::vector<std::string>{"ready:local-session-1:ts", "disconnect:1"}));
  onQueue([&] { connection_->sendData(Dictionary{{"late", true}}, false); }); // dropped, no crash
}

// Here the server ends the connection without a control message, and the delegate gets the same
// reason as after a local close.
TEST_F(FConnectionTest, ServerDropReportsOneDisconnect) {
  auto peer = openReady();
  ASSERT_TRUE(peer);
  peer->drop();
  ASSERT_TRUE(recorder_->waitFor(2));
  EXPECT_EQ(recorder_->events()[1], "disconnect:1");
}

TEST_F(FConnectionTest, FailedFirstAttemptForgetsTheRememberedHost) {
  // Sets a remembered host that does not answer, so the first attempt fails. openReady is not used
  // because the connection never becomes ready.
  repoInfo_->setInternalHost("gone.db.localhost:1");
  onQueue([&] {
    connection_ = FConnection::initWith(repoInfo_, queue_, std::nullopt);
    connection_->setDelegate(recorder_);
    connection_->open();
  });
  ASSERT_TRUE(recorder_->waitFor(1));
  EXPECT_EQ(recorder_->events(), std::vector<std::string>{"disconnect:1"});
  // The failed attempt must clear the remembered host, so that the next one goes back to the
  // configured host and does not fail on the same address again.
  EXPECT_EQ(repoInfo_->internalHost(), host_);
}

TEST(FDatabaseQueueTest, OneSerialWorkerQueue) {
  // Compares the returned queues by identity: two calls must give the same one, since separate
  // queues would not keep database work in a single order.
  EXPECT_EQ(databaseWorkerQueue(), databaseWorkerQueue());
  EXPECT_EQ(databaseWorkerQueue()->label(), "RivudizaWorker");
}

} // namespace f_connection_test
} // namespace vod::testing
