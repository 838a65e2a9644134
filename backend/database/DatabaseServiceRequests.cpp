// The realtime database service's request handlers: listen, unlisten, put, merge, on-disconnect
// operations and auth.
#include "backend/database/DatabaseServiceInternal.h"

namespace vod::backend {

using namespace dbwire;

// ---- requests ------------------------------------------------------------------------------------

void DatabaseService::handleText(const std::shared_ptr<Connection>& connection, const std::string& text) {
  if (text == "0") return; // keep-alive
  // Parsed outside the lock: its cost grows with the message.
  Result<Value> envelope = parseJson(text);
  std::unique_lock<std::mutex> lock(mutex_);
  if (connection->ended || connection->closing) return;
  if (!envelope.ok()) return closeWithError(*connection, "Malformed message: not a JSON object.");
  try {
    handleRequest(connection, envelope.value(), lock);
  } catch (const std::exception& e) {
    if (!lock.owns_lock()) lock.lock();
    // Nothing a client sends may take the service down; a fault here ends only this connection.
    closeWithError(*connection, std::string("Internal error while handling a message: ") + e.what());
  }
}

void DatabaseService::handleRequest(const std::shared_ptr<Connection>& connection, const Value& envelope,
                                    std::unique_lock<std::mutex>& lock) {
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
  static const Dictionary kEmpty;
  if (bodyValue && !bodyValue->isDictionary() && !bodyValue->isNull()) {
    return reply(c, request, kInvalidRequest, "\"b\" must be an object.");
  }
  const Dictionary& body = bodyValue && bodyValue->isDictionary() ? bodyValue->asDictionary() : kEmpty;
  checkAuthExpiry(c);
  const std::string& name = action->asString();
  if (name == "q") return listen(c, request, body);
  if (name == "n") return unlisten(c, request, body);
  if (name == "p") return put(c, request, body, lock);
  if (name == "m") return merge(c, request, body, lock);
  if (name == "o" || name == "om" || name == "oc") return onDisconnect(c, request, name, body, lock);
  if (name == "auth") return auth(c, request, body, lock);
  if (name == "unauth") {
    noteAuthRequest(c, "unauth");
    c.uid.reset();
    revokeUnreadableListens(c);
    return reply(c, request, kOk, "");
  }
  if (name == "s") return reply(c, request, kOk, "");
  reply(c, request, kInvalidRequest, "Unknown action \"" + name.substr(0, 32) + "\".");
}

void DatabaseService::checkAuthExpiry(Connection& connection) {
  if (!connection.uid || nowMillis() < connection.authExpiresMillis) return;
  log("session " + connection.session + ": auth token expired");
  endAuth(connection, "expired_token", "Auth token is expired.");
}

void DatabaseService::endAuth(Connection& connection, const std::string& status, const std::string& why) {
  connection.uid.reset();
  push(connection, "ac", Dictionary{{"s", status}, {"d", why}});
  revokeUnreadableListens(connection);
}

void DatabaseService::didRevokeTokens(const std::string& uid, int64_t validSince) {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t& since = tokensValidSince_[uid];
  since = std::max(since, validSince);
  for (auto& [id, connection] : connections_) {
    if (connection->ended || connection->uid != uid || connection->authIssuedAt >= since) continue;
    log("session " + connection->session + ": auth token revoked");
    endAuth(*connection, "invalid_token", "Auth token was revoked.");
  }
}

std::optional<std::string> DatabaseService::currentUid(const Connection& connection) const {
  if (!connection.uid || nowMillis() >= connection.authExpiresMillis) return std::nullopt;
  return connection.uid;
}

void DatabaseService::revokeUnreadableListens(Connection& connection) {
  std::set<std::string> revoked;
  for (auto it = connection.listens.begin(); it != connection.listens.end();) {
    if (mayRead(connection, it->second->path)) {
      ++it;
      continue;
    }
    revoked.insert(it->second->path.toString());
    connection.heldBytes -= it->second->bytes;
    auto& listens = space(connection.ns).listens;
    listens.erase(std::remove(listens.begin(), listens.end(), it->second), listens.end());
    it = connection.listens.erase(it);
  }
  for (const std::string& path : revoked) push(connection, "c", Dictionary{{"p", path}});
}

void DatabaseService::revokeUnreadableListens(const std::string& ns) {
  if (!ruleSets_.count(ns)) return; // the table does not read the data
  for (auto& [id, connection] : connections_) {
    if (connection->ns == ns && !connection->listens.empty() && !connection->ended)
      revokeUnreadableListens(*connection);
  }
}

const DatabaseRuleSet* DatabaseService::ruleSet(const Connection& connection) const {
  if (ruleSets_.empty()) return nullptr;
  auto found = ruleSets_.find(connection.ns);
  return found == ruleSets_.end() ? nullptr : found->second.get();
}

bool DatabaseService::mayRead(const Connection& connection, const FPath& path) const {
  const DatabaseRuleSet* rules = ruleSet(connection);
  if (!rules) return rules_.canRead(path, connection.uid);
  auto space = namespaces_.find(connection.ns);
  const FNode& root = space == namespaces_.end() ? *FEmptyNode::emptyNode() : *space->second->root;
  return rules->canRead(path, connection.uid, root);
}

bool DatabaseService::mayWriteAt(const Connection& connection, const FPath& path) const {
  if (const DatabaseRuleSet* rules = ruleSet(connection)) return rules->mayWriteAt(path, connection.uid);
  return rules_.canWrite(path, connection.uid);
}

bool DatabaseService::mayWriteChildren(const Connection& connection, const FPath& base,
                                       const Dictionary& children) const {
  for (const auto& [key, value] : children) {
    // A key that is not a valid path is refused later, when the merge is read whole.
    if (key.size() > kMaxPathBytes) continue;
    if (!mayWriteAt(connection, base.child(FPath(key)))) return false;
  }
  return true;
}

bool DatabaseService::mayWrite(Connection& connection, const std::vector<Set>& sets, int64_t now) {
  const FNodePtr& before = space(connection.ns).root;
  FNodePtr after = before;
  std::vector<FPath> paths;
  paths.reserve(sets.size());
  for (const Set& set : sets) {
    after = after->updateChild(set.path, set.node);
    paths.push_back(set.path);
  }
  return ruleSet(connection)->canWrite(DatabaseWrite{connection.uid, before, after, paths, now});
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
  if (auto forced = forcedStatus_.find(pathText); forced != forcedStatus_.end()) {
    return reply(connection, request, forced->second, "Forced status.");
  }
  if (!mayRead(connection, *path)) return reply(connection, request, kPermissionDenied, "Permission denied");

  DatabaseQuery& parsed = std::get<DatabaseQuery>(query);
  std::string key = pathText + "\n" + parsed.identity();
  auto existing = connection.listens.find(key);
  if (existing == connection.listens.end()) {
    // A new listen: its key, its path and its records count against the connection's bytes.
    size_t bytes = 2 * key.size() + sizeof(Listen) + 2 * sizeof(std::shared_ptr<Listen>);
    if (connection.listens.size() >= options_.maxListensPerConnection) {
      return refuseForLimit(connection, request, "listens",
                            "Too many listens on this connection (at most " +
                                std::to_string(options_.maxListensPerConnection) + ").");
    }
    if (refusedOverHeldBytes(connection, request, bytes)) return;
    auto made = std::make_shared<Listen>();
    made->connection = &connection;
    made->path = *path;
    made->query = parsed;
    made->bytes = bytes;
    connection.heldBytes += bytes;
    space(connection.ns).listens.push_back(made);
    existing = connection.listens.emplace(std::move(key), std::move(made)).first;
  }
  std::shared_ptr<Listen>& slot = existing->second;
  slot->tag = tag && tag->isInteger() ? std::optional<int64_t>(tag->asInt64()) : std::nullopt;
  FNodePtr view = parsed.window(space(connection.ns).root->getChild(*path));
  if (!parsed.loadsAllData()) slot->lastWindow = view;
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
  auto found = connection.listens.find(path->toString() + "\n" + std::get<DatabaseQuery>(query).identity());
  if (found != connection.listens.end()) {
    auto& listens = space(connection.ns).listens;
    listens.erase(std::remove(listens.begin(), listens.end(), found->second), listens.end());
    connection.heldBytes -= found->second->bytes;
    connection.listens.erase(found);
  }
  reply(connection, request, kOk, "");
}

void DatabaseService::put(Connection& connection, const Value& request, const Dictionary& body,
                          std::unique_lock<std::mutex>& lock) {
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
  if (!mayWriteAt(connection, *path))
    return reply(connection, request, kPermissionDenied, "Permission denied");
  int64_t now = nowMillis();
  // The data becomes a node outside the lock.
  lock.unlock();
  std::optional<Value> resolved = resolveServerValues(*data, now);
  if (!resolved) why = "Unsupported server value.";
  FNodePtr node = resolved ? nodeOf(*resolved, *path, "set", why) : nullptr;
  resolved.reset();
  lock.lock();
  if (connection.ended) return;
  if (!node) return reply(connection, request, kInvalidRequest, why);
  const DatabaseRuleSet* rules = ruleSet(connection);
  if (!rules && !rules_.canWrite(*path, connection.uid))
    return reply(connection, request, kPermissionDenied, "Permission denied");
  if (hash && hash->asString() != space(connection.ns).root->getChild(*path)->dataHash()) {
    return reply(connection, request, "datastale", "Transaction hash does not match");
  }
  std::vector<Set> sets{Set{*path, node}};
  if (rules && !mayWrite(connection, sets, now))
    return reply(connection, request, kPermissionDenied, "Permission denied");
  if (OptionalError error = commit(connection.ns, sets, std::nullopt)) {
    log("session " + connection.session + ": write failed: " + error->localizedDescription());
    return reply(connection, request, "write_failed", "The write could not be stored.");
  }
  reply(connection, request, kOk, "");
}

void DatabaseService::merge(Connection& connection, const Value& request, const Dictionary& body,
                            std::unique_lock<std::mutex>& lock) {
  std::string why;
  std::optional<FPath> path = parsePath(body.find("p"), false, why);
  if (!path) return reply(connection, request, kInvalidRequest, why);
  const Value* data = body.find("d");
  if (!data || !data->isDictionary())
    return reply(connection, request, kInvalidRequest, "\"d\" must be an object.");
  if (auto forced = forcedStatus_.find(path->toString()); forced != forcedStatus_.end()) {
    return reply(connection, request, forced->second, "Forced status.");
  }
  if (data->asDictionary().empty()) return reply(connection, request, kOk, "");
  if (!mayWriteChildren(connection, *path, data->asDictionary()))
    return reply(connection, request, kPermissionDenied, "Permission denied");
  int64_t now = nowMillis();
  // The data becomes nodes outside the lock.
  lock.unlock();
  std::vector<Set> sets = mergeSets<Set>(*path, data->asDictionary(), now, why);
  lock.lock();
  if (connection.ended) return;
  if (sets.empty()) return reply(connection, request, kInvalidRequest, why);
  if (ruleSet(connection)) {
    if (!mayWrite(connection, sets, now))
      return reply(connection, request, kPermissionDenied, "Permission denied");
  } else {
    for (const Set& set : sets) {
      if (!rules_.canWrite(set.path, connection.uid))
        return reply(connection, request, kPermissionDenied, "Permission denied");
    }
  }
  if (OptionalError error = commit(connection.ns, sets, *path)) {
    log("session " + connection.session + ": write failed: " + error->localizedDescription());
    return reply(connection, request, "write_failed", "The write could not be stored.");
  }
  reply(connection, request, kOk, "");
}

void DatabaseService::onDisconnect(Connection& connection, const Value& request, const std::string& action,
                                   const Dictionary& body, std::unique_lock<std::mutex>& lock) {
  std::string why;
  std::optional<FPath> path = parsePath(body.find("p"), action == "o", why);
  if (!path) return reply(connection, request, kInvalidRequest, why);
  const Value* data = body.find("d");
  if (action != "oc" && !data) return reply(connection, request, kInvalidRequest, "\"d\" is missing.");
  if (auto forced = forcedStatus_.find(path->toString()); forced != forcedStatus_.end()) {
    return reply(connection, request, forced->second, "Forced status.");
  }
  if (action == "om" && !data->isDictionary())
    return reply(connection, request, kInvalidRequest, "\"d\" must be an object.");
  // Asked by the paths first; cancelling changes no data.
  if (action == "o" && !mayWriteAt(connection, *path))
    return reply(connection, request, kPermissionDenied, "Permission denied");
  if (action == "om" && !mayWriteChildren(connection, *path, data->asDictionary()))
    return reply(connection, request, kPermissionDenied, "Permission denied");
  std::vector<FPath> written{*path};
  // A rule set judges the operation as if it ran now, on the data of now (and again when it runs).
  std::vector<Set> judged;
  int64_t now = nowMillis();
  if (action == "o") {
    // Checked now so that a bad value is refused at once rather than lost at disconnect; the node
    // is made outside the lock.
    lock.unlock();
    std::optional<Value> resolved = resolveServerValues(*data, now);
    if (!resolved) why = "Unsupported server value.";
    FNodePtr node = resolved ? nodeOf(*resolved, *path, "onDisconnectSetValue", why) : nullptr;
    resolved.reset();
    lock.lock();
    if (connection.ended) return;
    if (!node) return reply(connection, request, kInvalidRequest, why);
    judged.push_back(Set{*path, node});
  } else if (action == "om") {
    lock.unlock();
    std::vector<Set> sets = mergeSets<Set>(*path, data->asDictionary(), now, why);
    lock.lock();
    if (connection.ended) return;
    if (sets.empty() && !data->asDictionary().empty())
      return reply(connection, request, kInvalidRequest, why);
    written.clear();
    for (const Set& set : sets) written.push_back(set.path);
    judged = std::move(sets);
  }
  if (ruleSet(connection)) {
    // Cancelling changes no data; a write is judged whole.
    if (!judged.empty() && !mayWrite(connection, judged, now))
      return reply(connection, request, kPermissionDenied, "Permission denied");
  } else {
    for (const FPath& target : written) {
      if (!rules_.canWrite(target, connection.uid))
        return reply(connection, request, kPermissionDenied, "Permission denied");
    }
  }
  if (action == "oc") {
    auto& operations = connection.onDisconnect;
    operations.erase(std::remove_if(operations.begin(), operations.end(),
                                    [&](const Connection::Operation& operation) {
                                      if (!path->contains(operation.path)) return false;
                                      connection.heldBytes -= operation.bytes;
                                      return true;
                                    }),
                     operations.end());
  } else {
    size_t bytes = writeText(*data).size() + path->toString().size() + sizeof(Connection::Operation);
    if (connection.onDisconnect.size() >= options_.maxOnDisconnectPerConnection) {
      return refuseForLimit(connection, request, "on-disconnect",
                            "Too many on-disconnect operations on this connection (at most " +
                                std::to_string(options_.maxOnDisconnectPerConnection) + ").");
    }
    if (refusedOverHeldBytes(connection, request, bytes)) return;
    connection.heldBytes += bytes;
    connection.onDisconnect.push_back(Connection::Operation{action, *path, *data, bytes});
  }
  reply(connection, request, kOk, "");
}

bool DatabaseService::refusedOverHeldBytes(Connection& connection, const Value& request, size_t bytes) {
  if (connection.heldBytes + bytes <= options_.maxHeldBytesPerConnection) return false;
  refuseForLimit(connection, request, "bytes",
                 "This connection holds too much listen and on-disconnect data (at most " +
                     std::to_string(options_.maxHeldBytesPerConnection) + " bytes).");
  return true;
}

void DatabaseService::refuseForLimit(Connection& connection, const Value& request, const std::string& bound,
                                     const std::string& why) {
  if (connection.limitsLogged.insert(bound).second) {
    log("session " + connection.session + ": request refused: " + why +
        " Further refusals for this bound on this connection are not logged.");
  }
  reply(connection, request, kLimitExceeded, why);
}

void DatabaseService::noteAuthRequest(Connection& connection, std::string what) {
  if (connection.authRequests.size() >= 100) connection.authRequests.erase(connection.authRequests.begin());
  connection.authRequests.push_back(std::move(what));
}

void DatabaseService::auth(Connection& connection, const Value& request, const Dictionary& body,
                           std::unique_lock<std::mutex>& lock) {
  const Value* credential = body.find("cred");
  if (!credential || !credential->isString())
    return reply(connection, request, kInvalidRequest, "\"cred\" must be a token string.");
  int64_t now = nowMillis() / 1000;
  // The verifier is asked outside the lock: its signature check costs, and it tells this service
  // of revocations under its own lock.
  lock.unlock();
  Result<Dictionary> claims =
      options_.tokenVerifier
          ? options_.tokenVerifier->verifyIdToken(credential->asString(), now)
          : Result<Dictionary>(Error(kIdTokenErrorDomain, kIdTokenInvalid,
                                     Dictionary{{kLocalizedDescriptionKey, "No token verifier."}}));
  lock.lock();
  if (connection.ended) return;
  if (claims.ok()) {
    // A revocation that came while the token was being checked.
    const std::string& uid = claims.value().find("sub")->asString();
    auto revoked = tokensValidSince_.find(uid);
    const Value* issued = claims.value().find("iat");
    if (revoked != tokensValidSince_.end() &&
        (!issued || !issued->isNumber() || issued->asDouble() < static_cast<double>(revoked->second))) {
      claims = Result<Dictionary>(Error(kIdTokenErrorDomain, kIdTokenRevoked,
                                        Dictionary{{kLocalizedDescriptionKey, "The token was revoked."}}));
    }
  }
  if (!claims.ok()) {
    connection.uid.reset();
    std::string status = claims.error().code == kIdTokenExpired ? "expired_token" : "invalid_token";
    log("session " + connection.session + ": auth refused: " + claims.error().localizedDescription());
    noteAuthRequest(connection, "auth " + status);
    revokeUnreadableListens(connection);
    return reply(connection, request, status, claims.error().localizedDescription());
  }
  const Dictionary& verified = claims.value();
  int64_t expires = verified.find("exp")->asInt64();
  connection.uid = verified.find("sub")->asString();
  connection.authExpiresMillis = expires * 1000;
  const Value* issued = verified.find("iat");
  connection.authIssuedAt = issued && issued->isNumber() ? static_cast<int64_t>(issued->asDouble()) : 0;
  noteAuthRequest(connection, "auth ok");
  revokeUnreadableListens(connection);
  reply(connection, request, kOk, Dictionary{{"auth", verified}, {"expires", expires}});
}

} // namespace vod::backend
