// How deeply a plain value nests, for the database's limit on the depth of stored data.
//
// Threading: a pure function.
#pragma once

#include "platform/text/Value.h"

#include <cstddef>

namespace vod::backend {

// Whether `value` has a leaf more than `levels` containers down (a scalar is 0 levels deep, {"a":1}
// and [1] are 1). A ".value" child (a value written with its priority) adds no level. Stops
// looking once the answer is known, so a very deep value costs no more than `levels` levels.
bool nestsDeeperThan(const Value& value, size_t levels);

} // namespace vod::backend
