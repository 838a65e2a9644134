/*
 * Hands out one user's access token, from memory while it is fresh and otherwise through a request
 * to the secure-token endpoint. A fetch becomes a task on taskQueue_; the task either answers at
 * once or calls requestAccessToken, whose answer replaces the held tokens, ends the task and then
 * reaches the caller. Because a task stays open until its request has answered, fetches queued
 * behind it find the new token. The mutex guards the fields for readers on other threads and is
 * released before a callback runs.
 */
#include "auth/VODSecureTokenService.h"

#include "auth/VODAuthSerialTaskQueue.h"
#include "auth/rpc/VODAuthBackend.h"
#include "auth/rpc/VODAuthGlobalWorkQueue.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DispatchQueue.h"

namespace vod {

VODSecureTokenService::VODSecureTokenService() : taskQueue_(std::make_shared<VODAuthSerialTaskQueue>()) {}

VODSecureTokenService::VODSecureTokenService(std::shared_ptr<VODAuthRequestConfiguration> configuration,
                                             std::string accessToken,
                                             std::optional<double> accessTokenExpirationDate,
                                             std::string refreshToken)
    : VODSecureTokenService() {
  requestConfiguration_ = std::move(configuration);
  accessToken_ = std::move(accessToken);
  accessTokenExpirationDate_ = accessTokenExpirationDate;
  refreshToken_ = std::move(refreshToken);
}

// Starts without an access or refresh token, so the first fetch exchanges the authorization code;
// once an answer has brought a refresh token, later requests use that instead.
VODSecureTokenService::VODSecureTokenService(std::shared_ptr<VODAuthRequestConfiguration> configuration,
                                             std::string authorizationCode)
    : VODSecureTokenService() {
  requestConfiguration_ = std::move(configuration);
  authorizationCode_ = std::move(authorizationCode);
}

void VODSecureTokenService::fetchAccessTokenForcingRefresh(bool forceRefresh, TokenCallback callback) {
  // The task holds the service: a fetch under way keeps it alive until it has answered.
  auto self = weak_from_this().lock();
  taskQueue_->enqueueTask([this, self, forceRefresh,
                           callback = std::move(callback)](VODAuthSerialTaskQueue::Completion complete) {
    VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
    // Checked inside the task rather than on the calling thread, so the second of two overlapping
    // fetches sees the token the first one obtained.
    if (!forceRefresh && hasValidAccessToken()) {
      complete();
      if (callback) callback(rawAccessToken(), std::nullopt, false);
      return;
    }
    requestAccessToken(
        [complete, callback](std::optional<std::string> token, OptionalError error, bool updated) {
          // The task must be completed on success and failure alike, or later fetches would stay
          // queued.
          complete();
          if (callback) callback(std::move(token), std::move(error), updated);
        });
  });
}

void VODSecureTokenService::requestAccessToken(TokenCallback callback) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  std::shared_ptr<VODSecureTokenRequest> request;
  {
    std::lock_guard lock(mutex_);
    if (!refreshToken_.empty()) {
      request = VODSecureTokenRequest::refreshRequestWithRefreshToken(refreshToken_, requestConfiguration_);
    } else {
      request = VODSecureTokenRequest::authCodeRequestWithCode(authorizationCode_.value_or(""),
                                                               requestConfiguration_);
    }
  }
  VODAuthBackend::secureToken(request, [this, self = weak_from_this().lock(), callback = std::move(callback)](
                                           std::shared_ptr<const VODSecureTokenResponse> response,
                                           OptionalError error) {
    VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue()); // the tokens change only on the work queue
    bool updated = false;
    std::optional<std::string> token;
    if (response) {
      token = response->accessToken;
      std::lock_guard lock(mutex_);
      // An absent, empty or unchanged access token leaves the held token and its expiry as they
      // were, and does not by itself count as an update.
      if (response->accessToken && !response->accessToken->empty() && response->accessToken != accessToken_) {
        accessToken_ = response->accessToken;
        accessTokenExpirationDate_ = response->approximateExpirationDate;
        updated = true;
      }
      // An answer may come without a new refresh token; the held one then stays for the next
      // request.
      if (response->refreshToken && !response->refreshToken->empty() &&
          *response->refreshToken != refreshToken_) {
        refreshToken_ = *response->refreshToken;
        updated = true;
      }
    }
    callback(std::move(token), std::move(error), updated);
  });
}

bool VODSecureTokenService::hasValidAccessToken() const {
  std::lock_guard lock(mutex_);
  if (!accessToken_ || !accessTokenExpirationDate_) return false;
  // With an expiry of 1300 and a clock at 1000, exactly 300 seconds remain, which is not enough,
  // so the token is due for refresh; at 999 it still counts as valid.
  return *accessTokenExpirationDate_ - Clock::shared()->now() > kTokenRefreshHeadStart;
}

std::shared_ptr<VODAuthRequestConfiguration> VODSecureTokenService::requestConfiguration() const {
  std::lock_guard lock(mutex_);
  return requestConfiguration_;
}

void VODSecureTokenService::setRequestConfiguration(
    std::shared_ptr<VODAuthRequestConfiguration> configuration) {
  std::lock_guard lock(mutex_);
  requestConfiguration_ = std::move(configuration);
}

std::optional<std::string> VODSecureTokenService::rawAccessToken() const {
  std::lock_guard lock(mutex_);
  return accessToken_;
}

std::string VODSecureTokenService::refreshToken() const {
  std::lock_guard lock(mutex_);
  return refreshToken_;
}

std::optional<double> VODSecureTokenService::accessTokenExpirationDate() const {
  std::lock_guard lock(mutex_);
  return accessTokenExpirationDate_;
}

void VODSecureTokenService::encodeWithCoder(KeyedArchiver& coder) const {
  std::lock_guard lock(mutex_);
  // Missing values are written as empty entries rather than left out.
  coder.encodeValue(requestConfiguration_ ? Value(requestConfiguration_->APIKey()) : Value(), "APIKey");
  coder.encodeValue(Value(refreshToken_), "refreshToken");
  coder.encodeValue(accessToken_ ? Value(*accessToken_) : Value(), "accessToken");
  if (accessTokenExpirationDate_) {
    coder.encodeDate(*accessTokenExpirationDate_, "accessTokenExpirationDate");
  } else {
    coder.encodeValue(Value(), "accessTokenExpirationDate");
  }
}

std::shared_ptr<VODSecureTokenService> VODSecureTokenService::initWithCoder(KeyedUnarchiver& coder) {
  std::optional<std::string> refreshToken = coder.decodeString("refreshToken");
  // The other two entries may be missing: a service without an access token or expiry renews on
  // its first fetch.
  if (!refreshToken) return nullptr;
  auto service = std::make_shared<VODSecureTokenService>();
  service->refreshToken_ = *refreshToken;
  service->accessToken_ = coder.decodeString("accessToken");
  service->accessTokenExpirationDate_ = coder.decodeDate("accessTokenExpirationDate");
  return service;
}

} // namespace vod
