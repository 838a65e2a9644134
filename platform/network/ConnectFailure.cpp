/*
 * Sorts the errno of a failed connect into two URL errors; a refused or timed-out connect takes
 * the default, as does 0.
 */
#include "platform/network/ConnectFailure.h"

#include "platform/network/Http.h"

#include <cerrno>

namespace vod::detail {

UrlErrorText errorForFailedConnect(long osError) {
  switch (osError) {
  case ENETDOWN:
  case ENETUNREACH:
  case EHOSTUNREACH:
  case EADDRNOTAVAIL:
    return {kURLErrorNotConnectedToInternet, "The Internet connection appears to be offline."};
  default:
    return {kURLErrorCannotConnectToHost, "Could not connect to the server."};
  }
}

} // namespace vod::detail
