/*
 * Takes upgraded connections from the HTTP server, starts a session for each and gives callers a
 * peer to control it by. An upgrade creates the peer under the endpoint's lock, together with a
 * copy of the behaviour and service then set, and passes all of them to a plain or TLS session.
 * Commands travel from the peer through its transport to the connection; what happens there comes
 * back through the peer's did... methods, which wake waiting callers. The sessions also share one
 * queue total, which picks the connections to drop when too much is left unread.
 */
#include "backend/http/WebSocketEndpoint.h"

#include "backend/http/WebSocketSession.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vod::backend {

// ---- peer --------------------------------------------------------------------------------------

WebSocketPeer::Pieces WebSocketPeer::onePiece(std::string data) {
  // Filled by push_back because an initializer list would copy the string.
  auto pieces = std::make_shared<std::vector<std::string>>();
  pieces->push_back(std::move(data));
  return pieces;
}

WebSocketPeer::WebSocketPeer(uint64_t id, std::string target, HeaderList headers, bool secure)
    : id_(id), target_(std::move(target)), headers_(std::move(headers)), secure_(secure) {}

void WebSocketPeer::post(Transport::Kind kind, Pieces pieces, uint16_t code) {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A test may get the peer before its connection is attached: keep the command until then.
    if (!attached_) {
      pending_.push_back({kind, std::move(pieces), code});
      return;
    }
    transport = transport_.lock();
  }
  // The lock is released before this call. A transport that no longer exists means the connection
  // has gone, and the command is discarded without notice to the caller.
  if (transport) transport->post(kind, std::move(pieces), code);
}

void WebSocketPeer::sendText(std::string text) {
  post(Transport::Kind::kText, onePiece(std::move(text)));
}
void WebSocketPeer::sendTextPieces(Pieces pieces) {
  post(Transport::Kind::kText, std::move(pieces));
}
void WebSocketPeer::sendBinary(std::string data) {
  post(Transport::Kind::kBinary, onePiece(std::move(data)));
}
void WebSocketPeer::sendRaw(std::string bytes) {
  post(Transport::Kind::kRaw, onePiece(std::move(bytes)));
}
void WebSocketPeer::sendPing(std::string payload) {
  post(Transport::Kind::kPing, onePiece(std::move(payload)));
}
void WebSocketPeer::close(uint16_t code, std::string reason) {
  post(Transport::Kind::kClose, onePiece(std::move(reason)), code);
}
void WebSocketPeer::drop() {
  post(Transport::Kind::kDrop, onePiece({}));
}

std::optional<WebSocketMessage> WebSocketPeer::nextMessage(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Only a message ends this wait early. After a close, messages still queued are handed out, but
  // with none left the caller waits out the whole timeout.
  if (!changed_.wait_for(lock, timeout, [&] { return !messages_.empty(); })) return std::nullopt;
  WebSocketMessage message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

std::vector<std::string> WebSocketPeer::waitForPongs(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return pongs_.size() >= count; });
  // Returns whatever has arrived, even fewer than `count` after a timeout. Pongs are not removed,
  // so `count` is a running total: after two have been returned, waiting for one more takes a
  // count of 3.
  return pongs_;
}

bool WebSocketPeer::waitUntilClosed(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closed_; });
}

std::optional<uint16_t> WebSocketPeer::receivedCloseCode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closeCode_;
}

std::string WebSocketPeer::receivedCloseReason() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closeReason_;
}

bool WebSocketPeer::isOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // open_ stays set after the end, so closed_ must be checked too; the result is false both before
  // the upgrade completes and after the close.
  return open_ && !closed_;
}

void WebSocketPeer::attach(std::shared_ptr<Transport> transport) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stored as a weak pointer, so a caller who keeps the peer does not keep its connection alive.
  transport_ = transport;
  attached_ = true;
  // Under the lock, so that they go before any later command; post only queues on the
  // connection's executor and never calls back.
  for (auto& command : pending_) transport->post(command.kind, std::move(command.pieces), command.code);
  pending_.clear();
}

void WebSocketPeer::didOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

void WebSocketPeer::didReceive(WebSocketMessage message) {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.push_back(std::move(message));
  // Readers of messages, pongs and the close all wait on this one condition variable; waking a
  // single thread could pick one whose condition is still false.
  changed_.notify_all();
}

void WebSocketPeer::didReceivePong(std::string payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  pongs_.push_back(std::move(payload));
  changed_.notify_all();
}

void WebSocketPeer::didClose(std::optional<uint16_t> code, std::string reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first report wins, so the code and reason do not change once waitUntilClosed() has
  // returned true.
  if (closed_) return;
  closed_ = true;
  closeCode_ = code;
  closeReason_ = std::move(reason);
  changed_.notify_all();
}

// ---- the total of all connections ----------------------------------------------------------------

void WebSocketQueueTotal::join(std::weak_ptr<Member> member) {
  std::lock_guard lock(mutex_);
  // enforce() merely skips expired entries; sweeping them at each join keeps the list from growing
  // with every connection that ever existed.
  std::erase_if(members_, [](const std::weak_ptr<Member>& weak) { return weak.expired(); });
  members_.push_back(std::move(member));
}

