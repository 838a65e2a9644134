/*
 * Runs tasks, timers and descriptor callbacks on the thread that pumps the loop, with epoll as the
 * single place to wait. Shared maps and queues are guarded by one mutex; post() and stop() also
 * write to an eventfd so that a sleeping epoll_wait returns, and timers reach epoll through a
 * timerfd armed for the earliest deadline. Each pump handles ready descriptors first and queued
 * tasks last. Callbacks run with the mutex released, so they may call back into the loop, and an
 * exception that leaves one ends the process.
 */
#include "platform/threads/RunLoop.h"

#include "platform/text/Error.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/LogSink.h"
#include "platform/threads/RunLoopDCheck.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <deque>
#include <errno.h>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <unordered_map>

namespace vod {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// epoll keys of the loop's own fds; watcher ids count up from 1 and never reach these.
constexpr uint64_t kWakeKey = UINT64_MAX;
constexpr uint64_t kTimerKey = UINT64_MAX - 1;

// Shared by the timers and watchers of all loops. It starts at 1 because addWatcher() returns 0
// for failure.
std::atomic<uint64_t> nextId{1};
constexpr nanoseconds kPredicatePoll = std::chrono::milliseconds(10);
thread_local RunLoop* tlsCurrentLoop = nullptr;

// Restores the earlier pointer instead of clearing it, so a loop pumped from inside another loop's
// callback leaves current() correct afterwards.
class LoopScope {
 public:
  explicit LoopScope(RunLoop* loop) : previous_(tlsCurrentLoop) { tlsCurrentLoop = loop; }
  ~LoopScope() { tlsCurrentLoop = previous_; }
  LoopScope(const LoopScope&) = delete;
  LoopScope& operator=(const LoopScope&) = delete;

 private:
  RunLoop* previous_;
};

[[noreturn]] void fatalException(const std::string& what) {
  LogSink::write(LogSink::kErrorLevel, "Uncaught exception on run loop: " + what);
  std::abort();
}

// Logs what was thrown and aborts, so no exception unwinds through the pump and leaves a turn half
// done.
template <typename F> void runGuarded(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    fatalException(e.name() + ": " + e.reason());
  } catch (const std::exception& e) {
    fatalException(e.what());
  } catch (...) {
    fatalException("unknown exception");
  }
}

void logErrno(const char* what) {
  LogSink::write(LogSink::kErrorLevel, std::string("RunLoop: ") + what + " failed: " + strerror(errno));
}

uint32_t epollEvents(uint32_t events) {
  return ((events & RunLoop::kReadable) ? uint32_t{EPOLLIN} : 0u) |
         ((events & RunLoop::kWritable) ? uint32_t{EPOLLOUT} : 0u);
}

} // namespace

struct RunLoop::Impl {
  struct Timer {
    // Shared so that a callback stays alive while it runs, even if it cancels its own timer.
    std::shared_ptr<Task> callback;
    nanoseconds interval;
    SteadyClock::time_point deadline;
  };
  struct Watcher {
    int fd;
    uint32_t events;
    bool registered; // in the epoll set (not while paused with no events)
    std::shared_ptr<std::function<void(uint32_t)>> callback;
  };

  int epollFd = -1;
  int wakeFd = -1;
  int timerFd = -1;

  std::mutex mutex;
  std::deque<Task> tasks;
  std::unordered_map<TimerId, Timer> timers;
  // Sorted by deadline, then id, so begin() is the next timer to fire and equal deadlines fire in
  // order of creation.
  std::set<std::pair<SteadyClock::time_point, TimerId>> timerOrder; // pending deadlines
  std::unordered_map<WatcherId, Watcher> watchers;
  bool stopRequested = false;

  void wake() {
    uint64_t one = 1;
    ssize_t written = ::write(wakeFd, &one, sizeof one);
    (void)written; // EAGAIN: the counter is already non-zero, the loop will wake anyway
  }

  // REQUIRES: mutex held.
  void rearmTimerLocked() {
    // An empty set leaves the spec zero, which disarms the timerfd. Otherwise the deadline is
    // split: 2'500'000'000 ns becomes 2 s and 500'000'000 ns. It can be passed as an absolute time
    // because steady_clock counts on CLOCK_MONOTONIC here, the clock the timerfd was created with.
    itimerspec spec{};
    if (!timerOrder.empty()) {
      auto ns = timerOrder.begin()->first.time_since_epoch().count();
      if (ns <= 0) ns = 1; // zero would disarm
      spec.it_value.tv_sec = ns / 1'000'000'000;
      spec.it_value.tv_nsec = ns % 1'000'000'000;
    }
    if (timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) logErrno("timerfd_settime");
  }

