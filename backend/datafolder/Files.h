// Small file helpers of the local backend's data folder: its error domain, private folders, atomic
// writes, small reads, and the owner of an open descriptor.
//
// Threading: plain functions, safe from any thread for different paths; one FileDescriptor is used
// from one thread at a time.
#pragma once

#include "platform/text/Error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vod::backend {

// The error domain of the local backend's start-up failures.
inline constexpr const char* kBackendErrorDomain = "LocalBackend";

// An error of kBackendErrorDomain with `message` as its description.
Error backendError(std::string message);

// Makes sure `folder` is a directory owned by this user with mode `mode`: creates it (and missing
// parents) when absent, tightens its mode when it is wider. Fails on a symbolic link, a
// non-directory or a folder owned by someone else.
OptionalError ensurePrivateDirectory(const std::filesystem::path& folder, mode_t mode = 0700);

// Replaces `path` with `data` atomically, created with exactly `mode` (the platform's
// writeFileAtomically), with failures in kBackendErrorDomain.
OptionalError writeFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Reads a whole regular file of at most `maxBytes` bytes without following a final symbolic link.
// nullopt when it does not exist, is not a regular file, is larger, or cannot be read.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, size_t maxBytes = 1 << 20);

// Owns an open file descriptor and closes it when destroyed; -1 when it holds none.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

} // namespace vod::backend
