// The local realtime database: the service behind the websocket endpoint "/.ws" that speaks the
// database wire protocol (version "5") to the app's database client.
//
// Connections. A client connects to "/.ws?v=5&ns=<namespace>[&ls=<last session>]" (the namespace
// may instead come from a host "<namespace>.db.localhost"). The service answers at once with the
// handshake {"t":"c","d":{"t":"h","d":{"ts":<server ms>,"v":"5","h":<the Host the client reached>,
// "s":<session id>}}}. Messages in both directions are JSON envelopes; a message longer than 16384
// UTF-16 units travels as a frame holding the piece count followed by the pieces, and incoming
// counted messages are reassembled the same way. A bare "0" is a keep-alive and is ignored.
//
// Requests {"t":"d","d":{"r":n,"a":action,"b":body}} and their replies {"r":n,"b":{"s":status,"d":x}}:
//   "q"  listen {"p", "q"?, "t"?, "h"?, "ch"?}: the data is pushed ("d", with "t" when tagged)
//        before the "ok" reply, unless the client's hash "h" equals the server's hash of what the
//        listen sees. Queries are evaluated here (index, start/end with keys, limits from either
//        side) and re-pushed whole whenever their window changes. Listening to the same query at
//        the same path twice on one connection is one listen (the newer tag wins).
//   "n"  unlisten {"p", "q"?, "t"?}.
//   "p"  put {"p", "d", "h"?}: with "h" the put is conditional and answers "datastale" without
//        writing when "h" differs from the hash of the data at "p".
//   "m"  merge {"p", "d": {relative path: value}}.
//   "o", "om", "oc"  on-disconnect put, merge, cancel: kept per connection and run, in order, when
//        the connection ends in any way (also when the backend stops).
//   "auth" {"cred": ID token}: verified by the backend's one ID token verifier (the account
//        service's, see IdTokens.h and AccountService.h: signature, key id, expiry, issuer,
//        audience, the account present and enabled, not revoked by a credential change). "ok" with
//        {"auth": claims, "expires": exp}; "expired_token" for an expired token; else "invalid_token".
//   "unauth", "s" (statistics): "ok".
// Each connection holds a bounded number of listens and on-disconnect operations and a bounded
// number of bytes for them, and the listens of one account (over all its connections) and of the
// whole service are bounded too (DatabaseServiceOptions); past a bound a request is refused with
// "limit_exceeded".
// Writes resolve {".sv": "timestamp"} to the server's time in milliseconds, are validated, stored
// durably (DatabaseStore.h), pushed to every listen they touch (the writer's own included: "d" or
// "m", "t" for tagged queries) and only then acknowledged: every push a request causes is queued
// before its reply.
// Pushes besides data: "c" {"p"} when a listen may no longer read its path (after "unauth", an
// expired or revoked token, new rules, or a write that changed what the rules read), "ac"
// {"s": "expired_token", "d"} when the token of a connection expires (noticed at its next request)
// and {"s": "invalid_token", "d"} when the token verifier revokes the account's earlier tokens (a
// password change or reset, a deletion: IdTokenVerifier::observeRevocations); either way the
// connection is no longer signed in.
// Access: a namespace given a rule set (setRuleSet, RuleSets.h) is judged by it alone: a listen by
// its read predicate, a put, merge or on-disconnect write by its write predicate over the whole
// tree before and after the request. Every other namespace follows the rules table. A write is
// first asked of the rules by its paths alone (DatabaseRuleSet::mayWriteAt, the table), so that a
// refused write costs no more than reading its request: its data is turned into nodes only when
// that passes. Listens are judged again after a write to their namespace, before its data is
// pushed. On-disconnect operations are judged when they are registered and again when they run,
// against the data and the connection's user of that moment; a refused one is dropped and logged.
// What a write costs beyond its own data is in proportion to the listens it can change: listens are
// kept by path, a write is pushed to those at, above or below it only, and of those the rule set
// judges again only the ones whose reading it says the change may decide
// (DatabaseRuleSet::readScopes).
// Refusals: "permission_denied" (rules, DatabaseRules.h), "limit_exceeded" (a bound above), "invalid_request"
// (a malformed body; the reply's "d" says what is wrong), "datastale", "write_failed" (the store failed;
// nothing changed), "too_big" (a request whose message is larger than maxMessageBytes; nothing of it
// is carried out). A message that is not a JSON envelope, is binary, or has no usable request number
// closes that connection with a log line (a data message with a bad "r" first gets
// {"t":"d","d":{"error": text}}), and so does a message too large whose request number does not open
// it or that passes the larger bound at which the service stops reading (after its "too_big" reply).
// Nothing a client sends stops the service or touches another connection's state.
//
// Test controls (the members after "Controls"): mint tokens, set rules, hold and release replies,
// force a status for a path, skew the clock, drop or reset or shut down a connection (by its
// session id, the handshake's "s"), count listens, read and write data directly.
//
// Threading: every member may be called from any thread; the protocol work runs under one lock, on
// the backend's network threads. What one request costs in proportion to its size (parsing its
// text, turning its data into nodes, applying them to the tree and making their stored and pushed
// texts) and the token check run outside that lock, and so does the text of a snapshot a write
// makes due (DatabaseStore.h); under it remain the judging and the store's rows.
#pragma once

