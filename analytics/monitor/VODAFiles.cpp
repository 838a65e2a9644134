#include "analytics/monitor/VODAFiles.h"

#include "platform/stores/Sandbox.h"
#include "platform/text/Value.h"

#include <cerrno>
#include <string>
#include <sys/xattr.h>
#include <system_error>

namespace vod {
namespace {

// The extended attribute that marks a file as not to be backed up.
constexpr const char* kExcludeFromBackupAttribute = "user.duzive.exclude_from_backup";

} // namespace

bool VODAExcludePathFromBackup(const std::filesystem::path& path, Error* error) {
  const char yes = '1';
  if (::setxattr(path.c_str(), kExcludeFromBackupAttribute, &yes, 1, 0) == 0) return true;
  int code = errno;
  if (code == ENOTSUP) return true; // no extended attributes here: nothing backs the file up either
  if (error != nullptr) {
    *error = Error("NSPOSIXErrorDomain", code,
                   Dictionary{{kLocalizedDescriptionKey, Value(std::generic_category().message(code))}});
  }
  return false;
}

std::filesystem::path VODAPreferencesPlistPath(std::string_view name) {
  if (name.empty()) return {};
  return Sandbox::preferences() / (std::string(name) + ".plist");
}

} // namespace vod
