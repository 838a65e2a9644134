// The push socket's frame reader over bytes from the server, arriving in chunks: the first input
// byte picks the chunk size (1 to 256 bytes), the rest is what the server sends after its version
// byte. Reading never crashes; every delivered frame is the next tag, length and body of the
// input, with a tag below 128 and a body under 1 MiB; each body is then parsed as its tag's
// message, as the connection does.
#include "messaging/socket/VODMessagingDtalk.h"
#include "messaging/socket/VODMessagingSecureSocket.h"
#include "messaging/socket/VODMessagingUtilities.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/messaging/socket/ScriptedSocketStream.h"

#include <memory>
#include <string>

namespace {

class CheckingDelegate : public vod::VODMessagingSecureSocketDelegate {
 public:
  explicit CheckingDelegate(std::string input) : input_(std::move(input)) {}

  void secureSocketDidReceiveData(vod::VODMessagingSecureSocket&, const std::string& data,
                                  int8_t tag) override {
    FUZZ_CHECK(tag >= 0);
    FUZZ_CHECK(data.size() < vod::VODMessagingSecureSocket::kInputBufferLimit);
    // The next frame of the input: its tag byte, a length varint (of any encoding), then this body.
    FUZZ_CHECK(consumed_ < input_.size() && input_[consumed_] == static_cast<char>(tag));
    size_t at = consumed_ + 1;
    while (at < input_.size() && static_cast<uint8_t>(input_[at]) >= 0x80) ++at;
    FUZZ_CHECK(at < input_.size());
    FUZZ_CHECK(input_.compare(at + 1, data.size(), data) == 0);
    consumed_ = at + 1 + data.size();
    if (const vod::DtalkMessage* prototype = vod::VODMessagingClassForTag(tag)) {
      std::unique_ptr<vod::DtalkMessage> message(prototype->New());
      if (message->ParseFromString(data)) {
        FUZZ_CHECK(vod::VODMessagingTagForProto(*message) == tag);
        (void)vod::VODMessagingPersistentIdOfProto(*message);
        (void)vod::VODMessagingLastStreamIdOfProto(*message);
      }
    }
  }
  void secureSocketDidSendProtoWithTag(vod::VODMessagingSecureSocket&, int8_t,
                                       const std::optional<std::string>&) override {}
  void secureSocketDidConnect(vod::VODMessagingSecureSocket&) override {}
  void didDisconnectWithSecureSocket(vod::VODMessagingSecureSocket&) override { ++disconnects; }

  int disconnects = 0;

 private:
  std::string input_;
  size_t consumed_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // This thread is the main run loop's: what is called directly here runs as a turn of that loop.
  vod::RunLoop::Scope onMainRunLoop(vod::RunLoop::main());
  if (size == 0) return 0;
  size_t chunk = 1 + data[0];
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto stream = std::make_shared<vod::testing::ScriptedSocketStream>();
  auto delegate = std::make_shared<CheckingDelegate>(input);
  auto socket = vod::VODMessagingSecureSocket::create([&](const std::string&, uint16_t) { return stream; });
  socket->setDelegate(delegate);
  socket->connectToHost("push.localhost", 5228, vod::RunLoop::main());
  vod::testing::drainMainRunLoop(vod::testing::kDrainWait);
  stream->deliver(std::string(1, '\x28'));
  vod::testing::drainMainRunLoop(vod::testing::kDrainWait);
  for (size_t at = 0; at < input.size() && socket->state() == vod::VODMessagingSecureSocket::kOpen;
       at += chunk) {
    stream->deliver(input.substr(at, chunk));
    vod::testing::drainMainRunLoop(vod::testing::kDrainWait);
  }
  FUZZ_CHECK(delegate->disconnects <= 1);
  return 0;
}
