// VODAuth: the instance, its start-up, the callbacks installed in the app and the sign-in flows.
// The current user, its keychain copy, the announcements, the listeners and the automatic refresh
// are in VODAuthCurrentUser.cpp.
#include "auth/VODAuth.h"

#include "auth/VODAuthAPNSTokenManager.h"
#include "auth/VODAuthDataResult.h"
#include "auth/VODAuthKeychain.h"
#include "auth/VODAuthNotificationManager.h"
#include "auth/VODAuthURLPresenter.h"
#include "auth/VODUser.h"
#include "auth/rpc/VODAuthBackend.h"
#include "auth/rpc/VODAuthCredential.h"
#include "auth/rpc/VODAuthErrorUtils.h"
#include "auth/rpc/VODAuthExceptionUtils.h"
#include "auth/rpc/VODAuthGlobalWorkQueue.h"
#include "core/VODAppAssociationRegistration.h"
#include "core/VODLogger.h"
#include "platform/application/Application.h"
#include "platform/stores/Bundle.h"
#include "platform/threads/DispatchQueue.h"

#include <map>

namespace vod {
namespace {

// Builds the auth instance of an app, wires it to the app's notifications and token requests, and
// runs the sign-in, provider and action-code requests. The flows hop to the global work queue,
// where the request is built and sent. For a sign-in, the reply's tokens go to
// VODUser::retrieveUserWithAuth, the user it yields goes to updateCurrentUser, and the caller's
// completion is then posted to the main queue. Building takes two steps: create wires the instance
// up, and startUp, queued from there, loads the saved user and makes the managers. Keychain
// service names sit in a process-wide map with its own lock.
constexpr const char* kNoDefaultAppMessage =
    "The default VODApp instance must be configured before the default VODAuthinstance can be initialized. "
    "One way to ensure that is to call `[VODApp configure];` (`RivudizaApp.configure()` in Swift) in the App "
    "Delegate's `application:didFinishLaunchingWithOptions:` "
    "(`application(_:didFinishLaunchingWithOptions:)` "
    "in Swift).";

// Queues the work rather than calling it, so a completion doesn't run inside the work-queue block
// that produced it, and a caller already on the main queue gets its answer in a later turn.
void onMain(std::function<void()> work) {
  DispatchQueue::main()->async(std::move(work));
}

// The keychain service name registry, under the class lock.
std::mutex& registryLock() {
  // Allocated once and never freed, like the map below: load() runs during static initialisation,
  // and a late caller may come while globals are being destroyed, so neither object may depend on
  // that order.
  static auto* lock = new std::mutex();
  return *lock;
}
// Maps an app's name to its keychain service name. The transparent std::less<> lets find take a
// string_view without building a std::string. Code that reads or changes entries holds
// registryLock().
std::map<std::string, std::string, std::less<>>& registry() {
  static auto* names = new std::map<std::string, std::string, std::less<>>();
  return *names;
}

// The app notifications are observed from program load on, as soon as this file is linked.
const bool kLoaded = (VODAuth::load(), true);

} // namespace

// ---- Class operations

void VODAuth::load() {
  // Reached from the static initialiser above and again from each authWithApp call. The once flag
  // keeps the observers from being registered twice, which would handle one notification several
  // times.
  static std::once_flag once;
  std::call_once(once, [] {
    (void)kLoaded;
    registry();
    NotificationCenter& center = NotificationCenter::defaultCenter();
    center.addObserver(kVODAppReadyToConfigureSDKNotification, VODApp::classObject(), nullptr,
                       [](const Notification& notification) {
                         // A notification without a string name, or one naming an app that can't
                         // be found, is ignored. Otherwise the instance is made now, so its saved
                         // user starts loading before anyone asks for it.
                         const Value* name = notification.userInfo.find(kVODAppNameKey);
                         if (!name || !name->isString()) return;
                         if (std::shared_ptr<VODApp> app = VODApp::appNamed(name->asString()))
                           authWithApp(app);
                       });
    center.addObserver(
        kVODAppDeleteNotification, VODApp::classObject(), nullptr, [](const Notification& notification) {
          const Value* nameValue = notification.userInfo.find(kVODAppNameKey);
          std::string name = nameValue && nameValue->isString() ? nameValue->asString() : std::string();
          // The name is captured by value because the notification may be gone when this block
          // runs. The keychain work then happens on the work queue, like the loading in startUp.
          VODAuthAsyncOnWorkQueue([name] {
            // The service name is copied out before its registry entry is erased, since the
            // keychain still has to be opened with it. An app that never had an instance has no
            // entry, so nothing is removed for it, but the state change is still posted.
            if (std::optional<std::string> service = keychainServiceNameForAppName(name)) {
              deleteKeychainServiceNameForAppName(name);
              VODAuthKeychain keychain(*service);
              (void)keychain.removeDataForKey(name + kVODAuthUserKeySuffix);
            }
            onMain([] {
              NotificationCenter::defaultCenter().post(kVODAuthStateDidChangeNotification, nullptr);
            });
          });
        });
  });
}

// A second call for the same app name overwrites the first. An app without an ID gets the bare
// prefix as its service name, so two such apps share one service; their saved users stay apart
// because the item's key begins with the app's name.
void VODAuth::setKeychainServiceNameForApp(const VODApp& app) {
  std::string service =
      std::string(kVODAuthKeychainServicePrefix) + app.options()->duziveAppID().value_or("");
  std::lock_guard lock(registryLock());
  registry()[app.name()] = std::move(service);
}

// Returns a copy, so the caller can go on using the name after the lock is released and even after
// the entry is erased. No value means that the app was never registered or has been deleted.
std::optional<std::string> VODAuth::keychainServiceNameForAppName(std::string_view appName) {
  std::lock_guard lock(registryLock());
  auto it = registry().find(appName);
  if (it == registry().end()) return std::nullopt;
  return it->second;
}

void VODAuth::deleteKeychainServiceNameForAppName(std::string_view appName) {
  std::lock_guard lock(registryLock());
  auto it = registry().find(appName);
  if (it != registry().end()) registry().erase(it);
}

std::shared_ptr<VODAuth> VODAuth::auth() {
  // The configured test comes first, so a missing default app ends in the exception below with its
  // set-up advice, and defaultApp() isn't called without one.
  std::shared_ptr<VODApp> app = VODApp::isDefaultAppConfigured() ? VODApp::defaultApp() : nullptr;
  if (!app) throw Exception(kInternalInconsistencyException, kNoDefaultAppMessage);
  return authWithApp(app);
}

std::shared_ptr<VODAuth> VODAuth::authWithApp(const std::shared_ptr<VODApp>& app) {
  load();
  // The creator captures `app` by reference, so it may run only during this call and must not be
  // stored.
  return VODAppAssociationRegistration::registeredObjectWithHost<VODAuth>(
      *app, "VODAuth", [&app]() -> std::shared_ptr<VODAuth> { return create(app); });
}

// ---- Construction and start-up

VODAuth::VODAuth(Private, const std::string& APIKey, std::string appName)
    : requestConfiguration_(std::make_shared<VODAuthRequestConfiguration>(APIKey)),
      appName_(std::move(appName)) {}

std::shared_ptr<VODAuth> VODAuth::create(const std::shared_ptr<VODApp>& app) {
  // Has to come before startUp is queued: startUp looks the service name up by app name and makes
  // no keychain when the entry is missing.
  setKeychainServiceNameForApp(*app);
  std::shared_ptr<VODOptions> options = app->options();
  auto auth = std::make_shared<VODAuth>(Private{}, options->APIKey().value_or(""), app->name());
  auth->app_ = app;

  // Settings the app's configuration carries: the phone set-up guide's host and the hosts of the
  // account and secure-token services (process-wide; an app without them leaves them as they are).
  Dictionary configuration = options->optionsDictionary();
  // Yields a value only for a non-empty string. A setting that is absent, of another type or empty
  // counts as not given, so it can't wipe a host set earlier.
  auto setting = [&configuration](const char* key) -> std::optional<std::string> {
    const Value* value = configuration.find(key);
    if (!value || !value->isString() || value->asString().empty()) return std::nullopt;
    return value->asString();
  };
  if (auto host = setting(kVODAuthGuideHostConfigKey)) VODAuthErrorUtils::setGuideHost(*host);
  if (auto host = setting(kVODAuthAccountHostConfigKey)) VODIdentityServiceRequest::setHost(*host);
  if (auto host = setting(kVODAuthSecureTokenHostConfigKey)) VODSecureTokenRequest::setHost(*host);

  // The app-delegate proxy exists from the first instance on (it may be refused; see its header).
  (void)VODAuthAppDelegateProxy::sharedInstance();
  // The queued start-up and both closures given to the app hold the instance weakly. The app can
  // thus keep those closures without keeping the instance alive, and start-up is skipped if the
  // instance is gone by then.
  std::weak_ptr<VODAuth> weak = auth;
  VODAuthAsyncOnWorkQueue([weak] {
    if (std::shared_ptr<VODAuth> self = weak.lock()) self->startUp();
  });

  app->setGetTokenImplementation([weak](bool forceRefresh, VODApp::TokenCallback callback) {
    VODAuthAsyncOnWorkQueue([weak, forceRefresh, callback] {
      // Carries the answer to the main queue. It is shared by the early exits and the real token
      // request, so the callback runs on the same queue whichever way the request ends.
      auto answer = [callback](std::optional<std::string> token, OptionalError error) {
        if (callback) onMain([callback, token, error] { callback(token, error); });
      };
      std::shared_ptr<VODAuth> self = weak.lock();
      // A vanished instance and a signed-out one give the same answer: no token and no error.
      // Callers must therefore read an empty token without an error as "nobody is signed in", not
      // as a failure.
      if (!self) {
        answer(std::nullopt, std::nullopt);
        return;
      }
      // Automatic refresh is switched on by the first token request, not at start-up, and this
      // happens even when no user is signed in. The flag keeps later requests from enabling it
      // again.
      if (!self->autoRefreshTokens_) self->enableAutoRefresh();
      if (!self->currentUser_) {
        answer(std::nullopt, std::nullopt);
        return;
      }
      self->currentUser_->internalGetTokenForcingRefresh(forceRefresh, answer);
    });
  });
  app->setGetUIDImplementation([weak]() -> std::optional<std::string> {
    std::optional<std::string> uid;
    // The caller waits for the block, which is why it may write to the local `uid` by reference.
    // The same holds for the other synchronous accessors here.
    VODAuthSyncOnWorkQueue("getUID", [&] {
      if (std::shared_ptr<VODAuth> self = weak.lock()) uid = self->getUID();
    });
    return uid;
  });
  auth->authURLPresenter_ = std::make_shared<VODAuthURLPresenter>();
  return auth;
}

// Second half of construction, kept out of the constructor because shared_from_this needs an
// owning shared_ptr. The order matters: the keychain is made before the credential manager that
// receives it, and that manager before the notification manager that receives it in turn.
void VODAuth::startUp() {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  if (std::optional<std::string> service = keychainServiceNameForAppName(appName_))
    keychain_ = std::make_shared<VODAuthKeychain>(*service);
  // Three outcomes: an error is logged and start-up goes on without a user, an empty result means
  // that nobody was saved, and a user becomes the current one. A damaged saved user therefore
  // doesn't stop the managers below from being made.
  Result<std::shared_ptr<VODUser>> saved = getUser();
  if (!saved.ok()) {
    VODLoggerLogError(kVODLoggerServiceAuth, "I-AUT000001", "Error loading saved user when starting up: %@",
                      VODAuthErrorUtils::descriptionOfError(saved.error()));
  } else if (saved.value()) {
    (void)updateCurrentUser(saved.value(), false, false);
  }
  // Both managers reach the platform application on the main queue.
  tokenManager_ = std::make_shared<VODAuthAPNSTokenManager>(
      [] { Application::shared()->registerForRemoteNotifications(); });
  appCredentialManager_ = std::make_shared<VODAuthAppCredentialManager>(keychain_);
  notificationManager_ = std::make_shared<VODAuthNotificationManager>(
      [](const Dictionary& userInfo) {
        return Application::shared()->deliverRemoteNotification(userInfo, nullptr);
      },
      appCredentialManager_);
  // Registered last, so that when the proxy forwards an app-delegate call the managers already
  // exist. The proxy may be refused, in which case the app has to pass its tokens, notifications
  // and URLs to this instance itself.
  if (std::shared_ptr<VODAuthAppDelegateProxy> proxy = VODAuthAppDelegateProxy::sharedInstance())
    proxy->addHandler(std::static_pointer_cast<VODAuthAppDelegateHandler>(shared_from_this()));
}

std::optional<Bytes> VODAuth::APNSToken() {
  std::optional<Bytes> token;
  // The bytes are copied out on the work queue, so the result doesn't depend on the manager
  // afterwards. It is empty both before the manager is made and while the manager has no token.
  VODAuthSyncOnWorkQueue("APNSToken", [&] {
    if (tokenManager_ && tokenManager_->token()) token = tokenManager_->token()->data();
  });
  return token;
}

void VODAuth::setAPNSToken(Bytes token) {
  // The token's type isn't known on this path, so it is passed on as Unknown; a caller that knows
  // it uses setAPNSTokenType directly.
  setAPNSTokenType(std::move(token), VODAuthAPNSTokenType::Unknown);
}

void VODAuth::setAPNSTokenType(Bytes token, VODAuthAPNSTokenType type) {
  VODAuthSyncOnWorkQueue("setAPNSToken", [&] {
    if (tokenManager_)
      tokenManager_->setToken(std::make_shared<const VODAuthAPNSToken>(std::move(token), type));
  });
}

void VODAuth::handleAPNSTokenError(const Error& error) {
  VODAuthSyncOnWorkQueue("handleAPNSTokenError", [&] {
    // Passes a failed registration on to the token manager. Without a manager there is nothing to
    // cancel and the error is dropped.
    if (tokenManager_) tokenManager_->cancelWithError(error);
  });
}

bool VODAuth::canHandleNotification(const Dictionary& userInfo) {
  bool handled = false;
  VODAuthSyncOnWorkQueue("canHandleNotification", [&] {
    // Before startUp has made the manager the answer is false, which tells the app to treat the
    // notification as its own.
    handled = notificationManager_ && notificationManager_->canHandleNotification(userInfo);
  });
  return handled;
}

bool VODAuth::canHandleURL(const Url& url) {
  bool handled = false;
  VODAuthSyncOnWorkQueue("canHandleURL",
                         [&] { handled = authURLPresenter_ && authURLPresenter_->canHandleURL(url); });
  return handled;
}

VODAuth::~VODAuth() {
  NotificationCenter& center = NotificationCenter::defaultCenter();
  // Holds the lock that guards the listener handles while they are removed, newest first. The two
  // application observers are removed only if they were ever installed; left in place, they would
  // outlive the object they serve.
  std::lock_guard lock(lock_);
  for (auto it = listenerHandles_.rbegin(); it != listenerHandles_.rend(); ++it) center.removeObserver(*it);
  listenerHandles_.clear();
  if (applicationDidBecomeActiveObserver_) center.removeObserver(applicationDidBecomeActiveObserver_);
  if (applicationDidEnterBackgroundObserver_) center.removeObserver(applicationDidEnterBackgroundObserver_);
}

// ---- Synchronous accessors

std::shared_ptr<VODUser> VODAuth::currentUser() {
  std::shared_ptr<VODUser> user;
  // Copies the shared_ptr on the work queue. The caller's user thus stays alive even if a sign-out
  // replaces the current one right after.
  VODAuthSyncOnWorkQueue("currentUser", [&] { user = currentUser_; });
  return user;
}

OptionalError VODAuth::signOut() {
  OptionalError result;
  VODAuthSyncOnWorkQueue("signOut", [&] {
    // With nobody signed in this is a successful no-op: no error is returned and updateCurrentUser
    // isn't called.
    if (currentUser_) result = updateCurrentUser(nullptr, false, true);
  });
  return result;
}

std::optional<std::string> VODAuth::languageCode() const {
  return requestConfiguration_->languageCode();
}

void VODAuth::setLanguageCode(std::optional<std::string> languageCode) {
  VODAuthSyncOnWorkQueue("setLanguageCode", [&] { requestConfiguration_->setLanguageCode(languageCode); });
}

void VODAuth::useAppLanguage() {
  std::vector<std::string> preferred = Bundle::main()->preferredLocalizations();
  // Takes the first preferred localization: a list of "fr", "en" sets "fr". An empty list sets no
  // value, which clears a language code chosen earlier.
  std::optional<std::string> language =
      preferred.empty() ? std::nullopt : std::optional<std::string>(preferred[0]);
  VODAuthSyncOnWorkQueue("useAppLanguage", [&] { requestConfiguration_->setLanguageCode(language); });
}

std::optional<std::string> VODAuth::additionalFrameworkMarker() const {
  return requestConfiguration_->additionalFrameworkMarker();
}

void VODAuth::setAdditionalFrameworkMarker(std::optional<std::string> marker) {
  VODAuthSyncOnWorkQueue("setAdditionalFrameworkMarker",
                         [&] { requestConfiguration_->setAdditionalFrameworkMarker(marker); });
}

bool VODAuth::autoRefreshTokensForTesting() {
  bool on = false;
  VODAuthSyncOnWorkQueue("autoRefreshTokensForTesting", [&] { on = autoRefreshTokens_; });
  return on;
}

std::shared_ptr<VODAuthStorage> VODAuth::keychainForTesting() {
  std::shared_ptr<VODAuthStorage> keychain;
  VODAuthSyncOnWorkQueue("keychainForTesting", [&] { keychain = keychain_; });
  return keychain;
}

// ---- Sign-in flows

VODAuth::UserCallback VODAuth::signInFlowAuthResultCallbackByDecoratingCallback(UserCallback callback) {
  // Wraps a caller's completion for a sign-in. A successful user is first made the current one,
  // and if that fails, the caller gets its error and no user. Updating before posting means that
  // the new user is already in place when the completion runs. The strong `self` keeps the
  // instance alive until the flow ends.
  auto self = shared_from_this();
  return [self, callback = std::move(callback)](std::shared_ptr<VODUser> user, OptionalError error) {
    if (!error) error = self->updateCurrentUser(user, false, true);
    if (error) user = nullptr;
    if (callback) onMain([callback, user, error] { callback(user, error); });
  };
}

VODAuth::DataResultCallback
VODAuth::signInFlowAuthDataResultCallbackByDecoratingCallback(DataResultCallback callback) {
  // The same wrapping for flows that return a data result: the user inside it becomes the current
  // one, and the whole result is withheld if that fails.
  auto self = shared_from_this();
  return
      [self, callback = std::move(callback)](std::shared_ptr<VODAuthDataResult> result, OptionalError error) {
        if (!error) error = self->updateCurrentUser(result ? result->user() : nullptr, false, true);
        if (error) result = nullptr;
        if (callback) onMain([callback, result, error] { callback(result, error); });
      };
}

void VODAuth::completeSignInWithAccessToken(std::optional<std::string> accessToken,
                                            std::optional<double> accessTokenExpirationDate,
                                            std::optional<std::string> refreshToken, bool anonymous,
                                            UserCallback callback) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  // Absent tokens are passed on as empty strings, so retrieveUserWithAuth is where a reply lacking
  // them has to be dealt with. The expiration date stays optional.
  VODUser::retrieveUserWithAuth(shared_from_this(), accessToken.value_or(""), accessTokenExpirationDate,
                                refreshToken.value_or(""), anonymous, std::move(callback));
}

