// The realtime database service's request handlers: listen, unlisten, put, merge, on-disconnect
// operations and auth.
#include "backend/database/DatabaseServiceInternal.h"

namespace vod::backend {

using namespace dbwire;

// ---- requests ------------------------------------------------------------------------------------

void DatabaseService::handleText(const std::shared_ptr<Connection>& connection, const std::string& text) {
  // Returning before the parse and before the mutex means a keep-alive costs neither.
  if (text == "0") return; // keep-alive
  // Parsed outside the lock: its cost grows with the message.
  Result<Value> envelope = parseJson(text);
  // From here the mutex is held for the whole request, except where put, merge, onDisconnect and
  // auth release it for costly work. The shared_ptr parameter and the local envelope outlive those
  // gaps, so the references the handlers hold into both stay valid.
  std::unique_lock<std::mutex> lock(mutex_);
  // Tested before the parse result, so a malformed message on a connection that is already ending
  // gets no second close.
  if (connection->ended || connection->closing) return;
  if (!envelope.ok()) return closeWithError(*connection, "Malformed message: not a JSON object.");
  try {
    handleRequest(connection, envelope.value(), lock);
  } catch (const std::exception& e) {
    // A handler may throw while it has the mutex released. Closing touches shared state, so the
    // lock is taken back first, and only if it is not already held, since locking an owned
    // unique_lock throws.
    if (!lock.owns_lock()) lock.lock();
    // Nothing a client sends may take the service down; a fault here ends only this connection.
    closeWithError(*connection, std::string("Internal error while handling a message: ") + e.what());
  }
}

// Checks the envelope in layers, with a milder answer at each: a bad envelope closes the
// connection, a bad request number gets an error envelope, and a bad action or body gets an
// ordinary reply. Must be called with the lock held. The handlers that receive the lock may
// release it, but hold it again when they return normally.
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
  // Only the signed Int form can be negative, so the sign test is limited to it; an integer of
  // another type passes without asInt64 being called.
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
  // Static because body is bound to it by reference. A missing or null "b" is treated as an empty
  // object, so each handler reports its own missing fields.
  static const Dictionary kEmpty;
  if (bodyValue && !bodyValue->isDictionary() && !bodyValue->isNull()) {
    return reply(c, request, kInvalidRequest, "\"b\" must be an object.");
  }
  const Dictionary& body = bodyValue && bodyValue->isDictionary() ? bodyValue->asDictionary() : kEmpty;
  // Must run before the dispatch: the handlers judge permissions by connection.uid directly, so an
  // expired login has to be cleared by then.
  checkAuthExpiry(c);
  const std::string& name = action->asString();
  if (name == "q") return listen(c, request, body);
  if (name == "n") return unlisten(c, request, body);
  if (name == "p") return put(c, request, body, lock);
  if (name == "m") return merge(c, request, body, lock);
  if (name == "o" || name == "om" || name == "oc") return onDisconnect(c, request, name, body, lock);
  if (name == "auth") return auth(c, request, body, lock);
  // The uid is cleared before the listens are judged, because mayRead uses it. Any "c" pushes
  // therefore go out ahead of the ok reply.
  if (name == "unauth") {
    noteAuthRequest(c, "unauth");
    setUid(c, std::nullopt);
    revokeUnreadableListens(c);
    return reply(c, request, kOk, "");
  }
  // Acknowledged without reading the body or changing any state.
  if (name == "s") return reply(c, request, kOk, "");
  reply(c, request, kInvalidRequest, "Unknown action \"" + name.substr(0, 32) + "\".");
}

// Expiry is noticed when a request arrives. The token is already expired at the exact millisecond
// of authExpiresMillis, the same boundary currentUid uses.
void DatabaseService::checkAuthExpiry(Connection& connection) {
  if (!connection.uid || nowMillis() < connection.authExpiresMillis) return;
  log("session " + connection.session + ": auth token expired");
  endAuth(connection, "expired_token", "Auth token is expired.");
}

