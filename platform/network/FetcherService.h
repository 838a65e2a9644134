// FetcherService: HTTP fetches that share settings, on top of Http.
//
// A service holds a user agent, a callback queue, an authorizer and a retry policy; each fetcher it
// makes sends one request with them. A fetcher with body data whose request says "GET" goes out as
// a POST; otherwise the request's method is used (so a body-less fetcher of a default request is a
// GET). Its completion is called exactly once (unless stopFetching() came first), on the service's
// callback queue as it stood when the fetch began (the main queue when none is set), or on the queue
// given to the fetcher itself, with:
//  - success (2xx): the body and no error;
//  - another status: the body and an error in kFetcherStatusDomain whose code is the status and
//    whose user info holds the body under kFetcherStatusDataKey;
//  - a transport failure (no connection, TLS refused, time-out): no body and the Http error, whose
//    code is one of the platform codes of Http.h (-1001, -1004, -1005, -1200, -999, ...);
//  - a refusal of the authorizer: no body and the authorizer's error.
// Redirects are never followed: a 3xx answer is a status like any other. TLS is verified as Http
// always does (the extra CA file of the configuration included). Errors name the URL only without
// its query (which may carry a key or a token); nothing here logs a body.
//
// Authorization: when the service has an authorizer, each attempt (the first and every retry)
// first hands a copy of the request to it and waits for its answer; the request goes out with the
// headers it set, or the fetch fails with the error it passed back.
//
// Retries (off until setRetryEnabled(true)): after a failed attempt the fetcher works out whether a
// retry is suggested (time-outs, lost or refused connections, and the statuses 408, 502, 503 and
// 504) and asks the retry block, when set, which answers through its response callback (without a
// block, the suggestion stands). A retry waits first minRetryInterval(), then twice the wait before
// it, and happens only while that wait is within maxRetryInterval(); otherwise the failure is
// final. Retries never change what the completion receives for the last attempt.
//
// Transfers: a fetcher may write a successful body to a file (setDestinationFileURL: a private
// file beside the destination, renamed onto it only on success), bound what it keeps in memory
// (setMaxResponseBytes: a larger body fails with kURLErrorDataLengthExceedsMaximum), and report
// progress on the callback queue (setReceivedProgressBlock, setDownloadProgressBlock) before its
// completion.
//
// Downloads (a GET without body) keep what arrived: when the connection is lost part-way through a
// 2xx body, the retry asks only for the rest ("Range: bytes=<held>-" with "If-Range" set to the
// response's strong ETag, else its Last-Modified; without either it starts over). A 206 that
// continues the held bytes appends to them (in memory, or to the private partial file of a
// download to a file); a 200 (the object changed) starts the body afresh; a 416, or a 206 that
// does not continue them, drops them and starts over at once (once per fetch). No byte is stored
// twice, the memory cap counts the held bytes, and the held bytes (and partial file) are dropped
// when the fetch fails for good. stopFetching() hands the resume data block, when set, opaque
// resume data holding the request and the held bytes (or the partial file's name), from which
// fetcherWithDownloadResumeData() makes a fetcher that continues the same way.
//
// Logging (setLoggingEnabled): one line per attempt and per outcome through LogSink, naming the
// comment, method, URL without query and the header names; the values of "Authorization" and
// "Cookie" headers are never written.
//
// Thread safety: every member of both classes may be called from any thread.
#pragma once

#include "platform/network/Http.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vod {

class DispatchQueue;

inline constexpr const char* kFetcherStatusDomain = "com.duzive.HTTPStatus";
inline constexpr const char* kFetcherStatusDataKey = "data";

class Fetcher;

// What a service asks before each request goes out. Implementations must be safe to call from any
// thread.
class FetcherAuthorizer {
 public:
  // Called exactly once per authorization, from any thread: nullopt lets the request go out as the
  // authorizer left it; an error fails the fetch with it.
  using Completion = std::function<void(OptionalError error)>;

