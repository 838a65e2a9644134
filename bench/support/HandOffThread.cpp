/*
 * Runs posted tasks in order on one thread, which drains the queue before it obeys the stop flag.
 */
#include "bench/support/HandOffThread.h"

#include <utility>

namespace vod::bench {

HandOffThread::HandOffThread() : thread_([this] { run(); }) {}

HandOffThread::~HandOffThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void HandOffThread::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void HandOffThread::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return; // stopping, nothing left
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    // Unlocked while the task runs, so post() never waits on a task and a task may itself post.
    lock.unlock();
    task();
    // Frees the captures before the lock is taken again.
    task = nullptr;
    lock.lock();
  }
}

} // namespace vod::bench
