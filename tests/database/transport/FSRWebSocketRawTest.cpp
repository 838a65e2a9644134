// The websocket client against a raw TCP peer that sees and writes exact bytes.
#include "database/transport/websocket/FSRWebSocket.h"
#include "platform/text/Strings.h"
#include "tests/database/transport/TransportTestSupport.h"

#include <gtest/gtest.h>

namespace vod::testing {
namespace fsr_web_socket_raw_test {

// Checks the exact bytes the client writes and its reaction to exact bytes from a server, with
// RawPeer playing that server over plain TCP. The client's open returns before the upgrade is
// done, so one test thread can open the socket, accept the request, answer it and then wait for
// the delegate to report the open. After that, frames built with serverFrame go in through the
// peer, and the client's own frames come back out through readFrame. The fixture's peer and
// delegate serve one connection; tests that need several create a fresh pair for each.
class FSRWebSocketRawTest : public ::testing::Test {
 protected:
  // Opens a client to the raw peer and completes the upgrade.
  std::shared_ptr<FSRWebSocket> openClient(std::optional<std::string> userAgent = {},
                                           std::vector<std::pair<std::string, std::string>> headers = {}) {
    FSRURLRequest request("ws://localhost:" + std::to_string(peer_.port()) + "/.ws?v=5&ns=x");
    request.headers = std::move(headers);
    auto socket = FSRWebSocket::initWithURLRequest(
        request, std::nullopt, DispatchQueue::serial("test.delegate"), std::move(userAgent));
    socket->setDelegate(delegate_);
    socket->open();
    // The request is kept for two uses: the peer answers it, which involves the key the client
    // sent, and a test can examine its text later.
    request_ = peer_.acceptUpgrade();
    peer_.answer(request_);
    EXPECT_TRUE(delegate_->waitForOpen());
    return socket;
  }

  // The client's close frame: {code, reason}.
  std::pair<int, std::string> readClose() {
    // Skips frames of other kinds until a close (opcode 8) turns up. A code of -1 means the
    // connection gave no further frame, and 0 means a close frame too short to hold a code.
    while (true) {
      auto frame = peer_.readFrame();
      if (!frame) return {-1, ""};
      if (frame->first != 8) continue;
      if (frame->second.size() < 2) return {0, ""};
      // High byte first: 03 E8 gives 1000. Without the casts a byte such as E8 could be a negative
      // char, and its sign bits would overwrite the high byte.
      int code = (static_cast<uint8_t>(frame->second[0]) << 8) | static_cast<uint8_t>(frame->second[1]);
      return {code, frame->second.substr(2)};
    }
  }

