// The local backend's HTTP/1.1 server: a plain listener and a TLS listener (TLS 1.2 or later) on
// loopback, answering every request through a Router.
//
// Each connection reads one request at a time (keep-alive supported, "Expect: 100-continue"
// honoured). Malformed requests are answered 400 and the connection closed; bodies over the limit
// 413; header blocks over the limit 431; idle or stalled connections are closed after a timeout.
// A body is read only once a route takes its request (else 404 or 405 at once) and while the bodies
// held by all connections stay within their total (else 503); a response body given as a source is
// written a piece at a time as the peer reads it.
//
// Threading: start() and stop() from one controlling thread; handlers run on the server's own
// threads. REQUIRES: stop() is not called from a handler.
#pragma once

#include "platform/text/Error.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace vod::backend {

class Router;
class WebSocketUpgradeHandler;

struct HttpServerConfig {
  std::string bindAddress = "127.0.0.1";
  uint16_t httpPort = 0;                 // 0 picks a free port
  uint16_t httpsPort = 0;                // 0 picks a free port
  bool keptPorts = false;                // the ports are kept for the next start (see listenOn)
  std::filesystem::path certificateFile; // PEM chain of the TLS listener
  std::filesystem::path keyFile;         // PEM private key of the TLS listener
  int threads = 2;
  size_t maxBodyBytes = 64u << 20;
  // The bodies of all the connections together that may be held at once (read and not yet
  // answered); a request whose body would pass it is answered 503 without reading it. At least
  // maxBodyBytes.
  size_t maxBodyBytesInFlight = 128u << 20;
  size_t maxHeaderBytes = 64u << 10;
  std::chrono::seconds idleTimeout{60};
  // Takes over websocket upgrade requests for the paths it handles (none when null).
  std::shared_ptr<WebSocketUpgradeHandler> upgradeHandler;
};

class HttpServer {
 public:
  // The router must outlive the server.
  explicit HttpServer(const Router& router);
  ~HttpServer(); // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds both listeners and starts serving. Fails (and serves nothing) when a port cannot be
  // bound or the TLS files cannot be loaded. REQUIRES: not running.
  OptionalError start(const HttpServerConfig& config);
  // Closes the listeners and every connection and joins the threads. Idempotent.
  void stop();

  // The bound ports; 0 when not running. Safe from any thread.
  uint16_t httpPort() const;
  uint16_t httpsPort() const;
  // The request body bytes the connections hold now (see maxBodyBytesInFlight). Safe from any thread.
  size_t bodyBytesInFlight() const;

 private:
  struct Impl;
  const Router& router_;
  std::atomic<size_t> bodyBytesInFlight_{0}; // before impl_: its sessions count in it until they go
  std::unique_ptr<Impl> impl_;
  std::atomic<uint16_t> httpPort_{0};
  std::atomic<uint16_t> httpsPort_{0};
};

} // namespace vod::backend
