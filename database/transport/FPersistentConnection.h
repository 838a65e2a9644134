// FPersistentConnection: the request/response layer of the database wire protocol, one per
// repository. It keeps one realtime connection (FConnection) open to the database server whenever
// nothing interrupts it, fetches the user's token before every attempt, authenticates, re-sends
// every active listen, waiting write and queued on-disconnect request after each (re)connect,
// numbers every request and routes the replies, turns server pushes into delegate calls, and
// reconnects with back-off (VODRetryHelper), on network changes and on returning to the foreground.
//
// Safety beyond the wire protocol itself:
//  - a database configured without TLS is only ever reached on a loopback host; for any other host
//    no token is fetched and no connection is opened (the connection stays interrupted for
//    "insecure_host"), and every listen, write and on-disconnect request, waiting or later, fails
//    with the status "tls_required" instead of waiting for ever;
//  - every field of a server message is type-checked; a malformed reply or push is logged and
//    dropped, a server "error" report is logged; nothing from the server raises;
//  - the token is never logged, and neither is the reply to "auth";
//  - write acknowledgements held back for unanswered listens are delivered when a disconnect ends
//    those listens' wait;
//  - an on-disconnect request sent but not answered when the connection drops is sent again after
//    the next connect (the server treats a repeat as the same request), so its completion runs.
//
// Threading: lives on the database queue given at creation. Every member, every delegate call and
// every completion runs there. REQUIRES: members are called on that queue (creation excepted).
#pragma once

#include "database/model/FAtomicNumber.h"
#include "database/model/FPath.h"
#include "database/model/FTuples.h"
#include "database/sync_types/FQuerySpec.h"
#include "database/transport/FConnection.h"
#include "database/transport/FRepoConnection.h"
#include "platform/network/Reachability.h"
#include "platform/text/Value.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/NotificationCenter.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace vod {

class FAuthTokenProvider;
class FClock;
class FRangeMerge;
class FRepoInfo;
class FSyncTreeHash;
class VODDatabaseConfig;
class VODRetryHelper;

// Completion of a listen: the server's status ("ok", "permission_denied", ...).
using FStatusCompletion = FRepoConnection::ListenCallback;

// One active listen.
class FOutstandingQuery {
 public:
  FOutstandingQuery(FQuerySpec query, std::optional<int64_t> tagId,
                    std::shared_ptr<const FSyncTreeHash> syncTreeHash, FStatusCompletion onComplete)
      : query_(std::move(query)), tagId_(tagId), syncTreeHash_(std::move(syncTreeHash)),
        onComplete_(std::move(onComplete)) {}

  const FQuerySpec& query() const { return query_; }
  const std::optional<int64_t>& tagId() const { return tagId_; }
  const std::shared_ptr<const FSyncTreeHash>& syncTreeHash() const { return syncTreeHash_; }
  const FStatusCompletion& onComplete() const { return onComplete_; }

 private:
  FQuerySpec query_;
  std::optional<int64_t> tagId_;
  std::shared_ptr<const FSyncTreeHash> syncTreeHash_;
  FStatusCompletion onComplete_;
};

// One write not yet acknowledged.
struct FOutstandingPut {
  bool sent = false;  // handed to a connection at least once
  std::string action; // "p" or "m"
  Dictionary request; // the request body
  FCompletionStatusBlock onCompleteBlock;
};

// Test seams and platform hooks; the defaults are what the app uses.
struct FPersistentConnectionOptions {
  // Watch the network (0.0.0.0) and try to connect when it becomes reachable.
  bool monitorReachability = true;
  // Reconnect at once when the app returns to the foreground.
  bool observeForeground = true;
  // Wall time for the connection's age and the server time offset; FSystemClock when null.
  std::shared_ptr<FClock> clock;
  // Time-outs of each realtime connection's websocket.
  FWebSocketConnectionOptions socketOptions;
};

