// TLS connections of the HTTP server.
#include "backend/http/HttpSessionTemplate.h"

namespace vod::backend {

// Builds the session on the TLS stream type and starts it; the pointer made here is gone once
// run() returns, so nothing here owns the session afterwards.
void startTlsHttpSession(const Router& router, const HttpSessionLimits& limits, uint16_t localPort,
                         boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tlsContext) {
  using Session = http_session::Session<http_session::TlsStream>;
  std::make_shared<Session>(router, limits, localPort, std::move(socket), tlsContext)->run();
}

} // namespace vod::backend
