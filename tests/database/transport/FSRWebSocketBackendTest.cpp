// The websocket client against the local backend's endpoint (Boost.Beast, plain and TLS).
#include "database/transport/websocket/FSRWebSocket.h"
#include "platform/crypto/Crypto.h"
#include "platform/network/SocketStream.h"
#include "platform/threads/RunLoop.h"
#include "tests/database/transport/TransportTestSupport.h"
#include "tests/support/WaitUntil.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace vod::testing {
namespace fsr_web_socket_backend_test {

// Drives the websocket client against a real endpoint, with the parameterized tests run over plain
// TCP and again over TLS, then checks how certificates are judged. A test sets the endpoint's
// behaviour before it connects, because opening starts the exchange. From there it either sends
// through the socket and reads echoes from the recording delegate, or takes the server's side of
// the connection from waitForPeer and writes raw frames to it. What the client made of them is
// read back from the delegate as messages, a close record or a failure, and from the peer as the
// close code it received.
class FSRWebSocketBackendTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    backend::WebSocketBehaviour behaviour;
    // Tests take the first message they read as one they caused themselves, so the endpoint must
    // not send one of its own after the upgrade.
    behaviour.sendHandshake = false;
    server_.endpoint().setBehaviour(behaviour);
  }

  bool secure() const { return GetParam(); }

  std::shared_ptr<FSRWebSocket> connect(std::shared_ptr<RecordingDelegate> delegate) {
    auto socket = makeSocket(server_.url(secure()), delegate, server_.caFile());
    socket->open();
    // An ASSERT macro returns without a value and cannot stand in a function that returns the
    // socket, so a failed open is recorded here and the calling test runs on.
    EXPECT_TRUE(delegate->waitForOpen()) << (delegate->failure() ? delegate->failure()->description() : "");
    return socket;
  }

  LocalBackend server_;
};

TEST_P(FSRWebSocketBackendTest, MessagesRoundTrip) {
  backend::WebSocketBehaviour behaviour;
  // This fresh object replaces the behaviour from SetUp as a whole, so the handshake has to be
  // turned off again along with turning echo on.
  behaviour.sendHandshake = false;
  behaviour.echo = true;
  server_.endpoint().setBehaviour(behaviour);
  auto delegate = std::make_shared<RecordingDelegate>();
  auto socket = connect(delegate);
  // The empty message, the largest payload whose length fits in the first length byte (125), the
  // first that needs the eight-byte length (65536), and 16 MiB, which takes many reads to arrive.
  for (size_t size : {size_t{0}, size_t{125}, size_t{64 * 1024}, size_t{16 * 1024 * 1024}}) {
    std::string text(size, 'a');
    // A letter at each 997th position makes a lost or swapped piece visible in the run of 'a'. As
    // 997 % 26 is 9, the letters go a, j, s, b and so on. For size 0 the loop doesn't run.
    for (size_t i = 0; i < size; i += 997) text[i] = static_cast<char>('a' + i % 26);
    socket->send(Value(text));
    std::optional<Value> echoed = delegate->nextMessage();
    ASSERT_TRUE(echoed) << size;
    ASSERT_TRUE(echoed->isString());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, here
    // up to 16 MiB each.
    EXPECT_TRUE(echoed->asString() == text) << size;

    Bytes binary(size);
    // The cast keeps the low eight bits. 31 is odd, so 256 consecutive positions take each byte
    // value once, including zero and bytes that no UTF-8 text may hold.
    for (size_t i = 0; i < size; ++i) binary[i] = static_cast<uint8_t>(i * 31);
    socket->send(Value(binary));
    echoed = delegate->nextMessage();
    ASSERT_TRUE(echoed) << size;
    ASSERT_TRUE(echoed->isData());
    EXPECT_TRUE(echoed->asData() == binary) << size;
  }
}

// The n-th message of a burst: its number, then filler of a length that varies from a few bytes
// to several TLS records.
std::string burstMessage(int n) {
  // Message 0 has no filler, message 206 has 206 * 97 = 19982 bytes of 'y', and message 207 falls
  // back to 20079 % 20000 = 79 bytes of 'z'. Long and short messages therefore follow each other
  // directly.
  return "message " + std::to_string(n) + " " +
         std::string(static_cast<size_t>(n * 97 % 20000), 'a' + n % 26);
}

