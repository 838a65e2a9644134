// The SDK's leveled logger.
//
// Every component logs through one entry point per level, each taking a service string
// ("[Rivudiza/Core]"), a message code ("I-COR000001") and a format with arguments. The filter runs
// on the caller's thread before anything is formatted, so a suppressed line costs one comparison and
// never describes its arguments. Accepted lines are formatted as "%@[%@] %@" (service, code, text)
// and written to the log sink on the serial queue "VODLoggingClientQueue", in submission order.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include "platform/text/Error.h"
#include "platform/text/Format.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace vod {

enum class VODLoggerLevel : int { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

// Service strings of the SDK's components.
inline constexpr const char* kVODLoggerServiceAnalytics = "[Rivudiza/Analytics]";
inline constexpr const char* kVODLoggerServiceAuth = "[Rivudiza/Auth]";
inline constexpr const char* kVODLoggerServiceCore = "[Rivudiza/Core]";
inline constexpr const char* kVODLoggerServiceDatabase = "[Rivudiza/Database]";
inline constexpr const char* kVODLoggerServiceInstanceID = "[Rivudiza/InstanceID]";
inline constexpr const char* kVODLoggerServiceMessaging = "[Rivudiza/Messaging]";

// The user-defaults key that keeps debug mode on across launches.
inline constexpr const char* kVODLoggerDebugModeDefaultsKey = "/duzive/rivudiza/debug_mode";

namespace logger_detail {
// Lines above this level are dropped without a call: the current level, or every level while a
// debug mode is on or before the set-up ran (the full filter then decides).
extern std::atomic<int> gFastDropAbove;
} // namespace logger_detail

// The common path of every level: filters, then formats and queues the write.
void VODLoggerLogWithArgs(VODLoggerLevel level, std::string_view service, std::string_view code,
                          std::string_view format, const FormatArg* args, size_t count);

template <typename... Args>
void VODLoggerLog(VODLoggerLevel level, std::string_view service, std::string_view code, std::string_view fmt,
                  const Args&... args) {
  if (static_cast<int>(level) > logger_detail::gFastDropAbove.load(std::memory_order_relaxed)) return;
  if constexpr (sizeof...(Args) == 0) {
    VODLoggerLogWithArgs(level, service, code, fmt, nullptr, 0);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    VODLoggerLogWithArgs(level, service, code, fmt, list, sizeof...(Args));
  }
}

template <typename... Args>
void VODLoggerLogError(std::string_view service, std::string_view code, std::string_view fmt,
                       const Args&... args) {
  VODLoggerLog(VODLoggerLevel::Error, service, code, fmt, args...);
}
template <typename... Args>
void VODLoggerLogWarning(std::string_view service, std::string_view code, std::string_view fmt,
                         const Args&... args) {
  VODLoggerLog(VODLoggerLevel::Warning, service, code, fmt, args...);
}
template <typename... Args>
void VODLoggerLogNotice(std::string_view service, std::string_view code, std::string_view fmt,
                        const Args&... args) {
  VODLoggerLog(VODLoggerLevel::Notice, service, code, fmt, args...);
}
template <typename... Args>
void VODLoggerLogInfo(std::string_view service, std::string_view code, std::string_view fmt,
                      const Args&... args) {
  VODLoggerLog(VODLoggerLevel::Info, service, code, fmt, args...);
}
template <typename... Args>
void VODLoggerLogDebug(std::string_view service, std::string_view code, std::string_view fmt,
                       const Args&... args) {
  VODLoggerLog(VODLoggerLevel::Debug, service, code, fmt, args...);
}

// The numbered logger object of a component. Each operation takes the calling function's name (not
// printed), a message number and a format with its arguments; a line the level filter lets through is
// handed to `Component::write(level, code, format, arguments, count)`, which names the service and
// formats the code. The level test comes first, so a dropped line never formats its code.
template <class Component> class VODComponentLogger {
 public:
  template <typename... Args>
  void logFuncDebug(const char*, long code, std::string_view fmt, const Args&... args) {
    log(VODLoggerLevel::Debug, code, fmt, args...);
  }
  template <typename... Args>
  void logFuncInfo(const char*, long code, std::string_view fmt, const Args&... args) {
    log(VODLoggerLevel::Info, code, fmt, args...);
  }
  template <typename... Args>
  void logFuncNotice(const char*, long code, std::string_view fmt, const Args&... args) {
    log(VODLoggerLevel::Notice, code, fmt, args...);
  }
  template <typename... Args>
  void logFuncWarning(const char*, long code, std::string_view fmt, const Args&... args) {
    log(VODLoggerLevel::Warning, code, fmt, args...);
  }
  template <typename... Args>
  void logFuncError(const char*, long code, std::string_view fmt, const Args&... args) {
    log(VODLoggerLevel::Error, code, fmt, args...);
  }

 private:
  template <typename... Args>
  static void log(VODLoggerLevel level, long code, std::string_view fmt, const Args&... args) {
    if (static_cast<int>(level) > logger_detail::gFastDropAbove.load(std::memory_order_relaxed)) return;
    if constexpr (sizeof...(Args) == 0) {
      Component::write(level, code, fmt, nullptr, 0);
    } else {
      const FormatArg list[] = {FormatArg(args)...};
      Component::write(level, code, fmt, list, sizeof...(Args));
    }
  }
};

// Changes the current level. Levels outside 3..7 are refused with an error line and change nothing.
// The change is queued: lines filtered before the queued task runs use the old level.
void VODLoggerSetLevel(int level);

// Switches the analytics debug mode (queued like VODLoggerSetLevel).
void VODLoggerSetAnalyticsDebugMode(bool enabled);

// The filter's answer without logging.
bool VODLoggerIsLoggableLevel(int level, bool analyticsComponent);

// The once-only set-up: reads the launch arguments and the stored debug default. Every function
// above runs it first.
void VODLoggerOpenClient();

// Plain construction of an error value.
Error VODMakeError(std::string_view domain, int64_t code, Dictionary userInfo = {});

// The entry for components that know the logger only by name (instance identity).
class VODLoggerWrapper {
 public:
  static void logWithLevel(int level, std::string_view service, std::string_view code,
                           std::string_view message, const FormatArg* args, size_t count);
};

// Waits until every line logged so far has been written (and handed to the log sink's handler),
// for a program that acts on its own log lines and must see them before a later event.
void VODLoggerFlush();
// Test support: waits until every queued write and setting change has run.
void VODLoggerFlushForTesting();
// Test support: forgets the set-up so the next call runs it again (with the current launch
// arguments, user defaults and store-build setting). REQUIRES: no concurrent logging.
void VODLoggerResetForTesting();

} // namespace vod