#include "backend/database/DatabaseQuery.h"
#include "backend/database/DatabaseRules.h"
#include "backend/database/RuleSets.h"
#include "backend/http/WebSocketEndpoint.h"
#include "database/model/FNode.h"
#include "database/model/FPath.h"
#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vod::backend {

class DatabaseStore;
class IdTokenSigner;
class IdTokenVerifier;

struct DatabaseServiceOptions {
  std::string projectId = "vod-local"; // the audience of accepted ID tokens
  // A larger message is refused and the connection goes on: its request is answered "too_big"
  // with the bound in "d", so that a client's write that can never be taken fails instead of being
  // sent again at every connection. Once a message passes the bound, its request number is read
  // from its first few KiB and the rest is read and let go. A message whose opening does not name
  // its request closes the connection, and so does one past kTooLargeReadFactor times the bound,
  // after its "too_big" answer. A single frame larger than the endpoint's bound
  // (WebSocketBehaviour::maxMessageBytes: give it this one, or kLargestPieceBytes when that is
  // more, so that the pieces of a counted message are read) is refused by the websocket when its
  // header arrives, which closes the connection. The app's largest write (a task's three copies, a
  // comment) is a few KiB; 1 MiB leaves room for the command-line tool's imports.
  size_t maxMessageBytes = size_t{1} << 20;
  static constexpr size_t kTooLargeReadFactor = 16;
  // A piece of a counted message: 16384 UTF-16 units, at most 3 bytes of UTF-8 each.
  static constexpr size_t kLargestPieceBytes = 3 * 16384;
  // What one connection may make the service hold. A request past a bound is refused with the
  // status "limit_exceeded" (the reply's "d" names the bound) and logged once per connection and
  // bound; what the connection already holds stays as it is.
  size_t maxListensPerConnection = 1000; // distinct listens (path and query)
  // Listens of one signed-in account over all its connections, and of the whole service (each a
  // few hundred bytes and a path). A connection's listens count for the account it is signed in
  // as at the time; signing in keeps what the connection holds.
  size_t maxListensPerAccount = 10000;
  size_t maxListens = 200000;
  size_t maxOnDisconnectPerConnection = 1000; // on-disconnect put and merge operations kept
  // Bytes of on-disconnect data (as JSON text) plus listen bookkeeping (paths, query identities
  // and records).
  size_t maxHeldBytesPerConnection = size_t{8} << 20;
  // Decides which ID tokens "auth" accepts; without one every token is refused.
  std::shared_ptr<IdTokenVerifier> tokenVerifier;
};

class DatabaseService : public WebSocketService {
 public:
  using LogSink = std::function<void(const std::string& line)>;

  explicit DatabaseService(DatabaseServiceOptions options = {});
  ~DatabaseService() override;
  DatabaseService(const DatabaseService&) = delete;
  DatabaseService& operator=(const DatabaseService&) = delete;

  // Opens the store `<dataDir>/database/realtime.sqlite` and loads every namespace, and opens the ID
  // token key (IdTokens.h). REQUIRES: not open.
  OptionalError open(const std::filesystem::path& dataDir);
  // Ends every connection still known (their on-disconnect operations run) and closes the store.
  // Call after the network has stopped. Idempotent.
  void close();

