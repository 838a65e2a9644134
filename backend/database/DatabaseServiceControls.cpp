// The realtime database service's controls for tests and tools: tokens, rules, held replies,
// forced statuses, clock skew, sessions and direct reads and writes.
#include "backend/database/DatabaseServiceInternal.h"

namespace vod::backend {

using namespace dbwire;

// ---- controls ------------------------------------------------------------------------------------

std::shared_ptr<IdTokenSigner> DatabaseService::tokenSigner() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signer_;
}

// Returns an empty string when the store is not open or no token verifier is configured. The issue
// time is whole seconds cut from the service's milliseconds, so 1,999 ms becomes 1.
std::string DatabaseService::mintIdToken(const std::string& uid, std::chrono::seconds lifetime) const {
  int64_t now;
  {
    // The inner scope ends the lock before the token is issued, so other callers do not wait for
    // that work.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!store_) return {};
    now = nowMillis() / 1000;
  }
  if (!options_.tokenVerifier) return {};
  return options_.tokenVerifier->issueDeveloperToken(uid, lifetime, now);
}

// The rules are parsed before the lock is taken, and a parse error returns with the current rules
// still in force. After a swap, each connection's listens are judged again, since the new rules
// may no longer let them read.
OptionalError DatabaseService::setRules(const std::vector<DatabaseRule>& rules) {
  std::variant<DatabaseRules, Error> parsed = DatabaseRules::make(rules);
  if (auto* error = std::get_if<Error>(&parsed)) return *error;
  std::lock_guard<std::mutex> lock(mutex_);
  rules_ = std::move(std::get<DatabaseRules>(parsed));
  for (auto& [id, connection] : connections_) revokeUnreadableListens(*connection);
  return std::nullopt;
}

// A null rule set removes the namespace's entry. Either way the listens of all connections are
// judged again, not just those in `ns`.
void DatabaseService::setRuleSet(const std::string& ns, std::shared_ptr<const DatabaseRuleSet> rules) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (rules) {
    ruleSets_[ns] = std::move(rules);
  } else {
    ruleSets_.erase(ns);
  }
  for (auto& [id, connection] : connections_) revokeUnreadableListens(*connection);
}

void DatabaseService::holdReplies() {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_ = true;
}

void DatabaseService::releaseReplies() {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_ = false;
  // Replies go out in the order they were held, still under the lock. A reply holds its connection
  // weakly, so one whose connection is gone is skipped.
  std::vector<Reply> held = std::move(heldReplies_);
  heldReplies_.clear();
  for (Reply& reply : held) {
    if (std::shared_ptr<Connection> connection = reply.connection.lock()) sendText(*connection, reply.text);
  }
}

void DatabaseService::forceStatus(const std::string& path, const std::string& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The round trip through FPath gives spellings that parse to the same path a single entry. An
  // empty status removes that entry.
  std::string key = FPath(path).toString();
  if (status.empty()) {
    forcedStatus_.erase(key);
  } else {
    forcedStatus_[key] = status;
  }
}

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

// True once at least `count` connections are not closing, false if the timeout passes first. With
// three connections, one of them closing, a count of 2 is met and a count of 3 keeps waiting. The
// wait gives up the mutex while it blocks, so connections can change meanwhile.
bool DatabaseService::waitForSessions(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t open = 0;
    for (const auto& [id, connection] : connections_) open += connection->closing ? 0 : 1;
    return open >= count;
  });
}

// The caller must hold `mutex_`: this takes no lock, and the mutex is not recursive. Closing
// connections are found too, until they leave `connections_`.
std::shared_ptr<DatabaseService::Connection> DatabaseService::findSession(const std::string& session) const {
  for (const auto& [id, connection] : connections_) {
    if (connection->session == session) return connection;
  }
  return nullptr;
}

std::optional<std::string> DatabaseService::sessionUid(const std::string& session) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Connection> connection = findSession(session);
  // An unknown session and a session without a user both give nullopt.
  return connection ? connection->uid : std::nullopt;
}

std::vector<std::string> DatabaseService::authRequests(const std::string& session) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Connection> connection = findSession(session);
  return connection ? connection->authRequests : std::vector<std::string>();
}

bool DatabaseService::dropConnection(const std::string& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Connection> connection = findSession(session);
  if (!connection) return false;
  // Marked under the same lock as the drop, so `sessions` and `waitForSessions` stop counting it
  // at once, though its entry remains in the map.
  connection->closing = true;
  connection->peer->drop();
  return true;
}

bool DatabaseService::waitForSessionEnd(const std::string& session, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Waits for the connection to leave `connections_`; being marked closing is not enough. A
  // session that was never there counts as ended and returns true at once.
  return changed_.wait_for(lock, timeout, [&] { return findSession(session) == nullptr; });
}

bool DatabaseService::sendReset(const std::string& session, const std::string& host) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Connection> connection = findSession(session);
  if (!connection) return false;
  // Unlike a shutdown, this only sends the message: the connection is neither marked closing nor
  // closed here.
  sendEnvelope(*connection, Value(Dictionary{{"t", "c"}, {"d", Dictionary{{"t", "r"}, {"d", host}}}}));
  return true;
}

bool DatabaseService::sendShutdown(const std::string& session, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Connection> connection = findSession(session);
  if (!connection) return false;
  // The reason is sent before the close is requested; 1000 is WebSocket's normal closure code.
  sendEnvelope(*connection, Value(Dictionary{{"t", "c"}, {"d", Dictionary{{"t", "s"}, {"d", reason}}}}));
  connection->closing = true;
  connection->peer->close(1000, "");
  return true;
}

std::optional<DatabaseService::Holding> DatabaseService::holding(const std::string& session) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Connection> connection = findSession(session);
  if (!connection) return std::nullopt;
  return Holding{connection->listens.size(), connection->onDisconnect.size(), connection->heldBytes};
}

size_t DatabaseService::listenCount(const std::string& ns, const std::string& path,
                                    std::optional<int64_t> tag) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = namespaces_.find(ns);
  if (found == namespaces_.end()) return 0;
  auto [begin, end] = found->second->listensAt(FPath(path).toString());
  // A nullopt tag matches untagged listens only, not every listen. With one untagged listen and
  // two tagged 1 and 2 at the path, nullopt gives 1, and so does tag 2. Listens above or below the
  // path are not in the range.
  return std::count_if(begin, end, [&](const auto& entry) { return entry.second->tag == tag; });
}

uint64_t DatabaseService::listenJudgements() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listenJudgements_;
}

Value DatabaseService::read(const std::string& ns, const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = namespaces_.find(ns);
  if (found == namespaces_.end()) return Value();
  return found->second->root->getChild(FPath(path))->valForExport(true);
}

FNodePtr DatabaseService::root(const std::string& ns) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = namespaces_.find(ns);
  // The tree is immutable and a commit replaces the namespace's root, so the caller can keep
  // reading this one after the lock is released.
  return found == namespaces_.end() ? FEmptyNode::emptyNode() : found->second->root;
}

// Writes directly, without consulting the access rules. The lock is held from resolving server
// values through `commit`, so the root that `prepare` works from is still the current one when the
// write is applied.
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
  // `mergeAt` stays unset, which makes this a put whose base is the single set's path. `prepare`
  // is asked for texts because `commit` records `stored` and pushes `pushText` to listens.
  Write prepared;
  prepared.sets.push_back(Set{*parsed, node});
  if (OptionalError error = prepare(prepared, space(ns).root, true)) return error;
  return commit(ns, prepared);
}

} // namespace vod::backend
