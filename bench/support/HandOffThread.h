// A part of the round-trip baselines: a thread that runs the tasks handed to it one by one and
// sleeps on a condition variable between them, the plainest hop from one thread to another. A
// baseline that passes its raw call through as many of them as the client's design has hops shows
// what those hops cost on the same machine at the same moment, apart from the client's own work.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vod::bench {

// post() may be called from any thread; the tasks run in order on the object's own thread.
// Destroying it runs the tasks already posted, then joins the thread.
class HandOffThread {
 public:
  HandOffThread();
  ~HandOffThread();
  HandOffThread(const HandOffThread&) = delete;
  HandOffThread& operator=(const HandOffThread&) = delete;

  void post(std::function<void()> task);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_; // last: started once the members above exist
};

// Lets one thread wait until another says it is done; reusable with reset().
class DoneSignal {
 public:
  void signal() {
    std::lock_guard lock(mutex_);
    done_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return done_; });
  }
  void reset() {
    std::lock_guard lock(mutex_);
    done_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

} // namespace vod::bench
