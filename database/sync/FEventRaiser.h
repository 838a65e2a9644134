// FEventRaiser: delivers events and completion blocks on the database's callback queue (the main
// queue unless the configuration names another). Each event fires through its registration, which
// logs on the calling (worker) queue and submits the observer's block to the callback queue; blocks
// are submitted in the order given, so a serial callback queue runs them in that order.
//
// Immutable once made; every member may be called from any thread (submitting to a DispatchQueue is
// thread-safe), though the repo calls it from the database worker queue.
#pragma once

#include "database/sync/FEvent.h"

#include <functional>
#include <memory>
#include <vector>

namespace vod {

class DispatchQueue;

class FEventRaiser {
 public:
  // REQUIRES: `queue` is not null.
  explicit FEventRaiser(std::shared_ptr<DispatchQueue> queue);
  FEventRaiser() = delete;

  const std::shared_ptr<DispatchQueue>& queue() const { return queue_; }

  // Fires each event on the queue, in list order.
  void raiseEvents(const FEventList& events) const;
  // Submits `callback` to the queue asynchronously.
  void raiseCallback(std::function<void()> callback) const;
  // Submits each callback to the queue asynchronously, in list order.
  void raiseCallbacks(const std::vector<std::function<void()>>& callbacks) const;
  static void raiseCallbacks(const std::vector<std::function<void()>>& callbacks,
                             const std::shared_ptr<DispatchQueue>& queue);

 private:
  std::shared_ptr<DispatchQueue> queue_;
};

} // namespace vod
