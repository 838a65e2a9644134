// Delayed calls that run only when the test moves time forward: the fake clock of the direct
// channel's suites. view() hands out more owners on the same clock (the client and each connection
// it makes); an owner's cancel touches only its own calls.
#pragma once

#include "messaging/socket/VODMessagingDelayedCalls.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vod::testing {

class ManualDelayedCalls : public VODMessagingDelayedCalls,
                           public std::enable_shared_from_this<ManualDelayedCalls> {
 public:
  void perform(const std::string& operation, std::chrono::nanoseconds delay,
               std::function<void()> task) override {
    performFor(0, operation, delay, std::move(task));
  }
  void cancel(const std::string& operation) override { cancelFor(0, operation); }

  // Another owner on this clock.
  std::shared_ptr<VODMessagingDelayedCalls> view() {
    return std::make_shared<View>(shared_from_this(), ++owners_);
  }

  // Moves time forward, running each call that falls due, in time order.
  void advance(std::chrono::nanoseconds by) {
    std::chrono::nanoseconds end = now_ + by;
    while (true) {
      auto due = std::min_element(calls_.begin(), calls_.end(), [](const Call& a, const Call& b) {
        return a.at != b.at ? a.at < b.at : a.sequence < b.sequence;
      });
      if (due == calls_.end() || due->at > end) break;
      now_ = due->at;
      std::function<void()> task = std::move(due->task);
      calls_.erase(due);
      task();
    }
    now_ = end;
  }
  std::chrono::nanoseconds now() const { return now_; }
  // When the next call of `operation` (any owner) falls due, or -1 ns when none is pending.
  std::chrono::nanoseconds dueOf(const std::string& operation) const {
    for (const Call& call : calls_)
      if (call.operation == operation) return call.at;
    return std::chrono::nanoseconds(-1);
  }

 private:
  struct Call {
    std::chrono::nanoseconds at;
    uint64_t sequence;
    uint64_t owner;
    std::string operation;
    std::function<void()> task;
  };
  class View : public VODMessagingDelayedCalls {
   public:
    View(std::shared_ptr<ManualDelayedCalls> clock, uint64_t owner)
        : clock_(std::move(clock)), owner_(owner) {}
    ~View() override { clock_->cancelOwner(owner_); }
    void perform(const std::string& operation, std::chrono::nanoseconds delay,
                 std::function<void()> task) override {
      clock_->performFor(owner_, operation, delay, std::move(task));
    }
    void cancel(const std::string& operation) override { clock_->cancelFor(owner_, operation); }

   private:
    std::shared_ptr<ManualDelayedCalls> clock_;
    uint64_t owner_;
  };

  void performFor(uint64_t owner, const std::string& operation, std::chrono::nanoseconds delay,
                  std::function<void()> task) {
    calls_.push_back({now_ + delay, next_++, owner, operation, std::move(task)});
  }
  void cancelFor(uint64_t owner, const std::string& operation) {
    std::erase_if(calls_,
                  [&](const Call& call) { return call.owner == owner && call.operation == operation; });
  }
  void cancelOwner(uint64_t owner) {
    std::erase_if(calls_, [&](const Call& call) { return call.owner == owner; });
  }

  std::vector<Call> calls_;
  std::chrono::nanoseconds now_{0};
  uint64_t next_ = 0;
  uint64_t owners_ = 0;
};

} // namespace vod::testing