  void fireDueTimers() {
    // Read once, so a repeating timer with a very short interval cannot hold the loop in this
    // pass; deadlines after this moment wait for the next expiry.
    const auto now = SteadyClock::now();
    for (;;) {
      TimerId id;
      std::shared_ptr<Task> callback;
      {
        std::lock_guard lock(mutex);
        if (timerOrder.empty() || timerOrder.begin()->first > now) break;
        id = timerOrder.begin()->second;
        // Out of the order set while its callback runs, so a nested pump cannot fire the same
        // timer again.
        timerOrder.erase(timerOrder.begin());
        auto it = timers.find(id);
        if (it == timers.end()) continue;
        callback = it->second.callback;
        // A one-shot timer is forgotten before its callback, so the lookup afterwards finds
        // nothing to reschedule.
        if (it->second.interval <= nanoseconds::zero()) timers.erase(it);
      }
      runGuarded([&] { (*callback)(); });
      std::lock_guard lock(mutex);
      auto it = timers.find(id);
      if (it != timers.end()) { // repeating and not cancelled by its callback
        auto after = SteadyClock::now();
        auto next = it->second.deadline + it->second.interval;
        // Counting from the old deadline avoids drift: deadline 100 ms, interval 20 ms, callback
        // done at 105 ms gives 120 ms. If it is done at 150 ms, 120 ms has passed, so the next is
        // 170 ms and the missed firings are skipped.
        if (next <= after) next = after + it->second.interval;
        it->second.deadline = next;
        timerOrder.emplace(next, id);
      }
    }
    std::lock_guard lock(mutex);
    rearmTimerLocked();
  }

  void dispatchWatcher(WatcherId id, uint32_t epollReady) {
    std::shared_ptr<std::function<void(uint32_t)>> callback;
    uint32_t ready = 0;
    {
      std::lock_guard lock(mutex);
      auto it = watchers.find(id);
      if (it == watchers.end()) return; // removed earlier in this turn
      // epoll reports errors and hangups without being asked. They are passed on as the events the
      // watcher wanted, so its owner learns of the failure from its next read or write.
      if (epollReady & (EPOLLERR | EPOLLHUP)) {
        ready = it->second.events;
      } else {
        if (epollReady & EPOLLIN) ready |= kReadable;
        if (epollReady & EPOLLOUT) ready |= kWritable;
        // An earlier callback in this turn may have narrowed the watcher's events after epoll
        // collected them.
        ready &= it->second.events;
      }
      if (ready == 0) return;
      // The copied pointer keeps the function alive if the callback removes its own watcher.
      callback = it->second.callback;
    }
    runGuarded([&] { (*callback)(ready); });
  }

