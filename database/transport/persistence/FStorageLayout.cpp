#include "database/transport/persistence/FStorageLayout.h"

#include <cmath>

#include "platform/Json.h"

namespace vod {

std::string FStorageLayout::writeKey(uint64_t writeId) { return std::to_string(writeId); }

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

std::optional<Value> FStorageLayout::deserializePrimitive(std::string_view data) {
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

}  // namespace vod
