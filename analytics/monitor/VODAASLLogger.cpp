/*
 * Turns one finished console line and its numeric level into a core-logger entry; the level
 * mapping is static, so it can be consulted without a logger object.
 */
#include "analytics/monitor/VODAASLLogger.h"

#include "platform/text/Format.h"

#include <string>

namespace vod {

void VODAASLLogger::logMessage(std::string_view line, int64_t messageCode, int64_t logLevel) {
  std::string escaped;
  escaped.reserve(line.size());
  for (char c : line) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  // The code is padded to six digits, so 24000 gives "I-ACS024000".
  std::string code = format("I-ACS%06ld", static_cast<long>(messageCode));
  VODLoggerLogWithArgs(VODLoggerLevelFromLogLevel(logLevel), kVODLoggerServiceAnalytics, code, escaped,
                       nullptr, 0);
}

VODLoggerLevel VODAASLLogger::VODLoggerLevelFromLogLevel(int64_t logLevel) {
  switch (logLevel) {
  case 0:
  case 1:
  case 2:
    return VODLoggerLevel::Error;
  case 6:
    return VODLoggerLevel::Notice;
  case 7:
    return VODLoggerLevel::Debug;
  // Takes 3 to 5, and negative levels too.
  default:
    return VODLoggerLevel::Warning;
  }
}

} // namespace vod
