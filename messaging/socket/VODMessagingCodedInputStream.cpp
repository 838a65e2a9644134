/*
 * Reads a frame's tag, varint length and body in turn, moving the cursor only when a read
 * succeeds, so a short read can be repeated.
 */
#include "messaging/socket/VODMessagingCodedInputStream.h"

namespace vod {

bool VODMessagingCodedInputStream::readTag(int8_t* tag) {
  if (offset_ >= data_.size()) return false;
  *tag = static_cast<int8_t>(static_cast<uint8_t>(data_[offset_++]));
  return true;
}

VODMessagingCodedInputStream::LengthRead VODMessagingCodedInputStream::readLengthChecked(int32_t* length) {
  size_t at = offset_;
  uint32_t value = 0;
  // The bytes 0xAC 0x02 give 44 + (2 << 7) = 300.
  for (int i = 0; i < 10; ++i) {
    if (at >= data_.size()) return LengthRead::kNeedMoreBytes;
    uint8_t byte = static_cast<uint8_t>(data_[at++]);
    if (i < 5) value |= static_cast<uint32_t>(byte & 0x7f) << (7 * i); // the fifth adds bits 28-31
    if (byte < 0x80) {
      *length = static_cast<int32_t>(value);
      offset_ = at;
      return LengthRead::kRead;
    }
  }
  return LengthRead::kMalformed;
}

std::optional<std::string> VODMessagingCodedInputStream::readDataWithLength(uint32_t length) {
  // offset_ never passes the end, so the subtraction cannot wrap.
  if (data_.size() - offset_ < length) return std::nullopt;
  std::string bytes(data_.substr(offset_, length));
  offset_ += length;
  return bytes;
}

} // namespace vod
