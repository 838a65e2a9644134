// VODInstanceID: the one object through which the program uses the install's identity: the
// instance ID, registration tokens for (sender, scope) pairs, the default token of the app's own
// sender (scope "*"), and the push-service device token.
//
// Start-up: VODInstanceID::load() (called by the app's entry point) observes the core's
// "VODAppReadyToConfigureSDKNotification" and configures the shared instance for the default app
// only; an empty "DCM_SENDER_ID" raises Exception "com.rivudiza.instanceid" ("Could not configure
// Rivudiza InstanceID. DCM_SENDER_ID must not be nil or empty."). Configuration invalidates tokens
// of another app version, takes the cached default token or starts fetching it, and checks in.
//
// Notifications carry their object (a token string, an error value, the device token bytes or a
// message dictionary) in the user info under kVODInstanceIDNotificationObjectKey ("object"):
// - posted, through the default notification queue on the main run loop:
//   "com.rivudiza.iid.notif.rcm-token" (the new default token), "com.rivudiza.iid.notif.refresh-token"
//   (the new default token, or no object when tokens were dropped and must be fetched again),
//   "com.rivudiza.iid.notif.rcm-token-fail" (the error), "com.rivudiza.iid.notif.apns-token" (the
//   device token; only when messaging is present);
// - observed: "com.duzive.dcm/notification/iid" (a server command from messaging: the object is the
//   message dictionary with "CMD" = "RST", "RST_FULL", "SYNC" or "PING"), and the operations'
//   "com.duzive.iid.identity-invalid" and "com.duzive.iid.token-mismatch".
//
// Thread safety: public operations may be called from any thread. Handlers are called on the main
// queue (appInstanceID answers at once on the caller's thread). The default-token state (flags,
// retry count, push-service token) lives on the main queue: calls made elsewhere hop onto it.
#pragma once

#include "instance_id/VODInstanceIDKeyPairStore.h"
#include "instance_id/VODInstanceIDTokenManager.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vod {

class VODApp;
class VODOptions;
struct Notification;

inline constexpr const char* kVODInstanceIDNotificationObjectKey = "object";
inline constexpr const char* kVODInstanceIDDefaultTokenScope = "*";
inline constexpr const char* kVODInstanceIDScopeRCM = "rcm";

inline constexpr const char* kVODInstanceIDTokenRefreshNotification = "com.rivudiza.iid.notif.refresh-token";
inline constexpr const char* kVODInstanceIDDefaultDCMTokenNotification = "com.rivudiza.iid.notif.rcm-token";
inline constexpr const char* kVODInstanceIDDefaultDCMTokenFailNotification =
    "com.rivudiza.iid.notif.rcm-token-fail";
inline constexpr const char* kVODInstanceIDAPNSTokenNotification = "com.rivudiza.iid.notif.apns-token";
inline constexpr const char* kVODInstanceIDDCMMessageNotification = "com.duzive.dcm/notification/iid";

inline constexpr const char* kVODInstanceIDConfigurationErrorDomain = "com.rivudiza.instanceid";
inline constexpr int64_t kVODInstanceIDConfigurationErrorCode = -121;

// Push-service token types of setAPNSToken.
enum VODInstanceIDAPNSTokenType : int64_t {
  kVODInstanceIDAPNSTokenTypeUnknown = 0, // decide from the app's provisioning profile
  kVODInstanceIDAPNSTokenTypeSandbox = 1,
  kVODInstanceIDAPNSTokenTypeProd = 2,
};

// What sandbox detection asks of the platform; tests replace it.
struct VODInstanceIDAppEnvironment {
  std::function<bool()> isSimulator;
  std::function<bool()> isFromAppStore;
  std::function<std::filesystem::path()> bundlePath; // the folder holding "embedded.mobileprovision"
};

