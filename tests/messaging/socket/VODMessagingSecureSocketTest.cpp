// The push socket's framing over a scripted stream: the test decides what each read returns and how
// much each write may take, and the socket handles the events on the main run loop.
#include "messaging/socket/VODMessagingSecureSocket.h"

#include "messaging/socket/VODMessagingCodedInputStream.h"
#include "messaging/socket/VODMessagingPacket.h"
#include "platform/threads/RunLoop.h"
#include "tests/instance_id/IIDTestSupport.h"
#include "tests/messaging/socket/ScriptedSocketStream.h"

#include <algorithm>
#include <climits>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vod {
namespace {

using namespace std::chrono_literals;

struct Frame {
  int8_t tag;
  std::string body;
  int event; // the bytes-available event that delivered it
  bool operator==(const Frame&) const = default;
};

class RecordingSocketDelegate : public VODMessagingSecureSocketDelegate {
 public:
  void secureSocketDidReceiveData(VODMessagingSecureSocket& socket, const std::string& data,
                                  int8_t tag) override {
    frames.push_back({tag, data, stream->events});
    if (tag == disconnectOnTag) {
      owner.reset(); // the last reference goes inside the callback
      socket.disconnect();
    }
  }
  void secureSocketDidSendProtoWithTag(VODMessagingSecureSocket&, int8_t tag,
                                       const std::optional<std::string>& rmqId) override {
    sent.emplace_back(tag, rmqId.value_or("(none)"));
  }
  void secureSocketDidConnect(VODMessagingSecureSocket&) override { ++connects; }
  void didDisconnectWithSecureSocket(VODMessagingSecureSocket&) override { ++disconnects; }

  testing::ScriptedSocketStream* stream = nullptr;
  std::vector<Frame> frames;
  std::vector<std::pair<int8_t, std::string>> sent;
  int connects = 0;
  int disconnects = 0;
  int8_t disconnectOnTag = -1;
  std::shared_ptr<VODMessagingSecureSocket> owner;
};

using testing::pushSocketFrame;

const std::string kVersion(1, '\x28');

class VODMessagingSecureSocketTest : public ::testing::Test {
 protected:
  // The test's thread is the main run loop's thread: what the test calls directly runs as a turn of
  // that loop would (the socket's objects check it), and pumping the loop still runs its work.
  RunLoop::Scope onMainRunLoop_{RunLoop::main()};
  void SetUp() override {
    stream_ = std::make_shared<testing::ScriptedSocketStream>();
    delegate_ = std::make_shared<RecordingSocketDelegate>();
    delegate_->stream = stream_.get();
    socket_ = VODMessagingSecureSocket::create(
        [this](const std::string& host, uint16_t port) -> std::shared_ptr<VODMessagingSocketStream> {
          EXPECT_EQ(host, "push.localhost");
          EXPECT_EQ(port, 5228);
          return stream_;
        });
    socket_->setDelegate(delegate_);
    socket_->connectToHost("push.localhost", 5228, RunLoop::main());
    drain();
  }

  static void drain() { testing::drainMainRunLoop(testing::kDrainWait); }
  void deliver(const std::string& bytes) {
    stream_->deliver(bytes);
    drain();
  }

