/*
 * Provides hashing, URL query, code point and random number helpers that mostly stand alone. The
 * fingerprint runs the MD5 digest through voda_64LeastSignificantBits, the query builder escapes
 * keys and values with one function, and the query parser unescapes both with another. Text that
 * cannot be decoded is nullopt from the single-string function but "" in the parsed dictionary.
 */
#include "analytics/model/VODAUtilities.h"

#include "analytics/monitor/VODALog.h"
#include "analytics/monitor/VODAMonitoringSampledData.h"
#include "platform/network/Url.h"
#include "platform/text/Strings.h"

#include <cerrno>
#include <cstring>

namespace vod {

Bytes voda_MD5Data(ByteView data) {
  return md5(data);
}

int64_t voda_64LeastSignificantBits(ByteView data) {
  size_t n = data.size();
  // For a 16-byte digest this starts at byte 8. Input of 8 bytes or fewer is read whole: the bytes
  // 01 02 give 258.
  size_t start = n > 8 ? n - 8 : 0;
  uint64_t value = 0;
  for (size_t i = start; i < n; ++i) value = (value << 8) | data.data()[i];
  // The sum is built unsigned so the shifts never involve a sign; a set top bit makes the result
  // negative here.
  return static_cast<int64_t>(value);
}

int64_t voda_64LSBMD5(ByteView data) {
  Bytes digest = voda_MD5Data(data);
  return voda_64LeastSignificantBits(ByteView(digest));
}

std::optional<std::string> voda_MD5String(std::string_view text) {
  if (!isValidUtf8(text)) return std::nullopt;
  return hexEncode(md5(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

std::string VODAEscapedQueryComponent(const Value& value) {
  std::string text;
  if (value.isString()) {
    text = value.asString();
  } else if (value.isInteger()) {
    // Unsigned values are read separately because those above the int64_t maximum have no signed
    // equivalent.
    text = value.type() == Value::Type::UInt ? std::to_string(value.asUInt64())
                                             : std::to_string(value.asInt64());
  } else {
    text = value.description();
  }
  // The query set leaves letters, digits and URL punctuation ("&", "=", "+", "/", "?"...) alone and
  // escapes everything else, non-ASCII bytes included.
  return percentEncode(text, UrlCharacterSet::kQuery);
}

std::string voda_queryString(const Dictionary& dictionary) {
  std::string query;
  for (const auto& [key, value] : dictionary) {
    // Testing the text works as a first-entry check because each entry adds at least "=", even
    // with an empty key.
    if (!query.empty()) query += '&';
    query += VODAEscapedQueryComponent(Value(key));
    query += '=';
    query += VODAEscapedQueryComponent(value);
  }
  return query;
}

std::optional<std::string> voda_stringByUnescapingFromURLArgument(std::string_view argument) {
  // An escaped plus survives as a plus: "a%2Bb+c" decodes to "a+b c".
  auto decoded = percentDecode(argument, /*plusAsSpace=*/true);
  if (!decoded || !isValidUtf8(*decoded)) return std::nullopt;
  return decoded;
}

Dictionary voda_dictionaryWithHttpArgumentsString(std::string_view arguments) {
  Dictionary result;
  std::vector<std::string> pieces = split(arguments, '&');
  // Visited backwards, so the first occurrence of a key is stored last and wins.
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
    if (piece->empty()) continue;
    std::string_view text = *piece;
    size_t equals = text.find('=');
    std::string_view rawKey = equals == std::string_view::npos ? text : text.substr(0, equals);
    std::string_view rawValue =
        equals == std::string_view::npos ? std::string_view() : text.substr(equals + 1);
    // Keys that fail to decode all become "" and so share one entry, where again the earliest
    // piece wins.
    std::string key = voda_stringByUnescapingFromURLArgument(rawKey).value_or("");
    std::string value = voda_stringByUnescapingFromURLArgument(rawValue).value_or("");
    result.set(std::move(key), Value(std::move(value)));
  }
  return result;
}

size_t voda_UTF32Length(std::string_view text) {
  return utf32Length(text);
}

void voda_getUTF32Bytes(std::string_view text, uint8_t* buffer, size_t maxBytes) {
  if (buffer == nullptr) return;
  std::u32string points = toUtf32(text);
  // The division drops a partial code point: 10 bytes have room for two, and the last 2 bytes stay
  // untouched. No terminator is written.
  size_t room = maxBytes / 4;
  for (size_t i = 0; i < points.size() && i < room; ++i) {
    uint32_t cp = points[i];
    // Shifting out single bytes gives the same layout on any host: U+1F600 is written as 00 F6 01
    // 00.
    buffer[4 * i] = static_cast<uint8_t>(cp);
    buffer[4 * i + 1] = static_cast<uint8_t>(cp >> 8);
    buffer[4 * i + 2] = static_cast<uint8_t>(cp >> 16);
    buffer[4 * i + 3] = static_cast<uint8_t>(cp >> 24);
  }
}

int64_t VODANumericUtil::randomInt64() {
  int64_t value = 0;
  try {
    Bytes bytes = randomBytes(sizeof value);
    std::memcpy(&value, bytes.data(), sizeof value);
  } catch (const Exception&) {
    // errno is read first in the handler, before another call can overwrite it. `value` still
    // holds its initial 0, which a caller cannot tell from a drawn 0.
    std::string reason = std::strerror(errno);
    VODALog(4, 26004, "Unable to generate random integer", VODAMonitorContext(reason));
  }
  return value;
}

uint32_t VODANumericUtil::randomUniform(uint32_t bound) {
  return VODAMonitoringSampledData::secureRandomBelow(bound);
}

} // namespace vod
