// The connection lifecycle: interrupts, scheduling and back-off, token fetch, authentication,
// restoration, the request writer and reply routing. Listens, writes and pushes are in
// FPersistentConnectionTraffic.cpp.
#include "database/transport/FPersistentConnection.h"

#include "database/model/FRepoInfo.h"
#include "database/model/FUtilities.h"
#include "database/sync_types/FClock.h"
#include "database/sync_types/VODDatabaseConfig.h"
#include "database/transport/FAuthTokenProvider.h"
#include "database/transport/FDatabaseVersion.h"
#include "database/transport/VODRetryHelper.h"
#include "platform/text/NumberRange.h"
#include "platform/text/Strings.h"
#include "platform/threads/RunLoop.h"

#include <cmath>

namespace vod {
namespace {

constexpr double kMinRetryDelayAfterFailure = 1.0;
constexpr double kMaxRetryDelay = 30.0;
// The float literal is widened, so the factor is about 1.29999995, not the double nearest to 1.3.
constexpr double kRetryExponent = static_cast<double>(1.3f);
constexpr double kJitterFactor = 0.7;
// A connection that was ready for longer than this reconnects without back-off when it drops.
constexpr double kSuccessfulConnectionEstablishedDelay = 30.0;

const char* stateName(FDisconnectReason reason) {
  return reason == FDisconnectReason::DISCONNECT_REASON_SERVER_RESET ? "server_reset" : "other";
}

// A push's body with its data (null in it) put back as values, for log lines.
Value bodyWithData(const Dictionary& body, const FServerData& data) {
  Dictionary whole = body;
  whole.set("d", data.toValue());
  return Value(std::move(whole));
}

} // namespace

// What the reachability callback (on the network run loop) needs to reach the connection.
struct FPersistentConnection::ReachabilityContext {
  // Weak, so monitoring does not keep the connection alive. The queue is held strongly, so a
  // callback can still post while the connection is going away.
  std::weak_ptr<FPersistentConnection> connection;
  std::shared_ptr<DispatchQueue> queue;
};

// ---- creation and destruction ----

std::shared_ptr<FPersistentConnection> FPersistentConnection::initWithRepoInfo(
    std::shared_ptr<FRepoInfo> repoInfo, std::shared_ptr<DispatchQueue> dispatchQueue,
    std::shared_ptr<VODDatabaseConfig> config, FPersistentConnectionOptions options) {
  auto connection = std::make_shared<FPersistentConnection>(
      Private{}, std::move(repoInfo), std::move(dispatchQueue), std::move(config), std::move(options));
  // Not yet shared: nothing to close or cancel, so the reason is recorded here, off the queue, and
  // before the notifications share it (a reachability report runs on the queue at once).
  connection->interruptReasons_.insert(kInterruptReasonWaitingForOpen);
  // Needs weak_from_this(), which works only once a shared pointer owns the object, so this cannot
  // move into the constructor.
  connection->setupNotifications();
  return connection;
}

FPersistentConnection::FPersistentConnection(Private, std::shared_ptr<FRepoInfo> repoInfo,
                                             std::shared_ptr<DispatchQueue> dispatchQueue,
                                             std::shared_ptr<VODDatabaseConfig> config,
                                             FPersistentConnectionOptions options)
    : repoInfo_(std::move(repoInfo)),
      config_(config ? std::move(config) : std::make_shared<VODDatabaseConfig>("", nullptr)),
      dispatchQueue_(std::move(dispatchQueue)), options_(std::move(options)) {
  // Taken from the config at construction. A null config is replaced by one without a provider,
  // and attemptConnection() then goes on without a token.
  authTokenProvider_ = config_->authTokenProvider();
  clock_ = options_.clock ? options_.clock : std::static_pointer_cast<FClock>(FSystemClock::clock());
  retryHelper_ = VODRetryHelper::initWithDispatchQueue(dispatchQueue_, kMinRetryDelayAfterFailure,
                                                       kMaxRetryDelay, kRetryExponent, kJitterFactor);
}

FPersistentConnection::~FPersistentConnection() {
  if (foregroundObserver_) NotificationCenter::defaultCenter().removeObserver(foregroundObserver_);
  if (reachability_) {
    // Unschedules first: no callback runs once this returns.
    reachabilityRelease(reachability_);
    reachability_ = nullptr;
  }
  // Deleted only after the release above, since the callback reads this context through a raw
  // pointer.
  delete reachabilityContext_;
  if (realtime_) {
    // Closing reports back to a delegate that is going away; it only needs to stop the socket.
    realtime_->setDelegate({});
    // Moved into a local so that the task posted below can own the connection after this object is
    // gone.
    auto realtime = std::move(realtime_);
    if (realtime->state() != FConnectionState::REALTIME_STATE_DISCONNECTED) {
      auto queue = dispatchQueue_;
      // FConnection must be closed on its queue, while this destructor runs wherever the last
      // reference is dropped. The task's copy keeps the connection alive until the close has run.
      queue->async([realtime] { realtime->close(); });
    }
  }
}

// In seconds; handleTimestamp() multiplies by 1000 to compare it with the server's milliseconds.
double FPersistentConnection::now() const {
  return clock_->currentTime();
}

// ---- notifications and reachability ----

void FPersistentConnection::setupNotifications() {
  // Callbacks registered here hold weak references and do no work themselves: they post to the
  // database queue, where the connection's state may be touched.
  std::weak_ptr<FPersistentConnection> weak = weak_from_this();
  auto queue = dispatchQueue_;
  if (options_.observeForeground) {
    foregroundObserver_ = NotificationCenter::defaultCenter().addObserver(
        kForegroundNotification, nullptr, nullptr, [weak, queue](const Notification&) {
          queue->async([weak] {
            if (auto self = weak.lock()) self->enteringForeground();
          });
        });
  }
  if (!options_.monitorReachability) return;

  reachability_ = reachabilityCreateWithName("0.0.0.0");
  reachabilityContext_ = new ReachabilityContext{weak, queue};
  // Captures nothing, so that it can serve as a plain function pointer; what it needs comes
  // through `info`.
  auto callback = [](ReachabilityTarget*, ReachabilityFlags flags, void* info) {
    auto* context = static_cast<ReachabilityContext*>(info);
    std::weak_ptr<FPersistentConnection> connection = context->connection;
    context->queue->async([connection, flags] {
      if (auto self = connection.lock()) self->reachabilityChanged(flags);
    });
  };
  // The steps run in this order and stop at the first failure. The target is then released before
  // its context is deleted, and the connection goes on without reachability reports.
  if (!reachability_ || !reachabilitySetCallback(reachability_, callback, reachabilityContext_) ||
      !reachabilityScheduleWithRunLoop(reachability_, &RunLoop::network())) {
    FFLog("I-RDB034016", "Failed to set up network reachability monitoring");
    if (reachability_) reachabilityRelease(reachability_);
    reachability_ = nullptr;
    delete reachabilityContext_;
    reachabilityContext_ = nullptr;
  }
}

void FPersistentConnection::reachabilityChanged(ReachabilityFlags flags) {
  VOD_DCHECK_ON_QUEUE(dispatchQueue_);
  if (flags & kReachabilityFlagReachable) {
    FFLog("I-RDB034014", "Network became reachable. Trigger a connection attempt");
    // Failures while the network was away say nothing about the server, so the back-off is cleared
    // before scheduling.
    retryHelper_->signalSuccess();
    // In the other states an attempt or a connection already exists, and a second one must not be
    // started. Losing the network closes nothing here; the socket reports its own failure.
    if (connectionState_ == ConnectionState::Disconnected) tryScheduleReconnect();
  } else {
    FFLog("I-RDB034015", "Network is not reachable");
  }
}

void FPersistentConnection::enteringForeground() {
  VOD_DCHECK_ON_QUEUE(dispatchQueue_);
  retryHelper_->signalSuccess();
  // Time spent in the background should not leave the user waiting out a long back-off, so this
  // follows the same path as a network that became reachable.
  if (connectionState_ == ConnectionState::Disconnected) tryScheduleReconnect();
}

// ---- interrupts ----

void FPersistentConnection::open() {
  VOD_DCHECK_ON_QUEUE(dispatchQueue_);
  if (refuseInsecureHost()) return;
  // Lifts the reason inserted by initWithRepoInfo(). A second open() finds it gone, and
  // resumeForReason() returns early.
  resumeForReason(kInterruptReasonWaitingForOpen);
}

// Returns true when the host may not be contacted. The first refusal warns and interrupts the
// connection; later ones just fail the requests.
bool FPersistentConnection::refuseInsecureHost() {
  // Read afresh on each call, because a handshake or a reset can change the internal host between
  // attempts.
  std::string host = repoInfo_->internalHost();
  if (repoInfo_->secure() || isLoopbackHost(host)) return false;
  if (!refusedInsecureHost_) {
    // Without TLS the token and all data would cross the network in clear text.
    FFWarn("I-RDB034045",
           "Refusing to connect to %@ without TLS: only loopback hosts may be reached unencrypted", host);
    interruptForReason(kInterruptReasonInsecureHost);
    refusedInsecureHost_ = true;
  }
  // Runs on repeated refusals too, so that requests made after the first one also get their
  // failure.
  failRequestsForInsecureHost();
  return true;
}

void FPersistentConnection::interruptForReason(const std::string& reason) {
  VOD_DCHECK_ON_QUEUE(dispatchQueue_);
  FFLog("I-RDB034006", "Connection interrupted for: %@", reason);
  // Recorded before closing, because onDisconnect runs inside closeRealtime() and asks
  // shouldReconnect() whether to schedule again.
  interruptReasons_.insert(reason);
  if (realtime_) {
    closeRealtime();
  } else {
    // Without a connection there may be a scheduled attempt or a token fetch under way. Cancelling
    // stops the first; the disconnected state makes onTokenFetched() ignore a token from the
    // second.
    retryHelper_->cancel();
    connectionState_ = ConnectionState::Disconnected;
  }
  // The interruption was deliberate, so a later resume should not start with the back-off of
  // earlier failures.
  retryHelper_->signalSuccess();
}

void FPersistentConnection::resumeForReason(const std::string& reason) {
  VOD_DCHECK_ON_QUEUE(dispatchQueue_);
  FFLog("I-RDB034007", "Connection no longer interrupted for: %@", reason);
  // A reason that was not interrupting changes nothing: an attempt is already under way or
  // scheduled, and scheduling it again would put it off by the back-off of a failure.
  if (interruptReasons_.erase(reason) == 0) return;
  // Other reasons may still hold the connection down, so removing one is not enough to reconnect.
  if (shouldReconnect() && connectionState_ == ConnectionState::Disconnected) tryScheduleReconnect();
}

void FPersistentConnection::closeRealtime() {
  // close() reports onDisconnect synchronously, which drops realtime_.
  if (auto realtime = realtime_) {
    realtime->close();
    // A connection that was already disconnected closes without a report, so the member is cleared
    // here. The comparison spares a newer connection put in its place meanwhile.
    if (realtime_ == realtime) realtime_.reset();
  }
}

// Decides from the text alone, without a name lookup. The port is ignored: "localhost:9000" is cut
// to "localhost" and accepted.
bool FPersistentConnection::isLoopbackHost(const std::string& host) {
  std::string name = toLower(host);
  if (!name.empty() && name.front() == '[') {
    size_t close = name.find(']');
    if (close == std::string::npos) return false;
    // For "[::1]:9000" the bracket closes at index 4, so three characters are taken from index 1,
    // giving "::1".
    name = name.substr(1, close - 1);
    return name == "::1";
  }
  // Must come before the cut at the first colon, which would leave this bare form empty.
  if (name == "::1") return true;
  size_t colon = name.find(':');
  if (colon != std::string::npos) name = name.substr(0, colon);
  if (name == "localhost" || endsWith(name, ".localhost")) return true;
  // 127.0.0.0/8 as a dotted quad of decimal numbers.
  std::vector<std::string> parts = split(name, '.');
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (const std::string& part : parts) {
    if (part.empty() || part.size() > 3) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    if (std::stoi(part) > 255) return false;
  }
  return true;
}

// ---- scheduling and opening ----

void FPersistentConnection::tryScheduleReconnect() {
  // Returns before the refresh flag is taken, so a forced refresh asked for during an interruption
  // survives until the resume.
  if (!shouldReconnect()) return;
  bool forceRefresh = forceAuthTokenRefresh_;
  // The flag is good for one scheduled attempt, which carries it as an argument; otherwise each
  // later attempt would force a refresh too.
  forceAuthTokenRefresh_ = false;
  FFLog("I-RDB034008", "Scheduling connection attempt");
  std::weak_ptr<FPersistentConnection> weak = weak_from_this();
  retryHelper_->retry([weak, forceRefresh] {
    if (auto self = weak.lock()) self->attemptConnection(forceRefresh);
  });
}

void FPersistentConnection::attemptConnection(bool forceRefresh) {
  VOD_DCHECK_ON_QUEUE(dispatchQueue_);
  // Checked again here because the server may have named another host since open().
  if (refuseInsecureHost()) return;
  FFLog("I-RDB034009", "Trying to fetch auth token");
  connectionState_ = ConnectionState::GettingToken;
  // Gives this fetch a number of its own, which makes the answers to earlier fetches stale.
  uint64_t attempt = ++currentFetchTokenAttempt_;
  std::weak_ptr<FPersistentConnection> weak = weak_from_this();
  auto queue = dispatchQueue_;
  auto answer = [weak, queue, attempt](std::optional<std::string> token, OptionalError error) {
    // Holds token and error by value, since it may be moved to another thread; mutable lets it
    // move them onward.
    auto deliver = [weak, attempt, token = std::move(token), error = std::move(error)]() mutable {
      if (auto self = weak.lock()) self->onTokenFetched(attempt, std::move(token), std::move(error));
    };
    // Providers answer on the database queue; one that does not is moved there.
    if (queue->isCurrent()) {
      deliver();
    } else {
      queue->async(std::move(deliver));
    }
  };
  if (authTokenProvider_) {
    authTokenProvider_->fetchTokenForcingRefresh(forceRefresh, std::move(answer));
  } else {
    // Posted rather than called directly, so that onTokenFetched() runs after this method has
    // returned, as it does with a provider.
    queue->async([answer] { answer(std::nullopt, std::nullopt); });
  }
}

void FPersistentConnection::onTokenFetched(uint64_t attempt, std::optional<std::string> token,
                                           OptionalError error) {
  VOD_DCHECK_ON_QUEUE(dispatchQueue_);
  // If fetch 1 is still pending when fetch 2 starts, the counter is 2 and the late answer numbered
  // 1 is dropped.
  if (attempt != currentFetchTokenAttempt_) {
    FFLog("I-RDB034013", "Ignoring fetch token result, because this was not the latest attempt.");
    return;
  }
  if (error) {
    // Must precede the reschedule: left at GettingToken, the state would keep a network or
    // foreground event from starting an attempt.
    connectionState_ = ConnectionState::Disconnected;
    FFLog("I-RDB034010", "Error fetching token: %@", *error);
    tryScheduleReconnect();
    return;
  }
  // The state differs when the connection was interrupted during the fetch; opening now would undo
  // that interruption.
  if (connectionState_ == ConnectionState::GettingToken) {
    FFLog("I-RDB034011", "Successfully fetched token, opening connection");
    openNetworkConnectionWithToken(std::move(token));
  } else {
    FFLog("I-RDB034012",
          "Not opening connection after token refresh, because connection was set to disconnected.");
  }
}

void FPersistentConnection::openNetworkConnectionWithToken(std::optional<std::string> token) {
  authToken_ = std::move(token);
  // The state is set and the delegate attached before open(), so that events from the new
  // connection find both in place. The last session identifier goes along with the new connection.
  connectionState_ = ConnectionState::Connecting;
  realtime_ = FConnection::initWith(repoInfo_, dispatchQueue_, lastSessionID_, options_.socketOptions);
  realtime_->setDelegate(weak_from_this());
  realtime_->open();
}

// ---- FConnectionDelegate ----

void FPersistentConnection::onReady(FConnection& connection, const Value& timestamp,
                                    const std::string& sessionID) {
  VOD_DCHECK_ON_QUEUE(dispatchQueue_);
  // Events from a connection that has since been replaced or dropped must not touch the current
  // state. The other delegate methods make the same check.
  if (&connection != realtime_.get()) return;
  FFLog("I-RDB034003", "On ready");
  lastConnectionEstablishedTime_ = now();
  handleTimestamp(timestamp);
  if (firstConnection_) sendConnectStats();
  // Uses the token stored when the connection was opened, or a newer one from refreshAuthToken().
  // With a token, restoration waits for the reply to the auth request.
  restoreAuth();
  firstConnection_ = false;
  lastSessionID_ = sessionID;
  std::weak_ptr<FPersistentConnection> weak = weak_from_this();
  // Posted, so that the delegate hears of the connection after this handler has finished its own
  // sends and state changes.
  dispatchQueue_->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (auto delegate = self->delegate_.lock()) delegate->onConnect();
  });
}