  std::shared_ptr<testing::ScriptedSocketStream> stream_;
  std::shared_ptr<RecordingSocketDelegate> delegate_;
  std::shared_ptr<VODMessagingSecureSocket> socket_;
};

TEST_F(VODMessagingSecureSocketTest, OpensWritesTheVersionOnceAndConnects) {
  EXPECT_EQ(socket_->state(), VODMessagingSecureSocket::kOpen);
  EXPECT_EQ(delegate_->connects, 1);
  socket_->sendData("ab", 2, std::nullopt);
  socket_->sendData("", 0, std::string("7"));
  EXPECT_EQ(stream_->written, kVersion + pushSocketFrame(2, "ab") + pushSocketFrame(0, ""));
  EXPECT_EQ(delegate_->sent, (std::vector<std::pair<int8_t, std::string>>{{2, "(none)"}, {0, "7"}}));
}

TEST_F(VODMessagingSecureSocketTest, FramesOfOneReadArriveInOrderInOneEvent) {
  deliver(kVersion + pushSocketFrame(8, "ab") + pushSocketFrame(7, "") +
          pushSocketFrame(3, std::string(300, 'z')));
  EXPECT_EQ(delegate_->frames, (std::vector<Frame>{{8, "ab", 1}, {7, "", 1}, {3, std::string(300, 'z'), 1}}));
  EXPECT_EQ(delegate_->disconnects, 0);
}

TEST_F(VODMessagingSecureSocketTest, SplitFrameArrivesOnceAtItsLastByte) {
  std::string whole = pushSocketFrame(8, std::string(200, 'q'));
  deliver(kVersion + whole.substr(0, 1));
  deliver(whole.substr(1, 2)); // the length varint, then nothing of the body
  deliver(whole.substr(3, whole.size() - 4));
  EXPECT_TRUE(delegate_->frames.empty());
  deliver(whole.substr(whole.size() - 1) + pushSocketFrame(1, "n"));
  EXPECT_EQ(delegate_->frames, (std::vector<Frame>{{8, std::string(200, 'q'), 4}, {1, "n", 4}}));
}

TEST_F(VODMessagingSecureSocketTest, CorruptHeaderDisconnects) {
  struct Case {
    const char* name;
    std::string header;
  };
  const Case cases[] = {
      {"tag 128", std::string("\x80\x01", 2)},
      {"tag 255", std::string("\xff\x00", 2)},
      {"length 2^32-1", std::string("\x08\xff\xff\xff\xff\x0f", 6)},
      {"length 2^31", std::string("\x08\x80\x80\x80\x80\x08", 6)},
      {"ten-byte varint", std::string("\x08") + std::string(10, '\x80')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    testing::CapturedLogs logs;
    deliver(kVersion + pushSocketFrame(1, "ok") + c.header + "body");
    EXPECT_EQ(delegate_->frames, (std::vector<Frame>{{1, "ok", 1}})); // the frame before still arrives
    EXPECT_EQ(delegate_->disconnects, 1);
    EXPECT_TRUE(stream_->closed);
    std::vector<std::string> lines = logs.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("Buffer data corrupted.") != std::string::npos;
    }));
  }
}

// TLS 1.3 sends a session ticket after the handshake: the stream turns readable with no application
// byte to read. That is no version byte yet, let alone a wrong one.
TEST_F(VODMessagingSecureSocketTest, AReadableEventWithNothingToReadWaitsForTheVersion) {
  stream_->fire(StreamEvent::kHasBytesAvailable);
  drain();
  EXPECT_EQ(delegate_->disconnects, 0);
  deliver(kVersion + pushSocketFrame(8, "ab"));
  EXPECT_EQ(delegate_->frames, (std::vector<Frame>{{8, "ab", 1}}));
  EXPECT_EQ(delegate_->disconnects, 0);
}

TEST_F(VODMessagingSecureSocketTest, WrongVersionDisconnectsAtTheFirstBytes) {
  testing::CapturedLogs logs;
  deliver("\x29" + pushSocketFrame(1, "x"));
  EXPECT_TRUE(delegate_->frames.empty());
  EXPECT_EQ(delegate_->disconnects, 1);
  std::vector<std::string> lines = logs.lines();
  auto at = [&](const char* code) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& line) { return line.find(code) != std::string::npos; });
  };
  ASSERT_NE(at("I-RCM015010"), lines.end());
  ASSERT_NE(at("I-RCM015004"), lines.end());
  EXPECT_LT(at("I-RCM015010"), at("I-RCM015004"));
  EXPECT_NE(at("Received 41, Expecting 40"), lines.end());
}

TEST_F(VODMessagingSecureSocketTest, BufferGrowsInStepsUpToOneMebibyte) {
  deliver(kVersion + pushSocketFrame(8, std::string(20000, 'g')));
  ASSERT_EQ(delegate_->frames.size(), 1u);
  EXPECT_EQ(delegate_->frames[0].body.size(), 20000u);
  EXPECT_EQ(socket_->inputBufferCapacity(), 32768u);

  // A frame one byte short of 1 MiB fits; one of exactly 1 MiB fills the buffer and disconnects
  // before anything of it is delivered.
  const size_t header = 4; // tag and a three-byte varint
  deliver(pushSocketFrame(8, std::string(1048575 - header, 'a')));
  ASSERT_EQ(delegate_->frames.size(), 2u);
  EXPECT_EQ(socket_->inputBufferCapacity(), 1048576u);
  EXPECT_EQ(delegate_->disconnects, 0);
  deliver(pushSocketFrame(8, std::string(1048576 - header, 'b')));
  EXPECT_EQ(delegate_->frames.size(), 2u);
  EXPECT_EQ(delegate_->disconnects, 1);
}

// The delegate disconnects at a close frame and lets go of the socket: nothing after it in the same
// read is delivered, and the socket lives until the callback has returned.
TEST_F(VODMessagingSecureSocketTest, DisconnectInACallbackEndsTheFrameLoop) {
  delegate_->disconnectOnTag = 4;
  delegate_->owner = std::move(socket_);
  deliver(kVersion + pushSocketFrame(8, "a") + pushSocketFrame(4, "") + pushSocketFrame(8, "after"));
  EXPECT_EQ(delegate_->frames, (std::vector<Frame>{{8, "a", 1}, {4, "", 1}}));
  EXPECT_EQ(delegate_->disconnects, 1);
  EXPECT_EQ(delegate_->owner, nullptr);
}

