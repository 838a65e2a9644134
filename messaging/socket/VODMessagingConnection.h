// VODMessagingConnection: the protocol of the direct channel to the push socket endpoint. Given the
// device's check-in credentials it opens a secure socket, logs in, keeps the link alive with
// heartbeats (a ping 30 s after the last message received; nothing for 20 s after a ping closes it),
// numbers the messages of both directions with stream ids, tells the server which messages it has
// received (a stream acknowledgement at the latest every 10 messages), learns which of its own the
// server has, dispatches received messages by tag and reports to its delegate (the client).
//
// Downstream ids to acknowledge stay in the reliable message queue until the server confirms the
// acknowledgement; on a new socket the unconfirmed ones go with the login request again.
//
// A frame whose body does not parse as its tag's message is a protocol error: it is logged and the
// connection closes (the delegate hears reason 0); such a message never counts as a login and never
// reaches the delegate.
//
// Thread safety: none. REQUIRES: every call on the run loop given at creation (the main run loop),
// where the socket's events and the delayed calls run too.
#pragma once

#include "messaging/socket/VODMessagingDelayedCalls.h"
#include "messaging/socket/VODMessagingDtalk.h"
#include "messaging/socket/VODMessagingReliableQueue.h"
#include "messaging/socket/VODMessagingSecureSocket.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mobiledtalk {
class DataMessageStanza;
class IqStanza;
class LoginRequest;
class LoginResponse;
} // namespace mobiledtalk

