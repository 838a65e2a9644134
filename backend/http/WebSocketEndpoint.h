// The local backend's websocket endpoint at "/.ws" (plain and TLS), built on Boost.Beast and
// independent of the client's own websocket code.
//
// Every accepted connection becomes a WebSocketPeer. By default the endpoint answers the realtime
// handshake: right after the upgrade it sends the control message
//   {"t":"c","d":{"t":"h","d":{"ts":<ms>,"v":"5","h":<host>,"s":<session id>}}}
// and then keeps what the client sends for the test to read. Tests script it further through
// WebSocketBehaviour (echo, stall or refuse the upgrade, delay it) and through the peer (send text,
// binary, raw bytes or pings, close with a code, drop the TCP connection).
//
// A connection that does not read what is sent to it is dropped (WebSocketBehaviour::maxQueuedBytes),
// and so are those that hold the most when all together pass maxQueuedBytesTotal. Both judge what
// a client leaves unread over time, not the size of a message, so a message of any size reaches a
// client that reads it, however many read at once.
//
// A service (the realtime database) can take connections over instead: with a service set
// (setService) and `useService` in the behaviour, the endpoint sends nothing of its own and hands the
// service each connection's start, every message and its end.
//
// Threading: every member may be called from any thread.
#pragma once

#include "backend/http/Http.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vod::backend {

class WebSocketUpgradeHandler;

struct WebSocketBehaviour {
  bool sendHandshake = true;                 // send the realtime handshake after the upgrade
  bool echo = false;                         // send every message back (and keep nothing)
  bool stallUpgrade = false;                 // never answer the upgrade request
  std::chrono::milliseconds upgradeDelay{0}; // wait this long before answering it
  int refuseWithStatus = 0;                  // answer the upgrade with this HTTP status instead
  std::string handshakeHost;                 // the handshake's "h"; empty: the request's Host field
  // A larger message is refused when its frame header arrives (close code 1009), before any of it
  // is buffered.
  size_t maxMessageBytes = 64u << 20;
  // What a connection may leave unread behind the message it is being sent (the client reads too
  // slowly or not at all). The message being written is not counted, so a message of any size
  // goes to a client that reads it. Past the bound the connection is dropped (the service hears of
  // it as a failed connection) and what was queued is freed: at once past four times the bound,
  // else once the client has stopped reading (below). 0: no bound.
  size_t maxQueuedBytes = 64u << 20;
  // A client has stopped reading once, over kStalledReadTime in which something waited for it, it
  // took less than kReadingShown of what was written (what left the kernel's send queue, by the
  // frames written: a message sent as one frame counts as taken once all of it is) while the kernel
  // held bytes it could not send it yet. What the client takes is looked at once per kReadingTime,
  // and the time is counted in looks (kStalledReadTime / kReadingTime of them in a row), so a
  // program that is itself not scheduled for a while judges no one by that while. When the kernel
  // has sent all it was given, the program was the slower and the count begins again. A reader on a
  // busy machine, scheduled late or seldom, takes far more than that in such a time; only a client
  // that does not read, or trickles, takes less.
  static constexpr std::chrono::milliseconds kStalledReadTime{5000};
  static constexpr std::chrono::milliseconds kReadingTime{250};
  // More than the kernel's buffers take for a client that reads nothing.
  static constexpr size_t kReadingShown = 256u << 10;
  // What all connections together may leave unwritten: each connection's own bound times any number
  // of connections is no total. A connection's share is what waits behind the message being
  // written and, once the client has stopped reading, the rest of that message too: a client that
  // reads holds nothing of the message it is being sent against the total, however large it is and
  // however slowly it is read. A connection is judged at every message sent to it and at every look
  // at what it took, so one that stops reading goes even when nothing more is sent. Past the total
  // the connections holding the most are dropped as slow readers, until those left hold no more than
  // it. 0: no bound.
  size_t maxQueuedBytesTotal = 128u << 20;
  // The completion of a connection's first write runs this much later, as on a network thread
  // scheduled late (tests; it applies with a service too).
  std::chrono::milliseconds firstWriteDoneDelay{0};
  bool useService = false; // hand connections to the service (the other fields but the limits
                           // and the delay above are then ignored)
};

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

// One connection to the endpoint.
class WebSocketPeer {
 public:
  // A message's data: one piece (a close's reason), or for a text message sent as several frames,
  // a count and its pieces, judged whole against the bound. Never changed once made, so one copy
  // goes to every connection it is sent to, however many.
  using Pieces = std::shared_ptr<const std::vector<std::string>>;
  // `data` as a message's one piece (moved, never copied: a message may be large).
  static Pieces onePiece(std::string data);

