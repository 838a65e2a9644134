// Whole numbers read from outside input (server messages, files), range-checked before they become
// integers, so an out-of-range double never reaches a conversion whose result is undefined.
//
// Thread safety: pure functions.
#pragma once

#include "platform/text/Value.h"

#include <cstdint>
#include <optional>

namespace vod {

// `d` as an int64 when it is finite, whole and within int64 range; nullopt otherwise.
std::optional<int64_t> exactInt64(double d);

// The number as an int64 when it is a whole number within int64 range: an Int, a UInt up to
// INT64_MAX, or a Double as above. nullopt for anything else (a bool and a string included).
std::optional<int64_t> exactInt64(const Value& value);

} // namespace vod
