/*
 * Runs the protocol of one connection as a state machine that moves from connecting to connected
 * to disconnected and does not go back. Socket text arrives in onMessageText, which hands data
 * pushes straight to the delegate and sends the rest through onMessage to the data or control
 * handlers. The handshake makes the connection ready, and until then sendData drops what it is
 * given. Each way of ending goes through closeWithReason, whose state check keeps the disconnect
 * report to one.
 */
#include "database/transport/FConnection.h"

#include "database/model/FRepoInfo.h"
#include "database/model/FUtilities.h"
#include "platform/text/Strings.h"

namespace vod {
namespace {

// Treats an absent or wrongly typed field as empty. A handshake without a host therefore gives "",
// which isAcceptableServerHost() refuses.
std::string stringOrEmpty(const Value* value) {
  return value && value->isString() ? value->asString() : std::string();
}

// `message` with the push's data (null in it) put back as values, for log lines.
Dictionary withData(const Dictionary& message, const FServerData& data) {
  // Works on a copy, so the message handed to the delegate keeps its null.
  Dictionary whole = message;
  Value* body = whole.find("b");
  if (body && body->isDictionary()) body->mutableDictionary().set("d", data.toValue());
  return whole;
}

} // namespace

void FConnectionDelegate::onDataPush(FConnection& connection, const Dictionary& message,
                                     const FServerData& data) {
  onDataMessage(connection, withData(message, data));
}

std::shared_ptr<FConnection> FConnection::initWith(std::shared_ptr<FRepoInfo> repoInfo,
                                                   std::shared_ptr<DispatchQueue> queue,
                                                   std::optional<std::string> lastSessionID,
                                                   FWebSocketConnection::Options options) {
  auto connection = std::make_shared<FConnection>(Private{}, repoInfo, queue);
  connection->conn_ = FWebSocketConnection::initWith(repoInfo, queue, std::move(lastSessionID), options);
  // The delegate is this object's own shared pointer, which does not exist while the constructor
  // runs; hence a factory.
  connection->conn_->setDelegate(connection);
  return connection;
}

FConnection::FConnection(Private, std::shared_ptr<FRepoInfo> repoInfo, std::shared_ptr<DispatchQueue> queue)
    : repoInfo_(std::move(repoInfo)), queue_(std::move(queue)) {}

// Checks the form first, then the domain. With domain "db.test", "s1.db.test:443" passes: the port
// is 443, the name is "s1.db.test" and it ends in ".db.test".
bool FConnection::isAcceptableServerHost(const std::string& host, const std::string& domain) {
  if (host.empty() || host.size() > 255) return false;
  std::string name = host;
  size_t colon = host.find(':');
  if (colon != std::string::npos) {
    name = host.substr(0, colon);
    std::string port = host.substr(colon + 1);
    // At most five digits keeps the value at or below 99999, so the sum below cannot overflow; the
    // range check after the loop then refuses 0 and anything above 65535.
    if (port.empty() || port.size() > 5) return false;
    uint32_t value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
  }
  // Refuses empty labels, including a trailing dot, which would otherwise make the suffix
  // comparison fail or match oddly formed names.
  if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos)
    return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  // The configured domain may carry a port, which plays no part in the comparison.
  std::string domainName = toLower(domain.substr(0, domain.find(':')));
  if (domainName.empty()) return false;
  std::string lower = toLower(name);
  // The added dot makes the match fall on a label boundary: "s1.db.test" is inside "db.test", but
  // "mydb.test" is not.
  return lower == domainName || endsWith(lower, "." + domainName);
}

void FConnection::open() {
  VOD_DCHECK_ON_QUEUE(queue_);
  FFLog("I-RDB082001", "Calling open in FConnection");
  if (conn_) conn_->open();
}

