// Round trip of one task to a serial queue and back, against the bare minimum the same handoff
// needs: a mutex and condition variable shared with one dedicated thread.
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/RunLoop.h"

#include <benchmark/benchmark.h>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Baseline: hand a task to a dedicated thread and wait for it to be done.
void BM_MutexCondvarHandoff(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable cv;
  bool requested = false, done = false, quit = false;
  int64_t counter = 0;
  std::thread worker([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      cv.wait(lock, [&] { return requested || quit; });
      if (quit) return;
      requested = false;
      ++counter;
      done = true;
      cv.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock lock(mutex);
    requested = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
    done = false;
  }
  {
    std::lock_guard lock(mutex);
    quit = true;
    cv.notify_all();
  }
  worker.join();
  benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_MutexCondvarHandoff)->UseRealTime();

// async to a serial queue, the task signals back through a mutex and condition variable.
void BM_SerialQueueAsyncRoundTrip(benchmark::State& state) {
  auto queue = vod::DispatchQueue::serial("bench.roundtrip");
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  int64_t counter = 0;
  for (auto _ : state) {
    queue->async([&] {
      ++counter;
      std::lock_guard lock(mutex);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
    done = false;
  }
  benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_SerialQueueAsyncRoundTrip)->UseRealTime();

// sync to a serial queue (the same round trip through the queue's own waiting).
void BM_SerialQueueSyncRoundTrip(benchmark::State& state) {
  auto queue = vod::DispatchQueue::serial("bench.sync");
  int64_t counter = 0;
  for (auto _ : state) queue->sync([&] { ++counter; });
  benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_SerialQueueSyncRoundTrip)->UseRealTime();

// Throughput: a batch of async tasks, then one sync to wait for them.
void BM_SerialQueueAsyncBatch(benchmark::State& state) {
  auto queue = vod::DispatchQueue::serial("bench.batch");
  int64_t counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) queue->async([&] { ++counter; });
    queue->sync([] {});
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_SerialQueueAsyncBatch)->UseRealTime();

// Posting to a run loop and pumping it on the same thread.
void BM_RunLoopPostAndPump(benchmark::State& state) {
  vod::RunLoop loop;
  int64_t counter = 0;
  for (auto _ : state) {
    int64_t target = counter + 1;
    loop.post([&] { ++counter; });
    loop.runUntil([&] { return counter == target; }, std::chrono::seconds(10));
  }
  benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_RunLoopPostAndPump);

} // namespace