// Signs the connection out without closing it. The uid goes first so that revokeUnreadableListens
// judges the connection as signed out, and the client sees "ac" before the "c" pushes that follow
// from it.
void DatabaseService::endAuth(Connection& connection, const std::string& status, const std::string& why) {
  setUid(connection, std::nullopt);
  push(connection, "ac", Dictionary{{"s", status}, {"d", why}});
  revokeUnreadableListens(connection);
}

// Takes the mutex itself, so the caller must not hold it; auth releases its lock around the
// verifier for this reason. The time is recorded even when nobody is signed in as uid, because
// auth compares later tokens with it.
void DatabaseService::didRevokeTokens(const std::string& uid, int64_t validSince) {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t& since = tokensValidSince_[uid];
  // The limit only moves forward: after 100, a late call with 50 leaves it at 100.
  since = std::max(since, validSince);
  auto found = connectionsByUid_.find(uid);
  if (found == connectionsByUid_.end()) return;
  // endAuth takes each connection out of the set.
  std::vector<Connection*> signedIn(found->second.begin(), found->second.end());
  for (Connection* connection : signedIn) {
    // A token issued exactly at the limit survives: with since at 100, an issue time of 100 stays
    // and 99 is signed out. A token without a numeric "iat" was stored as 0, so any positive limit
    // ends it.
    if (connection->ended || connection->authIssuedAt >= since) continue;
    log("session " + connection->session + ": auth token revoked");
    endAuth(*connection, "invalid_token", "Auth token was revoked.");
  }
}

// The read-only counterpart of checkAuthExpiry: an expired login is reported as no uid, but the
// connection is left signed in and nothing is pushed.
std::optional<std::string> DatabaseService::currentUid(const Connection& connection) const {
  if (!connection.uid || nowMillis() >= connection.authExpiresMillis) return std::nullopt;
  return connection.uid;
}

// Judges every listen of one connection again, for use after its uid has changed. The paths are
// gathered in a set, so two listens with different queries on the same path produce a single "c"
// push.
void DatabaseService::revokeUnreadableListens(Connection& connection) {
  std::set<std::string> revoked;
  for (auto it = connection.listens.begin(); it != connection.listens.end();) {
    if (mayRead(connection, it->second->path)) {
      ++it;
      continue;
    }
    revoked.insert(it->second->path.toString());
    // removeListen erases the map entry, so the loop must go on from the iterator it returns.
    it = removeListen(connection, it);
  }
  for (const std::string& path : revoked) push(connection, "c", Dictionary{{"p", path}});
}

// Finds the listens in one namespace that a data change may have made unreadable, and drops those
// that now fail mayRead. Work is limited to the scopes the rule set names for the changed paths.
// Listens are collected first and removed afterwards, so no index is changed while it is being
// walked.
void DatabaseService::revokeUnreadableListens(const std::string& ns, const std::vector<Set>& sets) {
  auto rules = ruleSets_.find(ns);
  if (rules == ruleSets_.end()) return; // the table does not read the data
  Namespace& target = space(ns);
  // The listens the rule set says the change may decide, by connection (in connection order, as
  // their "c" pushes go out).
  std::map<uint64_t, std::map<uint64_t, Listen*>> candidates;
  std::set<std::string> scopesSeen;
  for (const Set& set : sets) {
    for (const DatabaseReadScope& scope : rules->second->readScopes(set.path)) {
      // The "=" before a reader keeps an account whose uid is "*" apart from the scope for
      // everyone: "/a\n=*" against "/a\n*". Several sets can yield the same scope, and it is then
      // expanded only once.
      std::string id = scope.at.toString() + "\n" + (scope.reader ? "=" + *scope.reader : "*");
      if (!scopesSeen.insert(std::move(id)).second) continue;
      // A scope without a reader concerns every connection, so the namespace index supplies the
      // listens at or below it. Keying by sequence means a listen reached through two scopes is
      // judged once.
      if (!scope.reader) {
        for (Listen* listen : listensBelow(target, scope.at))
          candidates[listen->connection->id][listen->sequence] = listen;
        continue;
      }
      // A scope with a reader concerns one account, so only the listens of its signed-in
      // connections are walked instead of the whole namespace index.
      auto readers = connectionsByUid_.find(*scope.reader);
      if (readers == connectionsByUid_.end()) continue;
      for (Connection* connection : readers->second) {
        // An account may be signed in on several namespaces at once, while this change belongs to
        // one.
        if (connection->ns != ns || connection->ended) continue;
        for (auto& [key, listen] : connection->listens) {
          if (scope.at.contains(listen->path)) candidates[connection->id][listen->sequence] = listen.get();
        }
      }
    }
  }
  for (auto& [id, listens] : candidates) {
    auto found = connections_.find(id);
    if (found == connections_.end() || found->second->ended) continue;
    Connection& connection = *found->second;
    std::set<std::string> revoked;
    for (auto& [sequence, listen] : listens) {
      ++listenJudgements_;
      if (mayRead(connection, listen->path)) continue;
      // The path is copied out before removeListen, which gives up the connection's ownership of
      // the listen; the raw pointer must not be used after that.
      revoked.insert(listen->pathText);
      auto own = connection.listens.find(listen->key);
      if (own != connection.listens.end()) removeListen(connection, own);
    }
    for (const std::string& path : revoked) push(connection, "c", Dictionary{{"p", path}});
  }
}

