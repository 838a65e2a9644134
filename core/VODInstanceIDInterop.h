// VODInstanceIDInterop: what instance identity offers the components that cannot link it
// (messaging sits beside it, above the core). Instance identity registers a source of it in the
// component table under "VODInstanceID" (VODComponent::instanceID); a component looks it up once
// and treats its absence as "instance identity is not in this program": no token, no handler call.
//
// Thread safety: every operation may be called from any thread; handlers are called on the main
// queue.
#pragma once

#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vod {

// The device check-in values that messaging reads (its socket login and topic requests).
struct VODInstanceIDCheckinValues {
  std::string deviceID;
  std::string secretToken;
  std::string versionInfo;
  std::string digest;
  bool hasValidCheckinInfo = false;
};

class VODInstanceIDInterop {
 public:
  using TokenHandler = std::function<void(std::optional<std::string> token, OptionalError error)>;
  using DeleteHandler = std::function<void(OptionalError error)>;

  virtual ~VODInstanceIDInterop() = default;

  // Keeps the push-service device token and its type (0 unknown, 1 sandbox, 2 production).
  virtual void setAPNSToken(const Bytes& deviceToken, int64_t type) = 0;
  // The cached default token of the app's sender, or nullopt (a fetch is then started).
  virtual std::optional<std::string> token() = 0;
  // Calls `handler` once with a token or an error.
  virtual void tokenWithAuthorizedEntity(const std::string& authorizedEntity, const std::string& scope,
                                         const Dictionary& options, TokenHandler handler) = 0;
  // Calls `handler` once with nullopt or an error.
  virtual void deleteTokenWithAuthorizedEntity(const std::string& authorizedEntity, const std::string& scope,
                                               DeleteHandler handler) = 0;
  // The check-in instance identity has cached (in memory or in its stores), or nullopt.
  virtual std::optional<VODInstanceIDCheckinValues> cachedCheckinPreferences() = 0;
};

} // namespace vod