void FPersistentConnection::onDataMessage(FConnection& connection, const Dictionary& message) {
  VOD_DCHECK_ON_QUEUE(dispatchQueue_);
  if (&connection != realtime_.get()) return;
  // The message is sorted by the first key found: "r" marks a reply, "error" a server report and
  // "a" a push. A message with none of them is ignored.
  if (const Value* number = message.find("r")) {
    // A request number is a whole number in range; the reply's body is never logged.
    std::optional<int64_t> requestNumber = exactInt64(*number);
    if (!requestNumber) {
      FFLog("I-RDB034050", "Dropping a malformed reply from the server: request number %@", *number);
      return;
    }
    auto it = requestCBHash_.find(*requestNumber);
    // Normal for a request sent without a callback, such as "unauth", and for a reply already
    // handled.
    if (it == requestCBHash_.end()) return;
    ReplyCallback callback = std::move(it->second);
    // Moved out and erased before the call, because a callback can close the connection, and
    // onDisconnect then clears this map.
    requestCBHash_.erase(it);
    const Value* body = message.find("b");
    static const Dictionary kEmpty;
    if (body && !body->isDictionary()) {
      FFLog("I-RDB034051", "Dropping a malformed reply body from the server for request %@", *requestNumber);
      // The callback still runs, with an empty body. It then sees no status, which the auth and
      // stats callbacks treat as a failure.
      body = nullptr;
    }
    callback(body ? body->asDictionary() : kEmpty);
  } else if (const Value* error = message.find("error")) {
    // The server's report of something it could not process; nothing here can act on it.
    FFWarn("I-RDB034047", "RivudizaDatabaseServerError: %@", *error);
  } else if (const Value* action = message.find("a")) {
    const Value* body = message.find("b");
    if (!action->isString() || !body || !body->isDictionary()) {
      FFLog("I-RDB034052", "Dropping a malformed push from the server: %@",
            action->isString() ? action->asString() : std::string("(no action)"));
      return;
    }
    onDataPushWithAction(action->asString(), body->asDictionary());
  }
}

