// VODAuth: the entry point of the authentication client, one instance per configured VODApp.
//
// An instance is made when its app announces that it is ready (or on first use), restores the user
// saved in the keychain, installs in the app the token and user-id callbacks through which the
// database and file storage obtain the signed-in user's ID token, and offers the account
// operations: sign in with e-mail and password, with a credential, anonymously or with a custom
// token, create a user, the password-reset and action-code operations, sign out, and listeners.
//
// Current user: at most one. Every change of user, and every new token of the current user, is
// saved to the keychain first (a failed save leaves the current user as it was, except when a
// forced sign-out) and then announced in one main-queue task: first
// kVODAuthStateDidChangeInternalNotification (app identity and token in its user info, see
// core/VODApp.h), then kVODAuthStateDidChangeNotification, both with the instance as sender.
//
// Automatic refresh: from the first token request through the app, the current user's ID token is
// refreshed 300 s before it expires (through VODAuthDispatcher, the timer seam), while the app is
// in the foreground; failures retry after 60 s, doubling up to 960 s. A refusal that means the user
// must sign in again signs the user out (announced with no user): 17017 (the refresh token is not
// valid), 17021 (revoked by a password change or reset), 17011 (the account was deleted) and
// 17005 (disabled).
//
// Threading: all state belongs to the authentication work queue (VODAuthGlobalWorkQueue).
// Asynchronous operations queue their work there and return at once; their completions run on the
// main queue (none is called when none is given). The synchronous accessors (currentUser, signOut,
// the app's user-id callback, the language and marker setters) wait for the work queue and must
// not be called from it (checked: a call from it aborts with a message naming the accessor).
// Programming errors raise on the caller's thread before anything is queued. Listener calls run on
// the main queue. Tokens are never logged.
#pragma once

#include "auth/VODAuthAppCredentialManager.h"
#include "auth/VODAuthAppDelegateProxy.h"
#include "auth/rpc/VODActionCodeSettings.h"
#include "core/VODApp.h"
#include "platform/text/Error.h"
#include "platform/text/Result.h"
#include "platform/text/Value.h"
#include "platform/threads/NotificationCenter.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

class VODAuthAPNSTokenManager;
class VODAuthCredential;
class VODAuthNotificationManager;
class VODAuthURLPresenter;
class VODAuthDataResult;
class VODAuthRequestConfiguration;
class VODAuthStorage;
class VODPhoneAuthCredential;
class VODUser;
class VODVerifyPhoneNumberRequest;

inline constexpr const char* kVODAuthStateDidChangeNotification = "VODAuthStateDidChangeNotification";
// The configuration entry (of the app's options) naming the host of the phone set-up guide.
inline constexpr const char* kVODAuthGuideHostConfigKey = "AuthGuideHost";
// The keychain service of an app is this prefix and the app's Duzive app id; its user is saved
// under the app's name followed by kVODAuthUserKeySuffix.
inline constexpr const char* kVODAuthKeychainServicePrefix = "rivudiza_auth_";
inline constexpr const char* kVODAuthUserKeySuffix = "_rivudiza_user";
// What fetchProvidersForEmail sends as "continueUri".
inline constexpr const char* kVODAuthFetchProvidersContinueURI = "http://www.duzive.localhost/";

class VODAuth : public std::enable_shared_from_this<VODAuth>, public VODAuthAppDelegateHandler {
  struct Private {};

 public:
  using UserCallback = std::function<void(std::shared_ptr<VODUser> user, OptionalError error)>;
  using DataResultCallback =
      std::function<void(std::shared_ptr<VODAuthDataResult> result, OptionalError error)>;
  using ErrorCallback = std::function<void(OptionalError error)>;
  using ProvidersCallback =
      std::function<void(std::optional<std::vector<std::string>> providers, OptionalError error)>;
  using ActionCodeInfoCallback =
      std::function<void(std::shared_ptr<const VODActionCodeInfo> info, OptionalError error)>;
  using EmailCallback = std::function<void(std::optional<std::string> email, OptionalError error)>;
  // (the instance, its current user or nothing), on the main queue.
  using StateListener = std::function<void(VODAuth& auth, std::shared_ptr<VODUser> user)>;
  using ListenerHandle = NotificationCenter::Token;

  VODAuth(Private, const std::string& APIKey, std::string appName);
  ~VODAuth();
  VODAuth(const VODAuth&) = delete;
  VODAuth& operator=(const VODAuth&) = delete;

  // --- Class operations.

  // The instance of the default app. Raises NSInternalInconsistencyException when no default app
  // is configured.
  static std::shared_ptr<VODAuth> auth();
  // The instance of `app`, made on the first request and kept with the app.
  static std::shared_ptr<VODAuth> authWithApp(const std::shared_ptr<VODApp>& app);
  // Registers the observers of the app notifications (creation on "ready", removal of the saved
  // user on "delete"). Runs once per process, before main(); later calls do nothing.
  static void load();

