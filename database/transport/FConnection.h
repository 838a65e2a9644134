// FConnection: one realtime connection to the database server over one FWebSocketConnection. It
// wraps outgoing requests in the data envelope {"t": "d", "d": request}, unwraps incoming data and
// control messages, performs the handshake ("h"), follows host resets ("r"), obeys shutdown
// commands ("s"), and reports readiness, data, kill and exactly one disconnect to its delegate.
// A new FConnection is made for every connection attempt and is never reused after it closed.
//
// A host named by the server (in "h" or "r") is taken only when it is a plain host[:port] inside
// the configured database's domain; anything else is ignored and logged.
//
// Threading: lives on the database queue given at creation; every member and every delegate call
// runs there. REQUIRES: members are called on that queue.
#pragma once

#include "database/transport/FServerDataPush.h"
#include "database/transport/FWebSocketConnection.h"
#include "platform/text/Value.h"
#include "platform/threads/DispatchQueue.h"

#include <memory>
#include <optional>
#include <set>
#include <string>

namespace vod {

class FRepoInfo;
class FConnection;

enum class FConnectionState {
  REALTIME_STATE_CONNECTING = 0,
  REALTIME_STATE_CONNECTED = 1,
  REALTIME_STATE_DISCONNECTED = 2
};

enum class FDisconnectReason { DISCONNECT_REASON_SERVER_RESET = 0, DISCONNECT_REASON_OTHER = 1 };

class FConnectionDelegate {
 public:
  virtual ~FConnectionDelegate() = default;
  // `timestamp` is the server time in milliseconds as sent.
  virtual void onReady(FConnection& connection, const Value& timestamp, const std::string& sessionID) = 0;
  virtual void onDataMessage(FConnection& connection, const Dictionary& message) = 0;
  // A data push ("d" or "m") read with its data as nodes (FServerDataPush): `message` is the data
  // message with the push's data replaced by null. The default puts the data back as values and
  // calls onDataMessage.
  virtual void onDataPush(FConnection& connection, const Dictionary& message, const FServerData& data);
  // Called exactly once per connection.
  virtual void onDisconnect(FConnection& connection, FDisconnectReason reason) = 0;
  virtual void onKill(FConnection& connection, const std::string& reason) = 0;
};

class FConnection : public FWebSocketDelegate, public std::enable_shared_from_this<FConnection> {
 public:
  static std::shared_ptr<FConnection> initWith(std::shared_ptr<FRepoInfo> repoInfo,
                                               std::shared_ptr<DispatchQueue> queue,
                                               std::optional<std::string> lastSessionID,
                                               FWebSocketConnection::Options options = {});

  void open();
  void closeWithReason(FDisconnectReason reason);
  void close();
  // Wraps `request` in the data envelope and sends it.
  void sendRequest(const Dictionary& request, bool sensitive);
  // Sends `data` as it is. On a connection that is not connected the message is logged and
  // dropped.
  void sendData(const Dictionary& data, bool sensitive);

  // FWebSocketDelegate.
  void onDisconnect(FWebSocketConnection& connection, bool wasEverConnected) override;
  void onMessage(FWebSocketConnection& connection, const std::optional<Value>& message) override;
  // Data pushes are read with their data as nodes; every other text is parsed and goes to onMessage.
  void onMessageText(FWebSocketConnection& connection, std::string text) override;

  void setDelegate(std::weak_ptr<FConnectionDelegate> delegate) { delegate_ = std::move(delegate); }
  const std::shared_ptr<FWebSocketConnection>& conn() const { return conn_; }
  const std::shared_ptr<FRepoInfo>& repoInfo() const { return repoInfo_; }
  FConnectionState state() const { return state_; }

  // True when `host` is a plain "host[:port]" inside `domain` (the configured host after its first
  // ".", port ignored): equal to it or ending in "." followed by it.
  static bool isAcceptableServerHost(const std::string& host, const std::string& domain);

  struct Private {};
  FConnection(Private, std::shared_ptr<FRepoInfo> repoInfo, std::shared_ptr<DispatchQueue> queue);

 private:
  void onDataMessage(const Dictionary& message);
  void onControl(const Dictionary& message);
  void onConnectionShutdownWithReason(const std::string& reason);
  void onHandshake(const Dictionary& handshake);
  void onConnectionReady(const Value& timestamp, const std::string& sessionID);
  void onReset(const std::string& host);

  FConnectionState state_ = FConnectionState::REALTIME_STATE_CONNECTING;
  std::weak_ptr<FConnectionDelegate> delegate_;
  std::shared_ptr<FWebSocketConnection> conn_;
  const std::shared_ptr<FRepoInfo> repoInfo_;
  const std::shared_ptr<DispatchQueue> queue_;
  // Request numbers of sensitive requests whose reply has not come: the reply is not logged.
  std::set<int64_t> sensitiveRequests_;
};

} // namespace vod
