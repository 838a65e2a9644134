/*
 * Serves a realtime tree database over WebSocket connections, with one tree and one list of
 * listens per namespace. Incoming text is joined from its frames, parsed and dispatched by action.
 * Writes end in commit(), which stores them, swaps in the new root and pushes the change to the
 * affected listens before the writer gets its reply. Connections, namespaces, rules and held
 * replies are all guarded by mutex_. The entry points lock it and the helpers expect it held, so a
 * helper must not call a locking method. open() has to succeed before clients are accepted;
 * close() ends the connections while the store is still usable.
 */
#include "backend/DatabaseService.h"

#include "backend/DatabaseStore.h"
#include "backend/Files.h"
#include "backend/IdTokens.h"
#include "backend/ValueDepth.h"
#include "database/model/FChildrenNode.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/model/FValidation.h"
#include "platform/Crypto.h"
#include "platform/Json.h"
#include "platform/Strings.h"

#include <algorithm>
#include <cstdio>

namespace vod::backend {
namespace {

// Counted in UTF-16 code units, not bytes, so sendText() compares it with utf16Length() and cuts
// with splitUtf16().
constexpr size_t kMaxFrameUnits = 16384;
constexpr size_t kMaxPathBytes = 768;
// Limits the path and the data below it together: nodeOf() gives a value only the levels its path
// has left over.
constexpr size_t kMaxPathDepth = 32;
constexpr const char* kOk = "ok";
constexpr const char* kInvalidRequest = "invalid_request";
constexpr const char* kPermissionDenied = "permission_denied";

// Upper case is refused here rather than folded, so "?ns=Demo" fails, while a name taken from the
// host has already been lowered by didOpen().
bool isValidNamespace(std::string_view ns) {
  if (ns.empty() || ns.size() > 63 || ns.front() == '-') return false;
  return std::all_of(ns.begin(), ns.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The host is echoed to the client in the handshake, so it is held to the characters of names,
// ports and bracketed IPv6 addresses. A failing host is replaced by the caller, not refused.
bool isValidHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == ':' || c == '[' || c == ']';
  });
}

// A '%' not followed by two hex digits is kept as it stands, so "50%" stays "50%" while "a%20b"
// and "a+b" both become "a b".
std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: for "%41" at i = 0 the test is 2 < 3 and passes, for
    // "%4" it is 2 < 2 and the '%' is copied literally.
    if (text[i] == '%' && i + 2 < text.size()) {
      std::optional<Bytes> byte = hexDecode(text.substr(i + 1, 2));
      if (byte) {
        out.push_back(static_cast<char>((*byte)[0]));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i] == '+' ? ' ' : text[i]);
  }
  return out;
}

std::map<std::string, std::string> queryParameters(std::string_view target) {
  std::map<std::string, std::string> parameters;
  size_t question = target.find('?');
  if (question == std::string_view::npos) return parameters;
  for (const std::string& pair : split(target.substr(question + 1), '&')) {
    size_t equals = pair.find('=');
    // Splitting comes before decoding, so an encoded '&' or '=' stays part of its name or value.
    // With no '=' the position is npos, and substr then takes the whole pair as the name.
    std::string name = percentDecode(std::string_view(pair).substr(0, equals));
    std::string value = equals == std::string::npos
                            ? std::string()
                            : percentDecode(std::string_view(pair).substr(equals + 1));
    // emplace() does not overwrite, so the first of repeated names wins: "ns=a&ns=b" yields "a".
    parameters.emplace(std::move(name), std::move(value));
  }
  return parameters;
}

// Only the header's key is lowered, so `name` must be passed in lower case. The first match is
// returned, and an absent header reads as an empty string.
std::string headerValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (toLower(key) == name) return value;
  }
  return {};
}

// Tells a frame count from 1 to 9999 from a message. "0" is not a count, which leaves it free to
// serve as the keep-alive text; the length limit also keeps stoi() from overflowing.
bool isFrameCount(std::string_view text) {
  if (text.empty() || text.size() > 4) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoi(std::string(text)) >= 1;
}

// A database path from the wire: a string of valid keys (".priority" allowed as the last key of a
// write).
std::optional<FPath> parsePath(const Value* value, bool forWrite, std::string& why) {
  if (!value || !value->isString()) {
    why = "\"p\" must be a path string.";
    return std::nullopt;
  }
  const std::string& text = value->asString();
  if (text.size() > kMaxPathBytes || !isValidUtf8(text)) {
    why = "Invalid path.";
    return std::nullopt;
  }
  FPath path(text);
  if (path.length() > kMaxPathDepth) {
    why = "Path is too deep.";
    return std::nullopt;
  }
  for (size_t i = 0; i < path.length(); ++i) {
    const std::string& key = path.at(i);
    // The priority key needs a parent, hence i > 0: "a/.priority" passes for a write, while
    // ".priority" alone or "a/.priority/b" falls through to the key check.
    bool priorityKey = forWrite && key == ".priority" && i + 1 == path.length() && i > 0;
    if (!priorityKey && !FValidation::isValidKey(key)) {
      why = "Invalid key \"" + key + "\" in path.";
      return std::nullopt;
    }
  }
  return path;
}

// `value` with every {".sv": "timestamp"} replaced by `now`; nullopt for another server value.
std::optional<Value> resolveServerValues(const Value& value, int64_t now) {
  if (value.isDictionary()) {
    const Dictionary& dictionary = value.asDictionary();
    // An object holding ".sv" is replaced as a whole, so its other keys are dropped. With now =
    // 1000, {"a": {".sv": "timestamp"}} becomes {"a": 1000}.
    if (const Value* name = dictionary.find(".sv")) {
      if (name->isString() && name->asString() == "timestamp") return Value(now);
      return std::nullopt;
    }
    Dictionary resolved;
    resolved.reserve(dictionary.size());
    for (const auto& [key, child] : dictionary) {
      std::optional<Value> resolvedChild = resolveServerValues(child, now);
      // One unsupported server value anywhere fails the whole tree, so a caller never gets a
      // half-resolved value.
      if (!resolvedChild) return std::nullopt;
      resolved.set(key, std::move(*resolvedChild));
    }
    return Value(std::move(resolved));
  }
  if (value.isArray()) {
    Array resolved;
    resolved.reserve(value.asArray().size());
    for (const Value& child : value.asArray()) {
      std::optional<Value> resolvedChild = resolveServerValues(child, now);
      if (!resolvedChild) return std::nullopt;
      resolved.push_back(std::move(*resolvedChild));
    }
    return Value(std::move(resolved));
  }
  return value;
}

