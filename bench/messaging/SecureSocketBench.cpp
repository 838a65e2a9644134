// Decoding incoming frames through the push socket (framing, then each body parsed as a data message
// stanza, as the connection does) beside a plain loop over the same bytes in the same run: a varint
// length and ParseFromArray per frame. Two shapes: 1 MiB of 64-byte frames arriving in one read,
// and 4 KiB frames arriving in chunks of random size.
#include "core/clearlog/VODClearlogWriter.h"
#include "messaging/socket/VODMessagingDtalk.h"
#include "messaging/socket/VODMessagingSecureSocket.h"
#include "platform/threads/RunLoop.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <random>
#include <string>
#include <vector>

namespace vod {
namespace {

using namespace std::chrono_literals;

// A stream whose incoming bytes the benchmark hands out, one event per chunk.
class FeedStream : public VODMessagingSocketStream {
 public:
  void setEventHandler(std::function<void(StreamEvent)> handler) override { handler_ = std::move(handler); }
  void open() override {
    handler_(StreamEvent::kOpenCompleted);
    handler_(StreamEvent::kHasSpaceAvailable);
  }
  void close() override {}
  long read(uint8_t* buffer, size_t size) override {
    size_t count = std::min(size, incoming_.size() - at_);
    std::copy_n(incoming_.data() + at_, count, buffer);
    at_ += count;
    return static_cast<long>(count);
  }
  long write(const uint8_t*, size_t size) override { return static_cast<long>(size); }
  bool hasBytesAvailable() const override { return at_ < incoming_.size(); }
  bool hasSpaceAvailable() const override { return true; }
  void deliver(std::string bytes) {
    incoming_ = std::move(bytes);
    at_ = 0;
    handler_(StreamEvent::kHasBytesAvailable);
  }

 private:
  std::function<void(StreamEvent)> handler_;
  std::string incoming_;
  size_t at_ = 0;
};

class ParsingDelegate : public VODMessagingSecureSocketDelegate {
 public:
  void secureSocketDidReceiveData(VODMessagingSecureSocket&, const std::string& data, int8_t) override {
    if (stanza.ParseFromString(data)) ++parsed;
  }
  void secureSocketDidSendProtoWithTag(VODMessagingSecureSocket&, int8_t,
                                       const std::optional<std::string>&) override {}
  void secureSocketDidConnect(VODMessagingSecureSocket&) override {}
  void didDisconnectWithSecureSocket(VODMessagingSecureSocket&) override { disconnected = true; }
  DtalkDataMessageStanza stanza;
  size_t parsed = 0;
  bool disconnected = false;
};

void drain() {
  bool done = false;
  RunLoop::main().post([&] { done = true; });
  RunLoop::main().runUntil([&] { return done; }, 60s);
}

std::string frameWithBody(const std::string& body) {
  std::string frame(1, '\x08');
  std::vector<uint8_t> length;
  VODClearlogAppendVarint(body.size(), length);
  frame.append(length.begin(), length.end());
  return frame + body;
}

// `count` frames of exactly `frameSize` bytes each (tag, length and a data message stanza).
std::string frames(size_t frameSize, size_t count) {
  DtalkDataMessageStanza stanza;
  stanza.set_from("sender");
  stanza.set_category("com.example.app");
  stanza.set_persistent_id("0:1");
  std::string frame;
  for (size_t raw = frameSize / 2; frame.size() != frameSize;) {
    stanza.set_raw_data(std::string(raw, 'r'));
    frame = frameWithBody(stanza.SerializeAsString());
    raw = raw + frameSize - frame.size();
  }
  std::string all;
  all.reserve(frame.size() * count);
  for (size_t i = 0; i < count; ++i) all += frame;
  return all;
}

// Chunks of random size (1 to 8192 bytes), the same for every run.
std::vector<std::string> randomChunks(const std::string& bytes) {
  std::mt19937 random(7);
  std::vector<std::string> chunks;
  for (size_t at = 0; at < bytes.size();) {
    size_t size = std::min<size_t>(1 + random() % 8192, bytes.size() - at);
    chunks.push_back(bytes.substr(at, size));
    at += size;
  }
  return chunks;
}

void socketDecode(benchmark::State& state, const std::vector<std::string>& chunks, size_t expected) {
  // This thread is the main run loop's: what is called directly here runs as a turn of that loop.
  RunLoop::Scope onMainRunLoop(RunLoop::main());
  for (auto _ : state) {
    state.PauseTiming();
    auto stream = std::make_shared<FeedStream>();
    auto delegate = std::make_shared<ParsingDelegate>();
    auto socket = VODMessagingSecureSocket::create([&](const std::string&, uint16_t) { return stream; });
    socket->setDelegate(delegate);
    socket->connectToHost("push.localhost", 5228, RunLoop::main());
    drain();
    stream->deliver(std::string(1, '\x28'));
    drain();
    state.ResumeTiming();
    for (const std::string& chunk : chunks) {
      stream->deliver(chunk);
      drain();
    }
    if (delegate->parsed != expected || delegate->disconnected) state.SkipWithError("frames lost");
  }
}

// The baseline: a varint length and ParseFromArray per frame, over the whole buffer at once.
void plainDecode(benchmark::State& state, const std::string& bytes, size_t expected) {
  DtalkDataMessageStanza stanza;
  for (auto _ : state) {
    size_t parsed = 0;
    const auto* at = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto* end = at + bytes.size();
    while (at < end) {
      ++at; // tag
      uint32_t length = 0;
      for (int shift = 0; at < end && shift < 35; shift += 7) {
        uint8_t byte = *at++;
        length |= static_cast<uint32_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) break;
      }
      if (stanza.ParseFromArray(at, static_cast<int>(length))) ++parsed;
      at += length;
    }
    if (parsed != expected) state.SkipWithError("frames lost");
  }
}

const size_t kSmallCount = 1048576 / 64;
const size_t kLargeCount = 256;

void BM_SecureSocket_OneMebibyteOf64ByteFramesInOneRead(benchmark::State& state) {
  socketDecode(state, {frames(64, kSmallCount)}, kSmallCount);
  state.SetBytesProcessed(state.iterations() * 1048576);
}
void BM_PlainLoop_OneMebibyteOf64ByteFrames(benchmark::State& state) {
  plainDecode(state, frames(64, kSmallCount), kSmallCount);
  state.SetBytesProcessed(state.iterations() * 1048576);
}
void BM_SecureSocket_4KiBFramesInRandomChunks(benchmark::State& state) {
  socketDecode(state, randomChunks(frames(4096, kLargeCount)), kLargeCount);
  state.SetBytesProcessed(state.iterations() * 4096 * kLargeCount);
}
void BM_PlainLoop_4KiBFrames(benchmark::State& state) {
  plainDecode(state, frames(4096, kLargeCount), kLargeCount);
  state.SetBytesProcessed(state.iterations() * 4096 * kLargeCount);
}

BENCHMARK(BM_SecureSocket_OneMebibyteOf64ByteFramesInOneRead);
BENCHMARK(BM_PlainLoop_OneMebibyteOf64ByteFrames);
BENCHMARK(BM_SecureSocket_4KiBFramesInRandomChunks);
BENCHMARK(BM_PlainLoop_4KiBFrames);

} // namespace
} // namespace vod
