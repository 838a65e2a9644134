// The queue check is tested here even in a build that leaves the checks off.
#ifndef VOD_ENABLE_DCHECKS
#define VOD_ENABLE_DCHECKS 1
#endif
#include "platform/threads/DispatchQueue.h"

#include "platform/text/Error.h"
#include "platform/threads/LogSink.h"
#include "platform/threads/RunLoop.h"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vod {
namespace {

using namespace std::chrono_literals;
constexpr auto kDispatchWait = 30s; // generous: only reached when something is broken

// Counts events from any thread; lets the test wait for a number of them.
class Counter {
 public:
  void add() {
    // Notifying with the mutex held matters because counters live on test stacks: a waiter needs
    // the mutex to see the new count, so it cannot return and destroy the counter before
    // notify_all is done.
    std::lock_guard lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  bool waitFor(int n, std::chrono::milliseconds timeout = kDispatchWait) {
    std::unique_lock lock(mutex_);
    // The count never goes down, so events that came before the call are included and a larger
    // count also satisfies the wait. A timeout returns false.
    return cv_.wait_for(lock, timeout, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Checks that tasks sharing one serialisation domain never overlap.
struct ExclusionProbe {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  void enter() {
    // fetch_add returns the value before the addition, so a second task entering while the first
    // is inside gets 1. The flag is never cleared, so one overlap anywhere in the run is enough to
    // fail the test.
    if (inside.fetch_add(1) != 0) overlapped = true;
  }
  void leave() { inside.fetch_sub(1); }
};

// Four threads feed one queue. The vector has no lock on purpose: it relies on the queue running
// one task at a time.
TEST(DispatchQueueTest, SerialQueueKeepsFifoOrderPerProducerAndNeverOverlaps) {
  auto queue = DispatchQueue::serial("test.fifo");
  constexpr int kProducers = 4, kTasks = 3000;
  std::vector<std::pair<int, int>> seen; // only touched on the queue
  ExclusionProbe probe;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kTasks; ++i) {
        queue->async([&, p, i] {
          probe.enter();
          seen.emplace_back(p, i);
          probe.leave();
        });
      }
    });
  }
  // After the joins all 12000 tasks have been queued, so the sync below runs behind every one of
  // them and sees the full list.
  for (auto& t : producers) t.join();
  size_t total = 0;
  std::vector<int> next(kProducers, 0);
  bool ordered = true;
  queue->sync([&] {
    total = seen.size();
    for (auto [p, i] : seen) {
      // next[p] is the index due from producer p. Producers may interleave freely: (0,0), (1,0),
      // (0,1) passes, but (0,1) before (0,0) does not.
      if (i != next[p]) ordered = false;
      next[p] = i + 1;
    }
  });
  EXPECT_EQ(total, size_t{kProducers * kTasks});
  EXPECT_TRUE(ordered);
  EXPECT_FALSE(probe.overlapped);
}

TEST(DispatchQueueTest, SyncRunsAfterEarlierTasksAndReturnsTheirEffects) {
  auto queue = DispatchQueue::serial("test.sync");
  std::vector<int> order;
  // The vector is read on this thread without a lock further down, which is sound only because
  // sync returns after the earlier tasks and its own have finished.
  for (int i = 0; i < 100; ++i) queue->async([&, i] { order.push_back(i); });
  bool onQueue = false;
  queue->sync([&] {
    onQueue = queue->isCurrent();
    order.push_back(100);
  });
  EXPECT_TRUE(onQueue);
  ASSERT_EQ(order.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(DispatchQueueTest, SyncOnAnIdleQueueHoldsItUntilTheTaskEnds) {
  auto queue = DispatchQueue::serial("test.sync.idle");
  std::mutex mutex;
  std::vector<std::string> steps;
  auto step = [&](const char* name) {
    std::lock_guard lock(mutex);
    steps.push_back(name);
  };
  Counter ran;
  queue->sync([&] {
    EXPECT_TRUE(queue->isCurrent());
    // Queued from another thread while the task runs: it may start only once the task is over.
    std::thread([&] {
      queue->async([&] {
        step("queued meanwhile");
        ran.add();
      });
    }).join();
    // The helper thread has been joined, so its task is already queued. The yields give that task
    // time to start too early, which would put its step first.
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    step("sync task");
  });
  ASSERT_TRUE(ran.waitFor(1));
  std::lock_guard lock(mutex);
  EXPECT_EQ(steps, (std::vector<std::string>{"sync task", "queued meanwhile"}));
}

TEST(DispatchQueueTest, SyncFromInsideItsOwnQueueRunsInline) {
  auto queue = DispatchQueue::serial("test.reentrant");
  std::vector<std::string> steps;
  queue->sync([&] {
    steps.push_back("outer");
    // The caller already holds this queue, so waiting for it to become free would never end; the
    // nested task has to run on the spot.
    queue->sync([&] {
      steps.push_back("inner");
      queue->sync([&] { steps.push_back("innermost"); });
    });
    steps.push_back("after");
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"outer", "inner", "innermost", "after"}));
}

TEST(DispatchQueueTest, SyncOnQueueSharingTheCallersTargetRunsItsPendingTasksFirst) {
  auto target = DispatchQueue::serial("test.target");
  auto a = DispatchQueue::serial("test.a", target);
  auto b = DispatchQueue::serial("test.b", target);
  std::vector<std::string> steps; // confined to target
  Counter done;
  // The queueing is done in a task on the target, which keeps the target busy until a's task and
  // both of b's are in place. From outside, a could start before b1 and b2 were queued.
  target->async([&] {
    // a is scheduled on the target before b; b cannot run while a holds the target, so b's
    // pending tasks run inside a's b->sync, before the synced task.
    a->async([&] {
      steps.push_back("a");
      b->sync([&] {
        steps.push_back(b->isCurrent() && target->isCurrent() ? "b-sync-on-b" : "b-sync-elsewhere");
      });
      done.add();
    });
    b->async([&] { steps.push_back("b1"); });
    b->async([&] { steps.push_back("b2"); });
  });
  ASSERT_TRUE(done.waitFor(1));
  // The counter is raised inside a's task, before the target is free again. This empty sync waits
  // for the target, after which the steps can be read here.
  target->sync([] {});
  EXPECT_EQ(steps, (std::vector<std::string>{"a", "b1", "b2", "b-sync-on-b"}));
}

TEST(DispatchQueueTest, SyncOnGlobalQueueRunsInlineOnTheCaller) {
  auto global = DispatchQueue::global(DispatchQueue::Priority::Low);
  std::thread::id ranOn;
  bool current = false;
  global->sync([&] {
    ranOn = std::this_thread::get_id();
    current = global->isCurrent();
  });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(current);
  // Being current lasts only as long as the task, although the thread is the same.
  EXPECT_FALSE(global->isCurrent());
}

TEST(DispatchQueueTest, QueuesSharingATargetAreSerialisedAndKeepTheirOwnOrder) {
  auto target = DispatchQueue::serial("test.shared-target");
  // The third entry is the target itself, so tasks put on it directly compete with those arriving
  // through the two child queues.
  std::vector<std::shared_ptr<DispatchQueue>> queues{DispatchQueue::serial("test.q0", target),
                                                     DispatchQueue::serial("test.q1", target), target};
  ExclusionProbe probe;
  // Looking up a missing key inserts it, so the map depends on the tasks being serialised across
  // all three queues.
  std::map<int, std::vector<int>> seen; // confined to the target
  constexpr int kTasks = 2000;
  std::vector<std::thread> producers;
  for (int q = 0; q < 3; ++q) {
    producers.emplace_back([&, q] {
      for (int i = 0; i < kTasks; ++i) {
        queues[q]->async([&, q, i] {
          probe.enter();
          seen[q].push_back(i);
          probe.leave();
        });
      }
    });
  }
  for (auto& t : producers) t.join();
  // An empty sync returns after the tasks queued before it on that queue, so all three lists are
  // complete before they are examined.
  for (auto& q : queues) q->sync([] {});
  target->sync([&] {
    for (int q = 0; q < 3; ++q) {
      ASSERT_EQ(seen[q].size(), size_t{kTasks});
      for (int i = 0; i < kTasks; ++i) ASSERT_EQ(seen[q][i], i);
    }
  });
  EXPECT_FALSE(probe.overlapped);
}

TEST(DispatchQueueTest, ChildQueueCountsAsRunningOnItsTarget) {
  auto target = DispatchQueue::serial("test.parent");
  auto child = DispatchQueue::serial("test.child", target);
  bool childCurrent = false, targetCurrent = false;
  std::string label;
  child->sync([&] {
    childCurrent = child->isCurrent();
    targetCurrent = target->isCurrent();
    // The label is that of the queue the task was submitted to, even though the target counts as
    // current too.
    label = DispatchQueue::currentLabel();
  });
  EXPECT_TRUE(childCurrent);
  EXPECT_TRUE(targetCurrent);
  EXPECT_EQ(label, "test.child");
  EXPECT_FALSE(child->isCurrent());
  EXPECT_EQ(DispatchQueue::currentLabel(), "");
}

TEST(DispatchQueueTest, TargetCycleIsRefusedAndLogged) {
  auto a = DispatchQueue::serial("test.cycle-a");
  auto b = DispatchQueue::serial("test.cycle-b", a);
  LogSink::startCapture();
  // b already targets a, so pointing a at b would close a loop in which neither queue has a final
  // place to run.
  a->setTarget(b);
  auto lines = LogSink::captured();
  LogSink::stopCapture();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].text.find("test.cycle-a"), std::string::npos);
  bool ran = false;
  b->sync([&] { ran = true; }); // still works: no cycle was made
  EXPECT_TRUE(ran);
}