  // WebSocketService.
  void didOpen(const std::shared_ptr<WebSocketPeer>& peer) override;
  void didReceive(const std::shared_ptr<WebSocketPeer>& peer, WebSocketMessage message) override;
  void didClose(const std::shared_ptr<WebSocketPeer>& peer, const std::string& error) override;

  // Where log lines go (stderr by default).
  void setLogSink(LogSink sink);

  // ---- Controls ---------------------------------------------------------------------------------

  // The token signer (after open()): the backend's ID token key, for tests that forge tokens.
  std::shared_ptr<IdTokenSigner> tokenSigner() const;
  // An ID token for `uid` valid for `lifetime` from now (server clock), or already expired when
  // `lifetime` is negative, issued by the token verifier (IdTokenVerifier::issueDeveloperToken:
  // the account is made when missing). Empty without a verifier. REQUIRES: open.
  std::string mintIdToken(const std::string& uid,
                          std::chrono::seconds lifetime = std::chrono::hours(1)) const;

  // Replaces the rules (default: authenticated only). Listens that may no longer read are revoked.
  OptionalError setRules(const std::vector<DatabaseRule>& rules);
  // Judges namespace `ns` by `rules` instead of the table (nullptr: back to the table). Listens that
  // may no longer read are revoked.
  void setRuleSet(const std::string& ns, std::shared_ptr<const DatabaseRuleSet> rules);

  // While held, replies are kept back (pushes still go out); release sends them in order.
  void holdReplies();
  void releaseReplies();

  // Every listen, write or on-disconnect request at exactly `path` (any namespace) is answered
  // with `status` and not carried out; an empty status ends this.
  void forceStatus(const std::string& path, const std::string& status);

  // Moves the server clock (handshake time, server timestamps, token expiry).
  void setClockSkew(std::chrono::milliseconds skew);
  int64_t serverTimeMillis() const;

  // Session ids of the open connections, oldest first.
  std::vector<std::string> sessions() const;
  // Waits until at least `count` connections are open.
  bool waitForSessions(size_t count, std::chrono::milliseconds timeout) const;
  // The user id a connection is authenticated as; nullopt when not (or unknown).
  std::optional<std::string> sessionUid(const std::string& session) const;
  // The "auth" and "unauth" requests a connection made, in order ("auth ok", "auth invalid_token",
  // "unauth"; the last 100); empty for an unknown session.
  std::vector<std::string> authRequests(const std::string& session) const;
  // Ends a connection without a close handshake (its on-disconnect operations run).
  bool dropConnection(const std::string& session);
  // Waits until the connection `session` has ended (true at once for an unknown session).
  bool waitForSessionEnd(const std::string& session, std::chrono::milliseconds timeout) const;
  // Sends the control message reset {"t":"r","d":host} / shutdown {"t":"s","d":reason}; a shutdown
  // then closes the connection.
  bool sendReset(const std::string& session, const std::string& host);
  bool sendShutdown(const std::string& session, const std::string& reason);

  // What the connection `session` holds: its listens, its on-disconnect operations and the bytes
  // counted against maxHeldBytesPerConnection. nullopt for an unknown session.
  struct Holding {
    size_t listens = 0;
    size_t onDisconnect = 0;
    size_t bytes = 0;
  };
  std::optional<Holding> holding(const std::string& session) const;

  // Active listens at `path` of namespace `ns` with tag `tag` (nullopt: untagged), over all
  // connections.
  size_t listenCount(const std::string& ns, const std::string& path, std::optional<int64_t> tag) const;
  // Listens judged again after writes since the service was made (each judgement counts one).
  uint64_t listenJudgements() const;

  // The data at `path` of `ns` in export form (null when there is none).
  Value read(const std::string& ns, const std::string& path) const;
  // The whole tree of `ns` (the empty node when there is none).
  FNodePtr root(const std::string& ns) const;
  // Writes `value` at `path` of `ns` as a put without rules would (server values resolved, stored,
  // pushed). Errors: invalid path or data, store failure.
  OptionalError write(const std::string& ns, const std::string& path, const Value& value);

 private:
  struct Connection;
  struct Listen;
  class RevocationObserver;
  struct Namespace;
  struct Set;
  struct Write;
  struct Reply;

