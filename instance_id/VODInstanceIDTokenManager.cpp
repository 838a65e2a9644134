/*
 * Fetches, caches and deletes registration tokens, joining the token store, the check-in service
 * and a queue of network operations. A fetch runs on the queue, then moves to the main queue,
 * where the token is saved before the caller hears of it. Deletes clear the local cache first and
 * then queue a request to the server. Cached tokens are also dropped when the app version or the
 * push-service token no longer matches the one saved with them. Instances must come from create,
 * which sets up the store and the check-in service in the required order.
 */
#include "instance_id/VODInstanceIDTokenManager.h"

#include "platform/threads/DispatchQueue.h"

namespace vod {

Error VODInstanceIDTokenOperationCancelledError() {
  return VODInstanceIDError(
      kVODInstanceIDErrorCodeUnknown,
      Dictionary{{kLocalizedDescriptionKey, Value("The token operation was cancelled.")}});
}

VODInstanceIDTokenManager::VODInstanceIDTokenManager(Private)
    : tokenOperations_("com.duzive.iid-token-operations") {}

// The store needs a shared pointer to the manager as its delegate, and the auth service needs the
// check-in store inside it, so neither can be made in the constructor. If the store calls back
// while it is being set up, authService_ is still null, which is why the methods below test it.
std::shared_ptr<VODInstanceIDTokenManager> VODInstanceIDTokenManager::create(Dependencies dependencies) {
  auto manager = std::make_shared<VODInstanceIDTokenManager>(Private{});
  // The store may already tell the manager of a reinstall, so the manager is shared first.
  manager->instanceIDStore_ = VODInstanceIDStore::initWithDelegate(manager, dependencies.keychain);
  manager->authService_ = VODInstanceIDAuthService::create(std::move(dependencies.checkinService),
                                                           manager->instanceIDStore_->checkinStore(),
                                                           std::move(dependencies.checkinTimers));
  return manager;
}

// Cancels what is still queued. Fetch completions hold only a weak pointer to the manager, so one
// that runs after this point does not touch it.
VODInstanceIDTokenManager::~VODInstanceIDTokenManager() {
  stopAllTokenOperations();
}

std::string VODInstanceIDTokenManager::currentAppVersion() const {
  return VODInstanceIDCurrentAppVersion();
}

std::shared_ptr<VODInstanceIDTokenFetchOperation>
VODInstanceIDTokenManager::createFetchOperationWithAuthorizedEntity(
    const std::string& authorizedEntity, const std::string& scope, const Dictionary& options,
    std::shared_ptr<const VODInstanceIDKeyPair> keyPair) {
  return std::make_shared<VODInstanceIDTokenFetchOperation>(
      authorizedEntity, scope, options, authService_ ? authService_->checkinPreferences() : nullptr,
      std::move(keyPair));
}

std::shared_ptr<VODInstanceIDTokenDeleteOperation> VODInstanceIDTokenManager::createDeleteOperationForScope(
    const std::string& scope, std::shared_ptr<const VODInstanceIDKeyPair> keyPair,
    std::shared_ptr<const VODInstanceIDCheckinPreferences> checkin) {
  // Check-in preferences passed by the caller win; the auth service's current ones are only a
  // fallback.
  if (!checkin && authService_) checkin = authService_->checkinPreferences();
  return std::make_shared<VODInstanceIDTokenDeleteOperation>(scope, std::move(checkin), std::move(keyPair));
}

// Queues a fetch and answers the handler on the main queue with either a token or an error, not
// both. The checks run in order: operation error, cancellation, empty token, manager gone, failure
// to save.
void VODInstanceIDTokenManager::fetchNewTokenWithAuthorizedEntity(
    const std::string& authorizedEntity, const std::string& scope,
    std::shared_ptr<const VODInstanceIDKeyPair> keyPair, const Dictionary& options, FetchHandler handler) {
  VOD_IID_LOG_DEBUG(14000, "Fetch new token for authorizedEntity: %@, scope: %@", authorizedEntity, scope);
  auto operation =
      createFetchOperationWithAuthorizedEntity(authorizedEntity, scope, options, std::move(keyPair));
  std::weak_ptr<VODInstanceIDTokenManager> weak = weak_from_this();
  operation->addCompletionHandler([weak, authorizedEntity, scope, options,
                                   handler](VODInstanceIDTokenOperationResult result,
                                            std::optional<std::string> token, OptionalError error) {
    // The completion handler may run on another thread, so the store is touched and the caller
    // answered only after moving to the main queue. Everything is captured by value because the
    // block runs later.
    DispatchQueue::main()->async([weak, authorizedEntity, scope, options, handler, result, token, error] {
      auto reply = [&](std::optional<std::string> t, OptionalError e) {
        if (handler) handler(std::move(t), std::move(e));
      };
      if (error) return reply(std::nullopt, error);
      if (result == VODInstanceIDTokenOperationResult::kCancelled)
        return reply(std::nullopt, VODInstanceIDTokenOperationCancelledError());
      if (!token || token->empty())
        return reply(std::nullopt, VODInstanceIDError(kVODInstanceIDErrorCodeUnknown));
      // A token that arrives after the manager is gone cannot be cached, so it is reported as a
      // storage failure and not handed out.
      auto self = weak.lock();
      if (!self) return reply(std::nullopt, VODInstanceIDError(kVODInstanceIDErrorCodeFailedToStoreToken));
      const Value* appID = options.find(kVODInstanceIDTokenOptionsRivudizaAppIDKey);
      // The app version saved here is what checkForAppVersionChange compares later.
      VODInstanceIDTokenInfo info(authorizedEntity, scope, *token, self->currentAppVersion(),
                                  appID && appID->isString() ? std::optional<std::string>(appID->asString())
                                                             : std::nullopt);
      // Null when the options lack a valid push-service token and flag. updateToAPNSDeviceToken
      // leaves such a record alone.
      info.setAPNSInfo(VODInstanceIDAPNSInfo::initWithTokenOptionsDictionary(options));
      // saveTokenInfo returns an optional error, so a true condition means the save failed. The
      // caller then gets no token, which keeps every reported token in the cache.
      if (self->instanceIDStore_->saveTokenInfo(info)) {
        return reply(std::nullopt, VODInstanceIDError(kVODInstanceIDErrorCodeFailedToStoreToken));
      }
      VOD_IID_LOG_DEBUG(14001, "Token fetch successful, token: %@, authorizedEntity: %@, scope:%@",
                        VODInstanceIDTokenPrefixForLog(*token), authorizedEntity, scope);
      reply(token, std::nullopt);
    });
  });
  // Queued last, so the completion handler is in place before the operation can run.
  tokenOperations_.addOperation(std::move(operation));
}

std::shared_ptr<VODInstanceIDTokenInfo>
VODInstanceIDTokenManager::cachedTokenInfoWithAuthorizedEntity(const std::string& authorizedEntity,
                                                               const std::string& scope) const {
  return instanceIDStore_->tokenInfoWithAuthorizedEntity(authorizedEntity, scope);
}

// Shared end of both delete calls. Without a handler the request still runs, but its result is not
// reported.
void VODInstanceIDTokenManager::queueDelete(std::shared_ptr<VODInstanceIDTokenDeleteOperation> operation,
                                            DeleteHandler handler) {
  operation->addCompletionHandler(
      [handler](VODInstanceIDTokenOperationResult result, std::optional<std::string>, OptionalError error) {
        if (!handler) return;
        // A cancelled operation may carry no error, and the handler would read an empty error as
        // success, so one is filled in. An error already present is kept.
        if (!error && result == VODInstanceIDTokenOperationResult::kCancelled)
          error = VODInstanceIDTokenOperationCancelledError();
        DispatchQueue::main()->async([handler, error] { handler(error); });
      });
  tokenOperations_.addOperation(std::move(operation));
}

// The cached token goes before the server is asked, so it stays gone even if the request fails.
// The request is queued whether or not a token was cached.
void VODInstanceIDTokenManager::deleteTokenWithAuthorizedEntity(
    const std::string& authorizedEntity, const std::string& scope,
    std::shared_ptr<const VODInstanceIDKeyPair> keyPair, DeleteHandler handler) {
  if (instanceIDStore_->tokenInfoWithAuthorizedEntity(authorizedEntity, scope)) {
    instanceIDStore_->removeCachedTokenWithAuthorizedEntity(authorizedEntity, scope);
  }
  queueDelete(createDeleteOperationForScope(scope, std::move(keyPair)), std::move(handler));
}

// Clears the whole cache, then sends a single request with scope "*" instead of one for each
// token. If the cache cannot be cleared, the server is not contacted and the handler is called
// directly, before this method returns, not through the main queue.
void VODInstanceIDTokenManager::deleteAllTokensWithKeyPair(
    std::shared_ptr<const VODInstanceIDKeyPair> keyPair, DeleteHandler handler) {
  if (OptionalError error = deleteAllTokensLocallyWithError()) {
    VOD_IID_LOG_DEBUG(14003, "Failed to delete cached tokens %@", *error);
    if (handler) handler(VODInstanceIDError(kVODInstanceIDErrorCodeInvalidTokens));
    return;
  }
  queueDelete(createDeleteOperationForScope("*", std::move(keyPair)), std::move(handler));
}

OptionalError VODInstanceIDTokenManager::deleteAllTokensLocallyWithError() {
  return instanceIDStore_->removeAllCachedTokensWithError();
}

// Stops a running check-in as well as the token operations. Also called by the destructor, where
// authService_ may be null if create did not get that far.
void VODInstanceIDTokenManager::stopAllTokenOperations() {
  if (authService_) authService_->stopCheckinRequest();
  tokenOperations_.cancelAllOperations();
}

// Called by the store, possibly while create is still running, so the check-in comes as an
// argument and not from the auth service. No key pair is passed, so the request carries no key
// items. The outcome is only logged.
void VODInstanceIDTokenManager::storeDidDeleteRCMScopedTokensForCheckin(
    VODInstanceIDStore&, std::shared_ptr<VODInstanceIDCheckinPreferences> checkin) {
  auto operation = createDeleteOperationForScope("rcm", nullptr, std::move(checkin));
  operation->addCompletionHandler(
      [](VODInstanceIDTokenOperationResult result, std::optional<std::string>, OptionalError error) {
        if (error || result != VODInstanceIDTokenOperationResult::kSuccess) {
          VOD_IID_LOG_DEBUG(14006, "Failed to delete DCM server registrations on app reset.");
        } else {
          VOD_IID_LOG_DEBUG(14007, "Successfully deleted DCM server registrations on app reset");
        }
      });
  tokenOperations_.addOperation(std::move(operation));
}

// Drops tokens saved under another app version: with current version "1.3", one saved under "1.2"
// goes and one saved under "1.3" stays. A token without a version counts as outdated. No new token
// is fetched here.
void VODInstanceIDTokenManager::checkForAppVersionChange() {
  std::string current = currentAppVersion();
  for (const auto& info : instanceIDStore_->cachedTokenInfos()) {
    if (!info->appVersion() || *info->appVersion() != current) {
      VOD_IID_LOG_DEBUG(14004, "Invalidating cached token for %@ (%@) due to app version change.",
                        info->authorizedEntity(), info->scope());
      instanceIDStore_->removeCachedTokenWithAuthorizedEntity(info->authorizedEntity(), info->scope());
    }
  }
}

// Remembers the device's push-service token and drops cached tokens tied to a different one. Must
// run on the main queue, which guards currentAPNSInfo_ in place of a lock. A repeated call with
// equal values returns early, but the first call goes through the cache because nothing is
// remembered yet.
void VODInstanceIDTokenManager::updateToAPNSDeviceToken(const Bytes& deviceToken, bool isSandbox) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  auto info = std::make_shared<const VODInstanceIDAPNSInfo>(deviceToken, isSandbox);
  if (currentAPNSInfo_ && currentAPNSInfo_->isEqualToAPNSInfo(*info)) return;
  currentAPNSInfo_ = info;
  for (const auto& cached : instanceIDStore_->cachedTokenInfos()) {
    // Tokens saved without push-service data have nothing to compare and are kept.
    if (cached->APNSInfo() && !cached->APNSInfo()->isEqualToAPNSInfo(*info)) {
      VOD_IID_LOG_DEBUG(14011, "Invalidating cached token for %@ (%@) due to APNs token change.",
                        cached->authorizedEntity(), cached->scope());
      instanceIDStore_->removeCachedTokenWithAuthorizedEntity(cached->authorizedEntity(), cached->scope());
    }
  }
}

// Null until the first call of updateToAPNSDeviceToken, and bound to the main queue for the same
// reason.
std::shared_ptr<const VODInstanceIDAPNSInfo> VODInstanceIDTokenManager::currentAPNSInfo() const {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return currentAPNSInfo_;
}

} // namespace vod
