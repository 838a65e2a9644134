// A fixed set of worker threads for the backend's CPU-heavy request work (password hashing), so
// that the network threads keep answering other requests while it runs.
//
// Jobs start in the order they were submitted, those submitted `first` before all the others (a
// sign-in waits behind other sign-ins only, however many sign-ups are queued). stop() joins the workers after
// the jobs already running; jobs still waiting are dropped unrun (destroyed on the calling thread). A stopped
// pool can start again.
//
// Threading: submit() from any thread; start() and stop() from one controlling thread, never from
// a job.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vod::backend {

class WorkerPool {
 public:
  WorkerPool() = default;
  ~WorkerPool(); // stops
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts `threads` workers (at least one). REQUIRES: stopped.
  void start(size_t threads);
  // Drops the waiting jobs and joins the workers. Idempotent.
  void stop();
  // Queues `job` (with `first`, ahead of every job queued without); false (and `job` destroyed
  // unrun) when the pool is stopped.
  bool submit(std::function<void()> job, bool first = false);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::deque<std::function<void()>> firstJobs_;
  std::vector<std::thread> threads_;
  bool running_ = false;
};

} // namespace vod::backend
