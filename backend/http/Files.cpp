/*
 * Creates and checks private folders, replaces and reads small files, and opens file ranges as
 * response bodies. Folder and write failures come back as errors of the backend's domain, while
 * the two readers answer an absent value or a null pointer without a reason. Descriptors opened
 * here belong to a FileDescriptor, so the early returns close them.
 */
#include "backend/http/Files.h"

#include "platform/stores/Sandbox.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vod::backend {
namespace {

std::string systemMessage(const std::string& what, const std::filesystem::path& path, int err) {
  return what + " " + path.string() + ": " + std::strerror(err);
}

// Sole owner of a descriptor. A move leaves -1 behind, which the destructor skips, so the number
// is closed once.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  int get() const { return fd_; }
  // Gives up ownership: whoever takes the number has to close it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

} // namespace

Error backendError(std::string message) {
  Dictionary info;
  info.set(kLocalizedDescriptionKey, Value(std::move(message)));
  return Error(kBackendErrorDomain, 1, std::move(info));
}

OptionalError ensurePrivateDirectory(const std::filesystem::path& folder, mode_t mode) {
  std::error_code ec;
  if (folder.has_parent_path() && !std::filesystem::exists(folder.parent_path(), ec)) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return backendError("Cannot create " + folder.parent_path().string() + ": " + ec.message());
  }
  // An existing entry is no failure yet; the checks below decide whether it can be used.
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
    return backendError(systemMessage("Cannot create", folder, errno));
  }
  struct stat st {};
  // lstat looks at the entry itself. With stat, a link to a directory would pass as a directory.
  if (::lstat(folder.c_str(), &st) != 0) return backendError(systemMessage("Cannot inspect", folder, errno));
  if (S_ISLNK(st.st_mode)) return backendError(folder.string() + " is a symbolic link; refusing to use it.");
  if (!S_ISDIR(st.st_mode)) return backendError(folder.string() + " is not a directory.");
  if (st.st_uid != ::geteuid()) return backendError(folder.string() + " belongs to another user.");
  // mkdir's mode is cut by the umask, so a new folder may need this too: 0750 under umask 077 is
  // created as 0700 and set back to 0750 here. The mask 07777 also compares the set-id and sticky
  // bits.
  if ((st.st_mode & 07777) != mode && ::chmod(folder.c_str(), mode) != 0) {
    return backendError(systemMessage("Cannot set the mode of", folder, errno));
  }
  return std::nullopt;
}

// The call inside must keep its vod:: qualifier, as the bare name would find this function again
// and recurse.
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
  // Refuses an oversized file before reading any of it.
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
    // Checked again while reading, because the file can grow after fstat. With a limit of 10, 10
    // bytes are returned and 11 give nullopt; an empty file gives an empty string.
    if (data.size() > maxBytes) return std::nullopt;
  }
  return data;
}

namespace {

class FileBody : public HttpBodySource {
 public:
  FileBody(FileDescriptor fd, uint64_t offset, uint64_t length)
      : fd_(std::move(fd)), offset_(offset), length_(length) {}

  uint64_t size() const override { return length_; }

  size_t read(uint64_t offset, char* into, size_t capacity) override {
    if (offset >= length_) return 0;
    size_t want = static_cast<size_t>(std::min<uint64_t>(capacity, length_ - offset));
    for (;;) {
      // pread takes an explicit position and leaves the descriptor's own offset alone, so reads
      // need not come in order.
      ssize_t n = ::pread(fd_.get(), into, want, static_cast<off_t>(offset_ + offset));
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
  }

 private:
  const FileDescriptor fd_;
  const uint64_t offset_;
  const uint64_t length_;
};

} // namespace

std::shared_ptr<HttpBodySource> openFileBody(const std::filesystem::path& path, uint64_t offset,
                                             uint64_t length) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return nullptr;
  struct stat st {};
  // The offset is tested first so that the subtraction cannot wrap. For a file of 100 bytes and
  // offset 90, a length of 10 passes and 20 is refused.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || offset > static_cast<uint64_t>(st.st_size) ||
      length > static_cast<uint64_t>(st.st_size) - offset) {
    return nullptr;
  }
  return std::make_shared<FileBody>(std::move(fd), offset, length);
}

} // namespace vod::backend
