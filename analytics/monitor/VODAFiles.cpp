/*
 * Wraps the backup exclusion in a bool with an optional error output, and builds the path of a
 * preferences file in the sandbox.
 */
#include "analytics/monitor/VODAFiles.h"

#include "platform/stores/Files.h"
#include "platform/stores/Sandbox.h"
#include "platform/text/Value.h"

#include <string>

namespace vod {

bool VODAExcludePathFromBackup(const std::filesystem::path& path, Error* error) {
  OptionalError failure = excludeFromBackup(path);
  if (!failure) return true;
  // A caller may pass null when only the result matters.
  if (error != nullptr) *error = std::move(*failure);
  return false;
}

std::filesystem::path VODAPreferencesPlistPath(std::string_view name) {
  if (name.empty()) return {};
  return Sandbox::preferences() / (std::string(name) + ".plist");
}

} // namespace vod
