#include "platform/threads/RunLoop.h"

#include "platform/threads/DispatchQueue.h"
#include "platform/threads/RunLoopDCheck.h"

#include <atomic>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vod {
namespace {

using namespace std::chrono_literals;
constexpr auto kRunLoopWait = std::chrono::seconds(30);

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int readEnd() const { return fds_[0]; }
  int writeEnd() const { return fds_[1]; }
  void writeByte() { ASSERT_EQ(::write(fds_[1], "x", 1), 1); }
  void readByte() {
    char c;
    ASSERT_EQ(::read(fds_[0], &c, 1), 1);
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(RunLoopTest, PostedTasksRunInOrderOnlyWhenPumped) {
  RunLoop loop;
  std::vector<int> order;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) loop.post([&, i] { order.push_back(i); });
  });
  poster.join();
  EXPECT_TRUE(order.empty());
  ASSERT_TRUE(loop.runUntil([&] { return order.size() == 100; }, kRunLoopWait));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(RunLoopTest, TimersFireInDeadlineOrderWithTiesInCreationOrder) {
  RunLoop loop;
  std::vector<std::string> fired;
  // Added in an order that differs from the deadlines.
  loop.addTimer(200ms, [&] { fired.push_back("200"); });
  loop.addTimer(20ms, [&] { fired.push_back("20a"); });
  loop.addTimer(0ms, [&] { fired.push_back("0"); });
  auto start = std::chrono::steady_clock::now();
  loop.addTimer(20ms, [&] { fired.push_back("20b"); }); // same delay, added later: later deadline
  ASSERT_TRUE(loop.runUntil([&] { return fired.size() == 4; }, kRunLoopWait));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"0", "20a", "20b", "200"}));
}

TEST(RunLoopTest, RepeatingTimerRepeatsUntilCancelledFromItsCallback) {
  RunLoop loop;
  int ticks = 0;
  RunLoop::TimerId id = 0;
  id = loop.addTimer(
      1ms,
      [&] {
        if (++ticks == 3) loop.cancelTimer(id);
      },
      1ms);
  ASSERT_TRUE(loop.runUntil([&] { return ticks == 3; }, kRunLoopWait));
  // A one-shot added after must run, and the cancelled timer must not tick again before it.
  bool later = false;
  loop.addTimer(30ms, [&] { later = true; });
  ASSERT_TRUE(loop.runUntil([&] { return later; }, kRunLoopWait));
  EXPECT_EQ(ticks, 3);
}

TEST(RunLoopTest, CancelledTimerNeverFires) {
  RunLoop loop;
  bool cancelledFired = false, otherFired = false;
  auto id = loop.addTimer(5ms, [&] { cancelledFired = true; });
  loop.addTimer(20ms, [&] { otherFired = true; });
  loop.cancelTimer(id);
  loop.cancelTimer(id);        // twice: ignored
  loop.cancelTimer(123456789); // unknown: ignored
  ASSERT_TRUE(loop.runUntil([&] { return otherFired; }, kRunLoopWait));
  EXPECT_FALSE(cancelledFired);
}

TEST(RunLoopTest, RunUntilReturnsFalseOnTimeout) {
  RunLoop loop;
  EXPECT_FALSE(loop.runUntil([] { return false; }, 20ms));
  EXPECT_TRUE(loop.runUntil([] { return true; }, 0ms));
}

TEST(RunLoopTest, RunUntilSeesStateChangedByOtherThreads) {
  RunLoop loop;
  std::atomic<bool> flag{false};
  std::thread setter([&] { flag = true; }); // posts nothing to the loop
  EXPECT_TRUE(loop.runUntil([&] { return flag.load(); }, kRunLoopWait));
  setter.join();
}

TEST(RunLoopTest, FdWatcherFiresWhenReadableAndStopsAfterRemoval) {
  RunLoop loop;
  Pipe pipe;
  int reads = 0;
  RunLoop::WatcherId id = loop.addWatcher(pipe.readEnd(), RunLoop::kReadable, [&](uint32_t ready) {
    EXPECT_EQ(ready, RunLoop::kReadable);
    pipe.readByte();
    ++reads;
  });
  ASSERT_NE(id, 0u);
  std::thread writer([&] { pipe.writeByte(); });
  ASSERT_TRUE(loop.runUntil([&] { return reads == 1; }, kRunLoopWait));
  writer.join();

  loop.removeWatcher(id);
  pipe.writeByte();
  EXPECT_FALSE(loop.runUntil([&] { return reads > 1; }, 30ms));
}

