// VODAEnvironmentInfo: the device model, the OS version, the user's first preferred language and the
// local time zone's offset, as the engine reports them with each bundle.
//
// The language comes from LANGUAGE, LC_ALL, LC_MESSAGES or LANG (Bundle::userPreferredLanguages),
// lower-cased: "es_ES.UTF-8" gives "es-es". The zone offset is the local zone's at the current time
// (daylight saving included), in whole minutes truncated toward zero.
//
// Thread safety: every member may be called from any thread; the device model is read once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

// The offset from GMT, in seconds, of a time zone at a time (seconds since 1970).
using VODATimeZoneOffset = std::function<int32_t(double time)>;
// The local zone of the system (the TZ variable, else the system's zone), looked up at each call.
VODATimeZoneOffset VODALocalTimeZoneOffset();
// A named zone ("America/St_Johns", or a custom "GMT-03:30"); an unknown name acts as GMT.
VODATimeZoneOffset VODANamedTimeZoneOffset(std::string_view zoneID);

class VODAEnvironmentInfo {
 public:
  // What the probes read; empty members get the defaults: the user's languages, the local zone and
  // the machine's model.
  struct Environment {
    std::function<std::vector<std::string>()> preferredLanguages;
    VODATimeZoneOffset timeZoneOffset;
    std::function<std::optional<std::string>()> deviceModel;
  };

  static std::shared_ptr<VODAEnvironmentInfo> sharedInstance();
  explicit VODAEnvironmentInfo(Environment environment = {});

  // The hardware model (uname's machine field), read once; "" (after 14000) when unreadable.
  std::string deviceModel();
  // The platform's OS version, at each call.
  std::string deviceOSVersion() const;
  // The first preferred language, lower-cased; nullopt (14001) when there is none.
  std::optional<std::string> userDefaultLanguage() const;
  // The local zone's offset from GMT now, in minutes truncated toward zero (GMT-03:30 gives -210).
  int32_t timeZoneOffsetMinutes() const;

 private:
  const Environment environment_;
  std::once_flag deviceModelOnce_;
  std::string deviceModel_; // written once under deviceModelOnce_
};

} // namespace vod
