// The pieces every class of instance identity shares: its error domain and codes, its numbered
// logger ("I-IID%06ld" into the core logger) and plain functions for the app's identity, the
// environment, the library version and request formatting.
//
// Thread safety: every function may be called from any thread; the values read once per process
// are set up by whichever thread comes first.
#pragma once

#include "core/VODLogger.h"
#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vod {

inline constexpr const char* kVODInstanceIDErrorDomain = "com.rivudiza.iid";
// Keychain failures carry the keychain's status in this domain.
inline constexpr const char* kVODInstanceIDKeychainErrorDomain = "com.duzive.iid";

enum VODInstanceIDErrorCode : int64_t {
  kVODInstanceIDErrorCodeUnknown = 0,
  kVODInstanceIDErrorCodeMissingCheckin = 6,
  kVODInstanceIDErrorCodeInvalidRequest = 7,
  kVODInstanceIDErrorCodeMissingDeviceCredentials = 501,
  kVODInstanceIDErrorCodeFailedToStoreToken = 502,
  kVODInstanceIDErrorCodeMissingAPNSToken = 1001,
  kVODInstanceIDErrorCodeMissingAPNSServerType = 1002,
  kVODInstanceIDErrorCodeInvalidAuthorizedEntity = 1003,
  kVODInstanceIDErrorCodeInvalidScope = 1004,
  kVODInstanceIDErrorCodeInvalidStart = 1005,
  kVODInstanceIDErrorCodeInvalidKeyPair = 1006,
  kVODInstanceIDErrorCodeInvalidTokens = 1007,
  kVODInstanceIDErrorCodeInvalidKeyPairTags = 2001,
  kVODInstanceIDErrorCodeInvalidKeychainTag = 2002,
  kVODInstanceIDErrorCodeInvalidKeyPairCreationTime = 2005,
};

// errorWithVODInstanceIDErrorCode:(userInfo:)
Error VODInstanceIDError(int64_t code, Dictionary userInfo = {});
// Code 501 with {"msg": "Missing device credentials. Retry later."}.
Error VODInstanceIDErrorMissingCheckin();

// Instance identity's logger. Each operation takes the calling function's name (not passed on), a
// message number and a format with its arguments, and hands (level, "[Rivudiza/InstanceID]",
// "I-IID%06ld", format, arguments) to the core's VODLoggerWrapper.
class VODInstanceIDLogger : public VODComponentLogger<VODInstanceIDLogger> {
 public:
  static std::string formatMessageCode(long code);
  // A line the filter let through, to VODLoggerWrapper under "[Rivudiza/InstanceID]".
  static void write(VODLoggerLevel level, long code, std::string_view fmt, const FormatArg* args,
                    size_t count);
};

// The shared logger, made once.
VODInstanceIDLogger& VODInstanceIDDefaultLogger();

#define VOD_IID_LOG_DEBUG(code, ...)                                                                         \
  ::vod::VODInstanceIDDefaultLogger().logFuncDebug(__func__, code, __VA_ARGS__)
#define VOD_IID_LOG_INFO(code, ...)                                                                          \
  ::vod::VODInstanceIDDefaultLogger().logFuncInfo(__func__, code, __VA_ARGS__)
#define VOD_IID_LOG_WARNING(code, ...)                                                                       \
  ::vod::VODInstanceIDDefaultLogger().logFuncWarning(__func__, code, __VA_ARGS__)
#define VOD_IID_LOG_ERROR(code, ...)                                                                         \
  ::vod::VODInstanceIDDefaultLogger().logFuncError(__func__, code, __VA_ARGS__)

// The main bundle's identifier; "" (with error I-IID018000) when it has none.
std::string VODInstanceIDAppIdentifier();
// The main bundle's "CFBundleShortVersionString", or "".
std::string VODInstanceIDCurrentAppVersion();

// The base URL of the device check-in and registration services, "https://localhost" until set
// (the app sets it from its configuration; tests point it at their local backend).
void VODInstanceIDSetServerURL(std::string baseURL);
std::string VODInstanceIDServerURL();
// The registration URL: "<server URL>/dcm/register4".
std::string VODInstanceIDRegisterServer();
// The check-in URL: "<server URL>/checkin".
std::string VODInstanceIDCheckinServer();

int64_t VODInstanceIDCurrentTimestampInSeconds();      // whole seconds since 1970 (shared Clock)
int64_t VODInstanceIDCurrentTimestampInMilliseconds(); // the seconds times 1000

std::optional<std::string> VODInstanceIDDeviceModel();
std::optional<std::string> VODInstanceIDOperatingSystemVersion();
std::string VODInstanceIDCurrentLibraryVersion(); // "2.0.3"
// The messaging library's version, when messaging registered itself with the core; else nullopt.
std::optional<std::string> VODInstanceIDCurrentDCMVersion();
// Messaging's locale when it answers, else the first preferred language of the user.
std::string VODInstanceIDCurrentLocale();
// The name of the local time zone ("UTC" when it cannot be told).
std::string VODInstanceIDCurrentTimeZoneName();

bool VODInstanceIDIsRCMScope(std::string_view scope);
std::string VODInstanceIDStringForAPNSDeviceToken(const Bytes& token);
// "s_" (sandbox) or "p_" followed by the hex token; nullopt for no token.
std::optional<std::string>
VODInstanceIDAPNSTupleStringForTokenAndServerType(const std::optional<Bytes>& token, bool isSandbox);

// A token (or other secret) as log lines show it: its first 6 characters and "..." ("" stays "").
std::string VODInstanceIDTokenPrefixForLog(std::string_view token);

using VODInstanceIDQueryItems = std::vector<std::pair<std::string, std::optional<std::string>>>;
// "name=value" pieces (a name alone for no value) joined with "&", nothing percent-encoded.
std::string VODInstanceIDQueryFromQueryItems(const VODInstanceIDQueryItems& items);

} // namespace vod
