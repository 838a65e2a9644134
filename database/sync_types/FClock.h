// FClock: the time source of the persistence layer (last-use times of tracked queries), so tests
// can supply their own. FSystemClock answers the platform clock's wall time.
//
// Thread safety: currentTime() may be called from any thread.
#pragma once

#include <memory>

namespace vod {

class FClock {
 public:
  virtual ~FClock() = default;
  // Seconds since 1970.
  virtual double currentTime() const = 0;
};

class FSystemClock : public FClock {
 public:
  // The shared instance, made once.
  static const std::shared_ptr<FSystemClock>& clock();
  // The current date in seconds since 1970 (the platform clock, which tests may replace).
  double currentTime() const override;
};

} // namespace vod