// A value that cannot be written as JSON comes out as an empty string, not as an error.
std::string writeText(const Value& value) {
  Result<std::string> text = writeJson(value);
  return text.ok() ? text.value() : std::string();
}

// A value from the wire as a node to store at `at`; the reason when it cannot be stored. Data may
// not reach deeper than a path may.
FNodePtr nodeOf(const Value& value, const FPath& at, std::string_view caller, std::string& why) {
  // The length test comes first because the subtraction is unsigned and would wrap for a longer
  // path. A path of 30 keys leaves 2 levels for the value.
  if (at.length() > kMaxPathDepth || nestsDeeperThan(value, kMaxPathDepth - at.length())) {
    why = "Path is too deep.";
    return nullptr;
  }
  try {
    // Validation reports a bad value by throwing. Turning that into a null node plus a reason lets
    // callers answer the request instead of losing the connection to the handler in handleText().
    return FSnapshotUtilities::nodeFromWithValidationFrom(value, caller);
  } catch (const Exception& e) {
    why = e.reason();
    return nullptr;
  }
}

} // namespace

// One replacement in a commit: `node` takes the place of what is at `path`. The path is absolute
// within the namespace, since mergeSets() has already joined the merge base and the relative key.
struct DatabaseService::Set {
  FPath path;
  FNodePtr node;
};

// One subscription, shared by its connection's map and its namespace's list. Both must drop it
// together, because commit() walks the namespace list and follows the raw connection pointer.
struct DatabaseService::Listen {
  Connection* connection = nullptr; // the listen lives no longer than its connection
  FPath path;
  DatabaseQuery query;
  // Sent back with pushes for this listen when set. An untagged listen may receive the push text
  // that commit() shares between listens.
  std::optional<int64_t> tag;
  FNodePtr lastWindow; // what was last pushed, for queries that do not load all data
};

struct DatabaseService::Namespace {
  // Writes do not edit this tree in place; commit() puts a new root here once the store has
  // accepted the write.
  FNodePtr root = FEmptyNode::emptyNode();
  std::vector<std::shared_ptr<Listen>> listens;
};

// State of one client, from didOpen() until endConnection(). Code that may remove it from
// connections_ needs its own shared_ptr, as the map's reference can be the last lasting one.
struct DatabaseService::Connection {
  struct Operation {
    std::string action; // "o" or "om"
    FPath path;
    // Kept raw so that a timestamp gets the time of the disconnect, not the time of the request.
    Value data; // server values not yet resolved
  };

  uint64_t id = 0;
  std::shared_ptr<WebSocketPeer> peer;
  std::string ns;
  std::string session;
  std::optional<std::string> uid;
  int64_t authExpiresMillis = 0;
  // Zero between messages; otherwise the number of frames still to be joined into `buffer`.
  int framesLeft = 0;
  std::string buffer;
  std::map<std::string, std::shared_ptr<Listen>> listens; // path text + "\n" + query identity
  std::vector<Operation> onDisconnect;
  // `closing` is set once a close has been started: further messages are ignored and sessions()
  // omits the connection, though it stays in connections_. `ended` is set when endConnection()
  // takes it out, after which sendText() drops what it is given.
  bool closing = false;
  bool ended = false;
};

// A finished reply waiting for releaseReplies(). The weak pointer keeps a waiting reply from
// prolonging the life of a connection that has ended.
struct DatabaseService::Reply {
  std::weak_ptr<Connection> connection;
  std::string text;
};

DatabaseService::DatabaseService(DatabaseServiceOptions options) : options_(std::move(options)) {}

DatabaseService::~DatabaseService() {
  close();
}

// A set store_ is what marks the service as open, so it is assigned last, after the signer, the
// store and the saved trees have loaded. A failure on the way returns its error and leaves the
// service closed.
OptionalError DatabaseService::open(const std::filesystem::path& dataDir) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (store_) return backendError("The database service is already open.");
  std::variant<std::shared_ptr<IdTokenSigner>, Error> signer = IdTokenSigner::open(dataDir);
  if (auto* error = std::get_if<Error>(&signer)) return *error;
  std::variant<std::unique_ptr<DatabaseStore>, Error> store =
      DatabaseStore::open(dataDir / "database" / "realtime.sqlite");
  if (auto* error = std::get_if<Error>(&store)) return *error;
  std::variant<DatabaseStore::Trees, Error> trees = std::get<std::unique_ptr<DatabaseStore>>(store)->load();
  if (auto* error = std::get_if<Error>(&trees)) return *error;
  namespaces_.clear();
  for (auto& [ns, root] : std::get<DatabaseStore::Trees>(trees)) space(ns).root = root;
  signer_ = std::move(std::get<std::shared_ptr<IdTokenSigner>>(signer));
  store_ = std::move(std::get<std::unique_ptr<DatabaseStore>>(store));
  return std::nullopt;
}

void DatabaseService::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!connections_.empty()) endConnection(connections_.begin()->second, "the backend is stopping");
  // The connections had to end before this point: their on-disconnect writes go through commit(),
  // which needs the store and the namespaces released below.
  heldReplies_.clear();
  holding_ = false;
  store_.reset();
  namespaces_.clear();
}

void DatabaseService::setLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  logSink_ = std::move(sink);
}

// Callers hold mutex_ here, so the sink must not call back into a method that locks it.
void DatabaseService::log(const std::string& line) const {
  if (logSink_) return logSink_(line);
  std::fprintf(stderr, "local-backend: database: %s\n", line.c_str());
}

