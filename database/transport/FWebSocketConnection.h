// FWebSocketConnection: the database protocol's use of one websocket. It builds the connection
// URL and user agent, opens the socket with a connect time-out, sends each JSON message as one
// text frame or, above 16384 characters, as a frame holding the piece count followed by the pieces,
// reassembles incoming counted messages and parses them, and sends a keep-alive "0" after 45 s
// without traffic in either direction.
//
// Threading: lives on the database queue given at creation. Every member, the socket's delegate
// calls, the connect time-out and the keep-alive timer run there. REQUIRES: members are called on
// that queue.
#pragma once

#include "database/transport/websocket/FSRWebSocket.h"
#include "platform/text/Value.h"
#include "platform/threads/DispatchQueue.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vod {

class FRepoInfo;
class FWebSocketConnection;

// Timing and limits of a websocket connection; tests shorten the intervals.
struct FWebSocketConnectionOptions {
  std::chrono::nanoseconds keepAliveInterval = std::chrono::seconds(45);
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(30);
  // The largest message taken, single frame or reassembled from counted pieces.
  uint64_t maxMessageSize = FSRWebSocket::kDefaultMaxMessageSize;
};

// Receiver of a websocket connection's results (the FConnection).
class FWebSocketDelegate {
 public:
  virtual ~FWebSocketDelegate() = default;
  // A complete message; nullopt when its text was not a JSON object or array.
  virtual void onMessage(FWebSocketConnection& connection, const std::optional<Value>& message) = 0;
  // The text of a complete message, before it is parsed. The default parses it and calls onMessage;
  // a receiver that reads some texts its own way overrides it.
  virtual void onMessageText(FWebSocketConnection& connection, std::string text);
  // The socket closed or failed without this side closing it. Called at most once.
  virtual void onDisconnect(FWebSocketConnection& connection, bool wasEverConnected) = 0;
};

class FWebSocketConnection : public FSRWebSocketDelegate,
                             public std::enable_shared_from_this<FWebSocketConnection> {
 public:
  static constexpr size_t kMaxFrameSize = 16384; // UTF-16 units per frame

  using Options = FWebSocketConnectionOptions;

  static std::shared_ptr<FWebSocketConnection> initWith(const std::shared_ptr<FRepoInfo>& repoInfo,
                                                        std::shared_ptr<DispatchQueue> queue,
                                                        std::optional<std::string> lastSessionID,
                                                        Options options = {});
  ~FWebSocketConnection() override;

  // "Rivudiza/5/<build version>/<system version>/<model>_<bundle id>".
  static std::string userAgent();
  // True while a counted message is being reassembled.
  bool buffering() const { return frame_.has_value(); }

  void open();
  void close();
  void start() {}
  // Serialises `message` and sends it (counted pieces above kMaxFrameSize). Dropped after close.
  void send(const Value& message);

  void setDelegate(std::weak_ptr<FWebSocketDelegate> delegate) { delegate_ = std::move(delegate); }
  const std::shared_ptr<FSRWebSocket>& webSocket() const { return webSocket_; }
  uint64_t connectionId() const { return connectionId_; }
  int totalFrames() const { return totalFrames_; }
  const std::shared_ptr<DispatchQueue>& dispatchQueue() const { return dispatchQueue_; }

  // FSRWebSocketDelegate (on the database queue).
  void webSocketDidReceiveMessage(FSRWebSocket& webSocket, const Value& message) override;
  void webSocketDidOpen(FSRWebSocket& webSocket) override;
  void webSocketDidFailWithError(FSRWebSocket& webSocket, const Error& error) override;
  void webSocketDidCloseWithCode(FSRWebSocket& webSocket, int64_t code,
                                 const std::optional<std::string>& reason, bool wasClean) override;

  struct Private {};
  FWebSocketConnection(Private, const std::shared_ptr<FRepoInfo>& repoInfo,
                       std::shared_ptr<DispatchQueue> queue, std::optional<std::string> lastSessionID,
                       Options options);

 private:
  void nop();
  void handleNewFrameCount(int numFrames);
  std::optional<int> extractFrameCount(const std::string& message);
  void appendFrame(const std::string& message);
  void handleIncomingFrame(const std::string& message);
  void closeIfNeverConnected();
  void shutdown();
  void onClosed();
  void resetKeepAlive();
  void startKeepAlive();
  void scheduleKeepAliveCheck(std::chrono::nanoseconds delay);
  void keepAliveFired(uint64_t generation);
  void invalidateKeepAlive();

  const Options options_;
  const std::shared_ptr<DispatchQueue> dispatchQueue_;
  const uint64_t connectionId_;
  std::string url_;
  std::optional<std::string> frame_;
  bool everConnected_ = false;
  bool isClosed_ = false;
  int totalFrames_ = 0;
  std::weak_ptr<FWebSocketDelegate> delegate_;
  std::shared_ptr<FSRWebSocket> webSocket_;
  // The keep-alive timer: valid while keepAliveGeneration_ matches the scheduled check.
  bool keepAliveValid_ = false;
  uint64_t keepAliveGeneration_ = 0;
  std::chrono::steady_clock::time_point keepAliveFireDate_;
};

} // namespace vod