void FPersistentConnection::onDataPush(FConnection& connection, const Dictionary& message,
                                       const FServerData& data) {
  VOD_DCHECK_ON_QUEUE(dispatchQueue_);
  if (&connection != realtime_.get()) return;
  // A push read by FServerDataPush: "a" is "d" or "m" and "b" a dictionary, no "r", no "error".
  const std::string& action = message.find("a")->asString();
  const Dictionary& body = message.find("b")->asDictionary();
  FFLog("I-RDB034029", "handleServerMessage: %@, %@", action, bodyWithData(body, data));
  onDataUpdatePush(action, body, &data);
}

void FPersistentConnection::onDisconnect(FConnection& connection, FDisconnectReason reason) {
  VOD_DCHECK_ON_QUEUE(dispatchQueue_);
  if (&connection != realtime_.get()) return;
  FFLog("I-RDB034004", "Got on disconnect due to %s", stateName(reason));
  // Keeps this object alive should a completion or the delegate drop its last outside reference
  // during the calls below.
  auto keepAlive = shared_from_this();
  connectionState_ = ConnectionState::Disconnected;
  realtime_.reset();
  cancelSentTransactions();
  // These callbacks are dropped without being run, since their replies can no longer come. Listens
  // and puts are sent again from their own records by restoreState().
  requestCBHash_.clear();
  unackedListensCount_ = 0;
  // No listen is waiting any more: the replies held for them are delivered now rather than after
  // some later listen reply that may never come.
  ackPuts();
  // On-disconnect requests on the wire got no answer: they go first into the queue, in the order
  // they were sent, and are sent again by the next restoration.
  if (!sentOnDisconnects_.empty()) {
    // With two requests on the wire and one queued, the new queue is the two sent ones followed by
    // the queued one.
    std::vector<FTupleOnDisconnect> requeued;
    for (auto& entry : sentOnDisconnects_) requeued.push_back(std::move(entry.second));
    sentOnDisconnects_.clear();
    for (auto& queued : onDisconnectQueue_) requeued.push_back(std::move(queued));
    onDisconnectQueue_ = std::move(requeued);
  }
  if (shouldReconnect()) {
    // Zero means the connection was never ready. Ready at 100 and lost at 131 gives 31, above 30,
    // so the back-off is cleared; lost at 130 gives exactly 30, and it stays.
    bool lastConnectionWasSuccessful =
        lastConnectionEstablishedTime_ > 0 &&
        now() - lastConnectionEstablishedTime_ > kSuccessfulConnectionEstablishedDelay;
    if (reason == FDisconnectReason::DISCONNECT_REASON_SERVER_RESET || lastConnectionWasSuccessful) {
      retryHelper_->signalSuccess();
    }
    tryScheduleReconnect();
  }
  // Cleared after the test above, so that a next attempt that fails before it is ready does not
  // count as successful because of this one.
  lastConnectionEstablishedTime_ = 0;
  if (auto delegate = delegate_.lock()) delegate->onDisconnect();
}