// The time used for handshakes, server timestamps and token checks, moved by skew_. It reads skew_
// without locking, so the caller must hold mutex_.
int64_t DatabaseService::nowMillis() const {
  auto now = std::chrono::system_clock::now().time_since_epoch() + skew_;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

// Creates the namespace on first use. The tree and its listens live behind a pointer, so the
// returned reference stays good when other namespaces are added.
DatabaseService::Namespace& DatabaseService::space(const std::string& ns) {
  std::unique_ptr<Namespace>& slot = namespaces_[ns];
  if (!slot) slot = std::make_unique<Namespace>();
  return *slot;
}

// ---- connections ---------------------------------------------------------------------------------

void DatabaseService::didOpen(const std::shared_ptr<WebSocketPeer>& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto connection = std::make_shared<Connection>();
  connection->id = peer->id();
  connection->peer = peer;
  connection->session = hexEncode(randomBytes(8));
  std::map<std::string, std::string> parameters = queryParameters(peer->target());
  std::string host = headerValue(peer->requestHeaders(), "host");
  if (!isValidHost(host)) host = "localhost";
  // An explicit "ns" parameter takes precedence over the host name; an empty one counts as
  // missing.
  std::string ns = parameters.count("ns") ? parameters["ns"] : std::string();
  if (ns.empty()) {
    std::string lowerHost = toLower(host.substr(0, host.find(':')));
    size_t suffix = lowerHost.find(".db.localhost");
    // The suffix must end the name. For "demo.db.localhost:9000" the port is cut off, the suffix
    // is found at 4, and 4 + 13 equals the length of 17, so the namespace is "demo".
    if (suffix != std::string::npos && suffix + std::string(".db.localhost").size() == lowerHost.size()) {
      ns = lowerHost.substr(0, suffix);
    }
  }
  connection->ns = ns;
  // Registered before the namespace check, so that a refused connection is also found by
  // didClose() and cleaned up in the ordinary way.
  connections_[connection->id] = connection;
  changed_.notify_all();
  if (!store_ || !isValidNamespace(ns)) {
    std::string why = store_ ? "Invalid or missing namespace." : "The database is not available.";
    // The reason goes out as a shutdown control message first, since nothing can be sent usefully
    // once the close has begun.
    sendEnvelope(*connection, Value(Dictionary{{"t", "c"}, {"d", Dictionary{{"t", "s"}, {"d", why}}}}));
    closeWithError(*connection, why);
    return;
  }
  // The handshake carries the server time, the host and the session id. The id is the same one
  // that sessions() and the session controls use.
  sendEnvelope(*connection,
               Value(Dictionary{{"t", "c"},
                                {"d", Dictionary{{"t", "h"},
                                                 {"d", Dictionary{{"ts", nowMillis()},
                                                                  {"v", "5"},
                                                                  {"h", host},
                                                                  {"s", connection->session}}}}}}));
  log("session " + connection->session + " opened for namespace \"" + ns + "\"" +
      (parameters.count("ls") ? " (last session " + parameters["ls"].substr(0, 64) + ")" : ""));
}

// Joins split messages. With no frames pending, a text such as "3" announces that the next three
// messages are pieces of one; other text is handled directly. While frames are pending, a piece
// that looks like a number is still data.
void DatabaseService::didReceive(const std::shared_ptr<WebSocketPeer>& peer, WebSocketMessage message) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = connections_.find(peer->id());
  if (found == connections_.end()) return;
  std::shared_ptr<Connection> connection = found->second;
  if (connection->closing) return;
  if (message.binary) return closeWithError(*connection, "Binary messages are not part of the protocol.");
  if (connection->framesLeft == 0) {
    if (isFrameCount(message.data)) {
      connection->framesLeft = std::stoi(message.data);
      connection->buffer.clear();
      return;
    }
    return handleText(connection, message.data);
  }
  // Tested before appending, so the buffer never grows beyond the limit. The frames still due are
  // ignored, because the connection is then closing.
  if (connection->buffer.size() + message.data.size() > options_.maxMessageBytes) {
    connection->buffer.clear();
    return closeWithError(*connection, "Message too large.");
  }
  connection->buffer += message.data;
  if (--connection->framesLeft == 0) {
    // The buffer is emptied before the text is handled, so the next message starts clean whatever
    // the handler does.
    std::string text = std::move(connection->buffer);
    connection->buffer.clear();
    handleText(connection, text);
  }
}

void DatabaseService::didClose(const std::shared_ptr<WebSocketPeer>& peer, const std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = connections_.find(peer->id());
  if (found == connections_.end()) return;
  endConnection(found->second, error.empty() ? "closed" : error);
}

// Takes the pointer by value because the erase below may destroy the map entry the caller passed.
// `ended` makes a second call harmless, so on-disconnect writes run once.
void DatabaseService::endConnection(std::shared_ptr<Connection> connection, const std::string& why) {
  if (connection->ended) return;
  connection->ended = true;
  connections_.erase(connection->id);
  auto space = namespaces_.find(connection->ns);
  if (space != namespaces_.end()) {
    auto& listens = space->second->listens;
    // Listens go before the on-disconnect writes run; otherwise commit() would push those writes
    // to the connection that is ending.
    listens.erase(std::remove_if(listens.begin(), listens.end(),
                                 [&](const std::shared_ptr<Listen>& listen) {
                                   return listen->connection == connection.get();
                                 }),
                  listens.end());
  }
  connection->listens.clear();
  runOnDisconnect(*connection);
  log("session " + connection->session + " ended: " + why);
  changed_.notify_all();
}

// Only begins the close. The connection keeps its listens and on-disconnect operations until
// didClose() or close() leads to endConnection().
void DatabaseService::closeWithError(Connection& connection, const std::string& why) {
  log("session " + connection.session + ": closing the connection: " + why);
  connection.closing = true;
  // A WebSocket close frame has room for 123 bytes of reason after its two-byte code, hence the
  // cut.
  connection.peer->close(1008, why.substr(0, 120));
}

// ---- sending -------------------------------------------------------------------------------------

void DatabaseService::sendText(Connection& connection, const std::string& text) {
  if (connection.ended) return;
  // UTF-8 never takes fewer bytes than UTF-16 takes units, so a small byte count settles it
  // without counting units. A text of 20000 bytes made of two-byte characters is 10000 units and
  // still goes out as one frame.
  if (text.size() <= kMaxFrameUnits || utf16Length(text) <= kMaxFrameUnits) {
    connection.peer->sendText(text);
    return;
  }
  std::vector<std::string> pieces = splitUtf16(text, kMaxFrameUnits);
  // The count goes first, in the same scheme didReceive() reads. An ASCII text of 40000 characters
  // needs at least three pieces. mutex_ keeps other messages from slipping in between them.
  connection.peer->sendText(std::to_string(pieces.size()));
  for (std::string& piece : pieces) connection.peer->sendText(std::move(piece));
}

void DatabaseService::sendEnvelope(Connection& connection, const Value& envelope) {
  sendText(connection, writeText(envelope));
}