  virtual ~FetcherAuthorizer() = default;
  // Sets what the request needs (headers) on `request`, then calls `completion` (possibly later, on
  // any thread). An empty `completion` asks for the headers only; nothing is called back.
  virtual void authorizeRequest(const std::shared_ptr<HttpRequest>& request, Completion completion) = 0;
  // Whether `request` already carries this authorizer's authorization.
  virtual bool isAuthorizedRequest(const HttpRequest& request) const = 0;
};

class FetcherService : public std::enable_shared_from_this<FetcherService> {
 public:
  // Answers a retry question: true retries.
  using RetryResponse = std::function<void(bool shouldRetry)>;
  // Asked after each failed attempt (on the callback queue) with the fetcher's suggestion and the
  // attempt's error; must call `response` exactly once, from any thread.
  using RetryBlock = std::function<void(bool suggestedWillRetry, const Error& error, RetryResponse response)>;

  static std::shared_ptr<FetcherService> create();
  FetcherService(const FetcherService&) = delete;
  FetcherService& operator=(const FetcherService&) = delete;

  // Sent as "User-Agent" by every fetch; standardUserAgentString() until set.
  std::string userAgent() const;
  void setUserAgent(std::string userAgent);
  // Where completions run; the main queue when null.
  std::shared_ptr<DispatchQueue> callbackQueue() const;
  void setCallbackQueue(std::shared_ptr<DispatchQueue> queue);
  // The queue completions run on: callbackQueue(), or the main queue when that is null.
  std::shared_ptr<DispatchQueue> effectiveCallbackQueue() const;

  std::shared_ptr<FetcherAuthorizer> authorizer() const;
  void setAuthorizer(std::shared_ptr<FetcherAuthorizer> authorizer);

  bool isRetryEnabled() const;
  void setRetryEnabled(bool enabled);
  RetryBlock retryBlock() const;
  void setRetryBlock(RetryBlock block);
  // The longest single wait before a retry (default 60 s); fetchers take it when they are made.
  std::chrono::duration<double> maxRetryInterval() const;
  void setMaxRetryInterval(std::chrono::duration<double> interval);
  // The wait before the first retry (default 1 s); later waits double.
  std::chrono::duration<double> minRetryInterval() const;
  void setMinRetryInterval(std::chrono::duration<double> interval);

  // A fetcher for `request` (its URL, method, headers and time-outs; the body is the fetcher's),
  // sharing this service's settings.
  std::shared_ptr<Fetcher> fetcherWithRequest(HttpRequest request);
  // A fetcher that continues what a stopped fetcher was fetching (see above); nullptr for data that
  // is not resume data.
  std::shared_ptr<Fetcher> fetcherWithDownloadResumeData(const Bytes& resumeData);
  // Lets go of resume data that will not be used: removes the partial file it names when that is
  // one of the partial files of downloads to `destination`.
  static void discardDownloadResumeData(const Bytes& resumeData, const std::filesystem::path& destination);

  // The client's own user agent: "<bundle identifier> VODFetcher/1".
  static std::string standardUserAgentString();

 private:
  FetcherService() = default;
  mutable std::mutex mutex_;
  std::string userAgent_ = standardUserAgentString();
  std::shared_ptr<DispatchQueue> callbackQueue_;
  std::shared_ptr<FetcherAuthorizer> authorizer_;
  bool retryEnabled_ = false;
  RetryBlock retryBlock_;
  std::chrono::duration<double> maxRetryInterval_{60.0};
  std::chrono::duration<double> minRetryInterval_{1.0};
};

class Fetcher : public std::enable_shared_from_this<Fetcher> {
 public:
  using Completion = std::function<void(std::optional<Bytes> body, OptionalError error)>;
  using ReceivedProgress = std::function<void(int64_t bytesReceived, int64_t totalBytesReceived)>;
  using DownloadProgress =
      std::function<void(int64_t bytesWritten, int64_t totalBytesWritten, int64_t totalBytesExpected)>;
  using ResumeDataBlock = std::function<void(const Bytes& resumeData)>;

