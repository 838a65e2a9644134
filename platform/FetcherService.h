// FetcherService: HTTP fetches that share settings, on top of Http.
//
// A service holds a user agent and a callback queue; each fetcher it makes sends one request with
// them. A fetcher with body data goes out as a POST, without as a GET. Its completion is called
// exactly once, on the service's callback queue (the main queue when none is set), with:
//  - success (2xx): the body and no error;
//  - another status: the body and an error in kFetcherStatusDomain whose code is the status and
//    whose user info holds the body under kFetcherStatusDataKey;
//  - a transport failure (no connection, TLS refused, time-out): no body and the Http error.
// Redirects are never followed: a 3xx answer is a status like any other. TLS is verified as Http
// always does (the extra CA file of the configuration included). Errors name the URL only without
// its query (which carries the API key); nothing here logs a body.
//
// Thread safety: every member of both classes may be called from any thread.
#pragma once

#include "platform/Http.h"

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

class FetcherService : public std::enable_shared_from_this<FetcherService> {
 public:
  static std::shared_ptr<FetcherService> create();
  FetcherService(const FetcherService&) = delete;
  FetcherService& operator=(const FetcherService&) = delete;

  // Sent as "User-Agent" by every fetch; standardUserAgentString() until set.
  std::string userAgent() const;
  void setUserAgent(std::string userAgent);
  // Where completions run; the main queue when null.
  std::shared_ptr<DispatchQueue> callbackQueue() const;
  void setCallbackQueue(std::shared_ptr<DispatchQueue> queue);

  // A fetcher for `request` (its URL, headers and time-outs; method and body are the fetcher's).
  std::shared_ptr<Fetcher> fetcherWithRequest(HttpRequest request);

  // The client's own user agent: "<bundle identifier> VODFetcher/1".
  static std::string standardUserAgentString();

 private:
  FetcherService() = default;
  mutable std::mutex mutex_;
  std::string userAgent_ = standardUserAgentString();
  std::shared_ptr<DispatchQueue> callbackQueue_;
};

class Fetcher {
 public:
  using Completion = std::function<void(std::optional<Bytes> body, OptionalError error)>;

  Fetcher(std::shared_ptr<FetcherService> service, HttpRequest request);
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // The body to send; nullopt sends a GET.
  void setBodyData(std::optional<Bytes> body);
  // Starts the fetch. REQUIRES: called once.
  void beginFetchWithCompletionHandler(const Completion& completion);

 private:
  std::shared_ptr<FetcherService> service_;
  HttpRequest request_;
  std::optional<Bytes> body_;
};

} // namespace vod
