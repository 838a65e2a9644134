/*
 * Drives one blocking websocket connection over a plain or a TLS socket, chosen once in the
 * constructor. Later calls pick whichever stream was made and run the same Beast operations on it,
 * leaving failures in an error_code instead of throwing. The blocking reads share one buffer,
 * emptied after each message is taken; the windowed run has its own buffer and pumps the
 * io_context on the calling thread until its handlers are done.
 */
#include "bench/support/BeastWebSocketClient.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <optional>

namespace vod::bench {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// The window loops of stream(): one read always pending, writes one after another.
template <class Socket>
bool streamOn(net::io_context& ioc, beast::websocket::stream<Socket>& ws, const std::string& message,
              uint64_t count, size_t window) {
  beast::flat_buffer buffer;
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t queued = 0; // allowed to go, not yet written
  bool writing = false;
  bool failed = false;
  std::function<void()> write;
  std::function<void()> read;
  write = [&] {
    // Beast allows one pending write at a time, so a copy let go meanwhile waits in queued until
    // the completion handler calls write() again.
    if (writing || queued == 0 || failed) return;
    writing = true;
    --queued;
    ws.async_write(net::buffer(message), [&](beast::error_code ec, size_t) {
      writing = false;
      if (ec) {
        failed = true;
        return;
      }
      ++sent;
      write();
    });
  };
  read = [&] {
    ws.async_read(buffer, [&](beast::error_code ec, size_t) {
      if (ec) {
        failed = true;
        return;
      }
      // async_read appends to the buffer, so the echo is dropped before the next read.
      buffer.consume(buffer.size());
      if (++received == count) return;
      // Copies written, waiting or in flight never exceed count. With count 5 and window 2 the sum
      // starts at 2, echoes 1 to 3 raise it to 5, and echoes 4 and 5 add none.
      if (sent + queued + (writing ? 1 : 0) < count) {
        ++queued;
        write();
      }
      read();
    });
  };
  queued = std::min<uint64_t>(window, count);
  ws.text(true);
  write();
  read();
  // A context whose earlier run() ran out of work stays stopped, and run() would return at once.
  ioc.restart();
  // Returns only once no handler is pending, which the lambdas need, as they refer to this frame's
  // locals.
  ioc.run();
  return !failed && received == count;
}

} // namespace

struct BeastWebSocketClient::Impl {
  // Declared first, so it is destroyed after the streams bound to it.
  net::io_context ioc;
  std::optional<ssl::context> ctx;
  std::optional<beast::websocket::stream<tcp::socket>> plain;
  std::optional<beast::websocket::stream<beast::ssl_stream<tcp::socket>>> secure;
  beast::flat_buffer buffer;
};

BeastWebSocketClient::BeastWebSocketClient(uint16_t port, bool tls, const std::string& caFile,
                                           const std::string& target)
    : impl_(std::make_unique<Impl>()) {
  tcp::resolver resolver(impl_->ioc);
  auto endpoints = resolver.resolve("127.0.0.1", std::to_string(port));
  std::string host = "localhost:" + std::to_string(port);
  if (tls) {
    impl_->ctx.emplace(ssl::context::tls_client);
    impl_->ctx->load_verify_file(caFile);
    // Set before the stream is made, as an SSL object takes its verify mode from the context at
    // creation.
    impl_->ctx->set_verify_mode(ssl::verify_peer);
    auto& ws = impl_->secure.emplace(impl_->ioc, *impl_->ctx);
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
    ws.next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
    net::connect(beast::get_lowest_layer(ws), endpoints);
    beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
    ws.next_layer().handshake(ssl::stream_base::client);
    ws.handshake(host, target);
    ws.text(true);
  } else {
    auto& ws = impl_->plain.emplace(impl_->ioc);
    net::connect(ws.next_layer(), endpoints);
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake(host, target);
    ws.text(true);
  }
}

// Defined here, where Impl is complete, as unique_ptr needs to delete it.
BeastWebSocketClient::~BeastWebSocketClient() = default;

bool BeastWebSocketClient::roundTrip(const std::string& message) {
  beast::error_code ec;
  auto once = [&](auto& ws) {
    ws.write(net::buffer(message), ec);
    if (!ec) ws.read(impl_->buffer, ec);
    impl_->buffer.consume(impl_->buffer.size());
  };
  if (impl_->secure) {
    once(*impl_->secure);
  } else {
    once(*impl_->plain);
  }
  return !ec;
}

bool BeastWebSocketClient::write(const std::string& message) {
  beast::error_code ec;
  if (impl_->secure) {
    impl_->secure->write(net::buffer(message), ec);
  } else {
    impl_->plain->write(net::buffer(message), ec);
  }
  return !ec;
}

std::optional<std::string> BeastWebSocketClient::read() {
  beast::error_code ec;
  if (impl_->secure) {
    impl_->secure->read(impl_->buffer, ec);
  } else {
    impl_->plain->read(impl_->buffer, ec);
  }
  if (ec) return std::nullopt;
  std::string message = beast::buffers_to_string(impl_->buffer.data());
  impl_->buffer.consume(impl_->buffer.size());
  return message;
}

bool BeastWebSocketClient::stream(const std::string& message, uint64_t count, size_t window) {
  // streamOn would wait for an echo that never comes.
  if (count == 0) return true;
  if (impl_->secure) return streamOn(impl_->ioc, *impl_->secure, message, count, window);
  return streamOn(impl_->ioc, *impl_->plain, message, count, window);
}

void BeastWebSocketClient::close() {
  beast::error_code ignored;
  if (impl_->secure) impl_->secure->close(beast::websocket::close_code::normal, ignored);
  if (impl_->plain) impl_->plain->close(beast::websocket::close_code::normal, ignored);
}

} // namespace vod::bench