class FPersistentConnection final : public FRepoConnection,
                                    public FConnectionDelegate,
                                    public std::enable_shared_from_this<FPersistentConnection> {
 public:
  enum class ConnectionState {
    Disconnected = 0,
    GettingToken = 1,
    Connecting = 2,
    Authenticating = 3,
    Connected = 4,
  };

  // Reply body of a request: "s" status, "d" data.
  using ReplyCallback = std::function<void(const Dictionary& body)>;

  static constexpr const char* kInterruptReasonWaitingForOpen = "waiting_for_open";
  static constexpr const char* kInterruptReasonServerKill = "server_kill";
  static constexpr const char* kInterruptReasonInsecureHost = "insecure_host";
  // The status of requests to a host that would be reached without TLS.
  static constexpr const char* kStatusTlsRequired = "tls_required";
  static constexpr const char* kForegroundNotification = "UIApplicationWillEnterForegroundNotification";

  // A connection that does nothing before open(). The token provider is the configuration's (none:
  // every attempt proceeds without a token). May be called on any thread.
  static std::shared_ptr<FPersistentConnection> initWithRepoInfo(std::shared_ptr<FRepoInfo> repoInfo,
                                                                 std::shared_ptr<DispatchQueue> dispatchQueue,
                                                                 std::shared_ptr<VODDatabaseConfig> config,
                                                                 FPersistentConnectionOptions options = {});
  ~FPersistentConnection() override;
  FPersistentConnection(const FPersistentConnection&) = delete;
  FPersistentConnection& operator=(const FPersistentConnection&) = delete;

  // ---- FRepoConnection ----
  void setDelegate(std::weak_ptr<FRepoConnectionDelegate> delegate) override {
    delegate_ = std::move(delegate);
  }
  // Allows connecting (removes "waiting_for_open").
  void open() override;

  // ---- listens, writes, on-disconnect requests ----
  // Records the listen (replacing one for an equal spec) and sends it when connected; otherwise the
  // next connection sends it. `onComplete` gets the server's status once.
  void listen(const FQuerySpec& query, std::optional<int64_t> tagId,
              std::shared_ptr<const FSyncTreeHash> hash, FStatusCompletion onComplete) override;
  void unlisten(const FQuerySpec& query, std::optional<int64_t> tagId) override;
  // A put at `pathString`; with `hash` a conditional put. The callback runs exactly once: with the
  // server's status and reason, "disconnect" (a conditional put in flight when the connection
  // drops) or "write_canceled" (purge).
  void putData(const Value& data, const std::string& pathString, std::optional<std::string> hash,
               FCompletionStatusBlock callback) override;
  void mergeData(const Dictionary& data, const std::string& pathString,
                 FCompletionStatusBlock callback) override;
  void onDisconnectPutData(const Value& data, const FPath& path, FCompletionStatusBlock callback) override;
  void onDisconnectMergeData(const Dictionary& data, const FPath& path,
                             FCompletionStatusBlock callback) override;
  void onDisconnectCancelPath(const FPath& path, FCompletionStatusBlock callback) override;
  // Delivers held write replies, then fails every waiting put (ascending id) and every queued
  // on-disconnect request with "write_canceled".
  void purgeOutstandingWrites() override;

  // Uses `token` for this and later connections; when connected, sends "auth" (or "unauth" for
  // nothing) at once.
  void refreshAuthToken(std::optional<std::string> token) override;

  // ---- interrupts ----
  void interruptForReason(const std::string& reason) override;
  // Reconnects when the last reason goes; a reason that was not interrupting changes nothing.
  void resumeForReason(const std::string& reason) override;

  // ---- state (for tests) ----
  ConnectionState connectionState() const { return connectionState_; }
  bool canSendWrites() const { return connectionState_ == ConnectionState::Connected; }
  bool isInterruptedForReason(const std::string& reason) const { return interruptReasons_.count(reason) > 0; }
  // One line per outstanding listen: its query's description.
  std::string dumpListens() const override;
  const std::map<uint64_t, std::shared_ptr<FOutstandingPut>>& outstandingPuts() const {
    return outstandingPuts_;
  }
  const std::vector<FTupleOnDisconnect>& onDisconnectQueue() const { return onDisconnectQueue_; }
  uint64_t unackedListensCount() const { return unackedListensCount_; }
  const std::vector<FTupleCallbackStatus>& putsToAck() const { return putsToAck_; }
  const std::shared_ptr<VODRetryHelper>& retryHelper() const { return retryHelper_; }
  const std::shared_ptr<FConnection>& realtime() const { return realtime_; }

  // ---- platform triggers (also callable by tests, on the queue) ----
  // Network reachability changed: when reachable, resets the back-off and tries to connect.
  void reachabilityChanged(ReachabilityFlags flags);
  // The app returns to the foreground: resets the back-off and tries to connect.
  void enteringForeground();

  // True for "localhost", "*.localhost", 127.0.0.0/8 and ::1 (any ":port" ignored).
  static bool isLoopbackHost(const std::string& host);

  // ---- FConnectionDelegate ----
  void onReady(FConnection& connection, const Value& timestamp, const std::string& sessionID) override;
  void onDataMessage(FConnection& connection, const Dictionary& message) override;
  void onDataPush(FConnection& connection, const Dictionary& message, const FServerData& data) override;
  void onDisconnect(FConnection& connection, FDisconnectReason reason) override;
  void onKill(FConnection& connection, const std::string& reason) override;

  struct Private {};
  FPersistentConnection(Private, std::shared_ptr<FRepoInfo> repoInfo,
                        std::shared_ptr<DispatchQueue> dispatchQueue,
                        std::shared_ptr<VODDatabaseConfig> config, FPersistentConnectionOptions options);

 private:
  struct ReachabilityContext;

  bool shouldReconnect() const { return interruptReasons_.empty(); }
  bool connected() const {
    return connectionState_ == ConnectionState::Authenticating ||
           connectionState_ == ConnectionState::Connected;
  }

  // Lifecycle.
  void setupNotifications();
  void tryScheduleReconnect();
  void attemptConnection(bool forceRefresh);
  // For a host that would be reached without TLS: refuses it once (logged, interrupted for
  // "insecure_host"), fails every waiting request and answers true.
  bool refuseInsecureHost();
  // Fails every waiting listen, write and on-disconnect request with kStatusTlsRequired.
  void failRequestsForInsecureHost();
  void onTokenFetched(uint64_t attempt, std::optional<std::string> token, OptionalError error);
  void openNetworkConnectionWithToken(std::optional<std::string> token);
  void closeRealtime();
  double now() const;

  // Authentication and restoration.
  void restoreAuth();
  void sendAuthAndRestoreStateAfterComplete(bool restoreStateAfterComplete);
  void sendUnauth();
  void onAuthRevokedWithStatus(const std::string& status, const std::string& reason);
  void restoreState();

  // Requests and replies. Returns the request number, or 0 when there is no realtime connection
  // (nothing sent, the callback dropped).
  int64_t sendAction(const std::string& action, const Dictionary& body, bool sensitive,
                     ReplyCallback callback);
  int64_t getNextRequestNumber() { return static_cast<int64_t>(requestNumber_.getAndIncrement()); }
  void handleTimestamp(const Value& timestamp);
  void sendConnectStats();
  void sendStats(const Dictionary& stats);

  // Listens, writes and pushes.
  void sendListen(const std::shared_ptr<FOutstandingQuery>& listenSpec);
  void sendUnlisten(const FPath& path, const FQueryParamsPtr& queryParams, std::optional<int64_t> tagId);
  void warnOnListenWarningsForQuery(const FQuerySpec& query, const Value* payload);
  std::vector<std::shared_ptr<FOutstandingQuery>> removeListen(const FQuerySpec& query);
  std::vector<std::shared_ptr<FOutstandingQuery>> removeAllListensAtPath(const FPath& path);
  void onListenRevoked(const FPath& path);
  void putInternal(const Value& data, const std::string& action, const std::string& pathString,
                   std::optional<std::string> hash, FCompletionStatusBlock callback);
  void sendPut(uint64_t putId);
  void queueOrSendOnDisconnect(const std::string& action, const FPath& path, const Value& data,
                               FCompletionStatusBlock callback);
  void sendOnDisconnectAction(const std::string& action, const std::string& pathString, const Value& data,
                              FCompletionStatusBlock callback);
  void cancelSentTransactions();
  void ackPuts();
  void onDataPushWithAction(const std::string& action, const Dictionary& body);
  // With `nodes` the push's data came as nodes (its "d" in `body` is null); otherwise "d" is read.
  void onDataUpdatePush(const std::string& action, const Dictionary& body,
                        const FServerData* nodes = nullptr);
  void onRangeMergePush(const Dictionary& body);

  ConnectionState connectionState_ = ConnectionState::Disconnected;
  // Set once the host was refused for want of TLS: requests then fail at once.
  bool refusedInsecureHost_ = false;
  bool firstConnection_ = true;
  double lastConnectionEstablishedTime_ = 0;
  ReachabilityTarget* reachability_ = nullptr;
  ReachabilityContext* reachabilityContext_ = nullptr;
  NotificationCenter::Token foregroundObserver_ = 0;
  bool forceAuthTokenRefresh_ = false;
  std::weak_ptr<FRepoConnectionDelegate> delegate_;
  std::shared_ptr<FConnection> realtime_;
  std::unordered_map<FQuerySpec, std::shared_ptr<FOutstandingQuery>> listens_;
  std::map<uint64_t, std::shared_ptr<FOutstandingPut>> outstandingPuts_;
  std::vector<FTupleOnDisconnect> onDisconnectQueue_;
  // On-disconnect requests on the wire, by request number, until their reply.
  std::map<int64_t, FTupleOnDisconnect> sentOnDisconnects_;
  const std::shared_ptr<FRepoInfo> repoInfo_;
  FAtomicNumber putCounter_;
  FAtomicNumber requestNumber_;
  std::unordered_map<int64_t, ReplyCallback> requestCBHash_;
  const std::shared_ptr<VODDatabaseConfig> config_;
  uint64_t unackedListensCount_ = 0;
  std::vector<FTupleCallbackStatus> putsToAck_;
  const std::shared_ptr<DispatchQueue> dispatchQueue_;
  std::optional<std::string> lastSessionID_;
  std::set<std::string> interruptReasons_;
  std::shared_ptr<VODRetryHelper> retryHelper_;
  std::shared_ptr<FAuthTokenProvider> authTokenProvider_;
  std::optional<std::string> authToken_;
  uint64_t currentFetchTokenAttempt_ = 0;
  const FPersistentConnectionOptions options_;
  std::shared_ptr<FClock> clock_;
};

} // namespace vod
