/*
 * Starts queued operations on a serial dispatch queue and keeps at most maxConcurrent of them
 * counted as running. An operation moves from waiting to running in startNext(), and stays there
 * until markFinished() fires the observer that addOperation() installed, which frees the slot and
 * starts the next. The lists are guarded by the state's mutex, the flags by each operation's own
 * mutex.
 */
#include "platform/threads/OperationQueue.h"

#include "platform/threads/DispatchQueue.h"

#include <algorithm>
#include <deque>
#include <vector>

namespace vod {

void Operation::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
}

bool Operation::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool Operation::isExecuting() const {
  std::lock_guard lock(mutex_);
  return executing_;
}

bool Operation::isFinished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void Operation::markExecuting() {
  std::lock_guard lock(mutex_);
  // A late call after markFinished() must not turn a finished operation back into an executing
  // one.
  if (!finished_) executing_ = true;
}

bool Operation::markFinished() {
  std::function<void()> observer;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return false;
    finished_ = true;
    executing_ = false;
    // Moved out so that it runs after the unlock. The observer takes the queue state's mutex,
    // while startNext() holds that mutex and asks isFinished(), which takes this one; calling it
    // here would lock the two in opposite orders.
    observer = std::move(finishObserver_);
    finishObserver_ = nullptr;
  }
  if (observer) observer();
  return true;
}

void Operation::setFinishObserver(std::function<void()> observer) {
  std::lock_guard lock(mutex_);
  finishObserver_ = std::move(observer);
}

struct OperationQueue::State : std::enable_shared_from_this<OperationQueue::State> {
  std::shared_ptr<DispatchQueue> queue;
  mutable std::mutex mutex;
  std::deque<std::shared_ptr<Operation>> waiting;
  std::vector<std::shared_ptr<Operation>> running;
  size_t maxConcurrent = 1;

  // Starts waiting operations while fewer than maxConcurrent run.
  void startNext() {
    std::vector<std::shared_ptr<Operation>> starting;
    {
      std::lock_guard lock(mutex);
      // With a limit of 3, one running and five waiting, two are moved and three stay. The slot is
      // taken here, before start() runs, so a concurrent call cannot hand it out twice.
      while (running.size() < maxConcurrent && !waiting.empty()) {
        std::shared_ptr<Operation> next = std::move(waiting.front());
        waiting.pop_front();
        // Covers an operation that finished after addOperation() checked it but before it was
        // appended; its observer found it in neither list.
        if (next->isFinished()) continue;
        running.push_back(next);
        starting.push_back(std::move(next));
      }
    }
    for (auto& next : starting) {
      queue->async([next] {
        // It may have finished while this block was queued; finished() has then already released
        // its slot.
        if (!next->isFinished()) next->start();
      });
    }
  }

  void finished(const Operation* operation) {
    {
      std::lock_guard lock(mutex);
      auto run = std::find_if(running.begin(), running.end(),
                              [&](const std::shared_ptr<Operation>& o) { return o.get() == operation; });
      if (run != running.end()) {
        // Leaving the running list frees a slot, so startNext() follows once the lock is released.
        // Leaving the waiting list frees none, hence the early return below.
        running.erase(run);
      } else {
        auto it = std::find_if(waiting.begin(), waiting.end(),
                               [&](const std::shared_ptr<Operation>& o) { return o.get() == operation; });
        if (it != waiting.end()) waiting.erase(it);
        return;
      }
    }
    startNext();
  }
};

OperationQueue::OperationQueue(std::string name) : name_(std::move(name)), state_(std::make_shared<State>()) {
  state_->queue = DispatchQueue::serial(name_);
}

OperationQueue::~OperationQueue() {
  cancelAllOperations();
}

void OperationQueue::addOperation(std::shared_ptr<Operation> operation) {
  if (!operation) return;
  std::weak_ptr<State> weak = state_;
  const Operation* raw = operation.get();
  // The operation stores this observer, so it refers to the queue weakly and to itself by raw
  // pointer; a shared pointer to itself would keep it alive. The raw pointer is just compared, not
  // dereferenced.
  operation->setFinishObserver([weak, raw] {
    if (auto state = weak.lock()) state->finished(raw);
  });
  // Tested after the observer is installed: an operation that finished earlier is caught here, and
  // one that finishes later calls the observer.
  if (operation->isFinished()) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->waiting.push_back(std::move(operation));
  }
  state_->startNext();
}

void OperationQueue::cancelAllOperations() {
  // The waiting ones first: cancelling the running one may start the next.
  std::vector<std::shared_ptr<Operation>> all;
  {
    // Works on a copy because a subclass's cancel() may finish the operation at once, which
    // re-enters finished() and needs this mutex.
    std::lock_guard lock(state_->mutex);
    all.assign(state_->waiting.begin(), state_->waiting.end());
    all.insert(all.end(), state_->running.begin(), state_->running.end());
  }
  for (const auto& operation : all) operation->cancel();
}

size_t OperationQueue::operationCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size() + state_->running.size();
}

void OperationQueue::setMaxConcurrentOperationCount(size_t count) {
  {
    std::lock_guard lock(state_->mutex);
    // A limit of 0 would leave waiting operations stuck, so it becomes 1. Lowering the limit
    // leaves running operations alone; new starts wait until the count falls below it.
    state_->maxConcurrent = std::max<size_t>(count, 1);
  }
  state_->startNext();
}

size_t OperationQueue::maxConcurrentOperationCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->maxConcurrent;
}

} // namespace vod
