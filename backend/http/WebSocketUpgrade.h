// The hand-over of an HTTP connection that asks for a websocket upgrade, from the HTTP server to a
// websocket service. Boost.Beast types appear here: include this header only in the two .cpp
// files that meet at it (HttpServer.cpp and WebSocketEndpoint.cpp).
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <string_view>

namespace vod::backend {

using UpgradePlainStream = boost::beast::tcp_stream;
using UpgradeTlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Takes over connections whose request is a websocket upgrade for a path it handles.
// Threading: called on the server's network threads, concurrently.
class WebSocketUpgradeHandler {
 public:
  virtual ~WebSocketUpgradeHandler() = default;
  // Whether upgrades for this request path (without query) are taken.
  virtual bool handlesPath(std::string_view path) const = 0;
  // Takes the connection; the server does nothing more with it.
  virtual void upgrade(UpgradePlainStream stream, UpgradeRequest request) = 0;
  virtual void upgrade(UpgradeTlsStream stream, UpgradeRequest request) = 0;
};

} // namespace vod::backend
