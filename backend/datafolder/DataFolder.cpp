/*
 * Holds a data folder for one process through an flock on a file inside it, and reads, writes and
 * proposes the ports kept there. The lock lasts as long as the DataFolderLock object that owns the
 * descriptor. Reading the ports does not fail: what cannot be used becomes a warning and its port
 * keeps its default. Proposed ports are random picks that have not been tried, so the caller must
 * find out which are free.
 */
#include "backend/datafolder/DataFolder.h"

#include "backend/datafolder/Files.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vod::backend {
namespace {

// The entire text must be the number: from_chars takes no leading space or plus sign, and the end
// test refuses "80 " or "80x". "0080" gives 80.
std::optional<uint16_t> portValue(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<uint16_t>(value);
}

} // namespace

std::variant<std::unique_ptr<DataFolderLock>, Error>
DataFolderLock::acquire(const std::filesystem::path& dataDir, std::string_view advice) {
  std::filesystem::path file = dataDir / kLockFileName;
  // O_CLOEXEC matters for the lock: a program started from this process would otherwise inherit
  // the descriptor and keep the folder locked after this process is gone.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return backendError("Cannot open the lock file " + file.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, because reading the file and closing the descriptor may change errno.
    int err = errno;
    std::string holder;
    if (std::optional<std::string> text = readSmallFile(file, 64)) {
      // Empty when the holder has the lock but has not written its number yet; the message then
      // names no process.
      holder = text->substr(0, text->find('\n'));
    }
    ::close(fd);
    if (err != EWOULDBLOCK) {
      return backendError("Cannot lock the data folder " + dataDir.string() + ": " + std::strerror(err));
    }
    return backendError("The data folder " + dataDir.string() + " is in use by another local backend" +
                        (holder.empty() ? std::string() : " (process " + holder + ")") + "; " +
                        std::string(advice));
  }
  // Ours now: record who holds it, for the message a second start prints.
  std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied before writing, as a shorter number would leave a tail: "99" over "1234" would read
  // "99", then "4".
  if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    int err = errno;
    ::close(fd);
    return backendError("Cannot write the lock file " + file.string() + ": " + std::strerror(err));
  }
  return std::unique_ptr<DataFolderLock>(new DataFolderLock(fd));
}

DataFolderLock::~DataFolderLock() {
  ::close(fd_); // releases the lock; the file stays (removing it would race a new start)
}

KeptPortsRead readKeptPorts(const std::filesystem::path& dataDir) {
  const std::filesystem::path file = dataDir / kPortsFileName;
  KeptPortsRead read;
  std::error_code absent;
  // symlink_status looks at the link itself, so a dangling link does not pass for a missing file,
  // which is the normal first start and gives no warning.
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, absent))) return read;
  std::optional<std::string> text = readSmallFile(file, 256);
  if (!text) {
    read.warnings.push_back("the kept ports file " + file.string() +
                            " cannot be read (not a regular file of at most 256 bytes); free ports are "
                            "taken and kept in its place");
    return read;
  }
  std::string_view rest = *text;
  // The count advances for blank lines too, so warnings give the line's number as an editor shows
  // it.
  for (size_t number = 1; !rest.empty(); ++number) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    size_t equals = line.find('=');
    // Without an '=' the name is the whole line, so a bare "http-port" is reported as lacking a
    // valid port, not as an unknown name.
    std::string_view name = line.substr(0, equals);
    uint16_t* port = name == "http-port"          ? &read.ports.httpPort
                     : name == "https-port"       ? &read.ports.httpsPort
                     : name == "push-socket-port" ? &read.ports.pushSocketPort
                                                  : nullptr;
    std::optional<uint16_t> value =
        equals == std::string_view::npos ? std::nullopt : portValue(line.substr(equals + 1));
    // A repeated name takes its last valid value; an invalid repeat leaves the earlier one in
    // place.
    if (port && value) {
      *port = *value;
      continue;
    }
    // Cut to 64 bytes and stripped of control characters, so a damaged file cannot garble the
    // message.
    std::string shown(line.substr(0, 64));
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    read.warnings.push_back(
        "line " + std::to_string(number) + " of the kept ports file " + file.string() + ", \"" + shown +
        "\", is not " + (port ? "a port from 1 to 65535" : "http-port=, https-port= or push-socket-port=") +
        "; it is left out" + (port ? " and a free port is taken and kept in its place" : "") +
        ", the other ports stay");
  }
  return read;
}

OptionalError writeKeptPorts(const std::filesystem::path& dataDir, const KeptPorts& ports) {
  std::string text = "http-port=" + std::to_string(ports.httpPort) +
                     "\nhttps-port=" + std::to_string(ports.httpsPort) + "\n";
  // Zero stands for no port, and portValue refuses it, so the line is left out. The other two are
  // written regardless and must not be zero, or reading them back gives a warning.
  if (ports.pushSocketPort != 0) text += "push-socket-port=" + std::to_string(ports.pushSocketPort) + "\n";
  return writeFileAtomically(dataDir / kPortsFileName, text, 0600);
}

// Picks ports outside the range the system hands out for outgoing connections, where a kept port
// could be taken by chance. Picks are independent and may repeat; the result is empty when the
// range cannot be read or leaves too little room.
std::vector<uint16_t> keptPortCandidates(size_t count) {
  // Well-known services sit low; the candidates come from at most this many ports next to the range.
  constexpr unsigned kSpan = 16384;
  constexpr unsigned kFirstUnprivileged = 1024;
  constexpr unsigned kLeastRoom = 1024;
  unsigned low = 0;
  unsigned high = 0;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  if (!(range >> low >> high) || low > high || high > 65535) return {};
  unsigned first = 0;
  unsigned last = 0;
  // A range starting at 32768 gives candidates from 16384 to 32767. The condition ensures at least
  // 1024 ports between the privileged ones and the range.
  if (low >= kFirstUnprivileged + kLeastRoom) {
    first = std::max(kFirstUnprivileged, low > kSpan ? low - kSpan : 0u);
    last = low - 1;
  } else if (high + kLeastRoom <= 65535) {
    // Used when the range starts too low: 1024 to 60000 gives candidates from 60001 to 65535.
    first = high + 1;
    last = std::min(65535u, high + kSpan);
  } else {
    return {};
  }
  std::random_device seed;
  std::mt19937 generator(seed());
  std::uniform_int_distribution<unsigned> pick(first, last);
  std::vector<uint16_t> ports;
  ports.reserve(count);
  for (size_t i = 0; i < count; ++i) ports.push_back(static_cast<uint16_t>(pick(generator)));
  return ports;
}

} // namespace vod::backend