void FPersistentConnection::onKill(FConnection& connection, const std::string& reason) {
  VOD_DCHECK_ON_QUEUE(dispatchQueue_);
  if (&connection != realtime_.get()) return;
  FFWarn("I-RDB034005",
         "Rivudiza Database connection was forcefully killed by the server.  Will not attempt reconnect. "
         "Reason: %@",
         reason);
  // Closes the connection, and so runs onDisconnect, before returning; the close that FConnection
  // makes after this call finds nothing left to do.
  interruptForReason(kInterruptReasonServerKill);
}

// ---- authentication and restoration ----

void FPersistentConnection::refreshAuthToken(std::optional<std::string> token) {
  VOD_DCHECK_ON_QUEUE(dispatchQueue_);
  // Kept even when nothing is sent now: if a socket is still connecting, restoreAuth() uses this
  // token once it is ready. A new attempt overwrites it with the token it fetches.
  authToken_ = std::move(token);
  if (connected()) {
    if (authToken_) {
      // False, because listens and puts are already live on this connection and would otherwise be
      // sent twice.
      sendAuthAndRestoreStateAfterComplete(false);
    } else {
      sendUnauth();
    }
  }
}

void FPersistentConnection::restoreAuth() {
  FFLog("I-RDB034033", "Calling restore state");
  if (!authToken_) {
    FFLog("I-RDB034034", "Not restoring auth because token is nil");
    connectionState_ = ConnectionState::Connected;
    restoreState();
  } else {
    FFLog("I-RDB034035", "Restoring auth");
    // Stays in this state until the auth reply, so restoration does not run before the server has
    // accepted the token.
    connectionState_ = ConnectionState::Authenticating;
    sendAuthAndRestoreStateAfterComplete(true);
  }
}

