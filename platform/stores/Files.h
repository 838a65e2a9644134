// Files and folders as the operating system keeps them: the backing-up mark, free space, modes,
// what the file system records of an item, and plain file descriptors for writers that append in
// place. Everything above platform/ reaches these through this header, never through the system's
// own headers.
//
// Thread safety: plain functions; they may be called from any thread.
#pragma once

#include "platform/text/Value.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

namespace vod {

// Backing up. The SDK's own files and folders are kept out of backups in one way: the extended
// attribute "user.xdg.robots.backup" set to "false", the shared convention by which backup tools on
// this system learn to skip an item (a folder's mark covers what it holds).
//
// Marks `path` (a file or folder; a symbolic link is followed) as not to be backed up. Marking again
// is harmless. A file system that keeps no extended attributes counts as success: nothing there can
// carry the mark. Otherwise the failure (no such item, no right to it) as an error in
// "NSPOSIXErrorDomain" whose description is the system's text for it.
OptionalError excludeFromBackup(const std::filesystem::path& path);
// Whether `path` carries the mark excludeFromBackup() sets.
bool isExcludedFromBackup(const std::filesystem::path& path);

// The bytes an unprivileged process may still write to the file system holding `path`; nullopt
// when the system cannot say (no such path).
std::optional<uint64_t> freeDiskSpace(const std::filesystem::path& path);

// Creates the folder `path` (its parent must exist) with `mode` (less the process's umask). An
// item already there counts as success: the caller checks what it is. Else the system's error.
std::error_code makeFolder(const std::filesystem::path& path, unsigned mode);
// Removes the file or symbolic link at `path` (never a folder); nothing there counts as success.
std::error_code removeFile(const std::filesystem::path& path);
// Sets the permission bits of `path` (a symbolic link is followed) to `mode`.
std::error_code setPermissions(const std::filesystem::path& path, unsigned mode);
// Opens `path` for reading and writing without following a symbolic link, creating it when
// missing, sets its permission bits to `mode` and closes it again: so that a file another library
// then opens by name is private from the start. The error when it cannot be opened (a failure to
// change the mode of a file opened is not one: the file is there to use).
std::error_code createFileWithMode(const std::filesystem::path& path, unsigned mode);

// What the file system records of an item itself (a symbolic link is not followed).
struct FileStatus {
  bool isDirectory = false;
  unsigned permissions = 0; // the mode's permission bits (07777)
  std::chrono::system_clock::time_point modified;
};
// The status of `path`; nullopt with `error` set when it cannot be read
// (std::errc::no_such_file_or_directory when nothing is there).
std::optional<FileStatus> linkStatus(const std::filesystem::path& path, std::error_code& error);
// When the file at `path` (a symbolic link is followed) was made, in seconds since 1970. nullopt
// with `error` clear when the file system keeps no such time; nullopt with `error` set when the
// file's attributes cannot be read.
std::optional<double> fileBirthTime(const std::filesystem::path& path, std::error_code& error);
// The whole file at `path`, not following a symbolic link; nullopt with `error` set when it cannot
// be opened or read.
std::optional<Bytes> readFileNoFollow(const std::filesystem::path& path, std::error_code& error);

// A read-only private mapping of the start of a regular file: nothing is read into memory until
// looked at, and the bytes stay readable while the mapping lives, even when the file is removed.
// Move-only.
class MappedFile {
 public:
  // The first `size` bytes of the regular file at `path` (a symbolic link is not followed), mapped;
  // nullopt when the file cannot be opened, is not a regular file, is shorter than `size` or cannot
  // be mapped. REQUIRES: size > 0.
  static std::optional<MappedFile> map(const std::filesystem::path& path, size_t size);

  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const void* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  MappedFile(const void* data, size_t size) : data_(data), size_(size) {}

  const void* data_ = nullptr;
  size_t size_ = 0;
};

// File descriptors, for a writer that keeps one file open and writes at offsets it tracks.
//
// Creates the file `path`, which must not exist yet, for writing only, with `mode`; the descriptor
// (not inherited by child processes), or -1 with errno set.
int createNewFileForWriting(const std::filesystem::path& path, unsigned mode);
// Writes up to `count` bytes at `offset` as pwrite(2) does: the bytes written, or -1 with errno set
// (EINTR: interrupted before anything was written, try again).
int64_t writeFileAt(int fd, const void* bytes, size_t count, int64_t offset);
// Cuts the file (or extends it with zeros) to `size` bytes.
std::error_code truncateFile(int fd, int64_t size);
// Closes the descriptor; a negative one is left alone.
void closeFile(int fd);

} // namespace vod
