// Digests, HMAC, secure random bytes and the text encodings of bytes (base64, web-safe base64,
// hex).
//
// Thread safety: every function may be called from any number of threads at once.
#pragma once

#include "platform/Value.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

// A read-only view of bytes; made from text or from Bytes without copying.
class ByteView {
 public:
  ByteView(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  ByteView(const Bytes& bytes) : data_(bytes.data()), size_(bytes.size()) {}
  ByteView(std::string_view text)
      : data_(reinterpret_cast<const uint8_t*>(text.data())), size_(text.size()) {}
  ByteView(const std::string& text) : ByteView(std::string_view(text)) {}
  ByteView(const char* text) : ByteView(std::string_view(text)) {}

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

Bytes sha1(ByteView data); // 20 bytes
// The same digest into the caller's 20 bytes, without allocating (for hot paths).
void sha1(ByteView data, uint8_t (&out)[20]);
Bytes sha256(ByteView data); // 32 bytes
Bytes md5(ByteView data);    // 16 bytes; for checksums only, never for security
Bytes hmacSha1(ByteView key, ByteView data);
Bytes hmacSha256(ByteView key, ByteView data);

// `count` bytes from the system's secure random generator. Raises NSInternalInconsistencyException
// when the generator fails (it is never weakened to a non-secure source).
Bytes randomBytes(size_t count);

// Standard base64 (RFC 4648 section 4) with '=' padding.
std::string base64Encode(ByteView data);
// Appends the same text to `out`.
void appendBase64Encode(ByteView data, std::string& out);
// Decodes standard base64; padding may be left out. Nullopt for any other character (white space
// included), a wrong length or non-zero unused bits.
std::optional<Bytes> base64Decode(std::string_view text);

// Web-safe base64 (RFC 4648 section 5: '-' and '_'), with or without '=' padding.
std::string webSafeBase64Encode(ByteView data, bool padded = true);
// Decodes web-safe base64, padded or not; nullopt as for base64Decode.
std::optional<Bytes> webSafeBase64Decode(std::string_view text);

// Lower-case hex, two digits per byte.
std::string hexEncode(ByteView data);
// Decodes hex of either case; nullopt for an odd length or another character.
std::optional<Bytes> hexDecode(std::string_view text);

} // namespace vod
