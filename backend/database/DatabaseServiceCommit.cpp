// The realtime database service's writes: committing sets to the store and fanning them out to
// listens, and running a connection's on-disconnect operations.
#include "backend/database/DatabaseServiceInternal.h"

namespace vod::backend {

using namespace dbwire;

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
    newRoot = newRoot->updateChild(set.path, set.node);
    stored.emplace_back(set.path, set.node);
  }
  if (OptionalError error = store_->recordWrite(ns, stored, newRoot)) return error;
  target.root = newRoot;
  // What the rules let each listen read may have changed with the data: listens are judged again
  // before any of the new data goes out.
  revokeUnreadableListens(ns);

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
  std::optional<std::string> sharedText;
  auto pushWhole = [&](Listen& listen) {
    FNodePtr newAt = newRoot->getChild(listen.path);
    if (newAt->isEqual(*oldRoot->getChild(listen.path))) return;
    Dictionary body{{"p", listen.path.toString()}, {"d", newAt->valForExport(true)}};
    if (listen.tag) body.set("t", *listen.tag);
    push(*listen.connection, "d", std::move(body));
  };

  for (const std::shared_ptr<Listen>& listenPtr : target.listens) {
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
    const FPath& writeAt = mergeAt ? *mergeAt : sets.front().path;
    if (at.contains(writeAt)) {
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
    bool granted = true;
    if (ruleSet(connection)) {
      granted = mayWrite(connection, sets, now);
    } else {
      for (const Set& set : sets) granted = granted && rules_.canWrite(set.path, connection.uid);
    }
    if (!granted) {
      log("session " + connection.session + ": on-disconnect " + (operation.action == "o" ? "put" : "merge") +
          " at " + writeText(Value(operation.path.toString())) + " dropped: permission denied");
      continue;
    }
    std::optional<FPath> mergeAt =
        operation.action == "om" ? std::optional<FPath>(operation.path) : std::nullopt;
    if (OptionalError error = commit(connection.ns, sets, mergeAt)) {
      log("session " + connection.session + ": on-disconnect write failed: " + error->localizedDescription());
    }
  }
}

} // namespace vod::backend
