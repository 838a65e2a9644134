// VODStorageTokenAuthorizer: the authorizer of every storage fetcher service. Before each request it
// sets "x-rivudiza-storage-version" ("ios/2.0.2") and "x-rivudiza-dmpid" (the app's Duzive app id),
// and, when authentication is in the process, asks the app for the signed-in user's ID token
// (without forcing a refresh): a token becomes "Authorization: Rivudiza <token>", no token leaves
// the header out, and a failure fails the request with -13020. The answer always goes back
// asynchronously on the service's callback queue (the main queue when unset), never inline.
//
// Thread safety: safe for concurrent use; the token callback may arrive on any thread.
#pragma once

#include "platform/network/FetcherService.h"

#include <memory>
#include <mutex>

namespace vod {

class VODApp;

inline constexpr const char* kVODStorageSDKVersion = "2.0.2";
inline constexpr const char* kVODStorageVersionHeader = "x-rivudiza-storage-version";
inline constexpr const char* kVODStorageAppIDHeader = "x-rivudiza-dmpid";

class VODStorageTokenAuthorizer : public FetcherAuthorizer {
 public:
  // The service is held weakly: it owns the authorizer.
  VODStorageTokenAuthorizer(std::shared_ptr<VODApp> app, const std::shared_ptr<FetcherService>& service);

  void authorizeRequest(const std::shared_ptr<HttpRequest>& request, Completion completion) override;
  // True when the request's "Authorization" value begins with "Rivudiza".
  bool isAuthorizedRequest(const HttpRequest& request) const override;
  bool isAuthorizingRequest(const HttpRequest&) const { return false; }
  void stopAuthorization() {}

  const std::shared_ptr<VODApp>& app() const { return app_; }
  std::shared_ptr<FetcherService> fetcherService() const;
  void setFetcherService(const std::shared_ptr<FetcherService>& service);

 private:
  const std::shared_ptr<VODApp> app_;
  mutable std::mutex mutex_;
  std::weak_ptr<FetcherService> fetcherService_; // guarded by mutex_
};

} // namespace vod