// Records like RecordingDelegate and lets the next message of the burst go, from the delegate
// queue, for each message that comes back.
class RelayingDelegate : public RecordingDelegate {
 public:
  explicit RelayingDelegate(int total) : total_(total) {}
  // Sends the burst's next message unless all are sent. Numbers are taken and sent under one lock,
  // so that they leave in order whichever thread sends.
  void sendNext(FSRWebSocket& socket) {
    std::lock_guard<std::mutex> lock(burstMutex_);
    if (next_ < total_) socket.send(Value(burstMessage(next_++)));
  }
  void webSocketDidReceiveMessage(FSRWebSocket& socket, const Value& message) override {
    // The base class does the recording that nextMessage reads from; without this call the test
    // would wait in vain for its echoes.
    RecordingDelegate::webSocketDidReceiveMessage(socket, message);
    sendNext(socket);
  }

 private:
  std::mutex burstMutex_;
  const int total_;
  // Number of the next message to send, touched only with burstMutex_ held. It stops at total_,
  // after which sendNext does nothing.
  int next_ = 0;
};

// Many messages in flight at once, the first ones sent from the test's thread and the rest from
// the delegate queue as echoes come back, then a run of short ones: every echo arrives whole and
// in order, also when several arrive in one read.
TEST_P(FSRWebSocketBackendTest, ABurstSentFromTwoThreadsComesBackWholeAndInOrder) {
  backend::WebSocketBehaviour behaviour;
  behaviour.sendHandshake = false;
  behaviour.echo = true;
  server_.endpoint().setBehaviour(behaviour);
  constexpr int kTotal = 600;
  auto delegate = std::make_shared<RelayingDelegate>(kTotal);
  auto socket = connect(delegate);
  // Each echo releases one more message, so these 32 sends set the limit on how many are in
  // flight. If they were left out, no echo would come back and the burst would never start.
  for (int i = 0; i < 32; ++i) delegate->sendNext(*socket);
  // The expected text is rebuilt from the position, so one comparison covers both the order and
  // the content.
  for (int i = 0; i < kTotal; ++i) {
    std::optional<Value> echoed = delegate->nextMessage();
    ASSERT_TRUE(echoed) << i;
    ASSERT_TRUE(echoed->isString()) << i;
    ASSERT_EQ(echoed->asString(), burstMessage(i));
  }
  // Then short ones all at once: their echoes come close together, many records in one read.
  for (int i = 0; i < 64; ++i) socket->send(Value("tail " + std::to_string(i)));
  // All 600 numbers are used up by now, so the sendNext call made for each tail echo adds nothing
  // to the stream.
  for (int i = 0; i < 64; ++i) {
    std::optional<Value> echoed = delegate->nextMessage();
    ASSERT_TRUE(echoed) << "tail " << i;
    ASSERT_EQ(echoed->asString(), "tail " + std::to_string(i));
  }
  EXPECT_FALSE(delegate->failure());
}

TEST_P(FSRWebSocketBackendTest, HandshakeFieldsArriveInOrder) {
  auto delegate = std::make_shared<RecordingDelegate>();
  FSRURLRequest request(server_.url(secure()));
  request.trustedCAFile = server_.caFile();
  auto socket =
      FSRWebSocket::initWithURLRequest(request, std::nullopt, DispatchQueue::serial("d"), "Agent/5");
  socket->setDelegate(delegate);
  socket->open();
  ASSERT_TRUE(delegate->waitForOpen());
  auto peer = server_.endpoint().waitForPeer(kWait);
  ASSERT_TRUE(peer);
  std::vector<std::string> names;
  for (const auto& field : peer->requestHeaders()) names.push_back(field.first);
  // The whole list is compared, so an extra, missing or moved field fails the test. User-Agent is
  // there because an agent was passed in above.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "User-Agent",
                                             "Sec-WebSocket-Key", "Sec-WebSocket-Version", "Origin"}));
  EXPECT_EQ(peer->target(), "/.ws?v=5&ns=vod-local");
  EXPECT_EQ(peer->secure(), secure());
}

