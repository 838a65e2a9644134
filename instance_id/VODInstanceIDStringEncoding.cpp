/*
 * Converts bytes to text and back with an alphabet whose size is a power of two, so that each
 * character carries a fixed number of bits. The factory builds the lookup tables, which encode and
 * decode then only read. Both directions shift bits through a small buffer and take out whole
 * groups as they fill.
 */
#include "instance_id/VODInstanceIDStringEncoding.h"

#include <numeric>

namespace vod {

VODInstanceIDStringEncoding VODInstanceIDStringEncoding::rfc4648Base64WebsafeStringEncoding() {
  // The dereference needs no check: these are 64 distinct ASCII characters, which pass every test
  // in stringEncodingWithString.
  VODInstanceIDStringEncoding encoding =
      *stringEncodingWithString("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
  encoding.setPaddingChar('=');
  encoding.setDoPad(true);
  return encoding;
}

std::optional<VODInstanceIDStringEncoding>
VODInstanceIDStringEncoding::stringEncodingWithString(std::string_view alphabet) {
  size_t length = alphabet.size();
  // A power of two shares no bit with the number below it: 64 & 63 is 0, while 48 & 47 is 32 and
  // is refused.
  if (length < 2 || length > 128 || (length & (length - 1)) != 0) return std::nullopt;
  VODInstanceIDStringEncoding encoding;
  encoding.charMap_ = std::string(alphabet);
  encoding.reverseCharMap_.fill(-1);
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(alphabet[i]);
    if (c >= 128 || encoding.reverseCharMap_[c] != -1) return std::nullopt;
    encoding.reverseCharMap_[c] = static_cast<int32_t>(i);
  }
  while ((size_t{1} << encoding.shift_) < length) ++encoding.shift_;
  // For 64 characters the shift is 6, the mask 63 and the padding group lcm(6, 8) / 6 = 4
  // characters; for 32 they are 5, 31 and 8.
  encoding.mask_ = (1 << encoding.shift_) - 1;
  encoding.padLen_ = std::lcm(encoding.shift_, 8) / encoding.shift_;
  return encoding;
}

void VODInstanceIDStringEncoding::setPaddingChar(char c) {
  paddingChar_ = c;
  unsigned char u = static_cast<unsigned char>(c);
  // In the reverse map -2 marks padding and -1 a character outside the alphabet. This overwrites
  // the entry, so a padding character taken from the alphabet could no longer be decoded as data.
  if (u < 128) reverseCharMap_[u] = -2;
}

std::string VODInstanceIDStringEncoding::encode(const Bytes& data) const {
  if (data.empty()) return "";
  // Both divisions round up. One byte 0x4D needs (8 + 5) / 6 = 2 characters, padded to 4: "TQ=="
  // in web-safe Base64.
  size_t outLength = (data.size() * 8 + shift_ - 1) / shift_;
  if (doPad_) outLength = (outLength + padLen_ - 1) / padLen_ * padLen_;
  std::string out;
  out.reserve(outLength);
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t byte : data) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= shift_) {
      bits -= shift_;
      out += charMap_[(buffer >> bits) & mask_];
    }
    buffer &= (1u << bits) - 1;
  }
  if (bits > 0) out += charMap_[(buffer << (shift_ - bits)) & mask_];
  while (out.size() < outLength) out += paddingChar_;
  return out;
}

std::optional<Bytes> VODInstanceIDStringEncoding::decode(std::string_view text) const {
  Bytes out;
  out.reserve(text.size() * shift_ / 8);
  uint32_t buffer = 0;
  int bits = 0;
  bool paddingSeen = false;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 128) return std::nullopt; // not ASCII
    int32_t value = reverseCharMap_[c];
    if (value == -2) {
      paddingSeen = true;
      continue;
    }
    // Once padding has begun, only more padding may follow. Its amount is not checked, so "TQ" and
    // "TQ==" both decode to 0x4D.
    if (value < 0 || paddingSeen) return std::nullopt;
    buffer = (buffer << shift_) | static_cast<uint32_t>(value);
    bits += shift_;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(buffer >> bits));
      buffer &= (1u << bits) - 1;
    }
  }
  // "TR==" fails here: R is 17, which leaves a 1 in the four unused bits.
  if (buffer != 0) return std::nullopt; // leftover bits must be zero
  return out;
}

std::string VODInstanceIDStringEncoding::description() const {
  return "<Base" + std::to_string(1 << shift_) + " StringEncoder: " + charMap_ + ">";
}

} // namespace vod
