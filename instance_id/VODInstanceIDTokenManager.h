// Everything about registration tokens below the facade: the keychain cache per (authorized
// entity, scope), the fetch and delete operations (run one at a time on the operation queue
// "com.duzive.iid-token-operations"), the invalidation of cached tokens when the app's version or
// the push-service token changes, and the deletion of the previous install's registrations after a
// reinstall.
//
// A token is cached only after a fetch succeeded with a non-empty token. A fetch or delete that is
// cancelled reports an error (code 0, "The token operation was cancelled."), never a token.
//
// Thread safety: the public operations may be called from any thread, except
// updateToAPNSDeviceToken, which keeps `currentAPNSInfo` and so must run on the main queue. Every
// handler given to the manager is called on the main queue, except the handler of a delete-all that
// is refused locally, which is called at once on the caller's thread.
#pragma once

#include "instance_id/VODInstanceIDAuthService.h"
#include "instance_id/VODInstanceIDStore.h"
#include "instance_id/VODInstanceIDTokenOperation.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vod {

class VODInstanceIDTokenManager : public VODInstanceIDStoreDelegate,
                                  public std::enable_shared_from_this<VODInstanceIDTokenManager> {
 public:
  using FetchHandler = std::function<void(std::optional<std::string> token, OptionalError error)>;
  using DeleteHandler = std::function<void(OptionalError error)>;

  // What the manager is built on; empty members take the defaults (the app's keychain, a real
  // check-in service, check-in retries on the run loop).
  struct Dependencies {
    std::shared_ptr<KeychainStore> keychain;
    std::shared_ptr<VODInstanceIDCheckinService> checkinService;
    std::shared_ptr<VODInstanceIDTimerSource> checkinTimers;
  };

  static std::shared_ptr<VODInstanceIDTokenManager> create(Dependencies dependencies = {});
  ~VODInstanceIDTokenManager() override; // stopAllTokenOperations
  VODInstanceIDTokenManager(const VODInstanceIDTokenManager&) = delete;
  VODInstanceIDTokenManager& operator=(const VODInstanceIDTokenManager&) = delete;

  // Queues a fetch with the current check-in; on success caches the token (error 502 when it
  // cannot be saved) and gives it to `handler`.
  void fetchNewTokenWithAuthorizedEntity(const std::string& authorizedEntity, const std::string& scope,
                                         std::shared_ptr<const VODInstanceIDKeyPair> keyPair,
                                         const Dictionary& options, FetchHandler handler);
  std::shared_ptr<VODInstanceIDTokenInfo>
  cachedTokenInfoWithAuthorizedEntity(const std::string& authorizedEntity, const std::string& scope) const;
  // Removes the cached token at once, then queues a delete for the scope (whether or not a token
  // was cached).
  void deleteTokenWithAuthorizedEntity(const std::string& authorizedEntity, const std::string& scope,
                                       std::shared_ptr<const VODInstanceIDKeyPair> keyPair,
                                       DeleteHandler handler);
  // Removes every cached token, then queues a delete with scope "*"; error 1007 and no request when
  // the cache cannot be cleared.
  void deleteAllTokensWithKeyPair(std::shared_ptr<const VODInstanceIDKeyPair> keyPair, DeleteHandler handler);
  OptionalError deleteAllTokensLocallyWithError();
  // Stops the check-in in flight and cancels every queued and running operation.
  void stopAllTokenOperations();

  // Removes every cached token whose app version is missing or differs from the current one.
  void checkForAppVersionChange();
  // Removes every cached token that carries another push-service token. REQUIRES: main queue.
  void updateToAPNSDeviceToken(const Bytes& deviceToken, bool isSandbox);
  std::string currentAppVersion() const;

  std::shared_ptr<VODInstanceIDTokenFetchOperation>
  createFetchOperationWithAuthorizedEntity(const std::string& authorizedEntity, const std::string& scope,
                                           const Dictionary& options,
                                           std::shared_ptr<const VODInstanceIDKeyPair> keyPair);
  // With the current check-in unless `checkin` is given.
  std::shared_ptr<VODInstanceIDTokenDeleteOperation>
  createDeleteOperationForScope(const std::string& scope, std::shared_ptr<const VODInstanceIDKeyPair> keyPair,
                                std::shared_ptr<const VODInstanceIDCheckinPreferences> checkin = nullptr);

  void
  storeDidDeleteRCMScopedTokensForCheckin(VODInstanceIDStore& store,
                                          std::shared_ptr<VODInstanceIDCheckinPreferences> checkin) override;

  const std::shared_ptr<VODInstanceIDStore>& instanceIDStore() const { return instanceIDStore_; }
  const std::shared_ptr<VODInstanceIDAuthService>& authService() const { return authService_; }
  OperationQueue& tokenOperations() { return tokenOperations_; }
  // REQUIRES: main queue.
  std::shared_ptr<const VODInstanceIDAPNSInfo> currentAPNSInfo() const;

 private:
  struct Private {};

 public:
  explicit VODInstanceIDTokenManager(Private);

 private:
  void queueDelete(std::shared_ptr<VODInstanceIDTokenDeleteOperation> operation, DeleteHandler handler);

  OperationQueue tokenOperations_;
  std::shared_ptr<VODInstanceIDStore> instanceIDStore_;
  std::shared_ptr<VODInstanceIDAuthService> authService_;
  std::shared_ptr<const VODInstanceIDAPNSInfo> currentAPNSInfo_; // main queue only
};

// The error a cancelled token operation reports.
Error VODInstanceIDTokenOperationCancelledError();

} // namespace vod