// Echoes the request's "r" so that the client can match the answer. The text is built even when
// replies are held, so a held reply shows the state at the time of the request.
void DatabaseService::reply(Connection& connection, const Value& request, const std::string& status,
                            Value data) {
  Dictionary message{{"r", request["r"]}, {"b", Dictionary{{"s", status}, {"d", std::move(data)}}}};
  std::string text = writeText(Value(Dictionary{{"t", "d"}, {"d", std::move(message)}}));
  if (holding_) {
    auto found = connections_.find(connection.id);
    // Only replies are held back. Pushes go through sendEnvelope() and still reach the client,
    // which can therefore see data before the answer that belongs to it.
    if (found != connections_.end()) heldReplies_.push_back(Reply{found->second, std::move(text)});
    return;
  }
  sendText(connection, text);
}

void DatabaseService::push(Connection& connection, const std::string& action, Dictionary body) {
  sendEnvelope(connection,
               Value(Dictionary{{"t", "d"}, {"d", Dictionary{{"a", action}, {"b", std::move(body)}}}}));
}

// ---- requests ------------------------------------------------------------------------------------

void DatabaseService::handleText(const std::shared_ptr<Connection>& connection, const std::string& text) {
  if (text == "0") return; // keep-alive
  Result<Value> envelope = parseJson(text);
  if (!envelope.ok()) return closeWithError(*connection, "Malformed message: not a JSON object.");
  try {
    handleRequest(connection, envelope.value());
  } catch (const std::exception& e) {
    // Nothing a client sends may take the service down; a fault here ends only this connection.
    closeWithError(*connection, std::string("Internal error while handling a message: ") + e.what());
  }
}

// Faults are graded: a wrong envelope closes the connection, an unusable request number gets an
// error message because no reply could be matched to it, and later faults get an ordinary reply
// with a status.
void DatabaseService::handleRequest(const std::shared_ptr<Connection>& connection, const Value& envelope) {
  Connection& c = *connection;
  const Value* type = envelope.find("t");
  const Value* data = envelope.find("d");
  if (!type || !type->isString() || type->asString() != "d" || !data || !data->isDictionary()) {
    return closeWithError(c, "Malformed message: expected a data envelope.");
  }
  const Value& request = *data;
  const Value* number = request.find("r");
  if (!number || !number->isInteger() || (number->type() == Value::Type::Int && number->asInt64() < 0)) {
    log("session " + c.session + ": request without a usable request number");
    return sendEnvelope(c, Value(Dictionary{{"t", "d"},
                                            {"d", Dictionary{{"error", "Malformed request: \"r\" must be a "
                                                                       "non-negative integer."}}}}));
  }
  const Value* action = request.find("a");
  const Value* bodyValue = request.find("b");
  if (!action || !action->isString())
    return reply(c, request, kInvalidRequest, "\"a\" must be an action string.");
  // Stands in for a missing or null body. It is static so that the reference bound below stays
  // valid without copying the client's dictionary.
  static const Dictionary kEmpty;
  if (bodyValue && !bodyValue->isDictionary() && !bodyValue->isNull()) {
    return reply(c, request, kInvalidRequest, "\"b\" must be an object.");
  }
  const Dictionary& body = bodyValue && bodyValue->isDictionary() ? bodyValue->asDictionary() : kEmpty;
  // Done ahead of the dispatch so that an expired token cannot authorize the action that follows.
  // An "auth" request with a fresh token still works, as it sets the uid anew.
  checkAuthExpiry(c);
  const std::string& name = action->asString();
  if (name == "q") return listen(c, request, body);
  if (name == "n") return unlisten(c, request, body);
  if (name == "p") return put(c, request, body);
  if (name == "m") return merge(c, request, body);
  if (name == "o" || name == "om" || name == "oc") return onDisconnect(c, request, name, body);
  if (name == "auth") return auth(c, request, body);
  if (name == "unauth") {
    // Going back to no user can make listens unreadable, so they are checked again before the
    // reply.
    c.uid.reset();
    revokeUnreadableListens(c);
    return reply(c, request, kOk, "");
  }
  if (name == "s") return reply(c, request, kOk, "");
  reply(c, request, kInvalidRequest, "Unknown action \"" + name.substr(0, 32) + "\".");
}

// Expiry is exclusive: at exactly authExpiresMillis the token no longer counts. The client hears
// of the expiry first and then of the listens it lost.
void DatabaseService::checkAuthExpiry(Connection& connection) {
  if (!connection.uid || nowMillis() < connection.authExpiresMillis) return;
  connection.uid.reset();
  log("session " + connection.session + ": auth token expired");
  push(connection, "ac", Dictionary{{"s", "expired_token"}, {"d", "Auth token is expired."}});
  revokeUnreadableListens(connection);
}

// Needed whenever the uid or the rules change, because commit() pushes without consulting the
// rules. Each lost listen leaves both the namespace's list and the connection's map.
void DatabaseService::revokeUnreadableListens(Connection& connection) {
  std::set<std::string> revoked;
  for (auto it = connection.listens.begin(); it != connection.listens.end();) {
    if (rules_.canRead(it->second->path, connection.uid)) {
      ++it;
      continue;
    }
    // Collected in a set because several queries can share a path: two revoked queries at one path
    // give a single "c" message.
    revoked.insert(it->second->path.toString());
    auto& listens = space(connection.ns).listens;
    // Must precede the erase from the connection's map, which invalidates it->second.
    listens.erase(std::remove(listens.begin(), listens.end(), it->second), listens.end());
    it = connection.listens.erase(it);
  }
  for (const std::string& path : revoked) push(connection, "c", Dictionary{{"p", path}});
}