  // All private members REQUIRE mutex_ held, except those that take the lock (`lock`, holding
  // mutex_ on entry and on return) and release it for a while: after that they check that the
  // connection has not ended meanwhile.
  void log(const std::string& line) const;
  int64_t nowMillis() const;
  Namespace& space(const std::string& ns);
  std::shared_ptr<Connection> findSession(const std::string& session) const;

  void sendEnvelope(Connection& connection, const Value& envelope);
  void sendText(Connection& connection, std::string text);
  // Sends pieces made by piecesOf, which may go to several connections as one copy.
  void sendPieces(Connection& connection, WebSocketPeer::Pieces pieces);
  // A message's text as the frames it is sent in: one, or a count and the pieces, each at most
  // the frame bound.
  static WebSocketPeer::Pieces piecesOf(std::string text);
  // The "d" push of `node` (the whole data at `pathText`, or a query's window of it) with `tag`.
  // The same push for the same node is made once while any connection still sends it: many
  // listeners of one large value hold one copy of it, not one each.
  WebSocketPeer::Pieces dataPush(const FNodePtr& node, const std::string& pathText,
                                 std::optional<int64_t> tag);
  void reply(Connection& connection, const Value& request, const std::string& status, Value data);
  void push(Connection& connection, const std::string& action, Dictionary body);
  void closeWithError(Connection& connection, const std::string& why);
  // Refuses `request` when `bytes` more would take the connection over its held-bytes bound.
  bool refusedOverHeldBytes(Connection& connection, const Value& request, size_t bytes);
  // Refuses `request` for the per-connection bound `bound` with "limit_exceeded" and `why`, logged
  // the first time this connection meets that bound.
  void refuseForLimit(Connection& connection, const Value& request, const std::string& bound,
                      const std::string& why);
  // Answers `request` (the request number of a message too large, of `bytes` bytes) with "too_big";
  // closes the connection when the request is not known or `close` is set.
  void refuseTooLarge(Connection& connection, const std::optional<Value>& request, size_t bytes, bool close);
  // Takes its own reference: the connection leaves connections_ here.
  void endConnection(std::shared_ptr<Connection> connection, const std::string& why);

  // REQUIRES: mutex_ not held.
  void handleText(const std::shared_ptr<Connection>& connection, const std::string& text);
  void handleRequest(const std::shared_ptr<Connection>& connection, const Value& request,
                     std::unique_lock<std::mutex>& lock);
  void checkAuthExpiry(Connection& connection);
  // Ends the connection's sign-in when its token was revoked: "ac" with `status`, then the listens
  // it may no longer read are revoked.
  void endAuth(Connection& connection, const std::string& status, const std::string& why);
  // Called by the token verifier: tokens of `uid` issued before `validSince` (seconds) are void.
  // Takes the lock.
  void didRevokeTokens(const std::string& uid, int64_t validSince);
  void revokeUnreadableListens(Connection& connection);
  // Judges again the listens of namespace `ns` whose reading `sets` (just written) may decide.
  void revokeUnreadableListens(const std::string& ns, const std::vector<Set>& sets);
  // Listens: kept by the connection under `key` and in its namespace's index, counted for its
  // account and the service. removeListen answers the connection's next listen.
  void addListen(Connection& connection, std::string key, const std::shared_ptr<Listen>& listen);
  std::map<std::string, std::shared_ptr<Listen>>::iterator
  removeListen(Connection& connection, std::map<std::string, std::shared_ptr<Listen>>::iterator found);
  // The listens of namespace `space` at `at` and below it, in no set order.
  std::vector<Listen*> listensBelow(Namespace& space, const FPath& at) const;
  // Changes the user a connection acts as, moving its listens' count to that account.
  void setUid(Connection& connection, std::optional<std::string> uid);
  // Takes the connection out of its user's signed-in connections (its uid stays).
  void forgetSignedIn(Connection& connection);
  // Refuses `request` when a new listen would pass the account's or the service's bound.
  bool refusedOverListenTotals(Connection& connection, const Value& request);
  // The rule set of the connection's namespace; nullptr when the table decides.
  const DatabaseRuleSet* ruleSet(const Connection& connection) const;
  bool mayRead(const Connection& connection, const FPath& path) const;
  // Whether the rules may grant the connection some write replacing `path`, asked before the
  // request's data is read. For the table this is the whole answer.
  bool mayWriteAt(const Connection& connection, const FPath& path) const;
  // mayWriteAt for each location a merge at `base` of `children` replaces.
  bool mayWriteChildren(const Connection& connection, const FPath& base, const Dictionary& children) const;
  // Whether the rule set of the connection's namespace grants `write` as one request at `now`. The
  // tree it judges stays in the write for commit (applied). REQUIRES: ruleSet(connection).
  bool mayWrite(Connection& connection, Write& write, int64_t now);
  // Makes what committing `write` (its sets and merge path given) needs from the tree `root`: the
  // node at its base with every set applied, the stored texts and the push text (with `texts`).
  // Needs no lock: it touches nothing of the service's. An error when a value cannot be written.
  static OptionalError prepare(Write& write, const FNodePtr& root, bool texts);
  // `root` with `write` applied: in one step when the node at its base is the one it was
  // prepared on, else set by set. The result is kept in the write and answered again, unmade, for
  // the same root.
  static FNodePtr applied(const FNodePtr& root, Write& write);

