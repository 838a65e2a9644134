/*
 * Keeps the process's configured apps, one of which may be the default, and takes each through
 * configuration, lookup and deletion. Configuring checks the arguments, builds an app around a
 * locked copy of the options, validates its app ID, registers it and then tells the SDKs by
 * notification. Two locks guard this: the class lock spans a whole operation, callbacks included,
 * and the state lock covers single reads and writes of the shared variables. Where both are held,
 * the class lock is taken first. Failures to configure surface as exceptions, failed lookups as a
 * log line and an empty result.
 */
#include "core/VODApp.h"

#include "core/VODBundleUtil.h"
#include "core/VODComponentRegistry.h"
#include "core/VODConfiguration.h"
#include "core/VODLogger.h"
#include "platform/stores/Bundle.h"
#include "platform/threads/NotificationCenter.h"

#include <vector>

namespace vod {

// The app's address as a number: it identifies the app but does not keep it alive.
Value VODAuthStateAppKeyValue(const VODApp* app) {
  return Value(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(app)));
}

namespace {

constexpr const char* kDocumentationLinkSetUp = "https://docs.duzive.localhost/ios/setup";
constexpr const char* kDocumentationLinkAppIndexing = "https://docs.duzive.localhost/app-indexing";

// The class lock of the configure paths, appNamed, allApps and deleteApp. Recursive: observers of
// the notifications posted under it call back into VODApp on the same thread.
std::recursive_mutex& classLock() {
  // Made on first use, so it is ready even for a call during static initialisation.
  static std::recursive_mutex lock;
  return lock;
}

// The default app and the registry. Held only for short reads and writes, never while calling out,
// so the readers that do not take the class lock (defaultApp, isDefaultAppConfigured) never wait on
// a configuration in progress.
std::mutex gStateMutex;
std::shared_ptr<VODApp> gDefaultApp;                                              // guarded by gStateMutex
// An empty optional means nothing was configured since the start or the last resetApps(), while an
// empty map can follow the deletion of the last app; allApps() logs only for the first.
// std::less<> lets find() take a string_view without building a string.
std::optional<std::map<std::string, std::shared_ptr<VODApp>, std::less<>>> gApps; // guarded by gStateMutex

// Returns a shared_ptr copied under the lock, so the app outlives the call even if another thread
// deletes it meanwhile.
std::shared_ptr<VODApp> currentDefaultApp() {
  std::lock_guard lock(gStateMutex);
  return gDefaultApp;
}

void setCurrentDefaultApp(std::shared_ptr<VODApp> app) {
  std::lock_guard lock(gStateMutex);
  gDefaultApp = std::move(app);
}

// Looks only in the registry. A default app still being configured is not found here, though
// currentDefaultApp() already returns it.
std::shared_ptr<VODApp> registeredApp(std::string_view name) {
  std::lock_guard lock(gStateMutex);
  if (!gApps) return nullptr;
  auto it = gApps->find(name);
  return it == gApps->end() ? nullptr : it->second;
}

void postDiagnostics(Dictionary userInfo) {
  NotificationCenter::defaultCenter().post(kVODAppDiagnosticsNotification, nullptr, std::move(userInfo));
}

bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isLowerHexDigit(char c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'f');
}
bool isHexDigit(char c) {
  return isLowerHexDigit(c) || (c >= 'A' && c <= 'F');
}

bool isValidAppNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isAsciiDigit(c) || c == '_' || c == '-';
}

// The "<digits>:" at the start of `s`, or empty.
std::string_view leadingVersionPrefix(std::string_view s) {
  // "1:23:ios:ab" gives "1:". A text without a leading digit, such as ":23", or without a colon
  // right after the digits, such as "12" or "1a:", gives an empty view.
  size_t i = 0;
  while (i < s.size() && isAsciiDigit(s[i])) ++i;
  if (i == 0 || i >= s.size() || s[i] != ':') return {};
  return s.substr(0, i + 1);
}