void DatabaseService::listen(Connection& connection, const Value& request, const Dictionary& body) {
  std::string why;
  std::optional<FPath> path = parsePath(body.find("p"), false, why);
  if (!path) return reply(connection, request, kInvalidRequest, why);
  const Value* params = body.find("q");
  std::variant<DatabaseQuery, std::string> query = DatabaseQuery::fromWire(params ? *params : Value());
  if (auto* error = std::get_if<std::string>(&query))
    return reply(connection, request, kInvalidRequest, *error);
  const Value* tag = body.find("t");
  if (tag && !tag->isNull() && !tag->isInteger())
    return reply(connection, request, kInvalidRequest, "\"t\" must be an integer.");
  const Value* hash = body.find("h");
  if (hash && !hash->isString())
    return reply(connection, request, kInvalidRequest, "\"h\" must be a string.");
  if (const Value* compound = body.find("ch")) {
    // The simple hash decides what is sent; the compound hash is checked for shape only.
    const Value* posts = compound->find("ps");
    const Value* hashes = compound->find("hs");
    // There is one more hash than there are posts: two entries in "ps" call for three in "hs".
    bool valid =
        posts && hashes && posts->isArray() && hashes->isArray() && posts->size() + 1 == hashes->size();
    for (const Value* list : {posts, hashes}) {
      if (valid) {
        for (const Value& item : list->asArray()) valid = valid && item.isString();
      }
    }
    if (!valid)
      return reply(connection, request, kInvalidRequest, "\"ch\" must hold \"ps\" and \"hs\" lists.");
  }
  std::string pathText = path->toString();
  // A forced status is looked up by the path's text and answers before the rules are asked, so
  // nothing is registered or sent.
  if (auto forced = forcedStatus_.find(pathText); forced != forcedStatus_.end()) {
    return reply(connection, request, forced->second, "Forced status.");
  }
  if (!rules_.canRead(*path, connection.uid))
    return reply(connection, request, kPermissionDenied, "Permission denied");

  DatabaseQuery& parsed = std::get<DatabaseQuery>(query);
  // operator[] creates an empty slot when the key is new, so every refusal has to come before this
  // line. Listening again with the same path and query reuses the slot, replaces the tag and still
  // gets the current data below.
  std::shared_ptr<Listen>& slot = connection.listens[pathText + "\n" + parsed.identity()];
  if (!slot) {
    slot = std::make_shared<Listen>();
    slot->connection = &connection;
    slot->path = *path;
    slot->query = parsed;
    space(connection.ns).listens.push_back(slot);
  }
  slot->tag = tag && tag->isInteger() ? std::optional<int64_t>(tag->asInt64()) : std::nullopt;
  // The query is applied to the current tree, and mutex_ keeps a commit from falling between this
  // snapshot and the registration above.
  FNodePtr view = parsed.window(space(connection.ns).root->getChild(*path));
  // Gives commit() something to compare with, so a write that leaves the window unchanged causes
  // no push.
  if (!parsed.loadsAllData()) slot->lastWindow = view;
  // A client whose hash matches already has this data and gets only the reply. Otherwise the data
  // is pushed ahead of the reply.
  if (!hash || hash->asString() != view->dataHash()) {
    Dictionary push{{"p", pathText}, {"d", view->valForExport(true)}};
    if (slot->tag) push.set("t", *slot->tag);
    this->push(connection, "d", std::move(push));
  }
  reply(connection, request, kOk, "");
}

void DatabaseService::unlisten(Connection& connection, const Value& request, const Dictionary& body) {
  std::string why;
  std::optional<FPath> path = parsePath(body.find("p"), false, why);
  if (!path) return reply(connection, request, kInvalidRequest, why);
  const Value* params = body.find("q");
  std::variant<DatabaseQuery, std::string> query = DatabaseQuery::fromWire(params ? *params : Value());
  if (auto* error = std::get_if<std::string>(&query))
    return reply(connection, request, kInvalidRequest, *error);
  // The key must be formed as in listen(), from the path text and the query identity; the tag has
  // no part in it. Dropping a listen that does not exist is answered with "ok".
  auto found = connection.listens.find(path->toString() + "\n" + std::get<DatabaseQuery>(query).identity());
  if (found != connection.listens.end()) {
    auto& listens = space(connection.ns).listens;
    listens.erase(std::remove(listens.begin(), listens.end(), found->second), listens.end());
    connection.listens.erase(found);
  }
  reply(connection, request, kOk, "");
}

// The checks run from shape to forced status, rules, value and hash, and the tree is touched only
// when all have passed.
void DatabaseService::put(Connection& connection, const Value& request, const Dictionary& body) {
  std::string why;
  std::optional<FPath> path = parsePath(body.find("p"), true, why);
  if (!path) return reply(connection, request, kInvalidRequest, why);
  const Value* data = body.find("d");
  if (!data) return reply(connection, request, kInvalidRequest, "\"d\" is missing.");
  const Value* hash = body.find("h");
  if (hash && !hash->isString())
    return reply(connection, request, kInvalidRequest, "\"h\" must be a string.");
  if (auto forced = forcedStatus_.find(path->toString()); forced != forcedStatus_.end()) {
    return reply(connection, request, forced->second, "Forced status.");
  }
  if (!rules_.canWrite(*path, connection.uid))
    return reply(connection, request, kPermissionDenied, "Permission denied");
  std::optional<Value> resolved = resolveServerValues(*data, nowMillis());
  if (!resolved) return reply(connection, request, kInvalidRequest, "Unsupported server value.");
  FNodePtr node = nodeOf(*resolved, *path, "set", why);
  if (!node) return reply(connection, request, kInvalidRequest, why);
  // A hash makes the write conditional on the value the client last saw. mutex_ is held from this
  // comparison through the commit, so no other write can come between them.
  if (hash && hash->asString() != space(connection.ns).root->getChild(*path)->dataHash()) {
    return reply(connection, request, "datastale", "Transaction hash does not match");
  }
  // Passing no merge path tells commit() that this is a single replacement, which is pushed as "d"
  // rather than "m".
  if (OptionalError error = commit(connection.ns, {Set{*path, node}}, std::nullopt)) {
    log("session " + connection.session + ": write failed: " + error->localizedDescription());
    return reply(connection, request, "write_failed", "The write could not be stored.");
  }
  reply(connection, request, kOk, "");
}

namespace {

// The sets of a merge at `base`: each key of `children` a relative path. Empty with `why` set when
// the update is invalid.
template <class SetType>
std::vector<SetType> mergeSets(const FPath& base, const Dictionary& children, std::optional<int64_t> now,
                               std::string& why) {
  std::vector<SetType> sets;
  for (const auto& [key, value] : children) {
    try {
      FValidation::validateFromValidUpdateDictionaryKey("update", key, value);
    } catch (const Exception& e) {
      why = e.reason();
      return {};
    }
    FPath relative(key);
    // An empty relative path would replace the base itself. The length counts both parts: a base
    // of 30 keys admits relative paths of up to 2.
    if (relative.isEmpty() || relative.length() + base.length() > kMaxPathDepth) {
      why = "Invalid path \"" + key + "\" in update.";
      return {};
    }
    Value resolved = value;
    if (now) {
      std::optional<Value> withTimes = resolveServerValues(value, *now);
      if (!withTimes) {
        why = "Unsupported server value.";
        return {};
      }
      resolved = std::move(*withTimes);
    }
    FNodePtr node = nodeOf(resolved, base.child(relative), "update", why);
    if (!node) return {};
    sets.push_back(SetType{base.child(relative), node});
  }
  // Only neighbours are compared below, which relies on compare() placing an ancestor directly
  // ahead of its descendants. Updating "a" and "a/b" together is refused, as the result would
  // depend on the order of application; "a/b" and "a/c" are accepted.
  std::sort(sets.begin(), sets.end(),
            [](const SetType& a, const SetType& b) { return a.path.compare(b.path) < 0; });
  for (size_t i = 1; i < sets.size(); ++i) {
    if (sets[i - 1].path.contains(sets[i].path)) {
      why = "Path " + sets[i - 1].path.toString() + " is an ancestor of " + sets[i].path.toString() +
            " in update.";
      return {};
    }
  }
  return sets;
}

} // namespace

