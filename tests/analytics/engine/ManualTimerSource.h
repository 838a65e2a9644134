// Timers a test fires by moving a fake clock: advance() walks the clock forward to each due timer in
// turn, runs its block on its queue and waits for it, so blocks that schedule new timers are fired
// in the same walk when those fall due too.
#pragma once

#include "analytics/engine/VODATimerSource.h"
#include "platform/threads/Clock.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace vod::analyticstest {

class ManualTimerSource : public VODATimerSource {
 public:
  explicit ManualTimerSource(FakeClock& clock) : clock_(clock) {}

  std::shared_ptr<VODATimer> scheduleOnQueue(const std::shared_ptr<DispatchQueue>& queue, double seconds,
                                             std::function<void()> fire) override {
    auto timer = std::make_shared<Timer>();
    std::lock_guard lock(mutex_);
    pending_.push_back(
        Pending{queue, clock_.now() + std::max(seconds, 0.0), std::move(fire), timer, order_++});
    return timer;
  }

  // Moves the clock `seconds` forward, firing what falls due on the way.
  void advance(double seconds) {
    double target = clock_.now() + seconds;
    for (;;) {
      Pending due;
      {
        std::lock_guard lock(mutex_);
        std::erase_if(pending_, [](const Pending& p) { return p.timer->isCancelled(); });
        auto next =
            std::min_element(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
              return a.deadline != b.deadline ? a.deadline < b.deadline : a.order < b.order;
            });
        if (next == pending_.end() || next->deadline > target) break;
        due = std::move(*next);
        pending_.erase(next);
      }
      moveTo(due.deadline);
      due.queue->async([timer = due.timer, fire = std::move(due.fire), this, at = due.deadline] {
        if (!timer->take()) return;
        {
          std::lock_guard lock(mutex_);
          fired_.push_back(at);
        }
        fire();
      });
      due.queue->sync([] {});
    }
    moveTo(target);
  }

  // Deadlines (fake wall clock) of the timers that ran their block.
  std::vector<double> fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }
  size_t pendingCount() {
    std::lock_guard lock(mutex_);
    return std::count_if(pending_.begin(), pending_.end(),
                         [](const Pending& p) { return !p.timer->isCancelled(); });
  }

 private:
  class Timer : public VODATimer {
   public:
    void cancel() override {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    bool isCancelled() const override {
      std::lock_guard lock(mutex_);
      return cancelled_;
    }
    bool take() {
      std::lock_guard lock(mutex_);
      if (cancelled_) return false;
      cancelled_ = true;
      return true;
    }

   private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
  };
  struct Pending {
    std::shared_ptr<DispatchQueue> queue;
    double deadline = 0;
    std::function<void()> fire;
    std::shared_ptr<Timer> timer;
    uint64_t order = 0;
  };
  void moveTo(double wall) {
    double by = wall - clock_.now();
    if (by > 0) clock_.advance(std::chrono::nanoseconds(static_cast<int64_t>(by * 1e9)));
    if (clock_.now() < wall) clock_.setNow(wall); // rounding of the step
  }

  FakeClock& clock_;
  std::mutex mutex_;
  std::vector<Pending> pending_;
  std::vector<double> fired_;
  uint64_t order_ = 0;
};

} // namespace vod::analyticstest