// Enters a listen in everything that tracks it: the namespace index, the byte count, the service
// and account totals, and the connection's own map, which holds the shared_ptr while the index
// holds a raw pointer. The key must not be in the map yet, or the totals would grow without a new
// entry; listen() looks it up first.
void DatabaseService::addListen(Connection& connection, std::string key,
                                const std::shared_ptr<Listen>& listen) {
  listen->connection = &connection;
  listen->sequence = nextListenSequence_++;
  listen->pathText = listen->path.toString();
  listen->key = key;
  connection.heldBytes += listen->bytes;
  // The sequence makes the index key unique, since many listens, from one connection or several,
  // can share a path.
  space(connection.ns).listens.emplace(std::make_pair(listen->pathText, listen->sequence), listen.get());
  ++listenTotal_;
  if (connection.uid) ++listensByUid_[*connection.uid];
  // Last, because the key is moved from here; listen->key took its copy above.
  connection.listens.emplace(std::move(key), listen);
}

std::map<std::string, std::shared_ptr<DatabaseService::Listen>>::iterator
DatabaseService::removeListen(Connection& connection,
                              std::map<std::string, std::shared_ptr<Listen>>::iterator found) {
  Listen& listen = *found->second;
  space(connection.ns).listens.erase(std::make_pair(listen.pathText, listen.sequence));
  connection.heldBytes -= listen.bytes;
  --listenTotal_;
  // The count is taken from the current uid. This matches what addListen added because setUid
  // moves a connection's listens between accounts whenever the uid changes. An entry that reaches
  // zero is erased, so the map holds no idle accounts.
  if (connection.uid) {
    auto count = listensByUid_.find(*connection.uid);
    if (count != listensByUid_.end() && --count->second == 0) listensByUid_.erase(count);
  }
  return connection.listens.erase(found);
}

// Collects the listens at a path and below it, in two steps because the index sorts by text. For
// "/a", the text "/a-b" sorts between "/a" and "/a/b", so a single scan over the prefix "/a" would
// pick up unrelated siblings. The pointers are valid only until those listens are removed.
std::vector<DatabaseService::Listen*> DatabaseService::listensBelow(Namespace& space, const FPath& at) const {
  std::vector<Listen*> found;
  // The root's text is its own prefix: the range below covers its listens too.
  if (!at.isEmpty()) {
    for (auto [it, end] = space.listensAt(at.toString()); it != end; ++it) found.push_back(it->second);
  }
  const std::string prefix = at.toStringWithTrailingSlash(); // "/" for the root: every listen
  auto& index = space.listens;
  // Sequence 0 makes this the lowest possible key for the prefix. With "/a/" the scan takes "/a/b"
  // and "/a/c/d" and stops at "/ab", the first text that does not start with the prefix.
  for (auto it = index.lower_bound({prefix, 0}); it != index.end(); ++it) {
    if (it->first.first.compare(0, prefix.size(), prefix) != 0) break;
    found.push_back(it->second);
  }
  return found;
}