TEST(DispatchQueueTest, AfterQueuesTasksByDeadlineAndNotEarly) {
  auto queue = DispatchQueue::serial("test.after");
  std::vector<int> order; // confined to queue
  Counter done;
  // Taken before the first call to after, so the measured times can come out longer than the
  // delays but not shorter.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::duration> elapsed(5);
  // Same-deadline ties keep call order; later deadlines come later.
  const std::chrono::milliseconds delays[] = {0ms, 5ms, 5ms, 20ms, 40ms};
  // Task 4 is due at 240 ms and task 3 at 220 ms, yet 4 is requested first; finding 3 before 4
  // therefore shows that the deadline decides.
  for (int i = 4; i >= 3; --i) { // called in reverse, but 40ms/20ms after the ones below
    queue->after(delays[i] + 200ms, [&, i] {
      elapsed[i] = std::chrono::steady_clock::now() - start;
      order.push_back(i);
      done.add();
    });
  }
  for (int i = 0; i < 3; ++i) {
    queue->after(delays[i], [&, i] {
      elapsed[i] = std::chrono::steady_clock::now() - start;
      order.push_back(i);
      done.add();
    });
  }
  ASSERT_TRUE(done.waitFor(5));
  queue->sync([&] {
    EXPECT_EQ(order.size(), 5u);
    // 0,1,2 in call order; 3 and 4 by deadline (200ms later at least, so after 0..2 unless the
    // calls themselves took 200ms).
    EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + 3), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(std::vector<int>(order.begin() + 3, order.end()), (std::vector<int>{3, 4}));
    // Only the lower bound is checked, since a busy machine may run a task late. Task 3, for
    // example, must not have run before 220 ms.
    for (int i = 0; i < 5; ++i) EXPECT_GE(elapsed[i], delays[i] + (i >= 3 ? 200ms : 0ms)) << i;
  });
}

