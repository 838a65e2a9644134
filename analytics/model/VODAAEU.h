// VODAAEU: probes of the environment the analytics client runs in, and the analytics error codes.
//
// Thread safety: every function may be called from any thread; the device model and the code
// table are made once.
#pragma once

#include "analytics/model/VODAEvent.h"
#include "analytics/monitor/VODAFiles.h"
#include "platform/text/Error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vod {

class Application;

class VODAAEU {
 public:
  // A store build (the core's store-build setting).
  static bool isFAS();
  // A sandbox receipt: never on this platform.
  static bool isASRS() { return false; }
  // A simulator: never on this platform (an "x86_64" machine here is real hardware).
  static bool isNOD() { return false; }
  // The machine field of uname, read once; nullopt when it cannot be read.
  static std::optional<std::string> deviceModel();
  static std::string systemVersion();
  // An app extension: never on this platform.
  static bool isAEX() { return false; }
  // The platform's application object (never a class looked up by name); nullptr inside an app
  // extension, which has none.
  static std::shared_ptr<Application> sharedApplication();

  VODAAEU() = delete;
};

// The names of the "_err" codes 0-17 (code 6 is "InvalidUserPropertyName", as the public interface
// uses it), for debug text only.
const std::map<int64_t, std::string>& VODAErrorCodeNames();

// "_err" = code unless "_err" is present.
void VODASetErrorCodeParameter(VODAParameters& parameters, int64_t code);
// Whether the event is an error event ("_err"); an empty name logs 18004 and is not.
bool VODAIsErrorEvent(const VODAEvent& event);
// Whether any value is an array.
bool VODAHasArrayParameter(const VODAObjectParameters& parameters);

// Where error events go: the public interface installs its internal-event entry here; until then
// (and after an empty sink is installed) error events are dropped. Returns the sink replaced.
using VODAErrorEventSink =
    std::function<void(const std::string& origin, const std::string& name, const VODAParameters& parameters)>;
VODAErrorEventSink VODASetErrorEventSink(VODAErrorEventSink sink);

// Logs the internal event "_err" (origin "auto") with "_err" = code; nothing for code 0.
void VODALogErrorEvent(int64_t code);
// As above, with "_ev" = the name (cut to `limit` code points plus "...") and "_el" = the value's
// length when the value is passed on: for codes 4 and 7, or a string longer than the limit.
void VODALogErrorEventWithValue(int64_t code, const std::optional<std::string>& name, uint32_t limit,
                                const std::optional<VODAObject>& value);

// Screen parameters ("_sn", "_sc", "_si").
bool VODAHasScreenParameters(const VODAParameters& parameters);
VODAParameters VODAScreenParametersFromParameters(const VODAParameters& parameters);

// VODAExcludePathFromBackup and VODAPreferencesPlistPath: analytics/monitor/VODAFiles.h.
// Library/Application Support/Duzive/Measurement/<name> of the sandbox; empty for an empty name.
std::filesystem::path VODAApplicationSupportFilePath(std::string_view name);
// Removes VODAApplicationSupportFilePath(name); an empty name is error 1.
bool VODADeleteDatabaseFile(std::string_view name, Error* error);

// The parameters for a log line: in debug mode one "    name = value;" line per entry with
// loggable names and "_err" codes named ("InvalidParameterName (3)"); otherwise plain text.
std::string VODALoggableParameters(const VODAParameters& parameters);

} // namespace vod
