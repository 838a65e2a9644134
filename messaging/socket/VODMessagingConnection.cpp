/*
 * Speaks the push protocol over one secure socket at a time: it signs in, numbers messages in both
 * directions, acknowledges them and watches that the server still answers. signIn() opens the
 * socket, secureSocketDidConnect() sends the login request, and the login response moves the state
 * to kSignedIn, after which other messages may pass. Outgoing messages go through willSendProto()
 * and accepted incoming ones through willProcessProto(), which share the stream counters and the
 * lists of ids awaiting acknowledgement. Heartbeats and their time-out run as delayed calls; a
 * lost socket or a time-out is reported to the delegate, which decides about reconnecting.
 */
#include "messaging/socket/VODMessagingConnection.h"

#include "messaging/base/VODMessagingLogger.h"
#include "messaging/base/VODMessagingVersion.h"
#include "messaging/socket/VODMessagingDtalk.h"
#include "messaging/socket/VODMessagingUtilities.h"
#include "platform/text/Format.h"
#include "platform/threads/RunLoop.h"
#include "platform/threads/RunLoopDCheck.h"

#include <charconv>

namespace vod {

namespace {

// Keys for scheduling and cancelling: the first sends a ping after a quiet period, the second ends
// the connection when nothing arrives after a ping.
constexpr const char* kHeartbeatOperation = "sendHeartbeatPing";
constexpr const char* kTimeoutOperation = "connectionTimedOut";

// A list's description for a log line whose text becomes a format: every "%" doubled.
std::string describeIds(const std::vector<std::string>& ids) {
  std::string text = "(";
  for (size_t i = 0; i < ids.size(); ++i) text += (i ? ", " : "") + ids[i];
  text += ")";
  std::string escaped;
  for (char c : text) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  return escaped;
}

// The device id's 64-bit value, as a number's text value reads it (0 when it is not a number).
unsigned long long deviceIdValue(std::string_view authId) {
  int64_t value = 0;
  // A negative id wraps: -1 becomes 0xffffffffffffffff. A value above the signed range, such as
  // 9223372036854775808, is read again as unsigned; if that fails too, the result stays 0.
  auto [end, ec] = std::from_chars(authId.data(), authId.data() + authId.size(), value);
  if (ec == std::errc::result_out_of_range) {
    uint64_t unsignedValue = 0;
    std::from_chars(authId.data(), authId.data() + authId.size(), unsignedValue);
    return unsignedValue;
  }
  return ec == std::errc() ? static_cast<unsigned long long>(value) : 0;
}

std::string className(const DtalkMessage& message) {
  return "Dtalk" + message.GetDescriptor()->name();
}

} // namespace

std::shared_ptr<VODMessagingConnection>
VODMessagingConnection::create(std::string authId, std::string token, std::string host, uint16_t port,
                               RunLoop& runLoop, std::weak_ptr<VODMessagingReliableQueue> rmq2Manager,
                               std::weak_ptr<VODMessagingConnectionResender> dataMessageManager,
                               Environment environment) {
  return std::make_shared<VODMessagingConnection>(Private{}, std::move(authId), std::move(token),
                                                  std::move(host), port, runLoop, std::move(rmq2Manager),
                                                  std::move(dataMessageManager), std::move(environment));
}

VODMessagingConnection::VODMessagingConnection(
    Private, std::string authId, std::string token, std::string host, uint16_t port, RunLoop& runLoop,
    std::weak_ptr<VODMessagingReliableQueue> rmq2Manager,
    std::weak_ptr<VODMessagingConnectionResender> dataMessageManager, Environment environment)
    : authId_(std::move(authId)), token_(std::move(token)), host_(std::move(host)), port_(port),
      runLoop_(runLoop), rmq2Manager_(std::move(rmq2Manager)),
      dataMessageManager_(std::move(dataMessageManager)), environment_(std::move(environment)) {
  if (!environment_.delayedCalls) environment_.delayedCalls = VODMessagingDelayedCalls::onRunLoop(runLoop_);
  // Ids the queue still holds as unacknowledged go out with the first login, so the server learns
  // that those messages arrived.
  if (auto rmq = rmq2Manager_.lock()) unackedS2dIds_ = rmq->unackedS2dRmqIds();
}

VODMessagingConnection::~VODMessagingConnection() {
  environment_.delayedCalls->cancel(kHeartbeatOperation);
  environment_.delayedCalls->cancel(kTimeoutOperation);
  if (socket_) {
    // Cleared first, so that disconnecting cannot report to an object being destroyed.
    socket_->setDelegate({});
    socket_->disconnect();
  }
}

std::string VODMessagingConnection::description() const {
  VOD_DCHECK_ON_RUN_LOOP(runLoop_);
  return format("host: %@, port: %lu, stream id in: %d, stream id out: %d", host_, port_, inStreamId_,
                outStreamId_);
}

// MARK: sign-in and out

void VODMessagingConnection::signIn() {
  VOD_DCHECK_ON_RUN_LOOP(runLoop_);
  if (state_ != kNotConnected) return;
  // Each sign-in uses a new socket, and its delegate is set before connecting so that no report is
  // lost.
  socket_ = VODMessagingSecureSocket::create(environment_.streamFactory);
  socket_->setDelegate(weak_from_this());
  state_ = kConnecting;
  VOD_RCM_LOG_DEBUG(5000, "Start connecting to VODMessaging service.");
  socket_->connectToHost(host_, port_, runLoop_);
}

void VODMessagingConnection::signOut() {
  VOD_DCHECK_ON_RUN_LOOP(runLoop_);
  // Messages waiting for login are dropped here; teardown() and a lost socket leave them queued
  // for the next login on this connection.
  sendOnConnectMessages_.clear();
  if (state_ == kSignedIn) {
    DtalkClose close;
    // Must come before disconnect(), which gives up the socket and the signed-in state that
    // sendProto() requires.
    sendProto(close);
  }
  if (state_ != kNotConnected) disconnect();
}

void VODMessagingConnection::teardown() {
  if (state_ != kNotConnected) disconnect();
}

void VODMessagingConnection::disconnect() {
  environment_.delayedCalls->cancel(kTimeoutOperation);
  environment_.delayedCalls->cancel(kHeartbeatOperation);
  // The member is emptied, the state changed and the delegate removed before the socket closes, so
  // this path does not report back. Callers that need the client to know tell the delegate
  // themselves.
  std::shared_ptr<VODMessagingSecureSocket> socket = std::move(socket_);
  state_ = kNotConnected;
  if (socket) {
    socket->setDelegate({});
    socket->disconnect();
  }
}

// MARK: the socket's reports

void VODMessagingConnection::secureSocketDidConnect(VODMessagingSecureSocket&) {
  VOD_DCHECK_ON_RUN_LOOP(runLoop_);
  state_ = kConnected;
  // Stream ids count messages within one socket connection, so they start over; the login request
  // becomes outgoing stream 1.
  lastStreamIdAcked_ = 0;
  inStreamId_ = 0;
  outStreamId_ = 0;
  VOD_RCM_LOG_DEBUG(5001, "Connected to VODMessaging service.");
  // Runs before the login request is built, so that the ids it returns to the list are included.
  resetUnconfirmedAcks();
  sendLoginRequest();
}

void VODMessagingConnection::didDisconnectWithSecureSocket(VODMessagingSecureSocket&) {
  VOD_DCHECK_ON_RUN_LOOP(runLoop_);
  // The delegate may drop its last reference to this connection during the report.
  std::shared_ptr<VODMessagingConnection> keepAlive = shared_from_this();
  VOD_RCM_LOG_DEBUG(5002, "Secure socket disconnected from VODMessaging service.");
  // The state must be kNotConnected before the delegate hears of it, because the client starts a
  // new attempt only from that state.
  disconnect();
  if (auto delegate = this->delegate()) {
    delegate->connectionDidCloseForReason(*this, kVODMessagingConnectionCloseReasonSocketDisconnected);
  }
}

void VODMessagingConnection::secureSocketDidSendProtoWithTag(VODMessagingSecureSocket&, int8_t tag,
                                                             const std::optional<std::string>& rmqId) {
  VOD_DCHECK_ON_RUN_LOOP(runLoop_);
  // Only logs; willSendProto() updated the counters and acknowledgement lists before the message
  // was handed to the socket.
  VOD_RCM_LOG_DEBUG(5023, "Send msg: %@ type: %d inStreamId: %d outStreamId: %d", rmqId.value_or("(null)"),
                    -tag, inStreamId_, outStreamId_);
}

void VODMessagingConnection::secureSocketDidReceiveData(VODMessagingSecureSocket& socket,
                                                        const std::string& data, int8_t tag) {
  VOD_DCHECK_ON_RUN_LOOP(runLoop_);
  if (tag < 0) return;
  const DtalkMessage* prototype = VODMessagingClassForTag(tag);
  if (!prototype) {
    VOD_RCM_LOG_ERROR(5003, "Invalid tag %d for proto", tag);
    return;
  }
  std::shared_ptr<VODMessagingConnection> keepAlive = shared_from_this();
  std::unique_ptr<DtalkMessage> message(prototype->New());
  if (!message->ParseFromString(data)) {
    // A body that is not its tag's message: the stream cannot be trusted any more.
    VOD_RCM_LOG_ERROR(5024, "Invalid message with tag %d, closing the connection", tag);
    socket.disconnect(); // reported back through didDisconnectWithSecureSocket
    return;
  }
  // A login response counts only while login is pending, and everything else only after it.
  // Messages refused here change no stream counter and leave the time-out running.
  if (tag == kVODMessagingProtoTagLoginResponse) {
    if (state_ != kConnected) {
      VOD_RCM_LOG_DEBUG(5004, "Should not receive generated message when the connection is not connected.");
      return;
    }
  } else if (state_ != kSignedIn) {
    VOD_RCM_LOG_DEBUG(5005, "Should not receive generated message when the connection is not signed in.");
    return;
  }

  // Any accepted message shows that the server still answers, so the pending time-out is dropped
  // and the next ping scheduled.
  environment_.delayedCalls->cancel(kTimeoutOperation);
  scheduleHeartbeatPing();
  // Runs before the switch, so that a reply sent from there, such as the heartbeat
  // acknowledgement, already covers this message's stream id.
  willProcessProto(*message);
  if (state_ == kNotConnected) return; // an acknowledgement handler closed the connection

  switch (tag) {
  case kVODMessagingProtoTagHeartbeatPing: {
    DtalkHeartbeatAck ack;
    sendProto(ack);
    break;
  }
  case kVODMessagingProtoTagHeartbeatAck:
    break;
  case kVODMessagingProtoTagLoginResponse:
    didReceiveLoginResponse(static_cast<const DtalkLoginResponse&>(*message));
    break;
  case kVODMessagingProtoTagClose:
    disconnect();
    break;
  case kVODMessagingProtoTagIqStanza:
    handleIqStanza(static_cast<const DtalkIqStanza&>(*message));
    break;
  case kVODMessagingProtoTagDataMessageStanza:
    if (auto delegate = this->delegate()) {
      delegate->connectionDidRecieveMessage(static_cast<const DtalkDataMessageStanza&>(*message));
    }
    break;
  default:
    VOD_RCM_LOG_DEBUG(5013, "Received unhandled proto");
    break;
  }
}

// Acknowledgements the server never confirmed go out again, with the next login.
void VODMessagingConnection::resetUnconfirmedAcks() {
  // They join the ids not yet sent, and the map is emptied because its keys are stream ids of the
  // previous socket connection.
  for (auto& [streamId, ids] : ackedS2dMap_)
    unackedS2dIds_.insert(unackedS2dIds_.end(), ids.begin(), ids.end());
  ackedS2dMap_.clear();
}

// MARK: login

mobiledtalk::LoginRequest VODMessagingConnection::loginRequestWithToken(const std::string& token,
                                                                        const std::string& authId,
                                                                        const std::string& domain,
                                                                        int networkType) {
  DtalkLoginRequest login;
  login.set_account_id(1000000);
  login.set_auth_service(mobiledtalk::LoginRequest::DEVICE_ID);
  login.set_auth_token(token);
  login.set_id(format("%@-%@", "ios", VODMessagingSDKVersionString()));
  login.set_domain(domain);
  // The id is written in hexadecimal: 4660 becomes device-1234.
  login.set_device_id(format("device-%llx", deviceIdValue(authId)));
  // The server's numbering: 1 without cellular, 0 over cellular, -1 without network.
  login.set_network_type(networkType == 1 ? 1 : networkType == 2 ? 0 : -1);
  login.set_resource(authId);
  login.set_user(authId);
  login.set_use_rmq2(true);
  login.set_last_rmq_id(1);
  DtalkSetting* setting = login.add_setting();
  setting->set_name("new_vc");
  setting->set_value("1");
  return login;
}

void VODMessagingConnection::sendLoginRequest() {
  // Old entries carry the previous connection's stream ids and would be matched wrongly against
  // the new numbering.
  d2sInfos_.clear();
  int networkType = environment_.networkType ? environment_.networkType() : 1;
  DtalkLoginRequest login = loginRequestWithToken(token_, authId_, environment_.domain, networkType);
  for (const std::string& id : unackedS2dIds_) login.add_received_persistent_id(id);
  if (!unackedS2dIds_.empty()) {
    VOD_RCM_LOG_DEBUG(5008, "There are unacked persistent Ids in the login request: %@",
                      describeIds(unackedS2dIds_));
  }
  // On the way out willSendProto() files the listed ids under stream 1, where they wait until the
  // server confirms that stream.
  sendProto(login);
}

void VODMessagingConnection::didReceiveLoginResponse(const mobiledtalk::LoginResponse& response) {
  // On an error the state stays kConnected and the delegate is not told; the client's attempt
  // time-out ends the attempt.
  if (response.has_error()) {
    VOD_RCM_LOG_DEBUG(5011, "Login error with type: %@, message: %@.", response.error().type(),
                      response.error().message());
    return;
  }
  VOD_RCM_LOG_DEBUG(5012, "Logged onto MCS service.");
  // Set before the delegate is told, since its login handling may already send messages.
  state_ = kSignedIn;
  lastLoginServerTimestamp_ = response.server_timestamp();
  if (auto delegate = this->delegate()) delegate->didLoginWithConnection(*this);
  // The delegate may have signed out during its callback.
  if (state_ != kSignedIn) return;
  sendHeartbeatPing();
  // Taken out of the member before sending, so nothing that sending triggers can change the list
  // being walked.
  std::vector<std::unique_ptr<DtalkMessage>> queued = std::move(sendOnConnectMessages_);
  sendOnConnectMessages_.clear();
  for (auto& message : queued) sendProto(*message);
}

// MARK: sending

void VODMessagingConnection::sendProto(DtalkMessage& message) {
  VOD_DCHECK_ON_RUN_LOOP(runLoop_);
  int8_t tag = VODMessagingTagForProto(message);
  // A message that does not fit the state is logged and dropped, not queued; sendOnConnectOrDrop()
  // is the way to wait for login.
  if (tag == kVODMessagingProtoTagLoginRequest) {
    if (state_ != kConnected) {
      VOD_RCM_LOG_DEBUG(5006, "Cannot send generated message when the connection is not connected.");
      return;
    }
  } else if (state_ != kSignedIn) {
    VOD_RCM_LOG_DEBUG(5007, "Cannot send generated message when the connection is not signed in.");
    return;
  }
  if (!socket_) return;
  // Must come before serialization, because it writes the last received stream id into the
  // message.
  willSendProto(message);
  socket_->sendData(message.SerializeAsString(), tag, VODMessagingPersistentIdOfProto(message));
}

void VODMessagingConnection::sendOnConnectOrDrop(std::unique_ptr<DtalkMessage> message) {
  VOD_DCHECK_ON_RUN_LOOP(runLoop_);
  if (!message) return;
  if (state_ == kSignedIn) {
    sendProto(*message);
  } else {
    sendOnConnectMessages_.push_back(std::move(message));
  }
}

void VODMessagingConnection::willSendProto(DtalkMessage& message) {
  // Counts only messages that passed the checks in sendProto(), so the numbers match what is
  // handed to the socket.
  ++outStreamId_;
  std::optional<std::string> persistentId = VODMessagingPersistentIdOfProto(message);
  // Appended with rising stream ids, an order that confirmAckedD2sIdsWithStreamId() depends on.
  if (persistentId && !persistentId->empty()) d2sInfos_.push_back({outStreamId_, *persistentId});
  VOD_RCM_LOG_DEBUG(5017, "RMQ: Sending %@ with outgoing stream Id: %d.", className(message), outStreamId_);
  // Ordinary outgoing messages carry the acknowledgement: with 5 messages received and 3
  // acknowledged, this one is marked with 5 and covers the last two.
  if (inStreamId_ > lastStreamIdAcked_) {
    VODMessagingSetLastStreamIdOfProto(message, inStreamId_);
    lastStreamIdAcked_ = inStreamId_;
  }
  if (!unackedS2dIds_.empty()) {
    VOD_RCM_LOG_DEBUG(5018, "RMQ: Mark persistent Ids as acked: %@.", describeIds(unackedS2dIds_));
    // The ids are kept under this stream id until the server reports having received it; if the
    // connection ends before that, resetUnconfirmedAcks() puts them back.
    ackedS2dMap_[outStreamId_] = std::move(unackedS2dIds_);
    unackedS2dIds_.clear();
  }
}

// The stanza has no payload of its own; the acknowledgement is the last stream id that
// willSendProto() adds to it.
mobiledtalk::IqStanza VODMessagingConnection::createStreamAck() {
  DtalkIqStanza ack;
  ack.set_type(mobiledtalk::IqStanza::SET);
  ack.set_id("");
  ack.mutable_extension()->set_id(kVODMessagingExtensionStreamAck);
  ack.mutable_extension()->set_data("");
  return ack;
}

void VODMessagingConnection::sendStreamAck() {
  DtalkIqStanza ack = createStreamAck();
  sendProto(ack);
}

// MARK: receiving

void VODMessagingConnection::willProcessProto(const DtalkMessage& message) {
  // Counted before anything else, so that an acknowledgement sent below includes this message.
  ++inStreamId_;
  std::optional<std::string> persistentId = VODMessagingPersistentIdOfProto(message);
  const auto* data = dynamic_cast<const DtalkDataMessageStanza*>(&message);
  if (data) {
    VOD_RCM_LOG_DEBUG(5014, "RMQ: Receiving %@ with rmq_id: %@ incoming stream Id: %d", className(message),
                      persistentId.value_or("(null)"), inStreamId_);
  } else {
    VOD_RCM_LOG_DEBUG(5015, "RMQ: Receiving %@ with incoming stream Id: %d.", className(message),
                      inStreamId_);
  }
  int32_t lastReceived = VODMessagingLastStreamIdOfProto(message);
  // A value of -1 means the message carries no last stream id and so confirms nothing.
  if (lastReceived != -1) {
    confirmAckedD2sIdsWithStreamId(lastReceived);
    // The delegate called by the step above may have closed the connection.
    if (state_ == kNotConnected) return;
    confirmAckedS2dIdsWithStreamId(lastReceived);
  }
  if (persistentId) {
    VOD_RCM_LOG_DEBUG(5016, "RMQ: Add unacked persistent Id: %@.", describeIds({*persistentId}));
    // Noted before the acknowledgement below so that it covers this id, and saved in the reliable
    // queue so that a later connection can load it again.
    unackedS2dIds_.push_back(*persistentId);
    if (auto rmq = rmq2Manager_.lock()) rmq->saveS2dMessageWithRmqId(*persistentId);
  }
  // lastStreamIdAcked_ also advances with ordinary outgoing messages, so regular traffic puts off
  // this separate acknowledgement.
  if ((data && data->immediate_ack()) || inStreamId_ - lastStreamIdAcked_ >= kStreamAckEveryMessages) {
    sendStreamAck();
  }
}

void VODMessagingConnection::confirmAckedD2sIdsWithStreamId(int32_t lastReceivedStreamId) {
  std::vector<std::string> acked;
  size_t taken = 0;
  // An acknowledgement covers every stream up to its number, so the confirmed entries form the
  // front of the list: with streams 2, 4 and 7 and a received id of 4, the first two are taken.
  while (taken < d2sInfos_.size() && d2sInfos_[taken].streamId <= lastReceivedStreamId) {
    if (!d2sInfos_[taken].d2sID.empty()) acked.push_back(d2sInfos_[taken].d2sID);
    ++taken;
  }
  d2sInfos_.erase(d2sInfos_.begin(), d2sInfos_.begin() + static_cast<ptrdiff_t>(taken));
  int32_t removed = 0;
  if (auto delegate = this->delegate()) removed = delegate->connectionDidReceiveAckForRmqIds(acked);
  // Removing many stored messages at once prompts an acknowledgement without waiting for the count
  // of received messages.
  if (removed >= kStreamAckForConfirmedUpstream) sendStreamAck();
}

void VODMessagingConnection::confirmAckedS2dIdsWithStreamId(int32_t lastReceivedStreamId) {
  VOD_RCM_LOG_DEBUG(5019, "RMQ: Server last received stream Id: %d.", lastReceivedStreamId);
  if (outStreamId_ > lastReceivedStreamId) {
    VOD_RCM_LOG_DEBUG(
        5020,
        "RMQ: There are unsent messages that should be send...\nserver received: %d\nlast stream id "
        "sent: %d",
        lastReceivedStreamId, outStreamId_);
  }
  std::vector<std::string> confirmed;
  // Stops at the first higher stream id, which relies on ascending keys. With ids filed under
  // streams 1 and 3 and a received id of 2, only those of stream 1 are confirmed.
  for (auto it = ackedS2dMap_.begin(); it != ackedS2dMap_.end() && it->first <= lastReceivedStreamId;) {
    if (!it->second.empty()) {
      VOD_RCM_LOG_DEBUG(5021, "RMQ: Mark persistent Ids as confirmed by stream id %@: %@.",
                        std::to_string(it->first), describeIds(it->second));
    }
    confirmed.insert(confirmed.end(), it->second.begin(), it->second.end());
    it = ackedS2dMap_.erase(it);
  }
  // A confirmed id need not be repeated at a later login, so the queue's record of it can go.
  if (auto rmq = rmq2Manager_.lock()) rmq->removeS2dIds(confirmed);
}

void VODMessagingConnection::handleIqStanza(const mobiledtalk::IqStanza& stanza) {
  if (!stanza.has_extension()) {
    VOD_RCM_LOG_DEBUG(5010, "Ip stanza without extension.");
    VOD_RCM_LOG_DEBUG(5013, "Received unhandled proto");
    return;
  }
  int32_t extension = stanza.extension().id();
  // Nothing is left to do: willProcessProto() has already used the stream id it carried.
  if (extension == kVODMessagingExtensionStreamAck) return;
  if (extension == kVODMessagingExtensionSelectiveAck) {
    DtalkSelectiveAck selective;
    std::vector<std::string> ids;
    // Data that does not parse leaves the list empty, and the resend below can still take place.
    if (selective.MergeFromString(stanza.extension().data()))
      ids.assign(selective.id().begin(), selective.id().end());
    // The acknowledged messages leave the queue first, so that the resend does not repeat them.
    if (auto delegate = this->delegate()) delegate->connectionDidReceiveAckForRmqIds(ids);
    if (state_ == kNotConnected) return;
    if (auto manager = dataMessageManager_.lock()) manager->resendMessagesWithConnection(*this);
    return;
  }
  VOD_RCM_LOG_DEBUG(5009, "Unknown ack extension id %d.", extension);
  VOD_RCM_LOG_DEBUG(5013, "Received unhandled proto");
}

// MARK: heartbeat and time-out

void VODMessagingConnection::scheduleHeartbeatPing() {
  std::weak_ptr<VODMessagingConnection> weakSelf = weak_from_this();
  environment_.delayedCalls->perform(kHeartbeatOperation, kHeartbeatDelay, [weakSelf] {
    if (auto self = weakSelf.lock()) self->sendHeartbeatPing();
  });
}

void VODMessagingConnection::sendHeartbeatPing() {
  environment_.delayedCalls->cancel(kHeartbeatOperation);
  environment_.delayedCalls->cancel(kTimeoutOperation);
  std::weak_ptr<VODMessagingConnection> weakSelf = weak_from_this();
  // Armed before the ping goes out and cancelled by any accepted message, not only by a heartbeat
  // acknowledgement.
  environment_.delayedCalls->perform(kTimeoutOperation, kConnectionTimeoutInterval, [weakSelf] {
    if (auto self = weakSelf.lock()) self->connectionTimedOut();
  });
  DtalkHeartbeatPing ping;
  sendProto(ping);
}

void VODMessagingConnection::connectionTimedOut() {
  std::shared_ptr<VODMessagingConnection> keepAlive = shared_from_this();
  VOD_RCM_LOG_DEBUG(5022, "Connection to VODMessaging service timed out.");
  // As after a lost socket, the connection is closed before the report, and keepAlive holds it
  // until the delegate returns.
  disconnect();
  if (auto delegate = this->delegate())
    delegate->connectionDidCloseForReason(*this, kVODMessagingConnectionCloseReasonTimeout);
}

} // namespace vod