TEST(DispatchQueueTest, SuspendedQueueStartsNothingUntilResumed) {
  auto queue = DispatchQueue::serial("test.suspend");
  Counter ran;
  std::vector<int> order;
  queue->suspend();
  queue->suspend(); // counted
  for (int i = 0; i < 3; ++i) {
    queue->async([&, i] {
      order.push_back(i);
      ran.add();
    });
  }
  // A wait that is expected to fail uses up its whole timeout, hence 50 ms here in place of the
  // long default.
  EXPECT_FALSE(ran.waitFor(1, 50ms));
  // Two suspends need two resumes: this one leaves one outstanding, so the queue must stay silent.
  queue->resume();
  EXPECT_FALSE(ran.waitFor(1, 50ms));
  queue->resume();
  ASSERT_TRUE(ran.waitFor(3));
  queue->sync([&] { EXPECT_EQ(order, (std::vector<int>{0, 1, 2})); });

  LogSink::startCapture();
  // Both suspends have been matched by now, so there is nothing left to undo, and the queue must
  // still run tasks afterwards.
  queue->resume(); // unbalanced: logged, ignored
  auto lines = LogSink::captured();
  LogSink::stopCapture();
  EXPECT_EQ(lines.size(), 1u);
  bool stillRuns = false;
  queue->sync([&] { stillRuns = true; });
  EXPECT_TRUE(stillRuns);
}

