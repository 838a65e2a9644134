/*
 * Works on the data folder through POSIX calls, checking what is really on disk instead of relying
 * on the path alone. The folder check and the atomic write report trouble as errors built by
 * backendError, while the small read gives only nullopt. FileDescriptor closes what the read
 * opened on each way out of it.
 */
#include "backend/datafolder/Files.h"

#include "platform/stores/Sandbox.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vod::backend {
namespace {

// `err` is passed in as a value because building the strings here could change errno.
std::string systemMessage(const std::string& what, const std::filesystem::path& path, int err) {
  return what + " " + path.string() + ": " + std::strerror(err);
}

} // namespace

// A negative value, left by a failed open or by release(), closes nothing.
FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Error backendError(std::string message) {
  Dictionary info;
  info.set(kLocalizedDescriptionKey, Value(std::move(message)));
  return Error(kBackendErrorDomain, 1, std::move(info));
}

OptionalError ensurePrivateDirectory(const std::filesystem::path& folder, mode_t mode) {
  std::error_code ec;
  // Missing parents get the process's default mode; only the last folder is held to `mode`.
  if (folder.has_parent_path() && !std::filesystem::exists(folder.parent_path(), ec)) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return backendError("Cannot create " + folder.parent_path().string() + ": " + ec.message());
  }
  // An existing entry is no failure yet: the checks below decide whether it can be used.
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
    return backendError(systemMessage("Cannot create", folder, errno));
  }
  // lstat looks at the entry itself, so a symbolic link shows up as a link and not as its target.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return backendError(systemMessage("Cannot inspect", folder, errno));
  if (S_ISLNK(st.st_mode)) return backendError(folder.string() + " is a symbolic link; refusing to use it.");
  if (!S_ISDIR(st.st_mode)) return backendError(folder.string() + " is not a directory.");
  if (st.st_uid != ::geteuid()) return backendError(folder.string() + " belongs to another user.");
  // mkdir's mode is narrowed by the umask and an older folder may have another one, so both are
  // set here. An existing 0755 folder with `mode` 0700 is changed to 0700.
  if ((st.st_mode & 07777) != mode && ::chmod(folder.c_str(), mode) != 0) {
    return backendError(systemMessage("Cannot set the mode of", folder, errno));
  }
  return std::nullopt;
}

// The `vod::` in the call is needed: the bare name would find this function first and call itself.
OptionalError writeFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  // The platform's atomic replace, reported in the backend's own error domain.
  if (OptionalError error = vod::writeFileAtomically(path, data, static_cast<unsigned>(mode))) {
    return backendError(error->localizedDescription());
  }
  return std::nullopt;
}

std::optional<std::string> readSmallFile(const std::filesystem::path& path, size_t maxBytes) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  // The open descriptor is inspected, not the path, so the checks and the reads concern the same
  // file.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > maxBytes) {
    return std::nullopt;
  }
  std::string data;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
    // The file can grow after fstat, so the limit is checked again; exactly `maxBytes` bytes still
    // pass.
    if (data.size() > maxBytes) return std::nullopt;
  }
  return data;
}

} // namespace vod::backend
