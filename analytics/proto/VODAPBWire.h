// Protocol-buffer wire pieces for writing measurement messages' bytes directly, where building a
// nano message for them would cost more than the work itself (the events of a bundle). They follow
// the rules of the messages' codec (VODAPBMessages.h): a varint is the value's 64 bits, so a
// negative int64 takes ten bytes; a double is its eight bytes, little-endian; a string or message
// is its length as a varint followed by its bytes.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vod::pbwire {

enum WireType : uint8_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

inline size_t varintSize(uint64_t value) {
  size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

inline void appendVarint(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

inline uint64_t key(uint32_t tag, WireType type) {
  return (uint64_t{tag} << 3) | type;
}

inline void appendFixed64(std::vector<uint8_t>& out, uint64_t bits) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

inline void appendBytes(std::vector<uint8_t>& out, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

// The bytes a length-delimited field of `size` bytes takes, key and length included.
inline size_t lengthDelimitedSize(uint32_t tag, size_t size) {
  return varintSize(key(tag, kLengthDelimited)) + varintSize(size) + size;
}

inline void appendLengthDelimited(std::vector<uint8_t>& out, uint32_t tag, const void* data, size_t size) {
  appendVarint(out, key(tag, kLengthDelimited));
  appendVarint(out, size);
  appendBytes(out, data, size);
}

} // namespace vod::pbwire
