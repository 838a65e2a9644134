// Waiting in tests for what another thread makes true. Header-only, shared by every suite.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vod::testing {

// Polls `predicate` every 2 ms until it holds (true) or `timeout` has passed (false). The time-out
// only ends a broken run; no test asserts how long a wait took.
inline bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

} // namespace vod::testing
