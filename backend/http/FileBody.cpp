/*
 * Serves a fixed byte range of a regular file as a response body. openFileBody checks the range
 * against the file's size once and hands the open descriptor to a FileBody, which then reads by
 * position and closes it when destroyed.
 */
#include "backend/http/FileBody.h"

#include "backend/datafolder/Files.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vod::backend {
namespace {

class FileBody : public HttpBodySource {
 public:
  FileBody(FileDescriptor fd, uint64_t offset, uint64_t length)
      : fd_(std::move(fd)), offset_(offset), length_(length) {}

  uint64_t size() const override { return length_; }

  size_t read(uint64_t offset, char* into, size_t capacity) override {
    if (offset >= length_) return 0;
    // Capped at the end of the range: with length 100, offset 90 and capacity 64, 10 bytes are
    // asked for.
    size_t want = static_cast<size_t>(std::min<uint64_t>(capacity, length_ - offset));
    for (;;) {
      ssize_t n = ::pread(fd_.get(), into, want, static_cast<off_t>(offset_ + offset));
      if (n < 0 && errno == EINTR) continue;
      // End of file and a read error both come back as 0.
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
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || offset > static_cast<uint64_t>(st.st_size) ||
      length > static_cast<uint64_t>(st.st_size) - offset) {
    return nullptr;
  }
  return std::make_shared<FileBody>(std::move(fd), offset, length);
}

} // namespace vod::backend
