/*
 * Turns payloads into outgoing websocket frames: the header is written first, its size decides
 * where the four key bytes and the payload go, and the payload is masked in place once it has been
 * copied there.
 */
#include "database/transport/websocket/FSRFrame.h"

#include <cstring>

namespace vod {

size_t FSRWriteFrameHeader(uint8_t* out, uint8_t opcode, uint64_t payloadLength) {
  out[0] = static_cast<uint8_t>(0x80 | (opcode & 0x0F));
  if (payloadLength <= 125) {
    out[1] = static_cast<uint8_t>(0x80 | payloadLength);
    return 2;
  }
  // The extended length goes most significant byte first: 300 (0x012C) gives the marker 126, then
  // 0x01 and 0x2C.
  if (payloadLength <= 0xFFFF) {
    out[1] = 0x80 | 126;
    out[2] = static_cast<uint8_t>(payloadLength >> 8);
    out[3] = static_cast<uint8_t>(payloadLength);
    return 4;
  }
  out[1] = 0x80 | 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(payloadLength >> (8 * (7 - i)));
  return 10;
}

void FSRMaskBytes(uint8_t* data, size_t size, const uint8_t key[4], uint64_t& keyOffset) {
  size_t i = 0;
  unsigned start = static_cast<unsigned>(keyOffset & 3);
  // Byte by byte until the key lines up again, then eight bytes at a time.
  while (i < size && ((start + i) & 3) != 0) {
    data[i] ^= key[(start + i) & 3];
    ++i;
  }
  uint8_t pattern[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  uint64_t word;
  std::memcpy(&word, pattern, 8);
  // Whenever this loop runs, start + i is a multiple of 4, so the pattern begins at key[0] and
  // steps of eight keep it lined up.
  for (; i + 8 <= size; i += 8) {
    uint64_t chunk;
    std::memcpy(&chunk, data + i, 8);
    chunk ^= word;
    std::memcpy(data + i, &chunk, 8);
  }
  for (; i < size; ++i) data[i] ^= key[(start + i) & 3];
  keyOffset += size;
}

Bytes FSRBuildFrame(uint8_t opcode, const uint8_t* payload, size_t size, const uint8_t key[4]) {
  // Room for the longest header, trimmed below: a 5-byte payload keeps 2 + 4 + 5 = 11 of 19 bytes.
  Bytes frame(size + kFSRMaxFrameHeaderSize);
  size_t header = FSRWriteFrameHeader(frame.data(), opcode, size);
  std::memcpy(frame.data() + header, key, 4);
  if (size > 0) std::memcpy(frame.data() + header + 4, payload, size);
  uint64_t offset = 0;
  FSRMaskBytes(frame.data() + header + 4, size, key, offset);
  frame.resize(header + 4 + size);
  return frame;
}

} // namespace vod
