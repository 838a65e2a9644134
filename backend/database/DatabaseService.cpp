// The realtime database service: lifetime, connections and sending.
#include "backend/database/DatabaseServiceInternal.h"

namespace vod::backend {

using namespace dbwire;

// Forwards the token verifier's revocations to the service for as long as the service lives.
class DatabaseService::RevocationObserver : public IdTokenRevocationObserver {
 public:
  explicit RevocationObserver(DatabaseService* service) : service_(service) {}
  void tokensRevoked(const std::string& uid, int64_t validSince) override {
    // Held through the whole callback, so detach waits for a running one and no later one reaches
    // the service. The lock order is this mutex first, then the service's own, which
    // didRevokeTokens takes; calling detach with the service's mutex held could deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    if (service_) service_->didRevokeTokens(uid, validSince);
  }
  void detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    service_ = nullptr;
  }

 private:
  std::mutex mutex_;
  // Not owned; null once detached, after which revocations are ignored.
  DatabaseService* service_;
};

DatabaseService::DatabaseService(DatabaseServiceOptions options)
    : options_(std::move(options)), revocationObserver_(std::make_shared<RevocationObserver>(this)) {
  // Registered in the body, when every member is constructed, because a revocation may arrive from
  // another thread as soon as the verifier knows the observer.
  if (options_.tokenVerifier) options_.tokenVerifier->observeRevocations(revocationObserver_);
}

DatabaseService::~DatabaseService() {
  // Detaching comes first so that no revocation can enter a service that is being torn down.
  revocationObserver_->detach();
  close();
}

OptionalError DatabaseService::open(const std::filesystem::path& dataDir) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (store_) return backendError("The database service is already open.");
  // The signer, store and trees are built in locals and moved into members only when all have
  // succeeded. A failure leaves store_ null, so open can be tried again.
  std::variant<std::shared_ptr<IdTokenSigner>, Error> signer = IdTokenSigner::open(dataDir);
  if (auto* error = std::get_if<Error>(&signer)) return *error;
  std::variant<std::unique_ptr<DatabaseStore>, Error> store =
      DatabaseStore::open(dataDir / "database" / "realtime.sqlite");
  if (auto* error = std::get_if<Error>(&store)) return *error;
  std::variant<DatabaseStore::Trees, Error> trees = std::get<std::unique_ptr<DatabaseStore>>(store)->load();
  if (auto* error = std::get_if<Error>(&trees)) return *error;
  namespaces_.clear();
  sharedPush_ = {};
  for (auto& [ns, root] : std::get<DatabaseStore::Trees>(trees)) space(ns).root = root;
  signer_ = std::move(std::get<std::shared_ptr<IdTokenSigner>>(signer));
  // A non-null store_ is what marks the service as open, both for the check above and for didOpen.
  store_ = std::move(std::get<std::unique_ptr<DatabaseStore>>(store));
  ++storeGeneration_;
  return std::nullopt;
}

void DatabaseService::close() {
  // Connections are ended while the store and namespaces still exist, because their on-disconnect
  // operations write to them. Each endConnection erases its entry from connections_, which is what
  // lets the loop finish. A second call finds nothing left to end.
  std::lock_guard<std::mutex> lock(mutex_);
  while (!connections_.empty()) endConnection(connections_.begin()->second, "the backend is stopping");
  heldReplies_.clear();
  holding_ = false;
  store_.reset();
  namespaces_.clear();
  sharedPush_ = {};
}

void DatabaseService::setLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  logSink_ = std::move(sink);
}

void DatabaseService::log(const std::string& line) const {
  // The sink runs with mutex_ held, so it must not call a member that takes that lock.
  if (logSink_) return logSink_(line);
  std::fprintf(stderr, "local-backend: database: %s\n", line.c_str());
}

