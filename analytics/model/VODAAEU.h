// VODAAEU: probes of the environment the analytics client runs in, and the analytics error codes.
//
// Thread safety: every function may be called from any thread; the device model and the code
// table are made once.
#pragma once

#include "analytics/model/VODAEvent.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vod {

class VODAAEU {
 public:
  // A store build (the core's store-build setting).
  static bool isFAS();
  // A sandbox receipt: never on this platform.
  static bool isASRS() { return false; }
  // A simulator: never on this platform (an "x86_64" machine here is real hardware).
  static bool isNOD() { return false; }
  // The machine field of uname, read once; nullopt when it cannot be read.
  static std::optional<std::string> deviceModel();
  static std::string systemVersion();
  // An app extension: never on this platform.
  static bool isAEX() { return false; }

  VODAAEU() = delete;
};

// The names of the "_err" codes 0-17 (code 6 is "InvalidUserPropertyName", as the public interface
// uses it), for debug text only.
const std::map<int64_t, std::string>& VODAErrorCodeNames();

// "_err" = code unless "_err" is present.
void VODASetErrorCodeParameter(VODAParameters& parameters, int64_t code);
// Whether the event is an error event ("_err"); an empty name logs 18004 and is not.
bool VODAIsErrorEvent(const VODAEvent& event);
// Whether any value is an array.
bool VODAHasArrayParameter(const VODAObjectParameters& parameters);

} // namespace vod
