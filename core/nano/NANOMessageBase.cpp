/*
 * Builds the records that message objects adopt, by creating, copying or decoding them, and later
 * encodes and frees them through the type's table.
 */
#include "core/nano/NANOMessageBase.h"

#include "core/nano/NANOCodec.h"

namespace vod {

NANOMessage::~NANOMessage() {
  NANOFreeMessageInfo(type_, info_);
}

std::optional<std::vector<uint8_t>> NANOMessage::protoBuffer() const {
  return NANOEncodeMessageToBytes(type_, info_);
}

NANOMessageInfo* NANOMessage::recordFromMessageInfo(const NANOMessageType& type,
                                                    const NANOMessageInfo* info) {
  if (info == nullptr) return NANONewMessageInfo(type);
  // Compares pointers, not text, so an equal name stored at another address is refused.
  if (info->messageName != type.name) return nullptr;
  NANOMessageInfo* copy = nullptr;
  if (!NANOCopyMessageInfo(type, &copy, info)) return nullptr;
  return copy;
}

NANOMessageInfo* NANOMessage::recordFromBuffer(const NANOMessageType& type, std::span<const uint8_t> data) {
  NANOMessageInfo* record = NANONewMessageInfo(type);
  if (record == nullptr) return nullptr;
  if (!NANODecodeMessage(type, data.data(), data.size(), record)) {
    // A failed decode leaves a partly filled record that no object will adopt.
    NANOFreeMessageInfo(type, record);
    return nullptr;
  }
  return record;
}

} // namespace vod