void FConnection::closeWithReason(FDisconnectReason reason) {
  VOD_DCHECK_ON_QUEUE(queue_);
  // The state is set before the socket is closed, so if closing leads back here through
  // onDisconnect, the nested call returns at this check and the delegate hears one report.
  if (state_ == FConnectionState::REALTIME_STATE_DISCONNECTED) return;
  FFLog("I-RDB082002", "Closing realtime connection.");
  state_ = FConnectionState::REALTIME_STATE_DISCONNECTED;
  if (conn_) {
    FFLog("I-RDB082003", "Calling close again.");
    conn_->close();
    conn_.reset();
  }
  auto self = shared_from_this(); // the delegate may drop its reference
  if (auto delegate = delegate_.lock()) delegate->onDisconnect(*this, reason);
}

void FConnection::close() {
  closeWithReason(FDisconnectReason::DISCONNECT_REASON_OTHER);
}

void FConnection::sendRequest(const Dictionary& request, bool sensitive) {
  sendData(Dictionary{{"t", "d"}, {"d", request}}, sensitive);
}

void FConnection::sendData(const Dictionary& data, bool sensitive) {
  VOD_DCHECK_ON_QUEUE(queue_);
  // Also covers the time before the handshake, when the socket exists but the state is still
  // connecting.
  if (state_ != FConnectionState::REALTIME_STATE_CONNECTED || !conn_) {
    // A caller bug, but never a reason to end the process: the message is dropped.
    FFWarn("I-RDB082017", "Tried to send data on an unconnected FConnection; dropped");
    return;
  }
  if (sensitive) {
    FFLog("I-RDB082004", "Sending data (contents hidden)");
    // The reply to a sensitive request is not logged either.
    const Value* request = data.find("d");
    const Value* number = request ? request->find("r") : nullptr;
    // Remembers the request number from the envelope, so onDataMessage can recognise the reply. A
    // request with "r" 3 hides the body of the reply with "r" 3.
    if (number && number->isInteger()) sensitiveRequests_.insert(number->asInt64());
  } else {
    FFLog("I-RDB082005", "Sending: %@", Value(data));
  }
  conn_->send(Value(data));
}

void FConnection::onDisconnect(FWebSocketConnection&, bool wasEverConnected) {
  // The socket is already gone, so it is dropped first; closeWithReason() then finds none to close
  // again.
  conn_.reset();
  if (!wasEverConnected && state_ == FConnectionState::REALTIME_STATE_CONNECTING) {
    FFLog("I-RDB082006", "Realtime connection failed.");
    // A host taken from an earlier handshake or reset may be what could not be reached, so it is
    // forgotten when the socket never connected.
    repoInfo_->clearInternalHostCache();
  } else if (state_ == FConnectionState::REALTIME_STATE_CONNECTED) {
    FFLog("I-RDB082007", "Realtime connection lost.");
  }
  // Reports the loss to the delegate with the reason "other". After a close started on this side,
  // the state is already disconnected and this does nothing.
  close();
}

void FConnection::onMessage(FWebSocketConnection&, const std::optional<Value>& message) {
  // A missing message, a non-dictionary and a dictionary without "t" all end as a null type, and
  // are logged and dropped.
  const Value* type = message && message->isDictionary() ? message->find("t") : nullptr;
  if (!type) {
    FFLog("I-RDB082009", "Unrecognized raw server packet received: %@", message.value_or(Value()));
    return;
  }
  const Value* payload = message->find("d");
  if (type->isString() && type->asString() == "d") {
    if (payload && payload->isDictionary()) {
      onDataMessage(payload->asDictionary());
    } else {
      FFLog("I-RDB082009", "Unrecognized raw server packet received: %@", *message);
    }
  } else if (type->isString() && type->asString() == "c") {
    if (payload && payload->isDictionary()) {
      onControl(payload->asDictionary());
    } else {
      FFLog("I-RDB082012", "Unknown control message returned from server: %@", *message);
    }
  } else {
    FFLog("I-RDB082008", "Unrecognized server packet type: %@", *type);
  }
}

void FConnection::onMessageText(FWebSocketConnection& connection, std::string text) {
  // Tried first so that a push's data goes to the delegate as nodes. Text that is not such a push
  // falls through to the base class, which parses it for onMessage.
  if (std::optional<FServerDataPush> push = FServerDataPush::read(text)) {
    const Dictionary& message = push->message.find("d")->asDictionary();
    FFLog("I-RDB082010", "Got data message: %@", Value(withData(message, push->data)));
    if (auto delegate = delegate_.lock()) delegate->onDataPush(*this, message, push->data);
    return;
  }
  FWebSocketDelegate::onMessageText(connection, std::move(text));
}

