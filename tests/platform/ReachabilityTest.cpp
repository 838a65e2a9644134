/*
 * Tests a C-style interface that reports whether a host can be reached. A target is created for a
 * name, given a callback and a context pointer, scheduled on a run loop and finally released.
 * Reports arrive through the main loop, so a test sees them only while it pumps that loop with
 * runUntil. The Recorder passed as context lives on the test's stack, which is why tests release
 * the target before they return.
 */
#include "platform/network/Reachability.h"

#include "platform/threads/DispatchQueue.h"
#include "platform/threads/RunLoop.h"

#include <gtest/gtest.h>
#include <vector>

namespace vod {
namespace {

constexpr auto kTimeout = std::chrono::seconds(30);

// Collects reports. The two flags start true and are combined with each report, so a single wrong
// one leaves them false for good. The target has to be filled in before the loop is pumped, or
// sameTarget turns false.
struct Recorder {
  std::vector<ReachabilityFlags> flags;
  bool onLoop = true;
  ReachabilityTarget* target = nullptr;
  bool sameTarget = true;

  // Static, so that it can be passed as a plain function pointer; the object itself travels in
  // info.
  static void callback(ReachabilityTarget* target, ReachabilityFlags flags, void* info) {
    auto* self = static_cast<Recorder*>(info);
    self->flags.push_back(flags);
    self->onLoop = self->onLoop && RunLoop::main().isCurrent();
    self->sameTarget = self->sameTarget && target == self->target;
  }
};

TEST(ReachabilityTest, EmptyHostHasNoTarget) {
  EXPECT_EQ(reachabilityCreateWithName(nullptr), nullptr);
  EXPECT_EQ(reachabilityCreateWithName(""), nullptr);
  // A null target is refused with false, and releasing it below does nothing, so callers need not
  // check the result of a failed creation first.
  EXPECT_FALSE(reachabilitySetCallback(nullptr, nullptr, nullptr));
  EXPECT_FALSE(reachabilityScheduleWithRunLoop(nullptr, &RunLoop::main()));
  reachabilityRelease(nullptr);
}

TEST(ReachabilityTest, LoopbackNamesAndLiteralsAreReachable) {
  // Covers a subdomain of localhost, upper case, and the IPv6 address with and without brackets.
  for (const char* host : {"localhost", "db.localhost", "LOCALHOST", "127.0.0.1", "[::1]", "::1"}) {
    EXPECT_EQ(reachabilityFlagsForHost(host) & kReachabilityFlagReachable, kReachabilityFlagReachable)
        << host;
  }
  EXPECT_EQ(reachabilityFlagsForHost(""), 0u);
  // The .invalid domain is reserved never to exist, so this lookup fails on a network of any kind.
  EXPECT_EQ(reachabilityFlagsForHost("name.invalid"), 0u);
}

TEST(ReachabilityTest, FirstStatusIsReportedOnTheLoopAtOnce) {
  Recorder recorder;
  ReachabilityTarget* target = reachabilityCreateWithName("localhost");
  ASSERT_NE(target, nullptr);
  recorder.target = target;
  ASSERT_TRUE(reachabilitySetCallback(target, &Recorder::callback, &recorder));
  ASSERT_TRUE(reachabilityScheduleWithRunLoop(target, &RunLoop::main()));
  // A target that is already scheduled refuses a second schedule until it has been unscheduled.
  EXPECT_FALSE(reachabilityScheduleWithRunLoop(target, &RunLoop::main()));
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return !recorder.flags.empty(); }, kTimeout));
  EXPECT_EQ(recorder.flags.front(), kReachabilityFlagReachable);
  EXPECT_TRUE(recorder.onLoop);
  EXPECT_TRUE(recorder.sameTarget);

  // After unscheduling, a new schedule reports again from scratch.
  EXPECT_TRUE(reachabilityUnscheduleFromRunLoop(target, &RunLoop::main()));
  EXPECT_FALSE(reachabilityUnscheduleFromRunLoop(target, &RunLoop::main()));
  // Emptied, so that the comparison below shows exactly one report from the new schedule.
  recorder.flags.clear();
  ASSERT_TRUE(reachabilityScheduleWithRunLoop(target, &RunLoop::main()));
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return !recorder.flags.empty(); }, kTimeout));
  EXPECT_EQ(recorder.flags, std::vector<ReachabilityFlags>{kReachabilityFlagReachable});
  reachabilityRelease(target);
}

TEST(ReachabilityTest, UnresolvableHostIsReportedNotReachable) {
  Recorder recorder;
  ReachabilityTarget* target = reachabilityCreateWithName("name.invalid");
  recorder.target = target;
  reachabilitySetCallback(target, &Recorder::callback, &recorder);
  ASSERT_TRUE(reachabilityScheduleWithRunLoop(target, &RunLoop::main()));
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return !recorder.flags.empty(); }, kTimeout));
  // A failed lookup still produces a report, with no flags set; without it a caller could not tell
  // failure from waiting.
  EXPECT_EQ(recorder.flags.front(), 0u);
  reachabilityRelease(target);
}

TEST(ReachabilityTest, ReleasedBeforeTheFirstReportCallsNothing) {
  Recorder recorder;
  ReachabilityTarget* target = reachabilityCreateWithName("localhost");
  reachabilitySetCallback(target, &Recorder::callback, &recorder);
  ASSERT_TRUE(reachabilityScheduleWithRunLoop(target, &RunLoop::main()));
  // The loop has not been pumped since scheduling, so no report can have been delivered yet.
  reachabilityRelease(target);
  // Give a late evaluation every chance to arrive.
  Recorder probe;
  // A second target gives the loop a report to wait for, which shows that evaluations are arriving
  // while the released target stays silent.
  ReachabilityTarget* other = reachabilityCreateWithName("127.0.0.1");
  probe.target = other;
  reachabilitySetCallback(other, &Recorder::callback, &probe);
  reachabilityScheduleWithRunLoop(other, &RunLoop::main());
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return !probe.flags.empty(); }, kTimeout));
  // The condition never holds, so this pumps the loop for the full 100 milliseconds.
  RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(100));
  reachabilityRelease(other);
  EXPECT_TRUE(recorder.flags.empty());
}

TEST(ReachabilityTest, UnscheduleFromAnotherThreadStopsCallbacks) {
  Recorder recorder;
  ReachabilityTarget* target = reachabilityCreateWithName("localhost");
  recorder.target = target;
  reachabilitySetCallback(target, &Recorder::callback, &recorder);
  ASSERT_TRUE(reachabilityScheduleWithRunLoop(target, &RunLoop::main()));
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return !recorder.flags.empty(); }, kTimeout));
  bool done = false;
  DispatchQueue::global()->async([&] {
    reachabilityUnscheduleFromRunLoop(target, &RunLoop::main());
    reachabilityRelease(target);
    // Set through the main queue, so that done is written on the same thread that reads it, and
    // only after the unscheduling and the release.
    DispatchQueue::main()->async([&] { done = true; });
  });
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return done; }, kTimeout));
  // The one report came before the unscheduling; nothing was added while the loop was pumped
  // again.
  EXPECT_EQ(recorder.flags.size(), 1u);
}

} // namespace
} // namespace vod
