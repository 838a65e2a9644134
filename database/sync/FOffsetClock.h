// FOffsetClock: another clock's time plus a fixed offset in seconds. The repo's server clock is one
// over the system clock, replaced whenever the server reports its time offset.
//
// Immutable: safe on any thread.
#pragma once

#include "database/sync_types/FClock.h"

#include <memory>

namespace vod {

class FOffsetClock final : public FClock {
 public:
  // REQUIRES: `clock` is not null.
  FOffsetClock(std::shared_ptr<const FClock> clock, double offset)
      : clock_(std::move(clock)), offset_(offset) {}

  const std::shared_ptr<const FClock>& clock() const { return clock_; }
  double offset() const { return offset_; }
  // The clock's time plus the offset, in seconds since 1970.
  double currentTime() const override { return clock_->currentTime() + offset_; }

 private:
  std::shared_ptr<const FClock> clock_;
  double offset_;
};

} // namespace vod
