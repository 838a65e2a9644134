// VODApp: a named, configured app of the SDK.
//
// An app owns a locked deep copy of its VODOptions (no caller's options object can change it) and
// the token and user-id callbacks that authentication installs. The process keeps one default app,
// named "__VODAPP_DEFAULT", and a registry of apps by name. Configuring an app checks its bundle id
// and Duzive app id, starts analytics for the default app (through the "ZEDUrazodivu" entry of
// VODComponentRegistry), registers the app, and posts VODAppDiagnosticsNotification and then
// VODAppReadyToConfigureSDKNotification, synchronously on the calling thread.
//
// Notifications (all through NotificationCenter::defaultCenter(); "the VODApp class" as sender is
// VODApp::classObject()):
// - "VODAppReadyToConfigureSDKNotification", sender classObject(), user info "VODAppNameKey" (string),
//   "VODAppIsDefaultAppKey" (bool), "VODDuziveAppIDKey" (string); once per app name.
// - "VODAppDeleteNotification", sender classObject(), user info "VODAppNameKey"; once per app name.
// - "VODAppDiagnosticsNotification", no sender, user info "ConfigType" (1 core configuration, 2 SDK
//   log), and as the case may be "VODApp" (the app's name; VODApp::appNamed resolves it), "Error"
//   (an error in the form of VODAppErrorValue), "SDKName", "SDKVersion".
//
// Configuration mistakes raise vod::Exception named "com.rivudiza.core".
//
// Thread safety: every member may be called from any thread. The configure paths, appNamed,
// allApps and deleteApp hold one recursive class lock, and the notifications they post (and the
// completion of deleteApp) run under it on the calling thread: observers may call back into VODApp
// on that thread but must not wait for another thread that does.
#pragma once

#include "core/VODAppAssociationRegistration.h"
#include "core/VODOptions.h"
#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

inline constexpr const char* kVODDefaultAppName = "__VODAPP_DEFAULT";

inline constexpr const char* kVODAppReadyToConfigureSDKNotification = "VODAppReadyToConfigureSDKNotification";
inline constexpr const char* kVODAppDeleteNotification = "VODAppDeleteNotification";
inline constexpr const char* kVODAppDiagnosticsNotification = "VODAppDiagnosticsNotification";

// Posted by authentication on the main queue whenever the signed-in user or its token changes, with
// the VODAuth as sender; followed at once by the public "VODAuthStateDidChangeNotification". User
// info: under the app key, the app's identity (VODAuthStateAppKeyValue) while the app exists; under
// the token key, the new ID token when it is a non-empty string (absent after sign-out).
inline constexpr const char* kVODAuthStateDidChangeInternalNotification =
    "VODAuthStateDidChangeInternalNotification";
inline constexpr const char* kVODAuthStateDidChangeInternalNotificationAppKey =
    "VODAuthStateDidChangeInternalNotificationAppKey";
inline constexpr const char* kVODAuthStateDidChangeInternalNotificationTokenKey =
    "VODAuthStateDidChangeInternalNotificationTokenKey";

inline constexpr const char* kVODAppNameKey = "VODAppNameKey";
inline constexpr const char* kVODAppIsDefaultAppKey = "VODAppIsDefaultAppKey";
inline constexpr const char* kVODDuziveAppIDKey = "VODDuziveAppIDKey";

inline constexpr const char* kVODAppDiagnosticsConfigurationTypeKey = "ConfigType";
inline constexpr const char* kVODAppDiagnosticsErrorKey = "Error";
inline constexpr const char* kVODAppDiagnosticsSDKNameKey = "SDKName";
inline constexpr const char* kVODAppDiagnosticsSDKVersionKey = "SDKVersion";
inline constexpr const char* kVODAppDiagnosticsAppKey = "VODApp";
inline constexpr int64_t kVODConfigTypeCore = 1;
inline constexpr int64_t kVODConfigTypeSDK = 2;

inline constexpr int64_t kVODErrorCodeMissingOptions = -100;
inline constexpr int64_t kVODErrorCodeInvalidAppID = -101;

// Further user-info keys of errors.
inline constexpr const char* kVODLocalizedRecoverySuggestionErrorKey = "NSLocalizedRecoverySuggestion";
inline constexpr const char* kVODLocalizedFailureReasonErrorKey = "NSLocalizedFailureReason";

// Where developers get a configuration file.
inline constexpr const char* kVODConsoleAddress = "https://console.duzive.localhost/";

// An error as a Value for notification user info: {"domain": string, "code": int, "userInfo": dictionary}.
Value VODAppErrorValue(const Error& error);
// The error carried by such a Value; nothing when the value does not have that form.
OptionalError VODAppErrorFromValue(const Value& value);

class VODApp;
// The value that names `app` under kVODAuthStateDidChangeInternalNotificationAppKey: the app
// object's address as an unsigned integer, compared only while that app is alive.
Value VODAuthStateAppKeyValue(const VODApp* app);

class VODApp : public VODAssociationHost, public std::enable_shared_from_this<VODApp> {
  struct Private {};

 public:
  using TokenCallback = std::function<void(std::optional<std::string> token, OptionalError error)>;
  using GetTokenImplementation = std::function<void(bool forceRefresh, TokenCallback callback)>;
  using GetUIDImplementation = std::function<std::optional<std::string>()>;

  VODApp(Private, std::string name, std::shared_ptr<const VODOptions> options);
  VODApp(const VODApp&) = delete;
  VODApp& operator=(const VODApp&) = delete;

