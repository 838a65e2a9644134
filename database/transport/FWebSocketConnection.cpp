/*
 * Carries database messages as text frames over one websocket, from connect to close. Outgoing
 * values are serialised in send() and split when long; incoming frames pass through
 * handleIncomingFrame() and appendFrame(), which share the frame buffer and the count of pieces
 * still due, and the joined text goes to the delegate. A socket failure or close ends in
 * onClosed(), which reports the disconnect unless this side closed first. The keep-alive is a
 * chain of delayed checks, tied to a generation number because a queued check is not withdrawn but
 * outdated.
 */
#include "database/transport/FWebSocketConnection.h"

#include "database/model/FRepoInfo.h"
#include "database/model/FStringUtilities.h"
#include "database/model/FUtilities.h"
#include "database/transport/FDatabaseVersion.h"
#include "platform/stores/Bundle.h"
#include "platform/stores/ProcessInfo.h"
#include "platform/text/Json.h"

namespace vod {
namespace {

// Traffic moves the fire date only when it gains more than this, which spares an update and a log
// line per frame. With a 45 s interval, traffic 3 s after the start would give 48, not past 45 +
// 5, and changes nothing; at 6 s it gives 51 and the date moves.
constexpr std::chrono::seconds kKeepAliveSlack{5};

// Header text never carries control characters.
std::string withoutControlCharacters(std::string text) {
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: bytes from 0x80 up, as in UTF-8 text, would be negative in a signed
  // char and fail the first test.
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7F) out.push_back(static_cast<char>(c));
  }
  return out;
}

} // namespace

// A text that fails to parse still reaches onMessage(), as nullopt, so the receiver learns that
// something arrived.
void FWebSocketDelegate::onMessageText(FWebSocketConnection& connection, std::string text) {
  Result<Value> parsed = parseJson(text);
  std::optional<Value> message;
  if (parsed.ok()) message = std::move(parsed).value();
  onMessage(connection, message);
}

std::shared_ptr<FWebSocketConnection>
FWebSocketConnection::initWith(const std::shared_ptr<FRepoInfo>& repoInfo,
                               std::shared_ptr<DispatchQueue> queue, std::optional<std::string> lastSessionID,
                               Options options) {
  auto connection = std::make_shared<FWebSocketConnection>(Private{}, repoInfo, std::move(queue),
                                                           std::move(lastSessionID), options);
  // Must wait until make_shared has returned: inside the constructor no shared_ptr to the
  // connection exists yet.
  connection->webSocket_->setDelegate(connection);
  return connection;
}

FWebSocketConnection::FWebSocketConnection(Private, const std::shared_ptr<FRepoInfo>& repoInfo,
                                           std::shared_ptr<DispatchQueue> queue,
                                           std::optional<std::string> lastSessionID, Options options)
    : options_(options), dispatchQueue_(std::move(queue)), connectionId_(FUtilities::LUIDGenerator()) {
  url_ = repoInfo->connectionURLWithLastSessionID(lastSessionID);
  std::string agent = userAgent();
  FFLog("I-RDB083001", "(wsc:%@) Connecting to: %@ as %@", connectionId_, url_, agent);
  webSocket_ = FSRWebSocket::initWithURLRequest(FSRURLRequest(url_), std::nullopt, dispatchQueue_, agent);
  webSocket_->setDelegateDispatchQueue(dispatchQueue_);
  // This limit covers what the socket itself takes in; appendFrame() applies the same limit to the
  // sum of the pieces.
  webSocket_->setMaxMessageSize(options_.maxMessageSize);
}

FWebSocketConnection::~FWebSocketConnection() = default;

std::string FWebSocketConnection::userAgent() {
  std::string systemVersion = ProcessInfo::systemVersion();
  std::string model = FStringUtilities::sanitizedForUserAgent(ProcessInfo::machine());
  std::string bundleIdentifier;
  if (auto bundle = Bundle::main()) bundleIdentifier = bundle->bundleIdentifier();
  bundleIdentifier = FStringUtilities::sanitizedForUserAgent(bundleIdentifier);
  // Filtering the finished string also covers the build and system versions, which are not
  // sanitised one by one above.
  return withoutControlCharacters(
      format("Rivudiza/%@/%@/%@/%@_%@", "5", databaseBuildVersion(), systemVersion, model, bundleIdentifier));
}