// The one place here that changes connection.uid, keeping listensByUid_ and connectionsByUid_ in
// step with it. For example, when a connection with 2 listens leaves an account that counts 5, the
// account drops to 3 and the new account gains 2. Setting the same uid again changes nothing.
void DatabaseService::setUid(Connection& connection, std::optional<std::string> uid) {
  if (connection.uid == uid) return;
  size_t listens = connection.listens.size();
  if (connection.uid) {
    auto count = listensByUid_.find(*connection.uid);
    if (count != listensByUid_.end()) {
      // The counts are unsigned; the min keeps the subtraction from wrapping below zero.
      count->second -= std::min(count->second, listens);
      if (count->second == 0) listensByUid_.erase(count);
    }
    // Must come before the new uid is assigned, because the set to leave is found through the old
    // one.
    forgetSignedIn(connection);
  }
  connection.uid = std::move(uid);
  // An ended connection is not entered again, since connectionsByUid_ holds raw pointers.
  if (connection.uid && !connection.ended) {
    if (listens > 0) listensByUid_[*connection.uid] += listens;
    connectionsByUid_[*connection.uid].insert(&connection);
  }
}

// Takes the connection out of its account's set and drops the set once it is empty. Calling it
// while signed out or not listed does nothing.
void DatabaseService::forgetSignedIn(Connection& connection) {
  if (!connection.uid) return;
  auto signedIn = connectionsByUid_.find(*connection.uid);
  if (signedIn == connectionsByUid_.end()) return;
  signedIn->second.erase(&connection);
  if (signedIn->second.empty()) connectionsByUid_.erase(signedIn);
}

// Returns true when the request has already been answered with a refusal, so the caller must
// simply return. The test runs before the new listen is counted: with a limit of 3, the third
// listen is accepted and the fourth refused.
bool DatabaseService::refusedOverListenTotals(Connection& connection, const Value& request) {
  if (connection.uid) {
    auto count = listensByUid_.find(*connection.uid);
    if (count != listensByUid_.end() && count->second >= options_.maxListensPerAccount) {
      refuseForLimit(connection, request, "account listens",
                     "Too many listens for this account over all its connections (at most " +
                         std::to_string(options_.maxListensPerAccount) + ").");
      return true;
    }
  }
  if (listenTotal_ >= options_.maxListens) {
    refuseForLimit(connection, request, "service listens",
                   "Too many listens in the database service (at most " +
                       std::to_string(options_.maxListens) + ").");
    return true;
  }
  return false;
}

// Null means the namespace has no rule set and the rules_ table decides instead. The pointer is
// borrowed from ruleSets_, so it should not be carried across a release of the lock; put and merge
// look it up again after relocking.
const DatabaseRuleSet* DatabaseService::ruleSet(const Connection& connection) const {
  if (ruleSets_.empty()) return nullptr;
  auto found = ruleSets_.find(connection.ns);
  return found == ruleSets_.end() ? nullptr : found->second.get();
}

// The table decides by path and uid alone, whereas a rule set also sees the namespace's current
// data. That is why a data change can revoke a listen only under a rule set.
bool DatabaseService::mayRead(const Connection& connection, const FPath& path) const {
  const DatabaseRuleSet* rules = ruleSet(connection);
  if (!rules) return rules_.canRead(path, connection.uid);
  auto space = namespaces_.find(connection.ns);
  // A namespace with no entry is judged as an empty tree.
  const FNode& root = space == namespaces_.end() ? *FEmptyNode::emptyNode() : *space->second->root;
  return rules->canRead(path, connection.uid, root);
}

