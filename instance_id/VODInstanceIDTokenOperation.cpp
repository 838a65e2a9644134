/*
 * Runs the shared life of one token request. start() refuses a cancelled operation or one without
 * check-in data, then hands over to the subclass's performTokenOperation(), for which the static
 * builders here supply the URL, headers and form items. sendRequest() posts them, and the reply
 * comes back on the session queue to the subclass's handleResponseWithData(). Replies,
 * cancellation and early refusals report through finishWithResult(), which lets only the first of
 * them through. The operation's mutex guards its result, request number, task and handlers; the
 * process-wide request counter and test timer source have locks of their own.
 */
#include "instance_id/VODInstanceIDTokenOperation.h"

#include "platform/crypto/Crypto.h"
#include "platform/network/Url.h"
#include "platform/threads/DispatchQueue.h"

namespace vod {
namespace {

std::mutex gRequestIDMutex;
uint64_t gLastRequestID = 0; // guarded by gRequestIDMutex

std::mutex gTimersMutex;
// Callers hold gTimersMutex, since the reference handed out is to the shared pointer itself. The
// heap object is never freed, so it stays valid while other statics are being destroyed.
std::shared_ptr<VODInstanceIDTimerSource>& timersForTesting() {
  static auto* timers = new std::shared_ptr<VODInstanceIDTimerSource>();
  return *timers;
}

// One serial queue serves all operations, so their replies are handled one after another and a
// slow handler delays the next reply.
std::shared_ptr<DispatchQueue> sessionQueue() {
  static auto* queue =
      new std::shared_ptr<DispatchQueue>(DispatchQueue::serial("com.duzive.iid.tokens.session"));
  return *queue;
}

} // namespace

// The items {"a", "x y"} and {"b", no value} give "a=x%20y&b". A value that is present but empty
// keeps its equals sign, as in "a=".
std::string VODInstanceIDFormBodyFromQueryItems(const VODInstanceIDQueryItems& items) {
  std::string body;
  for (const auto& [name, value] : items) {
    if (!body.empty()) body += '&';
    body += percentEncode(name, UrlCharacterSet::kUnreserved);
    if (value) body += "=" + percentEncode(*value, UrlCharacterSet::kUnreserved);
  }
  return body;
}

VODInstanceIDTokenOperation::VODInstanceIDTokenOperation(
    VODInstanceIDTokenAction action, std::optional<std::string> authorizedEntity,
    std::optional<std::string> scope, std::optional<Dictionary> options,
    std::shared_ptr<const VODInstanceIDCheckinPreferences> checkinPreferences,
    std::shared_ptr<const VODInstanceIDKeyPair> keyPair)
    : action_(action), authorizedEntity_(std::move(authorizedEntity)), scope_(std::move(scope)),
      options_(std::move(options)), checkinPreferences_(std::move(checkinPreferences)),
      keyPair_(std::move(keyPair)) {}

VODInstanceIDTokenOperation::~VODInstanceIDTokenOperation() = default;

void VODInstanceIDTokenOperation::addCompletionHandler(Completion handler) {
  // An empty std::function would throw when finishWithResult() calls it, so it is not stored.
  if (!handler) return;
  std::lock_guard lock(mutex_);
  completionHandlers_.push_back(std::move(handler));
}

VODInstanceIDTokenOperationResult VODInstanceIDTokenOperation::result() const {
  std::lock_guard lock(mutex_);
  return result_;
}

uint64_t VODInstanceIDTokenOperation::requestID() const {
  std::lock_guard lock(mutex_);
  return requestID_;
}

void VODInstanceIDTokenOperation::setRequestID(uint64_t requestID) {
  std::lock_guard lock(mutex_);
  requestID_ = requestID;
}

void VODInstanceIDTokenOperation::start() {
  // An operation cancelled while still queued has already reported from cancel();
  // finishWithResult() then ignores this second call.
  if (isCancelled()) {
    finishWithResult(VODInstanceIDTokenOperationResult::kCancelled, std::nullopt, std::nullopt);
    return;
  }
  if (!checkinPreferences_ || !checkinPreferences_->hasCheckinInfo()) {
    finishWithResult(VODInstanceIDTokenOperationResult::kError, std::nullopt,
                     VODInstanceIDError(kVODInstanceIDErrorCodeMissingCheckin));
    return;
  }
  // start() may return with the transfer still under way; the operation stays executing until
  // finishWithResult() marks it finished.
  markExecuting();
  performTokenOperation();
}

void VODInstanceIDTokenOperation::cancel() {
  Operation::cancel();
  std::shared_ptr<HttpTask> task;
  {
    std::lock_guard lock(mutex_);
    // The task is copied under the lock but cancelled outside it, because mutex_ is not recursive
    // and a callback made during the cancel could need it in finishWithResult().
    task = dataTask_;
  }
  if (task) task->cancel();
  finishWithResult(VODInstanceIDTokenOperationResult::kCancelled, std::nullopt, std::nullopt);
}

void VODInstanceIDTokenOperation::finishWithResult(VODInstanceIDTokenOperationResult result,
                                                   std::optional<std::string> token, OptionalError error) {
  std::vector<Completion> handlers;
  {
    std::lock_guard lock(mutex_);
    // A reply and a cancel() can arrive on different threads. Testing and setting reported_ under
    // one lock lets the first win; the loser returns without touching the result or the handlers.
    if (reported_ || isFinished()) return;
    reported_ = true;
    dataTask_.reset();
    result_ = result;
    // Taking the handlers out lets them run without the lock, so a handler may call result() or
    // requestID() without deadlock. result_ is set before that, so they see the final value.
    handlers.swap(completionHandlers_);
  }
  for (const Completion& handler : handlers) handler(result, token, error);
  // Comes after the loop, so the operation does not count as finished until its last handler has
  // returned.
  markFinished();
}

uint64_t VODInstanceIDTokenOperation::nextRequestID() {
  std::lock_guard lock(gRequestIDMutex);
  return ++gLastRequestID;
}

std::string
VODInstanceIDTokenOperation::HTTPAuthHeaderFromCheckin(const VODInstanceIDCheckinPreferences& checkin) {
  return "DeviceLogin " + checkin.deviceID() + ":" + checkin.secretToken();
}

HttpRequest VODInstanceIDTokenOperation::requestWithAuthHeader(const std::string& authHeader) {
  HttpRequest request;
  request.url = VODInstanceIDRegisterServer();
  request.method = "POST";
  request.resourceTimeout = std::chrono::seconds(60);
  request.headers.set("Authorization", authHeader);
  request.headers.set("app", VODInstanceIDAppIdentifier());
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  return request;
}

VODInstanceIDQueryItems VODInstanceIDTokenOperation::standardQueryItemsWithDeviceID(
    const std::optional<std::string>& deviceID, const std::optional<std::string>& scope, uint64_t requestID) {
  VODInstanceIDQueryItems items;
  // An unknown system version is sent as an empty value, whereas a missing device ID or scope
  // leaves its item out altogether.
  items.emplace_back("X-osv", VODInstanceIDOperatingSystemVersion().value_or(""));
  if (deviceID) items.emplace_back("device", *deviceID);
  if (scope) items.emplace_back("X-scope", *scope);
  items.emplace_back("plat", "2");
  items.emplace_back("app", VODInstanceIDAppIdentifier());
  items.emplace_back("app_ver", VODInstanceIDCurrentAppVersion());
  items.emplace_back("X-kid", std::to_string(requestID));
  std::optional<std::string> dcmVersion = VODInstanceIDCurrentDCMVersion();
  if (dcmVersion && !dcmVersion->empty()) items.emplace_back("X-dcm_ver", *dcmVersion);
  return items;
}

namespace {
// Standard base64 broken into lines of 64 characters, each break a carriage return and line feed.
std::string base64With64CharacterLines(const Bytes& data) {
  std::string flat = base64Encode(data);
  std::string out;
  // A break is written only before a later line, never at the end: 100 characters give 64, a break
  // and 36, while exactly 64 give one line with no break.
  for (size_t at = 0; at < flat.size(); at += 64) {
    if (at > 0) out += "\r\n";
    out += flat.substr(at, 64);
  }
  return out;
}
} // namespace

VODInstanceIDQueryItems
VODInstanceIDTokenOperation::queryItemsWithKeyPair(const VODInstanceIDKeyPair& keyPair) {
  VODInstanceIDQueryItems items;
  items.emplace_back("appid", VODInstanceIDKeyPair::appIdentityWithKeyPair(keyPair).value_or(""));
  std::string publicKey = base64With64CharacterLines(keyPair.publicKeyData());
  items.emplace_back("pub2", publicKey);
  // The signed text holds the same publicKey string that is sent as "pub2", line breaks included.
  // Changing the format of one without the other would make the signature cover different text.
  std::optional<std::string> signedText =
      VODInstanceIDConcatenateStrings(VODInstanceIDAppIdentifier(), {publicKey});
  Bytes signedBytes(signedText ? Bytes(signedText->begin(), signedText->end()) : Bytes());
  std::optional<Bytes> signature = keyPair.signatureForData(signedBytes);
  // When signing fails the other items are still returned, so the request goes out without "sig".
  if (signature && !signature->empty()) {
    items.emplace_back("sig", webSafeBase64Encode(*signature, false));
  } else {
    VOD_IID_LOG_ERROR(19000, "Failed to create signature by encrypting params %@", signedText.value_or(""));
  }
  return items;
}

void VODInstanceIDTokenOperation::sendRequest(HttpRequest request, const VODInstanceIDQueryItems& items,
                                              long logCode, const char* logFormat) {
  std::string body = VODInstanceIDFormBodyFromQueryItems(items);
  request.bodyData = std::make_shared<const Bytes>(body.begin(), body.end());
  {
    // The push-service token stays out of the log.
    VODInstanceIDQueryItems shown;
    for (const auto& item : items) {
      if (item.first != kVODInstanceIDTokenOptionsAPNSKey) shown.push_back(item);
    }
    VOD_IID_LOG_DEBUG(logCode, logFormat, request.url, VODInstanceIDQueryFromQueryItems(shown));
  }
  // The callbacks hold only a weak reference, so a pending transfer does not keep the operation
  // alive; a reply that arrives after its destruction is dropped.
  std::weak_ptr<Operation> weak = weak_from_this();
  HttpTaskOptions options;
  options.queue = sessionQueue();
  // Caps the reply body at 1 << 20 = 1,048,576 bytes.
  options.maxResponseBodyBytes = size_t{1} << 20;
  Result<std::shared_ptr<HttpTask>> task =
      Http::start(std::move(request), options, [weak](HttpResult result) {
        auto self = std::static_pointer_cast<VODInstanceIDTokenOperation>(weak.lock());
        if (!self || self->isFinished()) return;
        self->handleResponseWithData(result);
      });
  if (!task.ok()) {
    // A request that could not be started is turned into a failed result and delivered on the
    // session queue. The subclass thus handles it like a network failure, and never from inside
    // its own sendRequest() call.
    HttpResult failed;
    failed.error = task.error();
    sessionQueue()->async([weak, failed] {
      auto self = std::static_pointer_cast<VODInstanceIDTokenOperation>(weak.lock());
      if (self && !self->isFinished()) self->handleResponseWithData(failed);
    });
    return;
  }
  std::lock_guard lock(mutex_);
  dataTask_ = task.value();
}

std::atomic<int32_t>& VODInstanceIDTokenFetchOperation::retryCounter() {
  static std::atomic<int32_t> counter{0};
  return counter;
}

void VODInstanceIDTokenOperation::resetCountersForTesting() {
  {
    std::lock_guard lock(gRequestIDMutex);
    gLastRequestID = 0;
  }
  VODInstanceIDTokenFetchOperation::retryCounter() = 0;
}

void VODInstanceIDTokenOperation::setRetryTimerSourceForTesting(
    std::shared_ptr<VODInstanceIDTimerSource> timers) {
  std::lock_guard lock(gTimersMutex);
  timersForTesting() = std::move(timers);
}

std::shared_ptr<VODInstanceIDTimerSource> VODInstanceIDTokenOperation::retryTimerSource() {
  {
    std::lock_guard lock(gTimersMutex);
    // Looked up on each call, so setting a null source brings the main-queue timers back for later
    // retries.
    if (timersForTesting()) return timersForTesting();
  }
  static auto* mainTimers =
      new std::shared_ptr<VODInstanceIDTimerSource>(VODInstanceIDMainQueueTimerSource());
  return *mainTimers;
}

} // namespace vod
