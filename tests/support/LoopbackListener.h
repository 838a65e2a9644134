// A listening TCP socket on 127.0.0.1, for a test's own server or to hold a port another program
// would want.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vod::testing {

// Listens on `port` of 127.0.0.1, or on one the system picks when `port` is 0 (`port` then names
// it). The socket's descriptor, or -1 when the port cannot be had: another socket listens on it or
// holds it. Connections closed on the port a moment ago (waiting out their last packets) do not
// keep it, as they do not keep it from the backend's own listeners (SO_REUSEADDR).
inline int listenOnLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

} // namespace vod::testing
