// The pool the photo list's rows decode on: decodes that take long run side by side, one per
// worker, never more at a time than it has workers, and those after them start, in order, as
// workers come free.
#include "app/Fotos.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <vector>

namespace vod::app {
namespace {

using namespace std::chrono_literals;

// Decodes that run until they are let go, recording how many ran at once and in which order they
// started.
struct Held {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  int letGo = 0; // how many may end
  std::vector<int> started;

  PictureDecoders::Decode decode(int number) {
    return [this, number] {
      std::unique_lock lock(mutex);
      started.push_back(number);
      most = std::max(most, ++running);
      changed.notify_all();
      changed.wait(lock, [&] { return letGo > 0; });
      --letGo;
      --running;
      changed.notify_all();
    };
  }
  // Waits (bounded) until `count` decodes have started; false when they have not.
  bool startedAtLeast(size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return started.size() >= count; });
  }
  void release(int count) {
    std::lock_guard lock(mutex);
    letGo += count;
    changed.notify_all();
  }
};

TEST(PictureDecodersTest, LongDecodesRunSideBySideUpToTheWorkersAndTheRestFollowInOrder) {
  constexpr int kWorkers = 3, kDecodes = 7;
  auto pool = std::make_shared<PictureDecoders>("test.pictures", kWorkers);
  auto held = std::make_shared<Held>();
  for (int n = 0; n < kDecodes; ++n) pool->async(held->decode(n));

  // Each worker takes one; none of them holds another.
  ASSERT_TRUE(held->startedAtLeast(kWorkers));
  // One ends: the next in order starts on its worker, and only it.
  held->release(1);
  ASSERT_TRUE(held->startedAtLeast(kWorkers + 1));
  {
    std::lock_guard lock(held->mutex);
    EXPECT_EQ(held->started.back(), kWorkers);
  }
  held->release(kDecodes);
  ASSERT_TRUE(held->startedAtLeast(kDecodes));
  std::unique_lock lock(held->mutex);
  ASSERT_TRUE(held->changed.wait_for(lock, 30s, [&] { return held->running == 0; }));
  EXPECT_EQ(held->most, kWorkers);
  std::vector<int> started = held->started, all(kDecodes);
  std::sort(started.begin(), started.end());
  for (int n = 0; n < kDecodes; ++n) all[n] = n;
  EXPECT_EQ(started, all); // each once
}

} // namespace
} // namespace vod::app