  // Runs the tasks queued before this call; later ones wait for the next turn.
  void runTasks() {
    size_t count;
    {
      std::lock_guard lock(mutex);
      // Fixing the count keeps tasks that repost themselves from starving descriptors and timers.
      // With three queued and the first posting a fourth, three run now; the fourth makes the next
      // pumpOnce() poll without waiting.
      count = tasks.size();
    }
    for (size_t i = 0; i < count; ++i) {
      Task task;
      {
        std::lock_guard lock(mutex);
        if (tasks.empty()) return; // a nested pump ran them
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      runGuarded(task);
    }
  }

  // REQUIRES: mutex held.
  bool setEpollLocked(Watcher& watcher, WatcherId id, uint32_t events) {
    epoll_event ev{};
    ev.events = epollEvents(events);
    ev.data.u64 = id;
    // A paused watcher is taken out of the epoll set, because a registered descriptor still
    // reports errors and hangups with an empty mask and would wake the loop again and again. EBADF
    // and ENOENT are accepted since closing a descriptor can already have removed it.
    if (events == 0) {
      if (watcher.registered && epoll_ctl(epollFd, EPOLL_CTL_DEL, watcher.fd, nullptr) != 0 &&
          errno != EBADF && errno != ENOENT) {
        logErrno("epoll_ctl(DEL)");
      }
      watcher.registered = false;
    } else if (!watcher.registered) {
      if (epoll_ctl(epollFd, EPOLL_CTL_ADD, watcher.fd, &ev) != 0) {
        logErrno("epoll_ctl(ADD)");
        return false;
      }
      watcher.registered = true;
    } else if (epoll_ctl(epollFd, EPOLL_CTL_MOD, watcher.fd, &ev) != 0) {
      logErrno("epoll_ctl(MOD)");
      return false;
    }
    // Reached on success, so after a failed ADD or MOD the watcher keeps its previous events.
    watcher.events = events;
    return true;
  }
};

RunLoop::RunLoop() : impl_(std::make_unique<Impl>()) {
  impl_->epollFd = epoll_create1(EPOLL_CLOEXEC);
  // Non-blocking, so neither a write to a full counter nor a read of an empty one can stall a
  // thread.
  impl_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl_->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (impl_->epollFd < 0 || impl_->wakeFd < 0 || impl_->timerFd < 0) {
    logErrno("creating the loop's descriptors");
    std::abort();
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  epoll_ctl(impl_->epollFd, EPOLL_CTL_ADD, impl_->wakeFd, &ev);
  ev.data.u64 = kTimerKey;
  epoll_ctl(impl_->epollFd, EPOLL_CTL_ADD, impl_->timerFd, &ev);
}

RunLoop::~RunLoop() {
  ::close(impl_->timerFd);
  ::close(impl_->wakeFd);
  ::close(impl_->epollFd);
}

RunLoop& RunLoop::main() {
  static RunLoop* loop = new RunLoop; // never destroyed: queues may post to it during exit
  return *loop;
}

RunLoop& RunLoop::network() {
  static RunLoop* loop = [] {
    auto* created = new RunLoop; // never destroyed, like its thread
    std::thread([created] {
      pthread_setname_np(pthread_self(), "vod.network");
      // stop() ends a single run() call; the loop enters it again because this thread has to keep
      // serving.
      for (;;) created->run();
    }).detach();
    return created;
  }();
  return *loop;
}

RunLoop* RunLoop::current() {
  return tlsCurrentLoop;
}

void RunLoop::post(Task task) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->tasks.push_back(std::move(task));
  }
  impl_->wake();
}

RunLoop::TimerId RunLoop::addTimer(nanoseconds delay, Task callback, nanoseconds interval) {
  TimerId id = nextId++;
  // A negative delay counts as zero, which makes the timer due on the next turn.
  auto deadline = SteadyClock::now() + std::max(delay, nanoseconds::zero());
  std::lock_guard lock(impl_->mutex);
  impl_->timers.emplace(id, Impl::Timer{std::make_shared<Task>(std::move(callback)), interval, deadline});
  impl_->timerOrder.emplace(deadline, id);
  // Rearming matters just when the new timer became the earliest. With one due at 50 ms, adding
  // one at 80 ms leaves the timerfd as it is, while one at 20 ms moves it forward.
  if (impl_->timerOrder.begin()->second == id) impl_->rearmTimerLocked();
  return id;
}

void RunLoop::cancelTimer(TimerId id) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->timers.find(id);
  if (it == impl_->timers.end()) return;
  // The timerfd stays armed for the old deadline; that wake finds nothing due and rearms for the
  // next one. If the timer's callback is running, its entry is already out of this set, and
  // erasing it from the map below stops the rescheduling.
  impl_->timerOrder.erase({it->second.deadline, id});
  impl_->timers.erase(it);
}

RunLoop::WatcherId RunLoop::addWatcher(int fd, uint32_t events, std::function<void(uint32_t)> callback) {
  WatcherId id = nextId++;
  std::lock_guard lock(impl_->mutex);
  // Checked here because epoll cannot detect a duplicate while the first watcher is paused and out
  // of its set.
  for (const auto& [otherId, other] : impl_->watchers) {
    if (other.fd == fd) {
      LogSink::write(LogSink::kErrorLevel, "RunLoop: fd " + std::to_string(fd) + " already has a watcher");
      return 0;
    }
  }
  // Starts unregistered so that setEpollLocked() takes the ADD path, or skips epoll when no events
  // are asked for. An event arriving before the emplace is not lost, since dispatchWatcher() waits
  // for the mutex held here.
  Impl::Watcher watcher{fd, 0, false, std::make_shared<std::function<void(uint32_t)>>(std::move(callback))};
  if (!impl_->setEpollLocked(watcher, id, events & (kReadable | kWritable))) return 0;
  impl_->watchers.emplace(id, std::move(watcher));
  return id;
}

