/*
 * Checks how authentication work is delayed, queued and run on the one global work queue. Tasks
 * enter a VODAuthSerialTaskQueue, run on that work queue and make way for the next task through
 * their completion, which may be called later or from another thread. Code that runs off the test
 * thread reports through Events or atomics, and the tests wait for a count before they check the
 * results. The dispatcher is a shared instance, so a replacement installed by a test has to be
 * removed again before other code uses it.
 */
#include "auth/VODAuthDispatcher.h"
#include "auth/VODAuthSerialTaskQueue.h"
#include "auth/rpc/VODAuthGlobalWorkQueue.h"
#include "platform/threads/DispatchQueue.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace vod {
namespace {

using namespace std::chrono_literals;

// Records events from any thread and waits for a number of them.
class Events {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  // Returns true as soon as n events exist, even if they came before the call, and false after 30
  // seconds, so a stuck queue fails the test instead of hanging it.
  bool waitFor(size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 30s, [&] { return events_.size() >= n; });
  }
  // Returns a copy, so the caller can search it without the lock while other threads still add
  // events.
  std::vector<std::string> list() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

TEST(VODAuthDispatcherTest, ConvertsSecondsToNanoseconds) {
  EXPECT_EQ(VODAuthDispatcher::delayInNanoseconds(0.5), 500000000);
  // The fraction is cut, not rounded: 1999999999.9 ns becomes 1999999999.
  EXPECT_EQ(VODAuthDispatcher::delayInNanoseconds(1.9999999999), 1999999999);
  EXPECT_EQ(VODAuthDispatcher::delayInNanoseconds(-2.0), -2000000000);
  EXPECT_EQ(VODAuthDispatcher::delayInNanoseconds(std::nan("")), 0);
  // 1e300 seconds is far beyond what 64 bits of nanoseconds can hold; the result must not wrap
  // round to a negative delay.
  EXPECT_GT(VODAuthDispatcher::delayInNanoseconds(1e300), 0);
}

TEST(VODAuthDispatcherTest, AReplacementReceivesTheCallAndAPastDelayFiresAtOnce) {
  VODAuthDispatcher& dispatcher = VODAuthDispatcher::sharedInstance();
  double seen = 0;
  std::shared_ptr<DispatchQueue> seenQueue;
  // The replacement drops the block it is given, so the FAIL() below is never reached. It captures
  // locals by reference and must not stay installed after this test.
  dispatcher.setDispatchAfterImplementation([&](double delay, std::shared_ptr<DispatchQueue> queue, auto) {
    seen = delay;
    seenQueue = std::move(queue);
  });
  dispatcher.dispatchAfterDelay(7.5, VODAuthGlobalWorkQueue(), [] { FAIL() << "replaced"; });
  EXPECT_EQ(seen, 7.5);
  EXPECT_EQ(seenQueue, VODAuthGlobalWorkQueue());
  // Null brings back the built-in dispatch, which the second half needs because its block really
  // has to run.
  dispatcher.setDispatchAfterImplementation(nullptr);

  Events events;
  dispatcher.dispatchAfterDelay(-1.0, VODAuthGlobalWorkQueue(), [&] {
    events.add(VODAuthGlobalWorkQueue()->isCurrent() ? "on work queue" : "elsewhere");
  });
  ASSERT_TRUE(events.waitFor(1));
  EXPECT_EQ(events.list(), std::vector<std::string>{"on work queue"});
}

TEST(VODAuthSerialTaskQueueTest, TheSecondTaskStartsOnlyAfterTheFirstCompletesFromAnotherThread) {
  VODAuthSerialTaskQueue queue;
  Events events;
  std::thread finisher;
  // The finisher is assigned on the work queue and joined on the test thread. The lock makes the
  // join wait until the assignment is finished.
  std::mutex finisherMutex;
  queue.enqueueTask([&](VODAuthSerialTaskQueue::Completion completion) {
    events.add(VODAuthGlobalWorkQueue()->isCurrent() ? "first starts on work queue" : "first elsewhere");
    std::lock_guard lock(finisherMutex);
    finisher = std::thread([&events, completion] {
      // This pause keeps the first task open long enough for the work queue block to run; the last
      // check relies on that order.
      std::this_thread::sleep_for(50ms);
      events.add("first completes");
      completion();
    });
  });
  queue.enqueueTask([&](VODAuthSerialTaskQueue::Completion completion) {
    events.add("second starts");
    completion();
  });
  // Work-queue blocks run meanwhile: the task queue waits without holding the work queue.
  VODAuthGlobalWorkQueue()->async([&] { events.add("work queue block"); });
  ASSERT_TRUE(events.waitFor(4));
  {
    std::lock_guard lock(finisherMutex);
    finisher.join();
  }
  std::vector<std::string> list = events.list();
  EXPECT_EQ(list.front(), "first starts on work queue");
  // An event that was never recorded gets the index list.size().
  auto at = [&](const std::string& e) { return std::find(list.begin(), list.end(), e) - list.begin(); };
  EXPECT_LT(at("first completes"), at("second starts"));
  EXPECT_LT(at("work queue block"), at("first completes"));
}

TEST(VODAuthSerialTaskQueueTest, TasksNeverOverlapWorkQueueBlocks) {
  VODAuthSerialTaskQueue queues[2];
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  int shared = 0; // touched only by tasks and blocks: a race here is what TSan would report
  auto enter = [&] {
    // fetch_add returns the earlier count, so anything but 0 means another body was between enter
    // and leave.
    if (inside.fetch_add(1) != 0) overlapped = true;
    ++shared;
  };
  auto leave = [&] { inside.fetch_sub(1); };
  std::atomic<int> done{0};
  constexpr int kRounds = 300;
  for (int i = 0; i < kRounds; ++i) {
    // Even rounds use one task queue and odd rounds the other, so two serial queues compete for
    // the same work queue. The index is copied because the loop moves on before the task runs.
    queues[i % 2].enqueueTask([&, i](VODAuthSerialTaskQueue::Completion completion) {
      enter();
      leave();
      ++done;
      if (i % 3 == 0) {
        VODAuthGlobalWorkQueue()->async(completion); // completes later, as a network callback would
      } else {
        completion();
      }
    });
    VODAuthGlobalWorkQueue()->async([&] {
      enter();
      leave();
      ++done;
    });
  }
  // Waits at most 3000 times 10 ms, about 30 seconds, for 300 tasks and 300 blocks.
  for (int i = 0; i < 3000 && done.load() < 2 * kRounds; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), 2 * kRounds);
  EXPECT_FALSE(overlapped.load());
  // The counter is not atomic, so it is read on the queue that wrote it.
  VODAuthSyncOnWorkQueue("test", [&] { EXPECT_EQ(shared, 2 * kRounds); });
}