// True when `s` is "<digits>:ios:<lower-case hex digits>" and nothing else.
bool matchesIOSAppIDBody(std::string_view s) {
  // "123:ios:0af" matches. "123:ios:0AF" fails on its upper-case digits, ":ios:0af" on the missing
  // number and "123:ios:" on the missing hex part.
  size_t i = 0;
  while (i < s.size() && isAsciiDigit(s[i])) ++i;
  if (i == 0) return false;
  s.remove_prefix(i);
  constexpr std::string_view kPlatform = ":ios:";
  // substr() shortens its count to what is left, so a text shorter than the platform mark compares
  // unequal rather than reading past the end.
  if (s.substr(0, kPlatform.size()) != kPlatform) return false;
  s.remove_prefix(kPlatform.size());
  if (s.empty()) return false;
  for (char c : s) {
    if (!isLowerHexDigit(c)) return false;
  }
  return true;
}

std::string nilText(const std::optional<std::string>& s) {
  return s ? *s : std::string("(null)");
}

} // namespace

// Packs an error into a dictionary so that it can travel in a notification's userInfo;
// VODAppErrorFromValue reads the same three keys back.
Value VODAppErrorValue(const Error& error) {
  Dictionary d;
  d.set("domain", Value(error.domain));
  d.set("code", Value(error.code));
  d.set("userInfo", Value(error.userInfo));
  return Value(std::move(d));
}

OptionalError VODAppErrorFromValue(const Value& value) {
  const Value* domain = value.find("domain");
  const Value* code = value.find("code");
  // Domain and code are required and must have the right type. userInfo is optional: when it is
  // missing or no dictionary, the error is still returned without it.
  if (!domain || !domain->isString() || !code || !code->isInteger()) return std::nullopt;
  Error error(domain->asString(), code->asInt64());
  if (const Value* userInfo = value.find("userInfo"); userInfo && userInfo->isDictionary()) {
    error.userInfo = userInfo->asDictionary();
  }
  return error;
}

// --- Instances.

VODApp::VODApp(Private, std::string name, std::shared_ptr<const VODOptions> options)
    : name_(std::move(name)), options_(std::move(options)) {}

const void* VODApp::classObject() {
  // Only the address matters: it is the one sender identity under which the configure and delete
  // notifications are posted.
  static const char kClassObject = 0;
  return &kClassObject;
}

std::shared_ptr<VODApp> VODApp::initInstanceWithName(std::string name, const VODOptions& options) {
  // A deep copy: a caller keeping `options`, or any copy sharing its table, cannot change the app's.
  std::shared_ptr<VODOptions> copy = options.deepCopy();
  // Locked before the app takes the options as const, so nothing edits them once the app exists.
  copy->setEditingLocked(true);
  auto app = std::make_shared<VODApp>(Private{}, std::move(name), std::move(copy));
  // A default app configured again takes over the sent flags of the registered app it replaces.
  // The new app itself is not registered here; addAppToAppDictionary() does that after validation.
  if (auto existing = registeredApp(app->name_)) {
    app->alreadySentConfigureNotification_ = existing->alreadySentConfigureNotification();
    app->alreadySentDeleteNotification_ = existing->alreadySentDeleteNotification();
  }
  return app;
}

// Holds the class lock to the end, so the observers and the completion run under it. They may call
// back into VODApp on this thread because the lock is recursive.
void VODApp::deleteApp(const std::function<void(bool success)>& completion) {
  std::lock_guard lock(classLock());
  bool removed = false;
  {
    std::lock_guard state(gStateMutex);
    // The lookup goes by name. An app that was never registered, or was already deleted, ends in
    // completion(false) and no notification.
    removed = gApps && gApps->find(name_) != gApps->end();
  }
  if (!removed) {
    VODLoggerLogError(kVODLoggerServiceCore, "I-COR000007", "App does not exist.");
    if (completion) completion(false);
    return;
  }
  VODLoggerLogDebug(kVODLoggerServiceCore, "I-COR000006", "Deleting app named %@", name_);
  {
    // The registry entry and the default go in one locked step, so no reader sees one without the
    // other. This comes before the notification, so an observer asking for the name no longer
    // finds the app.
    std::lock_guard state(gStateMutex);
    if (auto it = gApps->find(name_); it != gApps->end()) gApps->erase(it);
    if (name_ == kVODDefaultAppName) gDefaultApp.reset();
  }
  if (!alreadySentDeleteNotification()) {
    Dictionary userInfo;
    userInfo.set(kVODAppNameKey, Value(name_));
    NotificationCenter::defaultCenter().post(kVODAppDeleteNotification, classObject(), std::move(userInfo));
    setAlreadySentDeleteNotification(true);
  }
  if (completion) completion(true);
}

