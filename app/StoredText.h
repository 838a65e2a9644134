// The texts the screens keep in the user defaults between screens (the signed-in user's e-mail,
// the open task's id, ...), read back the one way every screen reads them.
//
// Thread safety: as UserDefaults (safe from any thread); the screens call it on the main queue.
#pragma once

#include "platform/stores/UserDefaults.h"
#include "platform/text/Value.h"

#include <optional>
#include <string>
#include <string_view>

namespace vod::app {

// The text stored under `key`; std::nullopt when nothing is, or something that is not a text.
inline std::optional<std::string> storedTextIfAny(const UserDefaults& defaults, std::string_view key) {
  Value value = defaults.objectForKey(key);
  if (!value.isString()) return std::nullopt;
  return value.asString();
}

// The text stored under `key`, or "" (nothing stored, or not a text).
inline std::string storedText(const UserDefaults& defaults, std::string_view key) {
  return storedTextIfAny(defaults, key).value_or("");
}

} // namespace vod::app
