// The session of one connection of the HTTP server, for a plain or a TLS stream: included only by
// HttpSessionPlain.cpp and HttpSessionTls.cpp, each of which instantiates it for one stream (Boost.Beast
// types throughout; never include it anywhere else).
#pragma once

#include "backend/http/HttpSession.h"
#include "backend/http/Router.h"
#include "backend/http/WebSocketUpgrade.h"

#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>

namespace vod::backend::http_session {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr std::chrono::seconds kHandshakeTimeout{30};
constexpr std::chrono::seconds kWriteTimeout{60};
constexpr std::chrono::seconds kShutdownTimeout{5};
constexpr std::chrono::seconds kDrainTimeout{5};

using Limits = HttpSessionLimits;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

inline bool isSafeHeaderText(std::string_view text) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// A request target split at its first '?': the path, and the query after it ("" when none).
struct SplitTarget {
  std::string_view path;
  std::string_view query;
};

inline SplitTarget splitTarget(std::string_view target) {
  size_t question = target.find('?');
  if (question == std::string_view::npos) return {target, {}};
  return {target.substr(0, question), target.substr(question + 1)};
}

// One connection: reads requests one after another and answers each through the router.
template <class Stream> class Session : public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  template <class... StreamArgs>
  Session(const Router& router, const Limits& limits, uint16_t localPort, StreamArgs&&... streamArgs)
      : stream_(std::forward<StreamArgs>(streamArgs)...), router_(router), limits_(limits),
        localPort_(localPort), delayTimer_(stream_.get_executor()) {}

  ~Session() { releaseCharge(); }