TEST_P(FSRWebSocketBackendTest, PingBetweenFragmentsIsAnsweredAndTheMessageDelivered) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto socket = connect(delegate);
  auto peer = server_.endpoint().waitForPeer(kWait);
  ASSERT_TRUE(peer);
  // A text frame that isn't final, a ping, and the final continuation. Control frames may come
  // between fragments, so the client has to answer the ping while it holds on to "hel" until "lo"
  // completes the message.
  peer->sendRaw(serverFrame(1, "hel", false) + serverFrame(9, "p1") + serverFrame(0, "lo"));
  std::optional<Value> message = delegate->nextMessage();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->asString(), "hello");
  EXPECT_EQ(peer->waitForPongs(1, kWait), std::vector<std::string>{"p1"});
}

TEST_P(FSRWebSocketBackendTest, CharacterSplitAcrossFramesIsAcceptedAndFFCloses1007) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto socket = connect(delegate);
  auto peer = server_.endpoint().waitForPeer(kWait);
  ASSERT_TRUE(peer);
  // The three bytes E2 82 AC form one character and are spread over three frames. A frame may thus
  // end in the middle of a character, and validation has to carry its state on to the next frame.
  peer->sendRaw(serverFrame(1, "a\xE2", false) + serverFrame(0, "\x82", false) + serverFrame(0, "\xAC"));
  std::optional<Value> message = delegate->nextMessage();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->asString(), "a\xE2\x82\xAC");

  // The byte FF occurs nowhere in UTF-8, so no later frame could make this text valid.
  peer->sendRaw(serverFrame(1, "ok\xFF"));
  ASSERT_TRUE(peer->waitUntilClosed(kWait));
  EXPECT_EQ(peer->receivedCloseCode(), 1007);
  EXPECT_EQ(peer->receivedCloseReason(), "Text frames must be valid UTF-8");
  ASSERT_TRUE(delegate->waitForEnd());
  // A close that the client starts over bad input ends the connection as a close, not as a
  // failure.
  EXPECT_FALSE(delegate->failure());
}

TEST_P(FSRWebSocketBackendTest, CloseCodeTable) {
  struct Case {
    int code;
    bool accepted;
  } cases[] = {{1000, true},  {1003, true},  {1007, true},  {1011, true},  {3000, true},
               {4999, true},  {999, false},  {1004, false}, {1005, false}, {1006, false},
               {1012, false}, {2999, false}, {5000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // A close frame ends the connection, so each code gets its own socket and delegate.
    auto delegate = std::make_shared<RecordingDelegate>();
    auto socket = connect(delegate);
    auto peer = server_.endpoint().waitForPeer(kWait);
    ASSERT_TRUE(peer);
    // The code travels as two bytes, high byte first: 1011 is 0x03F3 and gives 03 F3. The casts
    // are required because braces don't allow narrowing from int to char.
    std::string payload{static_cast<char>(c.code >> 8), static_cast<char>(c.code & 0xFF)};
    peer->sendRaw(serverFrame(8, payload + "why"));
    ASSERT_TRUE(peer->waitUntilClosed(kWait));
    // The client doesn't echo an accepted code; it answers 1000 whichever one came. A refused code
    // is a protocol error and is answered with 1002.
    EXPECT_EQ(peer->receivedCloseCode(), c.accepted ? 1000 : 1002);
    ASSERT_TRUE(delegate->waitForEnd());
    EXPECT_FALSE(delegate->failure());
    if (c.accepted) {
      ASSERT_TRUE(delegate->close());
      EXPECT_EQ(delegate->close()->code, c.code);
      EXPECT_EQ(delegate->close()->reason, "why");
      EXPECT_TRUE(delegate->close()->wasClean);
    }
  }
}

TEST_P(FSRWebSocketBackendTest, TcpDropWithoutCloseFrameIsUnclean) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto socket = connect(delegate);
  auto peer = server_.endpoint().waitForPeer(kWait);
  ASSERT_TRUE(peer);
  peer->drop();
  ASSERT_TRUE(delegate->waitForEnd());
  auto close = delegate->close();
  ASSERT_TRUE(close);
  // Code 0 stands for a connection that ended with no close frame. The drop is still reported as a
  // close, and wasClean is what tells it apart from an orderly one.
  EXPECT_EQ(close->code, 0);
  EXPECT_EQ(close->reason, "Stream end encountered");
  EXPECT_FALSE(close->wasClean);
  EXPECT_EQ(delegate->endReports(), 1);
}

