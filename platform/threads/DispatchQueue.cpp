#include "platform/threads/DispatchQueue.h"

#include "platform/text/Error.h"
#include "platform/threads/LogSink.h"
#include "platform/threads/RunLoop.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <pthread.h>
#include <thread>
#include <utility>
#include <vector>

namespace vod {
namespace {

using Task = DispatchQueue::Task;

// Queues whose tasks the calling thread is running, outermost first.
thread_local std::vector<const DispatchQueue*> tlsQueueStack;

class QueueScope {
 public:
  explicit QueueScope(const DispatchQueue* queue) { tlsQueueStack.push_back(queue); }
  ~QueueScope() { tlsQueueStack.pop_back(); }
  QueueScope(const QueueScope&) = delete;
  QueueScope& operator=(const QueueScope&) = delete;
};

[[noreturn]] void fatalException(const std::string& label, const std::string& what) {
  LogSink::write(LogSink::kErrorLevel, "Uncaught exception on queue \"" + label + "\": " + what);
  std::abort();
}

void runGuarded(const Task& task, const std::string& label) {
  try {
    task();
  } catch (const Exception& e) {
    fatalException(label, e.name() + ": " + e.reason());
  } catch (const std::exception& e) {
    fatalException(label, e.what());
  } catch (...) {
    fatalException(label, "unknown exception");
  }
}

void nameThread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

// The threads every serial and global queue borrows. Grows while all its threads are busy (a task
// blocked in sync counts as busy, so blocking never starves the pool), shrinks back when idle.
//
// A task posted while a thread is idle is handed to that thread alone (the one that went idle last,
// whose caches are warmest) and wakes only it, after the lock is released: one wake-up per hop.
// Tasks wait in the ready lists only while every thread is busy, so a thread that goes idle finds
// the lists empty.
class WorkerPool {
 public:
  static WorkerPool& shared() {
    static WorkerPool* pool = new WorkerPool; // never destroyed: workers may outlive main()
    return *pool;
  }

  void post(DispatchQueue::Priority priority, Task task) {
    std::unique_lock lock(mutex_);
    if (!idle_.empty()) {
      std::shared_ptr<Worker> worker = std::move(idle_.back());
      idle_.pop_back();
      worker->task = std::move(task);
      lock.unlock();
      worker->cv.notify_one();
      return;
    }
    ready_[static_cast<size_t>(priority)].push_back(std::move(task));
    if (threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    }
  }

 private:
  static constexpr int kMaxThreads = 64;
  static constexpr auto kIdleExit = std::chrono::seconds(10);

  struct Worker {
    std::condition_variable cv;
    Task task; // handed over by post() while the worker is idle
  };

  WorkerPool() : minThreads_(std::max(2, static_cast<int>(std::thread::hardware_concurrency()))) {}

  void work() {
    nameThread("vod.worker");
    auto self = std::make_shared<Worker>();
    std::unique_lock lock(mutex_);
    for (;;) {
      Task task = std::move(self->task);
      self->task = nullptr;
      if (!task) {
        auto it = std::find_if(ready_.begin(), ready_.end(), [](const auto& q) { return !q.empty(); });
        if (it != ready_.end()) {
          task = std::move(it->front());
          it->pop_front();
        }
      }
      if (task) {
        lock.unlock();
        task();
        task = nullptr; // destroy captures before taking the lock again
        lock.lock();
        continue;
      }
      idle_.push_back(self);
      while (!self->cv.wait_for(lock, kIdleExit, [&] { return self->task != nullptr; })) {
        if (threads_ > minThreads_) { // idle too long: leave, unless only the minimum is left
          idle_.erase(std::find(idle_.begin(), idle_.end(), self));
          --threads_;
          return;
        }
      }
    }
  }

  std::mutex mutex_;
  std::array<std::deque<Task>, 4> ready_;
  std::vector<std::shared_ptr<Worker>> idle_; // the idle workers, the last to go idle at the back
  int threads_ = 0;
  const int minThreads_;
};

// Runs DispatchQueue::after: one thread that sleeps until the earliest deadline.
class DelayedTasks {
 public:
  static DelayedTasks& shared() {
    static DelayedTasks* delayed = new DelayedTasks; // never destroyed, like its thread
    return *delayed;
  }

