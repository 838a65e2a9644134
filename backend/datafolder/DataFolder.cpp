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
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return backendError("Cannot open the lock file " + file.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    std::string holder;
    if (std::optional<std::string> text = readSmallFile(file, 64)) {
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

std::optional<KeptPorts> readKeptPorts(const std::filesystem::path& dataDir) {
  std::optional<std::string> text = readSmallFile(dataDir / kPortsFileName, 256);
  if (!text) return std::nullopt;
  KeptPorts ports;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::optional<uint16_t> port = portValue(line.substr(equals + 1));
    if (!port) return std::nullopt;
    if (line.substr(0, equals) == "http-port") ports.httpPort = *port;
    if (line.substr(0, equals) == "https-port") ports.httpsPort = *port;
    if (line.substr(0, equals) == "push-socket-port") ports.pushSocketPort = *port;
  }
  if (ports.httpPort == 0 || ports.httpsPort == 0) return std::nullopt;
  return ports;
}

OptionalError writeKeptPorts(const std::filesystem::path& dataDir, const KeptPorts& ports) {
  std::string text = "http-port=" + std::to_string(ports.httpPort) +
                     "\nhttps-port=" + std::to_string(ports.httpsPort) + "\n";
  if (ports.pushSocketPort != 0) text += "push-socket-port=" + std::to_string(ports.pushSocketPort) + "\n";
  return writeFileAtomically(dataDir / kPortsFileName, text, 0600);
}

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
  if (low >= kFirstUnprivileged + kLeastRoom) {
    first = std::max(kFirstUnprivileged, low > kSpan ? low - kSpan : 0u);
    last = low - 1;
  } else if (high + kLeastRoom <= 65535) {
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
