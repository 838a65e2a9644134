/*
 * Wraps single system calls on files, folders and descriptors, turning errno into the error form
 * each caller expects. Most functions stand alone and share no state. MappedFile is the exception:
 * map() checks and maps a file, and the object then owns that mapping until it is destroyed or
 * moved from. The descriptor functions at the end leave ownership of the descriptor with the
 * caller.
 */
#include "platform/stores/Files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace vod {
namespace {

// The backing-up mark: the attribute and the value that says "not to be backed up".
constexpr const char* kBackupAttribute = "user.xdg.robots.backup";
constexpr char kNotBackedUp[] = "false";

std::error_code lastError() {
  return {errno, std::generic_category()};
}

} // namespace

OptionalError excludeFromBackup(const std::filesystem::path& path) {
  // sizeof counts the closing NUL, so one is taken off and the stored value is the five bytes of
  // "false".
  if (::setxattr(path.c_str(), kBackupAttribute, kNotBackedUp, sizeof kNotBackedUp - 1, 0) == 0) {
    return std::nullopt;
  }
  // Saved at once, because building the message and the dictionary may change errno.
  const int code = errno;
  if (code == ENOTSUP) return std::nullopt; // no extended attributes on this file system
  return Error("NSPOSIXErrorDomain", code,
               Dictionary{{kLocalizedDescriptionKey, Value(std::generic_category().message(code))}});
}

bool isExcludedFromBackup(const std::filesystem::path& path) {
  // Six bytes, one more than the mark, so a longer value cannot pass for it: six bytes fail the
  // length test, and more make getxattr fail with -1.
  char value[sizeof kNotBackedUp] = {};
  ssize_t length = ::getxattr(path.c_str(), kBackupAttribute, value, sizeof value);
  return length == static_cast<ssize_t>(sizeof kNotBackedUp - 1) &&
         std::memcmp(value, kNotBackedUp, sizeof kNotBackedUp - 1) == 0;
}

std::optional<uint64_t> freeDiskSpace(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  // Widened before multiplying, so the product is computed in 64 bits: 1000 free blocks of 4096
  // bytes give 4096000.
  return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

std::error_code makeFolder(const std::filesystem::path& path, unsigned mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return lastError();
  return {};
}

std::error_code removeFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return lastError();
  return {};
}

std::error_code setPermissions(const std::filesystem::path& path, unsigned mode) {
  if (::chmod(path.c_str(), mode) != 0) return lastError();
  return {};
}

std::error_code createFileWithMode(const std::filesystem::path& path, unsigned mode) {
  // The mode given here counts only for a new file and is cut by the umask; the fchmod below also
  // covers an existing file and restores the bits the umask took.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return lastError();
  ::fchmod(fd, mode);
  ::close(fd);
  return {};
}

std::optional<FileStatus> linkStatus(const std::filesystem::path& path, std::error_code& error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    error = lastError();
    return std::nullopt;
  }
  error.clear();
  FileStatus status;
  status.isDirectory = S_ISDIR(st.st_mode);
  status.permissions = st.st_mode & 07777;
  // Seconds and nanoseconds are added before the cast, so the fraction of a second survives as far
  // as the clock's resolution allows.
  status.modified =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return status;
}

std::optional<double> fileBirthTime(const std::filesystem::path& path, std::error_code& error) {
  struct statx attributes {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &attributes) != 0) {
    error = lastError();
    return std::nullopt;
  }
  error.clear();
  // statx can succeed without supplying the birth time; the returned mask tells whether the field
  // was filled in.
  if (!(attributes.stx_mask & STATX_BTIME)) return std::nullopt;
  return double(attributes.stx_btime.tv_sec) + attributes.stx_btime.tv_nsec / 1e9;
}

std::optional<Bytes> readFileNoFollow(const std::filesystem::path& path, std::error_code& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = lastError();
    return std::nullopt;
  }
  Bytes bytes;
  uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = lastError();
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  error.clear();
  return bytes;
}

std::optional<MappedFile> MappedFile::map(const std::filesystem::path& path, size_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  void* mapped = MAP_FAILED;
  // Checks the opened descriptor, not the path, so the file tested is the one mapped. The length
  // test matters because touching a mapped page wholly past the end of the file raises SIGBUS.
  // Closing the descriptor afterwards does not end the mapping.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) >= size)
    mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return std::nullopt;
  return MappedFile(mapped, size);
}

MappedFile::~MappedFile() {
  if (size_ != 0) ::munmap(const_cast<void*>(data_), size_);
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
  // Emptied so that only the new owner unmaps the pages; size 0 is what the destructor takes as
  // nothing to release.
  other.data_ = nullptr;
  other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Without this test, assigning an object to itself would unmap its own pages and then lose the
  // pointer.
  if (this != &other) {
    if (size_ != 0) ::munmap(const_cast<void*>(data_), size_);
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

int createNewFileForWriting(const std::filesystem::path& path, unsigned mode) {
  // O_EXCL makes the call fail with EEXIST when anything is at the path, even a dangling symbolic
  // link.
  return ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
}

int64_t writeFileAt(int fd, const void* bytes, size_t count, int64_t offset) {
  return ::pwrite(fd, bytes, count, static_cast<off_t>(offset));
}

std::error_code truncateFile(int fd, int64_t size) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return lastError();
  return {};
}

void closeFile(int fd) {
  if (fd >= 0) ::close(fd);
}

} // namespace vod