int64_t DatabaseService::nowMillis() const {
  // The skew is added here, so whatever takes its time from this method moves with the test clock.
  auto now = std::chrono::system_clock::now().time_since_epoch() + skew_;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

// Creates the namespace on first use. The reference stays valid until namespaces_ is cleared,
// which open and close do.
DatabaseService::Namespace& DatabaseService::space(const std::string& ns) {
  std::unique_ptr<Namespace>& slot = namespaces_[ns];
  if (!slot) slot = std::make_unique<Namespace>();
  return *slot;
}

namespace {

// How much of a message too large the service reads before it closes the connection.
size_t tooLargeReadBound(const DatabaseServiceOptions& options) {
  constexpr size_t kFactor = DatabaseServiceOptions::kTooLargeReadFactor;
  // Saturates instead of overflowing: a bound above SIZE_MAX / 16 gives SIZE_MAX, while the
  // default of 1 MiB gives 16 MiB.
  return options.maxMessageBytes > SIZE_MAX / kFactor ? SIZE_MAX : options.maxMessageBytes * kFactor;
}

} // namespace

// ---- connections ---------------------------------------------------------------------------------

void DatabaseService::didOpen(const std::shared_ptr<WebSocketPeer>& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto connection = std::make_shared<Connection>();
  connection->id = peer->id();
  connection->peer = peer;
  connection->session = hexEncode(randomBytes(8));
  std::map<std::string, std::string> parameters = queryParameters(peer->target());
  std::string host = headerValue(peer->requestHeaders(), "host");
  // The header is the client's text and is echoed in the handshake, so an invalid one is replaced
  // before any use.
  if (!isValidHost(host)) host = "localhost";
  std::string ns = parameters.count("ns") ? parameters["ns"] : std::string();
  if (ns.empty()) {
    // A missing or empty "ns" falls back to the host, without its port and in lower case.
    // "Demo.db.localhost:9000" becomes "demo.db.localhost"; the suffix is found at 4, and 4 + 13
    // equals the length of 17, so the namespace is "demo". The length test demands that the suffix
    // ends the host.
    std::string lowerHost = toLower(host.substr(0, host.find(':')));
    size_t suffix = lowerHost.find(".db.localhost");
    if (suffix != std::string::npos && suffix + std::string(".db.localhost").size() == lowerHost.size()) {
      ns = lowerHost.substr(0, suffix);
    }
  }
  connection->ns = ns;
  // Registered before the namespace is judged, so that a refused connection is also found and
  // ended by didClose.
  connections_[connection->id] = connection;
  changed_.notify_all();
  if (!store_ || !isValidNamespace(ns)) {
    std::string why = store_ ? "Invalid or missing namespace." : "The database is not available.";
    sendEnvelope(*connection, Value(Dictionary{{"t", "c"}, {"d", Dictionary{{"t", "s"}, {"d", why}}}}));
    // Marks the connection as closing, so didReceive drops whatever the client still sends; the
    // entry stays until the peer reports the close.
    closeWithError(*connection, why);
    return;
  }
  sendEnvelope(*connection,
               Value(Dictionary{{"t", "c"},
                                {"d", Dictionary{{"t", "h"},
                                                 {"d", Dictionary{{"ts", nowMillis()},
                                                                  {"v", "5"},
                                                                  {"h", host},
                                                                  {"s", connection->session}}}}}}));
  // The last session is the client's text: logged as a quoted string, control characters escaped.
  std::string lastSession;
  if (parameters.count("ls")) {
    // The cut counts bytes and may split a multi-byte character; an empty result from writeText is
    // logged as not UTF-8.
    lastSession = writeText(Value(parameters["ls"].substr(0, 64)));
    if (lastSession.empty()) lastSession = "(not UTF-8)";
    lastSession = " (last session " + lastSession + ")";
  }
  log("session " + connection->session + " opened for namespace \"" + ns + "\"" + lastSession);
}

// Finds the connection under the lock, reassembles counted messages without it, and hands a
// complete text to handleText, which must be called unlocked. The shared_ptr taken here keeps the
// connection alive if another thread ends it meanwhile.
void DatabaseService::didReceive(const std::shared_ptr<WebSocketPeer>& peer, WebSocketMessage message) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = connections_.find(peer->id());
    if (found == connections_.end()) return;
    connection = found->second;
    if (connection->closing) return;
    if (message.binary) return closeWithError(*connection, "Binary messages are not part of the protocol.");
    // Judges only a message sent as a single frame. Pieces of a counted message are judged by
    // their sum further down.
    if (connection->framesLeft == 0 && message.data.size() > options_.maxMessageBytes &&
        !isFrameCount(message.data)) {
      return refuseTooLarge(*connection, requestNumberAtHead(message.data.substr(0, kTooLargeHeadBytes)),
                            message.data.size(), message.data.size() > tooLargeReadBound(options_));
    }
  }
  // The frames of one connection come one at a time (WebSocketService), and only this code touches
  // its reassembly: it needs no lock.
  Connection& c = *connection;
  if (c.framesLeft == 0) {
    if (isFrameCount(message.data)) {
      // A frame "3" makes the next three frames pieces of one message. The conversion relies on
      // isFrameCount having accepted the text.
      c.framesLeft = std::stoi(message.data);
      c.buffer.clear();
      c.messageBytes = 0;
      c.tooLargeRequest.reset();
      return;
    }
    return handleText(connection, message.data);
  }
  // Counts pieces that are thrown away too, so that the larger reading bound still applies after a
  // refusal.
  c.messageBytes += message.data.size();
  if (!c.tooLargeRequest && c.messageBytes > options_.maxMessageBytes) {
    // Refused: what names the request is kept, and the rest of the message is let go.
    std::string head = c.buffer.substr(0, kTooLargeHeadBytes);
    // The buffered part is already cut to kTooLargeHeadBytes, so the subtraction cannot wrap; this
    // piece fills only what room is left.
    head += std::string_view(message.data).substr(0, kTooLargeHeadBytes - head.size());
    // Swapping with a temporary releases the memory, which clear() need not do.
    std::string().swap(c.buffer);
    c.tooLargeRequest = requestNumberAtHead(head);
    // Without a request number no reply can be addressed, so the connection is closed at once
    // instead of reading on.
    if (!c.tooLargeRequest) {
      c.framesLeft = 0;
      std::lock_guard<std::mutex> lock(mutex_);
      return refuseTooLarge(c, std::nullopt, c.messageBytes, true);
    }
  } else if (!c.tooLargeRequest) {
    c.buffer += message.data;
  }
  bool stopReading = c.messageBytes > tooLargeReadBound(options_);
  // With the default bounds, a message of 2 MiB is read to its last piece and refused with the
  // connection kept, while one passing 16 MiB stops here early and is closed.
  if (--c.framesLeft > 0 && !stopReading) return;
  c.framesLeft = 0;
  if (!c.tooLargeRequest) {
    std::string text = std::move(c.buffer);
    // Leaves the connection with an empty buffer before the text is handled.
    std::string().swap(c.buffer);
    return handleText(connection, text);
  }
  std::optional<Value> request = std::move(c.tooLargeRequest);
  c.tooLargeRequest.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  refuseTooLarge(c, request, c.messageBytes, stopReading);
}