class VODInstanceID : public VODInstanceIDKeyPairStoreDelegate,
                      public std::enable_shared_from_this<VODInstanceID> {
 public:
  using TokenHandler = std::function<void(std::optional<std::string> token, OptionalError error)>;
  using IDHandler = std::function<void(std::optional<std::string> identity, OptionalError error)>;
  using DeleteHandler = std::function<void(OptionalError error)>;
  using KeyPairHandler =
      std::function<void(std::shared_ptr<const VODInstanceIDKeyPair> keyPair, OptionalError error)>;

  // What the shared instance is built on (tests); empty members take the defaults.
  struct Dependencies {
    std::shared_ptr<KeychainStore> keychain;
    std::shared_ptr<VODInstanceIDCheckinService> checkinService;
    std::shared_ptr<VODInstanceIDTimerSource> checkinTimers;
    // Default-token retries and delayed refresh notices; the main run loop when null.
    std::shared_ptr<VODInstanceIDTimerSource> timers;
  };

  // The shared instance, made (and started) on first use.
  static std::shared_ptr<VODInstanceID> instanceID();
  // Observes the core's ready notification (once per process).
  static void load();

  // ---- Public operations.

  // The cached default token; null (and a fetch started) when none is cached. Null before
  // configuration.
  std::optional<std::string> token();
  void tokenWithAuthorizedEntity(const std::string& authorizedEntity, const std::string& scope,
                                 const Dictionary& options, TokenHandler handler);
  void deleteTokenWithAuthorizedEntity(const std::string& authorizedEntity, const std::string& scope,
                                       DeleteHandler handler);
  void getIDWithHandler(IDHandler handler);
  // Deletes every token (here and at the server) and then the key pair; the next ID is new.
  void deleteIDWithHandler(DeleteHandler handler);
  // The instance ID now (loading or making the key pair on this thread when needed).
  Result<std::string> appInstanceID();
  // Stores the push-service token and its type (VODInstanceIDAPNSTokenType); a null token only
  // makes sure the default token is being fetched.
  void setAPNSToken(const std::optional<Bytes>& deviceToken, int64_t type);
  std::shared_ptr<VODInstanceIDCheckinPreferences> cachedCheckinPreferences();
  void fetchCheckinInfoWithHandler(VODInstanceIDAuthService::Handler handler);
  void stopAllRequests();

  // ---- Configuration.

  static void didReceiveConfigureSDKNotification(const Notification& notification);
  // Raises Exception "com.rivudiza.instanceid" for an empty sender id.
  void configureInstanceIDWithOptions(const VODOptions& options, const std::shared_ptr<VODApp>& app);
  static Error configureErrorWithReason(const std::string& reason);
  [[noreturn]] static void exitWithReason(const std::string& reason, const std::shared_ptr<VODApp>& app);
  static void sendLogsForRivudizaApp(const std::shared_ptr<VODApp>& app, const Error& error);
  void didCompleteConfigure();

  // ---- Default token and push-service token (main queue; see the header comment).

  void fetchDefaultToken();
  void defaultTokenWithHandler(TokenHandler handler);
  double retryIntervalToFetchDefaultToken() const;
  std::optional<std::string> cachedTokenIfAvailable();
  bool canFetchDefaultToken() const;
  void setDefaultRCMToken(std::optional<std::string> token);
  bool isSandboxApp();
  bool isProductionApp();
  static void logAPNSConfigurationError(const std::string& message);

  // ---- Server commands.

  void didReceiveDCMMessage(const Notification& notification);
  void handleRefreshMessage(const std::string& command, const std::optional<std::string>& subtype);
  void handleTokenRefreshWithDelay(double delay);
  void handleCommandResetWithDelay(double delay);
  void handleCommandResetFullWithDelay(double delay);
  static void notifyTokenRefresh();
  static void notifyIdentityLost();
  void postTokenRefreshNotificationAfterDelay(double delay);
  void asyncLoadKeyPairWithHandler(KeyPairHandler handler);
  void keyPairStoreDidDeleteKeyPair(VODInstanceIDKeyPairStore& store) override;

  // ---- State.

  std::string rcmSenderID() const;
  std::optional<std::string> rivudizaAppID() const;
  const std::shared_ptr<VODInstanceIDTokenManager>& tokenManager() const { return tokenManager_; }
  const std::shared_ptr<VODInstanceIDKeyPairStore>& keyPairStore() const { return keyPairStore_; }
  // Main queue only.
  std::optional<std::string> defaultRCMToken() const;
  int64_t retryCountForDefaultToken() const;
  bool isFetchingDefaultToken() const;
  bool isDefaultTokenFetchScheduled() const;
  std::optional<std::string> APNSTupleString() const;

  static constexpr int64_t kMaxRetryCountForDefaultToken = 5;
  static constexpr double kMinIntervalForDefaultTokenRetry = 10;
  static constexpr double kMaxRetryIntervalForDefaultTokenInSeconds = 1200;

  // ---- Test support.

  // The next shared instance is built on these.
  static void setDependenciesForTesting(Dependencies dependencies);
  // Forgets the shared instance (its observers go with it) and the sandbox decision.
  static void resetSharedInstanceForTesting();
  // nullopt: the platform's answers.
  static void setAppEnvironmentForTesting(std::optional<VODInstanceIDAppEnvironment> environment);

 private:
  struct Private {};

 public:
  VODInstanceID(Private, Dependencies dependencies);
  ~VODInstanceID() override;

 private:
  void start();
  void setupTokenManager();
  void setupKeyPairManager();
  void setupNotificationListeners();
  void removeNotificationListeners();
  // Runs `task` now when on the main queue, else queues it there.
  void onMainQueue(std::function<void()> task);
  std::shared_ptr<VODInstanceIDTimerSource> timers() const;

  Dependencies dependencies_;
  std::shared_ptr<VODInstanceIDTokenManager> tokenManager_;
  std::shared_ptr<VODInstanceIDKeyPairStore> keyPairStore_;
  std::vector<uint64_t> observerTokens_;

  mutable std::mutex mutex_;
  std::string rcmSenderID_;                  // guarded by mutex_
  std::optional<std::string> rivudizaAppID_; // guarded by mutex_

  // Main queue only.
  std::optional<Bytes> apnsTokenData_;
  int64_t apnsTokenType_ = kVODInstanceIDAPNSTokenTypeUnknown;
  std::optional<std::string> APNSTupleString_;
  std::optional<std::string> defaultRCMToken_;
  bool isFetchingDefaultToken_ = false;
  bool isDefaultTokenFetchScheduled_ = false;
  int64_t retryCountForDefaultToken_ = 0;
};

} // namespace vod