void FPersistentConnection::sendAuthAndRestoreStateAfterComplete(bool restoreStateAfterComplete) {
  if (!authToken_) return;
  Dictionary body{{"cred", *authToken_}};
  std::weak_ptr<FPersistentConnection> weak = weak_from_this();
  // Marked sensitive, so neither the credential nor the reply is written to the log.
  sendAction("auth", body, true, [weak, restoreStateAfterComplete](const Dictionary& reply) {
    auto self = weak.lock();
    if (!self) return;
    self->connectionState_ = ConnectionState::Connected;
    const Value* statusValue = reply.find("s");
    const Value* reasonValue = reply.find("d");
    std::string status = statusValue && statusValue->isString() ? statusValue->asString() : std::string();
    std::string reason =
        reasonValue && reasonValue->isString() ? reasonValue->asString() : std::string("error");
    if (status != "ok") {
      // The refused token is forgotten and the next fetch is forced, so that the provider is asked
      // for a fresh one. Both must be done before the close, which schedules the reconnect.
      self->authToken_.reset();
      self->forceAuthTokenRefresh_ = true;
      if (status == "expired_token") {
        FFLog("I-RDB034017", "Authentication failed: %@ (%@)", status, reason);
      } else {
        FFWarn("I-RDB034018", "Authentication failed: %@ (%@)", status, reason);
      }
      self->closeRealtime();
    } else if (restoreStateAfterComplete) {
      self->restoreState();
    }
  });
}