  RawPeer peer_;
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::string request_;
};

TEST_F(FSRWebSocketRawTest, UpgradeRequestHasTheFieldsInOrder) {
  // The three extra fields are treated differently: X-Extra is added, origin replaces the default
  // Origin whatever the letter case, and X-Bad is dropped entirely because its value holds a line
  // break that would start a new field.
  auto socket = openClient("Agent/1",
                           {{"X-Extra", "1"}, {"origin", "http://replaced/"}, {"X-Bad", "a\r\nInjected: 1"}});
  std::vector<std::string> lines = split(request_, '\n');
  // The request line and eight fields.
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(lines[0], "GET /.ws?v=5&ns=x HTTP/1.1\r");
  std::vector<std::string> names;
  // Starts after the request line. The blank line that ends the head has no colon and adds no
  // name.
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon != std::string::npos) names.push_back(lines[i].substr(0, colon));
  }
  // The replaced field stays in Origin's place but is spelled as the caller wrote it, and added
  // fields follow the standard ones.
  EXPECT_EQ(names,
            (std::vector<std::string>{"Host", "Upgrade", "Connection", "User-Agent", "Sec-WebSocket-Key",
                                      "Sec-WebSocket-Version", "origin", "X-Extra"}));
  EXPECT_NE(request_.find("Host: localhost:" + std::to_string(peer_.port()) + "\r\n"), std::string::npos);
  EXPECT_NE(request_.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
  EXPECT_NE(request_.find("origin: http://replaced/\r\n"), std::string::npos);
  EXPECT_EQ(request_.find("Injected"), std::string::npos);
  size_t key = request_.find("Sec-WebSocket-Key: ");
  // 19 is the length of "Sec-WebSocket-Key: ". The key is 16 bytes in base64, which makes 24
  // characters with padding.
  EXPECT_EQ(request_.substr(key + 19, request_.find("\r\n", key) - key - 19).size(), 24u);
}

TEST_F(FSRWebSocketRawTest, SendWithNothingWritesAnEmptyMaskedTextFrame) {
  auto socket = openClient();
  socket->send(Value());
  // Two header bytes and the four-byte mask make up the whole frame. 0x81 is a final text frame;
  // 0x80 is the mask bit with length 0, so the mask is present even with no payload.
  std::string bytes = peer_.read(6);
  ASSERT_EQ(bytes.size(), 6u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x81);
  EXPECT_EQ(static_cast<uint8_t>(bytes[1]), 0x80);
}

TEST_F(FSRWebSocketRawTest, FrameHeadersOnTheWire) {
  auto socket = openClient();
  // The sizes lie on both sides of each change in the length encoding. 125 fits beside the mask
  // bit (0x80 + 125 = FD), 126 to 65535 use the marker FE and two bytes, and 65536 is the first to
  // use FF and eight bytes.
  struct Case {
    size_t size;
    // Built with an explicit length, since several headers contain zero bytes at which a plain C
    // string would end.
    std::string header;
  } cases[] = {{125, std::string("\x81\xFD", 2)},
               {126, std::string("\x81\xFE\x00\x7E", 4)},
               {65535, std::string("\x81\xFE\xFF\xFF", 4)},
               {65536, std::string("\x81\xFF\x00\x00\x00\x00\x00\x01\x00\x00", 10)}};
  for (const Case& c : cases) {
    socket->send(Value(std::string(c.size, 'x')));
    std::string raw;
    auto frame = peer_.readFrame(&raw);
    ASSERT_TRUE(frame);
    // The last four bytes of the raw header are the masking key, which differs from frame to
    // frame, so they are left out of the comparison.
    EXPECT_EQ(raw.substr(0, raw.size() - 4), c.header) << c.size;
    EXPECT_EQ(frame->second, std::string(c.size, 'x'));
  }
}

// The bytes the server sends after the upgrade and the exact reason text the client must put in
// its close frame.
struct ProtocolErrorCase {
  const char* name;
  std::string frames;
  const char* reason;
};

TEST_F(FSRWebSocketRawTest, ProtocolErrorsCloseWith1002AndStopReading) {
  // Where serverFrame isn't used, the header is written out by hand. C1 is a final text frame with
  // a reserved bit set, the second 81 in "masked" is the mask bit with length 1, and 7F announces
  // an eight-byte length, whose first byte 80 sets the top bit. In the close cases, 03 E7, 03 ED
  // and 03 F7 are 999, 1005 and 1015.
  const ProtocolErrorCase cases[] = {
      {"rsv", std::string("\xC1\x01x", 3), "Server used RSV bits"},
      {"masked", std::string("\x81\x81\x01\x02\x03\x04x", 7), "Client must receive unmasked data"},
      {"continue", serverFrame(0, "x"), "cannot continue a message"},
      {"new data frame", serverFrame(1, "a", false) + serverFrame(1, "b"),
       "all data frames after the initial data frame must have opcode 0"},
      {"unknown opcode", serverFrame(3, "x"), "Unknown opcode 3"},
      {"big ping", serverFrame(9, std::string(126, 'p')),
       "Control frames cannot have payloads larger than 126 bytes"},
      {"fragmented ping", serverFrame(9, "p", false), "Fragmented control frames not allowed"},
      {"close 999", serverFrame(8, std::string("\x03\xE7", 2)), "Cannot have close code of 999"},
      {"close 1005", serverFrame(8, std::string("\x03\xED", 2)), "Cannot have close code of 1005"},
      {"close 1015", serverFrame(8, std::string("\x03\xF7", 2)), "Cannot have close code of 1015"},
      {"close 1 byte", serverFrame(8, "\x03"), "Payload for close must be larger than 2 bytes"},
      {"close bad reason", serverFrame(8, std::string("\x03\xE8\xFF", 3)),
       "Close reason MUST be valid UTF-8"},
      {"length top bit", std::string("\x82\x7F\x80\x00\x00\x00\x00\x00\x00\x01", 10),
       "Frame length must not have the most significant bit set"},
  };
  for (const ProtocolErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    auto delegate = std::make_shared<RecordingDelegate>();
    auto socket = makeSocket("ws://127.0.0.1:" + std::to_string(peer.port()) + "/", delegate);
    socket->open();
    std::string request = peer.acceptUpgrade();
    peer.answer(request);
    ASSERT_TRUE(delegate->waitForOpen());
    // The bad frame and, right behind it, a good message that must not be read any more.
    peer.write(c.frames + serverFrame(1, "after"));
    std::optional<std::pair<uint8_t, std::string>> frame;
    // Passes over anything the client sent before its close; an empty frame means the connection
    // ended without one.
    do {
      frame = peer.readFrame();
    } while (frame && frame->first != 8);
    ASSERT_TRUE(frame);
    ASSERT_GE(frame->second.size(), 2u);
    // 03 EA is 1002, the code for a protocol error.
    EXPECT_EQ(frame->second.substr(0, 2), std::string("\x03\xEA", 2));
    EXPECT_EQ(frame->second.substr(2), c.reason);
    peer.closeConnection();
    ASSERT_TRUE(delegate->waitForEnd());
    EXPECT_FALSE(delegate->failure());
    for (int i = 0; i < 1; ++i) {
      // Nothing after the bad frame reached the delegate.
      std::optional<Value> message = delegate->nextMessage();
      // No message at all passes too; only the text sent behind the bad frame must not show up.
      EXPECT_FALSE(message && message->isString() && message->asString() == "after");
    }
  }
}

struct AcceptedCloseCase {
  int code;
  std::string reason;
};

TEST_F(FSRWebSocketRawTest, AcceptedCloseCodesAreAnsweredWith1000AndReportedClean) {
  // Both ends of the standard codes used here and both ends of the 3000 to 4999 range, with and
  // without a reason.
  const AcceptedCloseCase cases[] = {{1000, "bye"}, {1011, ""}, {3000, ""}, {4999, "x"}};
  for (const AcceptedCloseCase& c : cases) {
    SCOPED_TRACE(c.code);
    RawPeer peer;
    auto delegate = std::make_shared<RecordingDelegate>();
    auto socket = makeSocket("ws://127.0.0.1:" + std::to_string(peer.port()) + "/", delegate);
    socket->open();
    peer.answer(peer.acceptUpgrade());
    ASSERT_TRUE(delegate->waitForOpen());
    std::string payload{static_cast<char>(c.code >> 8), static_cast<char>(c.code & 0xFF)};
    peer.write(serverFrame(8, payload + c.reason));
    auto frame = peer.readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->first, 8);
    // The answer is a bare 1000 (03 E8): neither the server's code nor its reason is sent back,
    // though both are reported to the delegate.
    EXPECT_EQ(frame->second, std::string("\x03\xE8", 2));
    ASSERT_TRUE(delegate->waitForEnd());
    auto close = delegate->close();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->code, c.code);
    EXPECT_TRUE(close->wasClean);
    if (!c.reason.empty()) {
      EXPECT_EQ(close->reason, c.reason);
    }
  }
}

