/*
 * Checks and assembles POST and GET requests, then hands each one to a session of its own that
 * requests_ holds until the result is delivered. postURL() and getURL() both end in
 * startRequest(), where a StartDecision shared with the session's completion settles which side
 * reports the outcome. A failure before or at the start goes through handleErrorWithCode()
 * instead. The sessions, the reachability checker and this object log through the same
 * vodNetwork_log methods, which pass the line to the logger delegate or print it here. mutex_
 * guards the two delegates and the time-out, and is released before a delegate is called.
 */
#include "core/VODNetwork.h"

#include "core/VODLogger.h"
#include "core/VODNetworkURLSession.h"
#include "platform/gzip/Gzip.h"
#include "platform/network/Url.h"
#include "platform/text/Format.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/LogSink.h"

#include <cmath>

namespace vod {
namespace {

// The context text is the same for codes 1, 3 and 4, so a handler can tell these failures apart
// only by the code.
Error requestError(int64_t code) {
  return Error(kVODNetworkErrorDomain, code,
               Dictionary{{kVODNetworkErrorContext, "Failed to create network request"}});
}

std::shared_ptr<DispatchQueue> queueOrMain(const std::shared_ptr<DispatchQueue>& queue) {
  return queue ? queue : DispatchQueue::main();
}

// Coordinates a session's completion with the facade's knowledge of whether the start succeeded:
// when the start failed, the facade reports the failure itself and the session's report is dropped,
// so the caller hears of the request exactly once.
struct StartDecision {
  // Guards the three fields below, because startRequest() and the session's completion may run on
  // different threads.
  std::mutex mutex;
  bool decided = false;
  bool failed = false;
  std::function<void()> early; // a completion that arrived before the decision
};

} // namespace

const char* VODNetworkLogLevelName(VODNetworkLogLevel level) {
  // The levels are 3, 4, 6 and 7, with a gap at 5, so the name is searched for by value rather
  // than taken by index. A value such as 5 matches no entry and gives "".
  static const struct {
    VODNetworkLogLevel level;
    const char* name;
  } kNames[] = {{VODNetworkLogLevel::Error, "ERROR"},
                {VODNetworkLogLevel::Warning, "WARNING"},
                {VODNetworkLogLevel::Info, "INFO"},
                {VODNetworkLogLevel::Debug, "DEBUG"}};
  for (const auto& entry : kNames) {
    if (entry.level == level) return entry.name;
  }
  return "";
}

std::shared_ptr<VODNetwork> VODNetwork::init() {
  return initWithReachabilityHost(kVODNetworkDefaultReachabilityHost);
}

std::shared_ptr<VODNetwork> VODNetwork::initWithReachabilityHost(const std::string& host) {
  // The constructor is private, so std::make_shared cannot reach it. The shared pointer has to
  // exist before the checker is made, since the checker gets weak pointers to this object as both
  // its delegates.
  std::shared_ptr<VODNetwork> network(new VODNetwork());
  network->reachability_ = VODReachabilityChecker::initWithReachabilityDelegate(
      std::weak_ptr<VODReachabilityDelegate>(network), std::weak_ptr<VODNetworkLoggerDelegate>(network),
      host);
  // On failure the local pointer is the last owner, so the destructor runs here and stops a
  // checker that was made but did not start.
  if (!network->reachability_ || !network->reachability_->start()) return nullptr;
  network->timeoutInterval_ = kVODNetworkDefaultTimeoutInterval;
  return network;
}

VODNetwork::~VODNetwork() {
  if (reachability_) {
    // The delegate is cleared before the stop, so that a status change arriving while the checker
    // shuts down has no one to call.
    reachability_->setReachabilityDelegate({});
    reachability_->stop();
  }
}

// Turns the stored seconds into whole milliseconds: 2.5 becomes 2500. The test is written as
// !(seconds > 0) because NaN fails every comparison and is caught that way along with zero and
// negative values; infinity is caught by isfinite(). All of these fall back to 60 seconds, that is
// 60000, and so never reach llround(), which has no defined result for them.
std::chrono::milliseconds VODNetwork::requestTimeout() const {
  double seconds = timeoutInterval();
  if (!(seconds > 0) || !std::isfinite(seconds)) seconds = kVODNetworkDefaultTimeoutInterval;
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(seconds * 1000.0)));
}

