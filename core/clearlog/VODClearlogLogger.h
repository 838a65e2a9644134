// VODClearlogLogger: the process-wide store-and-forward uploader of log events.
//
// logEvent() stamps an event and appends it at once to a file of the store under the caches
// folder ("VODClearlogLogger" / escaped account / log source / creation millisecond; see
// VODClearlogWriter.h for the record format). A file is closed once it holds more than
// maxRequestNumBytes() bytes, or when a send cycle starts. A send cycle (after the send delay,
// when the app goes to the background, or on flushWithCompletionHandler) lists every stored file
// and posts each as one `LogRequest` to serverURL(), newest file first, one at a time; a file is
// deleted only after the server answered 200. A failed post keeps the file, uses one of six
// retries and arms the next delayed send; after six failures in a row uploads stop for the life of
// the logger (only a success restores the retries). Without network the logger waits for a
// reachability change before arming the delayed send.
//
// Completion blocks of flushWithCompletionHandler run on the queue once a send cycle has sent
// every stored file, including a cycle that was already running when the flush came in.
//
// Each send cycle holds an application background task named "VODClearlogLogger.sendLogs" from its
// start until it has sent every file, a post failed, uploads cannot go on, or the task's time ran
// out, whichever comes first; the task is ended exactly once.
//
// Threading: every public function may be called from any thread. All file work, send cycles and
// post completions run on the serial queue "clearlog"; the properties are guarded.
#pragma once

#include "core/clearlog/VODClearlogRequest.h"
#include "platform/application/Application.h"
#include "platform/text/Error.h"
#include "platform/threads/NotificationCenter.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vod {

class CLRPBLogEvent;
class CLRPBLogRequest;
class DispatchQueue;
class VODClearlogAccountData;
class VODClearlogLogger;
class VODClearlogNetwork;

// The log-collection endpoint used when configuration names none.
inline constexpr const char* kVODClearlogDefaultServerURL = "https://clearlog.duzive.localhost/log";
// The notification that the app went to the background.
inline constexpr const char* kVODApplicationDidEnterBackgroundNotification =
    kApplicationDidEnterBackgroundNotification;
// The name of the background task a send cycle holds.
inline constexpr const char* kVODClearlogSendLogsTaskName = "VODClearlogLogger.sendLogs";

class VODClearlogLoggerDelegate {
 public:
  virtual ~VODClearlogLoggerDelegate() = default;
  // Called on the logger's queue at the start of every send cycle.
  virtual void clearlogLoggerWillSendLogs(VODClearlogLogger& logger) {}
};

class VODClearlogLogger : public std::enable_shared_from_this<VODClearlogLogger> {
  struct Private {};

 public:
  static constexpr int32_t kUploadRetries = 6;
  static constexpr uint64_t kMaxRequestNumBytes = 1048576;
  static constexpr int64_t kSendDelayMillis = 900000;

  struct Settings {
    // The HTTP network; nullptr uses the core's network facade.
    std::shared_ptr<VODClearlogNetwork> network;
    // The store's folder; empty uses the caches folder + "VODClearlogLogger".
    std::filesystem::path logDirectory;
    // The delay between a finished (or failed) send cycle and the next.
    int64_t sendDelayMillis = kSendDelayMillis;
    // The application whose background tasks send cycles hold; nullptr uses the shared one (none
    // inside an app extension).
    std::shared_ptr<Application> application;
  };

  // The one logger of the process, made on first use with default settings.
  static std::shared_ptr<VODClearlogLogger> sharedInstance();
  // A new logger: starts observing the background notification and arms the delayed send.
  static std::shared_ptr<VODClearlogLogger> init(Settings settings);
  static std::shared_ptr<VODClearlogLogger> init();

  VODClearlogLogger(Private, Settings settings);
  ~VODClearlogLogger();
  VODClearlogLogger(const VODClearlogLogger&) = delete;
  VODClearlogLogger& operator=(const VODClearlogLogger&) = delete;

  // Stores a copy of `event`, stamped with `event_time_ms` (now) and `event_uptime_ms` (time since
  // boot) where it has none, for `account` and `logSource`. The file work runs on the queue; a
  // failure is logged ("I-COR000017") and the event dropped.
  void logEvent(const CLRPBLogEvent& event, int32_t logSource, const std::string& account);
  // Starts a send cycle on the queue; `completion` (may be empty) runs on the queue when every
  // stored file has been sent.
  void flushWithCompletionHandler(std::function<void()> completion);
  // flushWithCompletionHandler without a block.
  void applicationDidEnterBackground();
  // Arms the delayed send again (the network's reachability changed).
  void reachabilityDidChange();

