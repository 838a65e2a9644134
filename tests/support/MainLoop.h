// Pumping the main run loop from a test's thread, for what the code under test hands to the main
// queue or posts to the main run loop. Header-only, shared by every suite. Each helper takes the
// caller's time-out: it only ends a broken run; no test asserts how long a wait took.
#pragma once

#include "platform/threads/DispatchQueue.h"
#include "platform/threads/RunLoop.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace vod::testing {

// Pumps the main run loop on this thread until `predicate` holds (true) or `timeout` has passed
// (false).
inline bool pumpUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  return RunLoop::main().runUntil(predicate, timeout);
}

// Runs `task` as a main-queue task and pumps until it has run (true) or `timeout` has passed (false).
// After a time-out the task is still queued: it runs on a later pump, so it holds its own flag.
inline bool onMain(const std::function<void()>& task, std::chrono::milliseconds timeout) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  DispatchQueue::main()->async([task, done] {
    task();
    *done = true;
  });
  return pumpUntil([done] { return done->load(); }, timeout);
}

// Runs every task queued on the main queue so far (the main queue keeps its order): true once a task
// queued behind them has run, false after `timeout`.
inline bool drainMain(std::chrono::milliseconds timeout) {
  return onMain([] {}, timeout);
}

// Runs every task posted straight to the main run loop so far (not through the main queue): true once
// a task posted behind them has run, false after `timeout`. The marker owns its flag: after a
// time-out it stays posted and runs on a later pump, long after this frame is gone.
inline bool drainMainRunLoop(std::chrono::milliseconds timeout) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  RunLoop::main().post([done] { *done = true; });
  return pumpUntil([done] { return done->load(); }, timeout);
}

} // namespace vod::testing
