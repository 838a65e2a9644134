// The analytics client's own files, as the monitor (the lowest floor) already needs them: where a
// preferences suite is kept, and marking a file as not to be backed up.
//
// Thread safety: plain functions.
#pragma once

#include "platform/text/Error.h"

#include <filesystem>
#include <string_view>

namespace vod {

// Marks the file as not to be backed up (excludeFromBackup of platform/stores/Files.h); a file
// system without extended attributes counts as success. False with the error otherwise.
bool VODAExcludePathFromBackup(const std::filesystem::path& path, Error* error);
// Library/Preferences/<name>.plist of the sandbox; empty for an empty name.
std::filesystem::path VODAPreferencesPlistPath(std::string_view name);

} // namespace vod
