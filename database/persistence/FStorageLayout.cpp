#include "database/persistence/FStorageLayout.h"

#include "platform/Json.h"
#include "platform/Strings.h"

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

bool FStorageLayout::appendSerializedPrimitive(const Value& value, std::string& out) {
  char number[32];
  switch (value.type()) {
  case Value::Type::Bool:
    out.append(value.asBool() ? "true" : "false");
    return true;
  case Value::Type::Int: {
    auto end = std::to_chars(number, number + sizeof number, value.asInt64()).ptr;
    out.append(number, end);
    return true;
  }
  case Value::Type::UInt: {
    auto end = std::to_chars(number, number + sizeof number, value.asUInt64()).ptr;
    out.append(number, end);
    return true;
  }
  case Value::Type::String: {
    // Printable ASCII without quote or backslash is its own JSON text between quotes.
    const std::string& text = value.asString();
    bool plain = true;
    for (char c : text) {
      if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
        plain = false;
        break;
      }
    }
    if (plain) {
      out.reserve(out.size() + text.size() + 2);
      out.push_back('"');
      out.append(text);
      out.push_back('"');
      return true;
    }
    break;
  }
  default:
    break;
  }
  std::optional<std::string> bytes = serializePrimitive(value);
  if (!bytes) return false;
  out.append(*bytes);
  return true;
}

namespace {

// The common leaves read without the full JSON reader: true, false, plain integers and strings
// without escapes. nullopt sends everything else to the reader.
std::optional<Value> readSimpleLeaf(std::string_view data) {
  if (data.empty()) return std::nullopt;
  if (data == "true") return Value(true);
  if (data == "false") return Value(false);
  if (data.size() >= 2 && data.front() == '"' && data.back() == '"') {
    std::string_view body = data.substr(1, data.size() - 2);
    for (char c : body) {
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    }
    if (!isValidUtf8(body)) return std::nullopt;
    return Value(std::string(body));
  }
  std::string_view digits = data.front() == '-' ? data.substr(1) : data;
  if (digits.empty() || digits.size() > 18 || (digits[0] == '0' && digits.size() > 1)) return std::nullopt;
  int64_t number = 0;
  auto [end, error] = std::from_chars(data.data(), data.data() + data.size(), number);
  if (error != std::errc() || end != data.data() + data.size()) return std::nullopt;
  return Value(number);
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
