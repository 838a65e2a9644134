/*
 * The shared instance keeps no time of its own; each reading asks the platform clock again.
 */
#include "database/sync_types/FClock.h"

#include "platform/threads/Clock.h"

namespace vod {

const std::shared_ptr<FSystemClock>& FSystemClock::clock() {
  static const std::shared_ptr<FSystemClock> shared = std::make_shared<FSystemClock>();
  return shared;
}

double FSystemClock::currentTime() const {
  return Clock::shared()->now();
}

} // namespace vod