  // The keychain service name registry (app name -> "rivudiza_auth_" + Duzive app id).
  static void setKeychainServiceNameForApp(const VODApp& app);
  static std::optional<std::string> keychainServiceNameForAppName(std::string_view appName);
  static void deleteKeychainServiceNameForAppName(std::string_view appName);

  // --- Public operations.

  std::shared_ptr<VODApp> app() const { return app_.lock(); }
  // REQUIRES: not on the work queue (checked).
  std::shared_ptr<VODUser> currentUser();

  void fetchProvidersForEmail(std::string email, ProvidersCallback completion);
  void signInWithEmail(std::string email, std::string password, UserCallback completion);
  // Raise for a provider credential without tokens ("Either IDToken or accessToken must be
  // supplied.").
  void signInWithCredential(std::shared_ptr<const VODAuthCredential> credential, UserCallback completion);
  void signInAndRetrieveDataWithCredential(std::shared_ptr<const VODAuthCredential> credential,
                                           DataResultCallback completion);
  void signInAnonymouslyWithCompletion(UserCallback completion);
  void signInWithCustomToken(std::string token, UserCallback completion);
  void createUserWithEmail(std::string email, std::string password, UserCallback completion);
  void confirmPasswordResetWithCode(std::string code, std::string newPassword, ErrorCallback completion);
  void checkActionCode(std::string code, ActionCodeInfoCallback completion);
  void verifyPasswordResetCode(std::string code, EmailCallback completion);
  void applyActionCode(std::string code, ErrorCallback completion);
  // A missing e-mail raises NSInvalidArgumentException ("The email used to initiate password reset
  // cannot be nil.") on the calling thread.
  void sendPasswordResetWithEmail(std::optional<std::string> email, ErrorCallback completion);
  void sendPasswordResetWithEmail(std::optional<std::string> email, const VODActionCodeSettings& settings,
                                  ErrorCallback completion);
  // Signs the current user out (removing the saved user); nothing to do gives success.
  // REQUIRES: not on the work queue (checked).
  OptionalError signOut();

  // Listeners (any thread). An empty listener raises NSInvalidArgumentException ("listener must not
  // be nil."). A listener gets one call at once and then one per announcement of this instance;
  // an auth-state listener skips the announcements that keep the same uid (token refreshes).
  ListenerHandle addAuthStateDidChangeListener(StateListener listener);
  void removeAuthStateDidChangeListener(ListenerHandle handle);
  ListenerHandle addIDTokenDidChangeListener(StateListener listener);
  void removeIDTokenDidChangeListener(ListenerHandle handle);

  std::optional<std::string> languageCode() const;
  void setLanguageCode(std::optional<std::string> languageCode);
  void useAppLanguage();
  std::optional<std::string> additionalFrameworkMarker() const;
  void setAdditionalFrameworkMarker(std::optional<std::string> marker);

  const std::shared_ptr<VODAuthRequestConfiguration>& requestConfiguration() const {
    return requestConfiguration_;
  }

  // The device's push token and what the app delegate reports to the client (synchronous; not on
  // the work queue). The app-delegate proxy (VODAuthAppDelegateProxy) feeds the four handler methods
  // from the application delegate; an app that turned the proxy off calls them itself. Push
  // registration goes through the platform application's push client; without one (this machine
  // has no push service) a wait for the token ends after its time-out.
  std::optional<Bytes> APNSToken();
  void setAPNSToken(Bytes token) override;
  void setAPNSTokenType(Bytes token, VODAuthAPNSTokenType type);
  void handleAPNSTokenError(const Error& error) override;
  bool canHandleNotification(const Dictionary& userInfo) override;
  // Whether the URL is the callback of a running web presentation (it is then consumed).
  bool canHandleURL(const Url& url) override;

  // The managers phone verification uses, made by start-up (on the work queue).
  const std::shared_ptr<VODAuthAPNSTokenManager>& tokenManager() const { return tokenManager_; }
  const std::shared_ptr<VODAuthAppCredentialManager>& appCredentialManager() const {
    return appCredentialManager_;
  }
  const std::shared_ptr<VODAuthNotificationManager>& notificationManager() const {
    return notificationManager_;
  }
  // Shows the web pages of the phone flow (made with the instance; used on the work queue).
  const std::shared_ptr<VODAuthURLPresenter>& authURLPresenter() const { return authURLPresenter_; }

  // --- Internal operations (on the work queue).

