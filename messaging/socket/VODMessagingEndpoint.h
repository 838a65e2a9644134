// Where the push socket is: the service's configured host on port 5228, unless the environment
// variable "RCM_MCS_HOST" names another endpoint as "host" or "host:port". Anything else in the
// variable (a scheme, a path, user info, an empty or out-of-range port, characters outside a host
// name) is refused with a warning and the configured endpoint stays; an accepted override is
// announced with a warning, so that a redirected channel is never silent.
//
// Thread safety: the functions keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

inline constexpr uint16_t kVODMessagingDefaultPushSocketPort = 5228;

struct VODMessagingPushSocketEndpoint {
  std::string host;
  uint16_t port = kVODMessagingDefaultPushSocketPort;
  bool operator==(const VODMessagingPushSocketEndpoint&) const = default;
};

// The endpoint named by an override text: "host" (port 5228) or "host:port" (port 1 to 65535); the
// host made of letters, digits, '-' and '.'. nullopt for anything else.
std::optional<VODMessagingPushSocketEndpoint> VODMessagingParsePushSocketEndpoint(std::string_view text);

// The endpoint to connect to: RCM_MCS_HOST when set and acceptable (warning I-RCM004012), else the
// configured endpoint (a refused variable: warning I-RCM004013). The configured text is "host" (port
// 5228) or "host:port". The client reads it once.
VODMessagingPushSocketEndpoint
VODMessagingPushSocketEndpointFromEnvironment(const std::string& configuredHost);

} // namespace vod
