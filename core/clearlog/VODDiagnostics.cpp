/*
 * Turns a posted diagnostics notification into a protocol-buffer report and passes it to the
 * shared clearlog logger. load() registers a callback that runs logDiagnostics, which builds the
 * report with reportForNotification and sends it with sendLogsToClearlog. The report takes its
 * first fields from the notification's user info, and the populate functions then add facts about
 * the app, device, components and bundle. The observer token, the endpoint flag and the cached
 * device model live in one state object guarded by the class lock.
 */
#include "core/clearlog/VODDiagnostics.h"

#include "core/VODApp.h"
#include "core/VODAppEnvironmentUtil.h"
#include "core/VODComponentRegistry.h"
#include "core/VODLogger.h"
#include "core/VODOptions.h"
#include "core/clearlog/VODClearlogLogger.h"
#include "core/nano/ClearlogMessages.h"
#include "core/nano/DiagnosticsMessages.h"
#include "platform/crypto/Uuid.h"
#include "platform/stores/Bundle.h"
#include "platform/stores/Files.h"
#include "platform/stores/ProcessInfo.h"
#include "platform/stores/Sandbox.h"
#include "platform/text/Strings.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

namespace vod {
namespace {

// Longest install identifier file that is taken as an identifier.
constexpr size_t kMaxInstallStringBytes = 1024;

// Recursive because locked functions call each other: installString holds it while
// filePathURLWithName and writeString take it again, which would deadlock with a plain mutex.
std::recursive_mutex& classLock() {
  static std::recursive_mutex lock;
  return lock;
}

// The defaults mean that nothing has been set up yet, so resetForTesting only has to assign a
// fresh object. An observer of 0 stands for no registration. An unset deviceModel means it was not
// looked up yet, while an empty string means the lookup gave nothing.
struct ClassState {
  NotificationCenter::Token observer = 0;
  bool serverURLSet = false;
  std::optional<std::string> deviceModel;
};

ClassState& state() {
  static ClassState state;
  return state;
}

// The components tested for the installed-services list, in order, with the service each stands
// for; a second name must be present too when given.
struct InstalledServiceProbe {
  const char* component;
  const char* alsoRequired;
  const char* serviceString;
};

constexpr InstalledServiceProbe kInstalledServiceProbes[] = {
    {"DADBannerView", nullptr, "AdUnits"},  {"VODInvites", nullptr, "Invites"},
    {"VODMessaging", nullptr, "Messaging"}, {"VODRemoteConfig", nullptr, "RemoteConfig"},
    {"RUZClient", nullptr, "Crash"},        {"ZEDUrazodivu", nullptr, "Measurement"},
    {"VODDatabase", nullptr, "Database"},   {"VODDynamicLinks", nullptr, "DynamicLinks"},
    {"VODAuth", nullptr, "Auth"},           {"VUIAuth", nullptr, "AuthUI"},
    {"VODStorage", nullptr, "Storage"},     {"DIDSignIn", "DGLContext", "SignIn"},
    {"DAI", "DGLContext", "Analytics"},
};

// The three markers match anywhere in the path, so a system folder below some other root still
// counts. The lib folders match only at the start: "/lib64/libm.so" is a system image,
// "/opt/app/lib/libx.so" is not.
bool isSystemImagePath(std::string_view path) {
  for (std::string_view marker : {"System/Library", "Developer/Library", "usr/lib"}) {
    if (path.find(marker) != std::string_view::npos) return true;
  }
  return startsWith(path, "/lib/") || startsWith(path, "/lib64/") || startsWith(path, "/lib32/");
}

// A missing key and a value of another type both give an empty string, so callers can join the
// result without checking.
std::string infoString(const Bundle& bundle, std::string_view key) {
  Value value = bundle.objectForInfoDictionaryKey(key);
  return value.isString() ? value.asString() : std::string();
}

// The endpoint named by the configuration file, when it names an https URL.
std::optional<std::string> configuredServerURL() {
  // No options, no such key, a value that is not a string and a URL without the https prefix all
  // end in nullopt, for which sendLogsToClearlog uses the default endpoint.
  std::optional<Dictionary> options = VODOptions::defaultOptionsDictionary();
  if (!options) return std::nullopt;
  const Value* url = options->find(kVODDiagnosticsServerURLOptionKey);
  if (url == nullptr || !url->isString() || !startsWith(url->asString(), "https://")) return std::nullopt;
  return url->asString();
}

// Absent and empty values are skipped alike, so the field stays unset instead of carrying an empty
// string.
void setString(VODPBICoreConfiguration& report, int32_t field, const std::optional<std::string>& value) {
  if (value && !value->empty()) NANOSetString(&report, field, *value);
}

} // namespace

void VODDiagnostics::load() {
  std::lock_guard lock(classLock());
  // A second registration would run logDiagnostics twice for one notification.
  if (state().observer != 0) return;
  state().observer = NotificationCenter::defaultCenter().addObserver(
      kVODAppDiagnosticsNotification, nullptr, nullptr,
      [](const Notification& notification) { logDiagnostics(notification); });
}

void VODDiagnostics::resetForTesting() {
  std::lock_guard lock(classLock());
  // The token must be used before the state is replaced, since nothing else keeps it.
  if (state().observer != 0) NotificationCenter::defaultCenter().removeObserver(state().observer);
  state() = ClassState();
}

void VODDiagnostics::logDiagnostics(const Notification& notification) {
  std::shared_ptr<VODPBICoreConfiguration> report = reportForNotification(notification);
  if (!report) return;
  // Taken only after the report is built. Holding it around reportForNotification would mean
  // reading the app registry under the class lock, the order that function avoids.
  std::lock_guard lock(classLock());
  sendLogsToClearlog(*report, nullptr);
}

// Each user info entry is used only when it is present and of the expected type; otherwise its
// field is left unset and the rest of the report is still built. The result is null only when the
// report message itself cannot be made.
std::shared_ptr<VODPBICoreConfiguration>
VODDiagnostics::reportForNotification(const Notification& notification) {
  // The app registry has its own lock, under which the app posts this notification: read it
  // before taking the class lock so the two locks are never taken in the other order.
  const Dictionary& userInfo = notification.userInfo;
  std::shared_ptr<VODApp> app;
  if (const Value* appName = userInfo.find(kVODAppDiagnosticsAppKey); appName && appName->isString()) {
    app = VODApp::appNamed(appName->asString());
  }
  auto appCount = static_cast<int32_t>(VODApp::allApps().size());

  std::lock_guard lock(classLock());
  auto report = VODPBICoreConfiguration::initWithMessageInfo();
  if (!report) return nullptr;
  if (const Value* type = userInfo.find(kVODAppDiagnosticsConfigurationTypeKey); type && type->isNumber()) {
    int64_t configurationType = type->asInt64();
    // Any other number leaves configuration_type unset, so a value outside these two is not sent.
    if (configurationType == kConfigurationTypeCore || configurationType == kConfigurationTypeSDKLog) {
      NANOSetInt32(report.get(), VODPBICoreConfiguration::configuration_type,
                   static_cast<int32_t>(configurationType));
    }
  }
  if (const Value* name = userInfo.find(kVODAppDiagnosticsSDKNameKey); name && name->isString()) {
    NANOSetInt32(report.get(), VODPBICoreConfiguration::sdk_name,
                 mapFromServiceStringToTypeEnum(name->asString()));
  }
  if (const Value* version = userInfo.find(kVODAppDiagnosticsSDKVersionKey); version && version->isString()) {
    NANOSetString(report.get(), VODPBICoreConfiguration::sdk_version, version->asString());
  }
  if (const Value* errorValue = userInfo.find(kVODAppDiagnosticsErrorKey)) {
    // A value that does not convert to an error adds no error_info at all, so error_flag is not
    // written as false for it.
    if (OptionalError error = VODAppErrorFromValue(*errorValue)) {
      auto errorInfo = VODPBErrorInfo::initWithMessageInfo();
      if (errorInfo) {
        NANOSetBool(errorInfo.get(), VODPBErrorInfo::error_flag, true);
        NANOSetInt32(errorInfo.get(), VODPBErrorInfo::error_code, static_cast<int32_t>(error->code));
        NANOSetString(errorInfo.get(), VODPBErrorInfo::error_domain, error->domain);
        NANOSetMessage(report.get(), VODPBICoreConfiguration::error_info, errorInfo.get());
      }
    }
  }
  populateLogProtoWithCommonInfo(*report, app, appCount);
  populateLogProtoWithInstalledServices(*report);
  populateLogProtoWithNumberOfLinkedFrameworks(*report);
  populateLogProtoWithInfoPlistValues(*report);
  return report;
}

void VODDiagnostics::sendLogsToClearlog(const VODPBICoreConfiguration& report,
                                        std::function<void()> completion) {
  std::lock_guard lock(classLock());
  std::shared_ptr<VODClearlogLogger> logger = VODClearlogLogger::sharedInstance();
  // The endpoint is chosen on the first send only. A later change of the option has no effect
  // until resetForTesting clears the flag.
  if (!state().serverURLSet) {
    state().serverURLSet = true;
    logger->setServerURL(configuredServerURL().value_or(kVODClearlogDefaultServerURL));
  }
  // The report is encoded on its own first and travels as plain bytes inside the event, so the
  // logger needs no knowledge of the report's fields.
  std::optional<std::vector<uint8_t>> payload = report.protoBuffer();
  auto event = CLRPBLogEvent::initWithMessageInfo();
  if (payload && event) {
    NANOSetBytes(event.get(), CLRPBLogEvent::event_payload, std::span<const uint8_t>(*payload));
    logger->logEvent(*event, kVODDiagnosticsLogSource, kVODDiagnosticsAccount);
  } else {
    // A report that cannot be encoded is not stored: nothing empty goes out in its place.
    VODLoggerLogError(kVODLoggerServiceCore, "I-COR000017",
                      "Failure to write data for account %@, logSource %d. Discarding.",
                      kVODDiagnosticsAccount, kVODDiagnosticsLogSource);
  }
  // Runs in both cases, so the completion is handed on even when this report was discarded, and
  // events stored earlier are still flushed.
  logger->flushWithCompletionHandler(std::move(completion));
}

void VODDiagnostics::populateLogProtoWithCommonInfo(VODPBICoreConfiguration& report,
                                                    const std::shared_ptr<VODApp>& app, int32_t appCount) {
  NANOSetInt32(&report, VODPBICoreConfiguration::field_16, 2);
  NANOSetInt32(&report, VODPBICoreConfiguration::app_count, appCount);
  // Without an app, or when it has no options, the identifiers and the plist flag stay unset,
  // while the count above and the device facts below are still reported.
  if (app) {
    if (std::shared_ptr<VODOptions> options = app->options()) {
      setString(report, VODPBICoreConfiguration::app_id, options->duziveAppID());
      setString(report, VODPBICoreConfiguration::bundle_id, options->bundleID());
      NANOSetBool(&report, VODPBICoreConfiguration::using_options_from_default_plist,
                  options->usingOptionsFromDefaultPlist());
      NANOSetString(&report, VODPBICoreConfiguration::library_version_id, options->libraryVersionID());
    }
  }
  // installString gives nullopt when the identifier cannot be stored, and setString then leaves
  // the field out, so a storage failure does not stop the report.
  setString(report, VODPBICoreConfiguration::install_string, installString());
  setString(report, VODPBICoreConfiguration::device_model, deviceModel());
  setString(report, VODPBICoreConfiguration::os_version, VODAppEnvironmentUtil::systemVersion());
  NANOSetBool(&report, VODPBICoreConfiguration::field_29, false);
  NANOSetBool(&report, VODPBICoreConfiguration::from_app_store, VODAppEnvironmentUtil::isFromAppStore());
}

void VODDiagnostics::populateLogProtoWithInstalledServices(VODPBICoreConfiguration& report) {
  Array installed;
  // The list keeps the order of the probe table. For example, "DIDSignIn" without "DGLContext"
  // adds nothing, and with it adds the number of "SignIn".
  for (const InstalledServiceProbe& probe : kInstalledServiceProbes) {
    if (!VODComponentRegistry::hasComponent(probe.component)) continue;
    if (probe.alsoRequired != nullptr && !VODComponentRegistry::hasComponent(probe.alsoRequired)) continue;
    installed.push_back(Value(mapFromServiceStringToTypeEnum(probe.serviceString)));
  }
  NANOSetArray(&report, VODPBICoreConfiguration::sdk_service_installed, installed);
}

int32_t VODDiagnostics::linkedFrameworkCount(const std::vector<std::string>& imagePaths) {
  // Starts at -1 so that the program's own image is not counted. For "/opt/app/main",
  // "/opt/app/libx.so" and "/usr/lib/libc.so" the count goes to 0, then 1, and stays 1. An empty
  // list gives -1.
  int32_t count = -1;
  for (const std::string& path : imagePaths) {
    if (!isSystemImagePath(path)) ++count;
  }
  return count;
}

void VODDiagnostics::populateLogProtoWithNumberOfLinkedFrameworks(VODPBICoreConfiguration& report) {
  NANOSetInt32(&report, VODPBICoreConfiguration::linked_framework_count,
               linkedFrameworkCount(ProcessInfo::loadedImagePaths()));
}

void VODDiagnostics::populateLogProtoWithInfoPlistValues(VODPBICoreConfiguration& report) {
  std::shared_ptr<const Bundle> bundle = Bundle::main();
  // The dash is always there: with only the first key present as "A" the result is "A-", and with
  // neither it is "-".
  std::string build = infoString(*bundle, "DTXcodeBuild") + "-" + infoString(*bundle, "DTSDKBuild");
  NANOSetString(&report, VODPBICoreConfiguration::xcode_and_sdk_build, build);
  Value minimum = bundle->objectForInfoDictionaryKey("MinimumOSVersion");
  // Unlike the build string above, this field is left unset when the key is missing or not a
  // string.
  if (minimum.isString())
    NANOSetString(&report, VODPBICoreConfiguration::minimum_os_version, minimum.asString());
}

// Used for both sdk_name and the installed-services list, so a service has the same number in the
// two fields.
int32_t VODDiagnostics::mapFromServiceStringToTypeEnum(std::string_view serviceString) {
  return serviceTypeForServiceString(serviceString);
}

std::string VODDiagnostics::deviceModel() {
  std::lock_guard lock(classLock());
  // An unknown model is cached as an empty string too, so a failed lookup is not repeated for each
  // report.
  if (!state().deviceModel) state().deviceModel = VODAppEnvironmentUtil::deviceModel().value_or("");
  return *state().deviceModel;
}

std::optional<std::string> VODDiagnostics::installString() {
  // Held over both the read and the write, so two threads of the process cannot each make an
  // identifier and return different ones.
  std::lock_guard lock(classLock());
  std::optional<std::filesystem::path> path = filePathURLWithName(kVODDiagnosticsInstallFileName);
  if (!path) return std::nullopt;
  // An empty file, or one stringAtURL rejects, is treated like a missing one and is replaced by a
  // new identifier.
  if (std::optional<std::string> stored = stringAtURL(*path); stored && !stored->empty()) return stored;
  std::string identifier = randomUuidString();
  // An identifier that was not stored is not returned, because the next report would carry a
  // different one.
  if (!writeString(identifier, *path)) return std::nullopt;
  return identifier;
}

std::optional<std::filesystem::path> VODDiagnostics::filePathURLWithName(std::string_view name) {
  std::lock_guard lock(classLock());
  std::filesystem::path directory = Sandbox::applicationSupport() / "Duzive" / "VODApp";
  std::error_code error;
  if (!std::filesystem::is_directory(directory, error)) {
    std::filesystem::create_directories(directory, error);
    if (error) {
      VODLoggerLogWarning(kVODLoggerServiceCore, "I-COR100001", "Unable to create internal state storage: %@",
                          error.message());
      return std::nullopt;
    }
  }
  // Only the folder is known to exist here; the file itself may still be missing.
  return directory / std::string(name);
}

std::optional<std::string> VODDiagnostics::stringAtURL(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string contents;
  // One byte more than the limit, so a file that is too long can be told from one that just fits.
  // A 2000-byte file yields 1025 bytes and is rejected, while a 36-character UUID yields 36.
  contents.resize(kMaxInstallStringBytes + 1);
  in.read(contents.data(), static_cast<std::streamsize>(contents.size()));
  // Reaching the end of the file early sets the fail bit on a normal short read, so the count
  // gives the real length and only bad() is tested below.
  contents.resize(static_cast<size_t>(in.gcount()));
  // A file that is not a short UTF-8 text is not an identifier this code wrote.
  if (in.bad() || contents.size() > kMaxInstallStringBytes || !isValidUtf8(contents)) return std::nullopt;
  return contents;
}

bool VODDiagnostics::writeString(std::string_view string, const std::filesystem::path& path) {
  std::lock_guard lock(classLock());
  if (OptionalError error = writeFileAtomically(path, string, 0600)) {
    VODLoggerLogWarning(kVODLoggerServiceCore, "I-COR100004", "Unable to persist internal state: %@",
                        error->description());
    return false;
  }
  // The contents are already in place here, so a failure still ends in true. Returning false would
  // make installString withhold an identifier that was stored.
  if (OptionalError error = excludeFromBackup(path)) {
    VODLoggerLogWarning(kVODLoggerServiceCore, "I-COR100003", "Unable to update internal resource: %@",
                        error->description());
  }
  return true;
}

} // namespace vod
