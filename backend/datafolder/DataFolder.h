// What the local backend keeps about its own data folder: the exclusive lock that lets only one
// backend serve a folder at a time, and the ports it served on, so that the next start takes the
// same ones and clients configured against it stay valid.
//
// Both files are mode 0600 in the 0700 data folder:
//   backend.lock  the id of the process that holds the lock (flock(2), released when the process
//                 ends, even when it is killed)
//   ports         "http-port=N\nhttps-port=N\npush-socket-port=N\n" (a file written before the push
//                 socket's port was kept has no "push-socket-port" line; the next start adds it)
//
// Threading: plain functions and a move-only lock object; use one object from one thread.
#pragma once

#include "platform/text/Error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vod::backend {

inline constexpr const char* kLockFileName = "backend.lock";
inline constexpr const char* kPortsFileName = "ports";

// Holds the exclusive lock of one data folder until destroyed.
class DataFolderLock {
 public:
  // Takes the lock of `dataDir` (which must exist) without waiting. When another backend (in this
  // process or another) holds it, fails with an error of kBackendErrorDomain naming the folder and
  // that backend's process id, followed by `advice` (what the person should do); nothing is written
  // then.
  static std::variant<std::unique_ptr<DataFolderLock>, Error>
  acquire(const std::filesystem::path& dataDir,
          std::string_view advice = "stop it first, or give this one another data folder.");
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
  uint16_t pushSocketPort = 0; // 0: none kept (not written)
};

// What the ports file of a data folder holds: each port whose line reads well (0 for one that is
// not kept), and a warning for each line that gave way, naming the file and the line.
struct KeptPortsRead {
  KeptPorts ports;
  std::vector<std::string> warnings;
};

// The ports of the last start kept in `dataDir`. Each line stands alone: a line that is not
// "name=port" with a known name and a port from 1 to 65535 gives way with a warning, and the
// other ports are still kept, so one bad value never moves the ports clients are configured with.
// No file (a first start): every port 0 and no warning; a file that cannot be read: every port 0
// and one warning.
KeptPortsRead readKeptPorts(const std::filesystem::path& dataDir);
// Keeps `ports` in `dataDir` (atomically, 0600).
OptionalError writeKeptPorts(const std::filesystem::path& dataDir, const KeptPorts& ports);

// Free ports to try in turn for a listener whose port is kept for the next start: random ports just
// below the range the kernel hands to outgoing connections (/proc/sys/net/ipv4/ip_local_port_range),
// or above it when there is no room below. A port the kernel chose from that range, released at a
// stop, can be taken by any program's next outgoing connection before the restart binds it again; a
// port outside it is only ever taken by a program that asks for it. Empty when the range leaves no
// room or cannot be read: the kernel chooses then.
std::vector<uint16_t> keptPortCandidates(size_t count);

} // namespace vod::backend
