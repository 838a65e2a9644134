/*
 * Implements the observer side of events: registrations turn changes into events and later run the
 * user's blocks for them. The event generator asks responseTo() first, then createEventFrom(),
 * which stores the registration in the event; when the event fires, it comes back to fireEvent()
 * of that same registration. Value and child registrations differ in how they build the snapshot
 * and choose the block, while the keep-synced one takes no part and throws if asked to create or
 * fire.
 */
#include "database/sync/FEventRegistration.h"

#include "database/model/FUtilities.h"
#include "platform/text/Format.h"
#include "platform/threads/DispatchQueue.h"

namespace vod {

namespace {

std::string keyText(const FEventSnapshot& snapshot) {
  return snapshot.key().value_or("(null)");
}

// The wildcard works from either side: 7 against kAllHandles matches, 7 against 7 matches, 7
// against 8 does not.
bool handlesMatch(int64_t a, int64_t b) {
  return a == FEventRegistration::kAllHandles || b == FEventRegistration::kAllHandles || a == b;
}

} // namespace

FEventRegistration::~FEventRegistration() = default;

// ---- FValueEventRegistration ----

FValueEventRegistration::FValueEventRegistration(int64_t handle, FValueEventCallback callback,
                                                 FCancelEventCallback cancelCallback)
    : handle_(handle), callback_(std::move(callback)), cancelCallback_(std::move(cancelCallback)) {}

// Takes only the node from the change: the event type is fixed to a value change and the snapshot
// is placed at the query's own path. The event shares ownership of the registration through
// shared_from_this(), so the registration must already be held by a shared_ptr.
std::shared_ptr<const FDataEvent> FValueEventRegistration::createEventFrom(const FChange& change,
                                                                           const FQuerySpec& query) const {
  return std::make_shared<const FDataEvent>(FChange::ValueChange, shared_from_this(),
                                            FEventSnapshot(query.path(), change.indexedNode()));
}

void FValueEventRegistration::fireEvent(const FEvent& event,
                                        const std::shared_ptr<DispatchQueue>& queue) const {
  // The static casts in this method rest on isCancelEvent() alone: true means FCancelEvent, false
  // means FDataEvent. A further FEvent subclass would have to keep to that or the cast would be
  // undefined behaviour.
  if (event.isCancelEvent()) {
    const auto& cancelEvent = static_cast<const FCancelEvent&>(event);
    FFLog("I-RDB065001", "Raising cancel value event on %@", cancelEvent.path());
    if (!cancelCallback_) return;
    // The block runs later, possibly after the event and the registration are gone, so it captures
    // copies and not references or `this`.
    queue->async([cancelCallback = cancelCallback_, error = cancelEvent.error()] { cancelCallback(error); });
    return;
  }
  if (!callback_) return;
  const auto& dataEvent = static_cast<const FDataEvent&>(event);
  FFLog("I-RDB065002", "Raising value event on %@", keyText(dataEvent.snapshot()));
  queue->async([callback = callback_, snapshot = dataEvent.snapshot()] { callback(snapshot); });
}

std::shared_ptr<const FCancelEvent>
FValueEventRegistration::createCancelEventFromError(const Error& error, const FPath& path) const {
  // Returns null when there is no block to tell, so callers must check the result before adding it
  // to a list of events.
  if (!cancelCallback_) return nullptr;
  return std::make_shared<const FCancelEvent>(shared_from_this(), error, path);
}

// Compares handles only, not the kind of registration or its callbacks, so a value registration
// also matches a child registration that has the same handle.
bool FValueEventRegistration::matches(const FEventRegistration& other) const {
  return handlesMatch(handle_, other.handle());
}

// ---- FChildEventRegistration ----

FChildEventRegistration::FChildEventRegistration(int64_t handle, Callbacks callbacks,
                                                 FCancelEventCallback cancelCallback)
    : handle_(handle), callbacks_(std::move(callbacks)), cancelCallback_(std::move(cancelCallback)) {}

// A type mapped to an empty function counts as not wanted, which spares the generator from making
// events that would run nothing.
bool FChildEventRegistration::responseTo(int eventType) const {
  auto found = callbacks_.find(eventType);
  return found != callbacks_.end() && static_cast<bool>(found->second);
}

std::shared_ptr<const FDataEvent> FChildEventRegistration::createEventFrom(const FChange& change,
                                                                           const FQuerySpec& query) const {
  // The snapshot is placed at the child: a query at /rooms with child key a gives /rooms/a.
  // FDataEvent::path() takes the parent again to get back to /rooms. A change without a child key
  // stays at the query's path.
  FPath path = change.childKey() ? query.path().childFromString(*change.childKey()) : query.path();
  return std::make_shared<const FDataEvent>(change.type(), shared_from_this(),
                                            FEventSnapshot(std::move(path), change.indexedNode()),
                                            change.prevKey());
}

void FChildEventRegistration::fireEvent(const FEvent& event,
                                        const std::shared_ptr<DispatchQueue>& queue) const {
  if (event.isCancelEvent()) {
    const auto& cancelEvent = static_cast<const FCancelEvent&>(event);
    FFLog("I-RDB061001", "Raising cancel value event on %@", cancelEvent.path());
    if (!cancelCallback_) return;
    queue->async([cancelCallback = cancelCallback_, error = cancelEvent.error()] { cancelCallback(error); });
    return;
  }
  // With no callbacks at all the method returns before logging; with some, the event is logged
  // even if its own type turns out to have none.
  if (callbacks_.empty()) return;
  const auto& dataEvent = static_cast<const FDataEvent&>(event);
  FFLog("I-RDB061002", "Raising event callback (%ld) on %@", dataEvent.eventType(), dataEvent.path());
  auto found = callbacks_.find(dataEvent.eventType());
  // Repeats the test of responseTo(), because this method can be called with an event whose type
  // was not checked first, and calling an empty function would throw.
  if (found == callbacks_.end() || !found->second) return;
  queue->async([callback = found->second, snapshot = dataEvent.snapshot(), prevName = dataEvent.prevName()] {
    callback(snapshot, prevName);
  });
}

std::shared_ptr<const FCancelEvent>
FChildEventRegistration::createCancelEventFromError(const Error& error, const FPath& path) const {
  if (!cancelCallback_) return nullptr;
  return std::make_shared<const FCancelEvent>(shared_from_this(), error, path);
}

// Same rule as for value registrations: the handle decides, and the set of event types plays no
// part.
bool FChildEventRegistration::matches(const FEventRegistration& other) const {
  return handlesMatch(handle_, other.handle());
}

// ---- FKeepSyncedEventRegistration ----

const std::shared_ptr<const FKeepSyncedEventRegistration>& FKeepSyncedEventRegistration::instance() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together; later calls return the same pointer.
  static const std::shared_ptr<const FKeepSyncedEventRegistration> shared =
      std::make_shared<const FKeepSyncedEventRegistration>(PrivateTag{});
  return shared;
}

// There is no user block behind this registration, so an event for it would have nobody to reach;
// throwing makes a wrong dispatch visible at the point where it happens.
std::shared_ptr<const FDataEvent> FKeepSyncedEventRegistration::createEventFrom(const FChange&,
                                                                                const FQuerySpec&) const {
  throw Exception(kInternalInconsistencyException,
                  "Should never create event for FKeepSyncedEventRegistration");
}

void FKeepSyncedEventRegistration::fireEvent(const FEvent&, const std::shared_ptr<DispatchQueue>&) const {
  throw Exception(kInternalInconsistencyException,
                  "Should never raise event for FKeepSyncedEventRegistration");
}

} // namespace vod
