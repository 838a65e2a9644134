// How the HTTP client (Http.h) reports a connection that could not be made: the URL error for the
// system's error number of the failed connect.
#pragma once

#include <cstdint>

namespace vod::detail {

struct UrlErrorText {
  int64_t code;
  const char* description;
};

// kURLErrorNotConnectedToInternet when `osError` (an errno value; 0 when none is known) says that
// there is no network to reach the server over: the network is down or unreachable, the host is
// unreachable, or no local address can send to it (with no network at all, loopback and IPv6
// addresses fail so). Any other failure is kURLErrorCannotConnectToHost.
UrlErrorText errorForFailedConnect(long osError);

} // namespace vod::detail