  // The request for one stored file: `serialized_log_events` holds the file's records as one byte
  // string (an incomplete last record is left out), plus the client description. nullptr when the
  // file cannot be read or holds no complete record.
  std::shared_ptr<CLRPBLogRequest> logRequestFromPath(const std::filesystem::path& path, int32_t logSource);

  // Properties (any thread).
  std::string applicationBuild() const;
  void setApplicationBuild(std::string applicationBuild);
  uint64_t maxRequestNumBytes() const { return maxRequestNumBytes_.load(); }
  void setMaxRequestNumBytes(uint64_t maxRequestNumBytes) { maxRequestNumBytes_ = maxRequestNumBytes; }
  std::optional<std::string> installIdentifier() const;
  void setInstallIdentifier(std::optional<std::string> installIdentifier);
  std::string serverURL() const;
  void setServerURL(std::string serverURL);
  std::optional<std::string> clientCookie() const;
  void setClientCookie(std::optional<std::string> clientCookie);
  int64_t fetcherCookieStorageMethod() const { return fetcherCookieStorageMethod_.load(); }
  void setFetcherCookieStorageMethod(int64_t method) { fetcherCookieStorageMethod_ = method; }
  std::shared_ptr<VODClearlogLoggerDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<VODClearlogLoggerDelegate>& delegate);
  const std::filesystem::path& logDirectory() const { return logDirectory_; }
  int64_t sendDelayMillis() const { return sendDelayMillis_.load(); }
  // Takes effect for the next delayed send that is armed.
  void setSendDelayMillis(int64_t sendDelayMillis) { sendDelayMillis_ = sendDelayMillis; }

  // The background task of the running send cycle, or kBackgroundTaskInvalid.
  BackgroundTaskIdentifier backgroundTaskId() const { return backgroundTaskId_.load(); }
  // Stores `identifier` and ends the task stored before it, if any.
  void setBackgroundTaskId(BackgroundTaskIdentifier identifier);

  // The logger's serial queue ("clearlog").
  const std::shared_ptr<DispatchQueue>& queue() const { return queue_; }
  // State read on the queue (waits for queued work before it): for tests and diagnostics.
  int32_t uploadRetriesRemaining() const;
  std::vector<VODClearlogRequest> pendingRequests() const;

  // Test support: replaces the shared instance (nullptr makes the next sharedInstance() new).
  static void setSharedInstanceForTesting(std::shared_ptr<VODClearlogLogger> logger);

 private:
  // All below run on queue_.
  VODClearlogAccountData& accountDataForAccount(const std::string& account,
                                                const std::string& escapedAccount);
  void writeLogEvent(const std::shared_ptr<CLRPBLogEvent>& event, int32_t logSource,
                     const std::string& account);
  void flushWriters();
  void updatePendingRequests();
  void sendLogsWithCompletionHandler(std::function<void()> completion);
  std::optional<VODClearlogRequest> nextPendingRequest();
  void scheduleNextSend();
  void sendNextPendingRequest();
  void postCompleted(const VODClearlogRequest& request, std::optional<int64_t> statusCode,
                     const OptionalError& error);
  void postFailed(const OptionalError& error, int64_t statusCode);
  void continueOnQueue();
  void beginBackgroundTask();

  const std::shared_ptr<DispatchQueue> queue_;
  const std::shared_ptr<VODClearlogNetwork> network_;
  const std::filesystem::path logDirectory_;
  const std::shared_ptr<Application> application_;
  std::atomic<BackgroundTaskIdentifier> backgroundTaskId_{kBackgroundTaskInvalid};

  mutable std::mutex propertiesMutex_;
  std::string applicationBuild_ = "0";
  std::optional<std::string> installIdentifier_;
  std::string serverURL_ = kVODClearlogDefaultServerURL;
  std::optional<std::string> clientCookie_;
  std::weak_ptr<VODClearlogLoggerDelegate> delegate_;
  std::atomic<uint64_t> maxRequestNumBytes_{kMaxRequestNumBytes};
  std::atomic<int64_t> fetcherCookieStorageMethod_{0};
  std::atomic<int64_t> sendDelayMillis_;

  NotificationCenter::Token backgroundObserver_ = 0;

  // Queue-confined state.
  bool sendScheduled_ = false;
  int32_t uploadRetriesRemaining_ = kUploadRetries;
  std::map<std::string, std::unique_ptr<VODClearlogAccountData>> accounts_;
  std::vector<VODClearlogRequest> pendingRequests_;
  // The file being posted, while a post is under way.
  std::optional<std::filesystem::path> uploadingPath_;
  // Blocks of flushes waiting for a cycle to send every stored file.
  std::vector<std::function<void()>> completions_;
};

// Milliseconds since the system booted, from the installed Clock; 0 when unknown.
int64_t VODClearlogUptimeMillis();

} // namespace vod