template <typename Response> auto VODAuth::tokenReplyHandler(bool anonymous, UserCallback callback) {
  // Builds the reply handler for responses that carry an ID token, a refresh token and an expiry
  // date. On an error the response isn't touched, as it may be null. The template stands above its
  // users because its return type is deduced from this body and must be known where it is called.
  return [self = shared_from_this(), anonymous,
          callback = std::move(callback)](std::shared_ptr<const Response> response, OptionalError error) {
    if (error) {
      if (callback) callback(nullptr, std::move(error));
      return;
    }
    self->completeSignInWithAccessToken(response->IDToken, response->approximateExpirationDate,
                                        response->refreshToken, anonymous, callback);
  };
}

void VODAuth::signInWithEmail(std::string email, std::string password, UserCallback completion) {
  auto self = shared_from_this();
  // The completion is decorated here and not in signInWithEmailPasswordCallback, because the
  // credential flow also uses that method and decorates its own callback. Decorating in both
  // places would update the current user twice.
  VODAuthAsyncOnWorkQueue([self, email = std::move(email), password = std::move(password),
                           completion = std::move(completion)] {
    self->signInWithEmailPasswordCallback(email, password,
                                          self->signInFlowAuthResultCallbackByDecoratingCallback(completion));
  });
}

void VODAuth::signInWithEmailPasswordCallback(std::string email, std::string password,
                                              UserCallback callback) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  auto request = std::make_shared<VODVerifyPasswordRequest>(std::move(email), std::move(password),
                                                            requestConfiguration_);
  // An empty password is answered as a wrong one without asking the server. The email isn't tested
  // here, so an empty one goes out with the request.
  if (!request->password || request->password->empty()) {
    if (callback) callback(nullptr, VODAuthErrorUtils::wrongPasswordErrorWithMessage(""));
    return;
  }
  VODAuthBackend::verifyPassword(request, tokenReplyHandler<VODVerifyPasswordResponse>(false, callback));
}

