/*
 * Keeps lists of listeners by event type and delivers data to them through a queue. Observing and
 * removing check the type on the calling thread, so a bad type throws straight to the caller, and
 * then hop to the database worker queue, where the list is changed under the mutex. Triggering
 * copies a list under the same mutex and submits one block per listener.
 */
#include "database/sync/FEventEmitter.h"

#include "database/model/FUtilities.h"
#include "database/transport/FDatabaseQueue.h"
#include "platform/text/Error.h"
#include "platform/text/Format.h"
#include "platform/threads/DispatchQueue.h"

#include <algorithm>

namespace vod {

FEventEmitter::FEventEmitter(std::vector<Value> allowedEvents, std::shared_ptr<DispatchQueue> queue)
    : allowedEvents_(std::move(allowedEvents)), queue_(queue ? std::move(queue) : DispatchQueue::main()) {
  // Tests the member because the parameter of nearly the same name has already been moved from.
  if (allowedEvents_.empty()) {
    throw Exception("AllowedEventsValidation",
                    "FEventEmitters must be initialized with at least one valid event.");
  }
}

Value FEventEmitter::getInitialEventForType(const Value&) {
  throw Exception(kInternalInconsistencyException,
                  "You must override getInitialEvent: when subclassing FEventEmitter");
}

void FEventEmitter::triggerEventType(const Value& eventType, const Value& data) {
  validateEventType(eventType);
  // The list is copied so that the lock is released before anything is submitted. A listener
  // removed after the copy still gets this event.
  std::vector<FEventListener> listeners;
  {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(eventType);
    if (it != listeners_.end()) listeners = it->second;
  }
  for (const FEventListener& listener : listeners) triggerListener(listener, data);
}

void FEventEmitter::triggerListener(const FEventListener& listener, const Value& data) {
  if (!listener.userCallback) return;
  // The block owns copies of the callback and the data, so it needs neither the listener entry nor
  // the emitter when it runs. Removing the listener does not recall a block already submitted.
  queue_->async([callback = listener.userCallback, data] { callback(data); });
}

uint64_t FEventEmitter::observeEventType(const Value& eventType,
                                         std::function<void(const Value& data)> block) {
  validateEventType(eventType);
  FEventListener listener{std::move(block), FUtilities::LUIDGenerator()};
  // Read before the listener is moved into the block below; the caller needs the handle although
  // the listener is not registered yet.
  uint64_t handle = listener.handle;
  databaseWorkerQueue()->async(
      [self = shared_from_this(), listener = std::move(listener), eventType]() mutable {
        self->addEventListener(std::move(listener), eventType);
      });
  return handle;
}

void FEventEmitter::addEventListener(FEventListener listener, const Value& eventType) {
  {
    std::lock_guard lock(mutex_);
    listeners_[eventType].push_back(listener);
  }
  // Called with the lock released: getInitialEventForType() is virtual, and an override that calls
  // listeners() would otherwise lock the non-recursive mutex twice.
  triggerListener(listener, getInitialEventForType(eventType));
}

void FEventEmitter::removeObserverForEventType(const Value& eventType, uint64_t handle) {
  validateEventType(eventType);
  databaseWorkerQueue()->async([self = shared_from_this(), eventType, handle] {
    self->removeEventListenerWithHandle(handle, eventType);
  });
}

void FEventEmitter::removeEventListenerWithHandle(uint64_t handle, const Value& eventType) {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(eventType);
  if (it == listeners_.end()) return;
  std::erase_if(it->second, [handle](const FEventListener& listener) {
    // Passing kNotFound makes the test true for each listener of this type and empties the list;
    // the type's entry itself stays in the map.
    return handle == kNotFound || listener.handle == handle;
  });
}

void FEventEmitter::validateEventType(const Value& eventType) const {
  if (std::find(allowedEvents_.begin(), allowedEvents_.end(), eventType) != allowedEvents_.end()) return;
  throw Exception("InvalidEventType",
                  format("%@ is not a valid event type. %@ is the list of valid events.", eventType,
                         Value(Array(allowedEvents_.begin(), allowedEvents_.end()))));
}

std::unordered_map<Value, std::vector<FEventListener>> FEventEmitter::listeners() const {
  std::lock_guard lock(mutex_);
  return listeners_;
}

} // namespace vod