TEST(DispatchQueueTest, SuspendingFromInsideATaskHoldsTheRest) {
  auto queue = DispatchQueue::serial("test.suspend-inside");
  Counter ran;
  // The suspending task itself runs to its end; what is held back is the task queued behind it.
  queue->async([&] { queue->suspend(); });
  queue->async([&] { ran.add(); });
  EXPECT_FALSE(ran.waitFor(1, 50ms));
  queue->resume();
  EXPECT_TRUE(ran.waitFor(1));
}

TEST(DispatchQueueTest, ManySerialQueuesShareAFewThreads) {
  constexpr int kQueues = 500;
  std::vector<std::shared_ptr<DispatchQueue>> queues;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  Counter ran;
  for (int i = 0; i < kQueues; ++i) {
    queues.push_back(DispatchQueue::serial("test.many." + std::to_string(i)));
    queues.back()->async([&] {
      {
        // The queues are independent of each other and their tasks may run in parallel, so the set
        // needs its own lock.
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      // Counted after the insertion, so once the wait below succeeds every thread id is in the
      // set.
      ran.add();
    });
  }
  ASSERT_TRUE(ran.waitFor(kQueues));
  std::lock_guard lock(mutex);
  // One thread per queue would give about 500 ids; the limit leaves room for a pool that grows,
  // but not for that.
  EXPECT_LE(threads.size(), 64u);
}

TEST(DispatchQueueTest, BlockingSyncInsidePoolTasksDoesNotStarveThePool) {
  // Every task blocks in sync on another queue; the pool must grow rather than deadlock.
  constexpr int kPairs = 16;
  Counter done;
  std::vector<std::shared_ptr<DispatchQueue>> outer, inner;
  for (int i = 0; i < kPairs; ++i) {
    outer.push_back(DispatchQueue::serial("test.outer"));
    inner.push_back(DispatchQueue::serial("test.inner"));
  }
  // The tasks index into both vectors, so all pairs are created before the first task is queued; a
  // push_back running alongside could move the elements.
  for (int i = 0; i < kPairs; ++i) {
    outer[i]->async([&, i] {
      inner[i]->sync([&] {});
      done.add();
    });
  }
  EXPECT_TRUE(done.waitFor(kPairs));
}

TEST(DispatchQueueTest, GlobalQueueRunsTasksConcurrently) {
  auto global = DispatchQueue::global();
  // Two tasks that each wait for the other can only finish when they run at the same time.
  Counter first, second, finished;
  std::atomic<bool> ok{true};
  global->async([&] {
    // Each task announces itself before it waits. If both waited first, neither could release the
    // other, even when running at the same time.
    first.add();
    if (!second.waitFor(1)) ok = false;
    finished.add();
  });
  global->async([&] {
    second.add();
    if (!first.waitFor(1)) ok = false;
    finished.add();
  });
  ASSERT_TRUE(finished.waitFor(2));
  EXPECT_TRUE(ok);
}

TEST(DispatchQueueTest, MainQueueRunsOnlyWhenTheMainRunLoopIsPumped) {
  auto mainQueue = DispatchQueue::main();
  std::vector<int> order;
  Counter posted;
  std::thread poster([&] {
    for (int i = 0; i < 10; ++i) mainQueue->async([&, i] { order.push_back(i); });
    posted.add();
  });
  ASSERT_TRUE(posted.waitFor(1));
  // The join makes it certain that no other thread is posting when the vector is read; from here
  // on the tasks that fill it run on this thread, inside runUntil.
  poster.join();
  EXPECT_TRUE(order.empty()); // nobody pumped
  EXPECT_FALSE(mainQueue->isCurrent());
  bool currentInside = false;
  std::string labelInside;
  // Queued as the eleventh task, after the ten numbers.
  mainQueue->async([&] {
    currentInside = mainQueue->isCurrent();
    labelInside = DispatchQueue::currentLabel();
  });
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return order.size() == 10 && currentInside; }, kDispatchWait));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(labelInside, "main");
}

