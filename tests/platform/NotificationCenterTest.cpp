/*
 * Checks how a notification center delivers posts and how a notification queue delays them. An
 * observer without a dispatch queue is called inside post, on the posting thread; one with a queue
 * is called there later. A NotificationQueue holds its notifications until its run loop turns.
 * Callbacks capture test locals by reference, so tests with queued delivery wait for it or drain
 * the queue before those locals go away.
 */
#include "platform/threads/NotificationCenter.h"

#include "platform/threads/DispatchQueue.h"
#include "platform/threads/RunLoop.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace vod {
namespace {

using namespace std::chrono_literals;
// Upper bound for waits that normally end quickly; the full time is spent just when a delivery is
// lost.
constexpr auto kNotificationWait = std::chrono::seconds(30);

TEST(NotificationCenterTest, SyncObserversRunOnThePostingThreadInRegistrationOrder) {
  NotificationCenter center;
  std::vector<std::string> calls;
  std::thread::id ranOn;
  center.addObserver("Changed", nullptr, nullptr, [&](const Notification& n) {
    ranOn = std::this_thread::get_id();
    calls.push_back("first:" + n.name + ":" + n.userInfo.find("key")->asString());
  });
  center.addObserver("Changed", nullptr, nullptr, [&](const Notification& n) { calls.push_back("second"); });
  center.post("Changed", nullptr, Dictionary{{"key", "value"}});
  // Nothing waits here: both callbacks must have finished before post returned.
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(calls, (std::vector<std::string>{"first:Changed:value", "second"}));
}

TEST(NotificationCenterTest, ObserversFilterByNameAndSenderIdentity) {
  NotificationCenter center;
  int a = 0, b = 0; // two senders, compared by address
  struct Case {
    std::string name;
    const void* sender;
  };
  // An empty name matches any name and a null sender matches any sender, so {"", nullptr} hears
  // everything.
  const std::vector<Case> observers = {
      {"N", nullptr}, {"N", &a}, {"", &b}, {"", nullptr}, {"Other", nullptr}};
  std::vector<std::vector<int>> hits(observers.size());
  for (size_t i = 0; i < observers.size(); ++i) {
    // The index is captured by value because i changes with the loop; hits already has its final
    // size, so its elements stay in place.
    center.addObserver(observers[i].name, observers[i].sender, nullptr, [&, i](const Notification& n) {
      // Records 1 for sender a, 2 for b and 0 for any other. The post of "M" without a sender
      // therefore adds a 0 to hits[3] and nothing elsewhere.
      hits[i].push_back(n.sender == &a ? 1 : n.sender == &b ? 2 : 0);
    });
  }
  center.post("N", &a);
  center.post("N", &b);
  center.post("M", nullptr);
  EXPECT_EQ(hits[0], (std::vector<int>{1, 2}));    // N, any sender
  EXPECT_EQ(hits[1], (std::vector<int>{1}));       // N from a
  EXPECT_EQ(hits[2], (std::vector<int>{2}));       // anything from b
  EXPECT_EQ(hits[3], (std::vector<int>{1, 2, 0})); // everything
  EXPECT_TRUE(hits[4].empty());
}

TEST(NotificationCenterTest, QueuedObserversReceiveOnTheirQueue) {
  NotificationCenter center;
  auto queue = DispatchQueue::serial("test.observer");
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> received;
  bool onQueue = true;
  center.addObserver("Tick", nullptr, queue, [&](const Notification& n) {
    // The callback runs on the queue while the test thread waits and reads, so both sides use the
    // mutex.
    std::lock_guard lock(mutex);
    onQueue = onQueue && queue->isCurrent();
    received.push_back(static_cast<int>(n.userInfo.find("i")->asInt64()));
    cv.notify_all();
  });
  for (int i = 0; i < 50; ++i) center.post("Tick", nullptr, Dictionary{{"i", i}});
  // The wait gives the mutex up while it sleeps and holds it again when it returns, so the checks
  // below read settled data.
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, kNotificationWait, [&] { return received.size() == 50; }));
  EXPECT_TRUE(onQueue);
  // A serial queue runs its blocks one at a time in the order they were added, so 50 posts from
  // one thread must arrive as 0 to 49.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(received[i], i);
}

TEST(NotificationCenterTest, MainQueueObserverRunsWhenMainLoopIsPumped) {
  NotificationCenter center;
  bool received = false;
  center.addObserver("OnMain", nullptr, DispatchQueue::main(), [&](const Notification&) { received = true; });
  center.post("OnMain");
  // The post has merely queued the delivery; it cannot run before this thread pumps the main loop.
  EXPECT_FALSE(received);
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return received; }, kNotificationWait));
}

