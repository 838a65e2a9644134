/*
 * Passes on the boot clock's reading, replacing a negative, NaN or infinite one with -1.0.
 */
#include "analytics/engine/VODADeviceUptime.h"

#include "platform/threads/Clock.h"

#include <cmath>

namespace vod {

double VODADeviceUptime() {
  double uptime = Clock::shared()->bootTime();
  return std::isfinite(uptime) && uptime >= 0 ? uptime : -1.0;
}

} // namespace vod