TEST(RunLoopTest, WritableInterestCanBeToggled) {
  RunLoop loop;
  Pipe pipe;
  int writable = 0;
  RunLoop::WatcherId id = 0;
  id = loop.addWatcher(pipe.writeEnd(), RunLoop::kWritable, [&](uint32_t ready) {
    EXPECT_EQ(ready, RunLoop::kWritable);
    ++writable;
    loop.updateWatcher(id, 0); // paused: level-triggered writability must not spin
  });
  ASSERT_TRUE(loop.runUntil([&] { return writable == 1; }, kRunLoopWait));
  EXPECT_FALSE(loop.runUntil([&] { return writable > 1; }, 30ms));
  ASSERT_TRUE(loop.updateWatcher(id, RunLoop::kWritable));
  EXPECT_TRUE(loop.runUntil([&] { return writable == 2; }, kRunLoopWait));
  EXPECT_FALSE(loop.updateWatcher(987654321, RunLoop::kReadable));
}

TEST(RunLoopTest, SecondWatcherOnTheSameFdIsRefused) {
  RunLoop loop;
  Pipe pipe;
  EXPECT_NE(loop.addWatcher(pipe.readEnd(), RunLoop::kReadable, [](uint32_t) {}), 0u);
  EXPECT_EQ(loop.addWatcher(pipe.readEnd(), RunLoop::kReadable, [](uint32_t) {}), 0u);
  EXPECT_EQ(loop.addWatcher(-1, RunLoop::kReadable, [](uint32_t) {}), 0u);
}

TEST(RunLoopTest, HangUpIsReportedAsTheWatchedEvents) {
  RunLoop loop;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  uint32_t seen = 0;
  auto id = loop.addWatcher(fds[0], RunLoop::kReadable, [&](uint32_t ready) { seen = ready; });
  ::close(fds[1]);
  ASSERT_TRUE(loop.runUntil([&] { return seen != 0; }, kRunLoopWait));
  EXPECT_EQ(seen, RunLoop::kReadable);
  loop.removeWatcher(id);
  ::close(fds[0]);
}

TEST(RunLoopTest, RunReturnsAfterStopFromAnotherThread) {
  RunLoop loop;
  std::atomic<bool> running{false};
  loop.post([&] { running = true; });
  std::thread stopper([&] {
    while (!running) std::this_thread::yield();
    loop.stop();
  });
  loop.run();
  stopper.join();
  EXPECT_TRUE(running);
  // A stop before run makes run return at once.
  loop.stop();
  loop.run();
}

TEST(RunLoopTest, CurrentIsTheLoopBeingPumped) {
  RunLoop loop;
  EXPECT_EQ(RunLoop::current(), nullptr);
  RunLoop* inside = nullptr;
  RunLoop* nestedInside = nullptr;
  loop.post([&] {
    inside = RunLoop::current();
    RunLoop other;
    other.post([&] { nestedInside = RunLoop::current(); });
    other.runUntil([&] { return nestedInside != nullptr; }, kRunLoopWait);
    EXPECT_EQ(RunLoop::current(), &loop);
  });
  ASSERT_TRUE(loop.runUntil([&] { return inside != nullptr; }, kRunLoopWait));
  EXPECT_EQ(inside, &loop);
  EXPECT_NE(nestedInside, nullptr);
  EXPECT_NE(nestedInside, &loop);
  EXPECT_EQ(RunLoop::current(), nullptr);
}