// A first check by path and uid, without the data, so that put, merge and onDisconnect can refuse
// before they spend time on building nodes. Passing it is not the final permission; the write is
// judged again once the lock is back.
bool DatabaseService::mayWriteAt(const Connection& connection, const FPath& path) const {
  if (const DatabaseRuleSet* rules = ruleSet(connection)) return rules->mayWriteAt(path, connection.uid);
  return rules_.canWrite(path, connection.uid);
}

// One refused child refuses the whole merge.
bool DatabaseService::mayWriteChildren(const Connection& connection, const FPath& base,
                                       const Dictionary& children) const {
  for (const auto& [key, value] : children) {
    // A key that is not a valid path is refused later, when the merge is read whole.
    if (key.size() > kMaxPathBytes) continue;
    if (!mayWriteAt(connection, base.child(FPath(key)))) return false;
  }
  return true;
}

// Judges a complete write by comparing the tree as it is with the tree as it would become. The
// namespace must have a rule set, since the result of ruleSet is used without a null test; the
// callers check that first. The time is the one the write's server values were resolved with, so
// rules and data agree on it.
bool DatabaseService::mayWrite(Connection& connection, Write& write, int64_t now) {
  const FNodePtr& before = space(connection.ns).root;
  FNodePtr after = applied(before, write);
  std::vector<FPath> paths;
  paths.reserve(write.sets.size());
  for (const Set& set : write.sets) paths.push_back(set.path);
  return ruleSet(connection)->canWrite(DatabaseWrite{connection.uid, before, after, paths, now});
}

// Registers a listen, or refreshes the one with the same path and query, then sends the current
// data unless the client's hash shows it already has it. All checks come before any state changes,
// so a refused request leaves no trace in the indexes or totals.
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
    // There must be one more hash than posts: two posts need three hashes. The pointer tests come
    // first, and the loop below touches the lists only while valid is still true, so an absent
    // list is not dereferenced.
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
  // Looked up before permissions, so a forced status wins even on a path the client may not read.
  if (auto forced = forcedStatus_.find(pathText); forced != forcedStatus_.end()) {
    return reply(connection, request, forced->second, "Forced status.");
  }
  if (!mayRead(connection, *path)) return reply(connection, request, kPermissionDenied, "Permission denied");

  DatabaseQuery& parsed = std::get<DatabaseQuery>(query);
  // The same path with another query is a separate listen. unlisten must build the key in exactly
  // this way to find it again.
  std::string key = pathText + "\n" + parsed.identity();
  auto existing = connection.listens.find(key);
  // Only a new listen meets the limits; repeating one that exists is not counted again and works
  // even when the connection is full.
  if (existing == connection.listens.end()) {
    // A new listen: its key, its path and its records count against the connection's bytes.
    size_t bytes = 2 * key.size() + sizeof(Listen) + 2 * sizeof(std::shared_ptr<Listen>);
    if (connection.listens.size() >= options_.maxListensPerConnection) {
      return refuseForLimit(connection, request, "listens",
                            "Too many listens on this connection (at most " +
                                std::to_string(options_.maxListensPerConnection) + ").");
    }
    if (refusedOverListenTotals(connection, request)) return;
    if (refusedOverHeldBytes(connection, request, bytes)) return;
    auto made = std::make_shared<Listen>();
    made->path = *path;
    made->query = parsed;
    made->bytes = bytes;
    addListen(connection, key, made);
    existing = connection.listens.find(key);
  }
  std::shared_ptr<Listen>& slot = existing->second;
  // A repeated listen replaces the tag, and one sent without a tag clears the earlier one.
  slot->tag = tag && tag->isInteger() ? std::optional<int64_t>(tag->asInt64()) : std::nullopt;
  FNodePtr view = parsed.window(space(connection.ns).root->getChild(*path));
  // For a query that does not load all data, the window just computed is stored as the listen's
  // last one, whether or not it is sent below.
  if (!parsed.loadsAllData()) slot->lastWindow = view;
  // Data goes out before the ok reply. When the hash matches, the reply alone tells the client
  // that its copy is current.
  if (!hash || hash->asString() != view->dataHash())
    sendPieces(connection, dataPush(view, pathText, slot->tag));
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
  // The key is the one listen() builds. Removing a listen that is not there, perhaps because it
  // was revoked earlier, still gets an ok, so the request can be repeated.
  auto found = connection.listens.find(path->toString() + "\n" + std::get<DatabaseQuery>(query).identity());
  if (found != connection.listens.end()) removeListen(connection, found);
  reply(connection, request, kOk, "");
}

