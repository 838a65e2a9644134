/*
 * Answers questions about the device and the user's locale through three replaceable probes. The
 * constructor fills each missing probe with its default, so the members call them without
 * checking. Time zone work goes through ICU: the zone functions return closures that take a time
 * in seconds and give an offset in seconds, which is turned into minutes only at the end. Apart
 * from the device model, answers are not kept.
 */
#include "analytics/engine/VODAEnvironmentInfo.h"

#include "analytics/model/VODAAEU.h"
#include "analytics/monitor/VODALog.h"
#include "platform/stores/Bundle.h"
#include "platform/stores/ProcessInfo.h"
#include "platform/text/Strings.h"
#include "platform/threads/Clock.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace vod {
namespace {

// ICU counts in milliseconds both ways, and `false` says the time is GMT, not local. A zone at
// -3:30 with one hour of daylight saving gives -12600000 + 3600000, so -9000 seconds. A failed
// lookup counts as GMT.
int32_t offsetOfZone(const icu::TimeZone& zone, double time) {
  int32_t raw = 0, dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  zone.getOffset(time * 1000.0, false, raw, dst, status);
  if (U_FAILURE(status)) return 0;
  return (raw + dst) / 1000;
}

} // namespace

VODATimeZoneOffset VODALocalTimeZoneOffset() {
  return [](double time) {
    std::unique_ptr<icu::TimeZone> zone;
    // TZ naming a zone ("Europe/Madrid", ":Europe/Madrid") is read through ProcessInfo, as every
    // reader of the environment here; anything else (unset, a POSIX rule) is left to the host's
    // own detection, which reads the system's settings.
    if (std::optional<std::string> tz = ProcessInfo::environment("TZ"); tz && !tz->empty()) {
      std::string_view id = *tz;
      if (id.front() == ':') id.remove_prefix(1);
      zone.reset(icu::TimeZone::createTimeZone(
          icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), static_cast<int32_t>(id.size())))));
      // For an ID it does not know, ICU returns its "unknown" zone, not null. Without this reset
      // such a TZ would act as GMT and host detection would be skipped.
      if (zone && *zone == icu::TimeZone::getUnknown()) zone.reset();
    }
    if (!zone) zone.reset(icu::TimeZone::detectHostTimeZone());
    return zone ? offsetOfZone(*zone, time) : 0;
  };
}

VODATimeZoneOffset VODANamedTimeZoneOffset(std::string_view zoneID) {
  // The zone is resolved once here and shared by every copy of the returned function, which needs
  // `zoneID` no longer.
  std::shared_ptr<const icu::TimeZone> zone(icu::TimeZone::createTimeZone(
      icu::UnicodeString::fromUTF8(icu::StringPiece(zoneID.data(), static_cast<int32_t>(zoneID.size())))));
  return [zone](double time) { return zone ? offsetOfZone(*zone, time) : 0; };
}

std::shared_ptr<VODAEnvironmentInfo> VODAEnvironmentInfo::sharedInstance() {
  static const std::shared_ptr<VODAEnvironmentInfo> shared = std::make_shared<VODAEnvironmentInfo>();
  return shared;
}

VODAEnvironmentInfo::VODAEnvironmentInfo(Environment environment)
    : environment_{
          environment.preferredLanguages
              ? std::move(environment.preferredLanguages)
              : std::function<std::vector<std::string>()>(Bundle::userPreferredLanguages),
          environment.timeZoneOffset ? std::move(environment.timeZoneOffset) : VODALocalTimeZoneOffset(),
          environment.deviceModel ? std::move(environment.deviceModel)
                                  : std::function<std::optional<std::string>()>(VODAAEU::deviceModel)} {}

std::string VODAEnvironmentInfo::deviceModel() {
  std::call_once(deviceModelOnce_, [this] {
    // Cleared so that the reason logged below cannot be an error left by some earlier call. An
    // empty model is kept as well: later calls neither probe nor log again.
    errno = 0;
    deviceModel_ = environment_.deviceModel().value_or("");
    if (deviceModel_.empty()) {
      std::string reason = std::strerror(errno);
      VODALog(1, 14000, "Failed to get device model", reason);
    }
  });
  return deviceModel_;
}

std::string VODAEnvironmentInfo::deviceOSVersion() const {
  return VODAAEU::systemVersion();
}

std::optional<std::string> VODAEnvironmentInfo::userDefaultLanguage() const {
  std::vector<std::string> languages = environment_.preferredLanguages();
  // Only the first entry counts; an empty one is not replaced by the next language.
  if (languages.empty() || languages.front().empty()) {
    VODALog(1, 14001, "Failed to get preferred language");
    return std::nullopt;
  }
  return toLower(languages.front());
}

int32_t VODAEnvironmentInfo::timeZoneOffsetMinutes() const {
  int32_t seconds = environment_.timeZoneOffset(Clock::shared()->now());
  // An offset of -12652 seconds is -210.87 minutes and gives -210, where rounding down would give
  // -211.
  return static_cast<int32_t>(std::trunc(seconds / 60.0));
}

} // namespace vod