TEST_F(FSRWebSocketRawTest, EmptyCloseFrameGives1005) {
  auto socket = openClient();
  // A close frame may leave out the code. 1005 is then what the delegate is told; it is a local
  // value that may not appear in a frame itself.
  peer_.write(serverFrame(8, ""));
  ASSERT_TRUE(delegate_->waitForEnd());
  ASSERT_TRUE(delegate_->close());
  EXPECT_EQ(delegate_->close()->code, 1005);
}

TEST_F(FSRWebSocketRawTest, PingsAreAnsweredWithTheSamePayload) {
  auto socket = openClient();
  // No payload, a short one, and 125 bytes, the most a control frame can carry. Each pong (opcode
  // 10) is read before the next ping goes out, so every answer is matched to its own ping.
  for (const std::string& payload : {std::string(), std::string("abc"), std::string(125, 'q')}) {
    peer_.write(serverFrame(9, payload));
    auto frame = peer_.readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->first, 10);
    EXPECT_EQ(frame->second, payload);
  }
}

TEST_F(FSRWebSocketRawTest, MessageAboveTheCapClosesWith1009) {
  FSRURLRequest request("ws://127.0.0.1:" + std::to_string(peer_.port()) + "/");
  auto socket =
      FSRWebSocket::initWithURLRequest(request, std::nullopt, DispatchQueue::serial("test.delegate"));
  // Set before open, which is why this test doesn't use openClient: that returns a socket already
  // open.
  socket->setMaxMessageSize(1000);
  socket->setDelegate(delegate_);
  socket->open();
  peer_.answer(peer_.acceptUpgrade());
  ASSERT_TRUE(delegate_->waitForOpen());
  // Each fragment is below the cap of 1000, but together they make 1200, so the limit has to count
  // the message as a whole and not frame by frame.
  peer_.write(serverFrame(2, std::string(600, 'a'), false) + serverFrame(0, std::string(600, 'b')));
  auto close = readClose();
  EXPECT_EQ(close.first, 1009);
  EXPECT_EQ(close.second, "Message too big");
}