std::optional<std::string> VODNetwork::postURL(const std::string& url, const Bytes& payload,
                                               std::shared_ptr<DispatchQueue> queue,
                                               bool usingBackgroundSession,
                                               CompletionHandler completionHandler) {
  if (url.empty()) {
    handleErrorWithCode(kVODNetworkErrorCodeEmptyURL, queue, completionHandler);
    return std::nullopt;
  }
  HttpRequest request;
  request.url = url;
  request.timeout = requestTimeout();

  // An empty payload is sent as an empty body, not as a gzip stream of nothing: an empty upload
  // carries no bytes at all, whatever the encoding header says.
  auto body = std::make_shared<Bytes>();
  if (!payload.empty()) {
    Result<Bytes> compressed = gzipCompress(payload);
    // A gzip stream has a header and a trailer even for little input, so an empty result counts as
    // a failure too and is reported as code 3.
    if (!compressed.ok() || compressed.value().empty()) {
      handleErrorWithCode(kVODNetworkErrorCodeCompressionFailed, queue, completionHandler);
      return std::nullopt;
    }
    *body = std::move(compressed).value();
  }
  // The length is that of the compressed body, not of `payload`, and must be read before the next
  // line moves `body` away and leaves it null.
  request.headers.set("Content-Length", std::to_string(body->size()));
  request.bodyData = std::move(body);
  request.method = "POST";
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  request.headers.set("Content-Encoding", "gzip");
  return startRequest(std::move(request), true, std::move(queue), usingBackgroundSession,
                      std::move(completionHandler));
}

std::optional<std::string> VODNetwork::getURL(const std::string& url, const HttpHeaders& headers,
                                              std::shared_ptr<DispatchQueue> queue,
                                              bool usingBackgroundSession,
                                              CompletionHandler completionHandler) {
  if (url.empty()) {
    handleErrorWithCode(kVODNetworkErrorCodeEmptyURL, queue, completionHandler);
    return std::nullopt;
  }
  HttpRequest request;
  request.url = url;
  request.timeout = requestTimeout();
  request.method = "GET";
  request.headers = headers;
  return startRequest(std::move(request), false, std::move(queue), usingBackgroundSession,
                      std::move(completionHandler));
}

