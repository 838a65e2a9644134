// VODSecureTokenService: one user's tokens (the short-lived access token, which is the ID token the
// database and file storage send, its expiry, and the long-lived refresh token), handed out and
// renewed through the secure-token endpoint.
//
// A fetch answers from memory while the access token has more than 300 seconds left (by the
// installed Clock); otherwise, or when forced, it sends one refresh request. Fetches run one at a
// time on the service's own serial task queue (which targets the authentication work queue), so a
// fetch that arrives during a refresh waits for it and then finds the new token. An access token
// without an expiry is never valid: it is due for refresh at once.
//
// Archived inside the user's archive under "APIKey" (written only), "refreshToken" (required),
// "accessToken" and "accessTokenExpirationDate" (a date). Tokens are never logged.
//
// Thread safety: the tokens are locked, so the accessors may be read from any thread; they change
// only when a refresh answers, on the work queue. The request configuration is set by the owning
// user when it is bound to its auth instance.
#pragma once

#include "platform/text/Error.h"
#include "platform/text/KeyedArchiver.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vod {

class VODAuthRequestConfiguration;
class VODAuthSerialTaskQueue;

class VODSecureTokenService : public KeyedArchivable,
                              public std::enable_shared_from_this<VODSecureTokenService> {
 public:
  static constexpr const char* kArchiveClassName = "VODSecureTokenService";
  // (access token or nothing, error or nothing, whether the held tokens changed).
  using TokenCallback =
      std::function<void(std::optional<std::string> token, OptionalError error, bool tokenUpdated)>;

  // No tokens, no configuration.
  VODSecureTokenService();
  VODSecureTokenService(std::shared_ptr<VODAuthRequestConfiguration> configuration, std::string accessToken,
                        std::optional<double> accessTokenExpirationDate, std::string refreshToken);
  VODSecureTokenService(std::shared_ptr<VODAuthRequestConfiguration> configuration,
                        std::string authorizationCode);
  VODSecureTokenService(const VODSecureTokenService&) = delete;
  VODSecureTokenService& operator=(const VODSecureTokenService&) = delete;

  // Answers asynchronously: from memory when not forced and the token is valid (updated false),
  // else through one refresh request. The callback runs on the task queue (on the work queue).
  void fetchAccessTokenForcingRefresh(bool forceRefresh, TokenCallback callback);

  // True when an access token is held and its expiry lies more than 300 s after now.
  bool hasValidAccessToken() const;

  std::shared_ptr<VODAuthRequestConfiguration> requestConfiguration() const;
  void setRequestConfiguration(std::shared_ptr<VODAuthRequestConfiguration> configuration);
  std::optional<std::string> rawAccessToken() const;
  std::string refreshToken() const;
  // Seconds since 1970.
  std::optional<double> accessTokenExpirationDate() const;

  std::string archiveClassName() const override { return kArchiveClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  // Null without a refresh token. The configuration is not restored (the user hands it over).
  static std::shared_ptr<VODSecureTokenService> initWithCoder(KeyedUnarchiver& coder);

  static constexpr double kTokenRefreshHeadStart = 300;

 private:
  // One refresh request (refresh token, else the authorization code).
  // REQUIRES: runs as the fetch task of the task queue.
  void requestAccessToken(TokenCallback callback);

  const std::shared_ptr<VODAuthSerialTaskQueue> taskQueue_;
  mutable std::mutex mutex_;
  std::optional<std::string> authorizationCode_;                      // guarded by mutex_
  std::optional<std::string> accessToken_;                            // guarded by mutex_
  std::shared_ptr<VODAuthRequestConfiguration> requestConfiguration_; // guarded by mutex_
  std::string refreshToken_;                                          // guarded by mutex_
  std::optional<double> accessTokenExpirationDate_;                   // guarded by mutex_
};

} // namespace vod