  void listen(Connection& connection, const Value& request, const Dictionary& body);
  void unlisten(Connection& connection, const Value& request, const Dictionary& body);
  void put(Connection& connection, const Value& request, const Dictionary& body,
           std::unique_lock<std::mutex>& lock);
  void merge(Connection& connection, const Value& request, const Dictionary& body,
             std::unique_lock<std::mutex>& lock);
  void onDisconnect(Connection& connection, const Value& request, const std::string& action,
                    const Dictionary& body, std::unique_lock<std::mutex>& lock);
  void auth(Connection& connection, const Value& request, const Dictionary& body,
            std::unique_lock<std::mutex>& lock);
  void noteAuthRequest(Connection& connection, std::string what);

  // Applies and stores the write (prepared with texts), then pushes to the listens it touches.
  // With `deferSnapshot`, a snapshot of the namespace the write makes due is left in the write for
  // storeSnapshot, else it is stored at once.
  OptionalError commit(const std::string& ns, Write& write, bool deferSnapshot = false);
  // Stores the snapshot a committed write made due, its text made outside the lock.
  void storeSnapshot(Write& write, std::unique_lock<std::mutex>& lock);
  void runOnDisconnect(Connection& connection);
  // The user a connection acts as now: nullopt once its token has expired.
  std::optional<std::string> currentUid(const Connection& connection) const;

  DatabaseServiceOptions options_;
  std::shared_ptr<RevocationObserver> revocationObserver_; // held weakly by the token verifier
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  LogSink logSink_;
  std::unique_ptr<DatabaseStore> store_;
  uint64_t storeGeneration_ = 0; // counts the stores opened
  std::shared_ptr<IdTokenSigner> signer_;
  DatabaseRules rules_;
  std::map<std::string, std::shared_ptr<const DatabaseRuleSet>> ruleSets_; // by namespace
  std::map<std::string, std::unique_ptr<Namespace>> namespaces_;
  std::map<uint64_t, std::shared_ptr<Connection>> connections_; // by peer id
  std::map<std::string, std::string> forcedStatus_;             // path text -> status
  std::vector<Reply> heldReplies_;
  // The last push dataPush made, while a connection sends it. Holding its node keeps the node from
  // being freed and another made at its address; it is let go when a namespace's tree changes.
  struct SharedPush {
    FNodePtr node;
    std::string pathText;
    std::optional<int64_t> tag;
    std::weak_ptr<const std::vector<std::string>> pieces;
  };
  SharedPush sharedPush_;
  bool holding_ = false;
  std::chrono::milliseconds skew_{0};
  // Per user: tokens issued before this (seconds) were revoked by the token verifier.
  std::map<std::string, int64_t> tokensValidSince_;
  // The signed-in connections by user, and the listens they hold, by user and in all.
  std::map<std::string, std::set<Connection*>> connectionsByUid_;
  std::map<std::string, size_t> listensByUid_;
  size_t listenTotal_ = 0;
  uint64_t nextListenSequence_ = 0;
  uint64_t listenJudgements_ = 0;
};

} // namespace vod::backend
