/*
 * Splits an endpoint text at its first colon, checks both halves, and uses that one parser for the
 * configured text and for the environment override. The override is consulted second and replaces
 * the configured endpoint as a whole, so an override without a port gets the default port, not the
 * configured one.
 */
#include "messaging/socket/VODMessagingEndpoint.h"

#include "messaging/base/VODMessagingLogger.h"
#include "platform/stores/ProcessInfo.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace vod {

namespace {

bool isHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    // The cast matters: isalnum is undefined for negative values, which a plain char may hold for
    // non-ASCII bytes.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
  });
}

} // namespace

std::optional<VODMessagingPushSocketEndpoint> VODMessagingParsePushSocketEndpoint(std::string_view text) {
  VODMessagingPushSocketEndpoint endpoint;
  size_t colon = text.find(':');
  // Without a colon, find gives npos and substr takes the whole text.
  std::string_view host = text.substr(0, colon);
  if (!isHostName(host)) return std::nullopt;
  endpoint.host = std::string(host);
  if (colon == std::string_view::npos) return endpoint;
  std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Parsing stops at the first non-digit, so the end check refuses "443/x" and "1:2"; 70000 fits
  // the unsigned and falls to the range check, before the narrowing cast.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  endpoint.port = static_cast<uint16_t>(value);
  return endpoint;
}

// A configured text that does not parse is kept whole as the host, with the default port.
VODMessagingPushSocketEndpoint
VODMessagingPushSocketEndpointFromEnvironment(const std::string& configuredHost) {
  // The configuration may name the port too (the local backend's socket is not on 5228).
  VODMessagingPushSocketEndpoint configured = VODMessagingParsePushSocketEndpoint(configuredHost)
                                                  .value_or(VODMessagingPushSocketEndpoint{configuredHost});
  std::optional<std::string> value = ProcessInfo::environment("RCM_MCS_HOST");
  if (!value) return configured;
  std::optional<VODMessagingPushSocketEndpoint> endpoint = VODMessagingParsePushSocketEndpoint(*value);
  if (!endpoint) {
    VOD_RCM_LOG_WARNING(4013,
                        "RCM_MCS_HOST is not a host or host:port, ignored; the push socket stays at %@:%d",
                        configured.host, configured.port);
    return configured;
  }
  VOD_RCM_LOG_WARNING(4012, "The push socket endpoint is overridden by RCM_MCS_HOST: %@:%d", endpoint->host,
                      endpoint->port);
  return *endpoint;
}

} // namespace vod
