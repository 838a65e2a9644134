// Opening a listening socket, shared by the backend's listeners. Includes Boost.Asio: for the units
// that already do only.
#pragma once

#include "backend/datafolder/DataFolder.h"

#include <boost/asio/ip/tcp.hpp>

namespace vod::backend {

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