void VODAuth::signInWithCredential(std::shared_ptr<const VODAuthCredential> credential,
                                   UserCallback completion) {
  // Checked on the caller's thread, before anything is queued, so a bad credential shows up at the
  // call that passed it. The work below dereferences the credential without another test.
  VODAuthCheckCredential(credential.get());
  auto self = shared_from_this();
  VODAuthAsyncOnWorkQueue([self, credential = std::move(credential), completion = std::move(completion)] {
    self->internalSignInWithCredential(credential,
                                       self->signInFlowAuthResultCallbackByDecoratingCallback(completion));
  });
}

void VODAuth::signInAndRetrieveDataWithCredential(std::shared_ptr<const VODAuthCredential> credential,
                                                  DataResultCallback completion) {
  VODAuthCheckCredential(credential.get());
  auto self = shared_from_this();
  VODAuthAsyncOnWorkQueue([self, credential = std::move(credential), completion = std::move(completion)] {
    self->internalSignInAndRetrieveDataWithCredential(
        credential, false, self->signInFlowAuthDataResultCallbackByDecoratingCallback(completion));
  });
}

void VODAuth::internalSignInWithCredential(std::shared_ptr<const VODAuthCredential> credential,
                                           UserCallback callback) {
  // Runs the data-result flow and keeps just the user. It doesn't set the current user; the
  // callback handed in by signInWithCredential does that.
  internalSignInAndRetrieveDataWithCredential(
      std::move(credential), false,
      [callback](std::shared_ptr<VODAuthDataResult> result, OptionalError error) {
        if (callback) callback(result ? result->user() : nullptr, std::move(error));
      });
}