std::optional<std::string> VODNetwork::startRequest(HttpRequest request, bool isPost,
                                                    std::shared_ptr<DispatchQueue> queue,
                                                    bool usingBackgroundSession,
                                                    CompletionHandler completionHandler) {
  // The session logs back through this object but holds it weakly, so a transfer still running
  // does not keep the facade alive.
  std::shared_ptr<VODNetworkURLSession> session = VODNetworkURLSession::initWithNetworkLoggerDelegate(
      std::weak_ptr<VODNetworkLoggerDelegate>(weak_from_this()));
  // Must come before the start: the session reads the flag there to decide whether a POST body is
  // sent from a file.
  session->setBackgroundNetworkEnabled(usingBackgroundSession);

  // Recorded before the transfer starts, so that a completion arriving at once finds it.
  const std::string sessionID = session->sessionID();
  requests_.setObject(session, sessionID);

  auto decision = std::make_shared<StartDecision>();
  std::weak_ptr<VODNetwork> weakSelf = weak_from_this();
  // The facade is captured weakly because requests_ owns the session and the session owns this
  // closure; a strong pointer would close that circle until the transfer ends. If the facade is
  // gone by then, the result is dropped without a call.
  auto onComplete = [weakSelf, queue, completionHandler,
                     decision](const std::optional<HttpResponse>& response, const std::optional<Bytes>& data,
                               const std::string& id, const OptionalError& error) {
    std::shared_ptr<VODNetwork> self = weakSelf.lock();
    if (!self) return;
    // From here on the facade is held strongly, so it lives until the block on the caller's queue
    // has run. Calling `deliver` only queues that block, which is why either thread may do it.
    std::function<void()> deliver = [self, queue, completionHandler, response, data, id, error] {
      queueOrMain(queue)->async([self, completionHandler, response, data, id, error] {
        // The entry goes first, so a handler that asks hasUploadInProgress() no longer counts its
        // own request.
        if (!id.empty()) self->requests_.removeObjectForKey(id);
        if (completionHandler) completionHandler(response, data, error);
      });
    };
    {
      std::lock_guard lock(decision->mutex);
      // The completion came before startRequest() knew the outcome of the start. It is parked, and
      // startRequest() either delivers it or leaves it to be dropped.
      if (!decision->decided) {
        decision->early = std::move(deliver);
        return;
      }
      if (decision->failed) return;
    }
    deliver();
  };

  std::optional<std::string> started = isPost ? session->sessionIDFromAsyncPOSTRequest(request, onComplete)
                                              : session->sessionIDFromAsyncGETRequest(request, onComplete);
  std::function<void()> early;
  {
    // From this block on, exactly one side acts: a completion that took the lock earlier is in
    // `early`, and one that takes it later sees `decided` and delivers itself, or returns if the
    // start failed.
    std::lock_guard lock(decision->mutex);
    decision->decided = true;
    decision->failed = !started;
    if (started) early = std::move(decision->early);
  }
  if (!started) {
    requests_.removeObjectForKey(sessionID);
    // The session reports a failed start too, with code 2. That report is dropped through
    // `failed`, so the caller gets code 4 from here and nothing else.
    handleErrorWithCode(kVODNetworkErrorCodeRequestFailed, queue, completionHandler);
    return std::nullopt;
  }
  // Called after the lock is released, so no code outside this function runs under it.
  if (early) early();
  if (isPost) {
    vodNetwork_logWithLevelContext(VODNetworkLogLevel::Debug, kVODNetworkMessageCodeUploadingData,
                                   "Uploading data. Host", Value(redactedUrlForLog(request.url)));
  } else {
    vodNetwork_logWithLevelContext(VODNetworkLogLevel::Debug, kVODNetworkMessageCodeDownloadingData,
                                   "Downloading data. Host", Value(redactedUrlForLog(request.url)));
  }
  return started;
}

// Counts every recorded request, so a running GET makes this true just as a POST does.
bool VODNetwork::hasUploadInProgress() const {
  return requests_.count() > 0;
}

void VODNetwork::reachability(VODReachabilityChecker&, VODReachabilityStatus status) {
  // Stored before the delegate is told, so that isNetworkConnected() already gives the new state
  // inside the callback. A status other than Wi-Fi or cellular counts as not connected.
  networkConnected_.store(status == kVODReachabilityViaWifi || status == kVODReachabilityViaCellular);
  std::shared_ptr<VODNetworkReachabilityDelegate> delegate = reachabilityDelegate().lock();
  if (delegate) delegate->reachabilityDidChange();
}

void VODNetwork::setLoggerDelegate(const std::shared_ptr<VODNetworkLoggerDelegate>& delegate) {
  if (!delegate) {
    VODLoggerLogError(
        kVODLoggerServiceAnalytics, "I-NET900002",
        "Cannot set the network logger delegate: delegate does not conform to the network logger "
        "protocol.");
    return;
  }
  std::lock_guard lock(mutex_);
  // Held weakly: once the delegate is destroyed, lock() fails in the log methods and lines go to
  // the console and the core logger again.
  loggerDelegate_ = delegate;
}

void VODNetwork::handleErrorWithCode(int64_t code, std::shared_ptr<DispatchQueue> queue,
                                     const CompletionHandler& handler) {
  Error error = requestError(code);
  vodNetwork_logWithLevel(VODNetworkLogLevel::Warning, kVODNetworkMessageCodeRequestCreationFailed,
                          "Failed to create network request. Code, error",
                          {Value(code), Value(error.description())});
  if (handler) {
    // Queued even when the caller is already on that queue, so the handler does not run inside
    // postURL() or getURL(). The error is copied into the block because this call returns first.
    queueOrMain(queue)->async([handler, error] { handler(std::nullopt, std::nullopt, error); });
  }
}

