// Context-manager messages: a notification with a local start time ("duzive.c.cm.lt_start",
// "yyyy-MM-dd HH:mm:ss" in the device's time zone) becomes a local notification scheduled on the
// application: at the start time when it lies ahead; 10 seconds from now when it has passed and the
// end time ("duzive.c.cm.lt_end") has not (or does not parse); dropped (info I-RCM006003 or
// I-RCM006005) otherwise. Times come from the shared Clock.
//
// Thread safety: no state; runs on the caller's thread.
#pragma once

#include "platform/text/Value.h"

#include <chrono>
#include <optional>
#include <string_view>

namespace vod {

class VODMessagingContextManagerService {
 public:
  static bool isContextManagerMessage(const Dictionary& message);
  static bool handleContextManagerMessage(const Dictionary& message);
  static bool handleContextManagerLocalTimeMessage(const Dictionary& message);
  static void scheduleLocalNotificationForMessage(const Dictionary& message,
                                                  std::chrono::system_clock::time_point date);
  // Every entry but "dcm.notification.content-available" and keys starting "duzive.c.cm.".
  static Dictionary parseDataFromMessage(const Dictionary& message);
  // "yyyy-MM-dd HH:mm:ss" in the local time zone; nullopt when the text does not match or names a
  // time outside the range of the clock's time points.
  static std::optional<std::chrono::system_clock::time_point> parseLocalTime(std::string_view text);
};

} // namespace vod