void FPersistentConnection::sendUnauth() {
  // Without a callback nothing is stored for the reply, and onDataMessage() ignores it when it
  // comes.
  sendAction("unauth", Dictionary(), false, nullptr);
}

void FPersistentConnection::onAuthRevokedWithStatus(const std::string& status, const std::string& reason) {
  if (status == "expired_token") {
    FFLog("I-RDB034019", "Auth token revoked: %@ (%@)", status, reason);
  } else {
    FFWarn("I-RDB034020", "Auth token revoked: %@ (%@)", status, reason);
  }
  authToken_.reset();
  // Set before closing: onDisconnect runs inside closeRealtime() and calls tryScheduleReconnect(),
  // which reads the flag.
  forceAuthTokenRefresh_ = true;
  closeRealtime();
}

// Sends again what the server must know on a new connection, in a fixed order: listens, then puts
// by ascending key, then queued on-disconnect requests.
void FPersistentConnection::restoreState() {
  // Copies: a send may not change what is being walked, but completions run later anyway.
  std::vector<std::shared_ptr<FOutstandingQuery>> listens;
  listens.reserve(listens_.size());
  for (const auto& entry : listens_) listens.push_back(entry.second);
  for (const auto& outstanding : listens) {
    FFLog("I-RDB034036", "Restoring listen for %@", outstanding->query().description());
    sendListen(outstanding);
  }

  std::vector<uint64_t> keys;
  for (const auto& entry : outstandingPuts_) keys.push_back(entry.first); // ascending
  for (size_t i = 0; i < keys.size(); ++i) {
    // Keys were copied up front, so a put may have left the map since; such a key is skipped.
    if (outstandingPuts_.count(keys[i])) {
      FFLog("I-RDB034037", "Restoring put: %d", i);
      sendPut(keys[i]);
    } else {
      FFLog("I-RDB034038", "Restoring put: skipped nil: %d", i);
    }
  }

  std::vector<FTupleOnDisconnect> queue = std::move(onDisconnectQueue_);
  // Taken out of the member first, so requests queued during the loop go to a fresh list and do
  // not disturb the walk. The clear() is needed because a moved-from vector has unspecified
  // contents.
  onDisconnectQueue_.clear();
  for (auto& tuple : queue) {
    sendOnDisconnectAction(tuple.action, tuple.pathString, tuple.data, std::move(tuple.onComplete));
  }
}