void FConnection::onDataMessage(const Dictionary& message) {
  const Value* number = message.find("r");
  // Erasing while testing means a remembered number hides one reply and does not pile up in the
  // set.
  if (number && number->isInteger() && sensitiveRequests_.erase(number->asInt64()) > 0) {
    FFLog("I-RDB082010", "Got data message: %@", "(contents hidden)");
  } else {
    FFLog("I-RDB082010", "Got data message: %@", Value(message));
  }
  if (auto delegate = delegate_.lock()) delegate->onDataMessage(*this, message);
}

void FConnection::onControl(const Dictionary& message) {
  FFLog("I-RDB082011", "Got control message: %@", Value(message));
  std::string type = stringOrEmpty(message.find("t"));
  const Value* payload = message.find("d");
  if (type == "s") {
    onConnectionShutdownWithReason(stringOrEmpty(payload));
  } else if (type == "r") {
    onReset(stringOrEmpty(payload));
  } else if (type == "h") {
    // A handshake without a dictionary payload is handled as an empty one: its host is refused,
    // yet the connection still becomes ready, with an empty session identifier.
    onHandshake(payload && payload->isDictionary() ? payload->asDictionary() : Dictionary());
  } else {
    FFLog("I-RDB082012", "Unknown control message returned from server: %@", Value(message));
  }
}

void FConnection::onConnectionShutdownWithReason(const std::string& reason) {
  FFLog("I-RDB082013", "Connection shutdown command received. Shutting down...");
  auto self = shared_from_this();
  // The kill is reported before the close, so the delegate can rule out reconnecting before it
  // hears of the disconnect. If it closes the connection itself, the close() below does nothing.
  if (auto delegate = delegate_.lock()) delegate->onKill(*this, reason);
  close();
}

void FConnection::onHandshake(const Dictionary& handshake) {
  const Value* timestamp = handshake.find("ts");
  std::string host = stringOrEmpty(handshake.find("h"));
  std::string sessionID = stringOrEmpty(handshake.find("s"));
  // A refused host does not end the connection; it carries on with the current one, and the stored
  // host stays as it was.
  if (isAcceptableServerHost(host, repoInfo_->domain())) {
    repoInfo_->setInternalHost(host);
  } else {
    FFWarn("I-RDB082016", "Ignoring the host %@ named by the server: not within %@", host,
           repoInfo_->domain());
  }
  // A handshake that arrives once connected can update the stored host but does not report
  // readiness again.
  if (state_ == FConnectionState::REALTIME_STATE_CONNECTING) {
    if (conn_) conn_->start();
    onConnectionReady(timestamp ? *timestamp : Value(), sessionID);
  }
}

void FConnection::onConnectionReady(const Value& timestamp, const std::string& sessionID) {
  FFLog("I-RDB082014", "Realtime connection established");
  // Must precede onReady: the delegate sends requests from inside that call, and sendData() drops
  // them in any other state.
  state_ = FConnectionState::REALTIME_STATE_CONNECTED;
  if (auto delegate = delegate_.lock()) delegate->onReady(*this, timestamp, sessionID);
}

void FConnection::onReset(const std::string& host) {
  if (!isAcceptableServerHost(host, repoInfo_->domain())) {
    // Following it would only reconnect to where we are; a host outside the domain is never used.
    FFWarn("I-RDB082016", "Ignoring the host %@ named by the server: not within %@", host,
           repoInfo_->domain());
    return;
  }
  FFLog("I-RDB082015", "Got a reset; killing connection to: %@; Updating internalHost to: %@",
        repoInfo_->internalHost(), host);
  // Stored before closing, because the close makes the delegate schedule its next attempt, which
  // uses this same repo info. The reset reason lets that attempt skip the back-off.
  repoInfo_->setInternalHost(host);
  closeWithReason(FDisconnectReason::DISCONNECT_REASON_SERVER_RESET);
}

} // namespace vod
