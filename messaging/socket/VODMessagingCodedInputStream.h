// VODMessagingCodedInputStream: a read cursor over one byte buffer, reading a frame's header (a tag
// byte and a varint length) and its body. It does not own the bytes: they must outlive the stream.
//
// Thread safety: none; used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

class VODMessagingCodedInputStream {
 public:
  explicit VODMessagingCodedInputStream(std::string_view data) : data_(data) {}

  // One byte as a signed 8-bit tag; false when no byte is left.
  bool readTag(int8_t* tag);
  // A 32-bit varint, low group first: a fifth byte gives bits 28-31, up to five more bytes are
  // skipped until one ends the value, and ten bytes without an end fail. false (without advancing)
  // when the bytes run out first or the varint is malformed.
  bool readLength(int32_t* length) { return readLengthChecked(length) == LengthRead::kRead; }
  // The same, telling a varint that needs more bytes from one that can never end (ten bytes without
  // an end): the second is a corrupt frame, not a short read.
  enum class LengthRead { kRead, kNeedMoreBytes, kMalformed };
  LengthRead readLengthChecked(int32_t* length);
  // A copy of the next `length` bytes, advancing past them; nullopt (without advancing) when fewer
  // remain.
  std::optional<std::string> readDataWithLength(uint32_t length);

  size_t offset() const { return offset_; }

 private:
  std::string_view data_;
  size_t offset_ = 0;
};

} // namespace vod