TEST(VODAuthSerialTaskQueueTest, ADroppedOrThrowingTaskDoesNotBlockTheQueueAndASecondCallIsIgnored) {
  VODAuthSerialTaskQueue queue;
  Events events;
  queue.enqueueTask([](VODAuthSerialTaskQueue::Completion) {}); // drops its completion
  queue.enqueueTask([](VODAuthSerialTaskQueue::Completion) { throw std::runtime_error("broken task"); });
  std::shared_ptr<VODAuthSerialTaskQueue::Completion> kept;
  queue.enqueueTask([&](VODAuthSerialTaskQueue::Completion completion) {
    kept = std::make_shared<VODAuthSerialTaskQueue::Completion>(completion);
    completion();
    completion(); // ignored: must not release the next task early
  });
  queue.enqueueTask([&](VODAuthSerialTaskQueue::Completion completion) {
    events.add("third");
    // If the doubled completion above had released a task too early, "fourth" could land in these
    // 20 ms, between "third" and "third completes".
    VODAuthGlobalWorkQueue()->after(20ms, [&events, completion] {
      events.add("third completes");
      completion();
    });
  });
  queue.enqueueTask([&](VODAuthSerialTaskQueue::Completion completion) {
    (*kept)(); // a late extra call of an earlier completion changes nothing
    events.add("fourth");
    completion();
  });
  ASSERT_TRUE(events.waitFor(3));
  EXPECT_EQ(events.list(), (std::vector<std::string>{"third", "third completes", "fourth"}));
}

using VODAuthWorkQueueDeathTest = ::testing::Test;

TEST_F(VODAuthWorkQueueDeathTest, ASynchronousAccessorCalledFromATaskDiesWithItsName) {
  // This style runs the test binary again for the child instead of only forking, which matters
  // once the process has several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        VODAuthSerialTaskQueue queue;
        std::atomic<bool> never{false};
        queue.enqueueTask([](VODAuthSerialTaskQueue::Completion completion) {
          // The task already runs on the work queue, so waiting for that queue here could never
          // end. The call must die instead, with the given name in its message.
          VODAuthSyncOnWorkQueue("currentUser", [] {});
          completion();
        });
        while (!never) std::this_thread::sleep_for(10ms);
      },
      "currentUser must not be called on the authentication work queue");
  EXPECT_DEATH(VODAuthGlobalWorkQueue()->sync([] { VODAuthSyncOnWorkQueue("signOut", [] {}); }),
               "signOut must not be called on the authentication work queue");
}

TEST(VODAuthWorkQueueTest, IsOneQueueAndSyncRunsOnIt) {
  EXPECT_EQ(VODAuthGlobalWorkQueue(), VODAuthGlobalWorkQueue());
  EXPECT_EQ(VODAuthGlobalWorkQueue()->label(), "com.duzive.rivudiza.auth.globalWorkQueue");
  bool onQueue = false;
  // The call returns only after the block has run, so a plain bool is enough.
  VODAuthSyncOnWorkQueue("test", [&] { onQueue = VODAuthGlobalWorkQueue()->isCurrent(); });
  EXPECT_TRUE(onQueue);
}

} // namespace
} // namespace vod