void VODAuth::internalSignInAndRetrieveDataWithCredential(std::shared_ptr<const VODAuthCredential> credential,
                                                          bool isReauthentication,
                                                          DataResultCallback callback) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  // Adapts the email and phone flows, which yield a bare user, to a data result. Their additional
  // user info is null, unlike that of the provider flow further down.
  auto wrapUser = [callback](std::shared_ptr<VODUser> user, OptionalError error) {
    if (!callback) return;
    callback(user ? std::make_shared<VODAuthDataResult>(user, nullptr) : nullptr, std::move(error));
  };
  // The two concrete kinds are tried first because they have requests of their own. Any other
  // credential goes through the assertion request, which it fills in itself.
  if (auto email = std::dynamic_pointer_cast<const VODEmailPasswordAuthCredential>(credential)) {
    signInWithEmailPasswordCallback(email->email(), email->password(), wrapUser);
    return;
  }
  if (auto phone = std::dynamic_pointer_cast<const VODPhoneAuthCredential>(credential)) {
    signInWithPhoneCredential(phone, wrapUser);
    return;
  }
  auto request = std::make_shared<VODVerifyAssertionRequest>(credential->provider(), requestConfiguration_);
  // Reauthentication must match an account that already exists, so the server is told not to
  // create one. Both callers in this file pass false and so allow a new account.
  request->autoCreate = !isReauthentication;
  credential->prepareVerifyAssertionRequest(*request);
  auto self = shared_from_this();
  VODAuthBackend::verifyAssertion(
      request,
      [self, callback](std::shared_ptr<const VODVerifyAssertionResponse> response, OptionalError error) {
        // Without a callback the reply is dropped before any user is retrieved, since nobody could
        // receive it.
        if (!callback) return;
        if (error) {
          callback(nullptr, std::move(error));
          return;
        }
        // A reply without an error can still be a refusal: the email belongs to an account that
        // signs in another way. This is tested before the tokens are used, and the caller gets the
        // email, or an empty string if the reply has none.
        if (response->needConfirmation) {
          callback(nullptr, VODAuthErrorUtils::accountExistsWithDifferentCredentialErrorWithEmail(
                                response->email.value_or("")));
          return;
        }
        // A missing or empty provider ID is reported as an unexpected response, because the
        // additional user info built below describes that provider.
        if (!response->providerID || response->providerID->empty()) {
          callback(nullptr, VODAuthErrorUtils::unexpectedResponseWithDeserializedResponse(
                                Value(Dictionary{{"providerId", Value()}})));
          return;
        }
        // The inner callback captures `response` because it runs after this handler has returned
        // and still needs it for the additional user info. That info is built only when a user was
        // retrieved.
        self->completeSignInWithAccessToken(
            response->IDToken, response->approximateExpirationDate, response->refreshToken, false,
            [response, callback](std::shared_ptr<VODUser> user, OptionalError error) {
              callback(user ? std::make_shared<VODAuthDataResult>(
                                  user, VODAdditionalUserInfo::userInfoWithVerifyAssertionResponse(*response))
                            : nullptr,
                       std::move(error));
            });
      });
}

