/*
 * Helpers that the analytics model shares: facts about the app and device, error codes and the
 * "_err" events that report them, screen parameters, database file paths and a readable dump of
 * parameters. Error events do not go to the engine directly: the log functions build the
 * parameters and pass them to one process-wide sink, which has to be registered first, or the
 * event is dropped without a trace. That sink is the only state here that changes after it is set
 * up, and a mutex guards it; the other statics are filled once and then only read.
 */
#include "analytics/model/VODAAEU.h"

#include "analytics/model/VODAErrors.h"
#include "analytics/model/VODANameTables.h"
#include "analytics/model/VODAUtilities.h"
#include "analytics/monitor/VODALog.h"
#include "core/VODAppEnvironmentUtil.h"
#include "platform/stores/ProcessInfo.h"
#include "platform/stores/Sandbox.h"
#include "platform/text/Format.h"

#include <cerrno>
#include <mutex>
#include <system_error>

namespace vod {

bool VODAAEU::isFAS() {
  return VODAppEnvironmentUtil::isStoreBuild();
}

std::shared_ptr<Application> VODAAEU::sharedApplication() {
  return VODAppEnvironmentUtil::sharedApplication();
}

std::optional<std::string> VODAAEU::deviceModel() {
  // Asked once per process, so an empty machine name is remembered as nullopt too and is not asked
  // for again.
  static const std::optional<std::string> model = []() -> std::optional<std::string> {
    std::string machine = ProcessInfo::machine();
    if (machine.empty()) return std::nullopt;
    return machine;
  }();
  return model;
}

std::string VODAAEU::systemVersion() {
  // The running system's version is the same for the life of the process (every event's metadata
  // carries it): asked once. Never destroyed, as worker queues may ask while the process exits.
  static const auto* version = new std::string(ProcessInfo::systemVersion());
  return *version;
}

const std::map<int64_t, std::string>& VODAErrorCodeNames() {
  static const std::map<int64_t, std::string> names = {
      {0, "NoError"},
      {1, "InvalidDMPAppID"},
      {2, "InvalidEventName"},
      {3, "InvalidParameterName"},
      {4, "InvalidParameterValue"},
      {5, "ParameterLimitReached"},
      {6, "InvalidUserPropertyName"},
      {7, "UserPropertyValueTooLong"},
      {8, "EventLimitReached"},
      {9, "UserPropertyLimitReached"},
      {10, "ConversionEventLimitReached"},
      {11, "EventIsBlacklisted"},
      {12, "UserPropertyIsBlacklisted"},
      {13, "EventNameIsReserved"},
      {14, "ParameterNameIsReserved"},
      {15, "UserPropertyNameIsReserved"},
      {16, "PublicEventLimitReached"},
      {17, "TooManyExtraParamEvents"},
  };
  return names;
}

void VODASetErrorCodeParameter(VODAParameters& parameters, int64_t code) {
  // The first error wins: parameters that already hold code 3 keep it when code 5 is reported
  // later.
  if (!parameters.contains("_err")) parameters.set("_err", VODAValue(code));
}

bool VODAIsErrorEvent(const VODAEvent& event) {
  if (event.name().empty()) {
    VODALog(1, 18004, "Unable to check the event name. Name is empty");
    return false;
  }
  return event.name() == "_err";
}

bool VODAHasArrayParameter(const VODAObjectParameters& parameters) {
  for (const auto& [key, object] : parameters) {
    // Objects without a plain value are passed over, and arrays nested inside another value are
    // not searched for.
    if (object.plain() != nullptr && object.plain()->isArray()) return true;
  }
  return false;
}

namespace {

std::mutex gSinkMutex;
// Callers must hold gSinkMutex for as long as they use the returned reference.
VODAErrorEventSink& errorEventSink() {
  static VODAErrorEventSink sink;
  return sink;
}

} // namespace

// Swapping hands the previous sink back, so a caller can restore it later; an empty sink turns
// error events off.
VODAErrorEventSink VODASetErrorEventSink(VODAErrorEventSink sink) {
  std::lock_guard<std::mutex> lock(gSinkMutex);
  std::swap(errorEventSink(), sink);
  return sink;
}

void VODALogErrorEventWithValue(int64_t code, const std::optional<std::string>& name, uint32_t limit,
                                const std::optional<VODAObject>& value) {
  if (code == 0) return;
  VODAParameters parameters;
  parameters.set("_err", VODAValue(code));
  // Codes 4 and 7 pass on whatever value there is. Other codes pass only a string longer than the
  // limit, counted in UTF-32 units: with limit 40, 41 units pass and 40 do not. The isString test
  // must come first, as string() is dereferenced after it.
  bool passValue = value && (code == 4 || code == 7 ||
                             (value->isString() && static_cast<int64_t>(voda_UTF32Length(*value->string())) >
                                                       static_cast<int64_t>(limit)));
  VODAAddErrorValueParameters(parameters, name, limit, passValue ? value : std::nullopt);
  VODAErrorEventSink sink;
  {
    std::lock_guard<std::mutex> lock(gSinkMutex);
    // Copied under the lock but called after its release, so a sink that logs another error or
    // replaces itself cannot deadlock on this non-recursive mutex. A sink just replaced may
    // therefore still get a call.
    sink = errorEventSink();
  }
  if (sink) sink("auto", "_err", parameters);
}

void VODALogErrorEvent(int64_t code) {
  if (code == 0) return;
  VODAParameters parameters;
  parameters.set("_err", VODAValue(code));
  VODAErrorEventSink sink;
  {
    std::lock_guard<std::mutex> lock(gSinkMutex);
    sink = errorEventSink();
  }
  if (sink) sink("auto", "_err", parameters);
}

bool VODAHasScreenParameters(const VODAParameters& parameters) {
  return parameters.contains("_si") || parameters.contains("_sc") || parameters.contains("_sn");
}

VODAParameters VODAScreenParametersFromParameters(const VODAParameters& parameters) {
  VODAParameters screen;
  for (const char* key : {"_sn", "_sc", "_si"}) {
    // Absent keys are left out, so the result is empty when there are no screen parameters.
    if (const VODAValue* value = parameters.find(key)) screen.set(key, *value);
  }
  return screen;
}

std::filesystem::path VODAApplicationSupportFilePath(std::string_view name) {
  // An empty name gives an empty path, not the Measurement directory itself.
  if (name.empty()) return {};
  return Sandbox::applicationSupport() / "Duzive" / "Measurement" / std::string(name);
}

bool VODADeleteDatabaseFile(std::string_view name, Error* error) {
  if (name.empty()) {
    VODASetError(error, 1, "Received empty name for deleting database file");
    return false;
  }
  std::error_code code;
  std::filesystem::path path = VODAApplicationSupportFilePath(name);
  bool removed = std::filesystem::remove(path, code);
  // The write-ahead log and its index belong to the file: left behind, they would be applied to
  // the next file of that name.
  for (const char* suffix : {"-wal", "-shm"}) {
    std::error_code ignored;
    std::filesystem::path companion = path;
    companion += suffix;
    // Once an error is held, later results go to `ignored`, because a successful remove would
    // clear it. The first failure is the one reported.
    std::filesystem::remove(companion, code ? ignored : code);
  }
  if (code && error != nullptr) {
    *error = Error("NSPOSIXErrorDomain", code.value(),
                   Dictionary{{kLocalizedDescriptionKey, Value(code.message())}});
  }
  // A missing main file gives false with `error` untouched, since remove does not treat absence as
  // an error.
  return removed && !code;
}

std::string VODALoggableParameters(const VODAParameters& parameters) {
  bool debug = VODAIsDebugModeEnabled();
  std::string out = "{\n";
  for (const auto& [key, value] : parameters) {
    std::string text = value.description();
    // In debug mode a known code gets its name in front, so 2 reads "InvalidEventName (2)"; an
    // unknown code keeps its plain text.
    if (debug && key == "_err" && value.isInt64()) {
      auto name = VODAErrorCodeNames().find(value.int64Value());
      if (name != VODAErrorCodeNames().end()) text = format("%@ (%@)", name->second, text);
    }
    out += format("    %@ = %@;\n", debug ? VODALoggableParameterName(key) : key, text);
  }
  return out + "}";
}

} // namespace vod
