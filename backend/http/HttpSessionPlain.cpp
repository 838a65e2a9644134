// Plain (unencrypted) connections of the HTTP server.
#include "backend/http/HttpSessionTemplate.h"

namespace vod::backend {

void startPlainHttpSession(const Router& router, const HttpSessionLimits& limits, uint16_t localPort,
                           boost::asio::ip::tcp::socket socket) {
  using Session = http_session::Session<http_session::PlainStream>;
  std::make_shared<Session>(router, limits, localPort, std::move(socket))->run();
}

} // namespace vod::backend