void FWebSocketConnection::open() {
  VOD_DCHECK_ON_QUEUE(dispatchQueue_);
  FFLog("I-RDB083002", "(wsc:%@) FWebSocketConnection open.", connectionId_);
  everConnected_ = false;
  if (!webSocket_) return;
  webSocket_->open();
  // The time-out holds the connection weakly, so a pending check does not keep a dropped
  // connection alive.
  std::weak_ptr<FWebSocketConnection> weak = shared_from_this();
  dispatchQueue_->after(options_.connectTimeout, [weak] {
    if (auto self = weak.lock()) self->closeIfNeverConnected();
  });
}

void FWebSocketConnection::closeIfNeverConnected() {
  // isClosed_ stays false here, so when the socket reports its end, onClosed() still tells the
  // delegate, with wasEverConnected false.
  if (!everConnected_ && webSocket_) {
    FFLog("I-RDB083012", "(wsc:%@) Websocket timed out on connect", connectionId_);
    webSocket_->close();
  }
}

void FWebSocketConnection::close() {
  VOD_DCHECK_ON_QUEUE(dispatchQueue_);
  FFLog("I-RDB083003", "(wsc:%@) FWebSocketConnection is being closed.", connectionId_);
  // Set before the socket closes, so that onClosed() finds it true and does not report a
  // disconnect this side asked for.
  isClosed_ = true;
  if (webSocket_) webSocket_->close();
}

void FWebSocketConnection::send(const Value& message) {
  VOD_DCHECK_ON_QUEUE(dispatchQueue_);
  resetKeepAlive();
  if (!webSocket_) return;
  Result<std::string> text = writeJson(message);
  if (!text.ok()) {
    FFWarn("I-RDB083015", "(wsc:%@) Cannot serialize a message: %@", connectionId_, text.error());
    return;
  }
  std::vector<std::string> pieces = FUtilities::splitString(text.value(), kMaxFrameSize);
  // The count goes first so the receiver knows how many pieces to join. An ASCII text of 40000
  // characters goes out as "3", then pieces of 16384, 16384 and 7232; a text that fits one frame
  // goes without a count.
  if (pieces.size() > 1) webSocket_->send(Value(std::to_string(pieces.size())));
  for (std::string& piece : pieces) webSocket_->send(Value(std::move(piece)));
}

void FWebSocketConnection::nop() {
  // Covers the time between close() and the socket's own closing callback, when the timer is still
  // valid.
  if (isClosed_) {
    FFLog("I-RDB083005", "(wsc:%@) No more websocket; invalidating nop timer.", connectionId_);
    invalidateKeepAlive();
    return;
  }
  FFLog("I-RDB083004", "(wsc:%@) nop", connectionId_);
  if (webSocket_) webSocket_->send(Value("0"));
}

void FWebSocketConnection::handleNewFrameCount(int numFrames) {
  totalFrames_ = numFrames;
  // An empty string, not an empty optional: buffering() is true from here on, even before the
  // first piece.
  frame_ = std::string();
  FFLog("I-RDB083006", "(wsc:%@) handleNewFrameCount: %d", connectionId_, numFrames);
}

std::optional<int> FWebSocketConnection::extractFrameCount(const std::string& message) {
  // A count is a short text of decimal digits only, at least 1.
  if (message.empty() || message.size() > 4) return std::nullopt;
  // Four digits at most keep the value within 9999, so the int cannot overflow. "12" gives 1, then
  // 1 * 10 + 2 = 12; "0" is refused as a count, and a JSON object's text fails at its opening
  // brace.
  int value = 0;
  for (char c : message) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1) return std::nullopt;
  return value;
}

// REQUIRES: frame_ is set, which handleIncomingFrame() ensures. The size is tested in bytes before
// appending, so the buffer never grows past the limit. 1009 is the websocket close code for a
// message that is too big.
void FWebSocketConnection::appendFrame(const std::string& message) {
  if (frame_->size() + message.size() > options_.maxMessageSize) {
    FFWarn("I-RDB083016", "(wsc:%@) Incoming message too large; closing", connectionId_);
    frame_.reset();
    totalFrames_ = 0;
    if (webSocket_) webSocket_->closeWithCode(1009, std::string("Message too big"));
    return;
  }
  frame_->append(message);
  totalFrames_ -= 1;
  if (totalFrames_ == 0) {
    // The buffer is emptied before the delegate runs, so the connection is already ready for a new
    // message during that call.
    std::string text = std::move(*frame_);
    frame_.reset();
    FFLog("I-RDB083007", "(wsc:%@) handleIncomingFrame sending complete frame: %d", connectionId_,
          totalFrames_);
    if (auto delegate = delegate_.lock()) delegate->onMessageText(*this, std::move(text));
  }
}

