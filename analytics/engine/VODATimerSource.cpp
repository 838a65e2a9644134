#include "analytics/engine/VODATimerSource.h"

#include "platform/threads/Clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

namespace vod {
namespace {

// The longest single wait: how late a forward change of the wall clock may be noticed.
constexpr double kLongestWaitSeconds = 60.0;

class WallClockTimer : public VODATimer, public std::enable_shared_from_this<WallClockTimer> {
 public:
  WallClockTimer(std::shared_ptr<DispatchQueue> queue, double deadline, std::function<void()> fire)
      : queue_(std::move(queue)), deadline_(deadline), fire_(std::move(fire)) {}

  void cancel() override {
    std::function<void()> dropped;
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      dropped = std::move(fire_); // released now, not when the pending wait ends
    }
  }
  bool isCancelled() const override {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  // Waits on monotonic time for what is left of the wall-clock wait, at most a minute.
  void arm() {
    double left = deadline_ - Clock::shared()->now();
    double wait = std::clamp(left, 0.0, kLongestWaitSeconds);
    auto nanos = std::chrono::nanoseconds(static_cast<int64_t>(wait * 1e9));
    // The queue task holds the timer: it fires unless cancelled, whether or not a handle is kept.
    queue_->after(nanos, [self = shared_from_this()] { self->wake(); });
  }

 private:
  void wake() {
    std::function<void()> fire;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
      if (Clock::shared()->now() < deadline_) {
        arm();
        return;
      }
      // Once only: a fired timer counts as cancelled.
      cancelled_ = true;
      fire = std::move(fire_);
    }
    if (fire) fire();
  }

  const std::shared_ptr<DispatchQueue> queue_;
  const double deadline_;
  mutable std::mutex mutex_;
  std::function<void()> fire_; // guarded by mutex_
  bool cancelled_ = false;     // guarded by mutex_
};

class SystemTimerSource : public VODATimerSource {
 public:
  std::shared_ptr<VODATimer> scheduleOnQueue(const std::shared_ptr<DispatchQueue>& queue, double seconds,
                                             std::function<void()> fire) override {
    if (!(seconds > 0)) seconds = 0; // NaN and negatives: now
    auto timer = std::make_shared<WallClockTimer>(queue, Clock::shared()->now() + seconds, std::move(fire));
    timer->arm();
    return timer;
  }
};

} // namespace

std::shared_ptr<VODATimerSource> VODATimerSource::system() {
  static const std::shared_ptr<VODATimerSource> source = std::make_shared<SystemTimerSource>();
  return source;
}

} // namespace vod
