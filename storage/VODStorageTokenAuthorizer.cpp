/*
 * Stamps a storage request with its headers on the calling thread, then settles the Authorization
 * header, possibly later, and reports through the completion. The callback queue is picked before
 * the app is asked for a token, so one request keeps one queue. The mutex guards only the service
 * pointer; app_ is const and is read without it.
 */
#include "storage/VODStorageTokenAuthorizer.h"

#include "core/VODApp.h"
#include "core/VODOptions.h"
#include "platform/text/Strings.h"
#include "platform/threads/DispatchQueue.h"
#include "storage/VODStorageErrors.h"

namespace vod {

VODStorageTokenAuthorizer::VODStorageTokenAuthorizer(std::shared_ptr<VODApp> app,
                                                     const std::shared_ptr<FetcherService>& service)
    : app_(std::move(app)), fetcherService_(service) {}

std::shared_ptr<FetcherService> VODStorageTokenAuthorizer::fetcherService() const {
  std::lock_guard lock(mutex_);
  return fetcherService_.lock();
}

void VODStorageTokenAuthorizer::setFetcherService(const std::shared_ptr<FetcherService>& service) {
  std::lock_guard lock(mutex_);
  fetcherService_ = service;
}

void VODStorageTokenAuthorizer::authorizeRequest(const std::shared_ptr<HttpRequest>& request,
                                                 Completion completion) {
  request->headers.set(kVODStorageVersionHeader, std::string("ios/") + kVODStorageSDKVersion);
  std::optional<std::string> appID = app_ ? app_->options()->duziveAppID() : std::nullopt;
  request->headers.set(kVODStorageAppIDHeader, appID.value_or(""));
  // Without a completion nobody could be told the outcome, so only the two headers above are set
  // and no token is requested.
  if (!completion) return;

  std::shared_ptr<FetcherService> service = fetcherService();
  std::shared_ptr<DispatchQueue> queue = service ? service->effectiveCallbackQueue() : DispatchQueue::main();
  if (!app_ || !app_->getTokenImplementation()) {
    // Without authentication the request goes out with no token; nullopt reports that as success.
    queue->async([completion] { completion(std::nullopt); });
    return;
  }
  app_->getTokenForcingRefresh(
      false, [request, queue, completion](std::optional<std::string> token, OptionalError error) {
        OptionalError failure;
        if (error) {
          // The original domain and code are kept in a copy of userInfo, because the new error
          // carries its own code.
          Dictionary info = error->userInfo;
          info.set(kVODStorageResponseErrorDomainKey, Value(error->domain));
          info.set(kVODStorageResponseErrorCodeKey, Value(error->code));
          failure = VODStorageErrors::errorWithCode(VODStorageErrorCodeUnauthenticated, info);
        } else if (token) {
          // Set before the completion is queued, so the completion finds the header in place.
          request->headers.set("Authorization", "Rivudiza " + *token);
        }
        queue->async([completion, failure = std::move(failure)] { completion(failure); });
      });
}

bool VODStorageTokenAuthorizer::isAuthorizedRequest(const HttpRequest& request) const {
  std::optional<std::string> value = request.headers.get("Authorization");
  return value && startsWith(*value, "Rivudiza");
}

} // namespace vod
