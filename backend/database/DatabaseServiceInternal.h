// Internal to the realtime database service's source files (DatabaseService*.cpp): the wire helpers
// they share and the service's private records. Include it nowhere else.
#pragma once

#include "backend/accounts/IdTokens.h"
#include "backend/database/DatabaseService.h"
#include "backend/database/DatabaseStore.h"
#include "backend/datafolder/Files.h"
#include "backend/http/Http.h"
#include "database/model/FChildrenNode.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/model/FValidation.h"
#include "platform/crypto/Crypto.h"
#include "platform/text/Json.h"
#include "platform/text/Strings.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ---- wire helpers (DatabaseServiceWire.cpp) ----
namespace vod::backend::dbwire {

inline constexpr size_t kMaxFrameUnits = 16384;
inline constexpr size_t kMaxPathBytes = 768;
inline constexpr size_t kMaxPathDepth = 32;
inline constexpr const char* kOk = "ok";
inline constexpr const char* kInvalidRequest = "invalid_request";
inline constexpr const char* kPermissionDenied = "permission_denied";
inline constexpr const char* kLimitExceeded = "limit_exceeded";
inline constexpr const char* kTooBig = "too_big";
// What is kept of a message too large to read: enough to find its request number.
inline constexpr size_t kTooLargeHeadBytes = 4096;

bool isValidNamespace(std::string_view ns);
bool isValidHost(std::string_view host);
std::map<std::string, std::string> queryParameters(std::string_view target);
std::string headerValue(const HeaderList& headers, std::string_view name);
bool isFrameCount(std::string_view text);
// The request number "r" of a data message read from the first bytes of its text alone (the rest of
// a message too large to read is not kept): nullopt unless the text opens an object whose "t" is
// "d" and then reaches a non-negative integer "r" inside its "d" before the text ends.
std::optional<Value> requestNumberAtHead(std::string_view head);
std::optional<FPath> parsePath(const Value* value, bool forWrite, std::string& why);
std::optional<Value> resolveServerValues(const Value& value, int64_t now);
std::string writeText(const Value& value);
FNodePtr nodeOf(const Value& value, const FPath& at, std::string_view caller, std::string& why);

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

} // namespace vod::backend::dbwire

namespace vod::backend {

struct DatabaseService::Set {
  FPath path;
  FNodePtr node;
};

// One write request's sets (paths absolute, values resolved) and what committing it needs, made
// before the service's lock is taken (DatabaseService::prepare).
struct DatabaseService::Write {
  std::vector<Set> sets;
  std::optional<FPath> mergeAt; // the merge's path; nullopt for a put
  // Made by prepare (empty until then: a write is built from its sets and merge path alone).
  FPath base{};          // where every set lies: the merge's path, or the put's
  FNodePtr baseBefore{}; // the node at `base` that `baseAfter` was made from
  FNodePtr baseAfter{};  // the same with every set applied
  DatabaseStore::Sets stored{};
  std::string pushText{}; // the write as sent, pushed to untagged listens at or above `base`
  // Made by applied: the namespace root it last applied the write to, and the result (a rule set
  // judges the write on it, then commit stores the same under the same lock).
  FNodePtr appliedTo{};
  FNodePtr appliedRoot{};
  // Made by commit: a snapshot this write made due, to be stored (storeSnapshot).
  std::optional<DatabaseStore::Snapshot> snapshotDue{};
};

struct DatabaseService::Listen {
  Connection* connection = nullptr; // the listen lives no longer than its connection
  uint64_t sequence = 0;            // creation order: a write's pushes go out in it
  FPath path;
  std::string pathText; // path.toString(), its key in the namespace's index
  std::string key;      // its key in the connection's listens
  DatabaseQuery query;
  std::optional<int64_t> tag;
  FNodePtr lastWindow; // what was last pushed, for queries that do not load all data
  size_t bytes = 0;    // counted against the connection's held bytes
};

struct DatabaseService::Namespace {
  using ListenIndex = std::map<std::pair<std::string, uint64_t>, Listen*>;

  // The index's entries of the listens at exactly the path whose text is `pathText`, in creation
  // order.
  std::pair<ListenIndex::const_iterator, ListenIndex::const_iterator>
  listensAt(const std::string& pathText) const {
    return {listens.lower_bound({pathText, 0}), listens.upper_bound({pathText, UINT64_MAX})};
  }

  FNodePtr root = FEmptyNode::emptyNode();
  // Every listen of the namespace, by path text and creation order: those at or below a path are
  // one range (a path's descendants are the texts that start with it and "/").
  ListenIndex listens;
};

struct DatabaseService::Connection {
  struct Operation {
    std::string action; // "o" or "om"
    FPath path;
    Value data;       // server values not yet resolved
    size_t bytes = 0; // counted against the connection's held bytes
  };

  uint64_t id = 0;
  std::shared_ptr<WebSocketPeer> peer;
  std::string ns;
  std::string session;
  std::optional<std::string> uid;
  int64_t authExpiresMillis = 0;
  int64_t authIssuedAt = 0; // the token's "iat" (seconds)
  // "auth <status>" and "unauth" for each such request, in order (bounded; for tests).
  std::vector<std::string> authRequests;
  // The counted message being reassembled: the pieces still to come, its text so far and its
  // bytes; once it is too large (DatabaseServiceOptions::maxMessageBytes), its request number in
  // place of its text.
  int framesLeft = 0;
  std::string buffer;
  size_t messageBytes = 0;
  std::optional<Value> tooLargeRequest;
  std::map<std::string, std::shared_ptr<Listen>> listens; // path text + "\n" + query identity
  std::vector<Operation> onDisconnect;
  size_t heldBytes = 0; // of listens and on-disconnect operations
  // Bounds already reported in the log for this connection ("listens", "on-disconnect", "bytes").
  std::set<std::string> limitsLogged;
  bool closing = false;
  bool ended = false;
};

struct DatabaseService::Reply {
  std::weak_ptr<Connection> connection;
  std::string text;
};

} // namespace vod::backend
