// Messaging's local directory: "Duzive/RivudizaMessaging" below the app's Application Support
// directory (the sandbox's Library/Application Support). The facade creates it at start; the
// reliable message queue keeps its database in it.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <filesystem>
#include <string_view>

namespace vod {

// The subdirectory of Application Support that belongs to messaging.
inline constexpr const char* kVODMessagingApplicationSupportSubDirectory = "Duzive/RivudizaMessaging";

// +pathForApplicationSupportSubDirectory: the Application Support directory joined with `relative`.
std::filesystem::path VODMessagingPathForApplicationSupportSubDirectory(std::string_view relative);

// +hasApplicationSupportSubDirectory: true only when the path exists and is a directory.
bool VODMessagingHasApplicationSupportSubDirectory(std::string_view relative);

// +createApplicationSupportSubDirectory: true when the directory exists afterwards. A plain file in
// its place answers false with error I-RCM002018; a failed creation with I-RCM002017.
bool VODMessagingCreateApplicationSupportSubDirectory(std::string_view relative);

} // namespace vod