void VODAuth::signInWithPhoneCredential(std::shared_ptr<const VODPhoneAuthCredential> credential,
                                        UserCallback callback) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  auto nonEmpty = [](const std::optional<std::string>& text) { return text && !text->empty(); };
  std::shared_ptr<VODVerifyPhoneNumberRequest> request;
  // A temporary proof with its phone number wins over a verification ID and code. Half a pair
  // doesn't count: a proof without a number falls through, and with no ID either the answer is the
  // missing-ID error. An ID with an empty code gives the missing-code error. No request is sent in
  // either case.
  if (nonEmpty(credential->temporaryProof()) && nonEmpty(credential->phoneNumber())) {
    request = VODVerifyPhoneNumberRequest::initWithTemporaryProof(
        *credential->temporaryProof(), *credential->phoneNumber(), requestConfiguration_);
  } else if (!nonEmpty(credential->verificationID())) {
    if (callback) callback(nullptr, VODAuthErrorUtils::missingVerificationIDErrorWithMessage(""));
    return;
  } else if (!nonEmpty(credential->verificationCode())) {
    if (callback) callback(nullptr, VODAuthErrorUtils::missingVerificationCodeErrorWithMessage(""));
    return;
  } else {
    request = VODVerifyPhoneNumberRequest::initWithVerificationID(
        *credential->verificationID(), *credential->verificationCode(), requestConfiguration_);
  }
  phoneNumberSignInWithRequest(request, std::move(callback));
}

