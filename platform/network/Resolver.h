// Host-name resolution for the socket streams.
//
// `localhost` and every name ending in `.localhost` resolve to the loopback addresses (127.0.0.1,
// then ::1) without asking the system resolver; numeric IPv4 and IPv6 addresses resolve to
// themselves; any other name goes through the system resolver (getaddrinfo), which blocks.
//
// Thread safety: every function may be called from any thread. resolveHost blocks and must not run
// on the network run loop's thread; resolveHostAsync runs it on a global queue.
#pragma once

#include "platform/text/Result.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

// The resolver's error domain; codes are the getaddrinfo EAI_* values.
inline constexpr const char* kResolverErrorDomain = "vod.resolver";

// True for "localhost" and names ending in ".localhost" (ASCII case-insensitive, a trailing "."
// allowed).
bool isLoopbackHostName(std::string_view host);

// True when `host` is a numeric IPv4 or IPv6 address (without brackets).
bool isNumericHost(std::string_view host);

// The numeric addresses of `host` (IPv4 before IPv6, duplicates removed). An empty host or one
// the resolver does not know is an error of kResolverErrorDomain.
Result<std::vector<std::string>> resolveHost(std::string_view host);

// Runs resolveHost on a global queue and calls `completion` there with the result.
void resolveHostAsync(std::string host, std::function<void(Result<std::vector<std::string>>)> completion);

} // namespace vod