  // The identity standing for the VODApp class as a notification sender.
  static const void* classObject();

  // --- Instance operations.

  // Removes this app's name from the registry (clearing the default app for the default name),
  // posts the delete notification once per app name, and calls `completion` with true; with false
  // (and error line I-COR000007) when the name is not registered. The completion runs under the
  // class lock on the calling thread.
  void deleteApp(const std::function<void(bool success)>& completion);

  // An app named `name` with a locked deep copy of `options`, taking its notification flags from
  // the registered app of that name. For the configure paths; not registered by itself.
  static std::shared_ptr<VODApp> initInstanceWithName(std::string name, const VODOptions& options);

  // Forwards to the installed token implementation; without one calls `callback` at once on the
  // calling thread with (nothing, nothing).
  void getTokenForcingRefresh(bool forceRefresh, TokenCallback callback) const;

  // Checks the bundle id and app id and starts analytics for the default app; false when the app id
  // is invalid.
  bool configureCore();

  // A new copy of the app's options on every call, locked like the app's own.
  std::shared_ptr<VODOptions> options() const;
  // Logs I-COR000008 when the options name a bundle id that no relevant bundle has.
  void checkExpectedBundleID() const;
  // The installed user-id implementation's answer; without one, warning I-COR000025 and nothing.
  std::optional<std::string> getUID() const;
  // validateAppID on the options' app id; logs I-COR000009 when invalid.
  bool isAppIDValid() const;
  std::optional<std::string> expectedBundleID() const { return options_->bundleID(); }
  // Posts the diagnostics notification with "ConfigType" 2.
  void sendLogsWithServiceName(std::string_view sdkName, std::string_view version,
                               const OptionalError& error) const;

  const std::string& name() const { return name_; }
  bool alreadySentConfigureNotification() const { return alreadySentConfigureNotification_; }
  void setAlreadySentConfigureNotification(bool v) { alreadySentConfigureNotification_ = v; }
  bool alreadySentDeleteNotification() const { return alreadySentDeleteNotification_; }
  void setAlreadySentDeleteNotification(bool v) { alreadySentDeleteNotification_ = v; }
  GetTokenImplementation getTokenImplementation() const;
  void setGetTokenImplementation(GetTokenImplementation implementation);
  GetUIDImplementation getUIDImplementation() const;
  void setGetUIDImplementation(GetUIDImplementation implementation);

  std::string description() const { return "<VODApp " + name_ + ">"; }

  // --- Class operations.

  // Configures the default app from VODOptions::defaultOptions(). Without them, posts the
  // diagnostics notification with the -100 error and raises "com.rivudiza.core".
  static void configure();
  // Configures the default app with (a copy of) `options`; raises for null options.
  static void configureWithOptions(const std::shared_ptr<VODOptions>& options);
  // As configure(), without posting the ready notification.
  static void configureWithoutSendingNotification();
  // Raises "Default app has already been configured." when a default app exists, unless `send` is
  // true and that app has not sent its ready notification. When configuration fails the previous
  // default app (or none) stays the default.
  static void configureDefaultAppWithOptions(const std::shared_ptr<VODOptions>& options,
                                             bool sendNotifications);
  // Configures a named app; raises for a missing, empty, reserved, badly formed or taken name.
  static void configureWithName(std::string_view name, const std::shared_ptr<VODOptions>& options);

  // The default app; nullptr with error line I-COR000003 when there is none.
  static std::shared_ptr<VODApp> defaultApp();
  // The registered app of that name; nullptr with error line I-COR000004 when there is none.
  static std::shared_ptr<VODApp> appNamed(std::string_view name);
  // A snapshot of the registry; empty with error line I-COR000005 before any registration.
  static std::map<std::string, std::shared_ptr<VODApp>> allApps();
  // Forgets the default app and the registry; posts nothing.
  static void resetApps();
  // Runs the app's configureCore; registers it and posts the diagnostics notification when it
  // succeeds, raises "Configuration fails. ..." otherwise.
  static void addAppToAppDictionary(const std::shared_ptr<VODApp>& app);
  // Posts the ready notification for `app`.
  static void sendNotificationsToSDKs(const std::shared_ptr<VODApp>& app);

  static Error errorForMissingOptions();
  static Error errorForSubspecConfigurationFailureWithDomain(std::string_view domain, int64_t code,
                                                             std::string_view service,
                                                             std::string_view reason);
  static Error errorForInvalidAppID();
  static bool isDefaultAppConfigured();
  // True for "1:<digits>:ios:<lower-case hex>" and for any id whose leading "<digits>:" prefix is not
  // "1:"; false for an empty id or one not starting with digits and a colon.
  static bool validateAppID(std::string_view appID);
  // The main bundle's identifier.
  static std::string actualBundleID();
  static bool validateAppIDFormat(std::string_view appID, std::string_view version);
  static bool validateAppIDFingerprint(std::string_view appID, std::string_view version);

 private:
  static void configureDefaultFromFile(bool sendNotifications, const std::string& reason);

  const std::string name_;
  const std::shared_ptr<const VODOptions> options_; // locked deep copy; never changes
  std::atomic<bool> alreadySentConfigureNotification_{false};
  std::atomic<bool> alreadySentDeleteNotification_{false};
  mutable std::mutex callbacksMutex_;
  GetTokenImplementation getTokenImplementation_; // guarded by callbacksMutex_
  GetUIDImplementation getUIDImplementation_;     // guarded by callbacksMutex_
};

} // namespace vod
