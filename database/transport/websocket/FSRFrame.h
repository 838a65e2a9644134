// The byte layout of websocket frames as this client writes them, and the masking of payloads.
//
// Pure functions; safe on any thread.
#pragma once

#include "platform/text/Value.h"

#include <cstddef>
#include <cstdint>

namespace vod {

// Opcodes.
inline constexpr uint8_t kFSROpCodeContinue = 0x0;
inline constexpr uint8_t kFSROpCodeText = 0x1;
inline constexpr uint8_t kFSROpCodeBinary = 0x2;
inline constexpr uint8_t kFSROpCodeClose = 0x8;
inline constexpr uint8_t kFSROpCodePing = 0x9;
inline constexpr uint8_t kFSROpCodePong = 0xA;

// The longest header a client frame can have (10 bytes of header, 4 of masking key).
inline constexpr size_t kFSRMaxFrameHeaderSize = 14;

// True for the control opcodes 8, 9 and 10.
inline bool FSRIsControlOpCode(uint8_t opcode) {
  return opcode == 8 || opcode == 9 || opcode == 10;
}

// Writes into `out` the header of one final, masked frame with `opcode` and a payload of
// `payloadLength` bytes, without the masking key: 2 bytes up to 125, 4 bytes up to 65535, 10
// above. Returns the header size. REQUIRES: `out` holds at least 10 bytes.
size_t FSRWriteFrameHeader(uint8_t* out, uint8_t opcode, uint64_t payloadLength);

// XORs each byte with key[(keyOffset + i) mod 4] and advances keyOffset by `size`: masks and
// unmasks alike.
void FSRMaskBytes(uint8_t* data, size_t size, const uint8_t key[4], uint64_t& keyOffset);

// One complete client frame: header, `key`, and the payload masked with it.
Bytes FSRBuildFrame(uint8_t opcode, const uint8_t* payload, size_t size, const uint8_t key[4]);

} // namespace vod
