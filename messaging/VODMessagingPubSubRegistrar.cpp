/*
 * Turns a topic subscribe or unsubscribe into one queued form POST and reports its outcome at most
 * once. The registrar wraps each request in an operation; start() builds the request from the
 * cached endpoint, the form body and the check-in, and the HTTP callback judges the reply. A
 * reply, a failed start and a cancel can race, so they all go through finishWithResult, where
 * done_ under mutex_ lets the first one win. The endpoint is resolved on first use under a lock of
 * its own and then shared by the operations.
 */
#include "messaging/VODMessagingPubSubRegistrar.h"

#include "core/VODOptions.h"
#include "messaging/base/VODMessagingLogger.h"
#include "platform/network/Http.h"
#include "platform/network/Url.h"
#include "platform/stores/Bundle.h"
#include "platform/stores/ProcessInfo.h"
#include "platform/text/Strings.h"
#include "platform/threads/DispatchQueue.h"

namespace vod {
namespace {

constexpr const char* kServerEndpointVariable = "RCM_SERVER_ENDPOINT";
constexpr const char* kDefaultServerURL = "https://localhost";
constexpr const char* kTopicPath = "/iid/register";
constexpr std::chrono::seconds kResourceTimeout{60};

struct EndpointState {
  std::mutex mutex;
  std::optional<std::string> endpoint;
};

EndpointState& endpointState() {
  // Allocated once and not deleted, so a request made while static objects are being destroyed
  // still finds a live mutex.
  static auto* state = new EndpointState;
  return *state;
}

std::string configuredEndpoint() {
  std::string base = kDefaultServerURL;
  if (std::optional<Dictionary> config = VODOptions::defaultOptionsDictionary()) {
    const Value* entry = config->find(kVODMessagingServerURLConfigKey);
    if (entry && entry->isString() && !entry->asString().empty()) base = entry->asString();
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + kTopicPath;
}

std::string readEndpoint() {
  std::optional<std::string> override = ProcessInfo::environment(kServerEndpointVariable);
  // A variable that is set but empty counts as unset.
  if (!override || override->empty()) return configuredEndpoint();
  std::optional<Url> url = Url::parse(*override);
  // Topic requests carry the device's check-in secret: they go nowhere but to a verified https peer.
  if (!url || url->scheme() != "https") {
    VOD_RCM_LOG_ERROR(17004, "Ignoring %@ (%@): only an https URL is accepted; using %@",
                      kServerEndpointVariable, redactedUrlForLog(*override), configuredEndpoint());
    return configuredEndpoint();
  }
  VOD_RCM_LOG_WARNING(17005, "Topic requests go to %@ (%@ is set)", url->redacted(), kServerEndpointVariable);
  // The override is the complete endpoint: it is used as written, and kTopicPath is not appended
  // to it.
  return *override;
}

// The body with the token shown only as a prefix, for the log line.
std::string bodyForLog(const std::string& body, const std::string& encodedToken) {
  std::string shown = body;
  std::string field = "sender=" + encodedToken;
  // The match works only because requestBody() puts "sender" first and encodes the token the same
  // way as the caller did for encodedToken. A token "ab:cd" stands in the body as "ab%3Acd", so
  // the raw form would not match and the token would stay in the log line. Change the field order
  // or the encoding in both places together.
  if (shown.starts_with(field)) shown.replace(0, field.size(), "sender=" + secretPrefixForLog(encodedToken));
  return shown;
}

// One serial queue is shared by all operations, so their reply handlers run one after another.
std::shared_ptr<DispatchQueue> sessionQueue() {
  static auto* queue =
      new std::shared_ptr<DispatchQueue>(DispatchQueue::serial("com.duzive.rcm.topics.session"));
  return *queue;
}

} // namespace

std::string VODMessagingTopicEndpoint() {
  EndpointState& state = endpointState();
  // The lock is held while the endpoint is read, so concurrent first callers wait and get the same
  // value, and the log lines of readEndpoint() are written once rather than per request.
  std::lock_guard lock(state.mutex);
  if (!state.endpoint) state.endpoint = readEndpoint();
  return *state.endpoint;
}

void VODMessagingResetTopicEndpointForTesting() {
  EndpointState& state = endpointState();
  std::lock_guard lock(state.mutex);
  state.endpoint.reset();
}

// ---- VODMessagingTopicOperation

VODMessagingTopicOperation::VODMessagingTopicOperation(std::string topic, VODMessagingTopicAction action,
                                                       std::string token, const Dictionary&,
                                                       VODInstanceIDCheckinValues checkin,
                                                       VODMessagingTopicOperationCompletion completion)
    : topic_(std::move(topic)), action_(action), token_(std::move(token)), checkin_(std::move(checkin)),
      completion_(std::move(completion)) {}

void VODMessagingTopicOperation::start() {
  // An operation cancelled before its turn sends nothing. If cancel() has already delivered the
  // result, this call finds done_ set and does nothing.
  if (isCancelled()) {
    finishWithResult(kVODMessagingTopicOperationResultCancelled, std::nullopt);
    return;
  }
  // From here the operation stays executing after start() returns; only markFinished() in
  // finishWithResult ends it. A new exit path that skips finishWithResult would leave it
  // unfinished.
  markExecuting();
  performSubscriptionChange();
}

void VODMessagingTopicOperation::cancel() {
  Operation::cancel();
  std::shared_ptr<HttpTask> task;
  {
    std::lock_guard lock(mutex_);
    // The task is copied out so that it is cancelled without holding mutex_; finishWithResult
    // takes the same non-recursive mutex.
    task = dataTask_;
  }
  if (task) task->cancel();
  finishWithResult(kVODMessagingTopicOperationResultCancelled, std::nullopt);
}

std::string VODMessagingTopicOperation::requestBody() const {
  // The topic is encoded as a query allows (it is checked against the topic pattern before, so it
  // holds no "&" or "="); every other value is encoded as a form value, so none can add a field.
  std::string topic = percentEncode(topic_, UrlCharacterSet::kQuery);
  std::string bundleID = Bundle::main()->bundleIdentifier();
  Value version = Bundle::main()->objectForInfoDictionaryKey("CFBundleShortVersionString");
  std::string appVersion;
  if (version.isString()) {
    appVersion = version.asString();
  } else {
    // A missing version does not stop the request: "app_ver" is then sent empty.
    VOD_RCM_LOG_ERROR(18000, "Could not find current app version");
  }
  auto form = [](std::string_view value) { return percentEncode(value, UrlCharacterSet::kUnreserved); };
  std::string body = "sender=" + form(token_) + "&app=" + form(bundleID) +
                     "&device=" + form(checkin_.deviceID) + "&app_ver=" + form(appVersion) +
                     "&X-dcm.topic=" + topic + "&X-scope=" + topic;
  // Both actions use the same endpoint and fields; this extra field alone makes the request an
  // unsubscribe.
  if (action_ == kVODMessagingTopicActionUnsubscribe) body += "&delete=true";
  return body;
}

void VODMessagingTopicOperation::performSubscriptionChange() {
  HttpRequest request;
  request.url = VODMessagingTopicEndpoint();
  request.method = "POST";
  request.headers.set("Authorization", "DeviceLogin " + checkin_.deviceID + ":" + checkin_.secretToken);
  request.headers.set("app", Bundle::main()->bundleIdentifier());
  request.headers.set("info", checkin_.versionInfo);
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  std::string body = requestBody();
  VOD_RCM_LOG_INFO(17000, "Topic subscription request: %@",
                   bodyForLog(body, percentEncode(token_, UrlCharacterSet::kUnreserved)));
  request.bodyData = std::make_shared<const Bytes>(body.begin(), body.end());
  request.resourceTimeout = kResourceTimeout;

  HttpTaskOptions options;
  options.queue = sessionQueue();
  options.maxResponseBodyBytes = 64 * 1024;
  // The handler holds the operation weakly, so a pending request does not keep it alive, and a
  // reply for a destroyed operation is dropped. This needs the operation to be owned by a
  // shared_ptr, as updateSubscriptionToTopic makes it; otherwise the weak pointer is empty and no
  // reply is ever handled.
  std::weak_ptr<Operation> weak = weak_from_this();
  Result<std::shared_ptr<HttpTask>> task =
      Http::start(std::move(request), std::move(options), [weak](HttpResult result) {
        auto self = std::static_pointer_cast<VODMessagingTopicOperation>(weak.lock());
        if (!self) return;
        if (result.error) {
          // cancel() reports the cancelled result itself. Finishing here could win the race and
          // turn a cancel into an error.
          if (result.error->domain == kURLErrorDomain && result.error->code == kURLErrorCancelled) return;
          VOD_RCM_LOG_DEBUG(17001, "Device registration HTTP fetch error. Error Code: %ld",
                            static_cast<long>(result.error->code));
          self->finishWithResult(kVODMessagingTopicOperationResultError, result.error);
          return;
        }
        // With no response the status is 0, which fails the 2xx test below.
        int status = result.response ? result.response->statusCode : 0;
        std::string body(result.body.begin(), result.body.end());
        if (body.empty()) {
          self->finishWithResult(kVODMessagingTopicOperationResultError, VODMessagingError(0));
          return;
        }
        std::vector<std::string> parts = split(body, '=');
        // Only a 2xx reply confirms the change, whatever the body of another status says.
        if (status >= 200 && status < 300 && parts.size() >= 2 && parts[0] == "token") {
          self->finishWithResult(kVODMessagingTopicOperationResultSucceeded, std::nullopt);
          return;
        }
        VOD_RCM_LOG_DEBUG(17002, "Invalid registration request, response");
        self->finishWithResult(kVODMessagingTopicOperationResultError, VODMessagingError(0));
      });
  // The request could not be started, so the operation is finished here. This must stay ahead of
  // the lock below, because finishWithResult locks mutex_ too.
  if (!task.ok()) {
    VOD_RCM_LOG_DEBUG(17001, "Device registration HTTP fetch error. Error Code: %ld",
                      static_cast<long>(task.error().code));
    finishWithResult(kVODMessagingTopicOperationResultError, task.error());
    return;
  }
  std::lock_guard lock(mutex_);
  // The reply or a cancel may have ended the operation before this line runs. finishWithResult has
  // then already cleared dataTask_, and storing the task now would keep it until the operation is
  // destroyed.
  if (!done_) dataTask_ = task.value();
}

void VODMessagingTopicOperation::finishWithResult(VODMessagingTopicOperationResult result,
                                                  OptionalError error) {
  VODMessagingTopicOperationCompletion completion;
  {
    std::lock_guard lock(mutex_);
    // Later callers leave here, so neither the completion nor markFinished() runs twice.
    if (done_) return;
    done_ = true;
    completion = std::move(completion_);
    // A moved-from std::function has an unspecified state, so it is emptied explicitly.
    completion_ = nullptr;
    dataTask_.reset();
  }
  // Called without the lock, so a completion may call back into this operation, even cancel() it,
  // without deadlock. It runs before markFinished(), so the operation is not marked finished until
  // its completion has returned.
  if (completion) completion(result, std::move(error));
  markFinished();
}

// ---- VODMessagingPubSubRegistrar

VODMessagingPubSubRegistrar::VODMessagingPubSubRegistrar() : topicOperations_("com.duzive.rcm.topics") {
  topicOperations_.setMaxConcurrentOperationCount(kMaxConcurrentTopicOperations);
}

VODMessagingPubSubRegistrar::~VODMessagingPubSubRegistrar() {
  stopAllSubscriptionRequests();
}

void VODMessagingPubSubRegistrar::updateSubscriptionToTopic(const std::string& topic,
                                                            const std::string& token,
                                                            const Dictionary& options, bool shouldDelete,
                                                            const VODInstanceIDCheckinValues& checkin,
                                                            VODMessagingTopicOperationCompletion handler) {
  topicOperations_.addOperation(std::make_shared<VODMessagingTopicOperation>(
      topic, shouldDelete ? kVODMessagingTopicActionUnsubscribe : kVODMessagingTopicActionSubscribe, token,
      options, checkin, std::move(handler)));
}

void VODMessagingPubSubRegistrar::stopAllSubscriptionRequests() {
  topicOperations_.cancelAllOperations();
}

} // namespace vod