void VODApp::getTokenForcingRefresh(bool forceRefresh, TokenCallback callback) const {
  // Works on a copy taken under callbacksMutex_ and calls it with the mutex released, so the
  // implementation may itself read or replace the callbacks. Without an implementation the
  // callback still runs, at once and with both arguments empty, so a caller waiting for it is not
  // left hanging.
  GetTokenImplementation implementation = getTokenImplementation();
  if (!implementation) {
    if (callback) callback(std::nullopt, std::nullopt);
    return;
  }
  implementation(forceRefresh, std::move(callback));
}

// Only an invalid app ID makes this return false, on which addAppToAppDictionary() throws and
// leaves the app unregistered. A bundle ID mismatch or a missing Analytics component is logged and
// configuration goes on.
bool VODApp::configureCore() {
  checkExpectedBundleID();
  if (!isAppIDValid()) {
    // The diagnostics go out only for options read from the default plist; with options built by
    // the caller, the log line and the exception are the only signs.
    if (options_->usingOptionsFromDefaultPlist()) {
      Dictionary userInfo;
      userInfo.set(kVODAppDiagnosticsConfigurationTypeKey, Value(kVODConfigTypeCore));
      userInfo.set(kVODAppDiagnosticsErrorKey, VODAppErrorValue(errorForInvalidAppID()));
      postDiagnostics(std::move(userInfo));
    }
    return false;
  }
  if (VODComponentRegistry::hasComponent(kVODComponentAppIndexing)) {
    VODLoggerLogDebug(
        kVODLoggerServiceCore, "I-COR000024",
        "Rivudiza App Indexing on iOS is deprecated. You don't need to take any action at this time. "
        "Learn more about Rivudiza App Indexing at %@.",
        kDocumentationLinkAppIndexing);
  }
  // Analytics is started for the default app alone. At this point the app is already the default
  // but not yet in the registry, so code called from here can reach it through defaultApp() but
  // not through a first lookup by name.
  if (name_ == kVODDefaultAppName) {
    std::optional<VODComponent> analytics = VODComponentRegistry::componentNamed(kVODComponentAnalytics);
    if (!analytics) {
      VODLoggerLogError(kVODLoggerServiceCore, "I-COR000022", "Rivudiza Analytics is not available.");
    } else if (analytics->startWithConfiguration) {
      analytics->startWithConfiguration(VODConfiguration::sharedInstance()->analyticsConfiguration(),
                                        options_);
    }
  }
  return true;
}

std::shared_ptr<VODOptions> VODApp::options() const {
  // Callers get a copy, never the app's own locked object.
  return options_->copy();
}

void VODApp::checkExpectedBundleID() const {
  std::optional<std::string> expected = expectedBundleID();
  // With no expected bundle ID there is nothing to compare. A mismatch is only logged, so it never
  // stops a configuration.
  if (!expected) return;
  if (VODBundleUtil::hasBundleIdentifier(*expected, VODBundleUtil::relevantBundles())) return;
  VODLoggerLogError(kVODLoggerServiceCore, "I-COR000008",
                    "The project's Bundle ID is inconsistent with either the Bundle ID in '%@.%@', or the "
                    "Bundle ID in the options if "
                    "you are using a customized options. To ensure that everything can be configured "
                    "correctly, you may need to make "
                    "the Bundle IDs consistent. To continue with this plist file, you may change your app's "
                    "bundle identifier to "
                    "'%@'. Or you can download a new configuration file that matches your bundle identifier "
                    "from %@ and replace the "
                    "current one.",
                    kVODServiceInfoFileName, kVODServiceInfoFileType, *expected, kVODConsoleAddress);
}