// Whether `fd` is readable right now (no waiting).
bool readableNow(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

// A host event loop drives the loop by its descriptor: readable exactly while work waits, and one
// runOnce turn per readiness does the work without ever blocking.
TEST(RunLoopTest, HostDrivesTheLoopThroughItsDescriptorWithoutBlocking) {
  RunLoop loop;
  EXPECT_FALSE(readableNow(loop.descriptor()));
  loop.runOnce(); // nothing to do: returns at once

  std::vector<std::string> done;
  RunLoop* seen = nullptr;
  loop.post([&] {
    seen = RunLoop::current();
    done.push_back("task");
    loop.post([&] { done.push_back("posted by the task"); });
  });
  ASSERT_TRUE(readableNow(loop.descriptor()));
  loop.runOnce();
  EXPECT_EQ(done, std::vector<std::string>{"task"});
  EXPECT_EQ(seen, &loop);
  // The task's own post waits for the next turn, and the descriptor says so.
  ASSERT_TRUE(readableNow(loop.descriptor()));
  loop.runOnce();
  EXPECT_EQ(done.size(), 2u);
  EXPECT_FALSE(readableNow(loop.descriptor()));

  Pipe pipe;
  int readyCalls = 0;
  auto watcher = loop.addWatcher(pipe.readEnd(), RunLoop::kReadable, [&](uint32_t) {
    ++readyCalls;
    pipe.readByte();
  });
  bool timerFired = false;
  loop.addTimer(1ms, [&] { timerFired = true; });
  pipe.writeByte();
  pollfd entry{loop.descriptor(), POLLIN, 0};
  // Host-style waiting: on the descriptor, never inside the loop.
  while (!timerFired) {
    ASSERT_EQ(::poll(&entry, 1, 30000), 1);
    loop.runOnce();
  }
  EXPECT_EQ(readyCalls, 1);
  EXPECT_EQ(RunLoop::current(), nullptr);
  loop.removeWatcher(watcher);
}

TEST(RunLoopTest, ScopeMakesTheThreadCountAsRunningTheLoop) {
  EXPECT_FALSE(DispatchQueue::main()->isCurrent());
  {
    RunLoop::Scope scope(RunLoop::main());
    EXPECT_TRUE(RunLoop::main().isCurrent());
    EXPECT_TRUE(DispatchQueue::main()->isCurrent());
    RunLoop other;
    bool nestedOnOther = false;
    other.post([&] { nestedOnOther = other.isCurrent() && !DispatchQueue::main()->isCurrent(); });
    other.runUntil([&] { return nestedOnOther; }, kRunLoopWait);
    EXPECT_TRUE(nestedOnOther);
    EXPECT_TRUE(DispatchQueue::main()->isCurrent());
  }
  EXPECT_EQ(RunLoop::current(), nullptr);
  EXPECT_FALSE(DispatchQueue::main()->isCurrent());
}

TEST(RunLoopTest, NetworkLoopRunsOnItsOwnThread) {
  std::mutex mutex;
  std::condition_variable cv;
  std::thread::id ranOn;
  bool current = false, done = false;
  RunLoop::network().post([&] {
    std::lock_guard lock(mutex);
    ranOn = std::this_thread::get_id();
    current = RunLoop::network().isCurrent();
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, kRunLoopWait, [&] { return done; }));
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(current);
  EXPECT_EQ(&RunLoop::network(), &RunLoop::network());
}

TEST(RunLoopDeathTest, EscapingExceptionIsLoggedThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RunLoop loop;
        loop.post([] { throw std::runtime_error("loop boom"); });
        loop.runUntil([] { return false; }, kRunLoopWait);
      },
      "Uncaught exception on run loop: loop boom");
}

// The check passes inside the loop (a posted task, a Scope) and aborts anywhere else, naming the loop
// expected and the queue the caller is on.
TEST(RunLoopDeathTest, DcheckOnRunLoopAbortsOffTheLoop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RunLoop loop;
  bool ran = false;
  loop.post([&] {
    VOD_DCHECK_ON_RUN_LOOP(loop);
    ran = true;
  });
  EXPECT_TRUE(loop.runUntil([&] { return ran; }, kRunLoopWait));
  {
    RunLoop::Scope scope(loop);
    VOD_DCHECK_ON_RUN_LOOP(loop);
  }
  EXPECT_DEATH(VOD_DCHECK_ON_RUN_LOOP(loop),
               "VOD_DCHECK_ON_RUN_LOOP failed at .*: expected its own run loop");
  EXPECT_DEATH(VOD_DCHECK_ON_RUN_LOOP(RunLoop::main()), "expected the main run loop");
  auto queue = DispatchQueue::serial("test.off-loop");
  EXPECT_DEATH(queue->sync([&] { VOD_DCHECK_ON_RUN_LOOP(loop); }), "running on \"test.off-loop\"");
}

} // namespace
} // namespace vod
