// VODAuthExceptionUtils: the two exceptions the authentication client raises for programming
// errors (a missing argument, a method or initializer that must not be called).
//
// Thread safety: stateless; callable from any thread.
#pragma once

#include <string_view>

namespace vod {

inline constexpr const char* kVODMethodNotImplementedException = "VODMethodNotImplementedException";

class VODAuthExceptionUtils {
 public:
  VODAuthExceptionUtils() = delete;

  // Raises kInvalidArgumentException with `reason` as its whole message.
  [[noreturn]] static void raiseInvalidParameterExceptionWithReason(std::string_view reason);
  // Raises "VODMethodNotImplementedException" with `reason` and no user info.
  [[noreturn]] static void raiseMethodNotImplementedExceptionWithReason(std::string_view reason);
};

} // namespace vod
