// Small helpers of the analytics client: MD5 digests and the 64-bit fingerprint taken from them,
// URL query strings (building one, and parsing deep-link arguments), lengths and copies counted in
// Unicode code points, and random 64-bit numbers.
//
// Strings are UTF-8. Nothing here keeps state.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include "platform/crypto/Crypto.h"
#include "platform/text/Value.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

// The 16-byte MD5 digest of `data`.
Bytes voda_MD5Data(ByteView data);

// The last min(n, 8) bytes of `data` read as one unsigned big-endian number (zero-extended on the
// left), returned as a signed 64-bit value; 0 for no bytes.
int64_t voda_64LeastSignificantBits(ByteView data);

// The fingerprint of `data`: digest bytes 8 to 15 of its MD5 as a big-endian number.
int64_t voda_64LSBMD5(ByteView data);

// The MD5 of the text's bytes as 32 lower-case hex digits; nullopt when `text` is not UTF-8.
std::optional<std::string> voda_MD5String(std::string_view text);

// The value's text ("%@": a string as it is, a number in decimal) percent-escaped for a query:
// space, "%", control characters, non-ASCII text (as its UTF-8 bytes) and the like become "%XX";
// letters, digits and URL punctuation such as "&", "=", "+" and "/" stay as they are.
std::string VODAEscapedQueryComponent(const Value& value);

// "key=value" per entry, both escaped by VODAEscapedQueryComponent, joined by "&" in the
// dictionary's order; "" for an empty dictionary. A value holding "&" or "=" keeps them, so such a
// query cannot be read back unambiguously.
std::string voda_queryString(const Dictionary& dictionary);

// "+" to space, then percent escapes decoded; nullopt for a malformed escape or bytes that are not
// UTF-8.
std::optional<std::string> voda_stringByUnescapingFromURLArgument(std::string_view argument);

// Parses "a=1&b&c=x+y%20z" into string keys and values: pieces split at "&", empty pieces skipped,
// the first "=" of a piece splits key from value (no "=": the value is ""), both unescaped (a
// failure gives ""); the first occurrence of a key wins.
Dictionary voda_dictionaryWithHttpArgumentsString(std::string_view arguments);

// The number of Unicode code points of `text` (a character outside the Basic Multilingual Plane
// counts once).
size_t voda_UTF32Length(std::string_view text);

// Writes the code points of `text` as little-endian UTF-32 into `buffer`, from the start, whole
// code points only, at most `maxBytes` bytes. The number written is not reported: size the buffer
// from voda_UTF32Length.
void voda_getUTF32Bytes(std::string_view text, uint8_t* buffer, size_t maxBytes);

class VODANumericUtil {
 public:
  // 8 bytes of the secure random source as a native-order integer. When the source fails, the
  // monitor logs level 4, code 26004 "Unable to generate random integer" and 0 is returned.
  static int64_t randomInt64();
  // A uniform number in [0, bound) from the secure random source; 0 for a bound of 0 or 1, and
  // when the source fails.
  static uint32_t randomUniform(uint32_t bound);

  VODANumericUtil() = delete;
};

} // namespace vod
