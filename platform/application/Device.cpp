#include "platform/application/Device.h"

#include "platform/crypto/Uuid.h"
#include "platform/stores/Sandbox.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vod {
namespace {

constexpr const char* kFileName = "identifierForVendor";

bool isUuidText(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> readIdentifier(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char buffer[64];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string text(buffer, static_cast<size_t>(n));
  if (!isUuidText(text)) return std::nullopt;
  return text;
}

} // namespace

std::optional<std::string> Device::identifierForVendor() {
  std::filesystem::path path = Sandbox::preferences() / kFileName;
  if (std::optional<std::string> stored = readIdentifier(path)) return stored;
  // Written whole beside the file, then linked in place only if no ID is there yet: a concurrent
  // first use in another process keeps one ID for both. An unreadable file is replaced.
  std::string identifier = randomUuidString();
  std::filesystem::path partial = path;
  partial += ".new-" + std::to_string(::getpid());
  if (writeFileAtomically(partial, identifier, 0600)) return std::nullopt;
  if (::link(partial.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) {
      if (std::optional<std::string> stored = readIdentifier(path)) {
        ::unlink(partial.c_str());
        return stored;
      }
      // A damaged file: replace it.
      std::error_code ignored;
      std::filesystem::rename(partial, path, ignored);
      if (ignored) return std::nullopt;
      return identifier;
    }
    ::unlink(partial.c_str());
    return std::nullopt;
  }
  ::unlink(partial.c_str());
  return identifier;
}

} // namespace vod
