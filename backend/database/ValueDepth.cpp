/*
 * Walks a value recursively, spending one level on each container, and stops at the first leaf
 * found too deep.
 */
#include "backend/database/ValueDepth.h"

namespace vod::backend {

bool nestsDeeperThan(const Value& value, size_t levels) {
  if (value.isArray()) {
    // An empty array has no leaf; returning here also keeps levels - 1 from wrapping.
    if (levels == 0) return !value.asArray().empty();
    for (const Value& child : value.asArray()) {
      if (nestsDeeperThan(child, levels - 1)) return true;
    }
    return false;
  }
  if (!value.isDictionary()) return false;
  for (const auto& [key, child] : value.asDictionary()) {
    if (key == ".value") {
      if (nestsDeeperThan(child, levels)) return true;
    } else if (key != ".priority" && (levels == 0 || nestsDeeperThan(child, levels - 1))) {
      return true;
    }
  }
  return false;
}

} // namespace vod::backend
