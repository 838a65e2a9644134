// FEventEmitter: a small registry of listeners by event type, for components that announce changes
// of their own state (nothing in the database makes one today; a subclass supplies the event a new
// listener receives first).
//
// An emitter is made with the event types it accepts and the queue its callbacks run on. Adding and
// removing listeners is queued on the database worker queue (observeEventType returns the handle at
// once); every callback runs asynchronously on the emitter's queue. A listener added for a type
// first receives getInitialEventForType(type), then every event triggered for that type, in order
// when the emitter's queue is serial.
//
// Failures raise: an empty list of event types ("AllowedEventsValidation"), an event type outside
// that list ("InvalidEventType"), and the base class's getInitialEventForType
// (NSInternalInconsistencyException).
//
// Thread safety: every member function may be called from any thread; the listener lists are
// changed only on the worker queue and read under a lock.
#pragma once

#include "platform/text/Value.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vod {

class DispatchQueue;

// One listener: its callback (may be empty) and the handle that removes it.
struct FEventListener {
  std::function<void(const Value& data)> userCallback;
  uint64_t handle = 0;
};

class FEventEmitter : public std::enable_shared_from_this<FEventEmitter> {
 public:
  // The handle that removes every listener of a type.
  static constexpr uint64_t kNotFound = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

  // REQUIRES: made with std::make_shared (registrations hold the emitter until they have run).
  // Throws "AllowedEventsValidation" when `allowedEvents` is empty. `queue` nullptr: the main queue.
  FEventEmitter(std::vector<Value> allowedEvents, std::shared_ptr<DispatchQueue> queue);
  virtual ~FEventEmitter() = default;
  FEventEmitter(const FEventEmitter&) = delete;
  FEventEmitter& operator=(const FEventEmitter&) = delete;

  // The data a listener receives right after it is added. The base class throws.
  virtual Value getInitialEventForType(const Value& eventType);

  // Validates the type, then calls every listener of that type with `data`, in registration order.
  void triggerEventType(const Value& eventType, const Value& data);
  // Calls the listener's callback, when it has one, with `data` asynchronously on the queue.
  void triggerListener(const FEventListener& listener, const Value& data);

  // Validates the type and queues the registration of `block` on the worker queue; returns the new
  // listener's handle at once.
  uint64_t observeEventType(const Value& eventType, std::function<void(const Value& data)> block);
  // Appends the listener to the type's list, then triggers it alone with the type's initial event.
  void addEventListener(FEventListener listener, const Value& eventType);
  // Validates the type and queues the removal on the worker queue.
  void removeObserverForEventType(const Value& eventType, uint64_t handle);
  // Removes the type's listeners with that handle, or all of them for kNotFound.
  void removeEventListenerWithHandle(uint64_t handle, const Value& eventType);
  // Throws "InvalidEventType" unless the type is one of allowedEvents().
  void validateEventType(const Value& eventType) const;

  const std::vector<Value>& allowedEvents() const { return allowedEvents_; }
  // A copy of the listener lists by event type.
  std::unordered_map<Value, std::vector<FEventListener>> listeners() const;
  const std::shared_ptr<DispatchQueue>& queue() const { return queue_; }

 private:
  const std::vector<Value> allowedEvents_;
  const std::shared_ptr<DispatchQueue> queue_;
  mutable std::mutex mutex_;
  std::unordered_map<Value, std::vector<FEventListener>> listeners_;
};

} // namespace vod
