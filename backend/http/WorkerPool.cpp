/*
 * Runs submitted jobs on threads that share two queues, one mutex and `running_`: submit() appends
 * under the lock, each worker takes one job at a time and runs it unlocked, and stop() clears the
 * flag and takes the queues away before it joins.
 */
#include "backend/http/WorkerPool.h"

#include <algorithm>

namespace vod::backend {

WorkerPool::~WorkerPool() {
  stop();
}

void WorkerPool::start(size_t threads) {
  std::lock_guard lock(mutex_);
  if (running_) return;
  running_ = true;
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) threads_.emplace_back([this] { work(); });
}

void WorkerPool::stop() {
  std::deque<std::function<void()>> dropped;
  std::deque<std::function<void()>> droppedFirst;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    dropped.swap(jobs_);
    droppedFirst.swap(firstJobs_);
    // Taken out so that the joins run unlocked: a worker needs the mutex to see `running_` false
    // and return.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& thread : threads) thread.join();
  dropped.clear(); // outside the lock: a job's captures may do anything when destroyed
  droppedFirst.clear();
}

bool WorkerPool::submit(std::function<void()> job, bool first) {
  {
    std::lock_guard lock(mutex_);
    if (running_) {
      (first ? firstJobs_ : jobs_).push_back(std::move(job));
      wake_.notify_one();
      return true;
    }
  }
  // The lock is released by now, so captures destroyed here may call the pool again without
  // deadlock.
  job = nullptr;
  return false;
}

void WorkerPool::work() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !running_ || !jobs_.empty() || !firstJobs_.empty(); });
      if (!running_) return;
      std::deque<std::function<void()>>& queue = firstJobs_.empty() ? jobs_ : firstJobs_;
      job = std::move(queue.front());
      queue.pop_front();
    }
    job();
  }
}

} // namespace vod::backend
