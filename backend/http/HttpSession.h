// The connections of the HTTP server (HttpServer.h): one session a connection, reading requests one
// after another and answering each through the router; a websocket upgrade is handed to the
// upgrade handler. Private to the server: Boost.Asio types appear here, so only the server's
// translation units include it. Plain and TLS sessions are compiled in two units of their own
// (HttpSessionPlain.cpp, HttpSessionTls.cpp), so that two cores share the heaviest templates.
//
// Threading: a session runs on the strand of its socket, on the server's network threads.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vod::backend {

class Router;
class WebSocketUpgradeHandler;

struct HttpSessionLimits {
  size_t maxBodyBytes;
  size_t maxHeaderBytes;
  std::chrono::seconds idleTimeout;
  WebSocketUpgradeHandler* upgradeHandler;
  // The request body bytes all sessions hold now, and their most.
  std::atomic<size_t>* bodyBytesInFlight;
  size_t maxBodyBytesInFlight;
};

// Starts serving `socket`, accepted on `localPort`. `router`, `limits` and `tlsContext` outlive
// every session (the server owns them and stops its threads before they go).
void startPlainHttpSession(const Router& router, const HttpSessionLimits& limits, uint16_t localPort,
                           boost::asio::ip::tcp::socket socket);
void startTlsHttpSession(const Router& router, const HttpSessionLimits& limits, uint16_t localPort,
                         boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tlsContext);

} // namespace vod::backend