// Stores one value in three phases: cheap checks under the lock, building the node without it,
// then the deciding checks and the commit under it again. Anything read in the first phase may be
// outdated by the third, so the uid, the rules and the data are all consulted afresh there.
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
  // This copy of the pointer keeps the tree alive while the lock is released, even if another
  // write replaces the namespace's root meanwhile.
  FNodePtr root = space(connection.ns).root;
  // The data becomes a node, and what storing it needs, outside the lock.
  lock.unlock();
  std::optional<Value> resolved = resolveServerValues(*data, now);
  if (!resolved) why = "Unsupported server value.";
  FNodePtr node = resolved ? nodeOf(*resolved, *path, "set", why) : nullptr;
  resolved.reset();
  Write write;
  OptionalError unwritable;
  if (node) {
    write.sets.push_back(Set{*path, node});
    unwritable = prepare(write, root, true);
  }
  // Dropped before relocking, so that if this is the last reference to an old tree, freeing it
  // does not hold up the other connections.
  root.reset();
  lock.lock();
  // The connection may have ended during the gap, in which case nothing is written and no reply is
  // sent.
  if (connection.ended) return;
  // Errors found while unlocked are only noted in why or unwritable and answered here, as replying
  // needs the lock.
  if (!node) return reply(connection, request, kInvalidRequest, why);
  if (unwritable) return reply(connection, request, kInvalidRequest, unwritable->localizedDescription());
  const DatabaseRuleSet* rules = ruleSet(connection);
  if (!rules && !rules_.canWrite(*path, connection.uid))
    return reply(connection, request, kPermissionDenied, "Permission denied");
  // Compared with the live root rather than the copy taken earlier. A write that another client
  // committed during the gap therefore makes the hash differ, and the client gets "datastale"
  // instead of overwriting it.
  if (hash && hash->asString() != space(connection.ns).root->getChild(*path)->dataHash()) {
    return reply(connection, request, "datastale", "Transaction hash does not match");
  }
  // Nothing releases the lock between this judgement and the commit, so the tree the rules saw is
  // the one that gets changed.
  if (rules && !mayWrite(connection, write, now))
    return reply(connection, request, kPermissionDenied, "Permission denied");
  if (OptionalError error = commit(connection.ns, write, true)) {
    log("session " + connection.session + ": write failed: " + error->localizedDescription());
    return reply(connection, request, "write_failed", "The write could not be stored.");
  }
  // The client is answered before the snapshot work, which receives the lock and comes last, so
  // nothing here depends on state from before it.
  reply(connection, request, kOk, "");
  storeSnapshot(write, lock);
}

// Writes several children as one operation, in the same three phases as put. All sets are judged
// before a single commit, so one refused child means none are stored.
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
  // Must be answered before the data is read: further down, an empty list of sets means that
  // mergeSets failed and why holds the reason.
  if (data->asDictionary().empty()) return reply(connection, request, kOk, "");
  if (!mayWriteChildren(connection, *path, data->asDictionary()))
    return reply(connection, request, kPermissionDenied, "Permission denied");
  int64_t now = nowMillis();
  FNodePtr root = space(connection.ns).root;
  // The data becomes nodes, and what applying and storing them needs, outside the lock.
  lock.unlock();
  Write write{mergeSets<Set>(*path, data->asDictionary(), now, why), *path};
  OptionalError unwritable;
  if (!write.sets.empty()) unwritable = prepare(write, root, true);
  root.reset();
  lock.lock();
  if (connection.ended) return;
  if (write.sets.empty()) return reply(connection, request, kInvalidRequest, why);
  if (unwritable) return reply(connection, request, kInvalidRequest, unwritable->localizedDescription());
  if (ruleSet(connection)) {
    if (!mayWrite(connection, write, now))
      return reply(connection, request, kPermissionDenied, "Permission denied");
  } else {
    // The table judges path by path, and under the lock again, because the uid may have changed
    // while the sets were being built.
    for (const Set& set : write.sets) {
      if (!rules_.canWrite(set.path, connection.uid))
        return reply(connection, request, kPermissionDenied, "Permission denied");
    }
  }
  if (OptionalError error = commit(connection.ns, write, true)) {
    log("session " + connection.session + ": write failed: " + error->localizedDescription());
    return reply(connection, request, "write_failed", "The write could not be stored.");
  }
  reply(connection, request, kOk, "");
  storeSnapshot(write, lock);
}

