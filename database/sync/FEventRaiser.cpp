/*
 * Sends events and completion blocks towards one callback queue. Events are handed the queue and
 * submit through their registrations, while plain blocks are submitted here directly. Empty blocks
 * are skipped, since calling an empty std::function throws.
 */
#include "database/sync/FEventRaiser.h"

#include "platform/threads/DispatchQueue.h"

namespace vod {

FEventRaiser::FEventRaiser(std::shared_ptr<DispatchQueue> queue) : queue_(std::move(queue)) {}

void FEventRaiser::raiseEvents(const FEventList& events) const {
  for (const FEventPtr& event : events) event->fireEventOnQueue(queue_);
}

void FEventRaiser::raiseCallback(std::function<void()> callback) const {
  if (callback) queue_->async(std::move(callback));
}

void FEventRaiser::raiseCallbacks(const std::vector<std::function<void()>>& callbacks) const {
  raiseCallbacks(callbacks, queue_);
}

// Needs no raiser, only a non-null queue.
void FEventRaiser::raiseCallbacks(const std::vector<std::function<void()>>& callbacks,
                                  const std::shared_ptr<DispatchQueue>& queue) {
  for (const auto& callback : callbacks) {
    if (callback) queue->async(callback);
  }
}

} // namespace vod