TEST(DispatchQueueTest, MainQueueSyncFromAnotherThreadWaitsForThePump) {
  auto mainQueue = DispatchQueue::main();
  std::atomic<bool> returned{false};
  bool ranOnPump = false;
  // The sync needs a thread of its own: it blocks until the main queue is pumped, and this thread
  // is the one that pumps.
  std::thread caller([&] {
    mainQueue->sync([&] { ranOnPump = mainQueue->isCurrent(); });
    returned = true;
  });
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return returned.load(); }, kDispatchWait));
  // ranOnPump is a plain bool, so it is read after the join.
  caller.join();
  EXPECT_TRUE(ranOnPump);
}

TEST(DispatchQueueTest, QueueTargetingMainRunsOnThePump) {
  auto child = DispatchQueue::serial("test.on-main", DispatchQueue::main());
  bool onMain = false;
  child->async([&] { onMain = DispatchQueue::main()->isCurrent(); });
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return onMain; }, kDispatchWait));
  // On the pump thread the main queue is held, so sync on the child runs inline.
  bool ran = false;
  // Posted to the run loop directly and not through the main queue: a task that arrives this way
  // must count as holding the main queue as well.
  RunLoop::main().post([&] { child->sync([&] { ran = true; }); });
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return ran; }, kDispatchWait));
}

TEST(DispatchQueueDeathTest, EscapingExceptionIsLoggedWithTheLabelThenAborts) {
  // The threadsafe style runs the test again in a new process for each death check. A bare fork
  // would carry over only the calling thread, not the threads that serve the queues.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto queue = DispatchQueue::serial("test.throws");
        queue->sync([] { throw std::runtime_error("boom"); });
      },
      "Uncaught exception on queue \"test.throws\": boom");
  // async returns at once, so the child process sleeps in a loop until the queue's thread aborts
  // it; leaving the statement alive would fail the check. The expected text also shows that a
  // named exception is logged with its name before the message.
  EXPECT_DEATH(
      {
        auto queue = DispatchQueue::serial("test.throws-named");
        queue->async([] { throw Exception("InvalidThing", "bad input"); });
        for (;;) std::this_thread::sleep_for(1s);
      },
      "Uncaught exception on queue \"test.throws-named\": InvalidThing: bad input");
}

TEST(DispatchQueueDeathTest, DcheckOnQueueAbortsOffTheQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto queue = DispatchQueue::serial("test.dcheck");
  // The check accepts the queue the task is running on; the same check made from the test thread
  // must abort and name the queue it expected.
  queue->sync([&] { VOD_DCHECK_ON_QUEUE(queue); }); // passes on the queue
  EXPECT_DEATH(VOD_DCHECK_ON_QUEUE(queue), "expected queue \"test.dcheck\"");
}

} // namespace
} // namespace vod