  void add(std::chrono::steady_clock::time_point deadline, std::shared_ptr<DispatchQueue> queue, Task task) {
    std::lock_guard lock(mutex_);
    entries_.emplace(deadline, Entry{std::move(queue), std::move(task)}); // after equal keys
    if (!started_) {
      started_ = true;
      std::thread([this] { work(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    std::shared_ptr<DispatchQueue> queue;
    Task task;
  };

  void work() {
    nameThread("vod.after");
    std::unique_lock lock(mutex_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto now = std::chrono::steady_clock::now();
      if (entries_.begin()->first > now) {
        cv_.wait_until(lock, entries_.begin()->first);
        continue;
      }
      std::vector<Entry> due;
      while (!entries_.empty() && entries_.begin()->first <= now) {
        due.push_back(std::move(entries_.begin()->second));
        entries_.erase(entries_.begin());
      }
      lock.unlock();
      for (Entry& entry : due) entry.queue->async(std::move(entry.task));
      due.clear();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, Entry> entries_;
  bool started_ = false;
};

// A drain gives other work on the same thread or target a turn after this many tasks.
constexpr int kDrainBatch = 64;

const char* priorityLabel(DispatchQueue::Priority priority) {
  switch (priority) {
  case DispatchQueue::Priority::High:
    return "vod.global.high";
  case DispatchQueue::Priority::Default:
    return "vod.global.default";
  case DispatchQueue::Priority::Low:
    return "vod.global.low";
  case DispatchQueue::Priority::Background:
    return "vod.global.background";
  }
  return "vod.global";
}

} // namespace

DispatchQueue::DispatchQueue(Private, Kind kind, std::string label, Priority priority)
    : kind_(kind), label_(std::move(label)), priority_(priority) {}

DispatchQueue::~DispatchQueue() = default;

std::shared_ptr<DispatchQueue> DispatchQueue::serial(std::string label,
                                                     std::shared_ptr<DispatchQueue> target) {
  auto queue = std::make_shared<DispatchQueue>(Private{}, Kind::Serial, std::move(label), Priority::Default);
  if (target) queue->setTarget(std::move(target));
  return queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::global(Priority priority) {
  static auto* queues = new std::array<std::shared_ptr<DispatchQueue>, 4>{
      std::make_shared<DispatchQueue>(Private{}, Kind::Global, priorityLabel(Priority::High), Priority::High),
      std::make_shared<DispatchQueue>(Private{}, Kind::Global, priorityLabel(Priority::Default),
                                      Priority::Default),
      std::make_shared<DispatchQueue>(Private{}, Kind::Global, priorityLabel(Priority::Low), Priority::Low),
      std::make_shared<DispatchQueue>(Private{}, Kind::Global, priorityLabel(Priority::Background),
                                      Priority::Background)};
  return (*queues)[static_cast<size_t>(priority)];
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
  static auto* queue = new std::shared_ptr<DispatchQueue>(
      std::make_shared<DispatchQueue>(Private{}, Kind::Main, "main", Priority::High));
  return *queue;
}

void DispatchQueue::async(Task task) {
  enqueue(std::move(task));
}

void DispatchQueue::enqueue(Task task) {
  if (kind_ == Kind::Global) {
    WorkerPool::shared().post(priority_, [this, task = std::move(task)] {
      QueueScope scope(this);
      runGuarded(task, label_);
    });
    return;
  }
  bool post;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    post = scheduleLocked();
  }
  if (post) postDrain();
}

// Decides whether a drain must be posted; the caller posts it after unlocking.
bool DispatchQueue::scheduleLocked() {
  if (scheduled_ || draining_ || suspendCount_ > 0 || tasks_.empty()) return false;
  scheduled_ = true;
  return true;
}

void DispatchQueue::postDrain() {
  std::shared_ptr<DispatchQueue> target;
  {
    std::lock_guard lock(mutex_);
    target = target_;
  }
  auto self = shared_from_this();
  Task drainTask = [self] { self->drain(); };
  if (target) {
    target->enqueue(std::move(drainTask));
  } else if (kind_ == Kind::Main) {
    RunLoop::main().post(std::move(drainTask));
  } else {
    WorkerPool::shared().post(priority_, std::move(drainTask));
  }
}

void DispatchQueue::drain() {
  QueueScope scope(this);
  for (int ran = 0;; ++ran) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (draining_ || suspendCount_ > 0 || tasks_.empty()) {
        scheduled_ = false;
        return;
      }
      if (ran == kDrainBatch) break; // still scheduled_: repost below
      task = std::move(tasks_.front());
      tasks_.pop_front();
      draining_ = true;
    }
    runGuarded(task, label_);
    task = nullptr;
    std::lock_guard lock(mutex_);
    draining_ = false;
  }
  postDrain();
}

void DispatchQueue::sync(const Task& task) {
  if (kind_ == Kind::Global) {
    QueueScope scope(this);
    runGuarded(task, label_);
    return;
  }
  if (isCurrent()) {
    runGuarded(task, label_);
    return;
  }
  if (targetHeldByCaller()) {
    runInlineAfterPending(task);
    return;
  }
  // A serial queue of its own (no target) with nothing queued, running or scheduled is taken by
  // the caller, who runs the task on its own thread holding the queue as a drain would: no hand-off
  // and no wake-up. Tasks queued meanwhile are scheduled when it is released.
  bool idle = false;
  if (kind_ == Kind::Serial) {
    std::lock_guard lock(mutex_);
    idle = !target_ && !scheduled_ && !draining_ && suspendCount_ == 0 && tasks_.empty();
    if (idle) draining_ = true;
  }
  if (idle) {
    {
      QueueScope scope(this);
      runGuarded(task, label_);
    }
    bool post;
    {
      std::lock_guard lock(mutex_);
      draining_ = false;
      post = scheduleLocked();
    }
    if (post) postDrain();
    return;
  }
  std::mutex doneMutex;
  std::condition_variable doneCv;
  bool done = false;
  enqueue([&] {
    task(); // an exception escaping here aborts in drain()
    std::lock_guard lock(doneMutex);
    done = true;
    doneCv.notify_all();
  });
  std::unique_lock lock(doneMutex);
  doneCv.wait(lock, [&] { return done; });
}

// True when the caller occupies a serial queue on this queue's target chain: this queue's drain
// could then only run on the caller's thread, after the caller returns.
bool DispatchQueue::targetHeldByCaller() const {
  std::shared_ptr<DispatchQueue> next;
  {
    std::lock_guard lock(mutex_);
    next = target_;
  }
  while (next && next->kind_ != Kind::Global) {
    if (next->isCurrent()) return true;
    std::lock_guard lock(next->mutex_);
    auto up = next->target_;
    next = std::move(up);
  }
  return false;
}

void DispatchQueue::runInlineAfterPending(const Task& task) {
  QueueScope scope(this);
  {
    std::lock_guard lock(mutex_);
    draining_ = true; // no drain can be running: it would need the target the caller holds
  }
  for (;;) {
    Task earlier;
    {
      std::lock_guard lock(mutex_);
      if (suspendCount_ > 0 || tasks_.empty()) break;
      earlier = std::move(tasks_.front());
      tasks_.pop_front();
    }
    runGuarded(earlier, label_);
  }
  runGuarded(task, label_);
  bool post;
  {
    std::lock_guard lock(mutex_);
    draining_ = false;
    post = scheduleLocked();
  }
  if (post) postDrain();
}

void DispatchQueue::after(std::chrono::nanoseconds delay, Task task) {
  auto deadline = std::chrono::steady_clock::now() + std::max(delay, std::chrono::nanoseconds::zero());
  DelayedTasks::shared().add(deadline, shared_from_this(), std::move(task));
}

void DispatchQueue::setTarget(std::shared_ptr<DispatchQueue> target) {
  if (kind_ != Kind::Serial) return;
  for (auto up = target; up;) {
    if (up.get() == this) {
      LogSink::write(LogSink::kErrorLevel, "Refusing a target queue cycle for queue \"" + label_ + "\"");
      return;
    }
    std::lock_guard lock(up->mutex_);
    auto next = up->target_;
    up = std::move(next);
  }
  std::lock_guard lock(mutex_);
  target_ = std::move(target);
}

void DispatchQueue::suspend() {
  if (kind_ == Kind::Global) return;
  std::lock_guard lock(mutex_);
  ++suspendCount_;
}

void DispatchQueue::resume() {
  if (kind_ == Kind::Global) return;
  bool post;
  bool unbalanced = false;
  {
    std::lock_guard lock(mutex_);
    if (suspendCount_ == 0) {
      unbalanced = true;
      post = false;
    } else {
      --suspendCount_;
      post = scheduleLocked();
    }
  }
  if (unbalanced)
    LogSink::write(LogSink::kErrorLevel, "Unbalanced resume of queue \"" + label_ + "\" ignored");
  if (post) postDrain();
}

bool DispatchQueue::isCurrent() const {
  if (std::find(tlsQueueStack.begin(), tlsQueueStack.end(), this) != tlsQueueStack.end()) return true;
  if (kind_ == Kind::Main) {
    RunLoop* loop = RunLoop::current();
    return loop != nullptr && loop == &RunLoop::main();
  }
  return false;
}

std::string DispatchQueue::currentLabel() {
  if (!tlsQueueStack.empty()) return tlsQueueStack.back()->label();
  RunLoop* loop = RunLoop::current();
  if (loop != nullptr && loop == &RunLoop::main()) return main()->label();
  return "";
}

namespace detail {
void dcheckOnQueueFailed(const DispatchQueue* queue, const char* file, int line) {
  std::string expected = queue ? queue->label() : "(null)";
  LogSink::write(LogSink::kErrorLevel, std::string("VOD_DCHECK_ON_QUEUE failed at ") + file + ":" +
                                           std::to_string(line) + ": expected queue \"" + expected +
                                           "\", running on \"" + DispatchQueue::currentLabel() + "\"");
  std::abort();
}
} // namespace detail

} // namespace vod
