// What the local backend keeps about its own data folder: the exclusive lock that lets only one
// backend serve a folder at a time, and the ports it served on, so that the next start takes the
// same ones and clients configured against it stay valid.
//
// Both files are mode 0600 in the 0700 data folder:
//   backend.lock  the id of the process that holds the lock (flock(2), released when the process
//                 ends, even when it is killed)
//   ports         "http-port=N\nhttps-port=N\n"
//
// Threading: plain functions and a move-only lock object; use one object from one thread.
#pragma once

#include "platform/text/Error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

namespace vod::backend {

inline constexpr const char* kLockFileName = "backend.lock";
inline constexpr const char* kPortsFileName = "ports";

// Holds the exclusive lock of one data folder until destroyed.
class DataFolderLock {
 public:
  // Takes the lock of `dataDir` (which must exist) without waiting. When another backend (in this
  // process or another) holds it, fails with an error of kBackendErrorDomain naming the folder and
  // that backend's process id; nothing is written then.
  static std::variant<std::unique_ptr<DataFolderLock>, Error> acquire(const std::filesystem::path& dataDir);
  ~DataFolderLock();
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_;
};

struct KeptPorts {
  uint16_t httpPort = 0;
  uint16_t httpsPort = 0;
};

// The ports of the last start kept in `dataDir`; nullopt when none are kept or the file is unreadable.
std::optional<KeptPorts> readKeptPorts(const std::filesystem::path& dataDir);
// Keeps `ports` in `dataDir` (atomically, 0600).
OptionalError writeKeptPorts(const std::filesystem::path& dataDir, const KeptPorts& ports);

} // namespace vod::backend
