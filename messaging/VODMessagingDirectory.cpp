/*
 * Builds paths below Application Support and tests for or creates directories there, answering
 * file-system failures with false instead of an exception.
 */
#include "messaging/VODMessagingDirectory.h"

#include "messaging/base/VODMessagingLogger.h"
#include "platform/stores/Sandbox.h"

namespace vod {

namespace fs = std::filesystem;

// `relative` must not begin with a slash: joining an absolute path would discard the Application
// Support part.
fs::path VODMessagingPathForApplicationSupportSubDirectory(std::string_view relative) {
  return Sandbox::applicationSupport() / fs::path(relative);
}

bool VODMessagingHasApplicationSupportSubDirectory(std::string_view relative) {
  std::error_code ec;
  return fs::is_directory(VODMessagingPathForApplicationSupportSubDirectory(relative), ec);
}

bool VODMessagingCreateApplicationSupportSubDirectory(std::string_view relative) {
  fs::path path = VODMessagingPathForApplicationSupportSubDirectory(relative);
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  // Judged by the status alone, since a missing path may also set `ec`; create_directories below
  // reports its own result in it.
  if (fs::is_directory(status)) return true;
  if (fs::exists(status)) {
    VOD_RCM_LOG_ERROR(2018, "Found file instead of directory at %@", path.string());
    return false;
  }
  fs::create_directories(path, ec);
  if (ec) {
    VOD_RCM_LOG_ERROR(2017, "Cannot create directory %@, error: %@", path.string(), ec.message());
    return false;
  }
  return true;
}

} // namespace vod
