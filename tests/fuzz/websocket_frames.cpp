// The websocket client's frame reader, over loopback: a raw peer completes the upgrade, writes the
// input's bytes as the server's side of the connection and ends it in order. Whatever the bytes,
// every message the client reports is valid UTF-8 text or data within the size limit, the socket
// ends exactly once, and nothing crashes.
#include "database/transport/websocket/FSRWebSocket.h"
#include "platform/text/Strings.h"
#include "platform/threads/DispatchQueue.h"
#include "tests/database/transport/TransportTestSupport.h"
#include "tests/fuzz/FuzzCheck.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace vod;

// Small, so that inputs reach the message size limit.
constexpr uint64_t kMaxMessageSize = 4096;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testing::RawPeer* peer = new testing::RawPeer(); // one listener for the whole run
  auto delegate = std::make_shared<testing::RecordingDelegate>();
  auto socket =
      testing::makeSocket("ws://127.0.0.1:" + std::to_string(peer->port()) + "/.ws?v=5&ns=fuzz", delegate);
  socket->setMaxMessageSize(kMaxMessageSize);
  socket->open();
  std::string request = peer->acceptUpgrade();
  FUZZ_CHECK(!request.empty());
  peer->answer(request);
  FUZZ_CHECK(delegate->waitForOpen());

  peer->write(std::string(reinterpret_cast<const char*>(data), size));
  peer->finish();
  FUZZ_CHECK(delegate->waitForEnd());
  // Whatever was still on its way to the delegate has arrived once its queue has run dry.
  socket->delegateDispatchQueue()->sync([] {});
  FUZZ_CHECK(delegate->endReports() == 1);

  size_t messages = 0;
  while (std::optional<Value> message = delegate->nextMessage()) {
    ++messages;
    FUZZ_CHECK(message->isString() || message->isData());
    if (message->isString()) {
      FUZZ_CHECK(isValidUtf8(message->asString()));
      FUZZ_CHECK(message->asString().size() <= kMaxMessageSize);
    } else {
      FUZZ_CHECK(message->asData().size() <= kMaxMessageSize);
    }
  }
  FUZZ_CHECK(messages <= size);
  return 0;
}