TEST_P(FSRWebSocketBackendTest, CloseSends1000) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto socket = connect(delegate);
  auto peer = server_.endpoint().waitForPeer(kWait);
  ASSERT_TRUE(peer);
  socket->close();
  ASSERT_TRUE(peer->waitUntilClosed(kWait));
  EXPECT_EQ(peer->receivedCloseCode(), 1000);
  ASSERT_TRUE(delegate->waitForEnd());
  EXPECT_EQ(delegate->endReports(), 1);
}

TEST_P(FSRWebSocketBackendTest, OnlyTheNetworkLoopCarriesASocketAndUnscheduledEventsWait) {
  backend::WebSocketBehaviour behaviour;
  behaviour.sendHandshake = false;
  behaviour.echo = true;
  server_.endpoint().setBehaviour(behaviour);
  auto delegate = std::make_shared<RecordingDelegate>();
  auto socket = makeSocket(server_.url(secure()), delegate, server_.caFile());
  // The main loop is refused and the network loop is taken under a mode name of the caller's
  // choice; the return value tells which happened.
  EXPECT_FALSE(socket->scheduleInRunLoop(RunLoop::main(), FSRWebSocket::kDefaultRunLoopMode));
  EXPECT_TRUE(socket->scheduleInRunLoop(RunLoop::network(), "custom"));
  socket->unscheduleFromRunLoop(RunLoop::network(), "custom");
  socket->open(); // scheduled nowhere: open schedules it in the default mode
  ASSERT_TRUE(delegate->waitForOpen());

  // Unscheduled, the echo waits; scheduled again, it arrives, in order with what follows.
  socket->unscheduleFromRunLoop(RunLoop::network(), FSRWebSocket::kDefaultRunLoopMode);
  // Both modes have been removed at this point, so these sends happen while the socket is
  // scheduled nowhere.
  socket->send(Value("first"));
  socket->send(Value("second"));
  EXPECT_TRUE(socket->scheduleInRunLoop(RunLoop::network(), "custom"));
  // An empty optional never equals a Value, so a message that doesn't arrive fails here without a
  // separate check.
  EXPECT_EQ(delegate->nextMessage(), Value("first"));
  EXPECT_EQ(delegate->nextMessage(), Value("second"));
}

// Records on which queue the delegate was called.
class QueueCheckingDelegate : public FSRWebSocketDelegate {
 public:
  explicit QueueCheckingDelegate(std::shared_ptr<DispatchQueue> queue) : queue_(std::move(queue)) {}
  void webSocketDidReceiveMessage(FSRWebSocket&, const Value&) override {}
  void webSocketDidOpen(FSRWebSocket&) override {
    // Stored before opened_, because the test waits for opened_ and then reads this flag at once.
    // In the other order it could still read the initial false.
    onQueue_ = queue_->isCurrent();
    opened_ = true;
  }
  std::atomic<bool> opened_{false};
  std::atomic<bool> onQueue_{false};

 private:
  std::shared_ptr<DispatchQueue> queue_;
};

TEST_P(FSRWebSocketBackendTest, TheDelegateOperationQueueWinsOverTheDispatchQueue) {
  auto operations = DispatchQueue::serial("test.websocket.operations");
  auto delegate = std::make_shared<QueueCheckingDelegate>(operations);
  auto recording = std::make_shared<RecordingDelegate>();
  auto socket = makeSocket(server_.url(secure()), recording, server_.caFile());
  // Replaces the recording delegate given to makeSocket. The delegate and its queue are both set
  // before open, so that the open report already goes to this delegate on the operations queue.
  socket->setDelegate(delegate);
  socket->setDelegateOperationQueue(operations);
  EXPECT_EQ(socket->delegateOperationQueue(), operations);
  socket->open();
  ASSERT_TRUE(waitUntil([&] { return delegate->opened_.load(); }, kWait));
  EXPECT_TRUE(delegate->onQueue_.load());
  socket->close();
}

// The lambda names the instances, so a test shows up as
// PlainAndTls/FSRWebSocketBackendTest.CloseSends1000/Tls instead of with a bare index.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, FSRWebSocketBackendTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Tls" : "Plain";
                         });

