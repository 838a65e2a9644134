#include "database/persistence/FStorageLayout.h"

#include "platform/text/Json.h"
#include "platform/text/Strings.h"

#include <charconv>
#include <cmath>

namespace vod {

std::string FStorageLayout::writeKey(uint64_t writeId) {
  return std::to_string(writeId);
}

std::string FStorageLayout::serverCacheKey(const FPath& path) {
  return std::string(kFServerCachePrefix) + path.toStringWithTrailingSlash();
}

std::string FStorageLayout::trackedQueryKey(uint64_t queryId) {
  return std::string(kFTrackedQueriesPrefix) + std::to_string(queryId);
}

std::string FStorageLayout::trackedQueryKeysPrefix(uint64_t queryId) {
  return std::string(kFTrackedQueryKeysPrefix) + std::to_string(queryId) + "/";
}

std::string FStorageLayout::trackedQueryKeysKey(uint64_t queryId, std::string_view key) {
  return trackedQueryKeysPrefix(queryId).append(key);
}

std::optional<std::string> FStorageLayout::serializePrimitive(const Value& value) {
  if (!value.isString() && !value.isNumber() && !value.isBool()) return std::nullopt;
  // The compact JSON text of the value alone is the one-element array's text without its brackets.
  Result<std::string> text = writeJson(value);
  if (!text.ok()) return std::nullopt;
  return text.value();
}

bool FStorageLayout::appendSerializedString(std::string_view text, std::string& out) {
  // Text without quote, backslash or control characters is its own JSON text between quotes (JSON
  // writes non-ASCII UTF-8 as it is); anything else takes the JSON writer's escapes.
  bool ascii = true;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '"' || c == '\\') {
      std::optional<std::string> bytes = serializePrimitive(Value(text));
      if (!bytes) return false;
      out.append(*bytes);
      return true;
    }
    if (byte > 0x7E) ascii = false;
  }
  if (!ascii && !isValidUtf8(text)) return false;
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  out.append(text);
  out.push_back('"');
  return true;
}

bool FStorageLayout::appendSerializedPrimitive(const Value& value, std::string& out) {
  // Numbers as the JSON writer writes them (std::to_chars, doubles in their shortest form).
  char number[32];
  char* end = nullptr;
  switch (value.type()) {
  case Value::Type::Bool:
    out.append(value.asBool() ? "true" : "false");
    return true;
  case Value::Type::Int:
    end = std::to_chars(number, number + sizeof number, value.asInt64()).ptr;
    break;
  case Value::Type::UInt:
    end = std::to_chars(number, number + sizeof number, value.asUInt64()).ptr;
    break;
  case Value::Type::Double:
    if (!std::isfinite(value.asDouble())) return false;
    end = std::to_chars(number, number + sizeof number, value.asDouble()).ptr;
    break;
  case Value::Type::String:
    return appendSerializedString(value.asString(), out);
  default:
    return false;
  }
  out.append(number, end);
  return true;
}

std::optional<std::string_view> FStorageLayout::unescapedStoredString(std::string_view data) {
  if (data.size() < 2 || data.front() != '"' || data.back() != '"') return std::nullopt;
  std::string_view body = data.substr(1, data.size() - 2);
  for (char c : body) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  }
  if (!isValidUtf8(body)) return std::nullopt;
  return body;
}

namespace {

// The common leaves read without the full JSON reader: true, false, numbers and strings without
// escapes. nullopt sends everything else to the reader.
std::optional<Value> readSimpleLeaf(std::string_view data) {
  if (data.empty()) return std::nullopt;
  if (data == "true") return Value(true);
  if (data == "false") return Value(false);
  if (data.front() == '"') {
    std::optional<std::string_view> text = FStorageLayout::unescapedStoredString(data);
    if (!text) return std::nullopt;
    return Value(std::string(*text));
  }
  std::string_view digits = data.front() == '-' ? data.substr(1) : data;
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return std::nullopt;
  if (digits.size() <= 18 && (digits[0] != '0' || digits.size() == 1)) {
    int64_t number = 0;
    auto [end, error] = std::from_chars(data.data(), data.data() + data.size(), number);
    if (error == std::errc() && end == data.data() + data.size()) return Value(number);
  }
  // Fractions, exponents and long integers, read as the JSON reader reads numbers.
  std::optional<Value> number = parseJsonNumber(data);
  if (!number) return std::nullopt;
  return FStorageLayout::fixDoubleParsing(*number);
}

} // namespace

std::optional<Value> FStorageLayout::deserializePrimitive(std::string_view data) {
  if (std::optional<Value> simple = readSimpleLeaf(data)) return simple;
  Result<Value> parsed = parseJson(data, JsonReadOptions{.allowFragments = true});
  if (!parsed.ok()) return std::nullopt;
  const Value& value = parsed.value();
  if (!value.isString() && !value.isNumber() && !value.isBool()) return std::nullopt;
  return fixDoubleParsing(value);
}

Value FStorageLayout::fixDoubleParsing(const Value& value) {
  if (!value.isDouble()) return value;
  double d = value.asDouble();
  // Only doubles inside the int64 range can equal their truncation; the check also keeps the
  // conversion below defined.
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    int64_t truncated = static_cast<int64_t>(d);
    if (static_cast<double>(truncated) == d) return Value(truncated);
  }
  return value;
}

} // namespace vod