  void signInWithEmailPasswordCallback(std::string email, std::string password, UserCallback callback);
  void internalSignInWithCredential(std::shared_ptr<const VODAuthCredential> credential,
                                    UserCallback callback);
  void internalSignInAndRetrieveDataWithCredential(std::shared_ptr<const VODAuthCredential> credential,
                                                   bool isReauthentication, DataResultCallback callback);
  void signInWithPhoneCredential(std::shared_ptr<const VODPhoneAuthCredential> credential,
                                 UserCallback callback);
  void phoneNumberSignInWithRequest(std::shared_ptr<const VODVerifyPhoneNumberRequest> request,
                                    UserCallback callback);
  void completeSignInWithAccessToken(std::optional<std::string> accessToken,
                                     std::optional<double> accessTokenExpirationDate,
                                     std::optional<std::string> refreshToken, bool anonymous,
                                     UserCallback callback);
  // The reply handler of a request whose answer carries new tokens (IDToken, approximateExpirationDate,
  // refreshToken): an error goes to `callback` as it is, tokens sign their user in.
  template <typename Response> auto tokenReplyHandler(bool anonymous, UserCallback callback);
  UserCallback signInFlowAuthResultCallbackByDecoratingCallback(UserCallback callback);
  DataResultCallback signInFlowAuthDataResultCallbackByDecoratingCallback(DataResultCallback callback);

  // Makes `user` current (nothing when it already is): saves it first when `savingToDisk` (a failed
  // save returns the error and changes nothing unless `byForce`), then announces it.
  OptionalError updateCurrentUser(std::shared_ptr<VODUser> user, bool byForce, bool savingToDisk);
  // Writes `user` to the keychain, or removes the saved user when null.
  OptionalError saveUser(const std::shared_ptr<VODUser>& user);
  // The saved user (null when there is none), bound to this instance.
  Result<std::shared_ptr<VODUser>> getUser();
  // Saves `user` when it is the current user; success otherwise.
  OptionalError updateKeychainWithUser(const std::shared_ptr<VODUser>& user);
  // Announces a new user or token of the current user (nothing for any other user).
  void notifyListenersOfAuthStateChangeWithUser(const std::shared_ptr<VODUser>& user,
                                                const std::optional<std::string>& token);
  // Signs `user` out by force when it is still the current user (the same object); success
  // otherwise. Returns the keychain's error; the user is signed out anyway.
  OptionalError signOutByForceWithUser(const std::shared_ptr<VODUser>& user);
  // Signs `user` out by force (see above) when the service refused to refresh its token in a way
  // that means signing in again: an invalid or unknown refresh token, a credential revoked by a
  // password change or reset, a deleted or a disabled account. Whichever path asked for the
  // token (the timer, the app's token callback, a forced refresh, an update) ends the session
  // alike. Other failures (network, server, throttling) change nothing, and neither does the
  // refusal of a refresh token that is no longer the user's (`refusedRefreshToken` differs from
  // the one the user holds now: a reauthentication or an update gave it new tokens while the
  // refresh was under way). Returns whether it did.
  bool signOutIfRefreshWasRefused(const std::shared_ptr<VODUser>& user,
                                  const std::string& refusedRefreshToken, const Error& error);
  std::optional<std::string> getUID();
  void scheduleAutoTokenRefresh();
  void scheduleAutoTokenRefreshWithDelay(double delay, bool retry);
  // The key the current user is saved under ("<app name>_rivudiza_user").
  std::string userKey() const;

  // For tests: whether automatic refresh is on, and the keychain store that start-up opened.
  bool autoRefreshTokensForTesting();
  std::shared_ptr<VODAuthStorage> keychainForTesting();

 private:
  static std::shared_ptr<VODAuth> create(const std::shared_ptr<VODApp>& app);
  void startUp();
  void enableAutoRefresh();
  void autoRefreshTaskFired(const std::string& token, double delay, bool retry);

  const std::shared_ptr<VODAuthRequestConfiguration> requestConfiguration_;
  const std::string appName_;
  std::weak_ptr<VODApp> app_; // set once during creation

  // Work-queue state.
  std::shared_ptr<VODUser> currentUser_;
  std::shared_ptr<VODAuthStorage> keychain_;
  bool autoRefreshTokens_ = false;
  bool autoRefreshScheduled_ = false;
  bool isAppInBackground_ = false;
  std::shared_ptr<VODAuthAPNSTokenManager> tokenManager_;
  std::shared_ptr<VODAuthAppCredentialManager> appCredentialManager_;
  std::shared_ptr<VODAuthNotificationManager> notificationManager_;
  std::shared_ptr<VODAuthURLPresenter> authURLPresenter_;

  std::mutex lock_;
  std::vector<ListenerHandle> listenerHandles_;              // guarded by lock_
  ListenerHandle applicationDidBecomeActiveObserver_ = 0;    // guarded by lock_
  ListenerHandle applicationDidEnterBackgroundObserver_ = 0; // guarded by lock_
};

} // namespace vod
