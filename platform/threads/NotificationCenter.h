// NotificationCenter: broadcast of named notifications inside the process.
//
// A notification has a name, a sender and user info. The sender is an identity only: a raw pointer
// that is compared, never dereferenced nor kept alive by the center (an observer that wants to use
// the sender must know by other means that it is alive). nullptr means "no sender".
//
// Observers choose a name (empty: every name), a sender (nullptr: any sender) and a queue: nullptr
// delivers synchronously on the posting thread, inside post(); a queue delivers with async on it.
// Observers are called in the order they were added.
//
// Thread safety: every member function may be called from any thread, also from inside an
// observer's callback (posting, adding and removing observers there never deadlocks). Once
// removeObserver returns, no delivery to that observer starts on the calling thread or on the
// observer's queue; a delivery already under way on another thread may still run.
#pragma once

#include "platform/text/Value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vod {

class DispatchQueue;
class RunLoop;

struct Notification {
  std::string name;
  const void* sender = nullptr;
  Dictionary userInfo;
};

class NotificationCenter {
 public:
  using Token = uint64_t; // 0 is never a valid token
  using Block = std::function<void(const Notification&)>;

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // The process-wide center.
  static NotificationCenter& defaultCenter();

  // Registers `block` for notifications matching `name` and `sender` (see above). Returns the token
  // that removes it.
  Token addObserver(std::string name, const void* sender, std::shared_ptr<DispatchQueue> queue, Block block);
  // Removes an observer; unknown tokens are ignored.
  void removeObserver(Token token);

  // Delivers a notification to every matching observer.
  void post(std::string name, const void* sender = nullptr, Dictionary userInfo = {});
  void post(const Notification& notification);

 private:
  struct Observer;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Observer>> observers_;
  Token nextToken_ = 1;
};

// A coalescing post queue in front of a center: notifications enqueued now are posted together on
// the next turn of a run loop (the main run loop by default), and a notification matching one
// already waiting (by name and/or sender) is dropped.
//
// Thread safety: enqueue may be called from any thread. The queue may be destroyed with
// notifications waiting; they are then dropped.
class NotificationQueue {
 public:
  // Coalescing bits.
  static constexpr uint32_t kCoalesceNone = 0;
  static constexpr uint32_t kCoalesceOnName = 1;
  static constexpr uint32_t kCoalesceOnSender = 2;

  // REQUIRES: `center` and `loop` outlive the queue's waiting notifications.
  explicit NotificationQueue(NotificationCenter& center = NotificationCenter::defaultCenter());
  NotificationQueue(NotificationCenter& center, RunLoop& loop);
  ~NotificationQueue();
  NotificationQueue(const NotificationQueue&) = delete;
  NotificationQueue& operator=(const NotificationQueue&) = delete;

  // The process-wide queue in front of the default center.
  static NotificationQueue& defaultQueue();

  // Queues `notification` for the next turn of the run loop, unless a waiting one matches it under
  // `coalesce` (kCoalesceNone never matches; with both bits, name and sender must both match).
  void enqueue(Notification notification, uint32_t coalesce = kCoalesceOnName | kCoalesceOnSender);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

} // namespace vod
