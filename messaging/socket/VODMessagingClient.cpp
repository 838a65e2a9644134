/*
 * Keeps a connection to the push server for as long as stayConnected_ is true.
 * connectWithHandler() or connect() checks the check-in credentials, builds a fresh connection and
 * starts an attempt guarded by a time-out. A time-out or a reported close leads to
 * scheduleConnectRetry(), which waits longer after each failed attempt, or gives up when the
 * network is gone. The connection reports back through the delegate methods, which also pass
 * received messages to the data message manager and remove acknowledged ones from the reliable
 * queue. Delayed calls hold weak references, so they do not extend the client's life.
 */
#include "messaging/socket/VODMessagingClient.h"

#include "core/VODApp.h"
#include "messaging/base/VODMessagingLogger.h"
#include "messaging/socket/VODMessagingDtalk.h"
#include "messaging/socket/VODMessagingUtilities.h"
#include "platform/text/Format.h"
#include "platform/threads/RunLoopDCheck.h"

#include <algorithm>
#include <charconv>
#include <set>

namespace vod {

namespace {

// These names are the keys by which a delayed call is scheduled and later cancelled, so perform()
// and cancel() must use the same constant.
constexpr const char* kTryToConnectOperation = "tryToConnect";
constexpr const char* kConnectTimeoutOperation = "didConnectTimeout";
constexpr const char* kLazyReconnectOperation = "lazyReconnect";

// The two reachability values that allow a retry; 0 and 1 do not.
constexpr int kReachable = 2;
constexpr int kReachableViaCellular = 3;

} // namespace

std::shared_ptr<VODMessagingClient>
VODMessagingClient::create(RunLoop& runLoop, std::weak_ptr<VODMessagingReliableQueue> rmq2Manager,
                           Environment environment) {
  return std::make_shared<VODMessagingClient>(Private{}, runLoop, std::move(rmq2Manager),
                                              std::move(environment));
}

VODMessagingClient::VODMessagingClient(Private, RunLoop& runLoop,
                                       std::weak_ptr<VODMessagingReliableQueue> rmq2Manager,
                                       Environment environment)
    : runLoop_(runLoop), rmq2Manager_(std::move(rmq2Manager)), environment_(std::move(environment)) {
  if (environment_.makeDelayedCalls) {
    delayedCalls_ = environment_.makeDelayedCalls();
  } else {
    delayedCalls_ = VODMessagingDelayedCalls::onRunLoop(runLoop_);
  }
}

VODMessagingClient::~VODMessagingClient() {
  cancelDelayedCalls();
  if (connection_) {
    // The delegate goes first, so that the teardown cannot call back into a client being
    // destroyed.
    connection_->setDelegate({});
    connection_->teardown();
  }
}

// MARK: state

bool VODMessagingClient::isConnected() const {
  VOD_DCHECK_ON_RUN_LOOP(runLoop_);
  // Also true while the socket is connecting or waiting for login; isConnectionActive() is true
  // only after login.
  return stayConnected_ && connection_ && connection_->state() != VODMessagingConnection::kNotConnected;
}

bool VODMessagingClient::isConnectionActive() const {
  VOD_DCHECK_ON_RUN_LOOP(runLoop_);
  return stayConnected_ && connection_ && connection_->state() == VODMessagingConnection::kSignedIn;
}

// MARK: connect and disconnect

void VODMessagingClient::connectWithHandler(ConnectHandler handler) {
  VOD_DCHECK_ON_RUN_LOOP(runLoop_);
  if (isConnected()) {
    // The new handler is answered at once; one still waiting for the running attempt's login is
    // left in place.
    if (handler) {
      handler(VODMessagingError(
          kVODMessagingErrorCodeAlreadyConnected,
          {{kVODLocalizedFailureReasonErrorKey, Value("VODMessaging is already connected")}}));
    }
    return;
  }
  // A request still waiting is answered now: its caller would otherwise never hear of it.
  cancelConnectHandler();
  // Stored before connect(), which answers it itself when credentials are missing.
  connectHandler_ = std::move(handler);
  registrar_.tryToLoadPrefetchedCheckinPreferences();
  connect();
}

void VODMessagingClient::connect() {
  VOD_DCHECK_ON_RUN_LOOP(runLoop_);
  // The back-off starts over on an explicit connect, even when a connection already exists.
  connectRetryCount_ = 0;
  if (isConnected()) return;
  stayConnected_ = true;
  if (!registrar_.hasValidCheckinInfo() && !registrar_.tryToLoadPrefetchedCheckinPreferences()) {
    // The field is emptied before the call, so a handler that starts a new request from inside is
    // not called twice and does not lose the new handler.
    if (ConnectHandler handler = std::exchange(connectHandler_, nullptr)) {
      handler(VODMessagingError(kVODMessagingErrorCodeMissingDeviceID));
    }
    VOD_RCM_LOG_DEBUG(4009, "Failed to connect to MCS. No deviceID and secret found.");
    return;
  }
  setupConnection();
  tryToConnect();
}

void VODMessagingClient::setupConnection() {
  if (connection_) {
    std::shared_ptr<VODMessagingConnection> old = std::move(connection_);
    // Drops the messages waiting for login and, if signed in, sends the server a close message
    // before the socket goes.
    old->signOut();
    old->setDelegate({});
  }
  VODMessagingConnection::Environment environment;
  environment.domain = environment_.domain;
  environment.networkType = environment_.networkType;
  if (environment_.makeDelayedCalls) environment.delayedCalls = environment_.makeDelayedCalls();
  environment.streamFactory = environment_.streamFactory;
  // The credentials are read now. Retries through tryToConnect() reuse this connection and its
  // values; a newer check-in counts with the next setupConnection().
  connection_ = VODMessagingConnection::create(
      registrar_.deviceAuthID().value_or(""), registrar_.secretToken().value_or(""), environment_.host,
      environment_.port, runLoop_, rmq2Manager_, dataMessageManager_, std::move(environment));
  connection_->setDelegate(weak_from_this());
}

void VODMessagingClient::tryToConnect() {
  if (!stayConnected_) return;
  // This attempt takes the place of a retry still waiting, which would otherwise fire on top of
  // it.
  delayedCalls_->cancel(kTryToConnectOperation);
  if (!connection_ || connection_->state() != VODMessagingConnection::kNotConnected) return;
  // Counted before the outcome is known: the first attempt makes it 1, so its failure waits 2
  // seconds, and the cap of 10 limits the wait to 1024.
  connectRetryCount_ = std::min(connectRetryCount_ + 1, kMaxRetryExponent);
  std::weak_ptr<VODMessagingClient> weakSelf = weak_from_this();
  delayedCalls_->perform(kConnectTimeoutOperation, kConnectionTimeoutInterval, [weakSelf] {
    if (auto self = weakSelf.lock()) self->didConnectTimeout();
  });
  // This copy keeps the connection alive through signIn() even if a callback replaces connection_.
  std::shared_ptr<VODMessagingConnection> connection = connection_;
  connection->signIn();
}

void VODMessagingClient::didConnectTimeout() {
  if (!stayConnected_) return;
  // signOut() does not report a close to the delegate, so the retry is scheduled here and not by
  // connectionDidCloseForReason().
  if (connection_) connection_->signOut();
  scheduleConnectRetry();
}

void VODMessagingClient::scheduleConnectRetry() {
  // Without a reachability function the network counts as reachable.
  int status = environment_.reachabilityStatus ? environment_.reachabilityStatus() : kReachable;
  if (status == kReachable || status == kReachableViaCellular) {
    // A count of 3 gives 8 seconds. Login resets the count to 0, so a connection lost after login
    // is retried after 1 second.
    uint64_t interval = uint64_t{1} << connectRetryCount_;
    VOD_RCM_LOG_DEBUG(4011, "Failed to sign in to MCS, retry in %lu seconds", interval);
    std::weak_ptr<VODMessagingClient> weakSelf = weak_from_this();
    delayedCalls_->perform(kTryToConnectOperation, std::chrono::seconds(interval), [weakSelf] {
      if (auto self = weakSelf.lock()) self->tryToConnect();
    });
    return;
  }
  VOD_RCM_LOG_DEBUG(4010, "Internet not reachable when signing into MCS during a retry");
  // Taken out first, because the disconnect below would answer it with the cancelled error instead
  // of the no-internet one.
  ConnectHandler handler = std::exchange(connectHandler_, nullptr);
  // stayConnected_ remains true, so a later retryConnectionImmediately() can still bring the
  // connection back.
  disconnectWithTryToConnectLater(true);
  if (handler) handler(Error(kVODMessagingNoInternetErrorDomain, kVODMessagingNoInternetErrorCode));
}

void VODMessagingClient::disconnectWithTryToConnectLater(bool tryToConnectLater) {
  VOD_DCHECK_ON_RUN_LOOP(runLoop_);
  stayConnected_ = tryToConnectLater;
  if (connection_) connection_->signOut();
  // A lazy reconnect is not cancelled here; with stayConnected_ false it ends in tryToConnect()
  // without effect.
  delayedCalls_->cancel(kTryToConnectOperation);
  delayedCalls_->cancel(kConnectTimeoutOperation);
  cancelConnectHandler();
}

void VODMessagingClient::retryConnectionImmediately(bool immediately) {
  VOD_DCHECK_ON_RUN_LOOP(runLoop_);
  if (!stayConnected_ || !connection_ || environment_.host.empty() || environment_.port == 0) {
    VOD_RCM_LOG_DEBUG(4004, "VODMessaging connection will not reconnect to MCS. Stay connected: %d",
                      static_cast<int>(stayConnected_));
    return;
  }
  if (isConnectionActive()) {
    VOD_RCM_LOG_DEBUG(4005, "VODMessaging Connection skip retry, active");
    return;
  }
  // Reached while an attempt is under way but login has not come yet.
  if (isConnected()) {
    VOD_RCM_LOG_DEBUG(4006, "VODMessaging Connection skip retry, connected");
    return;
  }
  if (immediately) {
    VOD_RCM_LOG_DEBUG(4007, "Try to connect to MCS immediately");
    tryToConnect();
    return;
  }
  VOD_RCM_LOG_DEBUG(4008, "Try to connect to MCS lazily");
  // One lazy reconnect at a time: the flag holds off further requests until the call runs or
  // cancelDelayedCalls() clears it.
  if (didScheduleReconnect_) return;
  didScheduleReconnect_ = true;
  std::weak_ptr<VODMessagingClient> weakSelf = weak_from_this();
  delayedCalls_->perform(kLazyReconnectOperation, kLazyReconnectDelay, [weakSelf] {
    if (auto self = weakSelf.lock()) {
      self->didScheduleReconnect_ = false;
      self->tryToConnect();
    }
  });
}

void VODMessagingClient::teardown() {
  VOD_RCM_LOG_DEBUG(4000, "");
  stayConnected_ = false;
  cancelConnectHandler();
  if (connection_) connection_->teardown();
  cancelDelayedCalls();
}

void VODMessagingClient::cancelAllRequests() {
  if (stayConnected_ && isConnected() && !isConnectionActive()) {
    stayConnected_ = false;
    cancelDelayedCalls();
  }
}

void VODMessagingClient::cancelConnectHandler() {
  if (ConnectHandler handler = std::exchange(connectHandler_, nullptr)) {
    handler(VODMessagingError(
        kVODMessagingErrorCodeConnectCancelled,
        {{kVODLocalizedFailureReasonErrorKey, Value("VODMessaging connect request cancelled")}}));
  }
}

void VODMessagingClient::cancelDelayedCalls() {
  delayedCalls_->cancel(kTryToConnectOperation);
  delayedCalls_->cancel(kConnectTimeoutOperation);
  delayedCalls_->cancel(kLazyReconnectOperation);
  // Cleared together with the call it stands for; left set, it would block later lazy reconnects.
  didScheduleReconnect_ = false;
}

// MARK: sending

void VODMessagingClient::sendMessage(DtalkMessage& message) {
  VOD_DCHECK_ON_RUN_LOOP(runLoop_);
  if (connection_) connection_->sendProto(message);
}

void VODMessagingClient::sendOnConnectOrDrop(std::unique_ptr<DtalkMessage> message) {
  VOD_DCHECK_ON_RUN_LOOP(runLoop_);
  if (connection_) connection_->sendOnConnectOrDrop(std::move(message));
}

// MARK: the connection's reports

void VODMessagingClient::connectionDidCloseForReason(VODMessagingConnection& connection, int reason) {
  VOD_DCHECK_ON_RUN_LOOP(runLoop_);
  // A late report from a replaced connection must not disturb the current one.
  if (&connection != connection_.get()) return;
  if (reason == kVODMessagingConnectionCloseReasonSocketDisconnected) {
    // The attempt is over, so its time-out must not fire later and schedule a second retry.
    delayedCalls_->cancel(kConnectTimeoutOperation);
  }
  if (stayConnected_) scheduleConnectRetry();
}

void VODMessagingClient::didLoginWithConnection(VODMessagingConnection& connection) {
  VOD_DCHECK_ON_RUN_LOOP(runLoop_);
  if (&connection != connection_.get()) return;
  delayedCalls_->cancel(kConnectTimeoutOperation);
  connectRetryCount_ = 0;
  // The manager gets the credentials before the connect handler runs, so a handler that sends at
  // once finds them in place.
  if (auto manager = dataMessageManager_.lock()) {
    manager->setDeviceAuthID(registrar_.deviceAuthID().value_or(""), registrar_.secretToken().value_or(""));
  }
  if (ConnectHandler handler = std::exchange(connectHandler_, nullptr)) handler(std::nullopt);
}

void VODMessagingClient::connectionDidRecieveMessage(const DtalkDataMessageStanza& message) {
  VOD_DCHECK_ON_RUN_LOOP(runLoop_);
  auto manager = dataMessageManager_.lock();
  if (!manager) {
    VOD_RCM_LOG_DEBUG(4014, "No data message manager for the received message %@", message.persistent_id());
    return;
  }
  Dictionary parsed = manager->processPacket(message);
  if (!parsed.empty()) manager->didReceiveParsedMessage(parsed);
}

// Returns how many stored messages were removed; the connection uses this count to decide whether
// to send a stream acknowledgement.
int32_t VODMessagingClient::connectionDidReceiveAckForRmqIds(const std::vector<std::string>& rmqIds) {
  VOD_DCHECK_ON_RUN_LOOP(runLoop_);
  std::shared_ptr<VODMessagingReliableQueue> rmq = rmq2Manager_.lock();
  if (!rmq) return 0;
  // An empty list (every stream acknowledgement that confirms no upstream message brings one)
  // matches no stored message and removes nothing.
  if (rmqIds.empty()) return 0;
  std::set<std::string, std::less<>> acked(rmqIds.begin(), rmqIds.end());
  std::vector<DtalkDataMessageStanza> sent;
  // Only the acknowledged rows are parsed; the others stay bytes. Ids the queue knows to be gone
  // (the server's second acknowledgement of a message) need no scan; they still go to the removal.
  if (rmq->mayHoldOutgoingRmqIds(rmqIds)) {
    rmq->scanWithRmqMessageHandler(
        [&](int64_t rmqId, int32_t tag, const std::string& data) {
          if (tag != kVODMessagingProtoTagDataMessageStanza) return;
          // Twenty characters are enough for any signed 64-bit number, and the set's transparent
          // comparator allows the lookup below without building a string.
          char text[24];
          auto [end, ec] = std::to_chars(text, text + sizeof text, rmqId);
          if (!acked.count(std::string_view(text, static_cast<size_t>(end - text)))) return;
          DtalkDataMessageStanza stanza;
          if (stanza.ParseFromString(data)) sent.push_back(std::move(stanza));
        },
        nullptr);
  }
  // The scan copied these stanzas out beforehand, since the removal below takes their stored rows
  // away.
  if (auto manager = dataMessageManager_.lock()) {
    for (const DtalkDataMessageStanza& stanza : sent) manager->didSendDataMessageStanza(stanza);
  }
  return static_cast<int32_t>(rmq->removeRmqMessagesWithRmqIds(rmqIds));
}

} // namespace vod