void VODAuth::phoneNumberSignInWithRequest(std::shared_ptr<const VODVerifyPhoneNumberRequest> request,
                                           UserCallback callback) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  VODAuthBackend::verifyPhoneNumber(request,
                                    tokenReplyHandler<VODVerifyPhoneNumberResponse>(false, callback));
}

void VODAuth::signInAnonymouslyWithCompletion(UserCallback completion) {
  auto self = shared_from_this();
  VODAuthAsyncOnWorkQueue([self, completion = std::move(completion)] {
    UserCallback decorated = self->signInFlowAuthResultCallbackByDecoratingCallback(completion);
    // An anonymous user who is already signed in is reused, so repeated calls don't create one
    // account after another. The answer still goes through the decorated callback and so arrives
    // on the main queue like a fresh sign-in. A user who isn't anonymous gets replaced.
    if (self->currentUser_ && self->currentUser_->isAnonymous()) {
      decorated(self->currentUser_, std::nullopt);
      return;
    }
    auto request = std::make_shared<VODSignUpNewUserRequest>(self->requestConfiguration_);
    VODAuthBackend::signUpNewUser(request,
                                  self->tokenReplyHandler<VODSignUpNewUserResponse>(true, decorated));
  });
}

void VODAuth::signInWithCustomToken(std::string token, UserCallback completion) {
  auto self = shared_from_this();
  VODAuthAsyncOnWorkQueue([self, token = std::move(token), completion = std::move(completion)] {
    // The token isn't inspected here; an empty or malformed one is left for the backend to refuse,
    // and the refusal reaches the caller through the decorated callback.
    UserCallback decorated = self->signInFlowAuthResultCallbackByDecoratingCallback(completion);
    auto request = std::make_shared<VODVerifyCustomTokenRequest>(token, self->requestConfiguration_);
    VODAuthBackend::verifyCustomToken(
        request, self->tokenReplyHandler<VODVerifyCustomTokenResponse>(false, decorated));
  });
}