bool RunLoop::updateWatcher(WatcherId id, uint32_t events) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->watchers.find(id);
  if (it == impl_->watchers.end()) return false;
  return impl_->setEpollLocked(it->second, id, events & (kReadable | kWritable));
}

void RunLoop::removeWatcher(WatcherId id) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->watchers.find(id);
  if (it == impl_->watchers.end()) return;
  impl_->setEpollLocked(it->second, id, 0);
  impl_->watchers.erase(it);
}

void RunLoop::pumpOnce(nanoseconds timeout) {
  int timeoutMs = -1;
  {
    std::lock_guard lock(impl_->mutex);
    // Queued tasks turn the wait into a poll. Otherwise a negative timeout waits without limit,
    // and a positive one is rounded up: 300 us becomes 1 ms, since rounding down to 0 would spin
    // until the time had passed.
    if (!impl_->tasks.empty()) {
      timeoutMs = 0;
    } else if (timeout >= nanoseconds::zero()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
      timeoutMs = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
    }
  }
  epoll_event events[64];
  int n = epoll_wait(impl_->epollFd, events, 64, timeoutMs);
  if (n < 0 && errno != EINTR) logErrno("epoll_wait");
  // After an interrupted or failed wait n is -1, so this loop is skipped and queued tasks still
  // run.
  for (int i = 0; i < n; ++i) {
    uint64_t key = events[i].data.u64;
    uint64_t counter;
    if (key == kWakeKey) {
      // The read resets the counter; without it the level-triggered epoll would report the eventfd
      // on every turn. It comes before runTasks(), so a later post() makes the eventfd ready again
      // for the next wait.
      ssize_t r = ::read(impl_->wakeFd, &counter, sizeof counter);
      (void)r;
    } else if (key == kTimerKey) {
      ssize_t r = ::read(impl_->timerFd, &counter, sizeof counter);
      (void)r;
      impl_->fireDueTimers();
    } else {
      impl_->dispatchWatcher(key, events[i].events);
    }
  }
  impl_->runTasks();
}

void RunLoop::run() {
  LoopScope scope(this);
  for (;;) {
    {
      std::lock_guard lock(impl_->mutex);
      // The request is consumed here, before a turn begins. A stop() made before run() therefore
      // makes that run() return at once, and tasks still queued stay for a later pump.
      if (impl_->stopRequested) {
        impl_->stopRequested = false;
        return;
      }
    }
    pumpOnce(nanoseconds(-1));
  }
}

void RunLoop::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopRequested = true;
  }
  impl_->wake();
}

int RunLoop::descriptor() const {
  // An epoll descriptor can itself be polled and turns readable when something in its set is
  // ready, so another event loop can watch it and then call runOnce().
  return impl_->epollFd;
}

void RunLoop::runOnce() {
  LoopScope scope(this);
  pumpOnce(nanoseconds::zero());
}

RunLoop::Scope::Scope(RunLoop& loop) : previous_(tlsCurrentLoop) {
  tlsCurrentLoop = &loop;
}

RunLoop::Scope::~Scope() {
  tlsCurrentLoop = previous_;
}

bool RunLoop::runUntil(const std::function<bool()>& predicate, nanoseconds timeout) {
  LoopScope scope(this);
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so even a zero timeout checks the predicate once, and a change
    // made during the last pump still counts.
    if (predicate()) return true;
    auto left = deadline - SteadyClock::now();
    if (left <= nanoseconds::zero()) return false;
    // Wake now and then: the predicate may watch state that other threads change without
    // posting to this loop.
    pumpOnce(std::min<nanoseconds>(left, kPredicatePoll));
  }
}

#if defined(VOD_ENABLE_DCHECKS)
namespace detail {
void dcheckOnRunLoopFailed(const RunLoop& loop, const char* file, int line) {
  // Two loops are the same when their addresses match; the main loop gets its own wording in the
  // message.
  const char* expected = &loop == &RunLoop::main() ? "the main run loop" : "its own run loop";
  LogSink::write(LogSink::kErrorLevel, std::string("VOD_DCHECK_ON_RUN_LOOP failed at ") + file + ":" +
                                           std::to_string(line) + ": expected " + expected +
                                           ", running on \"" + DispatchQueue::currentLabel() + "\"");
  std::abort();
}
} // namespace detail
#endif

} // namespace vod
