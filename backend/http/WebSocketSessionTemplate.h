// The session of one websocket connection, for a plain or a TLS stream: included only by
// WebSocketSessionPlain.cpp and WebSocketSessionTls.cpp, each of which instantiates it for one stream
// (Boost.Beast types throughout; never include it anywhere else).
#pragma once

#include "backend/http/WebSocketSession.h"
#include "platform/text/Json.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace vod::backend::websocket_session {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using boost::system::error_code;

inline std::string handshakeMessage(const std::string& host, uint64_t id) {
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  Value message(Dictionary{
      {"t", "c"},
      {"d",
       Dictionary{
           {"t", "h"},
           {"d", Dictionary{
                     {"ts", now}, {"v", "5"}, {"h", host}, {"s", "local-session-" + std::to_string(id)}}}}}});
  Result<std::string> text = writeJson(message);
  return text.ok() ? text.value() : std::string();
}

template <class Next>
class Session : public WebSocketPeer::Transport,
                public WebSocketQueueTotal::Member,
                public std::enable_shared_from_this<Session<Next>> {
 public:
  Session(Next next, UpgradeRequest request, std::shared_ptr<WebSocketPeer> peer,
          WebSocketBehaviour behaviour, std::shared_ptr<WebSocketService> service,
          std::shared_ptr<WebSocketQueueTotal> total)
      : ws_(std::move(next)), request_(std::move(request)), peer_(std::move(peer)),
        behaviour_(std::move(behaviour)), service_(std::move(service)), total_(std::move(total)),
        timer_(ws_.get_executor()), watch_(ws_.get_executor()), late_(ws_.get_executor()) {}
  ~Session() override {
    if (total_) total_->remove(queuedBytes_.exchange(0));
  }

  void start() {
    peer_->attach(this->shared_from_this());
    if (total_) total_->join(this->shared_from_this());
    if (service_) return answer();
    if (behaviour_.stallUpgrade) return stall();
    if (behaviour_.upgradeDelay.count() > 0) {
      timer_.expires_after(behaviour_.upgradeDelay);
      timer_.async_wait([self = this->shared_from_this()](error_code ec) {
        if (ec) return self->finish(std::nullopt, "");
        self->answer();
      });
      return;
    }
    answer();
  }

  // What waits behind the message being written, and once the client has stopped reading, the rest
  // of that message too: a client reading one large message, even slowly, holds nothing of it
  // against the total.
  size_t unwritten() const override {
    if (overflowed_.load()) return 0;
    size_t queued = queuedBytes_.load();
    return stopped_.load() ? queued : queued - std::min(queued, headBytes_.load());
  }

  // Reported once; the connection goes and so does everything queued for it.
  void dropAsSlowReader(const std::string& why) override {
    if (overflowed_.exchange(true)) return;
    net::post(ws_.get_executor(), [self = this->shared_from_this(), why]() {
      self->dropQueue();
      self->closeTcp();
      self->finish(std::nullopt, "", why);
    });
  }

  // Called from any thread: the message is placed on the strand, after every completion of a
  // write that was posted before it.
  void post(Kind kind, WebSocketPeer::Pieces pieces, uint16_t code) override {
    if (!pieces || pieces->empty()) return;
    net::post(ws_.get_executor(), [self = this->shared_from_this(), kind, pieces = std::move(pieces),
                                   code]() mutable { self->place(kind, std::move(pieces), code); });
  }

 private:
  // One message: its frames (one but for a counted text message), written in order. The pieces may
  // be shared with other connections sending the same message.
  struct Command {
    Kind kind;
    WebSocketPeer::Pieces pieces;
    uint16_t code;
  };

  static size_t bytesOf(const WebSocketPeer::Pieces& pieces) {
    size_t bytes = 0;
    for (const std::string& piece : *pieces) bytes += piece.size();
    return bytes;
  }

  // The looks at what the client took (one per kReadingTime) that make kStalledReadTime.
  static constexpr size_t kStalledLooks =
      WebSocketBehaviour::kStalledReadTime / WebSocketBehaviour::kReadingTime;

  // A message is taken whole, whatever its size, unless the client leaves too much unread behind
  // the message it is being sent (see WebSocketBehaviour::maxQueuedBytes). Whether it is the next
  // to be written or waits behind another is decided here, on the strand, where the writes
  // complete: a message sent while the last one's completion is on its way is not taken for one
  // behind it. On the strand.
  void place(Kind kind, WebSocketPeer::Pieces pieces, uint16_t code) {
    if (finished_ || overflowed_.load()) return;
    const size_t bytes = bytesOf(pieces);
    if (next_ >= count_ && queue_.empty()) {
      // Nothing is being written or waits: this message is the next to be written, not one behind
      // it, and the client is judged afresh (the kernel took all that was written before). Its
      // bytes count as the head before they count at all, so that no judgement meanwhile takes
      // them for more.
      headBytes_.store(bytes);
      stopped_.store(false);
    } else if (queue_.empty() && writing_ && next_ + 1 >= count_ && clientTookAll()) {
      // Only the last piece of the message before is being written and the client has taken all
      // the kernel was given: that write is done, its completion merely has not run yet (the
      // client may well have read it and asked for this message). This message is the next head.
      headBytes_.fetch_add(bytes);
      nextInHead_ = true;
    }
    const size_t before = addQueued(bytes);
    queue_.push_back({kind, std::move(pieces), code});
    // What waited behind the head before this message came.
    if (!withinBounds(before - std::min(before, headBytes_.load()))) return;
    pump();
  }

  // Judges the connection, leaving `behind` unwritten behind the message being written, against its
  // own bound and all connections against the total; false when it is being dropped.
  bool withinBounds(size_t behind) {
    const size_t bound = behaviour_.maxQueuedBytes;
    if (bound > 0 && behind > bound && (behind > 4 * bound || stopped_.load())) {
      dropAsSlowReader("the client does not read what is sent to it (" + std::to_string(behind) +
                       " bytes left unread, more than " + std::to_string(bound) + ")");
      return false;
    }
    // All connections together: those holding the most go first, this one too if it is among them.
    if (total_) total_->enforce(behaviour_.maxQueuedBytesTotal);
    return !overflowed_.load();
  }

  // While something waits to be written, looks about once per kReadingTime at what the client has
  // taken, tells whether it has stopped reading (WebSocketBehaviour::kStalledReadTime) and judges
  // the connection again, whether or not more is sent to it. Looks in a row at which the kernel held
  // bytes it could not send the client make the time; a look at which it held none (the program
  // itself was the slower) begins it again. On the strand.
  void watch() {
    if (watching_ || finished_) return;
    watching_ = true;
    watch_.expires_after(WebSocketBehaviour::kReadingTime);
    watch_.async_wait([self = this->shared_from_this()](error_code ec) {
      self->watching_ = false;
      if (ec || self->finished_ || !self->busy_) return;
      self->taken_ = std::max(self->taken_, self->delivered());
      auto& marks = self->takenMarks_;
      if (self->clientHoldsUpWrites()) {
        marks.push_back(self->taken_);
        if (marks.size() > kStalledLooks + 1) marks.pop_front();
      } else {
        marks.clear();
      }
      self->stopped_.store(marks.size() > kStalledLooks &&
                           marks.back() - marks.front() < WebSocketBehaviour::kReadingShown);
      size_t queued = self->queuedBytes_.load();
      if (!self->withinBounds(queued - std::min(queued, self->headBytes_.load()))) return;
      self->watch();
    });
  }

  auto& lowest() { return beast::get_lowest_layer(ws_); }

  // What the client has taken of what was written: what left the kernel's send queue. Bytes the
  // kernel merely holds for a client that does not read are not its reading. It may fall back for a
  // moment (a frame's header is in the send queue, not in what was written), so the watch keeps the
  // most it has shown.
  size_t delivered() {
    int queued = 0;
    if (::ioctl(lowest().socket().native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
    return written_ - std::min(written_, static_cast<size_t>(queued));
  }

  // Whether the kernel holds none of the bytes written to the socket: the client has taken them all.
  bool clientTookAll() {
    int queued = 0;
    return ::ioctl(lowest().socket().native_handle(), SIOCOUTQ, &queued) == 0 && queued == 0;
  }

  // Whether the kernel holds bytes written to the socket that it could not send yet: the client (or
  // the network to it) takes less than is written. When that cannot be told, it does.
  bool clientHoldsUpWrites() {
    int unsent = 0;
    return ::ioctl(lowest().socket().native_handle(), SIOCOUTQNSD, &unsent) != 0 || unsent > 0;
  }

  // What this connection leaves unwritten changes, and the total of all connections with it.
  size_t addQueued(size_t bytes) {
    if (total_) total_->add(bytes);
    return queuedBytes_.fetch_add(bytes);
  }
  void subQueued(size_t bytes) {
    if (total_) total_->remove(bytes);
    queuedBytes_.fetch_sub(bytes);
  }

  void dropQueue() {
    for (const Command& command : queue_) subQueued(bytesOf(command.pieces));
    queue_.clear();
    // The pieces of the current message not yet begun (the one being written finishes first).
    size_t kept = std::min(count_, writing_ ? next_ + 1 : next_);
    for (size_t i = kept; i < count_; ++i) subQueued((*current_.pieces)[i].size());
    count_ = kept;
    headBytes_.store(writing_ && kept > next_ ? piece().size() : 0);
    nextInHead_ = false;
    if (next_ >= count_) current_.pieces.reset();
  }

  void stall() {
    // Keep the connection without answering; read (and ignore) until the client goes away.
    lowest().expires_never();
    ws_.next_layer().async_read_some(net::buffer(stallBuffer_),
                                     [self = this->shared_from_this()](error_code ec, size_t) {
                                       if (ec) return self->finish(std::nullopt, "");
                                       self->stall();
                                     });
  }

  void answer() {
    if (!service_ && behaviour_.refuseWithStatus > 0) {
      auto response = std::make_shared<http::response<http::string_body>>(
          static_cast<http::status>(behaviour_.refuseWithStatus), request_.version());
      response->set(http::field::server, "local-backend");
      response->body() = "Upgrade refused.\n";
      response->keep_alive(false);
      response->prepare_payload();
      http::async_write(ws_.next_layer(), *response,
                        [self = this->shared_from_this(), response](error_code, size_t) {
                          self->closeTcp();
                          self->finish(std::nullopt, "");
                        });
      return;
    }
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(behaviour_.maxMessageBytes);
    ws_.auto_fragment(false);
    ws_.control_callback(
        [weak = std::weak_ptr<WebSocketPeer>(peer_)](websocket::frame_type kind, beast::string_view payload) {
          if (kind != websocket::frame_type::pong) return;
          if (auto peer = weak.lock()) peer->didReceivePong(std::string(payload));
        });
    ws_.async_accept(request_, [self = this->shared_from_this()](error_code ec) {
      if (ec) return self->finish(std::nullopt, "", ec.message());
      self->accepted_ = true;
      self->peer_->didOpen();
      if (self->service_) {
        self->service_->didOpen(self->peer_);
      } else if (self->behaviour_.sendHandshake) {
        std::string host = self->behaviour_.handshakeHost;
        if (host.empty()) host = std::string(self->request_[http::field::host]);
        std::string handshake = handshakeMessage(host, self->peer_->id());
        // Counted like every posted message: its write takes its size off the queued bytes. It goes
        // before anything posted while the upgrade was answered, so it is the head.
        self->headBytes_.store(handshake.size());
        self->addQueued(handshake.size());
        self->queue_.push_front({Kind::kText, WebSocketPeer::onePiece(std::move(handshake)), 0});
      }
      self->read();
      self->pump();
    });
  }

  void read() {
    ws_.async_read(readBuffer_, [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec) {
        // A close frame may have arrived even when answering it failed (the client hung up first).
        const websocket::close_reason& reason = self->ws_.reason();
        if (ec == websocket::error::closed || reason.code != websocket::close_code::none) {
          return self->finish(reason.code, std::string(reason.reason.c_str()));
        }
        return self->finish(std::nullopt, "", ec.message());
      }
      WebSocketMessage message{!self->ws_.got_text(), beast::buffers_to_string(self->readBuffer_.data())};
      self->readBuffer_.consume(self->readBuffer_.size());
      if (self->service_) {
        self->service_->didReceive(self->peer_, std::move(message));
      } else if (self->behaviour_.echo) {
        self->place(message.binary ? Kind::kBinary : Kind::kText,
                    WebSocketPeer::onePiece(std::move(message.data)), 0);
      } else {
        self->peer_->didReceive(std::move(message));
      }
      self->read();
    });
  }

  // The piece being written.
  const std::string& piece() const { return (*current_.pieces)[next_]; }

  // Takes the written (or abandoned) piece off the queued bytes; the message's pieces are let go
  // once its last is done (the memory goes with the last connection sending them).
  void pieceDone() {
    writing_ = false;
    const size_t size = piece().size();
    // Read from any thread, the head never leaves bytes of a message out for a moment: once the
    // message ends, the next in line is the head before the piece's bytes go.
    if (next_ + 1 >= count_ && !queue_.empty() && !nextInHead_)
      headBytes_.fetch_add(bytesOf(queue_.front().pieces));
    if (next_ + 1 >= count_) nextInHead_ = false;
    subQueued(size);
    headBytes_.fetch_sub(std::min(size, headBytes_.load()));
    written_ += size;
    if (++next_ >= count_) current_.pieces.reset();
  }

  void writeDone(error_code ec) {
    pieceDone();
    if (ec) return finish(std::nullopt, "", ec.message());
    pump();
  }

  void pump() {
    if (writing_ || !accepted_ || finished_) return;
    if (next_ >= count_) {
      if (queue_.empty()) {
        busy_ = false;
        return;
      }
      // Its bytes are the head already (place, pieceDone).
      current_ = std::move(queue_.front());
      queue_.pop_front();
      next_ = 0;
      count_ = current_.pieces->size();
    }
    writing_ = true;
    if (!busy_) {
      // Writing begins after a pause: what the client takes is looked at from here.
      busy_ = true;
      takenMarks_.clear();
      stopped_.store(false);
    }
    watch();
    const std::chrono::milliseconds late =
        written_ == 0 && next_ == 0 ? behaviour_.firstWriteDoneDelay : std::chrono::milliseconds(0);
    auto done = [self = this->shared_from_this(), late](error_code ec, size_t = 0) {
      if (late.count() == 0) return self->writeDone(ec);
      self->late_.expires_after(late);
      self->late_.async_wait([self, ec](error_code) { self->writeDone(ec); });
    };
    switch (current_.kind) {
    case Kind::kText:
    case Kind::kBinary:
      ws_.text(current_.kind == Kind::kText);
      ws_.async_write(net::buffer(piece()), done);
      return;
    case Kind::kRaw:
      net::async_write(ws_.next_layer(), net::buffer(piece()), done);
      return;
    case Kind::kPing:
      ws_.async_ping(websocket::ping_data(piece().substr(0, 125)),
                     [done](error_code ec) mutable { done(ec); });
      return;
    case Kind::kClose: {
      websocket::close_reason reason;
      reason.code = current_.code;
      reason.reason = piece().substr(0, 123);
      closeReason_ = reason;
    }
      ws_.async_close(closeReason_, [self = this->shared_from_this()](error_code) {
        self->pieceDone();
        self->pump();
      });
      return;
    case Kind::kDrop:
      pieceDone();
      closeTcp();
      finish(std::nullopt, "");
      return;
    }
  }

  void closeTcp() {
    error_code ignored;
    lowest().socket().close(ignored);
  }

  // `error`: why the connection failed, for the service ("" for an orderly end).
  void finish(std::optional<uint16_t> code, std::string reason, std::string error = {}) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    watch_.cancel();
    late_.cancel();
    dropQueue();
    peer_->didClose(code, std::move(reason));
    closeTcp();
    if (service_) service_->didClose(peer_, error);
  }

  websocket::stream<Next> ws_;
  UpgradeRequest request_;
  std::shared_ptr<WebSocketPeer> peer_;
  WebSocketBehaviour behaviour_;
  std::shared_ptr<WebSocketService> service_;
  const std::shared_ptr<WebSocketQueueTotal> total_;
  net::steady_timer timer_;
  net::steady_timer watch_; // see watch()
  net::steady_timer late_;  // WebSocketBehaviour::firstWriteDoneDelay
  beast::flat_buffer readBuffer_;
  std::deque<Command> queue_;
  Command current_{Kind::kText, nullptr, 0};
  size_t count_ = 0; // the pieces of current_ to write (fewer once the connection is being dropped)
  size_t next_ = 0;  // the piece of current_ being written, or next
  websocket::close_reason closeReason_;
  char stallBuffer_[512];
  bool accepted_ = false;
  bool writing_ = false;
  bool finished_ = false;
  bool watching_ = false;
  bool busy_ = false; // writing, since the queue was last empty
  // Whether the bytes of the first message in queue_ are in headBytes_ already (place()).
  bool nextInHead_ = false;
  size_t written_ = 0; // bytes of messages written in all
  size_t taken_ = 0;   // the most delivered() has shown
  // taken_ at the looks in a row, since writing last began, at which the kernel held bytes it could
  // not send the client; oldest first, the last kStalledLooks + 1 of them.
  std::deque<size_t> takenMarks_;
  // Bytes posted and not yet written or dropped; read and changed from any thread.
  std::atomic<size_t> queuedBytes_{0};
  // Bytes of the message being written, or next to be, not yet written (its frames not yet taken
  // off queuedBytes_). Changed on the strand only.
  std::atomic<size_t> headBytes_{0};
  std::atomic<bool> overflowed_{false};
  // Whether the client has stopped reading (watch()); read from any thread.
  std::atomic<bool> stopped_{false};
};

} // namespace vod::backend::websocket_session
