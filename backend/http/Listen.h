// Opening a listening socket, shared by the backend's listeners. Includes Boost.Asio: for the units
// that already do only.
#pragma once

#include "backend/datafolder/DataFolder.h"
#include "platform/application/Descriptors.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>

namespace vod::backend {

// How long a listener waits before accepting again after accept failed (out of descriptors,
// mostly): trying again at once would only spin while nothing has been freed.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{50};

// Connections give way to files. Every listener (HTTP and websocket, the push socket, the push
// gateway) closes a connection it has just accepted when fewer descriptors than this would be left
// under the process's limit: whatever number of connections clients open, the stores, the blobs
// and the spool can still open their files. Descriptors are numbered from the lowest free one, so
// a descriptor numbered past the limit less the reserve means at most the reserve is free.
inline size_t descriptorsKeptForFiles(size_t limit) {
  return std::max<size_t>(128, limit / 8);
}

// Whether a connection accepted on `socket` must be closed at once to keep the descriptors above.
inline bool leavesTooFewDescriptors(boost::asio::ip::tcp::socket& socket) {
  size_t limit = descriptorLimit();
  if (limit == 0 || !socket.is_open()) return false;
  size_t number = static_cast<size_t>(socket.native_handle());
  return number + descriptorsKeptForFiles(limit) >= limit;
}

// Opens `acceptor` on `endpoint` (with SO_REUSEADDR) and listens. Port 0 asks for a free port: with
// `kept` (the port is kept for the next start) one of keptPortCandidates(), passing over those
// another program holds, else, or when none can be had, one the kernel chooses.
inline boost::system::error_code listenOn(boost::asio::ip::tcp::acceptor& acceptor,
                                          boost::asio::ip::tcp::endpoint endpoint, bool kept) {
  namespace net = boost::asio;
  boost::system::error_code ec;
  auto attempt = [&](uint16_t port) {
    boost::system::error_code ignored;
    if (acceptor.is_open()) acceptor.close(ignored);
    ec.clear();
    endpoint.port(port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    return !ec;
  };
  const uint16_t asked = endpoint.port();
  if (asked == 0 && kept) {
    for (uint16_t port : keptPortCandidates(64)) {
      if (attempt(port)) return ec;
      if (ec != net::error::address_in_use) break;
    }
  }
  attempt(asked);
  return ec;
}

} // namespace vod::backend
