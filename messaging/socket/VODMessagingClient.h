// VODMessagingClient: owns the direct channel for the messaging facade. It decides when a connection
// should exist (`stayConnected`), makes the protocol connection (VODMessagingConnection) with the
// device's check-in credentials, reports the outcome of a connect request to its caller once, and
// retries failed attempts with exponential back-off (2, 4, 8 ... 1024 s, after a 40 s attempt
// time-out) while the network is reachable. What the connection receives goes to the data message
// handler; acknowledged upstream ids leave the reliable message queue.
//
// A connect completion is called exactly once: with no error at login, with 2001 when already
// connected, 501 without check-in data, the code-4 error when the network is gone at retry time, or
// with 2002 "VODMessaging connect request cancelled" when a second connect request replaces it or
// disconnect/teardown drop it.
//
// Thread safety: none. REQUIRES: every call on the main thread (the run loop given at creation);
// the connection, its socket and every delayed call of the client run there.
#pragma once

#include "messaging/base/VODMessagingInstanceIDProxy.h"
#include "messaging/socket/VODMessagingConnection.h"
#include "messaging/socket/VODMessagingDtalk.h"
#include "messaging/socket/VODMessagingReliableQueue.h"
#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vod {

class RunLoop;

inline constexpr int64_t kVODMessagingErrorCodeAlreadyConnected = 2001;
inline constexpr int64_t kVODMessagingErrorCodeConnectCancelled = 2002;
inline constexpr int64_t kVODMessagingErrorCodeMissingDeviceID = 501;
inline constexpr const char* kVODMessagingNoInternetErrorDomain =
    "No internet available, cannot connect to VODMessaging";
inline constexpr int64_t kVODMessagingNoInternetErrorCode = 4;

// What the client hands the data message manager (received stanzas, confirmed upstream stanzas) and
// what the connection asks of it (resending the stored upstream messages).
class VODMessagingDataMessageHandler : public VODMessagingConnectionResender {
 public:
  virtual void setDeviceAuthID(const std::string& deviceAuthID, const std::string& secretToken) = 0;
  // The stanza as a message dictionary; empty when it is not one for the app.
  virtual Dictionary processPacket(const DtalkDataMessageStanza& stanza) = 0;
  virtual void didReceiveParsedMessage(const Dictionary& message) = 0;
  // A stored upstream stanza the server has acknowledged.
  virtual void didSendDataMessageStanza(const DtalkDataMessageStanza& stanza) = 0;
};

// What the data message manager needs of the socket client (the client implements it).
class VODMessagingDataMessageClient {
 public:
  virtual ~VODMessagingDataMessageClient() = default;
  virtual bool isConnectionActive() const = 0;
  virtual void sendMessage(DtalkMessage& message) = 0;
  virtual void sendOnConnectOrDrop(std::unique_ptr<DtalkMessage> message) = 0;
  virtual void retryConnectionImmediately(bool immediately) = 0;
};

class VODMessagingClient : public VODMessagingConnectionDelegate,
                           public VODMessagingDataMessageClient,
                           public std::enable_shared_from_this<VODMessagingClient> {
 public:
  using ConnectHandler = std::function<void(OptionalError error)>;

  static constexpr std::chrono::seconds kConnectionTimeoutInterval{40};
  static constexpr std::chrono::seconds kLazyReconnectDelay{120};
  static constexpr unsigned kMaxRetryExponent = 10;

  struct Environment {
    // The push socket endpoint (read once per process by the facade) and the login domain.
    std::string host;
    uint16_t port = 0;
    std::string domain;
    // The reachability status (0 unknown, 1 not reachable, 2 reachable, 3 over cellular) and the
    // facade's network type for the login request.
    std::function<int()> reachabilityStatus;
    std::function<int()> networkType;
    // Delayed calls for the client and for each connection it makes: the run loop's timers unless
    // given (tests put a manual clock in place).
    std::function<std::shared_ptr<VODMessagingDelayedCalls>()> makeDelayedCalls;
    // The connection's stream; verified TLS unless given (tests).
    VODMessagingSecureSocket::StreamFactory streamFactory;
  };

  // initWithDelegate:reachability:rmq2Manager:
  static std::shared_ptr<VODMessagingClient>
  create(RunLoop& runLoop, std::weak_ptr<VODMessagingReliableQueue> rmq2Manager, Environment environment);
  ~VODMessagingClient() override;
  VODMessagingClient(const VODMessagingClient&) = delete;
  VODMessagingClient& operator=(const VODMessagingClient&) = delete;

  void setDataMessageManager(std::weak_ptr<VODMessagingDataMessageHandler> manager) {
    dataMessageManager_ = std::move(manager);
  }
  // The check-in credentials (the registrar's part the client uses).
  VODMessagingCheckinService& registrar() { return registrar_; }

  void connectWithHandler(ConnectHandler handler);
  void connect();
  void disconnect() { disconnectWithTryToConnectLater(false); }
  void disconnectWithTryToConnectLater(bool tryToConnectLater);
  void retryConnectionImmediately(bool immediately) override;
  void teardown();
  void cancelAllRequests();

  bool isConnected() const;
  bool isConnectionActive() const override;
  bool shouldStayConnected() const { return stayConnected_; }
  unsigned connectRetryCount() const { return connectRetryCount_; }
  const std::shared_ptr<VODMessagingConnection>& connection() const { return connection_; }

  void sendMessage(DtalkMessage& message) override;
  void sendOnConnectOrDrop(std::unique_ptr<DtalkMessage> message) override;

  // VODMessagingConnectionDelegate.
  void connectionDidCloseForReason(VODMessagingConnection& connection, int reason) override;
  void didLoginWithConnection(VODMessagingConnection& connection) override;
  void connectionDidRecieveMessage(const DtalkDataMessageStanza& message) override;
  int32_t connectionDidReceiveAckForRmqIds(const std::vector<std::string>& rmqIds) override;

 private:
  struct Private {};

 public:
  VODMessagingClient(Private, RunLoop& runLoop, std::weak_ptr<VODMessagingReliableQueue> rmq2Manager,
                     Environment environment);

 private:
  void setupConnection();
  void tryToConnect();
  void didConnectTimeout();
  void scheduleConnectRetry();
  // Calls a pending connect completion with the cancellation error (a replaced or dropped request).
  void cancelConnectHandler();
  void cancelDelayedCalls();

  RunLoop& runLoop_;
  std::weak_ptr<VODMessagingReliableQueue> rmq2Manager_;
  std::weak_ptr<VODMessagingDataMessageHandler> dataMessageManager_;
  Environment environment_;
  std::shared_ptr<VODMessagingDelayedCalls> delayedCalls_;
  VODMessagingCheckinService registrar_;
  std::shared_ptr<VODMessagingConnection> connection_;
  bool stayConnected_ = false;
  unsigned connectRetryCount_ = 0;
  bool didScheduleReconnect_ = false;
  ConnectHandler connectHandler_;
};

// Test support: the facade passes the environment of each client it makes through `hook` (a manual
// clock, a scripted stream, a fixed reachability); nullptr goes back to the real ones.
void VODMessagingSetClientEnvironmentForTesting(std::function<void(VODMessagingClient::Environment&)> hook);

} // namespace vod
