// How long the window's thread (the main queue) is held at most: a probe posted to the main queue
// every millisecond from a thread of its own (what a click or a key would wait for), keeping the
// longest time one waited to run. For the app's benchmarks.
#pragma once

#include "platform/threads/DispatchQueue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace vod::app::testing {

class MainQueueProbe {
 public:
  using Clock = std::chrono::steady_clock;

  MainQueueProbe() : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_] {
      while (!state->stop) {
        Clock::time_point posted = Clock::now();
        DispatchQueue::main()->async(
            [state, posted] { state->longest = std::max(state->longest.load(), Clock::now() - posted); });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~MainQueueProbe() {
    state_->stop = true;
    thread_.join();
  }
  MainQueueProbe(const MainQueueProbe&) = delete;
  MainQueueProbe& operator=(const MainQueueProbe&) = delete;

  double longestMilliseconds() const {
    return std::chrono::duration<double, std::milli>(state_->longest.load()).count();
  }

 private:
  struct State {
    std::atomic<bool> stop{false};
    std::atomic<Clock::duration> longest{Clock::duration::zero()};
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

} // namespace vod::app::testing
