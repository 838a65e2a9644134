/*
 * Turns a push message that carries a local start time into a local notification on the device.
 * handleContextManagerMessage checks for the start key and passes the message to
 * handleContextManagerLocalTimeMessage, which parses the times, compares them with the shared
 * Clock and picks a fire date or drops the message. scheduleLocalNotificationForMessage then fills
 * the notification from the "dcm.notification." keys and attaches the filtered message as user
 * info. A true result means the message was dealt with, even when it was dropped as too late;
 * false means the start time is missing or malformed.
 */
#include "messaging/VODMessagingContextManagerService.h"

#include "messaging/base/VODMessagingLogger.h"
#include "platform/application/Application.h"
#include "platform/threads/Clock.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace vod {
namespace {

constexpr const char* kLocalStartKey = "duzive.c.cm.lt_start";
constexpr const char* kLocalEndKey = "duzive.c.cm.lt_end";
constexpr std::chrono::seconds kElapsedStartDelay{10};

// An absent key, a value of another type and an empty string all give nullopt, so callers need a
// single test.
std::optional<std::string> nonEmptyString(const Dictionary& d, const char* key) {
  const Value* value = d.find(key);
  if (!value || !value->isString() || value->asString().empty()) return std::nullopt;
  return value->asString();
}

// Reads the Clock's value as seconds since the epoch and cuts it to the system clock's tick, so
// that it compares directly with parsed times.
std::chrono::system_clock::time_point now() {
  double seconds = Clock::shared()->now();
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(seconds)));
}

} // namespace

std::optional<std::chrono::system_clock::time_point>
VODMessagingContextManagerService::parseLocalTime(std::string_view text) {
  int year, month, day, hour, minute, second;
  char tail;
  std::string copy(text);
  // The trailing %c would be a seventh conversion, so a result of exactly 6 means that all fields
  // were read and no text was left over.
  if (copy.size() != 19 || std::sscanf(copy.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &year, &month, &day, &hour,
                                       &minute, &second, &tail) != 6) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: "2024-03-05 ..." gives tm_year 124 and
  // tm_mon 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 makes mktime work out whether daylight saving time applies on that date; a fixed 0 would
  // shift summer times in zones that observe it.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  // A time the clock's time points cannot hold (years from 2263 on, or before 1678) is refused
  // like any malformed one rather than wrapped around.
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  constexpr auto kLatest = duration_cast<seconds>(std::chrono::system_clock::duration::max()).count();
  constexpr auto kEarliest = duration_cast<seconds>(std::chrono::system_clock::duration::min()).count();
  if (t > kLatest || t < kEarliest) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

bool VODMessagingContextManagerService::isContextManagerMessage(const Dictionary& message) {
  if (!nonEmptyString(message, kLocalStartKey)) {
    VOD_RCM_LOG_DEBUG(6000, "Received message missing local start time, dropped.");
    return false;
  }
  return true;
}

bool VODMessagingContextManagerService::handleContextManagerMessage(const Dictionary& message) {
  std::optional<std::string> start = nonEmptyString(message, kLocalStartKey);
  if (!start) return false;
  VOD_RCM_LOG_DEBUG(6001, "%@ Received context manager message with local time %@", "VODMessagingAnalytics",
                    *start);
  return handleContextManagerLocalTimeMessage(message);
}

bool VODMessagingContextManagerService::handleContextManagerLocalTimeMessage(const Dictionary& message) {
  std::optional<std::string> startText = nonEmptyString(message, kLocalStartKey);
  std::optional<std::chrono::system_clock::time_point> start =
      startText ? parseLocalTime(*startText) : std::nullopt;
  if (!start) {
    VOD_RCM_LOG_ERROR(6002, "Invalid local start date format %@. Message dropped",
                      startText.value_or("(null)"));
    return false;
  }
  const auto current = now();
  // A start equal to the current time counts as elapsed. The end time is not looked at while the
  // start lies ahead.
  if (*start > current) {
    scheduleLocalNotificationForMessage(message, *start);
    return true;
  }
  const Value* end = message.find(kLocalEndKey);
  if (!end) {
    VOD_RCM_LOG_INFO(6003, "No end date specified for message, start date elapsed. Message dropped.");
    return true;
  }
  // An end that is not a string becomes empty text and fails to parse, so it sets no limit; only
  // an absent end drops the message.
  std::string endText = end->isString() ? end->asString() : std::string();
  std::optional<std::chrono::system_clock::time_point> endDate = parseLocalTime(endText);
  if (endDate && *endDate < current) {
    VOD_RCM_LOG_INFO(6005, "End date %@ has already passed. Message dropped.", endText);
    return true;
  }
  // With start 10:00:00, end 10:30:00 and a current time of 10:05:00, the notification fires at
  // 10:05:10.
  scheduleLocalNotificationForMessage(message, current + kElapsedStartDelay);
  return true;
}

void VODMessagingContextManagerService::scheduleLocalNotificationForMessage(
    const Dictionary& message, std::chrono::system_clock::time_point date) {
  LocalNotification notification;
  // tzset refreshes tzname from the current zone setting; entry 0 is the standard-time
  // abbreviation, even while daylight saving time is in force.
  tzset();
  notification.timeZone = tzname[0] ? tzname[0] : "";
  notification.fireDate = date;
  notification.alertBody = nonEmptyString(message, "dcm.notification.body");
  notification.alertTitle = nonEmptyString(message, "dcm.notification.title");
  if (const Value* sound = message.find("dcm.notification.sound"); sound && sound->isString())
    notification.soundName = sound->asString();
  if (const Value* badge = message.find("dcm.notification.badge")) {
    // A badge sent as text is read as decimal; text that does not start with a number gives 0.
    notification.applicationIconBadgeNumber =
        badge->isString() ? std::strtoll(badge->asString().c_str(), nullptr, 10) : badge->asInt64();
  }
  if (const Value* category = message.find("dcm.notification.click_action"); category && category->isString())
    notification.category = category->asString();
  Dictionary data = parseDataFromMessage(message);
  if (!data.empty()) notification.userInfo = std::move(data);
  Application::shared()->scheduleLocalNotification(std::move(notification));
}

Dictionary VODMessagingContextManagerService::parseDataFromMessage(const Dictionary& message) {
  Dictionary data;
  for (const auto& [key, value] : message) {
    if (key == "dcm.notification.content-available" || key.starts_with("duzive.c.cm.")) continue;
    data.set(key, value);
  }
  return data;
}

} // namespace vod
