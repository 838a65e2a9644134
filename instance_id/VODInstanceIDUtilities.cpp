/*
 * Gives the instance ID code its shared errors, logging, server URLs and facts about the app,
 * device, language and time zone. Most values are read anew on each call, but the device model and
 * system version are read once and kept for the life of the process. The base URL is shared state
 * behind a lock, and both endpoint URLs are built from it on each call, so a new base takes effect
 * with the next request built. Missing facts come back as an empty string, no value or a fixed
 * fallback, not as an error.
 */
#include "instance_id/VODInstanceIDUtilities.h"

#include "core/VODAppEnvironmentUtil.h"
#include "core/VODComponentRegistry.h"
#include "platform/crypto/Crypto.h"
#include "platform/network/Http.h"
#include "platform/stores/Bundle.h"
#include "platform/stores/ProcessInfo.h"
#include "platform/text/Strings.h"
#include "platform/threads/Clock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace vod {

Error VODInstanceIDError(int64_t code, Dictionary userInfo) {
  return Error(kVODInstanceIDErrorDomain, code, std::move(userInfo));
}

Error VODInstanceIDErrorMissingCheckin() {
  return VODInstanceIDError(kVODInstanceIDErrorCodeMissingDeviceCredentials,
                            Dictionary{{"msg", Value("Missing device credentials. Retry later.")}});
}

std::string VODInstanceIDLogger::formatMessageCode(long code) {
  char buffer[32];
  // Pads to six digits, so 15000 becomes "I-IID015000". A longer code is printed in full, and even
  // the longest 64-bit number fits the buffer.
  std::snprintf(buffer, sizeof buffer, "I-IID%06ld", code);
  return buffer;
}

void VODInstanceIDLogger::write(VODLoggerLevel level, long code, std::string_view fmt, const FormatArg* args,
                                size_t count) {
  VODLoggerWrapper::logWithLevel(static_cast<int>(level), kVODLoggerServiceInstanceID,
                                 formatMessageCode(code), fmt, args, count);
}

VODInstanceIDLogger& VODInstanceIDDefaultLogger() {
  static VODInstanceIDLogger* logger = new VODInstanceIDLogger();
  return *logger;
}

std::string VODInstanceIDAppIdentifier() {
  std::string identifier = Bundle::main()->bundleIdentifier();
  if (identifier.empty()) {
    // The empty identifier is only logged and still returned, so callers must cope with an empty
    // string.
    VOD_IID_LOG_ERROR(18000, "The mainBundle's bundleIdentifier returned '%@'", identifier);
  }
  return identifier;
}

std::string VODInstanceIDCurrentAppVersion() {
  // A missing version, or one that is not a string, gives an empty string.
  Value version = Bundle::main()->objectForInfoDictionaryKey("CFBundleShortVersionString");
  return version.isString() ? version.asString() : std::string();
}

namespace {
std::mutex gServerMutex;
std::string& serverURL() {
  static auto* url = new std::string("https://localhost");
  return *url;
}
} // namespace

// Trailing slashes are removed because the endpoint paths begin with one: "host//" is stored as
// "host" and gives "host/checkin".
void VODInstanceIDSetServerURL(std::string baseURL) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  std::lock_guard lock(gServerMutex);
  serverURL() = std::move(baseURL);
}

std::string VODInstanceIDServerURL() {
  std::lock_guard lock(gServerMutex);
  // Returns a copy made under the lock, so the caller's string is unaffected by a later change of
  // server.
  return serverURL();
}

std::string VODInstanceIDRegisterServer() {
  return VODInstanceIDServerURL() + "/dcm/register4";
}

std::string VODInstanceIDCheckinServer() {
  return VODInstanceIDServerURL() + "/checkin";
}

int64_t VODInstanceIDCurrentTimestampInSeconds() {
  return static_cast<int64_t>(std::trunc(Clock::shared()->now()));
}

int64_t VODInstanceIDCurrentTimestampInMilliseconds() {
  // Built from whole seconds, so the last three digits are always zero: a clock at 12.9 seconds
  // gives 12000, not 12900.
  return VODInstanceIDCurrentTimestampInSeconds() * 1000;
}

namespace {
struct EnvironmentInfo {
  std::optional<std::string> deviceModel;
  std::optional<std::string> systemVersion;
};

const EnvironmentInfo& environmentInfo() {
  // The initialiser runs once, even when several threads arrive together. A missing model is
  // therefore warned about only once, and is not looked up again.
  static const EnvironmentInfo info = [] {
    EnvironmentInfo result;
    result.deviceModel = VODAppEnvironmentUtil::deviceModel();
    if (!result.deviceModel) {
      VOD_IID_LOG_WARNING(18002, "Unable to get device model from VODAppEnvironmentUtil.");
    }
    result.systemVersion = VODAppEnvironmentUtil::systemVersion();
    return result;
  }();
  return info;
}
} // namespace

