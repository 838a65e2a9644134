/*
 * Measures, compares, splits and converts UTF-8 text, and adds small ASCII helpers for case,
 * trimming, splitting and number parsing. The Unicode routines walk the bytes through one strict
 * decoder that reports a malformed sequence as length 0. Validation stops there, while the
 * counters, the splitter and the converters treat that one byte as a character of its own and move
 * on by one, so their loops go forward on bad input too. The functions keep no state between
 * calls, and all results are returned by value or appended to the caller's string.
 */
#include "platform/text/Strings.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace vod {

namespace {

// Decodes one code point starting at s[i]; returns its length in bytes, or 0 when malformed.
size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t n;
  // Smallest code point that needs this many bytes. A lower result is an overlong form: C0 80
  // decodes to 0, which is below 0x80 and is refused.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    // A continuation byte with no lead (0x80 to 0xBF), or 0xF8 and above.
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed. This test must come before the
  // loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<uint8_t>(s[i + k]);
    // cp already holds a partial value here, so callers must look at the returned length before
    // using it.
    if ((b & 0xC0) != 0x80) return 0;
    // Each trail byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

} // namespace

size_t asciiPrefixLength(const char* data, size_t size) {
  size_t i = 0;
  // Eight bytes at a time while no byte has its high bit set.
  for (; i + 8 <= size; i += 8) {
    // Copied rather than read through a cast pointer, since data + i need not be aligned for a
    // 64-bit load.
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    // On a hit, i stays at the start of this word and the byte loop below finds the exact
    // position.
    if (word & 0x8080808080808080ull) break;
  }
  while (i < size && static_cast<uint8_t>(data[i]) < 0x80) ++i;
  return i;
}

bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      // The byte just tested is ASCII, so this returns at least 1 and the loop advances.
      i += asciiPrefixLength(s.data() + i, s.size() - i);
      continue;
    }
    char32_t cp;
    size_t n = decodeUtf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

size_t utf16Length(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      ++units;
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = decodeUtf8(s, i, cp);
    if (n == 0) {
      ++units;
      ++i;
    } else {
      units += cp > 0xFFFF ? 2 : 1;
      i += n;
    }
  }
  return units;
}

// Finds the first differing byte and decodes the character around it in both strings. U+FFFD
// against U+10000 returns 1: the bytes EF and F0 would put U+FFFD first, but its unit 0xFFFD is
// above the lead surrogate 0xD800.
int compareUtf16(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t n = a.size() < b.size() ? a.size() : b.size();
  while (i < n && a[i] == b[i]) ++i;
  // One string is a prefix of the other, so the shorter sorts first. Past this point both a[i] and
  // b[i] exist.
  if (i == a.size() || i == b.size()) {
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
  }
  // Back up to the start of the differing code point.
  while (i > 0 && (static_cast<uint8_t>(a[i]) & 0xC0) == 0x80) --i;
  char32_t ca = 0, cb = 0;
  size_t la = decodeUtf8(a, i, ca);
  size_t lb = decodeUtf8(b, i, cb);
  // A malformed sequence has no code point, so its first byte's value stands in for it.
  if (la == 0) ca = static_cast<uint8_t>(a[i]);
  if (lb == 0) cb = static_cast<uint8_t>(b[i]);
  // The first UTF-16 unit of each: a supplementary character starts with a high surrogate.
  auto firstUnit = [](char32_t c) -> uint32_t { return c > 0xFFFF ? 0xD800 + ((c - 0x10000) >> 10) : c; };
  uint32_t ua = firstUnit(ca), ub = firstUnit(cb);
  if (ua != ub) return ua < ub ? -1 : 1;
  // Same lead unit: both supplementary; the trail units order as the code points do.
  return ca < cb ? -1 : (ca > cb ? 1 : 0);
}

std::optional<int64_t> parseWholeNumber(std::string_view text) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it can't use, so "12x" ends early and is refused. It
  // takes no leading '+', and it reports a value outside int64_t as an error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Cuts before the character that would overflow the piece. With maxUnits 2, an "a", a character
// above U+FFFF and a "b" become three pieces: 1 + 2 exceeds 2, then 2 + 1 does.
std::vector<std::string> splitUtf16(std::string_view s, size_t maxUnits) {
  std::vector<std::string> pieces;
  size_t start = 0, units = 0, i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t n = decodeUtf8(s, i, cp);
    size_t w = 1;
    if (n == 0) {
      n = 1;
    } else if (cp > 0xFFFF) {
      w = 2;
    }
    if (units + w > maxUnits) {
      pieces.emplace_back(s.substr(start, i - start));
      start = i;
      units = 0;
    }
    units += w;
    i += n;
  }
  // Empty input gives one empty piece, so the result always has at least one element.
  if (start < s.size() || pieces.empty()) pieces.emplace_back(s.substr(start));
  return pieces;
}

std::u16string toUtf16(std::string_view s) {
  std::u16string out;
  // Enough for any input: no character takes more UTF-16 units than it has UTF-8 bytes.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decodeUtf8(s, i, cp);
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    if (cp > 0xFFFF) {
      // U+1F600 leaves 0xF600; its top ten bits 0x3D give D83D and its low ten bits 0x200 give
      // DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

std::string fromUtf16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // The bound is tested before s[i + 1] is read. A high surrogate at the end of the text, or
    // without a low one after it, falls to the next branch and becomes U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    appendUtf8(out, cp);
  }
  return out;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool startsWith(std::string_view s, std::string_view prefix) {
  // substr shortens itself to what is there, so text shorter than the prefix just compares
  // unequal.
  return s.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the unsigned subtraction would wrap for a suffix longer than
  // the text.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<std::string> split(std::string_view s, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the last byte so that the end closes a piece like a separator does: "a,,b"
  // gives "a", "", "b", a trailing separator adds an empty piece, and empty input gives one empty
  // piece.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == separator) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte characters are all 0x80 or above, so they pass through unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string secretPrefixForLog(std::string_view secret) {
  if (secret.empty()) return std::string();
  return std::string(secret.substr(0, std::min<size_t>(secret.size(), 6))) + "...";
}

size_t utf32Length(std::string_view s) {
  size_t points = 0;
  // points goes up once per pass, whether the pass consumed a whole character or one malformed
  // byte.
  for (size_t i = 0; i < s.size(); ++points) {
    char32_t cp;
    size_t n = static_cast<uint8_t>(s[i]) < 0x80 ? 1 : decodeUtf8(s, i, cp);
    i += n == 0 ? 1 : n;
  }
  return points;
}

std::u32string toUtf32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decodeUtf8(s, i, cp);
    if (n == 0) {
      out.push_back(U'\uFFFD');
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

} // namespace vod
