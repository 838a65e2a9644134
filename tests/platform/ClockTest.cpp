/*
 * Checks the shared clock in both of its states. The real clock can only be held to loose bounds,
 * while the fake one is compared exactly. The fake is read through the same shared accessor as the
 * real clock, so putting it in place and taking it away again is tested too.
 */
#include "platform/threads/Clock.h"

#include <chrono>
#include <gtest/gtest.h>

namespace vod {
namespace {

using namespace std::chrono_literals;

TEST(ClockTest, SystemClockReadsTheSystemTimes) {
  auto clock = Clock::shared();
  double now = clock->now();
  EXPECT_GT(now, 1'600'000'000.0); // after 2020
  int64_t ms = clock->nowMilliseconds();
  EXPECT_NEAR(static_cast<double>(ms) / 1000.0, now, 60.0);
  auto m1 = clock->monotonic();
  auto m2 = clock->monotonic();
  EXPECT_LE(m1, m2);
  EXPECT_GT(clock->bootTime(), 0.0);
}

TEST(ClockTest, FakeClockIsInstalledAndRestored) {
  auto system = Clock::shared();
  {
    // The .25 is exact in binary, so the doubles below can be compared for equality.
    ScopedFakeClock fake(1'700'000'000.25);
    EXPECT_EQ(Clock::shared()->now(), 1'700'000'000.25);
    EXPECT_EQ(Clock::shared()->nowMilliseconds(), 1'700'000'000'250);
    double boot = Clock::shared()->bootTime();
    auto mono = Clock::shared()->monotonic();
    fake->advance(30s);
    EXPECT_EQ(Clock::shared()->now(), 1'700'000'030.25);
    EXPECT_EQ(Clock::shared()->bootTime(), boot + 30.0);
    EXPECT_EQ(Clock::shared()->monotonic(), mono + 30s);
    fake->setNow(100.0); // wall time jumps; monotonic does not
    EXPECT_EQ(Clock::shared()->now(), 100.0);
    EXPECT_EQ(Clock::shared()->monotonic(), mono + 30s);
  }
  EXPECT_EQ(Clock::shared(), system);
  auto fake = std::make_shared<FakeClock>(5.0);
  Clock::setForTesting(fake);
  EXPECT_EQ(Clock::shared()->now(), 5.0);
  // Passing null brings the system clock back; without it, later tests in this process would still
  // read 5.0.
  Clock::setForTesting(nullptr);
  EXPECT_GT(Clock::shared()->now(), 1'600'000'000.0);
}

TEST(ClockTest, MillisecondsRoundDownIncludingBefore1970) {
  struct Case {
    double seconds;
    int64_t ms;
  };
  // -0.0005 s is -0.5 ms, which must become -1; plain truncation would give 0.
  for (auto c : {Case{0.0, 0}, Case{1.0019, 1001}, Case{-0.0005, -1}, Case{-1.5, -1500}}) {
    FakeClock clock(c.seconds);
    EXPECT_EQ(clock.nowMilliseconds(), c.ms) << c.seconds;
  }
}

} // namespace
} // namespace vod
