#include "platform/text/Utf8Stream.h"

#include "platform/text/Strings.h"

#include <string_view>
#include <unicode/utf8.h>

namespace vod {

std::optional<size_t> validUtf8PrefixLength(const uint8_t* data, size_t size) {
  // A plain ASCII run is valid as it stands and cuts no character: decode only what follows it.
  size_t ascii = asciiPrefixLength(reinterpret_cast<const char*>(data), size);
  if (ascii > 0) {
    std::optional<size_t> rest = validUtf8PrefixLength(data + ascii, size - ascii);
    if (!rest) return std::nullopt;
    return ascii + *rest;
  }
  if (size == 0) return size_t{0};
  int32_t length = static_cast<int32_t>(size);
  int32_t i = 0;
  int32_t sequenceStart = 0;
  UChar32 c = 0;
  // Decode until the end or the first bad sequence. (A NUL character is decoded like any other.)
  while (i < length) {
    sequenceStart = i;
    U8_NEXT(data, i, length, c);
    if (c < 0) break;
  }
  size_t validSize = size;
  if (c < 0) {
    uint8_t lead = data[sequenceStart];
    int trail;
    if (lead >= 0xC0 && lead <= 0xDF) {
      trail = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trail = 2;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      trail = 3;
    } else if (lead >= 0xF8 && lead <= 0xFB) {
      trail = 4;
    } else if (lead >= 0xFC && lead <= 0xFD) {
      trail = 5;
    } else {
      return std::nullopt; // not a lead byte
    }
    // The whole sequence would fit in the data: it is simply wrong.
    if (static_cast<size_t>(sequenceStart) + static_cast<size_t>(trail) < size) return std::nullopt;
    for (size_t j = static_cast<size_t>(sequenceStart) + 1; j < size; ++j) {
      if ((data[j] & 0xC0) != 0x80) return std::nullopt;
    }
    validSize = static_cast<size_t>(sequenceStart);
  }
  if (!isValidUtf8(std::string_view(reinterpret_cast<const char*>(data), validSize))) return std::nullopt;
  return validSize;
}

} // namespace vod