void VODAuth::createUserWithEmail(std::string email, std::string password, UserCallback completion) {
  auto self = shared_from_this();
  VODAuthAsyncOnWorkQueue([self, email = std::move(email), password = std::move(password),
                           completion = std::move(completion)] {
    UserCallback decorated = self->signInFlowAuthResultCallbackByDecoratingCallback(completion);
    auto request =
        std::make_shared<VODSignUpNewUserRequest>(email, password, std::nullopt, self->requestConfiguration_);
    // The password is tested before the email, so with both empty the caller gets the
    // weak-password error. Unlike the email sign-in, this answers through the decorated callback,
    // which tests for a null completion itself.
    if (!request->password || request->password->empty()) {
      decorated(nullptr, VODAuthErrorUtils::weakPasswordErrorWithServerResponseReason("Missing Password"));
      return;
    }
    if (!request->email || request->email->empty()) {
      decorated(nullptr, VODAuthErrorUtils::missingEmailErrorWithMessage(""));
      return;
    }
    VODAuthBackend::signUpNewUser(request,
                                  self->tokenReplyHandler<VODSignUpNewUserResponse>(false, decorated));
  });
}

// ---- Providers and action codes

void VODAuth::fetchProvidersForEmail(std::string email, ProvidersCallback completion) {
  auto self = shared_from_this();
  VODAuthAsyncOnWorkQueue([self, email = std::move(email), completion = std::move(completion)] {
    auto request = std::make_shared<VODCreateAuthURIRequest>(email, kVODAuthFetchProvidersContinueURI,
                                                             self->requestConfiguration_);
    VODAuthBackend::createAuthURI(
        request, [completion](std::shared_ptr<const VODCreateAuthURIResponse> response, OptionalError error) {
          if (!completion) return;
          // No value and an empty list differ: the first means that the reply brought no provider
          // list, as after an error, the second that the list held no strings. Entries of another
          // type are skipped.
          std::optional<std::vector<std::string>> providers;
          if (response && response->allProviders) {
            providers.emplace();
            for (const Value& provider : *response->allProviders)
              if (provider.isString()) providers->push_back(provider.asString());
          }
          onMain([completion, providers, error] { completion(providers, error); });
        });
  });
}

