/*
 * Gives messaging's log lines their shared form: a zero-padded message code and the messaging
 * service name, added before the core logger receives the line.
 */
#include "messaging/base/VODMessagingLogger.h"

#include <cstdio>

namespace vod {

Error VODMessagingError(int64_t code, Dictionary userInfo) {
  return Error(kVODMessagingErrorDomain, code, std::move(userInfo));
}

std::string VODMessagingLogger::formatMessageCode(long code) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "I-RCM%06ld", code);
  return buffer;
}

void VODMessagingLogger::write(VODLoggerLevel level, long code, std::string_view fmt, const FormatArg* args,
                               size_t count) {
  VODLoggerLogWithArgs(level, kVODLoggerServiceMessaging, formatMessageCode(code), fmt, args, count);
}

VODMessagingLogger& VODMessagingDefaultLogger() {
  // Never deleted, so code that still logs while the process exits finds it alive.
  static VODMessagingLogger* logger = new VODMessagingLogger();
  return *logger;
}

} // namespace vod
