// String measures and comparisons. Strings are UTF-8 in memory; where the system counts or
// orders by UTF-16 code units, these compute that from the UTF-8 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

// The whole of `text` as a base-10 integer (an optional leading '-', digits only); nullopt otherwise.
std::optional<int64_t> parseWholeNumber(std::string_view text);

// True when `s` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view s);
// The number of leading bytes below 0x80 (plain ASCII) in data[0, size).
size_t asciiPrefixLength(const char* data, size_t size);

// Number of UTF-16 code units of the UTF-8 text (a character above U+FFFF counts 2).
// REQUIRES: valid UTF-8 (invalid bytes count one unit each).
size_t utf16Length(std::string_view s);

// Compares by UTF-16 code units, as a platform string compare does: -1, 0 or 1. This differs from
// byte order only for characters above U+FFFF against U+E000..U+FFFF.
int compareUtf16(std::string_view a, std::string_view b);

// Splits into pieces of at most `maxUnits` UTF-16 code units each, never cutting a surrogate pair
// (a piece may then be one unit short). REQUIRES: maxUnits >= 2.
std::vector<std::string> splitUtf16(std::string_view s, size_t maxUnits);

// Converts between UTF-8 and UTF-16. Invalid input becomes U+FFFD.
std::u16string toUtf16(std::string_view s);
std::string fromUtf16(std::u16string_view s);

// Number of Unicode code points of the UTF-8 text; the code points themselves. An invalid byte
// counts (and converts to U+FFFD) one each, as in utf16Length.
size_t utf32Length(std::string_view s);
std::u32string toUtf32(std::string_view s);
// Appends the UTF-8 form of one code point. REQUIRES: a scalar value (not a surrogate, at most
// U+10FFFF).
void appendUtf8(std::string& out, char32_t cp);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, char separator);
std::string toLower(std::string_view s); // ASCII only
// Whether the two are equal with ASCII letters compared regardless of case (header names, schemes,
// host names); other bytes must match exactly.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);
// The value of one hex digit of either case (0..15), or -1 for any other character.
int hexDigitValue(char c);
std::string trim(std::string_view s); // ASCII white space
// A token (or other secret) as log lines show it: its first 6 bytes and "..." ("" stays "").
std::string secretPrefixForLog(std::string_view secret);

// Copies `size` bytes (at most 32) from `from` to `to` in at most two overlapping moves of one
// width, reading and writing nothing outside them: no call for the short keys and texts copied by
// the thousand. Inline, as the point is to take no call.
inline void copyShortBytes(void* to, const void* from, size_t size) {
  auto* out = static_cast<unsigned char*>(to);
  const auto* in = static_cast<const unsigned char*>(from);
  auto two = [&]<size_t kWidth>() {
    unsigned char first[kWidth], last[kWidth];
    std::memcpy(first, in, kWidth);
    std::memcpy(last, in + size - kWidth, kWidth);
    std::memcpy(out, first, kWidth);
    std::memcpy(out + size - kWidth, last, kWidth);
  };
  if (size >= 16) {
    two.template operator()<16>();
  } else if (size >= 8) {
    two.template operator()<8>();
  } else if (size >= 4) {
    two.template operator()<4>();
  } else {
    for (size_t i = 0; i < size; ++i) out[i] = in[i];
  }
}

} // namespace vod
