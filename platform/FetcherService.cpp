/*
 * Sends single HTTP requests with settings held by a shared service. The service makes a Fetcher
 * that keeps it alive; the user agent and callback queue are read from it when the fetch begins,
 * so changes made before then still count. The outcome reaches the completion as a body, an error
 * or both.
 */
#include "platform/FetcherService.h"

#include "platform/Bundle.h"
#include "platform/DispatchQueue.h"
#include "platform/Url.h"

namespace vod {

std::shared_ptr<FetcherService> FetcherService::create() {
  return std::shared_ptr<FetcherService>(new FetcherService());
}

std::string FetcherService::standardUserAgentString() {
  std::string identifier = Bundle::main()->bundleIdentifier();
  return (identifier.empty() ? std::string("vod") : identifier) + " VODFetcher/1";
}

std::string FetcherService::userAgent() const {
  std::lock_guard lock(mutex_);
  return userAgent_;
}

void FetcherService::setUserAgent(std::string userAgent) {
  std::lock_guard lock(mutex_);
  userAgent_ = std::move(userAgent);
}

std::shared_ptr<DispatchQueue> FetcherService::callbackQueue() const {
  std::lock_guard lock(mutex_);
  return callbackQueue_;
}

void FetcherService::setCallbackQueue(std::shared_ptr<DispatchQueue> queue) {
  std::lock_guard lock(mutex_);
  callbackQueue_ = std::move(queue);
}

std::shared_ptr<Fetcher> FetcherService::fetcherWithRequest(HttpRequest request) {
  return std::make_shared<Fetcher>(shared_from_this(), std::move(request));
}

Fetcher::Fetcher(std::shared_ptr<FetcherService> service, HttpRequest request)
    : service_(std::move(service)), request_(std::move(request)) {}

void Fetcher::setBodyData(std::optional<Bytes> body) {
  body_ = std::move(body);
}

// The callbacks capture copies of the completion and the URL text, not the Fetcher, so the Fetcher
// may be released once this returns.
void Fetcher::beginFetchWithCompletionHandler(const Completion& completion) {
  HttpRequest request = request_;
  request.headers.set("User-Agent", service_->userAgent());
  // The body comes from body_ alone, so a body file or body data set on the caller's request is
  // dropped.
  request.bodyFile.clear();
  if (body_) {
    request.method = "POST";
    request.bodyData = std::make_shared<const Bytes>(*body_);
  } else {
    request.method = "GET";
    request.bodyData = nullptr;
  }
  std::shared_ptr<DispatchQueue> queue = service_->callbackQueue();
  if (!queue) queue = DispatchQueue::main();
  HttpTaskOptions options;
  options.queue = queue;
  options.willRedirect = [](const HttpResponse&, const HttpRequest&) { return false; };
  // Must be taken before the request is moved into Http::start below.
  std::string failingURL = redactedUrlForLog(request.url);

  auto started = Http::start(std::move(request), options, [completion, failingURL](HttpResult result) {
    if (result.error) {
      completion(std::nullopt, std::move(result.error));
      return;
    }
    // Without a response the status is 0, which falls through to the status error.
    int status = result.response ? result.response->statusCode : 0;
    if (status >= 200 && status < 300) {
      completion(std::move(result.body), std::nullopt);
      return;
    }
    Dictionary info;
    info.set(kLocalizedDescriptionKey,
             Value("The server answered with HTTP status " + std::to_string(status) + "."));
    // This copies the body, because the completion below still needs it and moves it out.
    info.set(kFetcherStatusDataKey, Value(result.body));
    info.set(kURLErrorFailingURLKey, Value(failingURL));
    completion(std::move(result.body), Error(kFetcherStatusDomain, status, std::move(info)));
  });
  if (!started.ok()) {
    // A request that cannot start still answers once, asynchronously, on the callback queue.
    const Error& error = started.error();
    // The capture copies the Error itself, not the reference, so it stays valid after `started` is
    // gone.
    queue->async([completion, error] { completion(std::nullopt, error); });
  }
}

} // namespace vod
