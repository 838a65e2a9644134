/*
 * Provides the app's one shared instance for obtaining, caching and deleting tokens and the key
 * pair behind the app's identity. Configuration arrives by notification, stores the sender and app
 * IDs, then looks for a default token and schedules a check-in. A token request passes through
 * check-in, the token cache, the key pair and finally the token manager, and ends early at the
 * first failure or cache hit. Key pairs are loaded on a global queue and the results handed back
 * on the main queue. Server commands and other notifications drop tokens or the key pair and then
 * announce a token refresh. mutex_ guards the IDs and the observer tokens, gSharedMutex the shared
 * instance.
 */
#include "instance_id/VODInstanceID.h"

#include "core/VODApp.h"
#include "core/VODOptions.h"
#include "platform/text/ValueClassName.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/NotificationCenter.h"

namespace vod {
namespace {

// Guards the shared instance and the test dependencies; both accessors below return plain
// references, so their callers must hold it for as long as they use them.
std::mutex gSharedMutex;
// The holder is allocated once and never deleted, so the shared instance is not destroyed by
// static destruction at exit while other threads may still use it.
std::shared_ptr<VODInstanceID>& sharedInstance() {
  static auto* instance = new std::shared_ptr<VODInstanceID>();
  return *instance;
}
VODInstanceID::Dependencies& dependenciesForTesting() {
  static auto* dependencies = new VODInstanceID::Dependencies();
  return *dependencies;
}

} // namespace

// ---- Creation

VODInstanceID::VODInstanceID(Private, Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

// Observers hold the instance weakly, so it can be destroyed while still registered; without this
// the notification center would keep their entries.
VODInstanceID::~VODInstanceID() {
  removeNotificationListeners();
}

// start() is separate from the constructor because it needs weak_from_this(), which is empty until
// make_shared has returned. It runs under gSharedMutex, so nothing it calls on this thread may
// call instanceID() again: the mutex is not recursive and the thread would block itself.
std::shared_ptr<VODInstanceID> VODInstanceID::instanceID() {
  std::lock_guard lock(gSharedMutex);
  std::shared_ptr<VODInstanceID>& instance = sharedInstance();
  if (!instance) {
    instance = std::make_shared<VODInstanceID>(Private{}, dependenciesForTesting());
    instance->start();
  }
  return instance;
}

// Affects only the next instance created; an existing one keeps the copy it was built with.
void VODInstanceID::setDependenciesForTesting(Dependencies dependencies) {
  std::lock_guard lock(gSharedMutex);
  dependenciesForTesting() = std::move(dependencies);
}

// Takes the instance out under the lock but shuts it down after releasing it, so that code reached
// by the shutdown can call instanceID() without blocking. Anyone still holding the old pointer
// keeps an instance without listeners.
void VODInstanceID::resetSharedInstanceForTesting() {
  std::shared_ptr<VODInstanceID> old;
  {
    std::lock_guard lock(gSharedMutex);
    old = std::move(sharedInstance());
    sharedInstance().reset();
  }
  if (old) {
    old->removeNotificationListeners();
    old->stopAllRequests();
  }
  setAppEnvironmentForTesting(std::nullopt);
}

// The order matters: keyPairStoreDidDeleteKeyPair uses tokenManager_, so the token manager has to
// exist before the key pair store gets its delegate. Listeners come last, when both are ready for
// a server command.
void VODInstanceID::start() {
  VODInstanceIDStore::createApplicationSupportSubDirectory(kVODInstanceIDApplicationSupportSubDirectory);
  setupTokenManager();
  setupKeyPairManager();
  setupNotificationListeners();
}

void VODInstanceID::setupTokenManager() {
  VODInstanceIDTokenManager::Dependencies dependencies;
  dependencies.keychain = dependencies_.keychain;
  dependencies.checkinService = dependencies_.checkinService;
  dependencies.checkinTimers = dependencies_.checkinTimers;
  tokenManager_ = VODInstanceIDTokenManager::create(std::move(dependencies));
}

void VODInstanceID::setupKeyPairManager() {
  keyPairStore_ = std::make_shared<VODInstanceIDKeyPairStore>(dependencies_.keychain);
  // Set before the invalidation below, so that a key pair deleted there can already be reported to
  // this object. The pointer is weak because the instance owns the store.
  keyPairStore_->setDelegate(weak_from_this());
  keyPairStore_->invalidateKeyPairsIfNeeded();
}

void VODInstanceID::setupNotificationListeners() {
  // Makes a repeated call replace the observers and not double them. It must come before the lock
  // below, since it takes mutex_ itself.
  removeNotificationListeners();
  NotificationCenter& center = NotificationCenter::defaultCenter();
  std::weak_ptr<VODInstanceID> weak = weak_from_this();
  std::lock_guard lock(mutex_);
  observerTokens_.push_back(center.addObserver(kVODInstanceIDDCMMessageNotification, nullptr, nullptr,
                                               [weak](const Notification& n) {
                                                 if (auto self = weak.lock()) self->didReceiveDCMMessage(n);
                                               }));
  // Captures nothing, unlike the message observer above: notifyIdentityLost and notifyTokenRefresh
  // find their target through instanceID().
  observerTokens_.push_back(center.addObserver(kVODInstanceIDIdentityInvalidatedNotification, nullptr,
                                               nullptr, [](const Notification&) { notifyIdentityLost(); }));
  observerTokens_.push_back(center.addObserver(kVODInstanceIDTokenMismatchNotification, nullptr, nullptr,
                                               [](const Notification&) { notifyTokenRefresh(); }));
}

// Swapping the list out under the lock lets the notification center be called without holding
// mutex_. A second call finds an empty list and does nothing, which the destructor relies on after
// a test reset.
void VODInstanceID::removeNotificationListeners() {
  std::vector<uint64_t> tokens;
  {
    std::lock_guard lock(mutex_);
    tokens.swap(observerTokens_);
  }
  for (uint64_t token : tokens) NotificationCenter::defaultCenter().removeObserver(token);
}

// Runs the task before returning when already on the main queue, otherwise queues it. The free
// function onMain below differs in that it queues even there.
void VODInstanceID::onMainQueue(std::function<void()> task) {
  if (DispatchQueue::main()->isCurrent()) {
    task();
  } else {
    DispatchQueue::main()->async(std::move(task));
  }
}

// Injected timers win; the fallback is built on first use, shared by all instances and never
// freed.
std::shared_ptr<VODInstanceIDTimerSource> VODInstanceID::timers() const {
  if (dependencies_.timers) return dependencies_.timers;
  static auto* mainTimers =
      new std::shared_ptr<VODInstanceIDTimerSource>(VODInstanceIDMainQueueTimerSource());
  return *mainTimers;
}

std::string VODInstanceID::rcmSenderID() const {
  std::lock_guard lock(mutex_);
  return rcmSenderID_;
}

std::optional<std::string> VODInstanceID::rivudizaAppID() const {
  std::lock_guard lock(mutex_);
  return rivudizaAppID_;
}

// ---- Configuration

void VODInstanceID::load() {
  static std::once_flag once;
  // Repeated calls register one observer only. Its token is not kept, so it stays registered for
  // the life of the process, independent of any instance.
  std::call_once(once, [] {
    NotificationCenter::defaultCenter().addObserver(kVODAppReadyToConfigureSDKNotification,
                                                    VODApp::classObject(), nullptr,
                                                    &VODInstanceID::didReceiveConfigureSDKNotification);
  });
}

// A notification without the default-app key is treated as coming from the default app; only an
// explicit false is skipped. A missing name, or one that is not a string, is looked up as an empty
// name.
void VODInstanceID::didReceiveConfigureSDKNotification(const Notification& notification) {
  const Value* isDefault = notification.userInfo.find(kVODAppIsDefaultAppKey);
  if (isDefault && !isDefault->asBool()) {
    VOD_IID_LOG_DEBUG(1002, "Rivudiza Instance ID only works with the default app.");
    return;
  }
  const Value* name = notification.userInfo.find(kVODAppNameKey);
  std::string appName = name && name->isString() ? name->asString() : std::string();
  std::shared_ptr<VODApp> app = VODApp::appNamed(appName);
  // exitWithReason throws, so `app` is not null past this line, and neither is `options` after its
  // own check.
  if (!app) exitWithReason(format("Could not find VODApp named '%@'", appName), nullptr);
  std::shared_ptr<VODOptions> options = app->options();
  if (!options) exitWithReason("Could not find VODApp's 'options' property.", app);
  instanceID()->configureInstanceIDWithOptions(*options, app);
}

void VODInstanceID::configureInstanceIDWithOptions(const VODOptions& options,
                                                   const std::shared_ptr<VODApp>& app) {
  std::optional<std::string> sender = options.DCMSenderID();
  if (!sender || sender->empty()) {
    VOD_IID_LOG_ERROR(1000, "Rivudiza not set up correctly, nil or empty senderID.");
    // Throws before anything is stored, so a failed configuration leaves the earlier sender and
    // app IDs in place.
    exitWithReason("DCM_SENDER_ID must not be nil or empty.", app);
  }
  {
    std::lock_guard lock(mutex_);
    rcmSenderID_ = *sender;
    std::optional<std::string> appID = options.duziveAppID();
    // When the options carry no app ID, a value from an earlier configuration stays.
    if (appID) rivudizaAppID_ = *appID;
  }
  didCompleteConfigure();
}

Error VODInstanceID::configureErrorWithReason(const std::string& reason) {
  return VODApp::errorForSubspecConfigurationFailureWithDomain(
      kVODInstanceIDConfigurationErrorDomain, kVODInstanceIDConfigurationErrorCode, "InstanceID",
      reason.empty() ? "Unknown reason" : reason);
}

// Does not return: it reports the failure through the app when there is one, then throws. Callers
// depend on that and have no return of their own after it.
void VODInstanceID::exitWithReason(const std::string& reason, const std::shared_ptr<VODApp>& app) {
  if (app) sendLogsForRivudizaApp(app, configureErrorWithReason(reason));
  throw Exception(kVODInstanceIDConfigurationErrorDomain,
                  "Could not configure Rivudiza InstanceID. " + reason);
}

void VODInstanceID::sendLogsForRivudizaApp(const std::shared_ptr<VODApp>& app, const Error& error) {
  if (app) app->sendLogsWithServiceName("InstanceID", VODInstanceIDCurrentLibraryVersion(), error);
}

// The version check comes first, before the cached token is looked up. Called on the main queue,
// the lookup below finishes before the check-in is scheduled; called from another thread, the two
// run in no fixed order.
void VODInstanceID::didCompleteConfigure() {
  tokenManager_->checkForAppVersionChange();
  std::weak_ptr<VODInstanceID> weak = weak_from_this();
  onMainQueue([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->setDefaultRCMToken(self->cachedTokenIfAvailable());
    // Fetches only when the cache gave no default token, so a normal start with a cached token
    // makes no token request here.
    if (!self->defaultRCMToken_) self->fetchDefaultToken();
  });
  tokenManager_->authService()->scheduleCheckin(true);
}

// ---- Public operations

namespace {
// Queues even when the caller is on the main queue, so a handler never runs inside the call that
// was given it.
void onMain(std::function<void()> task) {
  DispatchQueue::main()->async(std::move(task));
}
} // namespace

// Arguments are checked first, then come check-in, cache, key pair and fetch, each step starting
// from the callback of the one before. Without a handler nothing is started, since the result
// could not be delivered.
void VODInstanceID::tokenWithAuthorizedEntity(const std::string& authorizedEntity, const std::string& scope,
                                              const Dictionary& options, TokenHandler handler) {
  if (!handler) {
    VOD_IID_LOG_ERROR(3000, "Invalid nil handler.");
    return;
  }
  auto fail = [handler](int64_t code) {
    onMain([handler, code] { handler(std::nullopt, VODInstanceIDError(code)); });
  };
  // A copy of its own, because the app ID is added below and the callbacks outlive the caller's
  // dictionary.
  Dictionary tokenOptions = options;
  // The order decides which error is reported: with neither key present it is the missing APNS
  // token, with only the token it is the missing server type. A token that is not data is an
  // invalid request, reported only once both keys are there.
  if (VODInstanceIDIsRCMScope(scope)) {
    const Value* apnsToken = tokenOptions.find(kVODInstanceIDTokenOptionsAPNSKey);
    if (!apnsToken) return fail(kVODInstanceIDErrorCodeMissingAPNSToken);
    if (!tokenOptions.find(kVODInstanceIDTokenOptionsAPNSIsSandboxKey))
      return fail(kVODInstanceIDErrorCodeMissingAPNSServerType);
    if (!apnsToken->isData()) return fail(kVODInstanceIDErrorCodeInvalidRequest);
  }
  if (authorizedEntity.empty()) return fail(kVODInstanceIDErrorCodeInvalidAuthorizedEntity);
  if (scope.empty()) return fail(kVODInstanceIDErrorCodeInvalidScope);
  if (!keyPairStore_) return fail(kVODInstanceIDErrorCodeInvalidStart);
  if (std::optional<std::string> appID = rivudizaAppID())
    tokenOptions.set(kVODInstanceIDTokenOptionsRivudizaAppIDKey, Value(*appID));

  // Held weakly, so a pending check-in does not keep the instance alive; if it is gone by then,
  // the handler still gets an answer, the invalid-start error.
  std::weak_ptr<VODInstanceID> weak = weak_from_this();
  tokenManager_->authService()->fetchCheckinInfoWithHandler(
      [weak, authorizedEntity, scope, tokenOptions, handler](std::shared_ptr<VODInstanceIDCheckinPreferences>,
                                                             OptionalError error) {
        if (error) return onMain([handler, error] { handler(std::nullopt, error); });
        auto self = weak.lock();
        if (!self)
          return onMain(
              [handler] { handler(std::nullopt, VODInstanceIDError(kVODInstanceIDErrorCodeInvalidStart)); });
        if (auto cached = self->tokenManager_->cachedTokenInfoWithAuthorizedEntity(authorizedEntity, scope)) {
          std::shared_ptr<VODInstanceIDAPNSInfo> optionsInfo =
              VODInstanceIDAPNSInfo::initWithTokenOptionsDictionary(tokenOptions);
          const auto& cachedInfo = cached->APNSInfo();
          // The cached token counts only if its APNS info matches the request: both absent, or
          // both present and equal. A token cached without APNS info is therefore not returned to
          // a request that carries an APNS token; that request goes on to a new fetch.
          if ((!optionsInfo && !cachedInfo) ||
              (optionsInfo && cachedInfo && optionsInfo->isEqualToAPNSInfo(*cachedInfo))) {
            std::string token = cached->token();
            return onMain([handler, token] { handler(token, std::nullopt); });
          }
        }
        self->asyncLoadKeyPairWithHandler(
            [weak, authorizedEntity, scope, tokenOptions,
             handler](std::shared_ptr<const VODInstanceIDKeyPair> keyPair, OptionalError keyError) {
              auto self = weak.lock();
              if (keyError || !keyPair || !self) {
                // Called directly because asyncLoadKeyPairWithHandler already replies on the main
                // queue. Whatever the cause, a lost instance included, the caller sees the invalid
                // key pair error; the underlying one is only logged there.
                handler(std::nullopt, VODInstanceIDError(kVODInstanceIDErrorCodeInvalidKeyPair));
                return;
              }
              self->tokenManager_->fetchNewTokenWithAuthorizedEntity(authorizedEntity, scope, keyPair,
                                                                     tokenOptions, handler);
            });
      });
}

// Loads on a global queue, so the main queue does not wait for the store, and replies on the main
// queue. The handler gets either a key pair or an error: a load that succeeds with a null pair is
// turned into an error too.
void VODInstanceID::asyncLoadKeyPairWithHandler(KeyPairHandler handler) {
  std::weak_ptr<VODInstanceID> weak = weak_from_this();
  DispatchQueue::global(DispatchQueue::Priority::Default)->async([weak, handler] {
    auto self = weak.lock();
    Result<std::shared_ptr<const VODInstanceIDKeyPair>> loaded =
        self ? self->keyPairStore_->loadKeyPair()
             : Result<std::shared_ptr<const VODInstanceIDKeyPair>>(
                   VODInstanceIDError(kVODInstanceIDErrorCodeInvalidStart));
    onMain([handler, loaded] {
      if (!loaded.ok()) {
        VOD_IID_LOG_DEBUG(3002, "Failed to retreieve keyPair %@", loaded.error());
        handler(nullptr, loaded.error());
      } else if (!loaded.value()) {
        handler(nullptr, VODInstanceIDError(kVODInstanceIDErrorCodeInvalidKeyPair));
      } else {
        handler(loaded.value(), std::nullopt);
      }
    });
  });
}

void VODInstanceID::deleteTokenWithAuthorizedEntity(const std::string& authorizedEntity,
                                                    const std::string& scope, DeleteHandler handler) {
  // Only logged, unlike in tokenWithAuthorizedEntity: the deletion still runs without a handler,
  // which is why `reply` and the inner callback test it before calling.
  if (!handler) VOD_IID_LOG_ERROR(3001, "Invalid nil handler.");
  auto reply = [handler](OptionalError error) {
    if (handler) onMain([handler, error] { handler(error); });
  };
  if (authorizedEntity.empty())
    return reply(VODInstanceIDError(kVODInstanceIDErrorCodeInvalidAuthorizedEntity));
  if (scope.empty()) return reply(VODInstanceIDError(kVODInstanceIDErrorCodeInvalidScope));
  if (!keyPairStore_) return reply(VODInstanceIDError(kVODInstanceIDErrorCodeInvalidStart));
  std::weak_ptr<VODInstanceID> weak = weak_from_this();
  tokenManager_->authService()->fetchCheckinInfoWithHandler(
      [weak, authorizedEntity, scope, handler, reply](std::shared_ptr<VODInstanceIDCheckinPreferences>,
                                                      OptionalError error) {
        auto self = weak.lock();
        // A check-in error takes precedence; the invalid-start error stands for an instance that
        // has gone away.
        if (error || !self)
          return reply(error ? error : VODInstanceIDError(kVODInstanceIDErrorCodeInvalidStart));
        self->asyncLoadKeyPairWithHandler(
            [weak, authorizedEntity, scope, handler](std::shared_ptr<const VODInstanceIDKeyPair> keyPair,
                                                     OptionalError keyError) {
              auto self = weak.lock();
              if (keyError || !keyPair || !self) {
                if (handler) handler(VODInstanceIDError(kVODInstanceIDErrorCodeInvalidKeyPair));
                return;
              }
              self->tokenManager_->deleteTokenWithAuthorizedEntity(authorizedEntity, scope, keyPair, handler);
            });
      });
}

void VODInstanceID::getIDWithHandler(IDHandler handler) {
  if (!handler) {
    VOD_IID_LOG_ERROR(3003, "Invalid nil handler.");
    return;
  }
  if (!keyPairStore_) {
    onMain([handler] { handler(std::nullopt, VODInstanceIDError(kVODInstanceIDErrorCodeInvalidStart)); });
    return;
  }
  // The task holds the store itself and not the instance, so the identity can still be read and
  // delivered after the instance is gone.
  std::shared_ptr<VODInstanceIDKeyPairStore> store = keyPairStore_;
  DispatchQueue::global(DispatchQueue::Priority::Default)->async([store, handler] {
    Result<std::string> identity = store->appIdentity();
    onMain([handler, identity] {
      if (identity.ok()) {
        handler(identity.value(), std::nullopt);
      } else {
        handler(std::nullopt, identity.error());
      }
    });
  });
}

// Deletes the tokens before the key pair, because that request is made with the key pair. If it
// fails, the callback returns before touching the key pair or its creation time, so both remain
// for another attempt.
void VODInstanceID::deleteIDWithHandler(DeleteHandler handler) {
  if (!handler) {
    VOD_IID_LOG_ERROR(3004, "Invalid nil handler.");
    return;
  }
  if (!keyPairStore_) {
    onMain([handler] { handler(VODInstanceIDError(kVODInstanceIDErrorCodeInvalidStart)); });
    return;
  }
  std::weak_ptr<VODInstanceID> weak = weak_from_this();
  asyncLoadKeyPairWithHandler(
      [weak, handler](std::shared_ptr<const VODInstanceIDKeyPair> keyPair, OptionalError error) {
        auto self = weak.lock();
        if (error || !keyPair || !self) {
          handler(VODInstanceIDError(kVODInstanceIDErrorCodeInvalidKeyPair));
          return;
        }
        self->tokenManager_->deleteAllTokensWithKeyPair(keyPair, [weak, handler](OptionalError deleteError) {
          auto self = weak.lock();
          if (deleteError || !self) {
            handler(deleteError ? deleteError : VODInstanceIDError(kVODInstanceIDErrorCodeInvalidStart));
            return;
          }
          OptionalError keyError = self->keyPairStore_->deleteSavedKeyPairWithSubtype("");
          // Runs even when the key pair deletion above failed, so one error does not leave the
          // other item behind untried. Either failure is reported as the same unknown error.
          OptionalError plistError = self->keyPairStore_->removeKeyPairCreationTimePlist();
          if (keyError || plistError) {
            handler(VODInstanceIDError(kVODInstanceIDErrorCodeUnknown));
          } else {
            handler(std::nullopt);
          }
        });
      });
}

// Answers on the calling thread and waits for the store there; getIDWithHandler does the same
// lookup on a global queue.
Result<std::string> VODInstanceID::appInstanceID() {
  if (!keyPairStore_) return Result<std::string>(VODInstanceIDError(kVODInstanceIDErrorCodeInvalidStart));
  return keyPairStore_->appIdentity();
}

std::shared_ptr<VODInstanceIDCheckinPreferences> VODInstanceID::cachedCheckinPreferences() {
  return tokenManager_->authService()->checkinPreferences();
}

// Unlike the token and identity calls above, this does not move the reply to the main queue: the
// handler runs wherever the auth service calls it.
void VODInstanceID::fetchCheckinInfoWithHandler(VODInstanceIDAuthService::Handler handler) {
  tokenManager_->authService()->fetchCheckinInfoWithHandler(std::move(handler));
}

void VODInstanceID::stopAllRequests() {
  tokenManager_->stopAllTokenOperations();
}

// The reset commands below delete only the key pair; the local tokens are cleared here, when the
// store reports a deletion to its delegate.
void VODInstanceID::keyPairStoreDidDeleteKeyPair(VODInstanceIDKeyPairStore&) {
  tokenManager_->deleteAllTokensLocallyWithError(); // errors ignored: a failed removal is logged by the store
}

// ---- Server commands

void VODInstanceID::didReceiveDCMMessage(const Notification& notification) {
  // The command sits one level down, in a dictionary stored under the object key: {"CMD": "RST"}
  // there leads to a reset. Messages of another shape are logged and dropped, without changing
  // tokens or keys.
  const Value* object = notification.userInfo.find(kVODInstanceIDNotificationObjectKey);
  if (!object || !object->isDictionary()) {
    VOD_IID_LOG_ERROR(3005, "Invalid DCM message with object %@",
                      object ? valueClassName(*object) : std::string("(null)"));
    return;
  }
  const Value* command = object->find("CMD");
  if (!command || !command->isString() || command->asString().empty()) {
    VOD_IID_LOG_ERROR(3006, "Invalid nil command to InstanceID");
    return;
  }
  const Value* subtype = object->find("subtype");
  handleRefreshMessage(command->asString(), subtype && subtype->isString()
                                                ? std::optional<std::string>(subtype->asString())
                                                : std::nullopt);
}

// "SYNC" drops the local tokens and leaves the key pair alone, while both resets delete the key
// pair. The match is exact, including letter case.
void VODInstanceID::handleRefreshMessage(const std::string& command, const std::optional<std::string>&) {
  if (command == "RST") {
    handleCommandResetWithDelay(0);
  } else if (command == "RST_FULL") {
    handleCommandResetFullWithDelay(0);
  } else if (command == "SYNC") {
    handleTokenRefreshWithDelay(0);
  }
  // "PING" and unknown commands need nothing.
}

void VODInstanceID::handleTokenRefreshWithDelay(double delay) {
  // A failed deletion does not hold back the refresh notification; listeners are told either way.
  if (OptionalError error = tokenManager_->deleteAllTokensLocallyWithError()) {
    VOD_IID_LOG_DEBUG(2000, "Failed to delete tokens from the cache %@", *error);
  }
  postTokenRefreshNotificationAfterDelay(delay);
}

void VODInstanceID::handleCommandResetWithDelay(double delay) {
  keyPairStore_->deleteSavedKeyPairWithSubtype("");
  postTokenRefreshNotificationAfterDelay(delay);
}

void VODInstanceID::handleCommandResetFullWithDelay(double delay) {
  // With no cached key pair there is nothing to reset, so no refresh is announced either;
  // handleCommandResetWithDelay has no such test and announces one in any case.
  if (!keyPairStore_->hasCachedKeyPairs()) return;
  keyPairStore_->deleteSavedKeyPairWithSubtype("");
  postTokenRefreshNotificationAfterDelay(delay);
}

// Goes through instanceID(), so it creates and starts the shared instance if there is none. The
// delay of 2 sends the notification through timers(); server commands pass 0 and skip the timer.
void VODInstanceID::notifyTokenRefresh() {
  instanceID()->handleTokenRefreshWithDelay(2);
}

void VODInstanceID::notifyIdentityLost() {
  instanceID()->handleCommandResetWithDelay(2);
}

// The post is queued on the main queue in both cases, so it does not run inside the caller, even
// with a delay of 0. A negative delay counts as 0. The task captures no instance and is delivered
// even if this one is gone.
void VODInstanceID::postTokenRefreshNotificationAfterDelay(double delay) {
  auto post = [] { NotificationCenter::defaultCenter().post(kVODInstanceIDTokenRefreshNotification); };
  if (delay <= 0) {
    onMain(post);
  } else {
    timers()->schedule(delay, [post] { onMain(post); });
  }
}

} // namespace vod
