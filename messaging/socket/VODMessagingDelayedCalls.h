// VODMessagingDelayedCalls: delayed calls of one object on its run loop, cancelled by operation (the
// way a connection schedules its heartbeat ping and its time-out). Tests put a manual one in place.
//
// Thread safety: none. REQUIRES: every call on the run loop's thread; tasks run there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace vod {

class RunLoop;

class VODMessagingDelayedCalls {
 public:
  virtual ~VODMessagingDelayedCalls() = default;
  // Runs `task` after `delay`, unless the operation is cancelled first.
  virtual void perform(const std::string& operation, std::chrono::nanoseconds delay,
                       std::function<void()> task) = 0;
  // Cancels every pending call of the operation.
  virtual void cancel(const std::string& operation) = 0;

  // Timers of `runLoop` (real monotonic time); pending calls are cancelled when this goes.
  static std::unique_ptr<VODMessagingDelayedCalls> onRunLoop(RunLoop& runLoop);
};

} // namespace vod
