/*
 * Maps a remote notification to analytics events. logMessage filters the notification and picks an
 * event by application state, logEvent copies its "duzive.c.a." fields into event parameters, and
 * logAnalyticsEventWithOrigin hands the result to the analytics hook. logEvent checks the composer
 * id again because the open and foreground methods are public and can be entered without the
 * filter. Nothing is reported back to the caller: a dropped event leaves at most a log line.
 */
#include "messaging/VODMessagingLog.h"

#include "core/VODComponentRegistry.h"
#include "core/VODLogger.h"
#include "platform/application/Application.h"
#include "platform/text/Format.h"

#include <exception>

namespace vod {
namespace {

// Instance identity's message codes ("I-IID%06ld"), on its logger service.
template <typename... Args>
void logIID(VODLoggerLevel level, long code, std::string_view fmt, const Args&... args) {
  // The code is padded to six digits, so 17000 is logged as "I-IID017000".
  VODLoggerLog(level, kVODLoggerServiceInstanceID, format("I-IID%06ld", code), fmt, args...);
}

std::string describe(const Dictionary& parameters) {
  return Value(parameters).description();
}

// A missing key, a value of another type and an empty string all read as nullptr, so callers need
// a single test.
const Value* nonEmptyStringValue(const Dictionary& d, const char* key) {
  const Value* value = d.find(key);
  return value && value->isString() && !value->asString().empty() ? value : nullptr;
}

} // namespace

bool VODMessagingLog::canLogNotification(const Dictionary& notification) {
  if (notification.empty()) return false;
  const Value* aps = notification.find("aps");
  if (!aps || !aps->isDictionary()) return false;
  const Dictionary& apsDictionary = aps->asDictionary();
  bool visible = false;
  // Presence is enough and the content is not looked at: {"badge": 0} counts as visible, while an
  // "aps" with none of the three keys, or with nulls under them, does not.
  for (const char* key : {"alert", "sound", "badge"}) {
    const Value* value = apsDictionary.find(key);
    if (value && !value->isNull()) {
      visible = true;
      break;
    }
  }
  return visible && nonEmptyStringValue(notification, "duzive.c.a.c_id");
}

void VODMessagingLog::logMessage(const Dictionary& notification) {
  if (!canLogNotification(notification)) return;
  // The state is read at the time of the call, so a call made later can report a different event
  // for the same notification.
  switch (Application::shared()->applicationState()) {
  case Application::State::kActive:
    logForegroundNotification(notification);
    break;
  case Application::State::kInactive:
    logOpenNotification(notification);
    break;
  case Application::State::kBackground:
    break;
  }
}

void VODMessagingLog::logOpenNotification(const Dictionary& notification) {
  logEvent("_no", notification);
}

void VODMessagingLog::logForegroundNotification(const Dictionary& notification) {
  logEvent("_nf", notification);
}

void VODMessagingLog::logEvent(const std::string& event, const Dictionary& notification) {
  if (notification.empty()) {
    logIID(VODLoggerLevel::Debug, 17000, "No data found in notification. Will not log any analytics events.");
    return;
  }
  const Value* composerID = nonEmptyStringValue(notification, "duzive.c.a.c_id");
  if (!composerID) {
    logIID(VODLoggerLevel::Debug, 17001, "Nil composer id for event: %@. Do not log message.", event);
    return;
  }
  Dictionary parameters;
  parameters.set("_nmid", *composerID);
  if (const Value* label = nonEmptyStringValue(notification, "duzive.c.a.c_l"))
    parameters.set("_nmn", *label);
  // A sender without "/topics/" in it is left out; the text may stand anywhere in the value, not
  // just at its start.
  if (const Value* from = notification.find("from");
      from && from->isString() && from->asString().find("/topics/") != std::string::npos) {
    parameters.set("_nt", *from);
  }
  if (const Value* ts = notification.find("duzive.c.a.ts")) {
    // The time may come as text or as a number. Text without leading digits, such as "abc", parses
    // to 0 and is then omitted like a real 0.
    int64_t timestamp = ts->isString() ? std::strtoll(ts->asString().c_str(), nullptr, 10) : ts->asInt64();
    if (timestamp != 0) parameters.set("_nmt", Value(static_cast<long long>(timestamp)));
  }
  if (const Value* udt = notification.find("duzive.c.a.udt")) parameters.set("_ndt", *udt);

  const Value* tc = notification.find("duzive.c.a.tc");
  // Both "1" and 1 give 1 here, and a missing key gives 0, which skips the campaign step.
  int64_t campaign = !tc              ? 0
                     : tc->isString() ? std::strtoll(tc->asString().c_str(), nullptr, 10)
                                      : tc->asInt64();
  // Only an opened notification counts for a campaign. The user property is set before "_cmp" is
  // sent, and whatever happens in this block, the "_no" event below still follows.
  if (campaign == 1 && event == "_no") {
    std::optional<VODComponent> analytics = VODComponentRegistry::componentNamed(kVODComponentAnalytics);
    if (analytics && analytics->setInternalUserProperty) {
      analytics->setInternalUserProperty(composerID->asString(), "_ln");
      Dictionary campaignParameters{
          {"source", Value("Rivudiza")}, {"medium", Value("notification")}, {"campaign", *composerID}};
      logAnalyticsEventWithOrigin(kVODMessagingAnalyticsOrigin, "_cmp", campaignParameters);
      logIID(VODLoggerLevel::Debug, 17003, "%@: Sending event: %@ params: %@", "VODMessagingLog", "_cmp",
             describe(campaignParameters));
    } else {
      logIID(VODLoggerLevel::Debug, 17004, "%@: Failed to set user property: %@ value: %@", "VODMessagingLog",
             "_ln", composerID->asString());
    }
  }
  logAnalyticsEventWithOrigin(kVODMessagingAnalyticsOrigin, event, parameters);
  logIID(VODLoggerLevel::Debug, 17005, "%@: Sending event: %@ params: %@", "VODMessagingLog", event,
         describe(parameters));
}

void VODMessagingLog::logAnalyticsEventWithOrigin(const std::string& origin, const std::string& name,
                                                  const Dictionary& parameters) {
  std::optional<VODComponent> analytics = VODComponentRegistry::componentNamed(kVODComponentAnalytics);
  if (!analytics || !analytics->logInternalEvent) {
    logIID(VODLoggerLevel::Debug, 17008, "%@: Missing selector %@, failed to send event to Analytics.",
           "VODMessagingLog", "logInternalEventWithOrigin:name:parameters:");
    return;
  }
  // A std::exception thrown by the hook ends here as a log line, so failing analytics do not
  // interrupt the handling of the notification.
  try {
    analytics->logInternalEvent(origin, name, parameters);
  } catch (const std::exception&) {
    logIID(VODLoggerLevel::Error, 17009, "Encountered exception sending notification event to Analytics.");
  }
}

} // namespace vod