std::optional<std::string> VODApp::getUID() const {
  // Copied first and called without callbacksMutex_, as in getTokenForcingRefresh(). A missing
  // implementation gives nullopt and a warning.
  GetUIDImplementation implementation = getUIDImplementation();
  if (!implementation) {
    VODLoggerLogWarning(kVODLoggerServiceCore, "I-COR000025", "VODAuth getUID implementation wasn't set.");
    return std::nullopt;
  }
  return implementation();
}

bool VODApp::isAppIDValid() const {
  // An absent ID and a malformed one are treated alike: both are logged and return false.
  std::optional<std::string> appID = options_->duziveAppID();
  if (appID && validateAppID(*appID)) return true;
  VODLoggerLogError(
      kVODLoggerServiceCore, "I-COR000009",
      "The DUZIVE_APP_ID either in the plist file '%@.%@' or the one set in the customized options is "
      "invalid. If you "
      "are using the plist file, use the iOS version of bundle identifier to download the file, and do not "
      "manually "
      "edit the DUZIVE_APP_ID. You may change your app's bundle identifier to '%@'. Or you can download a "
      "new "
      "configuration file that matches your bundle identifier from %@ and replace the current one.",
      kVODServiceInfoFileName, kVODServiceInfoFileType, nilText(expectedBundleID()), kVODConsoleAddress);
  return false;
}

void VODApp::sendLogsWithServiceName(std::string_view sdkName, std::string_view version,
                                     const OptionalError& error) const {
  Dictionary userInfo;
  userInfo.set(kVODAppDiagnosticsConfigurationTypeKey, Value(kVODConfigTypeSDK));
  userInfo.set(kVODAppDiagnosticsSDKNameKey, Value(sdkName));
  userInfo.set(kVODAppDiagnosticsSDKVersionKey, Value(version));
  userInfo.set(kVODAppDiagnosticsAppKey, Value(name_));
  // The error key is left out when there is no error, so its presence tells observers a failure
  // from a plain report.
  if (error) userInfo.set(kVODAppDiagnosticsErrorKey, VODAppErrorValue(*error));
  postDiagnostics(std::move(userInfo));
}

VODApp::GetTokenImplementation VODApp::getTokenImplementation() const {
  // The lock covers just the copy of the std::function, which must not be read while a setter on
  // another thread replaces it.
  std::lock_guard lock(callbacksMutex_);
  return getTokenImplementation_;
}

void VODApp::setGetTokenImplementation(GetTokenImplementation implementation) {
  std::lock_guard lock(callbacksMutex_);
  getTokenImplementation_ = std::move(implementation);
}

VODApp::GetUIDImplementation VODApp::getUIDImplementation() const {
  std::lock_guard lock(callbacksMutex_);
  return getUIDImplementation_;
}

void VODApp::setGetUIDImplementation(GetUIDImplementation implementation) {
  std::lock_guard lock(callbacksMutex_);
  getUIDImplementation_ = std::move(implementation);
}

// --- Class operations.

void VODApp::configureDefaultFromFile(bool sendNotifications, const std::string& reason) {
  std::shared_ptr<VODOptions> options = VODOptions::defaultOptions();
  // No options could be loaded: observers are told through the diagnostics first, since the
  // exception that follows leaves this function. The exception carries the caller's text, which
  // differs between the two public entry points.
  if (!options) {
    Dictionary userInfo;
    userInfo.set(kVODAppDiagnosticsConfigurationTypeKey, Value(kVODConfigTypeCore));
    userInfo.set(kVODAppDiagnosticsErrorKey, VODAppErrorValue(errorForMissingOptions()));
    postDiagnostics(std::move(userInfo));
    throw Exception(kVODErrorDomainCore, reason);
  }
  configureDefaultAppWithOptions(options, sendNotifications);
}

void VODApp::configure() {
  configureDefaultFromFile(
      true, format("`[VODApp configure];` (`RivudizaApp.configure()` in Swift) could not find a "
                   "valid DuziveService-Info.plist in your project. Please download one from %@.",
                   kVODConsoleAddress));
}

void VODApp::configureWithoutSendingNotification() {
  // Leaves the app's sent flag unset, which is what lets a later configure() replace this app and
  // send the notification then.
  configureDefaultFromFile(false, "Please check there is a valid DuziveService-Info.plist in the project.");
}

