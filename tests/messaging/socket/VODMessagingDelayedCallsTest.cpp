// The run loop's delayed calls of one owner: each operation's calls are run or cancelled on their
// own, whatever else is pending.
#include "messaging/socket/VODMessagingDelayedCalls.h"

#include "platform/threads/RunLoop.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vod {
namespace {

using namespace std::chrono_literals;

TEST(VODMessagingDelayedCallsTest, CancelReachesOnlyItsOwnOperation) {
  RunLoop loop;
  std::vector<std::string> ran;
  auto calls = VODMessagingDelayedCalls::onRunLoop(loop);
  // Many calls of one operation, as a connection keeps one heartbeat per message received.
  for (int i = 0; i < 50; ++i) calls->perform("ping", 1ms, [&] { ran.push_back("ping"); });
  calls->perform("timeout", 1ms, [&] { ran.push_back("timeout"); });
  calls->perform("other", 1ms, [&] { ran.push_back("other"); });
  calls->cancel("timeout");
  calls->cancel("never performed");
  ASSERT_TRUE(loop.runUntil([&] { return ran.size() == 51; }, 10s));
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "ping"), 50);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "timeout"), 0);
  EXPECT_EQ(ran.back(), "other");

  // A call that ran is no longer pending; a new one of a cancelled operation runs; cancelling the
  // many leaves the rest.
  ran.clear();
  for (int i = 0; i < 50; ++i) calls->perform("ping", 1ms, [&] { ran.push_back("ping"); });
  calls->perform("timeout", 1ms, [&] { ran.push_back("timeout"); });
  calls->cancel("ping");
  calls->perform("ping", 2ms, [&] { ran.push_back("ping"); });
  ASSERT_TRUE(loop.runUntil([&] { return ran.size() == 2; }, 10s));
  EXPECT_EQ(ran, (std::vector<std::string>{"timeout", "ping"}));
  calls->cancel("ping"); // nothing left to cancel
}

TEST(VODMessagingDelayedCallsTest, CallsOfAnOwnerThatWentNeverRun) {
  RunLoop loop;
  int ran = 0;
  auto calls = VODMessagingDelayedCalls::onRunLoop(loop);
  calls->perform("ping", 1ms, [&] { ++ran; });
  calls->perform("timeout", 1ms, [&] { ++ran; });
  calls.reset();
  bool marker = false;
  loop.addTimer(20ms, [&] { marker = true; });
  ASSERT_TRUE(loop.runUntil([&] { return marker; }, 10s));
  EXPECT_EQ(ran, 0);
}

} // namespace
} // namespace vod