TEST(NotificationCenterTest, RemovingObserversAndPostingInsideACallbackDoesNotDeadlock) {
  NotificationCenter center;
  std::vector<std::string> calls;
  // Declared ahead and captured by reference, because the first callback needs tokens that are
  // assigned only after its lambda has been created.
  NotificationCenter::Token self = 0, next = 0;
  self = center.addObserver("Once", nullptr, nullptr, [&](const Notification&) {
    calls.push_back("once");
    center.removeObserver(self);
    center.removeObserver(next); // the next observer of this same post must not be called
    center.post("Nested");
  });
  next =
      center.addObserver("Once", nullptr, nullptr, [&](const Notification&) { calls.push_back("removed"); });
  center.addObserver("Nested", nullptr, nullptr, [&](const Notification&) {
    calls.push_back("nested");
    // Changes the observer list for the very name being delivered, which must not deadlock either.
    center.addObserver("Nested", nullptr, nullptr, [](const Notification&) {});
  });
  // The first post records "once", drops both "Once" observers and posts "Nested" from inside the
  // callback. The second post finds no observer left, so calls stays at two entries.
  center.post("Once");
  center.post("Once");
  EXPECT_EQ(calls, (std::vector<std::string>{"once", "nested"}));
  center.removeObserver(424242); // unknown: ignored
}

TEST(NotificationCenterTest, RemovedQueuedObserverDropsDeliveriesNotYetStarted) {
  NotificationCenter center;
  auto queue = DispatchQueue::serial("test.removed-observer");
  // A suspended queue holds the delivery back, so the removal is certain to come before it starts.
  queue->suspend();
  std::atomic<int> calls{0};
  auto token = center.addObserver("N", nullptr, queue, [&](const Notification&) { calls++; });
  center.post("N");
  center.removeObserver(token);
  queue->resume();
  // The queue is serial, so this empty block returns only after the earlier delivery has had its
  // turn, and calls is final.
  queue->sync([] {});
  EXPECT_EQ(calls, 0);
}

TEST(NotificationCenterTest, ConcurrentPostsAndRemovalsAreSafe) {
  NotificationCenter center;
  std::atomic<int> calls{0};
  auto queue = DispatchQueue::serial("test.concurrent-observer");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Threads 1 and 3 observe through the shared queue, threads 0 and 2 are called
        // synchronously, so both delivery paths meet removals on other threads.
        auto token =
            center.addObserver("C", nullptr, t % 2 ? queue : nullptr, [&](const Notification&) { calls++; });
        center.post("C");
        center.removeObserver(token);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Drains deliveries still in the queue, which refer to the local counter.
  queue->sync([] {});
  // The exact number varies: an observer also hears posts from other threads, and a removal may
  // drop queued deliveries. The synchronous threads each post while their own observer is
  // registered, so zero is impossible.
  EXPECT_GT(calls, 0);
}

TEST(NotificationQueueTest, CoalescesByNameAndSenderAndPostsOnTheNextTurn) {
  NotificationCenter center;
  RunLoop loop;
  NotificationQueue queue(center, loop);
  int a = 0, b = 0;
  std::vector<std::string> posted;
  // With neither name nor sender given, this observer sees each notification the queue lets
  // through.
  center.addObserver("", nullptr, nullptr, [&](const Notification& n) {
    posted.push_back(n.name + (n.sender == &a ? "@a" : n.sender == &b ? "@b" : ""));
  });
  queue.enqueue({"N", &a, {}});
  queue.enqueue({"N", &a, {}});                                       // coalesced
  queue.enqueue({"N", &b, {}});                                       // other sender
  queue.enqueue({"N", &b, {}}, NotificationQueue::kCoalesceOnName);   // name already waiting
  queue.enqueue({"M", &a, {}}, NotificationQueue::kCoalesceOnSender); // sender a already waiting
  queue.enqueue({"N", &a, {}}, NotificationQueue::kCoalesceNone);     // never coalesced
  EXPECT_TRUE(posted.empty());
  ASSERT_TRUE(loop.runUntil([&] { return !posted.empty(); }, kNotificationWait));
  // The first, third and sixth enqueue survive, in that order. The wait may end at the first
  // entry, so the check relies on one turn of the loop posting all that waits.
  EXPECT_EQ(posted, (std::vector<std::string>{"N@a", "N@b", "N@a"}));
  // After the flush, the same notification is posted again.
  queue.enqueue({"N", &a, {}});
  ASSERT_TRUE(loop.runUntil([&] { return posted.size() == 4; }, kNotificationWait));
}

TEST(NotificationQueueTest, DestroyedQueueDropsWaitingNotifications) {
  NotificationCenter center;
  RunLoop loop;
  int posted = 0;
  center.addObserver("N", nullptr, nullptr, [&](const Notification&) { ++posted; });
  {
    NotificationQueue queue(center, loop);
    queue.enqueue({"N", nullptr, {}});
  }
  bool drained = false;
  // This marker is posted after the enqueue. Once it has run, a flush left behind by the destroyed
  // queue would have had its turn before it, given that the loop keeps post order.
  loop.post([&] { drained = true; });
  ASSERT_TRUE(loop.runUntil([&] { return drained; }, kNotificationWait));
  EXPECT_EQ(posted, 0);
}

} // namespace
} // namespace vod
