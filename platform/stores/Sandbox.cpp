/*
 * Decides where the app's data lives, creates the folders on demand, and replaces files whole. The
 * root is worked out again on each request from the explicit setting or the environment, so a
 * change shows in the next path returned. Folder accessors pass through one helper that appends
 * their parts and makes the directories, while the two path-only accessors stop before that step.
 * One mutex guards the chosen root and the bundle identifier, and is released before directories
 * are made. The atomic writer uses none of this state and works on any path.
 */
#include "platform/stores/Sandbox.h"

#include "platform/stores/ProcessInfo.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vod {
namespace {

std::mutex gMutex;
// Empty means that no root was set and the environment decides.
std::filesystem::path gRoot;           // guarded by gMutex
std::string gBundleIdentifier = "vod"; // guarded by gMutex

std::filesystem::path homeFolder() {
  if (std::optional<std::string> home = ProcessInfo::environment("HOME"); home && !home->empty())
    return *home;
  // getpwuid answers from static storage. The only caller holds gMutex, so calls from here do not
  // overlap, and the folder is copied into the returned path.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return std::filesystem::temp_directory_path();
}

std::filesystem::path resolvedRoot() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gRoot.empty()) return gRoot;
  if (std::optional<std::string> home = ProcessInfo::environment("VOD_HOME"); home && !home->empty())
    return std::filesystem::absolute(*home);
  // A relative value is passed over and the home folder is used. With "/data" and the identifier
  // "vod" the root is /data/vod; VOD_HOME, in contrast, is taken without the identifier.
  if (std::optional<std::string> xdg = ProcessInfo::environment("XDG_DATA_HOME");
      xdg && xdg->starts_with('/')) {
    return std::filesystem::path(*xdg) / gBundleIdentifier;
  }
  return homeFolder() / ".local" / "share" / gBundleIdentifier;
}

// Creates `path` and its missing parents with mode 0700.
void makeFolders(const std::filesystem::path& path) {
  // Grows one component at a time: /a/b tries "/", "/a", then "/a/b". Components that exist give
  // EEXIST and are passed over; another error ends the walk unreported, and folder() still returns
  // the path.
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

std::filesystem::path folder(std::initializer_list<const char*> parts) {
  std::filesystem::path path = resolvedRoot();
  for (const char* part : parts) path /= part;
  makeFolders(path);
  return path;
}

Error posixError(const std::filesystem::path& path, int err, const char* what) {
  Dictionary info;
  info.set(kLocalizedDescriptionKey,
           Value(std::string(what) + " " + path.string() + ": " + std::strerror(err)));
  info.set("NSFilePath", Value(path.string()));
  return Error("NSPOSIXErrorDomain", err, std::move(info));
}

} // namespace

void Sandbox::setRoot(const std::filesystem::path& root) {
  // Resolved against the working directory of this moment, so a later chdir does not move the
  // root. An empty path must stay empty, as resolvedRoot() reads that as unset.
  std::filesystem::path absolute = root.empty() ? root : std::filesystem::absolute(root).lexically_normal();
  std::lock_guard<std::mutex> lock(gMutex);
  gRoot = std::move(absolute);
}

void Sandbox::setBundleIdentifier(std::string bundleIdentifier) {
  std::lock_guard<std::mutex> lock(gMutex);
  gBundleIdentifier = std::move(bundleIdentifier);
}

std::string Sandbox::bundleIdentifier() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gBundleIdentifier;
}

std::filesystem::path Sandbox::root() {
  return folder({});
}
std::filesystem::path Sandbox::documents() {
  return folder({"Documents"});
}
std::filesystem::path Sandbox::caches() {
  return folder({"Library", "Caches"});
}
std::filesystem::path Sandbox::applicationSupport() {
  return folder({"Library", "Application Support"});
}
std::filesystem::path Sandbox::preferences() {
  return folder({"Library", "Preferences"});
}
std::filesystem::path Sandbox::rootPath() {
  return resolvedRoot();
}
std::filesystem::path Sandbox::preferencesPath() {
  return resolvedRoot() / "Library" / "Preferences";
}
std::filesystem::path Sandbox::tmp() {
  return folder({"tmp"});
}
std::filesystem::path Sandbox::keychains() {
  return folder({"Library", "Keychains"});
}

std::filesystem::path Sandbox::makeTemporaryRoot() {
  // mkdtemp writes the chosen name over the six X's, so the string must be writable and afterwards
  // holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "vod-sandbox-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    throw Exception(kInternalInconsistencyException,
                    std::string("Cannot make a temporary folder: ") + std::strerror(errno));
  }
  return pattern;
}

OptionalError writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                                  FolderSync folderSync) {
  std::filesystem::path folderPath = path.parent_path();
  // A bare file name has no parent. The temporary file must share the target's folder, because
  // rename cannot cross file systems.
  if (folderPath.empty()) folderPath = ".";
  // For /d/prefs this gives a name such as /d/.prefs.a1B2c3.
  std::string temp = (folderPath / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return posixError(path, errno, "Cannot create a file beside");
  // The error number is taken as an argument, before close and unlink can overwrite errno.
  auto failWith = [&](int err, const char* what) {
    ::close(fd);
    ::unlink(temp.c_str());
    return posixError(path, err, what);
  };
  // mkostemp creates the file with 0600. Setting the mode on the descriptor ignores the umask, and
  // doing it before the first write means the contents never sit under another mode.
  if (::fchmod(fd, mode) != 0) return failWith(errno, "Cannot set the mode of");
  const char* p = bytes.data();
  size_t left = bytes.size();
  // write may take only part of the bytes, so the loop goes on from where it stopped. Empty input
  // skips it and leaves an empty file.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith(errno, "Cannot write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Must come before the rename; otherwise a crash could leave the final name on data that never
  // reached the disk.
  if (::fsync(fd) != 0) return failWith(errno, "Cannot sync");
  // failWith is not used from here on, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return posixError(path, err, "Cannot close");
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return posixError(path, err, "Cannot replace");
  }
  if (folderSync == FolderSync::kRenameOnly) return std::nullopt;
  // The rename is a change to the folder, so the folder itself is synced to make it last.
  int dirFd = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return std::nullopt;
}

} // namespace vod
