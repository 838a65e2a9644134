#include "tests/support/MainLoop.h"

#include <gtest/gtest.h>

namespace vod::testing {
namespace {

using namespace std::chrono_literals;

constexpr unsigned char kCanary = 0xA5;

using Drain = bool (*)(std::chrono::milliseconds);
using Post = void (*)(std::function<void()>);

void postToMainQueue(std::function<void()> task) {
  DispatchQueue::main()->async(std::move(task));
}
void postToMainRunLoop(std::function<void()> task) {
  RunLoop::main().post(std::move(task));
}

// A drain whose time-out has passed before it pumps once, called a few KiB down the stack: its
// marker stays queued behind it.
[[gnu::noinline]] bool drainThatTimesOut(Drain drain) {
  volatile unsigned char depth[4 * 1024];
  depth[0] = 0;
  bool drained = drain(0ms);
  depth[sizeof depth - 1] = 0;
  return drained;
}

// Lays a canary over the stack below the caller, where the timed-out drain's frame was, and pumps
// until a task sent the drain's way after its stale marker has run: true if the canary is whole.
[[gnu::noinline]] bool canaryOutlivesThePump(Post post) {
  volatile unsigned char canary[32 * 1024];
  for (auto& byte : canary) byte = kCanary;
  auto after = std::make_shared<std::atomic<bool>>(false);
  post([after] { *after = true; });
  EXPECT_TRUE(pumpUntil([after] { return after->load(); }, 10s));
  for (const auto& byte : canary)
    if (byte != kCanary) return false;
  return true;
}

TEST(MainLoopTest, ADrainThatTimesOutLeavesAMarkerThatWritesOnlyItsOwnState) {
  struct Case {
    const char* name;
    Drain drain;
    Post post;
  };
  for (const Case& c : {Case{"drainMain", &drainMain, &postToMainQueue},
                        Case{"drainMainRunLoop", &drainMainRunLoop, &postToMainRunLoop}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(drainThatTimesOut(c.drain));
    EXPECT_TRUE(canaryOutlivesThePump(c.post)) << "the stale marker wrote into a frame that had gone";
  }
}

TEST(MainLoopTest, EachHelperRunsWhatWasSentItsWayBeforeIt) {
  auto queued = std::make_shared<std::atomic<bool>>(false);
  postToMainQueue([queued] { *queued = true; });
  EXPECT_TRUE(drainMain(10s));
  EXPECT_TRUE(queued->load());
  auto posted = std::make_shared<std::atomic<bool>>(false);
  postToMainRunLoop([posted] { *posted = true; });
  EXPECT_TRUE(drainMainRunLoop(10s));
  EXPECT_TRUE(posted->load());
  auto ran = std::make_shared<std::atomic<bool>>(false);
  EXPECT_TRUE(onMain([ran] { *ran = true; }, 10s));
  EXPECT_TRUE(ran->load());
}

} // namespace
} // namespace vod::testing