// ---- requests ----

int64_t FPersistentConnection::sendAction(const std::string& action, const Dictionary& body, bool sensitive,
                                          ReplyCallback callback) {
  // Returns 0 and drops the callback without running it when there is no connection, so callers
  // must keep their own record of work to be sent again.
  if (!realtime_) {
    FFLog("I-RDB034048", "Not sending %@: no connection", action);
    return 0;
  }
  int64_t number = getNextRequestNumber();
  Dictionary request{{"r", number}, {"a", action}, {"b", body}};
  // Stored before sending, so that a reply or a failure during the send finds it.
  if (callback) requestCBHash_[number] = std::move(callback);
  // The connection may report a failure synchronously; the callback is then already dropped.
  auto realtime = realtime_;
  // Sent through a local copy, which keeps the connection alive if a failure inside the send
  // resets the member.
  realtime->sendRequest(request, sensitive);
  return number;
}

void FPersistentConnection::handleTimestamp(const Value& timestamp) {
  FFLog("I-RDB034041", "Handling timestamp: %@", timestamp);
  // Milliseconds since 1970, whole and within what a double holds exactly; anything else is
  // malformed and leaves the clock as it is.
  constexpr int64_t kMaxMillis = int64_t{1} << 53;
  std::optional<int64_t> millis = exactInt64(timestamp);
  if (!millis || *millis > kMaxMillis || *millis < -kMaxMillis) {
    if (!timestamp.isNull()) FFLog("I-RDB034053", "Dropping a malformed server timestamp: %@", timestamp);
    return;
  }
  // In milliseconds, positive when the server is ahead. A timestamp of 1000500 with a local clock
  // at 1000.0 seconds gives 1000500 - 1000000 = 500.
  double offset = static_cast<double>(*millis) - now() * 1000;
  if (auto delegate = delegate_.lock())
    delegate->onServerInfoUpdate(Dictionary{{"serverTimeOffset", offset}});
}

void FPersistentConnection::sendConnectStats() {
  Dictionary stats;
  if (config_->persistenceEnabled()) stats.set("persistence.ios.enabled", 1);
  std::string version = databaseSdkVersion();
  for (char& c : version) {
    // Version "4.0.3" becomes "4-0-3", giving the key "sdk.objc.4-0-3", so the version adds no
    // dots to the dotted name.
    if (c == '.') c = '-';
  }
  stats.set("sdk.objc." + version, 1);
  FFLog("I-RDB034044", "Sending first connection stats");
  sendStats(stats);
}

void FPersistentConnection::sendStats(const Dictionary& stats) {
  if (stats.empty()) {
    FFLog("I-RDB034043", "Not sending stats because stats are empty");
    return;
  }
  // Nothing depends on the statistics, so a failure is logged and not tried again.
  sendAction("s", Dictionary{{"c", stats}}, false, [](const Dictionary& reply) {
    const Value* status = reply.find("s");
    if (!status || !status->isString() || status->asString() != "ok") {
      FFLog("I-RDB034042", "Failed to send stats: %@", reply.find("d") ? *reply.find("d") : Value());
    }
  });
}

} // namespace vod