TEST_F(VODMessagingSecureSocketTest, ShortWriteEndsAtTheNextSpaceEvent) {
  stream_->limitSpace(3);
  socket_->sendData("0123456789", 8, std::string("12"));
  EXPECT_EQ(stream_->written,
            kVersion + pushSocketFrame(8, "0123456789").substr(0, 3)); // the version went at open
  EXPECT_TRUE(delegate_->sent.empty());
  stream_->grantSpace(4);
  drain();
  EXPECT_TRUE(delegate_->sent.empty());
  stream_->grantSpace(100);
  drain();
  EXPECT_EQ(stream_->written, kVersion + pushSocketFrame(8, "0123456789"));
  EXPECT_EQ(delegate_->sent, (std::vector<std::pair<int8_t, std::string>>{{8, "12"}}));
}

TEST_F(VODMessagingSecureSocketTest, DisconnectTwiceTellsTheDelegateOnce) {
  testing::CapturedLogs logs;
  socket_->disconnect();
  socket_->disconnect();
  EXPECT_EQ(delegate_->disconnects, 1);
  EXPECT_EQ(socket_->state(), VODMessagingSecureSocket::kClosed);
  std::vector<std::string> lines = logs.lines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& line) { return line.find("I-RCM015002") != std::string::npos; }),
      1);
  // A socket serves one connection.
  socket_->connectToHost("push.localhost", 5228, RunLoop::main());
  EXPECT_EQ(socket_->state(), VODMessagingSecureSocket::kClosed);
}

TEST(VODMessagingCodedInputStreamTest, VarintLengths) {
  struct Case {
    std::string bytes;
    std::optional<int32_t> length;
    size_t offset;
  };
  const Case cases[] = {
      {std::string("\x00", 1), 0, 1},
      {"\x05", 5, 1},
      {"\xac\x02", 300, 2},
      {"\xff\xff\xff\xff\x07", INT32_MAX, 5},
      {"\xff\xff\xff\xff\x0f", -1, 5},
      {"\x80\x80\x80\x80\x08", INT32_MIN, 5},
      {"\xff\xff\xff\xff\x7f", -1, 5},                     // bits above 31 dropped
      {"\x81\x80\x80\x80\x80\x80\x80\x80\x80\x01", 1, 10}, // five extra bytes skipped
      {std::string(10, '\x80'), std::nullopt, 0},          // no end within ten bytes
      {"\x80", std::nullopt, 0},                           // runs out: wait for more
      {"", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    VODMessagingCodedInputStream input(c.bytes);
    int32_t length = 12345;
    EXPECT_EQ(input.readLength(&length), c.length.has_value());
    if (c.length) {
      EXPECT_EQ(length, *c.length);
    }
    EXPECT_EQ(input.offset(), c.offset);
  }
}

TEST(VODMessagingCodedInputStreamTest, DataIsReadWholeOrNotAtAll) {
  VODMessagingCodedInputStream input("\x08"
                                     "abc");
  int8_t tag = 0;
  ASSERT_TRUE(input.readTag(&tag));
  EXPECT_EQ(tag, 8);
  EXPECT_EQ(input.readDataWithLength(4), std::nullopt);
  EXPECT_EQ(input.offset(), 1u);
  EXPECT_EQ(input.readDataWithLength(3), "abc");
  EXPECT_FALSE(input.readTag(&tag));
}

TEST(VODMessagingPacketTest, DescriptionAndQueueOrder) {
  auto plain = VODMessagingPacket::packetWithTag(8, std::nullopt, "12345");
  auto withId = VODMessagingPacket::packetWithTag(7, std::string("42"), "");
  auto emptyId = VODMessagingPacket::packetWithTag(0, std::string(""), "x");
  EXPECT_EQ(plain->description(), "<Packet: Tag - 8, Length - 5>");
  EXPECT_EQ(withId->description(), "<Packet: Tag - 7, Length - 0>, RmqId - 42");
  EXPECT_EQ(emptyId->description(), "<Packet: Tag - 0, Length - 1>");

  VODMessagingPacketQueue queue;
  EXPECT_EQ(queue.pop(), nullptr);
  queue.push(plain);
  queue.push(withId);
  queue.pushHead(emptyId);
  EXPECT_EQ(queue.count(), 3u);
  EXPECT_EQ(queue.pop(), emptyId);
  EXPECT_EQ(queue.pop(), plain);
  EXPECT_EQ(queue.pop(), withId);
  EXPECT_TRUE(queue.isEmpty());
}

} // namespace
} // namespace vod
