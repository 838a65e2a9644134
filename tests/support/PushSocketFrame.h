// The push socket's framing as the tests of both its ends write it: a tag byte, the body's length
// as a varint, the body. Header-only, shared by every suite.
#pragma once

#include <cstdint>
#include <string>

namespace vod::testing {

// One frame: tag, varint length, body.
inline std::string pushSocketFrame(int tag, const std::string& body) {
  std::string out(1, static_cast<char>(tag));
  uint32_t length = static_cast<uint32_t>(body.size());
  do {
    uint8_t byte = length & 0x7f;
    length >>= 7;
    out.push_back(static_cast<char>(length ? byte | 0x80 : byte));
  } while (length);
  return out + body;
}

} // namespace vod::testing
