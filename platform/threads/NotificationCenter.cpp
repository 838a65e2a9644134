/*
 * Matches posted notifications against registered observers and runs their blocks, either inside
 * post() or through async on the observer's queue. The center's mutex guards just the observer
 * list and the token counter; blocks run after it is released, on a snapshot of the matches. The
 * coalescing queue sits in front: it collects notifications under its own mutex and hands them to
 * the center in one task on a run loop.
 */
#include "platform/threads/NotificationCenter.h"

#include "platform/threads/DispatchQueue.h"
#include "platform/threads/RunLoop.h"

#include <algorithm>
#include <atomic>

namespace vod {

struct NotificationCenter::Observer {
  Token token;
  std::string name;
  const void* sender;
  std::shared_ptr<DispatchQueue> queue;
  Block block;
  // Atomic because deliveries read it without the center's mutex: a snapshot taken by post() or a
  // block already queued can outlive the observer's place in the list.
  std::atomic<bool> removed{false};

  bool matches(const Notification& n) const {
    return (name.empty() || name == n.name) && (sender == nullptr || sender == n.sender);
  }
};

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* center = new NotificationCenter; // never destroyed
  return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, const void* sender,
                                                          std::shared_ptr<DispatchQueue> queue, Block block) {
  auto observer = std::make_shared<Observer>();
  observer->name = std::move(name);
  observer->sender = sender;
  observer->queue = std::move(queue);
  observer->block = std::move(block);
  std::lock_guard lock(mutex_);
  // Taking the token and appending under one lock keeps the list in token order, which is also
  // delivery order.
  observer->token = nextToken_++;
  observers_.push_back(observer);
  return observer->token;
}

void NotificationCenter::removeObserver(Token token) {
  std::shared_ptr<Observer> removed; // released outside the lock: its block may own anything
  {
    std::lock_guard lock(mutex_);
    auto it =
        std::find_if(observers_.begin(), observers_.end(), [&](const auto& o) { return o->token == token; });
    if (it == observers_.end()) return;
    removed = std::move(*it);
    // Erasing alone would not stop a post() that has already copied this observer into its
    // snapshot; the flag does.
    removed->removed = true;
    observers_.erase(it);
  }
}

void NotificationCenter::post(std::string name, const void* sender, Dictionary userInfo) {
  post(Notification{std::move(name), sender, std::move(userInfo)});
}

void NotificationCenter::post(const Notification& notification) {
  // Blocks must run unlocked because they may add, remove or post. An observer added by one of
  // them is not in this snapshot and misses the current notification.
  std::vector<std::shared_ptr<Observer>> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& observer : observers_) {
      if (observer->matches(notification)) matching.push_back(observer);
    }
  }
  if (matching.empty()) return;
  std::shared_ptr<const Notification> shared;
  for (const auto& observer : matching) {
    if (!observer->queue) {
      if (!observer->removed) observer->block(notification);
      continue;
    }
    // Queued blocks run after the caller's reference may be gone, so they share one heap copy,
    // made when the first observer with a queue is reached.
    if (!shared) shared = std::make_shared<const Notification>(notification);
    observer->queue->async([observer, shared] {
      // Checked again here because the observer may be removed between async and the block's turn.
      if (!observer->removed) observer->block(*shared);
    });
  }
}

struct NotificationQueue::State {
  NotificationCenter* center;
  RunLoop* loop;
  std::mutex mutex;
  std::vector<std::pair<Notification, uint32_t>> waiting;

  // The mask of the incoming notification decides; the masks stored with waiting ones are not
  // consulted. With ("a", s1) waiting, ("a", s2) is dropped under kCoalesceOnName but kept when
  // both bits are set.
  bool coalescesLocked(const Notification& n, uint32_t coalesce) const {
    if (coalesce == kCoalesceNone) return false;
    return std::any_of(waiting.begin(), waiting.end(), [&](const auto& entry) {
      const Notification& w = entry.first;
      if ((coalesce & kCoalesceOnName) && w.name != n.name) return false;
      if ((coalesce & kCoalesceOnSender) && w.sender != n.sender) return false;
      return true;
    });
  }
};

NotificationQueue::NotificationQueue(NotificationCenter& center)
    : NotificationQueue(center, RunLoop::main()) {}

NotificationQueue::NotificationQueue(NotificationCenter& center, RunLoop& loop)
    : state_(std::make_shared<State>()) {
  state_->center = &center;
  state_->loop = &loop;
}

NotificationQueue::~NotificationQueue() = default;

NotificationQueue& NotificationQueue::defaultQueue() {
  static NotificationQueue* queue = new NotificationQueue; // never destroyed
  return *queue;
}

void NotificationQueue::enqueue(Notification notification, uint32_t coalesce) {
  bool first;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->coalescesLocked(notification, coalesce)) return;
    first = state_->waiting.empty();
    state_->waiting.emplace_back(std::move(notification), coalesce);
  }
  if (!first) return; // a flush is already posted
  // The task holds the state weakly, so destroying the queue before the flush drops what was
  // waiting.
  std::weak_ptr<State> weak = state_;
  state_->loop->post([weak] {
    auto state = weak.lock();
    if (!state) return;
    std::vector<std::pair<Notification, uint32_t>> waiting;
    {
      std::lock_guard lock(state->mutex);
      // Emptying the list under the lock makes the next enqueue() see itself as first and post a
      // new flush. Observers called below may therefore enqueue again without deadlock or loss.
      waiting.swap(state->waiting);
    }
    for (const auto& entry : waiting) state->center->post(entry.first);
  });
}

} // namespace vod