void VODAuth::confirmPasswordResetWithCode(std::string code, std::string newPassword,
                                           ErrorCallback completion) {
  auto self = shared_from_this();
  // The completion is wrapped for the main queue before it is captured, so the reply handler can
  // pass the error straight on. The response's content isn't needed, just whether there was an
  // error.
  VODAuthAsyncOnWorkQueue([self, code = std::move(code), newPassword = std::move(newPassword),
                           completion = VODAuthErrorOnMain(std::move(completion))] {
    auto request = std::make_shared<VODResetPasswordRequest>(code, newPassword, self->requestConfiguration_);
    VODAuthBackend::resetPassword(request, [completion](std::shared_ptr<const VODResetPasswordResponse>,
                                                        OptionalError error) { completion(error); });
  });
}

void VODAuth::checkActionCode(std::string code, ActionCodeInfoCallback completion) {
  auto self = shared_from_this();
  VODAuthAsyncOnWorkQueue([self, code = std::move(code), completion = std::move(completion)] {
    // Uses the password-reset request without a new password, which asks the server about the code
    // instead of changing anything. The reply's request type tells what the code is for.
    auto request = std::make_shared<VODResetPasswordRequest>(code, std::nullopt, self->requestConfiguration_);
    VODAuthBackend::resetPassword(
        request, [completion](std::shared_ptr<const VODResetPasswordResponse> response, OptionalError error) {
          if (!completion) return;
          std::shared_ptr<const VODActionCodeInfo> info;
          // The response is read only when there is no error, so a caller gets either an info
          // object or an error, not both.
          if (!error) {
            info = std::make_shared<const VODActionCodeInfo>(
                VODActionCodeInfo::actionCodeOperationForRequestType(response->requestType), response->email,
                response->verifiedEmail);
          }
          onMain([completion, info, error] { completion(info, error); });
        });
  });
}

void VODAuth::verifyPasswordResetCode(std::string code, EmailCallback completion) {
  checkActionCode(std::move(code),
                  [completion](std::shared_ptr<const VODActionCodeInfo> info, OptionalError error) {
                    if (!completion) return;
                    // Runs on the main queue already, since checkActionCode posts it there. The
                    // error is tested first because `info` is null when there is one. The code's
                    // kind isn't compared, so a valid code of another kind also yields its email.
                    if (error) {
                      completion(std::nullopt, error);
                      return;
                    }
                    completion(info->dataForKey(static_cast<int>(VODActionDataKey::Email)), std::nullopt);
                  });
}

void VODAuth::applyActionCode(std::string code, ErrorCallback completion) {
  auto self = shared_from_this();
  VODAuthAsyncOnWorkQueue(
      [self, code = std::move(code), completion = VODAuthErrorOnMain(std::move(completion))] {
        auto request = std::make_shared<VODSetAccountInfoRequest>(self->requestConfiguration_);
        // The code is the one field set on an otherwise fresh account-info request; no user or
        // token is attached, so this works while signed out.
        request->OOBCode = code;
        VODAuthBackend::setAccountInfo(request, [completion](std::shared_ptr<const VODSetAccountInfoResponse>,
                                                             OptionalError error) { completion(error); });
      });
}

namespace {

void sendPasswordReset(const std::shared_ptr<VODAuth>& self, const std::optional<std::string>& email,
                       std::shared_ptr<const VODActionCodeSettings> settings,
                       VODAuth::ErrorCallback completion) {
  // Raised on the caller's thread, before anything is queued, and the dereference of `email` below
  // relies on the raise not returning. An empty string isn't nil and goes on to the request.
  if (!email) {
    VODAuthExceptionUtils::raiseInvalidParameterExceptionWithReason(
        "The email used to initiate password reset cannot be nil.");
  }
  VODAuthAsyncOnWorkQueue(
      [self, email = *email, settings, completion = VODAuthErrorOnMain(std::move(completion))] {
        // The settings may be null, as in the overload without them. The captured shared_ptr keeps
        // them alive while the request is built from the raw pointer.
        auto request = VODGetOOBConfirmationCodeRequest::passwordResetRequestWithEmail(
            email, settings.get(), self->requestConfiguration());
        VODAuthBackend::getOOBConfirmationCode(
            request, [completion](std::shared_ptr<const VODGetOOBConfirmationCodeResponse>,
                                  OptionalError error) { completion(error); });
      });
}

} // namespace

void VODAuth::sendPasswordResetWithEmail(std::optional<std::string> email, ErrorCallback completion) {
  sendPasswordReset(shared_from_this(), email, nullptr, std::move(completion));
}

void VODAuth::sendPasswordResetWithEmail(std::optional<std::string> email,
                                         const VODActionCodeSettings& settings, ErrorCallback completion) {
  // Copies the settings, because the request is built later on the work queue, when the caller's
  // object may already be gone.
  sendPasswordReset(shared_from_this(), email, std::make_shared<const VODActionCodeSettings>(settings),
                    std::move(completion));
}

} // namespace vod