void DatabaseService::didClose(const std::shared_ptr<WebSocketPeer>& peer, const std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = connections_.find(peer->id());
  // An unknown id means that the connection has already been ended, for example by close.
  if (found == connections_.end()) return;
  endConnection(found->second, error.empty() ? "closed" : error);
}

// Taken by value because callers pass the map's own pointer, which the erase below destroys.
void DatabaseService::endConnection(std::shared_ptr<Connection> connection, const std::string& why) {
  if (connection->ended) return;
  // Set before anything else: it makes a second call return and stops further sends to this peer.
  connection->ended = true;
  connections_.erase(connection->id);
  // Listens go before the on-disconnect operations run, so those writes are not pushed back to the
  // connection that is ending.
  for (auto it = connection->listens.begin(); it != connection->listens.end();)
    it = removeListen(*connection, it);
  // Forgotten by user; its on-disconnect operations still run as its user of this moment.
  forgetSignedIn(*connection);
  runOnDisconnect(*connection);
  connection->heldBytes = 0;
  log("session " + connection->session + " ended: " + why);
  // Wakes threads waiting for a change in the open connections.
  changed_.notify_all();
}

void DatabaseService::refuseTooLarge(Connection& connection, const std::optional<Value>& request,
                                     size_t bytes, bool close) {
  if (connection.ended || connection.closing) return;
  if (request) {
    // When close is set, reading stopped early and bytes is only a lower limit, hence "more than".
    log("session " + connection.session + ": refusing request " + request->description() +
        ": its message of " + (close ? "more than " : "") + std::to_string(bytes) +
        " bytes passes the bound of " + std::to_string(options_.maxMessageBytes));
    // reply reads nothing but "r" from the request, so a dictionary with that one key is enough.
    // It is sent before the close below.
    reply(connection, Value(Dictionary{{"r", *request}}), kTooBig,
          "Message too large (at most " + std::to_string(options_.maxMessageBytes) + " bytes).");
  }
  if (!request || close) closeWithError(connection, "Message too large.");
}