void DatabaseService::merge(Connection& connection, const Value& request, const Dictionary& body) {
  std::string why;
  std::optional<FPath> path = parsePath(body.find("p"), false, why);
  if (!path) return reply(connection, request, kInvalidRequest, why);
  const Value* data = body.find("d");
  if (!data || !data->isDictionary())
    return reply(connection, request, kInvalidRequest, "\"d\" must be an object.");
  if (auto forced = forcedStatus_.find(path->toString()); forced != forcedStatus_.end()) {
    return reply(connection, request, forced->second, "Forced status.");
  }
  // An update without children changes nothing and succeeds. It is answered here because
  // mergeSets() would return an empty list, which below means an invalid update.
  if (data->asDictionary().empty()) return reply(connection, request, kOk, "");
  std::vector<Set> sets = mergeSets<Set>(*path, data->asDictionary(), nowMillis(), why);
  if (sets.empty()) return reply(connection, request, kInvalidRequest, why);
  // Every target is checked before anything is committed, so a merge with one forbidden path
  // changes nothing at all.
  for (const Set& set : sets) {
    if (!rules_.canWrite(set.path, connection.uid))
      return reply(connection, request, kPermissionDenied, "Permission denied");
  }
  if (OptionalError error = commit(connection.ns, sets, *path)) {
    log("session " + connection.session + ": write failed: " + error->localizedDescription());
    return reply(connection, request, "write_failed", "The write could not be stored.");
  }
  reply(connection, request, kOk, "");
}

// Queues a write for the end of the connection ("o", "om") or cancels queued ones ("oc"). Write
// permission is decided here, with the present uid; runOnDisconnect() does not ask the rules
// again.
void DatabaseService::onDisconnect(Connection& connection, const Value& request, const std::string& action,
                                   const Dictionary& body) {
  std::string why;
  std::optional<FPath> path = parsePath(body.find("p"), action == "o", why);
  if (!path) return reply(connection, request, kInvalidRequest, why);
  const Value* data = body.find("d");
  if (action != "oc" && !data) return reply(connection, request, kInvalidRequest, "\"d\" is missing.");
  if (auto forced = forcedStatus_.find(path->toString()); forced != forcedStatus_.end()) {
    return reply(connection, request, forced->second, "Forced status.");
  }
  std::vector<FPath> written{*path};
  if (action == "o") {
    // Checked now so that a bad value is refused at once rather than lost at disconnect.
    std::optional<Value> resolved = resolveServerValues(*data, nowMillis());
    if (!resolved) return reply(connection, request, kInvalidRequest, "Unsupported server value.");
    if (!nodeOf(*resolved, *path, "onDisconnectSetValue", why))
      return reply(connection, request, kInvalidRequest, why);
  } else if (action == "om") {
    if (!data->isDictionary()) return reply(connection, request, kInvalidRequest, "\"d\" must be an object.");
    std::vector<Set> sets = mergeSets<Set>(*path, data->asDictionary(), nowMillis(), why);
    // No sets from a non-empty update means it was invalid. An empty update is accepted and
    // queued, and has no effect at disconnect.
    if (sets.empty() && !data->asDictionary().empty())
      return reply(connection, request, kInvalidRequest, why);
    written.clear();
    for (const Set& set : sets) written.push_back(set.path);
  }
  for (const FPath& target : written) {
    if (!rules_.canWrite(target, connection.uid))
      return reply(connection, request, kPermissionDenied, "Permission denied");
  }
  if (action == "oc") {
    auto& operations = connection.onDisconnect;
    operations.erase(std::remove_if(operations.begin(), operations.end(),
                                    [&](const Connection::Operation& operation) {
                                      // Cancels at the path and below it, judging a queued merge
                                      // by its base path: cancelling "/a" drops operations at "/a"
                                      // and "/a/b" but keeps one at "/".
                                      return path->contains(operation.path);
                                    }),
                     operations.end());
  } else {
    // The data is queued as the client sent it; the values resolved above served only for
    // checking.
    connection.onDisconnect.push_back(Connection::Operation{action, *path, *data});
  }
  reply(connection, request, kOk, "");
}

void DatabaseService::auth(Connection& connection, const Value& request, const Dictionary& body) {
  const Value* credential = body.find("cred");
  if (!credential || !credential->isString())
    return reply(connection, request, kInvalidRequest, "\"cred\" must be a token string.");
  Result<Dictionary> claims = signer_->verify(credential->asString(), options_.projectId, nowMillis() / 1000);
  if (!claims.ok()) {
    // A refused token also ends an earlier sign-in, so the connection goes on without a user
    // rather than under the old one.
    connection.uid.reset();
    std::string status = claims.error().code == kIdTokenExpired ? "expired_token" : "invalid_token";
    log("session " + connection.session + ": auth refused: " + claims.error().localizedDescription());
    revokeUnreadableListens(connection);
    return reply(connection, request, status, claims.error().localizedDescription());
  }
  const Dictionary& verified = claims.value();
  // verify() must have made sure that "exp" and "sub" are present, as they are read here without a
  // test.
  int64_t expires = verified.find("exp")->asInt64();
  connection.uid = verified.find("sub")->asString();
  // The claim is in seconds, while checkAuthExpiry() compares milliseconds: 1700 becomes 1700000.
  connection.authExpiresMillis = expires * 1000;
  // A different user may read less than the one before, so listens are checked against the new uid
  // before the sign-in is confirmed.
  revokeUnreadableListens(connection);
  reply(connection, request, kOk, Dictionary{{"auth", verified}, {"expires", expires}});
}

// ---- writes --------------------------------------------------------------------------------------

