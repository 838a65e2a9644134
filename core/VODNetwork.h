// VODNetwork: the small HTTP client of the SDK's uploaders.
//
// It builds requests (a gzip-compressed form body for POST, the caller's headers for GET, a
// time-out, no cache), runs each through a one-shot VODNetworkURLSession in the foreground or as a
// background transfer, keeps the requests in flight, watches the reachability of one host and
// reports results on the caller's queue. Its log lines go to the logger delegate when one is set,
// else to the console and the core logger.
//
// Every completion handler is called exactly once per request, unless this object is gone before
// the transfer ends (then never). A request that cannot be started returns nullopt and gets its
// failure through the handler.
//
// Threading: requests may be started from any thread; handlers run on the given queue (the main
// queue when null); reachability changes arrive on the main run loop. Create it with
// initWithReachabilityHost() (or init()) and hold it in a std::shared_ptr.
#pragma once

#include "core/VODMutableDictionary.h"
#include "core/VODNetworkConstants.h"
#include "core/VODReachabilityChecker.h"
#include "platform/network/Http.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vod {

class DispatchQueue;
class VODNetworkURLSession;

// The host watched by VODNetwork::init(): the local services all answer on it.
inline constexpr const char* kVODNetworkDefaultReachabilityHost = "localhost";
inline constexpr double kVODNetworkDefaultTimeoutInterval = 60.0;

class VODNetwork : public VODReachabilityDelegate,
                   public VODNetworkLoggerDelegate,
                   public std::enable_shared_from_this<VODNetwork> {
 public:
  using CompletionHandler = std::function<void(const std::optional<HttpResponse>& response,
                                               const std::optional<Bytes>& data, const OptionalError& error)>;

  // Watches kVODNetworkDefaultReachabilityHost.
  static std::shared_ptr<VODNetwork> init();
  // Nullptr when reachability monitoring cannot start (an empty host included).
  static std::shared_ptr<VODNetwork> initWithReachabilityHost(const std::string& host);
  // Clears the checker's reachability delegate and stops it.
  ~VODNetwork() override;
  VODNetwork(const VODNetwork&) = delete;
  VODNetwork& operator=(const VODNetwork&) = delete;

  // Posts the gzip of `payload`. Returns the session id, or nullopt (the handler then gets an error
  // of kVODNetworkErrorDomain: 1 empty URL, 3 compression failed, 4 request not started).
  std::optional<std::string> postURL(const std::string& url, const Bytes& payload,
                                     std::shared_ptr<DispatchQueue> queue, bool usingBackgroundSession,
                                     CompletionHandler completionHandler);
  // Gets `url` with exactly the given header fields.
  std::optional<std::string> getURL(const std::string& url, const HttpHeaders& headers,
                                    std::shared_ptr<DispatchQueue> queue, bool usingBackgroundSession,
                                    CompletionHandler completionHandler);

  // True from the moment a request is recorded (before its transfer starts) until its completion
  // has run on the caller's queue.
  bool hasUploadInProgress() const;

  // VODReachabilityDelegate.
  void reachability(VODReachabilityChecker& checker, VODReachabilityStatus status) override;

  // Stores the delegate (weakly); a null one is refused with an error line and the old one stays.
  void setLoggerDelegate(const std::shared_ptr<VODNetworkLoggerDelegate>& delegate);

  // Builds the error for `code`, logs warning 900002 and calls the handler (if any) asynchronously
  // on `queue` (the main queue when null) with (nullopt, nullopt, error).
  void handleErrorWithCode(int64_t code, std::shared_ptr<DispatchQueue> queue,
                           const CompletionHandler& handler);

  // VODNetworkLoggerDelegate: logging of this object and of its session clients and checker.
  void vodNetwork_logWithLevel(VODNetworkLogLevel level, int64_t messageCode,
                               const std::optional<std::string>& message,
                               const std::vector<Value>& contexts) override;
  void vodNetwork_logWithLevelContext(VODNetworkLogLevel level, int64_t messageCode,
                                      const std::optional<std::string>& message,
                                      const Value& context) override;
  void vodNetwork_logWithLevelMessage(VODNetworkLogLevel level, int64_t messageCode,
                                      const std::optional<std::string>& message) override;

  bool isNetworkConnected() const { return networkConnected_.load(); }
  std::weak_ptr<VODNetworkReachabilityDelegate> reachabilityDelegate() const;
  // Held weakly; null clears it.
  void setReachabilityDelegate(const std::shared_ptr<VODNetworkReachabilityDelegate>& delegate);
  std::weak_ptr<VODNetworkLoggerDelegate> loggerDelegate() const;
  bool isDebugModeEnabled() const { return debugMode_.load(); }
  void setIsDebugModeEnabled(bool enabled) { debugMode_.store(enabled); }
  double timeoutInterval() const;
  void setTimeoutInterval(double seconds);

  // Forwards to VODNetworkURLSession::handleEventsForBackgroundURLSessionID.
  static void handleEventsForBackgroundURLSessionID(const std::string& identifier,
                                                    std::function<void()> completion);

  // The checker (for tests and for owners that read its status).
  VODReachabilityChecker* reachabilityChecker() const { return reachability_.get(); }

 private:
  VODNetwork() = default;
  std::optional<std::string> startRequest(HttpRequest request, bool isPost,
                                          std::shared_ptr<DispatchQueue> queue, bool usingBackgroundSession,
                                          CompletionHandler completionHandler);
  std::chrono::milliseconds requestTimeout() const;

  std::unique_ptr<VODReachabilityChecker> reachability_;
  VODMutableDictionary<std::shared_ptr<VODNetworkURLSession>> requests_;
  std::atomic<bool> networkConnected_{false};
  std::atomic<bool> debugMode_{false};
  mutable std::mutex mutex_;
  std::weak_ptr<VODNetworkReachabilityDelegate> reachabilityDelegate_;
  std::weak_ptr<VODNetworkLoggerDelegate> loggerDelegate_;
  double timeoutInterval_ = kVODNetworkDefaultTimeoutInterval;
};

} // namespace vod