TEST_F(FSRWebSocketRawTest, AnswerChecks) {
  // A 200 answer still opens the socket, so the status need not be 101. A wrong accept value and a
  // 400 status fail with different domains and codes. For the case that opens, domain and code are
  // not looked at.
  struct Case {
    int status;
    std::optional<std::string> accept;
    bool opens;
    const char* domain;
    int64_t code;
  } cases[] = {
      {200, std::nullopt, true, "", 0},
      {101, std::string("wrong"), false, kFSRWebSocketErrorDomain, 2133},
      {400, std::nullopt, false, kFSRTransportErrorDomain, 2132},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    RawPeer peer;
    auto delegate = std::make_shared<RecordingDelegate>();
    auto socket = makeSocket("ws://127.0.0.1:" + std::to_string(peer.port()) + "/", delegate);
    socket->open();
    peer.answer(peer.acceptUpgrade(), c.status, c.accept);
    EXPECT_EQ(delegate->waitForOpen(), c.opens);
    if (!c.opens) {
      ASSERT_TRUE(delegate->failure());
      EXPECT_EQ(delegate->failure()->domain, c.domain);
      EXPECT_EQ(delegate->failure()->code, c.code);
    }
  }
}

TEST_F(FSRWebSocketRawTest, MissingAcceptAndOversizedHeadFail) {
  {
    RawPeer peer;
    auto delegate = std::make_shared<RecordingDelegate>();
    auto socket = makeSocket("ws://127.0.0.1:" + std::to_string(peer.port()) + "/", delegate);
    socket->open();
    peer.acceptUpgrade();
    // A complete head without the accept field, which fails with the same code as a wrong value.
    peer.write("HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n\r\n");
    ASSERT_TRUE(delegate->waitForEnd());
    ASSERT_TRUE(delegate->failure());
    EXPECT_EQ(delegate->failure()->code, 2133);
  }
  {
    RawPeer peer;
    auto delegate = std::make_shared<RecordingDelegate>();
    auto socket = makeSocket("ws://127.0.0.1:" + std::to_string(peer.port()) + "/", delegate);
    socket->open();
    peer.acceptUpgrade();
    // The blank line that would end the head never comes. The client has to give up because of the
    // size instead of collecting bytes without limit.
    peer.write("HTTP/1.1 101 OK\r\nX: " + std::string(40000, 'a'));
    ASSERT_TRUE(delegate->waitForEnd());
    ASSERT_TRUE(delegate->failure());
    EXPECT_EQ(delegate->failure()->domain, kFSRTransportErrorDomain);
    EXPECT_EQ(delegate->failure()->code, kFSRInvalidResponseHeadCode);
  }
}

TEST_F(FSRWebSocketRawTest, ClosingWhileConnectingSendsNoCloseFrame) {
  auto socket = makeSocket("ws://127.0.0.1:" + std::to_string(peer_.port()) + "/", delegate_);
  socket->open();
  // Reading the request without answering it keeps the client in the connecting state when close
  // is called.
  peer_.acceptUpgrade();
  socket->close();
  ASSERT_TRUE(delegate_->waitForEnd());
  auto close = delegate_->close();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->code, 0);
  EXPECT_FALSE(close->reason);
  // A close the caller asked for counts as clean even though no close frame was exchanged, and it
  // carries no reason at all.
  EXPECT_TRUE(close->wasClean);
  EXPECT_EQ(peer_.read(1), ""); // the connection ended without a frame
  EXPECT_EQ(delegate_->endReports(), 1);
}

TEST_F(FSRWebSocketRawTest, CloseSends1000AndLongReasonsAreCut) {
  {
    auto socket = openClient();
    socket->close();
    auto close = readClose();
    EXPECT_EQ(close.first, 1000);
    EXPECT_EQ(close.second, "");
  }
  // The fixture's peer and delegate were used up by the connection above, so the second half has
  // its own.
  RawPeer peer;
  auto delegate = std::make_shared<RecordingDelegate>();
  auto socket = makeSocket("ws://127.0.0.1:" + std::to_string(peer.port()) + "/", delegate);
  socket->open();
  peer.answer(peer.acceptUpgrade());
  ASSERT_TRUE(delegate->waitForOpen());
  std::string reason;
  for (int i = 0; i < 100; ++i) reason += "\xE2\x82\xAC"; // 300 bytes
  socket->closeWithCode(4000, reason);
  socket->closeWithCode(4001, std::string("second")); // ignored while closing
  auto frame = peer.readFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first, 8);
  EXPECT_LE(frame->second.size(), 125u);
  EXPECT_EQ(frame->second.substr(0, 2), std::string("\x0F\xA0", 2));
  // A control frame holds 125 bytes, and the code takes two, which leaves 123 for the reason. That
  // is 41 characters of three bytes, so the cut falls between characters and the rest stays valid
  // UTF-8. 0F A0 in the line above is 4000, the code of the first call.
  EXPECT_EQ(frame->second.substr(2), reason.substr(0, 123));
  EXPECT_TRUE(isValidUtf8(frame->second.substr(2)));
}

} // namespace fsr_web_socket_raw_test
} // namespace vod::testing
