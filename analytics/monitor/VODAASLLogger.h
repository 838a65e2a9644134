// VODAASLLogger: the monitor's bridge to the core logger.
//
// A console line of the monitor becomes one core-logger line under the service
// "[Rivudiza/Analytics]" and the code "I-ACS" + six digits, at the core level of the monitor level.
// The line is passed as a format without arguments whose "%" signs are doubled, so it prints as it
// stands.
//
// Thread safety: may be called from any thread (the monitor calls it on its queue).
#pragma once

#include "core/VODLogger.h"

#include <cstdint>
#include <string_view>

namespace vod {

class VODAASLLogger {
 public:
  virtual ~VODAASLLogger() = default;

  // Writes `line` through the core logger with the code "I-ACS%06ld" of `messageCode`.
  virtual void logMessage(std::string_view line, int64_t messageCode, int64_t logLevel);

  // The core level of a monitor level: 0-2 error, 3-5 warning, 6 notice, 7 debug; above 7 warning.
  static VODLoggerLevel VODLoggerLevelFromLogLevel(int64_t logLevel);
};

} // namespace vod