void WebSocketQueueTotal::enforce(size_t bound) {
  // A cheap test without the lock, since this is asked often. The counter only decides whether to
  // look closer; the sum that decides who is dropped is taken afresh from the members below.
  if (bound == 0 || bytes_.load() <= bound) return;
  std::lock_guard lock(mutex_);
  std::vector<std::pair<size_t, std::shared_ptr<Member>>> holding;
  size_t total = 0;
  for (const std::weak_ptr<Member>& weak : members_) {
    std::shared_ptr<Member> member = weak.lock();
    size_t bytes = member ? member->unwritten() : 0;
    if (bytes == 0) continue; // gone, being dropped, or holding nothing
    total += bytes;
    holding.emplace_back(bytes, std::move(member));
  }
  std::sort(holding.begin(), holding.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // Largest first, so that few connections are dropped. With a bound of 100 and holdings of 70, 50
  // and 20 the total is 140; dropping the 70 leaves 70, and the other two stay.
  for (auto& [bytes, member] : holding) {
    if (total <= bound) break;
    member->dropAsSlowReader("the client does not read what is sent to it (it holds the most of the " +
                             std::to_string(total) + " bytes all connections leave unread, more than " +
                             std::to_string(bound) + ")");
    // Subtracts the figure read above, so the loop does not depend on when the dropped member
    // frees its data.
    total -= bytes;
  }
}

// ---- endpoint state ------------------------------------------------------------------------------

struct WebSocketEndpoint::State {
  mutable std::mutex mutex;
  std::condition_variable changed;
  WebSocketBehaviour behaviour;
  std::shared_ptr<WebSocketService> service;
  std::deque<std::shared_ptr<WebSocketPeer>> waiting;
  const std::shared_ptr<WebSocketQueueTotal> queueTotal = std::make_shared<WebSocketQueueTotal>();
  uint64_t nextId = 1;
  size_t upgrades = 0;

  // Copies the settings and numbers the peer in one locked step, so a later setBehaviour() or
  // setService() does not alter a connection already started.
  std::shared_ptr<WebSocketPeer> makePeer(std::string target, HeaderList headers, bool secure,
                                          WebSocketBehaviour& behaviourOut,
                                          std::shared_ptr<WebSocketService>& serviceOut) {
    std::lock_guard<std::mutex> lock(mutex);
    behaviourOut = behaviour;
    serviceOut = behaviour.useService ? service : nullptr;
    ++upgrades;
    auto peer = std::make_shared<WebSocketPeer>(nextId++, std::move(target), std::move(headers), secure);
    // Goes by the service actually found: with useService on but no service set, the peer waits
    // for waitForPeer() like any other.
    if (!serviceOut) waiting.push_back(peer);
    changed.notify_all();
    return peer;
  }
};

namespace {

class Handler : public WebSocketUpgradeHandler {
 public:
  explicit Handler(std::shared_ptr<WebSocketEndpoint::State> state) : state_(std::move(state)) {}

  bool handlesPath(std::string_view path) const override { return path == WebSocketEndpoint::kPath; }

  void upgrade(UpgradePlainStream stream, UpgradeRequest request) override {
    start(std::move(stream), std::move(request), false);
  }
  void upgrade(UpgradeTlsStream stream, UpgradeRequest request) override {
    start(std::move(stream), std::move(request), true);
  }

 private:
  template <class Next> void start(Next stream, UpgradeRequest request, bool secure) {
    // The else branch below would otherwise accept any stream type as a plain one.
    static_assert(std::is_same_v<Next, UpgradePlainStream> || std::is_same_v<Next, UpgradeTlsStream>);
    HeaderList headers;
    // Header fields and target are copied out first, because the request is moved into the session
    // further down.
    for (const auto& field : request)
      headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    WebSocketBehaviour behaviour;
    std::shared_ptr<WebSocketService> service;
    auto peer =
        state_->makePeer(std::string(request.target()), std::move(headers), secure, behaviour, service);
    if constexpr (std::is_same_v<Next, UpgradeTlsStream>) {
      startTlsWebSocketSession(std::move(stream), std::move(request), std::move(peer), std::move(behaviour),
                               std::move(service), state_->queueTotal);
    } else {
      startPlainWebSocketSession(std::move(stream), std::move(request), std::move(peer), std::move(behaviour),
                                 std::move(service), state_->queueTotal);
    }
  }

  std::shared_ptr<WebSocketEndpoint::State> state_;
};

} // namespace

WebSocketEndpoint::WebSocketEndpoint()
    : state_(std::make_shared<State>()), handler_(std::make_shared<Handler>(state_)) {}

WebSocketEndpoint::~WebSocketEndpoint() = default;

void WebSocketEndpoint::setBehaviour(WebSocketBehaviour behaviour) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->behaviour = std::move(behaviour);
}

void WebSocketEndpoint::setService(std::shared_ptr<WebSocketService> service) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->service = std::move(service);
}

WebSocketBehaviour WebSocketEndpoint::behaviour() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->behaviour;
}

std::shared_ptr<WebSocketPeer> WebSocketEndpoint::waitForPeer(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // An upgrade given to a service signals `changed` too but adds nothing to `waiting`; the
  // predicate makes the wait go on. The peer returned may not be open yet, as it is queued before
  // its upgrade is answered.
  if (!state_->changed.wait_for(lock, timeout, [&] { return !state_->waiting.empty(); })) return nullptr;
  auto peer = state_->waiting.front();
  state_->waiting.pop_front();
  return peer;
}

size_t WebSocketEndpoint::upgradeCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Counted as the upgrade is taken in, so stalled and refused ones and those of a service are
  // included.
  return state_->upgrades;
}

std::shared_ptr<WebSocketUpgradeHandler> WebSocketEndpoint::upgradeHandler() {
  return handler_;
}

} // namespace vod::backend