// Not parameterized, since certificates matter only over TLS. Tests build their own sockets
// because most of them must not open.
class FSRWebSocketTrustTest : public ::testing::Test {
 protected:
  LocalBackend server_;
};

TEST_F(FSRWebSocketTrustTest, WrongHostNameOrUntrustedCertificateFailsBeforeTheUpgrade) {
  // Each case breaks one condition: the first hands over the server's CA but uses a host name the
  // certificate lacks, the second uses localhost without that CA.
  struct Case {
    const char* name;
    std::string url;
    std::string caFile;
  } cases[] = {
      {"name not in certificate", server_.url(true, "a.b.localhost"), server_.caFile()},
      {"untrusted CA", server_.url(true, "localhost"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto socket = makeSocket(c.url, delegate, c.caFile);
    socket->open();
    ASSERT_TRUE(delegate->waitForEnd());
    ASSERT_TRUE(delegate->failure());
    EXPECT_EQ(delegate->failure()->domain, kTlsErrorDomain);
    EXPECT_EQ(delegate->failure()->code, kTlsCertificateUntrusted);
    EXPECT_FALSE(delegate->opened());
  }
  // Both attempts went to the same backend, so one count after the loop shows that neither got as
  // far as an upgrade request.
  EXPECT_EQ(server_.endpoint().upgradeCount(), 0u);
}

// Joins the base64 lines between the first BEGIN and END markers and decodes them, so later
// certificates in the file are ignored. Text that cannot be decoded gives empty Bytes, which the
// caller has to check for.
Bytes certificateDer(const std::filesystem::path& pem) {
  std::ifstream in(pem);
  std::string line, body;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.find("BEGIN CERTIFICATE") != std::string::npos) {
      inside = true;
    } else if (line.find("END CERTIFICATE") != std::string::npos) {
      break;
    } else if (inside) {
      body += line;
    }
  }
  return base64Decode(body).value_or(Bytes());
}

TEST_F(FSRWebSocketTrustTest, PinnedCertificatesAreAnExtraCheck) {
  Bytes serverCertificate = certificateDer(server_.backend().dataDir() / "tls" / "server.pem");
  ASSERT_FALSE(serverCertificate.empty());
  {
    auto delegate = std::make_shared<RecordingDelegate>();
    FSRURLRequest request(server_.url(true));
    request.trustedCAFile = server_.caFile();
    // The CA is supplied, so the chain verifies and only the pin, which matches no certificate,
    // can cause the failure.
    request.pinnedCertificates = {Bytes{1, 2, 3}};
    auto socket = FSRWebSocket::initWithURLRequest(request, std::nullopt, DispatchQueue::serial("d"));
    socket->setDelegate(delegate);
    socket->open();
    ASSERT_TRUE(delegate->waitForEnd());
    ASSERT_TRUE(delegate->failure());
    EXPECT_EQ(delegate->failure()->code, kFSRInvalidServerCertCode);
    EXPECT_EQ(delegate->failure()->localizedDescription(), "Invalid server cert");
    EXPECT_EQ(server_.endpoint().upgradeCount(), 0u);
  }
  {
    // A matching pin does not replace chain verification: without the CA it still fails.
    auto delegate = std::make_shared<RecordingDelegate>();
    FSRURLRequest request(server_.url(true));
    request.pinnedCertificates = {serverCertificate};
    auto socket = FSRWebSocket::initWithURLRequest(request, std::nullopt, DispatchQueue::serial("d"));
    socket->setDelegate(delegate);
    socket->open();
    ASSERT_TRUE(delegate->waitForEnd());
    ASSERT_TRUE(delegate->failure());
    EXPECT_EQ(delegate->failure()->code, kTlsCertificateUntrusted);
  }
  {
    auto delegate = std::make_shared<RecordingDelegate>();
    FSRURLRequest request(server_.url(true));
    request.trustedCAFile = server_.caFile();
    // One matching pin in the list is enough, even when it isn't the first.
    request.pinnedCertificates = {Bytes{9}, serverCertificate};
    auto socket = FSRWebSocket::initWithURLRequest(request, std::nullopt, DispatchQueue::serial("d"));
    socket->setDelegate(delegate);
    socket->open();
    EXPECT_TRUE(delegate->waitForOpen());
  }
}

} // namespace fsr_web_socket_backend_test
} // namespace vod::testing
