// DispatchQueue: the one way work crosses threads.
//
// Three kinds of queue:
//  - serial queues (DispatchQueue::serial): run their tasks one at a time, in the order they were
//    submitted. They own no thread: when a serial queue has work it borrows a thread of the shared
//    worker pool (or runs on its target queue, see setTarget), so thousands of idle queues cost
//    nothing.
//  - the global queues (DispatchQueue::global(priority)): concurrent; tasks start in submission
//    order on pool threads, higher priorities first, and may run at the same time.
//  - the main queue (DispatchQueue::main()): serial; its tasks run on the thread that pumps the main
//    run loop (RunLoop::main().run() / runUntil()), and only while it is pumped. Main-queue tasks do
//    not run re-entrantly: a main-queue task that pumps the main run loop does not see later
//    main-queue tasks until it returns.
//
// A task that lets an exception escape is a bug: the exception is logged through LogSink with the
// queue's label and what(), then the process aborts.
//
// Thread safety: every member function may be called from any thread. Queues live as long as any
// std::shared_ptr to them, or as long as they have work queued or running.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vod {

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  enum class Priority { High = 0, Default = 1, Low = 2, Background = 3 };
  using Task = std::function<void()>;

  // A new serial queue. `label` names it in logs ("com.example.database"). With a target, the
  // queue's tasks run on the target (see setTarget).
  static std::shared_ptr<DispatchQueue> serial(std::string label,
                                               std::shared_ptr<DispatchQueue> target = nullptr);
  // The process-wide concurrent queue of a priority.
  static std::shared_ptr<DispatchQueue> global(Priority priority = Priority::Default);
  // The main queue, drained by the main run loop.
  static std::shared_ptr<DispatchQueue> main();

  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;
  ~DispatchQueue();

  // Queues `task` and returns at once. REQUIRES: task is not empty.
  void async(Task task);

  // Runs `task` on the queue and returns when it has finished, as if queued with async.
  // - Called on this queue (isCurrent()), or on a global queue: runs `task` inline at once.
  // - Called while the caller already occupies a serial queue that this queue targets (directly or
  //   through other targets), so that this queue cannot run anywhere else: the caller runs this
  //   queue's earlier tasks and then `task` inline, in order (if this queue is suspended, only
  //   `task` runs). This is what keeps sync on a queue sharing the caller's target from deadlocking.
  // - Otherwise the caller blocks until the queue has run `task`. Blocking on a queue that is waiting
  //   for the caller (A.sync from B while B.sync from A), or on the main queue from a thread that
  //   should pump the main run loop, deadlocks.
  void sync(const Task& task);

  // Queues `task` after at least `delay` (monotonic time). Tasks given the same deadline are queued
  // in call order. The queue is kept alive until then.
  void after(std::chrono::nanoseconds delay, Task task);

  // Makes this serial queue run its tasks on `target`: as tasks of `target`, one batch at a time, so
  // queues sharing a serial target are serialised against each other and against the target's own
  // tasks. nullptr goes back to the worker pool. A target that would form a cycle is refused (logged).
  // No effect on global queues and the main queue.
  // REQUIRES: the queue is idle or suspended (set the target before first use).
  void setTarget(std::shared_ptr<DispatchQueue> target);

  // Suspension is counted: the queue starts no new task while suspend() calls outnumber resume()
  // calls; a running task finishes. An extra resume() is logged and ignored. No effect on global queues.
  void suspend();
  void resume();

  // True while the calling thread runs a task of this queue, or of a queue that targets it. For the
  // main queue, also true on the thread that is pumping the main run loop.
  bool isCurrent() const;

  const std::string& label() const { return label_; }

  // Label of the innermost queue the calling thread is running a task of; "main" on the thread that
  // pumps the main run loop outside main-queue tasks; "" elsewhere.
  static std::string currentLabel();

 private:
  enum class Kind { Serial, Main, Global };
  struct Private {};

 public:
  DispatchQueue(Private, Kind kind, std::string label, Priority priority);

 private:
  bool scheduleLocked();
  void postDrain();
  void drain();
  void enqueue(Task task);
  bool targetHeldByCaller() const;
  void runInlineAfterPending(const Task& task);

  const Kind kind_;
  const std::string label_;
  const Priority priority_;

  mutable std::mutex mutex_;
  std::deque<Task> tasks_;
  std::shared_ptr<DispatchQueue> target_;
  int suspendCount_ = 0;
  bool scheduled_ = false; // a drain is posted to the executor or running
  bool draining_ = false;  // some thread is running one of this queue's tasks
};

namespace detail {
[[noreturn]] void dcheckOnQueueFailed(const DispatchQueue* queue, const char* file, int line);
inline const DispatchQueue* dcheckQueue(const DispatchQueue* queue) {
  return queue;
}
inline const DispatchQueue* dcheckQueue(const std::shared_ptr<DispatchQueue>& queue) {
  return queue.get();
}
} // namespace detail

} // namespace vod

// VOD_DCHECK_ON_QUEUE(queue): logs and aborts unless the caller runs on `queue` (a pointer or
// shared_ptr to a DispatchQueue). On when VOD_ENABLE_DCHECKS is defined: the build option VOD_DCHECKS
// defines it for vod_platform and everything that links it, in every build but a release one.
#if defined(VOD_ENABLE_DCHECKS)
#define VOD_DCHECK_ON_QUEUE(queue)                                                                           \
  do {                                                                                                       \
    const ::vod::DispatchQueue* vod_dcheck_queue_ = ::vod::detail::dcheckQueue(queue);                       \
    if (!vod_dcheck_queue_ || !vod_dcheck_queue_->isCurrent())                                               \
      ::vod::detail::dcheckOnQueueFailed(vod_dcheck_queue_, __FILE__, __LINE__);                             \
  } while (0)
#else
#define VOD_DCHECK_ON_QUEUE(queue)                                                                           \
  do {                                                                                                       \
  } while (0)
#endif