namespace vod {

class RunLoop;
class VODMessagingConnection;

// An upstream message sent with a persistent id, and the outgoing stream id that carried it.
// Equal when both fields are; hashed by the id alone.
struct VODMessagingD2SInfo {
  int32_t streamId = 0;
  std::string d2sID;
  bool operator==(const VODMessagingD2SInfo&) const = default;
};

enum VODMessagingConnectionCloseReason : int {
  kVODMessagingConnectionCloseReasonSocketDisconnected = 0,
  kVODMessagingConnectionCloseReasonTimeout = 1,
};

class VODMessagingConnectionDelegate {
 public:
  virtual ~VODMessagingConnectionDelegate() = default;
  virtual void connectionDidCloseForReason(VODMessagingConnection& connection, int reason) = 0;
  virtual void didLoginWithConnection(VODMessagingConnection& connection) = 0;
  virtual void connectionDidRecieveMessage(const mobiledtalk::DataMessageStanza& message) = 0;
  // Upstream persistent ids the server has received; answers how many stored messages went.
  virtual int32_t connectionDidReceiveAckForRmqIds(const std::vector<std::string>& rmqIds) = 0;
};

// What the connection asks of the data message manager: resend the stored upstream messages after
// the server's selective acknowledgement.
class VODMessagingConnectionResender {
 public:
  virtual ~VODMessagingConnectionResender() = default;
  virtual void resendMessagesWithConnection(VODMessagingConnection& connection) = 0;
};

class VODMessagingConnection : public VODMessagingSecureSocketDelegate,
                               public std::enable_shared_from_this<VODMessagingConnection> {
 public:
  enum State : unsigned { kNotConnected = 0, kConnecting = 1, kConnected = 2, kSignedIn = 3 };

  static constexpr std::chrono::seconds kHeartbeatDelay{30};
  static constexpr std::chrono::seconds kConnectionTimeoutInterval{20};
  static constexpr int32_t kStreamAckEveryMessages = 10;
  static constexpr int32_t kStreamAckForConfirmedUpstream = 5;

  // What the connection takes from its surroundings.
  struct Environment {
    // The messaging domain of the login request (configuration of the service).
    std::string domain;
    // The facade's networkType: 0 no network, 1 reachable without cellular, 2 over cellular.
    std::function<int()> networkType;
    // Where the heartbeat and time-out run; the run loop's timers unless given (tests).
    std::shared_ptr<VODMessagingDelayedCalls> delayedCalls;
    // The socket's stream; verified TLS unless given (tests).
    VODMessagingSecureSocket::StreamFactory streamFactory;
  };

  // initWithAuthID:token:host:port:runLoop:rmq2Manager:rcmManager:
  static std::shared_ptr<VODMessagingConnection>
  create(std::string authId, std::string token, std::string host, uint16_t port, RunLoop& runLoop,
         std::weak_ptr<VODMessagingReliableQueue> rmq2Manager,
         std::weak_ptr<VODMessagingConnectionResender> dataMessageManager, Environment environment);
  ~VODMessagingConnection() override;
  VODMessagingConnection(const VODMessagingConnection&) = delete;
  VODMessagingConnection& operator=(const VODMessagingConnection&) = delete;

  void setDelegate(std::weak_ptr<VODMessagingConnectionDelegate> delegate) {
    delegate_ = std::move(delegate);
  }
  State state() const { return state_; }
  int32_t inStreamId() const { return inStreamId_; }
  int32_t outStreamId() const { return outStreamId_; }
  int64_t lastLoginServerTimestamp() const { return lastLoginServerTimestamp_; }

  void signIn();
  void signOut();
  void teardown();
  // Stops timers, lets go of the socket and closes it; state 0. The delegate is not told.
  void disconnect();
  // Sends the message when the state allows (a login request when connected, anything else when
  // signed in); otherwise drops it with a log line.
  void sendProto(DtalkMessage& message);
  void sendOnConnectOrDrop(std::unique_ptr<DtalkMessage> message);

  // "host: %@, port: %lu, stream id in: %d, stream id out: %d".
  std::string description() const;

  // The login request of a device (without the unconfirmed ids): see the .cpp.
  static mobiledtalk::LoginRequest loginRequestWithToken(const std::string& token, const std::string& authId,
                                                         const std::string& domain, int networkType);
  // The stream acknowledgement: an IqStanza of type Set, empty id, extension 13 with empty data.
  static mobiledtalk::IqStanza createStreamAck();

  // VODMessagingSecureSocketDelegate.
  void secureSocketDidReceiveData(VODMessagingSecureSocket& socket, const std::string& data,
                                  int8_t tag) override;
  void secureSocketDidSendProtoWithTag(VODMessagingSecureSocket& socket, int8_t tag,
                                       const std::optional<std::string>& rmqId) override;
  void secureSocketDidConnect(VODMessagingSecureSocket& socket) override;
  void didDisconnectWithSecureSocket(VODMessagingSecureSocket& socket) override;

 private:
  struct Private {};

 public:
  VODMessagingConnection(Private, std::string authId, std::string token, std::string host, uint16_t port,
                         RunLoop& runLoop, std::weak_ptr<VODMessagingReliableQueue> rmq2Manager,
                         std::weak_ptr<VODMessagingConnectionResender> dataMessageManager,
                         Environment environment);

 private:
  void resetUnconfirmedAcks();
  void sendLoginRequest();
  void willSendProto(DtalkMessage& message);
  void willProcessProto(const DtalkMessage& message);
  void confirmAckedD2sIdsWithStreamId(int32_t lastReceivedStreamId);
  void confirmAckedS2dIdsWithStreamId(int32_t lastReceivedStreamId);
  void sendStreamAck();
  void handleIqStanza(const mobiledtalk::IqStanza& stanza);
  void didReceiveLoginResponse(const mobiledtalk::LoginResponse& response);
  void sendHeartbeatPing();
  void connectionTimedOut();
  void scheduleHeartbeatPing();
  std::shared_ptr<VODMessagingConnectionDelegate> delegate() const { return delegate_.lock(); }

  const std::string authId_;
  const std::string token_;
  const std::string host_;
  const uint16_t port_;
  RunLoop& runLoop_;
  std::weak_ptr<VODMessagingReliableQueue> rmq2Manager_;
  std::weak_ptr<VODMessagingConnectionResender> dataMessageManager_;
  Environment environment_;
  std::weak_ptr<VODMessagingConnectionDelegate> delegate_;
  std::shared_ptr<VODMessagingSecureSocket> socket_;
  State state_ = kNotConnected;
  int64_t lastLoginServerTimestamp_ = 0;
  int32_t inStreamId_ = 0;
  int32_t outStreamId_ = 0;
  int32_t lastStreamIdAcked_ = 0;
  std::vector<std::string> unackedS2dIds_;
  std::map<int32_t, std::vector<std::string>> ackedS2dMap_;
  std::vector<VODMessagingD2SInfo> d2sInfos_;
  std::vector<std::unique_ptr<DtalkMessage>> sendOnConnectMessages_;
};

} // namespace vod

template <> struct std::hash<vod::VODMessagingD2SInfo> {
  size_t operator()(const vod::VODMessagingD2SInfo& info) const noexcept {
    return std::hash<std::string>()(info.d2sID);
  }
};
