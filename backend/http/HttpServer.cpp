// The server's listeners and threads; its connections are in HttpSession.h. Boost.Asio is included
// here and in the session units only, since it dominates build time.
#include "backend/http/HttpServer.h"

#include "backend/datafolder/Files.h"
#include "backend/http/HttpSession.h"
#include "backend/http/Listen.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <openssl/ssl.h>
#include <thread>
#include <vector>

namespace vod::backend {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

} // namespace

// Everything one run of the server owns, built by start() and destroyed by stop(). Pending accepts
// and sessions hold plain references into it, so it must stay at one address and outlive the
// network threads.
struct HttpServer::Impl {
  struct Listener {
    explicit Listener(net::io_context& ioc, bool tls) : acceptor(ioc), retryTimer(ioc), tls(tls) {}
    tcp::acceptor acceptor;
    net::steady_timer retryTimer;
    bool tls;
    uint16_t port = 0;
  };

  // The total for bodies in flight is raised to at least one full body: with a total of 32 MiB and
  // a body limit of 64 MiB, a lone 64 MiB upload could otherwise never be admitted.
  Impl(const Router& router, const HttpServerConfig& config, std::atomic<size_t>& bodyBytesInFlight)
      : router(router), limits{config.maxBodyBytes,
                               config.maxHeaderBytes,
                               config.idleTimeout,
                               config.upgradeHandler.get(),
                               &bodyBytesInFlight,
                               std::max(config.maxBodyBytesInFlight, config.maxBodyBytes)},
        upgradeHandler(config.upgradeHandler), tlsContext(ssl::context::tls_server), http(ioc, false),
        https(ioc, true) {}

  OptionalError listen(Listener& listener, const std::string& address, uint16_t port, bool kept) {
    error_code ec;
    tcp::endpoint endpoint(net::ip::make_address(address, ec), port);
    if (ec) return backendError("Invalid bind address " + address + ": " + ec.message());
    ec = listenOn(listener.acceptor, endpoint, kept);
    if (ec)
      return backendError("Cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message());
    // Reads the port back from the socket, because a requested port 0 is replaced by one the
    // system picks.
    listener.port = listener.acceptor.local_endpoint().port();
    return std::nullopt;
  }

  OptionalError loadTls(const HttpServerConfig& config) {
    tlsContext.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (SSL_CTX_set_min_proto_version(tlsContext.native_handle(), TLS1_2_VERSION) != 1) {
      return backendError("Cannot require TLS 1.2.");
    }
    error_code ec;
    tlsContext.use_certificate_chain_file(config.certificateFile.string(), ec);
    // The key is loaded only if the chain was, so ec still holds the first failure when it is
    // reported.
    if (!ec) tlsContext.use_private_key_file(config.keyFile.string(), ssl::context::pem, ec);
    if (ec) return backendError("Cannot load the TLS certificate or key: " + ec.message());
    return std::nullopt;
  }

  // Keeps one accept pending per listener: each path through the handler arms the next one,
  // directly or through the retry timer, except when the listener is closing. Each socket gets a
  // strand of its own, so one connection's handlers don't overlap even with several threads
  // running.
  void accept(Listener& listener) {
    listener.acceptor.async_accept(
        net::make_strand(ioc), [this, &listener](error_code ec, tcp::socket socket) {
          if (ec == net::error::operation_aborted || !listener.acceptor.is_open()) return;
          if (ec) {
            // Out of descriptors or similar: try again shortly instead of spinning.
            listener.retryTimer.expires_after(kAcceptRetryDelay);
            listener.retryTimer.async_wait([this, &listener](error_code waitError) {
              if (!waitError) accept(listener);
            });
            return;
          }
          error_code ignored;
          // Gives up this one connection but keeps listening, so new clients are served again once
          // descriptors are free.
          if (leavesTooFewDescriptors(socket)) {
            socket.close(ignored);
            return accept(listener);
          }
          socket.set_option(tcp::no_delay(true), ignored);
          if (listener.tls) {
            startTlsHttpSession(router, limits, listener.port, std::move(socket), tlsContext);
          } else {
            startPlainHttpSession(router, limits, listener.port, std::move(socket));
          }
          accept(listener);
        });
  }

  const Router& router;
  const HttpSessionLimits limits;
  // Shares ownership for the whole run, since limits carries only the raw pointer that sessions
  // use.
  const std::shared_ptr<WebSocketUpgradeHandler> upgradeHandler;
  ssl::context tlsContext;
  // Declared after everything sessions use, so sessions still queued in it die first.
  net::io_context ioc;
  // The listeners come after ioc because their acceptor and timer are built on it and must be
  // destroyed before it.
  Listener http;
  Listener https;
  std::vector<std::thread> threads;
};

HttpServer::HttpServer(const Router& router) : router_(router) {}

HttpServer::~HttpServer() {
  stop();
}

OptionalError HttpServer::start(const HttpServerConfig& config) {
  if (impl_) return backendError("The server is already running.");
  // Built in a local and moved to impl_ only on success, so an early return closes whatever was
  // already bound and leaves the server stopped, free to be started again.
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(router_, config, bodyBytesInFlight_);
    if (OptionalError error = impl->loadTls(config)) return error;
    if (OptionalError error = impl->listen(impl->http, config.bindAddress, config.httpPort, config.keptPorts))
      return error;
    if (OptionalError error =
            impl->listen(impl->https, config.bindAddress, config.httpsPort, config.keptPorts))
      return error;
  } catch (const std::exception& e) {
    return backendError(std::string("Cannot start the server: ") + e.what());
  }
  // The accepts are queued before any thread starts: run() returns at once when an io_context has
  // no work, and the threads would end immediately.
  impl->accept(impl->http);
  impl->accept(impl->https);
  int threads = config.threads > 0 ? config.threads : 1;
  for (int i = 0; i < threads; ++i) {
    // The threads keep the raw pointer because the unique_ptr is moved into impl_ below; the Impl
    // itself doesn't move.
    Impl* raw = impl.get();
    impl->threads.emplace_back([raw] {
      // Session code reports failures through error codes; anything thrown is a fault worth
      // seeing, but must not take the server down with it.
      while (true) {
        try {
          // Returns normally once stop() has stopped the context. After an exception the loop
          // calls run() again, which carries on with the remaining handlers.
          raw->ioc.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "local-backend: unexpected exception on a network thread: %s\n", e.what());
        }
      }
    });
  }
  httpPort_ = impl->http.port;
  httpsPort_ = impl->https.port;
  impl_ = std::move(impl);
  return std::nullopt;
}

void HttpServer::stop() {
  if (!impl_) return;
  httpPort_ = 0;
  httpsPort_ = 0;
  // The order matters: stopping the context makes each run() return, joining makes sure no handler
  // is still executing, and only then can the Impl and its remaining sessions be destroyed. A
  // handler calling this would wait for its own thread.
  impl_->ioc.stop();
  for (std::thread& thread : impl_->threads) thread.join();
  impl_.reset();
}

uint16_t HttpServer::httpPort() const {
  return httpPort_;
}

uint16_t HttpServer::httpsPort() const {
  return httpsPort_;
}

// The counter lives in HttpServer, not in the Impl, so it can be read while start() or stop()
// replaces the Impl.
size_t HttpServer::bodyBytesInFlight() const {
  return bodyBytesInFlight_;
}

} // namespace vod::backend