void FWebSocketConnection::handleIncomingFrame(const std::string& message) {
  resetKeepAlive();
  // Only the first frame of a message can be a count. While pieces are due, a frame such as "12"
  // is content and is appended. A first frame that is no count is handled as a message of one
  // piece.
  if (!buffering()) {
    if (std::optional<int> count = extractFrameCount(message)) {
      handleNewFrameCount(*count);
      return;
    }
    handleNewFrameCount(1);
  }
  appendFrame(message);
}

void FWebSocketConnection::webSocketDidReceiveMessage(FSRWebSocket&, const Value& message) {
  if (message.isString()) {
    handleIncomingFrame(message.asString());
  } else {
    FFWarn("I-RDB083017", "(wsc:%@) Ignoring a binary message", connectionId_);
  }
}

void FWebSocketConnection::webSocketDidOpen(FSRWebSocket&) {
  FFLog("I-RDB083008", "(wsc:%@) webSocketDidOpen", connectionId_);
  // From now on the pending connect time-out does nothing, and a later disconnect is reported as
  // one after a successful connection.
  everConnected_ = true;
  startKeepAlive();
  FFLog("I-RDB083009", "(wsc:%@) nop timer kicked off", connectionId_);
}

void FWebSocketConnection::webSocketDidFailWithError(FSRWebSocket&, const Error& error) {
  FFLog("I-RDB083010", "(wsc:%@) didFailWithError didFailWithError: %@", connectionId_, error);
  onClosed();
}

void FWebSocketConnection::webSocketDidCloseWithCode(FSRWebSocket&, int64_t code,
                                                     const std::optional<std::string>& reason, bool) {
  FFLog("I-RDB083011", "(wsc:%@) didCloseWithCode: %ld %@", connectionId_, code, reason.value_or(""));
  onClosed();
}

// The delegate is told while webSocket_ is still set; the socket is released afterwards, and
// send() then drops its messages. shutdown() sets isClosed_ before the call, so a second closing
// callback reports nothing.
void FWebSocketConnection::onClosed() {
  if (!isClosed_) {
    FFLog("I-RDB083013", "(wsc:%@) Websocket is closing itself", connectionId_);
    shutdown();
  }
  webSocket_.reset();
  invalidateKeepAlive();
}

void FWebSocketConnection::shutdown() {
  isClosed_ = true;
  if (auto delegate = delegate_.lock()) delegate->onDisconnect(*this, everConnected_);
}

// ---- keep-alive ----------------------------------------------------------------------------------

void FWebSocketConnection::startKeepAlive() {
  keepAliveValid_ = true;
  // Outdates any check still queued from an earlier start, so only one chain of checks runs.
  ++keepAliveGeneration_;
  keepAliveFireDate_ = std::chrono::steady_clock::now() + options_.keepAliveInterval;
  scheduleKeepAliveCheck(options_.keepAliveInterval);
}

void FWebSocketConnection::scheduleKeepAliveCheck(std::chrono::nanoseconds delay) {
  std::weak_ptr<FWebSocketConnection> weak = shared_from_this();
  uint64_t generation = keepAliveGeneration_;
  dispatchQueue_->after(delay, [weak, generation] {
    if (auto self = weak.lock()) self->keepAliveFired(generation);
  });
}

void FWebSocketConnection::keepAliveFired(uint64_t generation) {
  if (!keepAliveValid_ || generation != keepAliveGeneration_) return;
  auto now = std::chrono::steady_clock::now();
  // If traffic at 20 s moved the date from 45 to 65, the check at 45 s sends nothing and plans
  // another one 20 s later.
  if (now < keepAliveFireDate_) { // postponed by traffic since this check was planned
    scheduleKeepAliveCheck(keepAliveFireDate_ - now);
    return;
  }
  nop();
  // nop() may just have ended the keep-alive; planning another check would then be pointless.
  if (!keepAliveValid_) return;
  keepAliveFireDate_ = now + options_.keepAliveInterval;
  scheduleKeepAliveCheck(options_.keepAliveInterval);
}

void FWebSocketConnection::resetKeepAlive() {
  if (!keepAliveValid_) return;
  auto newTime = std::chrono::steady_clock::now() + options_.keepAliveInterval;
  if (newTime > keepAliveFireDate_ + kKeepAliveSlack) {
    FFLog("I-RDB083014", "(wsc:%@) resetting keepalive, to %@ ; old: %@", connectionId_,
          std::chrono::duration<double>(newTime.time_since_epoch()).count(),
          std::chrono::duration<double>(keepAliveFireDate_.time_since_epoch()).count());
    keepAliveFireDate_ = newTime;
  }
}

void FWebSocketConnection::invalidateKeepAlive() {
  keepAliveValid_ = false;
  ++keepAliveGeneration_;
}

} // namespace vod
