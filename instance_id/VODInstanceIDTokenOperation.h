// One exchange with the registration endpoint ("<server>/dcm/register4"): a form-encoded HTTPS POST
// that fetches a registration token (VODInstanceIDTokenFetchOperation) or gives tokens back
// (VODInstanceIDTokenDeleteOperation), run as an operation on the token manager's serial queue.
//
// The request carries the device check-in credentials in its "Authorization" header ("DeviceLogin
// <id>:<secret>", never logged), the bundle id in "app", and a list of form items: the standard
// items, then the operation's own, then the key pair's instance ID ("appid"), public key ("pub2")
// and signature ("sig") over "<bundle id>\n<pub2>". Names and values are percent-encoded; the
// server decodes them before it checks the signature.
//
// Every operation reports exactly once to each of its completion handlers, in the order they were
// added, with (result, token, error): by reply, by cancellation (result cancelled, no error), or
// at start when the check-in is missing (error 6). A non-2xx reply is a failure (error 0), never
// read as an answer; a fetched token in neither recognised form is a failure too, so a null or
// empty token is never reported. A fetch refused with "PHONE_REGISTRATION_ERROR" is sent again
// after 1, 2, 4 ... 512 seconds (ten retries per process, counted across all fetches) and stays
// running meanwhile.
//
// Thread safety: safe for concurrent use. Handlers run on the thread that finishes the operation
// (the session's callback queue "com.duzive.iid.tokens.session", the operation queue's thread, or
// the caller of cancel()); retries are scheduled on the main queue (or the timer source a test set).
#pragma once

#include "instance_id/VODInstanceIDAuthService.h"
#include "instance_id/VODInstanceIDCheckinPreferences.h"
#include "instance_id/VODInstanceIDKeyPair.h"
#include "instance_id/VODInstanceIDUtilities.h"
#include "platform/network/Http.h"
#include "platform/threads/OperationQueue.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vod {

// Keys of the fetch options.
inline constexpr const char* kVODInstanceIDTokenOptionsAPNSKey = "apns_token";
inline constexpr const char* kVODInstanceIDTokenOptionsAPNSIsSandboxKey = "apns_sandbox";
inline constexpr const char* kVODInstanceIDTokenOptionsRivudizaAppIDKey = "dmp_app_id";

// Posted on the default center (no sender) when a fetched token says the server wants a new sync,
// or that the identity was reset.
inline constexpr const char* kVODInstanceIDTokenMismatchNotification = "com.duzive.iid.token-mismatch";
inline constexpr const char* kVODInstanceIDIdentityInvalidatedNotification =
    "com.duzive.iid.identity-invalid";

enum class VODInstanceIDTokenAction { kFetch = 0, kDelete = 1 };
enum class VODInstanceIDTokenOperationResult { kSuccess = 0, kError = 1, kCancelled = 2 };

class VODInstanceIDTokenOperation : public Operation {
 public:
  using Completion = std::function<void(VODInstanceIDTokenOperationResult result,
                                        std::optional<std::string> token, OptionalError error)>;

  VODInstanceIDTokenOperation(VODInstanceIDTokenAction action, std::optional<std::string> authorizedEntity,
                              std::optional<std::string> scope, std::optional<Dictionary> options,
                              std::shared_ptr<const VODInstanceIDCheckinPreferences> checkinPreferences,
                              std::shared_ptr<const VODInstanceIDKeyPair> keyPair);
  ~VODInstanceIDTokenOperation() override;

  // Appends a handler. REQUIRES: before the operation is queued.
  void addCompletionHandler(Completion handler);

  void start() override;
  // Cancels the request in flight and finishes with result cancelled.
  void cancel() override;
  // Reports to every handler and finishes; ignored once finished.
  void finishWithResult(VODInstanceIDTokenOperationResult result, std::optional<std::string> token,
                        OptionalError error);
  // Sends the request. REQUIRES: called by start() (or a retry) with check-in information.
  virtual void performTokenOperation() = 0;

  // The next request number, 1 for the first of the process (shared by fetches and deletes).
  static uint64_t nextRequestID();
  // "DeviceLogin <device id>:<secret>".
  static std::string HTTPAuthHeaderFromCheckin(const VODInstanceIDCheckinPreferences& checkin);
  // A POST to the registration URL with the "Authorization" and "app" headers.
  static HttpRequest requestWithAuthHeader(const std::string& authHeader);
  // "X-osv", "device", "X-scope", "plat", "app", "app_ver", "X-kid", "X-dcm_ver", in that order.
  static VODInstanceIDQueryItems standardQueryItemsWithDeviceID(const std::optional<std::string>& deviceID,
                                                                const std::optional<std::string>& scope,
                                                                uint64_t requestID);
  // "appid", "pub2" and (when signing works) "sig".
  static VODInstanceIDQueryItems queryItemsWithKeyPair(const VODInstanceIDKeyPair& keyPair);

