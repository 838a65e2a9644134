/*
 * Narrows doubles and parsed values to int64 by testing the range before each cast; the Value
 * overload settles stored integers itself and passes a Double on to the other overload.
 */
#include "platform/text/NumberRange.h"

#include <cmath>

namespace vod {

std::optional<int64_t> exactInt64(double d) {
  // -2^63 is exact as a double; 2^63 is the first double above INT64_MAX.
  if (!std::isfinite(d) || d != std::floor(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<int64_t>(d);
}

std::optional<int64_t> exactInt64(const Value& value) {
  switch (value.type()) {
  case Value::Type::Int:
    return value.asInt64();
  case Value::Type::UInt:
    // INT64_MAX itself still passes; 9223372036854775808 is the first UInt refused.
    if (value.asUInt64() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(value.asUInt64());
  case Value::Type::Double:
    return exactInt64(value.asDouble());
  default:
    return std::nullopt;
  }
}

} // namespace vod