void VODApp::configureWithOptions(const std::shared_ptr<VODOptions>& options) {
  if (!options) throw Exception(kVODErrorDomainCore, "Options is nil. Please pass a valid options.");
  configureDefaultAppWithOptions(options, true);
}

void VODApp::configureDefaultAppWithOptions(const std::shared_ptr<VODOptions>& options,
                                            bool sendNotifications) {
  // Checked here as well as in configureWithOptions(), before any lock is taken or state changed,
  // because the options are dereferenced below.
  if (!options) throw Exception(kVODErrorDomainCore, "Options is nil. Please pass a valid options.");
  std::lock_guard lock(classLock());
  std::shared_ptr<VODApp> previous = currentDefaultApp();
  // A second configuration passes only when it will send the notification and the first did not.
  // configureWithoutSendingNotification() followed by configure() is accepted; configure() twice,
  // the silent form twice, or configure() followed by the silent form throws.
  if (previous && !(sendNotifications && !previous->alreadySentConfigureNotification())) {
    throw Exception(kVODErrorDomainCore, "Default app has already been configured.");
  }
  VODLoggerLogDebug(kVODLoggerServiceCore, "I-COR000001", "Configuring the default app.");
  std::shared_ptr<VODApp> app = initInstanceWithName(kVODDefaultAppName, *options);
  // Set before addAppToAppDictionary(), because that runs configureCore(), and what it starts can
  // then already reach the app through defaultApp(). The price is the rollback below when
  // configuration fails.
  setCurrentDefaultApp(app);
  try {
    addAppToAppDictionary(app);
  } catch (...) {
    // The app that failed to configure must not stay the default: the default goes back to the
    // registered one (or none).
    std::lock_guard state(gStateMutex);
    // Only while this app is still the default: code called back on this thread may have reset or
    // changed it, and that choice is kept.
    if (gDefaultApp == app) gDefaultApp = previous;
    throw;
  }
  // The flag is tested on the new app, which may have inherited it in initInstanceWithName(), so
  // an app already announced is not announced twice.
  if (sendNotifications && !app->alreadySentConfigureNotification()) {
    sendNotificationsToSDKs(app);
    app->setAlreadySentConfigureNotification(true);
  }
}

void VODApp::configureWithName(std::string_view name, const std::shared_ptr<VODOptions>& options) {
  // The arguments are checked before the class lock is taken, so a bad call fails without waiting
  // on another configuration.
  if (!options) throw Exception(kVODErrorDomainCore, "Neither name nor options can be nil.");
  if (name.empty()) throw Exception(kVODErrorDomainCore, "Name cannot be empty.");
  // The default name is reserved: it would put an app in the default's registry slot without
  // making it the default.
  if (name == kVODDefaultAppName) throw Exception(kVODErrorDomainCore, "Name cannot be __VODAPP_DEFAULT.");
  for (char c : name) {
    // "my_app-2" passes; "my app" throws at the space, and a name with letters outside ASCII
    // throws at the first byte of one.
    if (!isValidAppNameCharacter(c)) {
      throw Exception(kVODErrorDomainCore,
                      "App name should only contain Letters, Numbers, Underscores, and Dashes.");
    }
  }
  // Held from the check to the registration, so two threads configuring the same name cannot both
  // find it free.
  std::lock_guard lock(classLock());
  // Unlike the default app, a named app is never replaced by configuring it again; the name is
  // free again after deleteApp().
  if (registeredApp(name)) {
    throw Exception(kVODErrorDomainCore, format("App named %@ has already been configured.", name));
  }
  VODLoggerLogDebug(kVODLoggerServiceCore, "I-COR000002", "Configuring app named %@", name);
  std::shared_ptr<VODApp> app = initInstanceWithName(std::string(name), *options);
  addAppToAppDictionary(app);
  if (!app->alreadySentConfigureNotification()) {
    sendNotificationsToSDKs(app);
    app->setAlreadySentConfigureNotification(true);
  }
}