std::optional<std::string> VODInstanceIDDeviceModel() {
  return environmentInfo().deviceModel;
}

std::optional<std::string> VODInstanceIDOperatingSystemVersion() {
  return environmentInfo().systemVersion;
}

std::string VODInstanceIDCurrentLibraryVersion() {
  return "2.0.3";
}

std::optional<std::string> VODInstanceIDCurrentDCMVersion() {
  std::optional<VODComponent> messaging = VODComponentRegistry::componentNamed(kVODComponentMessaging);
  // The component can be registered without a version function, and calling an empty one would
  // throw.
  if (!messaging || !messaging->messagingSDKVersion) return std::nullopt;
  return messaging->messagingSDKVersion();
}

namespace {
// The first of the user's preferred languages: LANGUAGE's first entry, else LC_ALL, LC_MESSAGES or
// LANG without encoding ("de_DE.UTF-8" gives "de-DE"); "en" when none names one.
std::string firstPreferredLanguage() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::optional<std::string> value = ProcessInfo::environment(name);
    if (!value || value->empty()) continue;
    // Only the first entry counts: "de_DE:en" gives "de_DE". Without a colon, find() returns npos
    // and the whole value is kept.
    std::string language = value->substr(0, value->find(':'));
    language = language.substr(0, language.find_first_of(".@"));
    // These name no language, so the next variable is tried. Because the encoding is cut first,
    // "C.UTF-8" is skipped too. With LANGUAGE "C:de" the whole variable is passed over, not just
    // its first entry.
    if (language.empty() || language == "C" || language == "POSIX") continue;
    for (char& c : language) {
      if (c == '_') c = '-';
    }
    return language;
  }
  return "en";
}
} // namespace

std::string VODInstanceIDCurrentLocale() {
  std::optional<VODComponent> messaging = VODComponentRegistry::componentNamed(kVODComponentMessaging);
  if (messaging && messaging->messagingSDKCurrentLocale) {
    // The messaging component's answer takes precedence; if it gives none, the environment
    // decides.
    if (std::optional<std::string> locale = messaging->messagingSDKCurrentLocale()) return *locale;
  }
  return firstPreferredLanguage();
}

std::string VODInstanceIDCurrentTimeZoneName() {
  if (std::optional<std::string> tz = ProcessInfo::environment("TZ"); tz && !tz->empty()) {
    // A leading colon is allowed in TZ and is not part of the name: ":Europe/Paris" gives
    // "Europe/Paris".
    return (*tz)[0] == ':' ? tz->substr(1) : *tz;
  }
  std::error_code ec;
  // The error_code form does not throw when the path is missing or is no symbolic link; the
  // function then falls back to "UTC".
  std::filesystem::path target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) {
    std::string text = target.string();
    size_t at = text.find("zoneinfo/");
    // 9 is the length of "zoneinfo/", so a target ending in "zoneinfo/Europe/Paris" gives
    // "Europe/Paris".
    if (at != std::string::npos) return text.substr(at + 9);
  }
  return "UTC";
}

bool VODInstanceIDIsRCMScope(std::string_view scope) {
  return httpHeaderNameEquals(scope, "rcm"); // the shared ASCII case-insensitive comparison
}

std::string VODInstanceIDStringForAPNSDeviceToken(const Bytes& token) {
  return hexEncode(token);
}

std::optional<std::string>
VODInstanceIDAPNSTupleStringForTokenAndServerType(const std::optional<Bytes>& token, bool isSandbox) {
  if (!token) return std::nullopt;
  // The bytes 0x12 0x34 give "s_1234" for the sandbox and "p_1234" otherwise. A token that is
  // present but empty gives the prefix alone.
  return std::string(isSandbox ? "s_" : "p_") + VODInstanceIDStringForAPNSDeviceToken(*token);
}

std::string VODInstanceIDTokenPrefixForLog(std::string_view token) {
  return secretPrefixForLog(token);
}

// Unlike the form body, nothing is percent-encoded, so a value containing "&" or "=" cannot be
// told from a separator. sendRequest() uses this text for its log line only.
std::string VODInstanceIDQueryFromQueryItems(const VODInstanceIDQueryItems& items) {
  std::string result;
  for (const auto& [name, value] : items) {
    if (!result.empty()) result += '&';
    result += name;
    if (value) result += "=" + *value;
  }
  return result;
}

} // namespace vod