  Fetcher(std::shared_ptr<FetcherService> service, HttpRequest request);
  ~Fetcher();
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // Turns the log lines of every fetcher on or off (off by default).
  static void setLoggingEnabled(bool enabled);
  static bool isLoggingEnabled();

  // The body to send; nullopt sends none.
  void setBodyData(std::optional<Bytes> body);
  // A label for log lines.
  void setComment(std::string comment);
  std::string comment() const;
  // The longest wait before a retry of this fetcher; the service's value until set.
  void setMaxRetryInterval(std::chrono::duration<double> interval);
  std::chrono::duration<double> maxRetryInterval() const;
  // Where this fetcher's completion, progress and retry questions run: the service's callback queue
  // as it stands when the fetch begins, unless set. REQUIRES: before the fetch begins.
  void setCallbackQueue(std::shared_ptr<DispatchQueue> queue);
  // Writes a successful body to `file` instead of memory. REQUIRES: its folder exists.
  void setDestinationFileURL(std::filesystem::path file);
  // The most bytes a body may have in memory (256 MiB unless set).
  void setMaxResponseBytes(size_t bytes);
  void setReceivedProgressBlock(ReceivedProgress block);
  void setDownloadProgressBlock(DownloadProgress block);
  void setResumeDataBlock(ResumeDataBlock block);
  // The length the response announced, 0 when it announced none (or none has arrived).
  int64_t expectedContentLength() const;
  // The number of retries made so far.
  int retryCount() const;
  // The response of the last attempt that got one.
  std::optional<HttpResponse> response() const;
  // The request as the last attempt sent it (after authorization); the fetcher's own request before.
  HttpRequest mutableRequest() const;
  std::shared_ptr<FetcherService> service() const { return service_; }

  // Starts the fetch. REQUIRES: called once.
  void beginFetchWithCompletionHandler(Completion completion);
  // Stops the fetch: the transfer is cancelled, a pending retry is dropped and the completion is
  // never called (unless it already has been). With a resume data block, first takes over what the
  // transfer held (waiting briefly for the HTTP thread). Idempotent.
  void stopFetching();
  bool isFetching() const;

 private:
  void startAttempt();
  void send(std::shared_ptr<HttpRequest> request);
  void handleResult(HttpResult result);
  void afterRetryDecision(bool retry, std::optional<Bytes> body, Error error);
  void finish(std::optional<Bytes> body, OptionalError error);
  void reportProgress(const HttpProgress& progress);
  static bool isRetrySuggested(const Error& error);
  static void discardHeld(std::optional<HttpPartialBody> held, const std::filesystem::path& destination);
  friend class FetcherService;

  const std::shared_ptr<FetcherService> service_;
  // The queue set, else the service's callback queue when the fetch began.
  std::shared_ptr<DispatchQueue> queue_;
  mutable std::mutex mutex_;
  HttpRequest request_;
  std::optional<Bytes> body_;
  std::string comment_;
  std::chrono::duration<double> maxRetryInterval_;
  std::chrono::duration<double> nextRetryWait_{0.0};
  int retryCount_ = 0;
  Completion completion_; // set while fetching
  bool stopped_ = false;
  std::shared_ptr<HttpTask> task_;
  std::optional<HttpResponse> response_;
  std::shared_ptr<HttpRequest> lastRequest_;
  std::filesystem::path destination_;
  size_t maxResponseBytes_ = size_t{256} << 20;
  ReceivedProgress receivedProgress_;
  DownloadProgress downloadProgress_;
  ResumeDataBlock resumeDataBlock_;
  int64_t expectedContentLength_ = 0;
  int64_t lastReceived_ = 0;
  // What a download holds of the body between attempts (moved into the attempt that continues it).
  std::optional<HttpPartialBody> held_;
  bool attemptResumed_ = false; // the attempt in flight asks for the rest of held bytes
  bool restartedFresh_ = false; // a continuation was refused once and the fetch started over
};

} // namespace vod