  struct Transport {
    virtual ~Transport() = default;
    enum class Kind { kText, kBinary, kRaw, kPing, kClose, kDrop };
    // One command and its data. No pieces: nothing.
    virtual void post(Kind kind, Pieces pieces, uint16_t code) = 0;
  };

  WebSocketPeer(uint64_t id, std::string target, HeaderList headers, bool secure);

  uint64_t id() const { return id_; }
  const std::string& target() const { return target_; }
  // The upgrade request's header fields, in arrival order.
  const HeaderList& requestHeaders() const { return headers_; }
  bool secure() const { return secure_; }

  // Queued in order; sent once the upgrade is answered.
  void sendText(std::string text);
  // Text frames that together make one message (a piece count followed by the pieces, or one
  // piece); the bound on what the client leaves unread judges them as one. The pieces are shared,
  // not copied: the same may go to many peers.
  void sendTextPieces(Pieces pieces);
  void sendBinary(std::string data);
  void sendRaw(std::string bytes); // written as they are, not framed
  void sendPing(std::string payload);
  void close(uint16_t code, std::string reason);
  void drop(); // closes the TCP connection without a close frame

  // The next message the client sent, or nullopt after `timeout`.
  std::optional<WebSocketMessage> nextMessage(std::chrono::milliseconds timeout);
  // Waits for `count` pongs; their payloads.
  std::vector<std::string> waitForPongs(size_t count, std::chrono::milliseconds timeout);
  // Waits until the connection has ended.
  bool waitUntilClosed(std::chrono::milliseconds timeout);
  // Once closed: the status code of the client's close frame (nullopt when none came) and reason.
  std::optional<uint16_t> receivedCloseCode() const;
  std::string receivedCloseReason() const;
  bool isOpen() const;

  // Used by the endpoint's sessions.
  void attach(std::shared_ptr<Transport> transport);
  void didOpen();
  void didReceive(WebSocketMessage message);
  void didReceivePong(std::string payload);
  void didClose(std::optional<uint16_t> code, std::string reason);

 private:
  void post(Transport::Kind kind, Pieces pieces, uint16_t code = 0);

  const uint64_t id_;
  const std::string target_;
  const HeaderList headers_;
  const bool secure_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::weak_ptr<Transport> transport_;
  // Commands given before the connection was attached; sent in order once it is.
  struct PendingCommand {
    Transport::Kind kind;
    Pieces pieces;
    uint16_t code;
  };
  std::vector<PendingCommand> pending_;
  bool attached_ = false;
  std::deque<WebSocketMessage> messages_;
  std::vector<std::string> pongs_;
  bool open_ = false;
  bool closed_ = false;
  std::optional<uint16_t> closeCode_;
  std::string closeReason_;
};

// Takes whole connections of the endpoint. Threading: called on the network threads; the calls
// for one peer never overlap and come in the order open, messages, close (close exactly once, also
// when the open never came).
class WebSocketService {
 public:
  virtual ~WebSocketService() = default;
  virtual void didOpen(const std::shared_ptr<WebSocketPeer>& peer) = 0;
  virtual void didReceive(const std::shared_ptr<WebSocketPeer>& peer, WebSocketMessage message) = 0;
  // `error`: why the connection failed ("" after a close handshake or a drop asked for).
  virtual void didClose(const std::shared_ptr<WebSocketPeer>& peer, const std::string& error) = 0;
};

class WebSocketEndpoint {
 public:
  static constexpr const char* kPath = "/.ws";

  WebSocketEndpoint();
  ~WebSocketEndpoint();
  WebSocketEndpoint(const WebSocketEndpoint&) = delete;
  WebSocketEndpoint& operator=(const WebSocketEndpoint&) = delete;

  // Applies to connections upgraded from now on.
  void setBehaviour(WebSocketBehaviour behaviour);
  WebSocketBehaviour behaviour() const;
  // The service of connections whose behaviour has `useService`. Set before connections arrive;
  // it must outlive them.
  void setService(std::shared_ptr<WebSocketService> service);

  // The next connection that asked for an upgrade (in arrival order), or nullptr after `timeout`.
  // Connections handed to the service are not queued here.
  std::shared_ptr<WebSocketPeer> waitForPeer(std::chrono::milliseconds timeout);
  // Upgrade requests seen so far.
  size_t upgradeCount() const;

  // What the HTTP server hands upgrades to.
  std::shared_ptr<WebSocketUpgradeHandler> upgradeHandler();

  // Used by the sessions.
  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<WebSocketUpgradeHandler> handler_;
};

} // namespace vod::backend
