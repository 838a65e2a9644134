// The client's protocol-buffer decoder: the first byte picks the message type, the rest is the
// encoded message. Decoding never crashes; a decoded message encodes, and that encoding decodes
// and encodes to the same bytes.
#include "core/nano/ClearlogMessages.h"
#include "core/nano/DiagnosticsMessages.h"
#include "tests/fuzz/FuzzCheck.h"

#include <span>

namespace {

template <class Message> void roundTrip(std::span<const uint8_t> bytes) {
  auto message = Message::initWithBuffer(bytes);
  if (!message) return;
  auto encoded = message->protoBuffer();
  FUZZ_CHECK(encoded.has_value());
  auto again = Message::initWithBuffer(*encoded);
  FUZZ_CHECK(again != nullptr);
  auto reencoded = again->protoBuffer();
  FUZZ_CHECK(reencoded.has_value());
  FUZZ_CHECK(*reencoded == *encoded);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> bytes(data + 1, size - 1);
  switch (data[0] % 6) {
  case 0:
    roundTrip<vod::CLRPBLogRequest>(bytes);
    break;
  case 1:
    roundTrip<vod::CLRPBLogEvent>(bytes);
    break;
  case 2:
    roundTrip<vod::CLRPBClientInfo>(bytes);
    break;
  case 3:
    roundTrip<vod::CLRPBIosClientInfo>(bytes);
    break;
  case 4:
    roundTrip<vod::VODPBICoreConfiguration>(bytes);
    break;
  default:
    roundTrip<vod::VODPBErrorInfo>(bytes);
    break;
  }
  return 0;
}