OptionalError DatabaseService::commit(const std::string& ns, const std::vector<Set>& sets,
                                      const std::optional<FPath>& mergeAt) {
  if (!store_) return backendError("The database is not open.");
  Namespace& target = space(ns);
  FNodePtr oldRoot = target.root;
  FNodePtr newRoot = oldRoot;
  DatabaseStore::Sets stored;
  stored.reserve(sets.size());
  for (const Set& set : sets) {
    // Each step builds on the previous root, and target.root stays untouched until the store has
    // accepted the result. oldRoot is kept to tell whether a listen's data really changed.
    newRoot = newRoot->updateChild(set.path, set.node);
    stored.emplace_back(set.path, set.node);
  }
  // Stored before it becomes visible: if this fails, memory still holds the old tree and no listen
  // has been told of the write.
  if (OptionalError error = store_->recordWrite(ns, stored, newRoot)) return error;
  target.root = newRoot;

  // Export forms and the shared push text, made once for all listens that get them as they are.
  std::vector<std::optional<Value>> exports(sets.size());
  auto exported = [&](size_t i) -> const Value& {
    // Filled on first use, so a write that no listen needs in this form is not exported at all.
    if (!exports[i]) exports[i] = sets[i].node->valForExport(true);
    return *exports[i];
  };
  // Keys the included sets by their path below `base`: for base "/a", a set at "/a/b/c" is entered
  // under the relative path b/c.
  auto relativeChildren = [&](const FPath& base, const std::function<bool(const FPath&)>& include) {
    Dictionary children;
    for (size_t i = 0; i < sets.size(); ++i) {
      if (include(sets[i].path))
        children.set(FPath::relativePathFrom(base, sets[i].path).wireFormat(), exported(i));
    }
    return children;
  };
  std::optional<std::string> sharedText;
  auto pushWhole = [&](Listen& listen) {
    FNodePtr newAt = newRoot->getChild(listen.path);
    // A write from above may leave the value at this listen as it was, and then nothing is sent.
    if (newAt->isEqual(*oldRoot->getChild(listen.path))) return;
    Dictionary body{{"p", listen.path.toString()}, {"d", newAt->valForExport(true)}};
    if (listen.tag) body.set("t", *listen.tag);
    push(*listen.connection, "d", std::move(body));
  };

  for (const std::shared_ptr<Listen>& listenPtr : target.listens) {
    Listen& listen = *listenPtr;
    const FPath& at = listen.path;
    if (!listen.query.loadsAllData()) {
      // A window can change through a write inside it or through one at an ancestor, so
      // containment is tested both ways.
      bool touched = std::any_of(sets.begin(), sets.end(), [&](const Set& set) {
        return at.contains(set.path) || set.path.contains(at);
      });
      if (!touched) continue;
      FNodePtr window = listen.query.window(newRoot->getChild(at));
      // Limited queries are compared by result: a change outside the window, such as a child
      // beyond its limit, is not pushed. When the window did change, it is sent whole.
      if (listen.lastWindow && window->isEqual(*listen.lastWindow)) continue;
      listen.lastWindow = window;
      Dictionary body{{"p", at.toString()}, {"d", window->valForExport(true)}};
      if (listen.tag) body.set("t", *listen.tag);
      push(*listen.connection, "d", std::move(body));
      continue;
    }
    // The write as the client sent it, when it lies at or below the listen.
    const FPath& writeAt = mergeAt ? *mergeAt : sets.front().path;
    if (at.contains(writeAt)) {
      // The path and data of this push depend on the write, not on the listen, so one text serves
      // every untagged listen at or above it. A tagged listen needs its own body.
      if (!listen.tag && sharedText) {
        sendText(*listen.connection, *sharedText);
        continue;
      }
      Dictionary body;
      std::string action = mergeAt ? "m" : "d";
      if (mergeAt) {
        body = Dictionary{{"p", writeAt.toString()},
                          {"d", relativeChildren(writeAt, [](const FPath&) { return true; })}};
      } else {
        body = Dictionary{{"p", writeAt.toString()}, {"d", exported(0)}};
      }
      if (listen.tag) {
        body.set("t", *listen.tag);
        push(*listen.connection, action, std::move(body));
      } else {
        sharedText = writeText(
            Value(Dictionary{{"t", "d"}, {"d", Dictionary{{"a", action}, {"b", std::move(body)}}}}));
        sendText(*listen.connection, *sharedText);
      }
      continue;
    }
    // Neither path contains the other, so the write cannot concern this listen.
    if (!writeAt.contains(at)) continue;
    // The write lies above the listen: the part that reaches it.
    bool covers =
        std::any_of(sets.begin(), sets.end(), [&](const Set& set) { return set.path.contains(at); });
    if (covers) {
      pushWhole(listen);
      continue;
    }
    Dictionary children = relativeChildren(at, [&](const FPath& path) { return at.contains(path); });
    if (children.empty()) continue;
    Dictionary body{{"p", at.toString()}, {"d", std::move(children)}};
    if (listen.tag) body.set("t", *listen.tag);
    push(*listen.connection, "m", std::move(body));
  }
  return std::nullopt;
}

// Runs the queued operations in the order they were requested, each as a commit of its own. One
// that fails is logged and the rest still run. The values are resolved and validated again, now
// with the time of the disconnect.
void DatabaseService::runOnDisconnect(Connection& connection) {
  std::vector<Connection::Operation> operations = std::move(connection.onDisconnect);
  connection.onDisconnect.clear();
  for (const Connection::Operation& operation : operations) {
    std::string why;
    std::vector<Set> sets;
    int64_t now = nowMillis();
    if (operation.action == "o") {
      std::optional<Value> resolved = resolveServerValues(operation.data, now);
      FNodePtr node = resolved ? nodeOf(*resolved, operation.path, "onDisconnectSetValue", why) : nullptr;
      if (node) sets.push_back(Set{operation.path, node});
    } else if (operation.data.isDictionary()) {
      sets = mergeSets<Set>(operation.path, operation.data.asDictionary(), now, why);
    }
    // An invalid value or an empty merge gives no sets, and commit() may not be called without
    // any.
    if (sets.empty()) continue;
    std::optional<FPath> mergeAt =
        operation.action == "om" ? std::optional<FPath>(operation.path) : std::nullopt;
    if (OptionalError error = commit(connection.ns, sets, mergeAt)) {
      log("session " + connection.session + ": on-disconnect write failed: " + error->localizedDescription());
    }
  }
}

// ---- controls ------------------------------------------------------------------------------------

std::shared_ptr<IdTokenSigner> DatabaseService::tokenSigner() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signer_;
}

