// Messaging's logger and error domain.
//
// Each log operation takes the calling function's name (not printed), a message number and a
// format with its arguments, and hands (level, "[Rivudiza/Messaging]", "I-RCM%06ld", format,
// arguments) to the core logger, which filters, formats and writes them (core/VODLogger.h).
//
// Thread safety: every function may be called from any thread.
#pragma once

#include "core/VODLogger.h"
#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vod {

// The error domain of messaging.
inline constexpr const char* kVODMessagingErrorDomain = "com.duzive.rcm";

// errorWithRCMErrorCode: / rcm_errorWithCode:userInfo:.
Error VODMessagingError(int64_t code, Dictionary userInfo = {});

class VODMessagingLogger : public VODComponentLogger<VODMessagingLogger> {
 public:
  // "I-RCM%06ld" with the code: 11000 is "I-RCM011000".
  static std::string formatMessageCode(long code);
  // A line the filter let through, into the core logger under "[Rivudiza/Messaging]".
  static void write(VODLoggerLevel level, long code, std::string_view fmt, const FormatArg* args,
                    size_t count);
};

// The shared logger, made once.
VODMessagingLogger& VODMessagingDefaultLogger();

#define VOD_RCM_LOG_DEBUG(code, ...)                                                                         \
  ::vod::VODMessagingDefaultLogger().logFuncDebug(__func__, code, __VA_ARGS__)
#define VOD_RCM_LOG_INFO(code, ...)                                                                          \
  ::vod::VODMessagingDefaultLogger().logFuncInfo(__func__, code, __VA_ARGS__)
#define VOD_RCM_LOG_NOTICE(code, ...)                                                                        \
  ::vod::VODMessagingDefaultLogger().logFuncNotice(__func__, code, __VA_ARGS__)
#define VOD_RCM_LOG_WARNING(code, ...)                                                                       \
  ::vod::VODMessagingDefaultLogger().logFuncWarning(__func__, code, __VA_ARGS__)
#define VOD_RCM_LOG_ERROR(code, ...)                                                                         \
  ::vod::VODMessagingDefaultLogger().logFuncError(__func__, code, __VA_ARGS__)

} // namespace vod