  void run() {
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->onRun(); });
  }

 private:
  auto& lowest() { return beast::get_lowest_layer(stream_); }

  void onRun() {
    if constexpr (kTls) {
      lowest().expires_after(kHandshakeTimeout);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (ec) return self->closeNow();
        self->readHeader();
      });
    } else {
      readHeader();
    }
  }

  void readHeader() {
    parser_.emplace();
    parser_->body_limit(limits_.maxBodyBytes);
    parser_->header_limit(static_cast<std::uint32_t>(limits_.maxHeaderBytes));
    lowest().expires_after(limits_.idleTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    if (ec) return onReadError(ec);
    const auto& request = parser_->get();
    lowest().expires_after(limits_.idleTimeout); // for the whole body
    if (parser_->chunked() || parser_->content_length().value_or(0) > 0) {
      // A body is read only for a route that takes it, and only while the bodies of all the
      // connections together stay within their bound.
      std::string_view path =
          splitTarget(std::string_view(request.target().data(), request.target().size())).path;
      if (!isUpgrade(request, path)) {
        std::string_view method(request.method_string().data(), request.method_string().size());
        if (std::optional<HttpResponse> refusal = router_.unrouted(method, path)) {
          return answerError(refusal->status, std::move(refusal->body));
        }
        if (auto length = parser_->content_length(); length && !charge(static_cast<size_t>(*length))) {
          return answerError(503, "The server is busy; try again later.\n");
        }
      }
    }
    if (beast::iequals(request[http::field::expect], "100-continue")) {
      auto interim =
          std::make_shared<http::response<http::empty_body>>(http::status::continue_, request.version());
      lowest().expires_after(kWriteTimeout);
      http::async_write(stream_, *interim, [self = this->shared_from_this(), interim](error_code ec, size_t) {
        if (ec) return self->closeNow();
        self->lowest().expires_after(self->limits_.idleTimeout); // for the whole body
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return onRequest({});
    http::async_read_some(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](error_code ec, size_t) { self->onBodyPiece(ec); });
  }

  void onBodyPiece(error_code ec) {
    if (ec) return onReadError(ec);
    if (!parser_->content_length()) {
      // A chunked body is counted as it grows (its length was charged up front otherwise).
      size_t held = parser_->get().body().capacity();
      if (held > charged_ && !charge(held - charged_)) {
        return answerError(503, "The server is busy; try again later.\n");
      }
    }
    readBody();
  }

  // Whether the request asks for a websocket upgrade on a path the upgrade handler takes.
  bool isUpgrade(const http::request_header<>& request, std::string_view path) const {
    return limits_.upgradeHandler && beast::websocket::is_upgrade(request) &&
           limits_.upgradeHandler->handlesPath(path);
  }

  // Counts `bytes` more of request body held by this session against the total of all sessions;
  // false (and nothing counted) when that would pass it.
  bool charge(size_t bytes) {
    size_t held = limits_.bodyBytesInFlight->fetch_add(bytes) + bytes;
    if (held > limits_.maxBodyBytesInFlight) {
      limits_.bodyBytesInFlight->fetch_sub(bytes);
      return false;
    }
    charged_ += bytes;
    return true;
  }

  void releaseCharge() {
    if (charged_ == 0) return;
    limits_.bodyBytesInFlight->fetch_sub(charged_);
    charged_ = 0;
  }

  // A request refused or cut short: what was read of it goes, and its room in the total of all
  // bodies is given back at once, not when the connection ends (a refusal is drained for seconds).
  void dropRequest() {
    parser_.reset();
    buffer_.clear();
    buffer_.shrink_to_fit();
    releaseCharge();
  }

  void onReadError(error_code ec) {
    dropRequest();
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return closeGracefully();
    if (ec == http::error::body_limit) return answerError(413, "The body is too large.\n");
    if (ec == http::error::header_limit) return answerError(431, "The header block is too large.\n");
    if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
      return answerError(400, "Malformed request.\n");
    }
    closeNow(); // timeout, reset, TLS failure
  }

  void onRequest(error_code ec) {
    if (ec) return onReadError(ec);
    http::request<http::string_body> message = parser_->release();
    parser_.reset();
    std::string_view target(message.target().data(), message.target().size());
    if (target.empty() || target.front() != '/') return answerError(400, "Malformed request target.\n");
    SplitTarget split = splitTarget(target);
    if (isUpgrade(message, split.path)) {
      lowest().expires_never();
      return limits_.upgradeHandler->upgrade(std::move(stream_), std::move(message));
    }

    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(target);
    request.path = std::string(split.path);
    request.query = std::string(split.query);
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    request.secure = kTls;
    request.localPort = localPort_;
    error_code addressError;
    tcp::endpoint peer = lowest().socket().remote_endpoint(addressError);
    if (!addressError) request.remoteAddress = peer.address().to_string();

    version_ = message.version();
    keepAlive_ = message.keep_alive();
    isHead_ = message.method() == http::verb::head;

    HttpResponse answer = router_.handle(std::move(request));
    releaseCharge(); // the body is gone with the request
    if (answer.later) {
      // The answer comes from another thread; it is acted on back on this connection's strand.
      auto start = std::move(answer.later);
      try {
        start([self = this->shared_from_this()](HttpResponse late) {
          net::post(self->stream_.get_executor(), [self, late = std::move(late)]() mutable {
            late.later = nullptr;
            self->respond(std::move(late));
          });
        });
      } catch (const std::exception&) {
        respond(HttpResponse::text(500, "The handler failed.\n"));
      }
      return;
    }
    respond(std::move(answer));
  }

  void respond(HttpResponse answer) {
    auto response = std::make_shared<HttpResponse>(std::move(answer));
    if (response->delay.count() > 0) {
      delayTimer_.expires_after(response->delay);
      delayTimer_.async_wait([self = this->shared_from_this(), response](error_code ec) {
        if (ec) return self->closeNow();
        self->act(std::move(*response));
      });
      return;
    }
    act(std::move(*response));
  }

  void act(HttpResponse response) {
    if (response.action == HttpResponse::Action::kDropConnection) return closeNow();
    auto message = std::make_shared<http::response<http::string_body>>();
    message->version(version_);
    bool headersSafe = true;
    for (const auto& [name, value] : response.headers) {
      if (name.empty() || !isSafeHeaderText(name) || !isSafeHeaderText(value)) headersSafe = false;
    }
    if (!headersSafe || response.status < 200 || response.status > 599) {
      response = HttpResponse::text(500, "The handler produced an invalid response.\n");
    }
    message->result(static_cast<unsigned>(response.status));
    if (message->result() == http::status::unknown) message->reason("Unknown");
    for (auto& [name, value] : response.headers) message->insert(name, value);
    message->set(http::field::server, "local-backend");
    if (response.bodySource && response.status != 204 && response.status != 304)
      return stream(std::move(response), std::move(*message));
    if (response.status != 204 && response.status != 304) message->body() = std::move(response.body);
    bool cut = response.cutAfterBytes && *response.cutAfterBytes < message->body().size();
    bool keepAlive = keepAlive_ && !response.closeConnection && !cut;
    message->keep_alive(keepAlive);
    message->prepare_payload();
    if (cut) {
      // The whole length stays announced; only the first bytes go out before the connection closes.
      message->body().resize(*response.cutAfterBytes);
    } else if (response.chunked && !isHead_) {
      message->erase(http::field::content_length);
      message->chunked(true);
    }
    if (isHead_) message->body().clear(); // the length header stays that of the body
    holdAfterWrite_ = cut ? response.holdAfterCut : std::chrono::milliseconds(0);
    write(message, keepAlive);
  }

  // Writes a response whose body is read from its source a piece at a time, as the peer takes it:
  // one piece is held at most, however large the body.
  void stream(HttpResponse response, http::response<http::string_body> head) {
    auto header = std::make_shared<http::response<http::empty_body>>();
    header->version(head.version());
    header->result(head.result_int());
    if (head.result() == http::status::unknown) header->reason("Unknown");
    for (const auto& field : head) header->insert(field.name_string(), field.value());
    uint64_t size = response.bodySource->size();
    bool cut = response.cutAfterBytes && *response.cutAfterBytes < size;
    bool keepAlive = keepAlive_ && !response.closeConnection && !cut;
    header->keep_alive(keepAlive);
    bool chunked = response.chunked && !isHead_ && !cut;
    if (chunked) {
      header->chunked(true);
    } else {
      header->content_length(size);
    }
    source_ = std::move(response.bodySource);
    sourceAt_ = 0;
    sourceEnd_ = isHead_ ? 0 : cut ? *response.cutAfterBytes : size;
    sourceChunked_ = chunked;
    holdAfterWrite_ = cut ? response.holdAfterCut : std::chrono::milliseconds(0);
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*header);
    lowest().expires_after(kWriteTimeout);
    http::async_write_header(
        stream_, *serializer,
        [self = this->shared_from_this(), header, serializer, keepAlive](error_code ec, size_t) {
          if (ec) return self->closeNow();
          self->streamMore(keepAlive);
        });
  }

  void streamMore(bool keepAlive) {
    constexpr size_t kPiece = 64 * 1024;
    constexpr size_t kFrame = 16; // a chunk's size line and its closing line break
    if (sourceAt_ >= sourceEnd_) {
      // The stream is over: a keep-alive connection keeps no piece while it waits for more.
      source_.reset();
      std::string().swap(piece_);
      if (!sourceChunked_) return written(keepAlive, false);
      sourceChunked_ = false;
      static constexpr std::string_view kLastChunk = "0\r\n\r\n";
      lowest().expires_after(kWriteTimeout);
      net::async_write(stream_, net::buffer(kLastChunk.data(), kLastChunk.size()),
                       [self = this->shared_from_this(), keepAlive](error_code ec, size_t) {
                         if (ec) return self->closeNow();
                         self->written(keepAlive, false);
                       });
      return;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, sourceEnd_ - sourceAt_));
    piece_.resize(want + kFrame);
    size_t start = sourceChunked_ ? kFrame : 0;
    size_t got = source_->read(sourceAt_, piece_.data() + start, want);
    if (got == 0) return closeNow(); // the body cannot be read: the peer sees it cut short
    sourceAt_ += got;
    std::string_view out(piece_.data() + start, got);
    if (sourceChunked_) {
      char line[kFrame];
      int length = std::snprintf(line, sizeof line, "%zx\r\n", got);
      start -= static_cast<size_t>(length);
      std::memcpy(piece_.data() + start, line, static_cast<size_t>(length));
      piece_.resize(kFrame + got);
      piece_.append("\r\n");
      out = std::string_view(piece_.data() + start, piece_.size() - start);
    }
    lowest().expires_after(kWriteTimeout);
    net::async_write(stream_, net::buffer(out.data(), out.size()),
                     [self = this->shared_from_this(), keepAlive](error_code ec, size_t) {
                       if (ec) return self->closeNow();
                       self->streamMore(keepAlive);
                     });
  }

  // Refuses the request being read; the connection ends after the answer.
  void answerError(int status, std::string body) {
    dropRequest();
    auto message = std::make_shared<http::response<http::string_body>>();
    message->version(11);
    message->result(static_cast<unsigned>(status));
    message->set(http::field::content_type, "text/plain; charset=utf-8");
    message->set(http::field::server, "local-backend");
    message->body() = std::move(body);
    message->keep_alive(false);
    message->prepare_payload();
    write(message, false, /*inputLeft=*/true);
  }

  // `inputLeft`: the request was not read to its end.
  void write(std::shared_ptr<http::response<http::string_body>> message, bool keepAlive,
             bool inputLeft = false) {
    lowest().expires_after(kWriteTimeout);
    http::async_write(
        stream_, *message,
        [self = this->shared_from_this(), message, keepAlive, inputLeft](error_code ec, size_t) {
          if (ec) return self->closeNow();
          self->written(keepAlive, inputLeft);
        });
  }

  // A response is out: on to the next request, or the end of the connection.
  void written(bool keepAlive, bool inputLeft) {
    if (holdAfterWrite_.count() > 0) return holdThenClose();
    if (keepAlive) return readHeader();
    if (inputLeft) return drainThenClose();
    closeGracefully();
  }

  // A stalled transfer: the connection stays open and silent for a while, then closes.
  void holdThenClose() {
    lowest().expires_never();
    delayTimer_.expires_after(holdAfterWrite_);
    delayTimer_.async_wait([self = this->shared_from_this()](error_code) { self->closeNow(); });
  }

  void closeGracefully() {
    if constexpr (kTls) {
      lowest().expires_after(kShutdownTimeout);
      stream_.async_shutdown([self = this->shared_from_this()](error_code) { self->closeNow(); });
    } else {
      drainThenClose();
    }
  }

  // Closing a socket with unread input resets the connection, and the peer may then lose the
  // answer it has not read yet. So: end our side, read and discard what the peer still sends
  // (a refused body, say) until it closes, for a few seconds at most, then close.
  void drainThenClose() {
    if constexpr (!kTls) {
      error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    lowest().expires_after(kDrainTimeout);
    drainMore();
  }

  void drainMore() {
    if (!drainBuffer_) drainBuffer_ = std::make_unique<std::array<char, 16384>>();
    stream_.async_read_some(net::buffer(*drainBuffer_),
                            [self = this->shared_from_this()](error_code ec, size_t) {
                              if (ec) return self->closeNow();
                              self->drainMore();
                            });
  }

  void closeNow() {
    error_code ignored;
    delayTimer_.cancel();
    lowest().socket().close(ignored);
  }

  Stream stream_;
  const Router& router_;
  const Limits& limits_;
  const uint16_t localPort_;
  net::steady_timer delayTimer_;
  std::chrono::milliseconds holdAfterWrite_{0}; // after writing a cut answer
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  size_t charged_ = 0; // request body bytes counted in limits_.bodyBytesInFlight
  std::unique_ptr<std::array<char, 16384>> drainBuffer_;
  // A body being streamed from its source (see stream()), and the piece being written.
  std::shared_ptr<HttpBodySource> source_;
  uint64_t sourceAt_ = 0;
  uint64_t sourceEnd_ = 0;
  bool sourceChunked_ = false;
  std::string piece_;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool isHead_ = false;
};

} // namespace vod::backend::http_session