void VODNetwork::vodNetwork_logWithLevel(VODNetworkLogLevel level, int64_t messageCode,
                                         const std::optional<std::string>& message,
                                         const std::vector<Value>& contexts) {
  // A delegate takes over the line completely, debug lines included: the debug-mode filter below
  // applies only to lines printed here.
  if (auto delegate = loggerDelegate().lock()) {
    delegate->vodNetwork_logWithLevel(level, messageCode, message, contexts);
    return;
  }
  bool alwaysShown = level == VODNetworkLogLevel::Error || level == VODNetworkLogLevel::Warning ||
                     level == VODNetworkLogLevel::Info;
  if (!isDebugModeEnabled() && !alwaysShown) return;
  std::string text = !message ? "(Message was nil)" : message->empty() ? "(Message was empty)" : *message;
  std::string line = format("<%@/%@> %@", "Rivudiza/Network", VODNetworkLogLevelName(level), text);
  if (!contexts.empty()) {
    line += ": ";
    for (size_t i = 0; i < contexts.size(); ++i) {
      if (i > 0) line += ", ";
      // Null entries are kept, so the values still line up with the names in the message: "Code,
      // error" with 4 and a null prints ": 4, (nil)".
      line += contexts[i].isNull() ? std::string("(nil)") : contexts[i].description();
    }
  }
  LogSink::write(static_cast<int>(level), line);
  std::string code = format("I-NET%06ld", messageCode);
  // The finished line is passed as an argument to "%@" and not as the format itself, since it can
  // hold percent signs, for example from "%20" in a URL.
  const FormatArg args[] = {FormatArg(line)};
  VODLoggerLogWithArgs(static_cast<VODLoggerLevel>(level), kVODLoggerServiceCore, code, "%@", args, 1);
}

void VODNetwork::vodNetwork_logWithLevelContext(VODNetworkLogLevel level, int64_t messageCode,
                                                const std::optional<std::string>& message,
                                                const Value& context) {
  if (auto delegate = loggerDelegate().lock()) {
    delegate->vodNetwork_logWithLevelContext(level, messageCode, message, context);
    return;
  }
  std::vector<Value> contexts;
  // A null context means there is none, so the list stays empty and the line ends without ":
  // (nil)". A caller who wants "(nil)" printed must pass the null inside a list.
  if (!context.isNull()) contexts.push_back(context);
  vodNetwork_logWithLevel(level, messageCode, message, contexts);
}

void VODNetwork::vodNetwork_logWithLevelMessage(VODNetworkLogLevel level, int64_t messageCode,
                                                const std::optional<std::string>& message) {
  if (auto delegate = loggerDelegate().lock()) {
    delegate->vodNetwork_logWithLevelMessage(level, messageCode, message);
    return;
  }
  vodNetwork_logWithLevel(level, messageCode, message, {});
}

// Gives out a copy taken under the lock. Callers lock the weak pointer after mutex_ is free again,
// so a delegate may call the setters from its callback without waiting on itself.
std::weak_ptr<VODNetworkReachabilityDelegate> VODNetwork::reachabilityDelegate() const {
  std::lock_guard lock(mutex_);
  return reachabilityDelegate_;
}

void VODNetwork::setReachabilityDelegate(const std::shared_ptr<VODNetworkReachabilityDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  reachabilityDelegate_ = delegate;
}

std::weak_ptr<VODNetworkLoggerDelegate> VODNetwork::loggerDelegate() const {
  std::lock_guard lock(mutex_);
  return loggerDelegate_;
}

double VODNetwork::timeoutInterval() const {
  std::lock_guard lock(mutex_);
  return timeoutInterval_;
}

// Any number is stored and read back as given; requestTimeout() replaces unusable ones when a
// request is built. Requests already started keep their time-out.
void VODNetwork::setTimeoutInterval(double seconds) {
  std::lock_guard lock(mutex_);
  timeoutInterval_ = seconds;
}

void VODNetwork::handleEventsForBackgroundURLSessionID(const std::string& identifier,
                                                       std::function<void()> completion) {
  VODNetworkURLSession::handleEventsForBackgroundURLSessionID(identifier, std::move(completion));
}

} // namespace vod