// Queues a set ("o") or merge ("om") for when the connection ends, or cancels queued ones ("oc").
// The write is built and judged now only to refuse bad requests early; what is queued is the raw
// data, so server values are not fixed at the time of this request.
void DatabaseService::onDisconnect(Connection& connection, const Value& request, const std::string& action,
                                   const Dictionary& body, std::unique_lock<std::mutex>& lock) {
  std::string why;
  // "o" parses its path with the same flag as put, and "om" and "oc" with the same flag as merge.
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
  // The paths the table judges further down: the request's own path for "o" and "oc", replaced by
  // the child paths for "om".
  std::vector<FPath> written{*path};
  // A rule set judges the operation as if it ran now, on the data of now (and again when it runs).
  Write judged;
  int64_t now = nowMillis();
  // The tree is needed only to prepare the write for a rule set, so it stays null when the table
  // decides and prepare is skipped.
  FNodePtr root = ruleSet(connection) ? space(connection.ns).root : nullptr;
  if (action == "o") {
    // Checked now so that a bad value is refused at once rather than lost at disconnect; the node
    // is made outside the lock.
    lock.unlock();
    std::optional<Value> resolved = resolveServerValues(*data, now);
    if (!resolved) why = "Unsupported server value.";
    FNodePtr node = resolved ? nodeOf(*resolved, *path, "onDisconnectSetValue", why) : nullptr;
    resolved.reset();
    if (node) judged.sets.push_back(Set{*path, node});
    if (node && root) prepare(judged, root, false);
    root.reset();
    lock.lock();
    if (connection.ended) return;
    if (!node) return reply(connection, request, kInvalidRequest, why);
  } else if (action == "om") {
    lock.unlock();
    judged = Write{mergeSets<Set>(*path, data->asDictionary(), now, why), *path};
    if (!judged.sets.empty() && root) prepare(judged, root, false);
    root.reset();
    lock.lock();
    if (connection.ended) return;
    // Empty sets are an error only if the client sent children. An empty merge passes and is
    // queued.
    if (judged.sets.empty() && !data->asDictionary().empty())
      return reply(connection, request, kInvalidRequest, why);
    written.clear();
    for (const Set& set : judged.sets) written.push_back(set.path);
  }
  if (ruleSet(connection)) {
    // Cancelling changes no data; a write is judged whole.
    if (!judged.sets.empty() && !mayWrite(connection, judged, now))
      return reply(connection, request, kPermissionDenied, "Permission denied");
  } else {
    for (const FPath& target : written) {
      if (!rules_.canWrite(target, connection.uid))
        return reply(connection, request, kPermissionDenied, "Permission denied");
    }
  }
  if (action == "oc") {
    auto& operations = connection.onDisconnect;
    // Cancels every queued operation whose own path is at or below the given one: cancelling "/a"
    // removes those at "/a" and "/a/b". remove_if calls the predicate exactly once per element, so
    // each operation's bytes are given back once.
    operations.erase(std::remove_if(operations.begin(), operations.end(),
                                    [&](const Connection::Operation& operation) {
                                      if (!path->contains(operation.path)) return false;
                                      connection.heldBytes -= operation.bytes;
                                      return true;
                                    }),
                     operations.end());
  } else {
    // The size is taken from the data's text form and stored with the operation, so a cancel gives
    // back exactly what was added. Both limits are tested before anything is counted.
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

// Listens and on-disconnect operations share this one allowance. Reaching it exactly is allowed:
// with a limit of 1000 and 900 held, 100 more bytes pass and 101 are refused. On true the reply
// has already been sent.
bool DatabaseService::refusedOverHeldBytes(Connection& connection, const Value& request, size_t bytes) {
  if (connection.heldBytes + bytes <= options_.maxHeldBytesPerConnection) return false;
  refuseForLimit(connection, request, "bytes",
                 "This connection holds too much listen and on-disconnect data (at most " +
                     std::to_string(options_.maxHeldBytesPerConnection) + " bytes).");
  return true;
}

void DatabaseService::refuseForLimit(Connection& connection, const Value& request, const std::string& bound,
                                     const std::string& why) {
  // insert reports whether the bound is new for this connection, so a client that keeps hitting a
  // limit fills one log line per bound. The reply is still sent each time.
  if (connection.limitsLogged.insert(bound).second) {
    log("session " + connection.session + ": request refused: " + why +
        " Further refusals for this bound on this connection are not logged.");
  }
  reply(connection, request, kLimitExceeded, why);
}

// Keeps the latest 100 entries, dropping the oldest before adding to a full list.
void DatabaseService::noteAuthRequest(Connection& connection, std::string what) {
  if (connection.authRequests.size() >= 100) connection.authRequests.erase(connection.authRequests.begin());
  connection.authRequests.push_back(std::move(what));
}

// Verifies a token and signs the connection in, or signs it out if the token is refused. Either
// way the listens are judged again under the resulting uid before the reply goes out.
void DatabaseService::auth(Connection& connection, const Value& request, const Dictionary& body,
                           std::unique_lock<std::mutex>& lock) {
  const Value* credential = body.find("cred");
  if (!credential || !credential->isString())
    return reply(connection, request, kInvalidRequest, "\"cred\" must be a token string.");
  // The verifier and the "iat" and "exp" claims work in seconds, while
  // connection.authExpiresMillis is in milliseconds.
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
    // If the account has a revocation time, a token without a numeric "iat" is refused too, as it
    // cannot be shown to be newer. One issued exactly at that time is accepted, the same boundary
    // didRevokeTokens uses.
    if (revoked != tokensValidSince_.end() &&
        (!issued || !issued->isNumber() || issued->asDouble() < static_cast<double>(revoked->second))) {
      claims = Result<Dictionary>(Error(kIdTokenErrorDomain, kIdTokenRevoked,
                                        Dictionary{{kLocalizedDescriptionKey, "The token was revoked."}}));
    }
  }
  if (!claims.ok()) {
    // A failed attempt also ends an earlier successful login on this connection.
    setUid(connection, std::nullopt);
    std::string status = claims.error().code == kIdTokenExpired ? "expired_token" : "invalid_token";
    log("session " + connection.session + ": auth refused: " + claims.error().localizedDescription());
    noteAuthRequest(connection, "auth " + status);
    revokeUnreadableListens(connection);
    return reply(connection, request, status, claims.error().localizedDescription());
  }
  const Dictionary& verified = claims.value();
  // The "exp" and "sub" claims are used without a null test, so a verifier that reports success
  // must supply both. An expiry of 1700000000 seconds is stored as 1700000000000 milliseconds.
  int64_t expires = verified.find("exp")->asInt64();
  setUid(connection, verified.find("sub")->asString());
  connection.authExpiresMillis = expires * 1000;
  const Value* issued = verified.find("iat");
  // Kept for didRevokeTokens; 0 stands for a missing issue time and counts as older than any
  // positive limit.
  connection.authIssuedAt = issued && issued->isNumber() ? static_cast<int64_t>(issued->asDouble()) : 0;
  noteAuthRequest(connection, "auth ok");
  // Signing in can also take access away, for instance when the connection switches from one
  // account to another.
  revokeUnreadableListens(connection);
  reply(connection, request, kOk, Dictionary{{"auth", verified}, {"expires", expires}});
}

} // namespace vod::backend