std::shared_ptr<VODApp> VODApp::defaultApp() {
  // Takes only the short state lock, so this does not wait for a configuration on another thread
  // and may return an app whose configuration is still running. Returns null, with a log line,
  // when there is none.
  std::shared_ptr<VODApp> app = currentDefaultApp();
  if (!app) {
    VODLoggerLogError(
        kVODLoggerServiceCore, "I-COR000003",
        "The default Rivudiza app has not yet been configured. Add `[VODApp configure];` "
        "(`RivudizaApp.configure()` in Swift) to your application initialization. Read more: %@.",
        kDocumentationLinkSetUp);
  }
  return app;
}

std::shared_ptr<VODApp> VODApp::appNamed(std::string_view name) {
  // Takes the class lock, so unlike defaultApp() this waits until a configuration or deletion on
  // another thread has finished.
  std::lock_guard lock(classLock());
  std::shared_ptr<VODApp> app = registeredApp(name);
  if (!app) VODLoggerLogError(kVODLoggerServiceCore, "I-COR000004", "App with name %@ does not exist.", name);
  return app;
}

std::map<std::string, std::shared_ptr<VODApp>> VODApp::allApps() {
  std::lock_guard lock(classLock());
  // A copy, so the caller can walk it without a lock and change it without touching the registry.
  // Its shared_ptrs keep the apps alive even if they are deleted meanwhile.
  std::map<std::string, std::shared_ptr<VODApp>> snapshot;
  bool configured = false;
  {
    std::lock_guard state(gStateMutex);
    if (gApps) {
      configured = true;
      snapshot.insert(gApps->begin(), gApps->end());
    }
  }
  // Logged after the state lock is released, in keeping with the rule that nothing is called out
  // to under it.
  if (!configured) VODLoggerLogError(kVODLoggerServiceCore, "I-COR000005", "No app has been configured yet.");
  return snapshot;
}

void VODApp::resetApps() {
  std::lock_guard lock(classLock());
  // Default and registry are cleared in one step, without any delete notification. Afterwards
  // allApps() reports that nothing is configured, as at the start.
  std::lock_guard state(gStateMutex);
  gDefaultApp.reset();
  gApps.reset();
}

void VODApp::addAppToAppDictionary(const std::shared_ptr<VODApp>& app) {
  // The configure paths already hold this lock; being recursive, it can be taken again here.
  std::lock_guard lock(classLock());
  {
    std::lock_guard state(gStateMutex);
    if (!gApps) gApps.emplace();
  }
  // Runs without the state lock because it logs, posts diagnostics and may start Analytics, any of
  // which can call back into VODApp. On false nothing has been inserted, so a failed app never
  // appears in the registry.
  if (!app->configureCore()) {
    throw Exception(
        kVODErrorDomainCore,
        "Configuration fails. It may be caused by an invalid DUZIVE_APP_ID in DuziveService-Info.plist or "
        "set in the customized options.");
  }
  {
    std::lock_guard state(gStateMutex);
    if (!gApps) gApps.emplace(); // an observer may have reset the apps meanwhile
    // Replaces the entry when a silently configured default app is configured again; a plain
    // insert would keep the old app there.
    gApps->insert_or_assign(app->name(), app);
  }
  Dictionary userInfo;
  userInfo.set(kVODAppDiagnosticsConfigurationTypeKey, Value(kVODConfigTypeCore));
  userInfo.set(kVODAppDiagnosticsAppKey, Value(app->name()));
  // Success is reported with the app's name and no error key, once the app can be found by name.
  postDiagnostics(std::move(userInfo));
}

void VODApp::sendNotificationsToSDKs(const std::shared_ptr<VODApp>& app) {
  Dictionary userInfo;
  userInfo.set(kVODAppNameKey, Value(app->name()));
  // True for the default app because configureDefaultAppWithOptions() sets it before calling this;
  // the comparison is by object, not by name.
  userInfo.set(kVODAppIsDefaultAppKey, Value(currentDefaultApp() == app));
  // Without an app ID the key is left out rather than set to an empty value.
  if (std::optional<std::string> appID = app->options_->duziveAppID()) {
    userInfo.set(kVODDuziveAppIDKey, Value(std::move(*appID)));
  }
  NotificationCenter::defaultCenter().post(kVODAppReadyToConfigureSDKNotification, classObject(),
                                           std::move(userInfo));
}

