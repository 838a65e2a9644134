// VODATimerSource: the one-shot timers the analytics engine runs on, behind a seam so that tests
// move time by hand instead of waiting.
//
// A timer is due when the wall clock (Clock::shared()->now()) reaches the moment it was scheduled
// for: setting the system time forward or back moves the moment it fires. The system source arms
// a queue timer on monotonic time for what is left, at most a minute at a time, and checks the wall
// clock again each time it wakes, so a change of the wall clock is noticed within a minute.
//
// Thread safety: sources and timers are safe for concurrent use. A timer's block runs on the queue
// it was scheduled on, at most once, and never after cancel() has returned on that queue.
#pragma once

#include "platform/threads/DispatchQueue.h"

#include <functional>
#include <memory>

namespace vod {

class VODATimer {
 public:
  virtual ~VODATimer() = default;
  // Stops the timer: its block does not run unless it is already running.
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
};

class VODATimerSource {
 public:
  virtual ~VODATimerSource() = default;
  // Runs `fire` once on `queue` when `seconds` (>= 0; NaN counts as 0) have passed on the wall
  // clock. Never null.
  virtual std::shared_ptr<VODATimer> scheduleOnQueue(const std::shared_ptr<DispatchQueue>& queue,
                                                     double seconds, std::function<void()> fire) = 0;

  // The source of the process: queue timers against the installed clock.
  static std::shared_ptr<VODATimerSource> system();
};

} // namespace vod
