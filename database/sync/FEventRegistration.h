// Event registrations: how the engine holds an observer of a query. A value registration has one
// block for the whole value; a child registration a block per child event type; the shared
// keep-synced registration only keeps a query's view (and so its listen) alive and never raises
// anything. Registrations turn a view's changes into events for their observer and fire those
// events by submitting the user's block to the callback queue.
//
// Handles: every observer has a handle from the process-wide local id counter. kAllHandles (the
// largest signed 64-bit value) matches every value and child registration: a value registration with
// that handle and no blocks is how all observers of a query are removed. The keep-synced
// registration's handle is kKeepSyncedHandle, one less.
//
// Registrations are immutable once made and always owned by a std::shared_ptr (events keep their
// registration). They are used on the database worker queue: making events and the debug logging of
// fireEvent run there; the user's blocks run asynchronously on the queue given to fireEvent, possibly
// after the registration was removed.
#pragma once

#include "database/sync/FChange.h"
#include "database/sync/FEvent.h"
#include "database/sync_types/FQuerySpec.h"
#include "platform/text/Error.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vod {

class DispatchQueue;

// The observer blocks. The snapshot is the engine's form; the public interface wraps its own
// snapshot object around it inside the block it registers.
using FValueEventCallback = std::function<void(const FEventSnapshot& snapshot)>;
using FChildEventCallback =
    std::function<void(const FEventSnapshot& snapshot, const std::optional<std::string>& prevName)>;
using FCancelEventCallback = std::function<void(const Error& error)>;

class FEventRegistration : public std::enable_shared_from_this<FEventRegistration> {
 public:
  static constexpr int64_t kAllHandles = INT64_MAX;
  static constexpr int64_t kKeepSyncedHandle = INT64_MAX - 1;

  virtual ~FEventRegistration();
  FEventRegistration(const FEventRegistration&) = delete;
  FEventRegistration& operator=(const FEventRegistration&) = delete;

  // Whether the observer wants events of `eventType`.
  virtual bool responseTo(int eventType) const = 0;
  // The data event of `change` for this observer of `query`.
  virtual std::shared_ptr<const FDataEvent> createEventFrom(const FChange& change,
                                                            const FQuerySpec& query) const = 0;
  // Logs (debug) and submits the observer's block for `event` to `queue` asynchronously.
  // REQUIRES: `event` was made for this registration.
  virtual void fireEvent(const FEvent& event, const std::shared_ptr<DispatchQueue>& queue) const = 0;
  // A cancel event for this observer when it gave a cancel block; nullptr otherwise.
  virtual std::shared_ptr<const FCancelEvent> createCancelEventFromError(const Error& error,
                                                                         const FPath& path) const = 0;
  // Whether removing `other` removes this registration.
  virtual bool matches(const FEventRegistration& other) const = 0;
  virtual int64_t handle() const = 0;

 protected:
  FEventRegistration() = default;
};

// One block for the value of the whole location (event type 4 only).
class FValueEventRegistration final : public FEventRegistration {
 public:
  // Either block may be empty (a registration made only to remove observers has neither).
  FValueEventRegistration(int64_t handle, FValueEventCallback callback, FCancelEventCallback cancelCallback);
  static std::shared_ptr<const FValueEventRegistration> make(int64_t handle, FValueEventCallback callback,
                                                             FCancelEventCallback cancelCallback) {
    return std::make_shared<const FValueEventRegistration>(handle, std::move(callback),
                                                           std::move(cancelCallback));
  }

  const FValueEventCallback& callback() const { return callback_; }
  const FCancelEventCallback& cancelCallback() const { return cancelCallback_; }

  bool responseTo(int eventType) const override { return eventType == FChange::ValueChange; }
  // A value event of the change's indexed node at the query's path, without previous name.
  std::shared_ptr<const FDataEvent> createEventFrom(const FChange& change,
                                                    const FQuerySpec& query) const override;
  void fireEvent(const FEvent& event, const std::shared_ptr<DispatchQueue>& queue) const override;
  std::shared_ptr<const FCancelEvent> createCancelEventFromError(const Error& error,
                                                                 const FPath& path) const override;
  // Either handle is kAllHandles, or the handles are equal.
  bool matches(const FEventRegistration& other) const override;
  int64_t handle() const override { return handle_; }

 private:
  int64_t handle_;
  FValueEventCallback callback_;
  FCancelEventCallback cancelCallback_;
};

// A block per child event type (0 added, 1 removed, 2 changed, 3 moved; 4 value is accepted too).
class FChildEventRegistration final : public FEventRegistration {
 public:
  using Callbacks = std::map<int, FChildEventCallback>;

  // `callbacks` may be empty (a registration made only to remove observers).
  FChildEventRegistration(int64_t handle, Callbacks callbacks, FCancelEventCallback cancelCallback);
  static std::shared_ptr<const FChildEventRegistration> make(int64_t handle, Callbacks callbacks,
                                                             FCancelEventCallback cancelCallback) {
    return std::make_shared<const FChildEventRegistration>(handle, std::move(callbacks),
                                                           std::move(cancelCallback));
  }

  const Callbacks& callbacks() const { return callbacks_; }
  const FCancelEventCallback& cancelCallback() const { return cancelCallback_; }

  bool responseTo(int eventType) const override;
  // An event of the change's type at the query's path extended by the change's child key (the
  // query's path for a value change), with the change's previous key.
  std::shared_ptr<const FDataEvent> createEventFrom(const FChange& change,
                                                    const FQuerySpec& query) const override;
  void fireEvent(const FEvent& event, const std::shared_ptr<DispatchQueue>& queue) const override;
  std::shared_ptr<const FCancelEvent> createCancelEventFromError(const Error& error,
                                                                 const FPath& path) const override;
  bool matches(const FEventRegistration& other) const override;
  int64_t handle() const override { return handle_; }

 private:
  int64_t handle_;
  Callbacks callbacks_;
  FCancelEventCallback cancelCallback_;
};

// Keeps a query synced without an observer. One shared instance; answers no event type.
class FKeepSyncedEventRegistration final : public FEventRegistration {
  struct PrivateTag {};

 public:
  explicit FKeepSyncedEventRegistration(PrivateTag) {}
  // The shared instance, made once (thread-safe).
  static const std::shared_ptr<const FKeepSyncedEventRegistration>& instance();

  bool responseTo(int) const override { return false; }
  // Throws Exception NSInternalInconsistencyException "Should never create event for
  // FKeepSyncedEventRegistration".
  std::shared_ptr<const FDataEvent> createEventFrom(const FChange& change,
                                                    const FQuerySpec& query) const override;
  // Throws Exception NSInternalInconsistencyException "Should never raise event for
  // FKeepSyncedEventRegistration".
  void fireEvent(const FEvent& event, const std::shared_ptr<DispatchQueue>& queue) const override;
  std::shared_ptr<const FCancelEvent> createCancelEventFromError(const Error&, const FPath&) const override {
    return nullptr;
  }
  // Only the shared instance itself.
  bool matches(const FEventRegistration& other) const override { return &other == this; }
  int64_t handle() const override { return kKeepSyncedHandle; }
};

} // namespace vod