  VODInstanceIDTokenAction action() const { return action_; }
  const std::optional<std::string>& authorizedEntity() const { return authorizedEntity_; }
  const std::optional<std::string>& scope() const { return scope_; }
  const std::optional<Dictionary>& options() const { return options_; }
  const std::shared_ptr<const VODInstanceIDCheckinPreferences>& checkinPreferences() const {
    return checkinPreferences_;
  }
  const std::shared_ptr<const VODInstanceIDKeyPair>& keyPair() const { return keyPair_; }
  VODInstanceIDTokenOperationResult result() const;
  uint64_t requestID() const;

  // Test support: retries wait on `timers` instead of the main queue (nullptr: the main queue).
  static void setRetryTimerSourceForTesting(std::shared_ptr<VODInstanceIDTimerSource> timers);
  // Test support: the request counter and the phone-registration retry counter start again at 0.
  static void resetCountersForTesting();

 protected:
  // Handles the finished transfer. REQUIRES: called once per request sent.
  virtual void handleResponseWithData(const HttpResult& result) = 0;
  // Sets the form body from `items`, logs it (without "apns_token") under `logCode` and sends it on
  // the shared session; the reply goes to handleResponse unless the operation is gone or finished.
  void sendRequest(HttpRequest request, const VODInstanceIDQueryItems& items, long logCode,
                   const char* logFormat);
  void setRequestID(uint64_t requestID);
  static std::shared_ptr<VODInstanceIDTimerSource> retryTimerSource();

 private:
  const VODInstanceIDTokenAction action_;
  const std::optional<std::string> authorizedEntity_;
  const std::optional<std::string> scope_;
  const std::optional<Dictionary> options_;
  const std::shared_ptr<const VODInstanceIDCheckinPreferences> checkinPreferences_;
  const std::shared_ptr<const VODInstanceIDKeyPair> keyPair_;

  mutable std::mutex mutex_;
  VODInstanceIDTokenOperationResult result_ = VODInstanceIDTokenOperationResult::kSuccess;
  uint64_t requestID_ = 0;
  std::shared_ptr<HttpTask> dataTask_;
  std::vector<Completion> completionHandlers_;
  bool reported_ = false;
};

class VODInstanceIDTokenFetchOperation : public VODInstanceIDTokenOperation {
 public:
  VODInstanceIDTokenFetchOperation(std::string authorizedEntity, std::string scope, Dictionary options,
                                   std::shared_ptr<const VODInstanceIDCheckinPreferences> checkinPreferences,
                                   std::shared_ptr<const VODInstanceIDKeyPair> keyPair);

  void performTokenOperation() override;

  // "key=value" lines (split at "\n", then "="; later lines win; a third "=" part is dropped).
  static Dictionary parseFetchTokenResponse(std::string_view text);
  // The token of a "token" value for request `requestID`, posting the mismatch or reset notice
  // that a "|ID|..." value carries; nullopt when the value is in neither form or the token is empty.
  static std::optional<std::string> parseToken(std::string_view text, uint64_t requestID);

 protected:
  void handleResponseWithData(const HttpResult& result) override;

 private:
  friend class VODInstanceIDTokenOperation;
  // The process-wide phone-registration retry counter.
  static std::atomic<int32_t>& retryCounter();
};

class VODInstanceIDTokenDeleteOperation : public VODInstanceIDTokenOperation {
 public:
  VODInstanceIDTokenDeleteOperation(std::string scope,
                                    std::shared_ptr<const VODInstanceIDCheckinPreferences> checkinPreferences,
                                    std::shared_ptr<const VODInstanceIDKeyPair> keyPair);

  void performTokenOperation() override;

 protected:
  void handleResponseWithData(const HttpResult& result) override;
};

// The form encoding of items: "name=value" pieces joined with "&", name and value percent-encoded
// (only A-Z a-z 0-9 - . _ ~ stay as they are); a name without value is written alone.
std::string VODInstanceIDFormBodyFromQueryItems(const VODInstanceIDQueryItems& items);

} // namespace vod
