// An encoder between bytes and text for any alphabet whose size is a power of two (2 to 128
// characters), most significant bit first, with optional padding. The instance ID and signatures
// use its web-safe Base64 form with padding off.
//
// Thread safety: an encoder is a value; const members may be used from any thread.
#pragma once

#include "platform/text/Value.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

class VODInstanceIDStringEncoding {
 public:
  // "A"-"Z", "a"-"z", "0"-"9", "-", "_" with padding character "=" and padding on.
  static VODInstanceIDStringEncoding rfc4648Base64WebsafeStringEncoding();
  // Nullopt for an empty alphabet, a size that is not a power of two in 2..128, a non-ASCII
  // character or one that occurs twice.
  static std::optional<VODInstanceIDStringEncoding> stringEncodingWithString(std::string_view alphabet);

  // Empty input gives "".
  std::string encode(const Bytes& data) const;
  // Nullopt for a character outside the alphabet, an alphabet character after padding, or
  // leftover bits that are not zero.
  std::optional<Bytes> decode(std::string_view text) const;

  bool doPad() const { return doPad_; }
  void setDoPad(bool doPad) { doPad_ = doPad; }
  void setPaddingChar(char c);
  // "<Base%d StringEncoder: %@>"
  std::string description() const;

 private:
  VODInstanceIDStringEncoding() = default;

  std::string charMap_;
  std::array<int32_t, 128> reverseCharMap_{};
  int shift_ = 0;
  int mask_ = 0;
  bool doPad_ = false;
  char paddingChar_ = '=';
  int padLen_ = 0;
};

} // namespace vod
