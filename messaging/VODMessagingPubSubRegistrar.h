// Topic requests: VODMessagingTopicOperation is one subscribe or unsubscribe of the device's RCM
// token, an HTTPS form POST to the topic endpoint; VODMessagingPubSubRegistrar queues them (at most
// 10 run at once) and cancels them all on request.
//
// The endpoint is "<configured server URL>/iid/register" ("LocalBackendURL" of the default
// configuration, else https://localhost). The environment variable "RCM_SERVER_ENDPOINT" may name
// another endpoint, but only an https URL (verified like every request; a warning is logged while
// it is set); anything else is refused with an error log and the configured endpoint is used. Both
// are read once per process.
//
// A request ends with result 0 (success) only for a 2xx reply whose body, split at "=", starts
// with "token"; any other reply is result 1 with error code 0 of "com.duzive.rcm"; a transport
// failure is result 1 with the URL-loading error (so the pending list keeps the topic); a
// cancelled operation ends with result 2 and no error. The log line of a request shows the token
// only as a short prefix; the "Authorization" header is never logged.
//
// Thread safety: every member may be called from any thread. Completions run on the HTTP
// completion queue of the topic session (or on the caller's thread for a cancelled operation).
#pragma once

#include "core/VODInstanceIDInterop.h"
#include "platform/text/Error.h"
#include "platform/text/Value.h"
#include "platform/threads/OperationQueue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vod {

class HttpTask;

enum VODMessagingTopicAction : int64_t {
  kVODMessagingTopicActionSubscribe = 0,
  kVODMessagingTopicActionUnsubscribe = 1,
};

enum VODMessagingTopicOperationResult : int64_t {
  kVODMessagingTopicOperationResultSucceeded = 0,
  kVODMessagingTopicOperationResultError = 1,
  kVODMessagingTopicOperationResultCancelled = 2,
};

using VODMessagingTopicOperationCompletion =
    std::function<void(VODMessagingTopicOperationResult result, OptionalError error)>;

// The configuration key of the server's base URL, shared with the other services.
inline constexpr const char* kVODMessagingServerURLConfigKey = "LocalBackendURL";

// The topic endpoint of this process (see above), read on first use.
std::string VODMessagingTopicEndpoint();
// Test support: the next VODMessagingTopicEndpoint() reads the environment and configuration again.
void VODMessagingResetTopicEndpointForTesting();

// What carries a topic change to the server: the socket client's
// updateSubscriptionWithToken:topic:options:shouldDelete:handler:.
class VODMessagingSubscriptionClient {
 public:
  virtual ~VODMessagingSubscriptionClient() = default;
  virtual void updateSubscriptionWithToken(const std::string& token, const std::string& topic,
                                           const Dictionary& options, bool shouldDelete,
                                           VODMessagingTopicOperationCompletion handler) = 0;
};

class VODMessagingTopicOperation : public Operation {
 public:
  // `checkin` is the device's check-in at the time the request was queued; `options` are not sent.
  VODMessagingTopicOperation(std::string topic, VODMessagingTopicAction action, std::string token,
                             const Dictionary& options, VODInstanceIDCheckinValues checkin,
                             VODMessagingTopicOperationCompletion completion);

  void start() override;
  void cancel() override;
  bool isAsynchronous() const { return true; }

  // The request's form body (without logging it).
  std::string requestBody() const;

 private:
  void performSubscriptionChange();
  void finishWithResult(VODMessagingTopicOperationResult result, OptionalError error);

  const std::string topic_;
  const VODMessagingTopicAction action_;
  const std::string token_;
  const VODInstanceIDCheckinValues checkin_;
  std::mutex mutex_;
  bool done_ = false;                               // guarded by mutex_
  VODMessagingTopicOperationCompletion completion_; // guarded by mutex_; called once
  std::shared_ptr<HttpTask> dataTask_;              // guarded by mutex_
};

class VODMessagingPubSubRegistrar {
 public:
  static constexpr size_t kMaxConcurrentTopicOperations = 10;

  VODMessagingPubSubRegistrar();
  ~VODMessagingPubSubRegistrar(); // cancels what is still queued or running
  VODMessagingPubSubRegistrar(const VODMessagingPubSubRegistrar&) = delete;
  VODMessagingPubSubRegistrar& operator=(const VODMessagingPubSubRegistrar&) = delete;

  // Queues a request: action 1 when `shouldDelete`, else 0.
  void updateSubscriptionToTopic(const std::string& topic, const std::string& token,
                                 const Dictionary& options, bool shouldDelete,
                                 const VODInstanceIDCheckinValues& checkin,
                                 VODMessagingTopicOperationCompletion handler);
  // Cancels every queued and running request (each completes with result 2).
  void stopAllSubscriptionRequests();

 private:
  OperationQueue topicOperations_;
};

} // namespace vod
