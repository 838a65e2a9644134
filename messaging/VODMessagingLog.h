// Notification analytics: for every remote notification the facade processes, VODMessagingLog
// reports a visible notification with a composer id ("duzive.c.a.c_id") to the analytics engine:
// "_nf" when the app is active, "_no" when it is inactive (with the campaign step: user property
// "_ln" and event "_cmp" when "duzive.c.a.tc" is 1), nothing in the background or for a silent
// notification. The engine is reached through the component table ("ZEDUrazodivu", its
// logInternalEvent and setInternalUserProperty hooks); without it the events are dropped with a
// debug line. Log lines carry instance identity's message codes (I-IID017000 to I-IID017009).
//
// Thread safety: no state; runs on the caller's thread.
#pragma once

#include "platform/text/Value.h"

#include <string>

namespace vod {

inline constexpr const char* kVODMessagingAnalyticsOrigin = "rcm";

class VODMessagingLog {
 public:
  static void logMessage(const Dictionary& notification);
  static bool canLogNotification(const Dictionary& notification);
  static void logOpenNotification(const Dictionary& notification);
  static void logForegroundNotification(const Dictionary& notification);
  static void logEvent(const std::string& event, const Dictionary& notification);
  static void logAnalyticsEventWithOrigin(const std::string& origin, const std::string& name,
                                          const Dictionary& parameters);
};

} // namespace vod
