// Clock: the process-wide source of wall, monotonic and boot time.
//
// Code that needs "now" asks Clock::shared(), never the OS directly, so that tests can install a
// FakeClock (Clock::setForTesting, or the ScopedFakeClock guard) and move time by hand.
// Queue and run-loop timers (DispatchQueue::after, RunLoop timers) run on real monotonic time and
// are not affected by the installed clock.
//
// Thread safety: shared() and setForTesting() may be called from any thread. SystemClock and
// FakeClock are safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace vod {

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall time: seconds since 1970-01-01 00:00:00 UTC.
  virtual double now() const = 0;
  // Wall time in whole milliseconds since 1970 (rounded down).
  virtual int64_t nowMilliseconds() const;
  // Monotonic time since an unspecified fixed point; never goes back.
  virtual std::chrono::nanoseconds monotonic() const = 0;
  // Seconds since the system booted (includes time spent suspended); -1.0 when the system cannot
  // tell.
  virtual double bootTime() const = 0;

  // The installed clock: the system clock unless a test replaced it. Never null.
  static std::shared_ptr<Clock> shared();
  // Installs `clock` for the whole process; nullptr restores the system clock.
  static void setForTesting(std::shared_ptr<Clock> clock);
};

// The real clock (realtime, monotonic and boottime clocks of the kernel).
class SystemClock : public Clock {
 public:
  double now() const override;
  int64_t nowMilliseconds() const override;
  std::chrono::nanoseconds monotonic() const override;
  double bootTime() const override;
};

// A clock that moves only when told. All three times advance together with advance();
// setNow() sets only the wall time (as a user changing the system time would).
class FakeClock : public Clock {
 public:
  explicit FakeClock(double wallSeconds = 1'500'000'000.0, double bootSeconds = 1000.0)
      : wallSeconds_(wallSeconds), bootNanos_(static_cast<int64_t>(bootSeconds * 1e9)) {}

  double now() const override { return wallSeconds_.load(); }
  std::chrono::nanoseconds monotonic() const override { return std::chrono::nanoseconds(bootNanos_.load()); }
  double bootTime() const override { return bootNanos_.load() / 1e9; }

  void setNow(double wallSeconds) { wallSeconds_ = wallSeconds; }
  // REQUIRES: by >= 0.
  void advance(std::chrono::nanoseconds by) {
    wallSeconds_.fetch_add(std::chrono::duration<double>(by).count());
    bootNanos_ += by.count();
  }

 private:
  std::atomic<double> wallSeconds_;
  std::atomic<int64_t> bootNanos_;
};

// Installs a FakeClock for the guard's lifetime and restores the previous clock afterwards.
class ScopedFakeClock {
 public:
  explicit ScopedFakeClock(double wallSeconds = 1'500'000'000.0);
  ~ScopedFakeClock();
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

  FakeClock& clock() { return *clock_; }
  FakeClock* operator->() { return clock_.get(); }

 private:
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Clock> previous_;
};

} // namespace vod