// A negative lifetime yields a token that has already expired. Before a signer has been opened the
// result is an empty string.
std::string DatabaseService::mintIdToken(const std::string& uid, std::chrono::seconds lifetime) const {
  std::shared_ptr<IdTokenSigner> signer;
  int64_t now;
  {
    // The lock covers only the signer and the clock; the shared pointer keeps the signer alive
    // while the token is made outside it.
    std::lock_guard<std::mutex> lock(mutex_);
    signer = signer_;
    now = nowMillis() / 1000;
  }
  if (!signer) return {};
  // With now = 1000 and a lifetime of -60, the token is issued at 880 for 60 seconds and so ran
  // out at 940, 60 seconds ago. Its duration stays positive.
  int64_t issuedAt = lifetime.count() < 0 ? now + 2 * lifetime.count() : now;
  int64_t duration = lifetime.count() < 0 ? -lifetime.count() : lifetime.count();
  return signer->mintIdToken(uid, options_.projectId, issuedAt, duration);
}

// The rules are parsed before the lock is taken, and a faulty set leaves the old rules in force.
// New rules apply at once to existing listens as well as to later requests.
OptionalError DatabaseService::setRules(const std::vector<DatabaseRule>& rules) {
  std::variant<DatabaseRules, Error> parsed = DatabaseRules::make(rules);
  if (auto* error = std::get_if<Error>(&parsed)) return *error;
  std::lock_guard<std::mutex> lock(mutex_);
  rules_ = std::move(std::get<DatabaseRules>(parsed));
  for (auto& [id, connection] : connections_) revokeUnreadableListens(*connection);
  return std::nullopt;
}

void DatabaseService::holdReplies() {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_ = true;
}

void DatabaseService::releaseReplies() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replies go out in the order they were queued, and mutex_ stays held, so no new reply can
  // overtake them.
  holding_ = false;
  std::vector<Reply> held = std::move(heldReplies_);
  heldReplies_.clear();
  for (Reply& reply : held) {
    if (std::shared_ptr<Connection> connection = reply.connection.lock()) sendText(*connection, reply.text);
  }
}

void DatabaseService::forceStatus(const std::string& path, const std::string& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Brought into the same text form the request handlers look up, so different spellings that
  // parse to one path share an entry. An empty status removes the entry.
  std::string key = FPath(path).toString();
  if (status.empty()) {
    forcedStatus_.erase(key);
  } else {
    forcedStatus_[key] = status;
  }
}

// Moves the clock for token expiry, server timestamps and the handshake time. A token that the new
// time makes stale is dropped at the connection's next request.
void DatabaseService::setClockSkew(std::chrono::milliseconds skew) {
  std::lock_guard<std::mutex> lock(mutex_);
  skew_ = skew;
}

int64_t DatabaseService::serverTimeMillis() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nowMillis();
}

std::vector<std::string> DatabaseService::sessions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> result;
  for (const auto& [id, connection] : connections_) {
    if (!connection->closing) result.push_back(connection->session);
  }
  return result;
}

// Returns whether the count was reached, also when the time runs out. didOpen() and
// endConnection() wake the wait, which gives up mutex_ meanwhile so that connections can be added.
bool DatabaseService::waitForSessions(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t open = 0;
    for (const auto& [id, connection] : connections_) open += connection->closing ? 0 : 1;
    return open >= count;
  });
}

// The caller must hold mutex_. Connections that are closing are found too, unlike in sessions().
std::shared_ptr<DatabaseService::Connection> DatabaseService::findSession(const std::string& session) const {
  for (const auto& [id, connection] : connections_) {
    if (connection->session == session) return connection;
  }
  return nullptr;
}

// Empty both for an unknown session and for one without a signed-in user.
std::optional<std::string> DatabaseService::sessionUid(const std::string& session) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Connection> connection = findSession(session);
  return connection ? connection->uid : std::nullopt;
}

bool DatabaseService::dropConnection(const std::string& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Connection> connection = findSession(session);
  if (!connection) return false;
  // Stops further messages from being handled. The listens and the on-disconnect writes wait for
  // didClose().
  connection->closing = true;
  connection->peer->drop();
  return true;
}

// Sends the reset with the new host but leaves the connection open and serving; ending it is up to
// the peer.
bool DatabaseService::sendReset(const std::string& session, const std::string& host) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Connection> connection = findSession(session);
  if (!connection) return false;
  sendEnvelope(*connection, Value(Dictionary{{"t", "c"}, {"d", Dictionary{{"t", "r"}, {"d", host}}}}));
  return true;
}

bool DatabaseService::sendShutdown(const std::string& session, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Connection> connection = findSession(session);
  if (!connection) return false;
  // The reason must be sent before the close, as the close frame itself carries none here.
  sendEnvelope(*connection, Value(Dictionary{{"t", "c"}, {"d", Dictionary{{"t", "s"}, {"d", reason}}}}));
  connection->closing = true;
  connection->peer->close(1000, "");
  return true;
}

size_t DatabaseService::listenCount(const std::string& ns, const std::string& path,
                                    std::optional<int64_t> tag) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = namespaces_.find(ns);
  if (found == namespaces_.end()) return 0;
  FPath target(path);
  return static_cast<size_t>(std::count_if(
      found->second->listens.begin(), found->second->listens.end(),
      [&](const std::shared_ptr<Listen>& listen) { return listen->path == target && listen->tag == tag; }));
}

// Bypasses the rules. An unknown namespace reads as null and is not created by the lookup.
Value DatabaseService::read(const std::string& ns, const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = namespaces_.find(ns);
  if (found == namespaces_.end()) return Value();
  return found->second->root->getChild(FPath(path))->valForExport(true);
}

// Writes on behalf of the server: the rules and forced statuses are not consulted, but paths,
// values and server timestamps are treated as in put(). Listens are notified through the same
// commit.
OptionalError DatabaseService::write(const std::string& ns, const std::string& path, const Value& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string why;
  Value pathValue(path);
  std::optional<FPath> parsed = parsePath(&pathValue, true, why);
  if (!parsed || !isValidNamespace(ns)) return backendError(parsed ? "Invalid namespace." : why);
  std::optional<Value> resolved = resolveServerValues(value, nowMillis());
  if (!resolved) return backendError("Unsupported server value.");
  FNodePtr node = nodeOf(*resolved, *parsed, "set", why);
  if (!node) return backendError(why);
  return commit(ns, {Set{*parsed, node}}, std::nullopt);
}

} // namespace vod::backend
