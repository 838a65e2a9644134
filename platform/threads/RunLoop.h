// RunLoop: an event loop over epoll for one thread.
//
// A loop runs posted tasks, timers and file-descriptor watchers, one callback at a time, on the
// thread that runs it (run() or runUntil()). Posted tasks run in post order; timers in deadline
// order (equal deadlines in creation order). Callbacks may post, add or cancel timers and watchers,
// and may pump the same loop again (nested runUntil).
//
// Three process-wide loops exist:
//  - RunLoop::main(): pumped by the app or a test (run() / runUntil()); the main DispatchQueue
//    posts into it. REQUIRES: pumped by one thread at a time, in practice the process's first thread.
//  - RunLoop::network(): runs for the whole process on its own thread, started on first use; sockets
//    and the websocket client live on it.
//  - any loop a component creates itself.
//
// A callback that lets an exception escape is logged through LogSink and aborts the process.
//
// Thread safety: post, addTimer, cancelTimer, addWatcher, updateWatcher, removeWatcher and stop may
// be called from any thread. run and runUntil are called on the loop's thread only, by one thread at
// a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace vod {

class RunLoop {
 public:
  using Task = std::function<void()>;
  using TimerId = uint64_t;   // 0 is never a valid id
  using WatcherId = uint64_t; // 0 is never a valid id

  // Watcher event bits.
  static constexpr uint32_t kReadable = 1;
  static constexpr uint32_t kWritable = 2;

  RunLoop();
  // REQUIRES: the loop is not running.
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  static RunLoop& main();
  // The process-wide network loop, running on its own thread (started by the first call).
  static RunLoop& network();
  // The loop the calling thread is running right now (innermost), or nullptr.
  static RunLoop* current();
  bool isCurrent() const { return current() == this; }

  // Queues `task` to run on the loop's thread.
  void post(Task task);

  // Calls `callback` on the loop's thread once `delay` has passed, then every `interval` if
  // interval > 0 (a late repeating timer skips missed ticks). Returns the timer's id.
  TimerId addTimer(std::chrono::nanoseconds delay, Task callback,
                   std::chrono::nanoseconds interval = std::chrono::nanoseconds::zero());
  // Cancels a timer; unknown or finished ids are ignored. Called on the loop's thread, the callback
  // is not called again after this returns (from another thread, a call already running may finish).
  void cancelTimer(TimerId id);

  // Watches `fd` (level-triggered) for the events in `events` (kReadable | kWritable) and calls
  // `callback(ready)` on the loop's thread, `ready` being the subset of the watched events that are
  // ready. An error or hang-up on the fd is reported as all watched events being ready, so that the
  // owner's next read or write sees it. One watcher per fd. The fd must stay open until the watcher
  // is removed. Returns 0 (and logs) when the fd cannot be watched.
  WatcherId addWatcher(int fd, uint32_t events, std::function<void(uint32_t ready)> callback);
  // Changes the watched events; 0 pauses the watcher. Returns false for an unknown id.
  bool updateWatcher(WatcherId id, uint32_t events);
  // Stops watching. Called on the loop's thread, the callback is not called again after this
  // returns (from another thread, a call already running may finish). Unknown ids are ignored.
  void removeWatcher(WatcherId id);

  // Runs the loop until stop() is called. (The network loop restarts itself: stopping it has no
  // lasting effect.)
  void run();
  // Makes the innermost run() return after its current turn (at once when it is waiting).
  // A stop() while the loop is not in run() makes the next run() return at once.
  void stop();
  // Pumps the loop until `predicate` returns true or `timeout` passes. The predicate is checked on
  // the loop's thread before waiting, after each turn and at least every 10 ms, so it may watch state
  // that other threads change. Returns the predicate's last result. stop() does not end it.
  bool runUntil(const std::function<bool()>& predicate, std::chrono::nanoseconds timeout);

  // Driving the loop from a host event loop on the loop's thread (a GUI toolkit's), with no second
  // thread: the host watches descriptor() and calls runOnce() whenever it turns readable.
  //
  // The loop's epoll descriptor. It is readable whenever the loop has work: a posted task, a due
  // timer or a ready watcher. It lives as long as the loop; the host only watches it.
  int descriptor() const;
  // One turn that never waits: runs the due timers and ready watchers and the tasks posted before
  // the call, then returns. Work posted meanwhile leaves descriptor() readable for the next turn.
  // REQUIRES: the loop's thread, as for run().
  void runOnce();

  // While a Scope lives, the calling thread counts as running `loop` (current() returns it; for
  // the main loop, the thread is on the main queue), so that a host's event handlers between
  // runOnce() turns may touch what lives on the loop. Scopes nest with run() and runUntil().
  // REQUIRES: destroyed on the thread that made it, innermost first.
  class Scope {
   public:
    explicit Scope(RunLoop& loop);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    RunLoop* previous_;
  };

 private:
  struct Impl;
  // One turn: waits up to `timeout` (negative: forever) for something to do, then does it.
  void pumpOnce(std::chrono::nanoseconds timeout);
  std::unique_ptr<Impl> impl_;
};

} // namespace vod
