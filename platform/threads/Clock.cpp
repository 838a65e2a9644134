/*
 * Reads wall, monotonic and boot time from the kernel, and holds one process-wide clock pointer
 * guarded by a mutex. Callers get their own shared reference, so a clock replaced meanwhile lives
 * until they drop it. Scoped guards save and reinstall that pointer, so nested ones must end in
 * reverse order.
 */
#include "platform/threads/Clock.h"

#include <cmath>
#include <mutex>
#include <time.h>
#include <utility>

namespace vod {
namespace {

std::mutex& clockMutex() {
  // Never destroyed, so code running during process exit can still lock it.
  static std::mutex* m = new std::mutex;
  return *m;
}

std::shared_ptr<Clock>& installedClock() {
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

int64_t clockNanos(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

} // namespace

int64_t Clock::nowMilliseconds() const {
  // Floor, unlike a bare cast, also rounds down before 1970: -0.0015 s gives -2, not -1.
  return static_cast<int64_t>(std::floor(now() * 1000.0));
}

std::shared_ptr<Clock> Clock::shared() {
  std::lock_guard lock(clockMutex());
  return installedClock();
}

void Clock::setForTesting(std::shared_ptr<Clock> clock) {
  if (!clock) clock = std::make_shared<SystemClock>();
  // Destroying a clock under the lock could deadlock if its destructor called shared().
  std::shared_ptr<Clock> old;
  {
    std::lock_guard lock(clockMutex());
    old = std::exchange(installedClock(), std::move(clock));
  }
  // `old` is released outside the lock.
}

double SystemClock::now() const {
  return clockNanos(CLOCK_REALTIME) / 1e9;
}

int64_t SystemClock::nowMilliseconds() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

std::chrono::nanoseconds SystemClock::monotonic() const {
  return std::chrono::nanoseconds(clockNanos(CLOCK_MONOTONIC));
}

double SystemClock::bootTime() const {
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return -1.0;
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

ScopedFakeClock::ScopedFakeClock(double wallSeconds)
    : clock_(std::make_shared<FakeClock>(wallSeconds)), previous_(Clock::shared()) {
  Clock::setForTesting(clock_);
}

ScopedFakeClock::~ScopedFakeClock() {
  Clock::setForTesting(previous_);
}

} // namespace vod