Error VODApp::errorForMissingOptions() {
  Dictionary userInfo;
  userInfo.set(kLocalizedDescriptionKey,
               Value("Unable to parse DuziveService-Info.plist in order to configure services."));
  userInfo.set(kVODLocalizedRecoverySuggestionErrorKey,
               Value("Check formatting and location of DuziveService-Info.plist."));
  return VODMakeError(kVODErrorDomainCore, kVODErrorCodeMissingOptions, std::move(userInfo));
}

// Domain, code and reason pass through from the caller; only the description is built here, from
// the service name.
Error VODApp::errorForSubspecConfigurationFailureWithDomain(std::string_view domain, int64_t code,
                                                            std::string_view service,
                                                            std::string_view reason) {
  Dictionary userInfo;
  userInfo.set(kLocalizedDescriptionKey, Value(format("Configuration failed for service %@.", service)));
  userInfo.set(kVODLocalizedFailureReasonErrorKey, Value(reason));
  return VODMakeError(domain, code, std::move(userInfo));
}

Error VODApp::errorForInvalidAppID() {
  Dictionary userInfo;
  userInfo.set(kLocalizedDescriptionKey, Value("Unable to validate Duzive App ID"));
  userInfo.set(
      kVODLocalizedRecoverySuggestionErrorKey,
      Value("Check formatting and location of DuziveService-Info.plist or DuziveAppID set in the customized "
            "options."));
  return VODMakeError(kVODErrorDomainCore, kVODErrorCodeInvalidAppID, std::move(userInfo));
}

bool VODApp::isDefaultAppConfigured() {
  // The quiet counterpart of defaultApp(): it logs nothing when no default app is set.
  return currentDefaultApp() != nullptr;
}

bool VODApp::validateAppID(std::string_view appID) {
  if (appID.empty()) return false;
  // "abc" has no version prefix and is refused, "2:abc" is accepted on its prefix alone, and
  // "1:123:ios:0af" has to pass both checks below.
  std::string_view version = leadingVersionPrefix(appID);
  if (version.empty()) return false;
  if (version != "1:") return true; // versions this library does not know are not checked
  return validateAppIDFormat(appID, version) && validateAppIDFingerprint(appID, version);
}

std::string VODApp::actualBundleID() {
  return Bundle::main()->bundleIdentifier();
}

bool VODApp::validateAppIDFormat(std::string_view appID, std::string_view version) {
  if (appID.empty() || version.empty() || version.back() != ':') return false;
  if (appID.substr(0, version.size()) != version) return false;
  // For "1:123:ios:0af" with version "1:" the part checked is "123:ios:0af".
  return matchesIOSAppIDBody(appID.substr(version.size()));
}

bool VODApp::validateAppIDFingerprint(std::string_view appID, std::string_view version) {
  if (appID.empty() || version.empty() || version.back() != ':') return false;
  if (appID.substr(0, version.size()) != version) return false;
  // Splits at every colon and keeps empty parts: "1:123:ios:0af" gives "1", "123", "ios" and
  // "0af". One colon more or fewer changes the count from four and is refused.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t colon = appID.find(':', start);
    parts.push_back(
        appID.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 4) return false;
  std::string_view fingerprint = parts[3];
  if (fingerprint.empty()) return false;
  // Reads as a hexadecimal number: optional blanks and "0x", then at least one hex digit.
  size_t i = 0;
  while (i < fingerprint.size() &&
         (fingerprint[i] == ' ' || fingerprint[i] == '\t' || fingerprint[i] == '\n'))
    ++i;
  if (fingerprint.substr(i, 2) == "0x" || fingerprint.substr(i, 2) == "0X") {
    // The "0x" is skipped only when a hex digit follows. "0x1f" is then read from the 1, while
    // "0xg" stays at its 0, which is itself a valid digit.
    if (i + 2 < fingerprint.size() && isHexDigit(fingerprint[i + 2])) i += 2;
  }
  if (i >= fingerprint.size() || !isHexDigit(fingerprint[i])) return false;
  return version == "1:";
}

} // namespace vod
