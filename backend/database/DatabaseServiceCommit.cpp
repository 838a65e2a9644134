// The realtime database service's writes: committing sets to the store and fanning them out to
// listens, and running a connection's on-disconnect operations.
#include "backend/database/DatabaseServiceInternal.h"

namespace vod::backend {

using namespace dbwire;

// ---- writes --------------------------------------------------------------------------------------

OptionalError DatabaseService::prepare(Write& write, const FNodePtr& root, bool texts) {
  write.base = write.mergeAt ? *write.mergeAt : write.sets.front().path;
  write.baseBefore = root->getChild(write.base);
  FNodePtr after = write.baseBefore;
  for (const Set& set : write.sets)
    after = after->updateChild(FPath::relativePathFrom(write.base, set.path), set.node);
  write.baseAfter = std::move(after);
  if (!texts) return std::nullopt;
  write.stored.clear();
  write.stored.reserve(write.sets.size());
  for (const Set& set : write.sets) {
    Result<std::string> json = DatabaseStore::textOf(set.node);
    if (!json.ok()) return backendError("A write cannot be stored: " + json.error().localizedDescription());
    write.stored.emplace_back(set.path.toString(), std::move(json.value()));
  }
  // The push of the write as the client sent it, from the same texts.
  std::string data;
  if (write.mergeAt) {
    data = "{";
    for (size_t i = 0; i < write.sets.size(); ++i) {
      if (i > 0) data += ",";
      data += writeText(Value(FPath::relativePathFrom(write.base, write.sets[i].path).wireFormat()));
      data += ":" + write.stored[i].second;
    }
    data += "}";
  } else {
    data = write.stored.front().second;
  }
  write.pushText = std::string(R"({"t":"d","d":{"a":")") + (write.mergeAt ? "m" : "d") + R"(","b":{"p":)" +
                   writeText(Value(write.base.toString())) + R"(,"d":)" + data + "}}}";
  return std::nullopt;
}

FNodePtr DatabaseService::applied(const FNodePtr& root, Write& write) {
  if (write.appliedRoot && write.appliedTo == root) return write.appliedRoot;
  FNodePtr result = root;
  if (write.baseAfter && root->getChild(write.base).get() == write.baseBefore.get()) {
    result = root->updateChild(write.base, write.baseAfter);
  } else {
    for (const Set& set : write.sets) result = result->updateChild(set.path, set.node);
  }
  write.appliedTo = root;
  write.appliedRoot = result;
  return result;
}

OptionalError DatabaseService::commit(const std::string& ns, Write& write, bool deferSnapshot) {
  if (!store_) return backendError("The database is not open.");
  const std::vector<Set>& sets = write.sets;
  const std::optional<FPath>& mergeAt = write.mergeAt;
  Namespace& target = space(ns);
  FNodePtr oldRoot = target.root;
  FNodePtr newRoot = applied(oldRoot, write);
  // The write outlives the commit (its snapshot is stored after it): it keeps neither tree.
  write.appliedTo.reset();
  write.appliedRoot.reset();
  if (OptionalError error =
          store_->recordWrite(ns, write.stored, newRoot, deferSnapshot ? &write.snapshotDue : nullptr))
    return error;
  target.root = newRoot;
  sharedPush_ = {};
  // What the rules let each listen read may have changed with the data: listens are judged again
  // before any of the new data goes out.
  revokeUnreadableListens(ns, sets);

  // Export forms and the shared push text, made once for all listens that get them as they are.
  std::vector<std::optional<Value>> exports(sets.size());
  auto exported = [&](size_t i) -> const Value& {
    if (!exports[i]) exports[i] = sets[i].node->valForExport(true);
    return *exports[i];
  };
  auto relativeChildren = [&](const FPath& base, const std::function<bool(const FPath&)>& include) {
    Dictionary children;
    for (size_t i = 0; i < sets.size(); ++i) {
      if (include(sets[i].path))
        children.set(FPath::relativePathFrom(base, sets[i].path).wireFormat(), exported(i));
    }
    return children;
  };
  auto pushWhole = [&](Listen& listen) {
    FNodePtr newAt = newRoot->getChild(listen.path);
    if (newAt->isEqual(*oldRoot->getChild(listen.path))) return;
    sendPieces(*listen.connection, dataPush(newAt, listen.pathText, listen.tag));
  };
  // The write as the client sent it, one copy for every untagged listen it goes to.
  WebSocketPeer::Pieces untaggedPush;

  // Only listens at, above or below the write can see it (a merge's sets all lie below its path).
  const FPath& writeAt = mergeAt ? *mergeAt : sets.front().path;
  std::vector<Listen*> reached = listensBelow(target, writeAt);
  for (FPath above = writeAt; !above.isEmpty();) {
    above = above.parent().value_or(FPath());
    for (auto [it, end] = target.listensAt(above.toString()); it != end; ++it) reached.push_back(it->second);
  }
  // Their pushes go out in creation order.
  std::sort(reached.begin(), reached.end(),
            [](const Listen* a, const Listen* b) { return a->sequence < b->sequence; });
  for (Listen* listenPtr : reached) {
    Listen& listen = *listenPtr;
    const FPath& at = listen.path;
    if (!listen.query.loadsAllData()) {
      bool touched = std::any_of(sets.begin(), sets.end(), [&](const Set& set) {
        return at.contains(set.path) || set.path.contains(at);
      });
      if (!touched) continue;
      FNodePtr window = listen.query.window(newRoot->getChild(at));
      if (listen.lastWindow && window->isEqual(*listen.lastWindow)) continue;
      listen.lastWindow = window;
      Dictionary body{{"p", at.toString()}, {"d", window->valForExport(true)}};
      if (listen.tag) body.set("t", *listen.tag);
      push(*listen.connection, "d", std::move(body));
      continue;
    }
    // The write as the client sent it, when it lies at or below the listen.
    if (at.contains(writeAt)) {
      if (!listen.tag) {
        if (!untaggedPush) untaggedPush = piecesOf(write.pushText);
        sendPieces(*listen.connection, untaggedPush);
      } else {
        // The same with the listen's tag in the body (the text ends with the body's "}}}").
        const std::string& text = write.pushText;
        sendText(*listen.connection,
                 text.substr(0, text.size() - 3) + ",\"t\":" + std::to_string(*listen.tag) + "}}}");
      }
      continue;
    }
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

void DatabaseService::storeSnapshot(Write& write, std::unique_lock<std::mutex>& lock) {
  if (!write.snapshotDue) return;
  DatabaseStore::Snapshot snapshot = std::move(*write.snapshotDue);
  write.snapshotDue.reset();
  // Stored only in the store that made it due: not in one opened meanwhile, at whatever address.
  const uint64_t generation = storeGeneration_;
  // The tree is immutable: its text is made without the lock, however large the namespace.
  lock.unlock();
  Result<std::string> text = DatabaseStore::textOf(snapshot.root);
  snapshot.root.reset();
  lock.lock();
  if (!store_ || storeGeneration_ != generation) return;
  OptionalError error =
      text.ok() ? store_->recordSnapshot(snapshot, text.value()) : OptionalError(text.error());
  // The log keeps every write; a later write makes the next snapshot due.
  if (error) log("a snapshot of namespace \"" + snapshot.ns + "\" failed: " + error->localizedDescription());
}

void DatabaseService::runOnDisconnect(Connection& connection) {
  std::vector<Connection::Operation> operations = std::move(connection.onDisconnect);
  connection.onDisconnect.clear();
  // Each operation is judged again as it runs: by the connection's user of this moment (none once
  // its token expired or was revoked) on the data of this moment, earlier operations included.
  connection.uid = currentUid(connection);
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
    if (sets.empty()) continue;
    Write write{std::move(sets),
                operation.action == "om" ? std::optional<FPath>(operation.path) : std::nullopt};
    if (OptionalError error = prepare(write, space(connection.ns).root, true)) {
      log("session " + connection.session + ": on-disconnect write failed: " + error->localizedDescription());
      continue;
    }
    bool granted = true;
    if (ruleSet(connection)) {
      granted = mayWrite(connection, write, now);
    } else {
      for (const Set& set : write.sets) granted = granted && rules_.canWrite(set.path, connection.uid);
    }
    if (!granted) {
      log("session " + connection.session + ": on-disconnect " + (operation.action == "o" ? "put" : "merge") +
          " at " + writeText(Value(operation.path.toString())) + " dropped: permission denied");
      continue;
    }
    if (OptionalError error = commit(connection.ns, write)) {
      log("session " + connection.session + ": on-disconnect write failed: " + error->localizedDescription());
    }
  }
}

} // namespace vod::backend