void DatabaseService::closeWithError(Connection& connection, const std::string& why) {
  log("session " + connection.session + ": closing the connection: " + why);
  connection.closing = true;
  // 1008 is the WebSocket code for a policy violation. A close frame holds at most 125 bytes, two
  // of them the code, so the reason is cut to fit.
  connection.peer->close(1008, why.substr(0, 120));
}

// ---- sending -------------------------------------------------------------------------------------

WebSocketPeer::Pieces DatabaseService::piecesOf(std::string text) {
  // UTF-8 text never has more UTF-16 units than bytes, so a small byte size settles the question
  // without counting units.
  if (text.size() <= kMaxFrameUnits || utf16Length(text) <= kMaxFrameUnits)
    return WebSocketPeer::onePiece(std::move(text));
  // Three pieces travel as four frames, the first being "3".
  auto pieces = std::make_shared<std::vector<std::string>>(splitUtf16(text, kMaxFrameUnits));
  // The count and its pieces go as one message: a client reading it is not judged by its size.
  pieces->insert(pieces->begin(), std::to_string(pieces->size()));
  return pieces;
}

void DatabaseService::sendPieces(Connection& connection, WebSocketPeer::Pieces pieces) {
  if (connection.ended) return;
  connection.peer->sendTextPieces(std::move(pieces));
}

void DatabaseService::sendText(Connection& connection, std::string text) {
  sendPieces(connection, piecesOf(std::move(text)));
}

WebSocketPeer::Pieces DatabaseService::dataPush(const FNodePtr& node, const std::string& pathText,
                                                std::optional<int64_t> tag) {
  // Nodes are compared by address, not by content. The weak pointer locks only while some
  // connection still holds the pieces; otherwise the text is made again.
  if (sharedPush_.node.get() == node.get() && sharedPush_.pathText == pathText && sharedPush_.tag == tag) {
    if (WebSocketPeer::Pieces shared = sharedPush_.pieces.lock()) return shared;
  }
  Dictionary body{{"p", pathText}, {"d", node->valForExport(true)}};
  if (tag) body.set("t", *tag);
  WebSocketPeer::Pieces pieces = piecesOf(
      writeText(Value(Dictionary{{"t", "d"}, {"d", Dictionary{{"a", "d"}, {"b", std::move(body)}}}})));
  // There is one slot, so a push for another node, path or tag replaces this one.
  sharedPush_ = SharedPush{node, pathText, tag, pieces};
  return pieces;
}

void DatabaseService::sendEnvelope(Connection& connection, const Value& envelope) {
  sendText(connection, writeText(envelope));
}

void DatabaseService::reply(Connection& connection, const Value& request, const std::string& status,
                            Value data) {
  Dictionary message{{"r", request["r"]}, {"b", Dictionary{{"s", status}, {"d", std::move(data)}}}};
  std::string text = writeText(Value(Dictionary{{"t", "d"}, {"d", std::move(message)}}));
  if (holding_) {
    // A held reply needs shared ownership, which the map provides; a reply for a connection no
    // longer listed is dropped. The text is already final, so releasing it later does not change
    // it.
    auto found = connections_.find(connection.id);
    if (found != connections_.end()) heldReplies_.push_back(Reply{found->second, std::move(text)});
    return;
  }
  sendText(connection, std::move(text));
}

void DatabaseService::push(Connection& connection, const std::string& action, Dictionary body) {
  // Ignores holding_, so a push can overtake replies that are being held.
  sendEnvelope(connection,
               Value(Dictionary{{"t", "d"}, {"d", Dictionary{{"a", action}, {"b", std::move(body)}}}}));
}

} // namespace vod::backend
