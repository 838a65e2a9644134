// Events: what the engine hands to observers. A data event carries one observer's view of one change
// (a child added, removed, changed or moved, or a new value) and a cancel event tells an observer
// that its query was refused by the server. Each event knows the registration it is for and fires
// through it (FEventRegistration::fireEvent), which submits the user's block to the callback queue.
//
// Events are immutable once made. They are made on the database worker queue; firing logs there and
// hands the user's block to the given queue asynchronously.
#pragma once

#include "database/model/FIndexedNode.h"
#include "database/model/FPath.h"
#include "platform/text/Error.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vod {

class DispatchQueue;
class FEventRegistration;
using FEventRegistrationPtr = std::shared_ptr<const FEventRegistration>;

// The data an observer block receives: the location the snapshot is of (its reference path) and the
// data there, ordered by the query's index. The public interface wraps it into its snapshot object
// (adding the database the path belongs to). An immutable value; safe to read on any thread.
class FEventSnapshot {
 public:
  FEventSnapshot(FPath path, FIndexedNode::Ptr node) : path_(std::move(path)), node_(std::move(node)) {}

  // The location of the snapshot.
  const FPath& path() const { return path_; }
  // The data at the location with the index that orders its children.
  const FIndexedNode::Ptr& node() const { return node_; }
  // The last key of the path; nullopt at the root.
  std::optional<std::string> key() const { return path_.getBack(); }
  // The plain value of the data (priorities left out).
  Value value() const { return node_->node()->val(); }

 private:
  FPath path_;
  FIndexedNode::Ptr node_;
};

class FEvent {
 public:
  virtual ~FEvent();
  // The location the event is about.
  virtual FPath path() const = 0;
  // Fires the event through its registration onto `queue`.
  virtual void fireEventOnQueue(const std::shared_ptr<DispatchQueue>& queue) const = 0;
  virtual bool isCancelEvent() const = 0;
  virtual std::string description() const = 0;
};

using FEventPtr = std::shared_ptr<const FEvent>;
using FEventList = std::vector<FEventPtr>;

// A data event: type (FChange's codes 0 to 4), registration, snapshot, previous sibling's key.
class FDataEvent final : public FEvent {
 public:
  FDataEvent(int eventType, FEventRegistrationPtr eventRegistration, FEventSnapshot snapshot,
             std::optional<std::string> prevName = std::nullopt);

  int eventType() const { return eventType_; }
  const FEventRegistrationPtr& eventRegistration() const { return eventRegistration_; }
  const FEventSnapshot& snapshot() const { return snapshot_; }
  // The key of the preceding sibling in the query's order; nullopt for the first child and for
  // removed and value events.
  const std::optional<std::string>& prevName() const { return prevName_; }

  // A value event: the snapshot's path; any child event: that path's parent.
  FPath path() const override;
  void fireEventOnQueue(const std::shared_ptr<DispatchQueue>& queue) const override;
  bool isCancelEvent() const override { return false; }
  // "event %d, data: %@" (the type and the snapshot's value).
  std::string description() const override;

 private:
  int eventType_;
  FEventRegistrationPtr eventRegistration_;
  FEventSnapshot snapshot_;
  std::optional<std::string> prevName_;
};

// The server refused the listen of the registration's query.
class FCancelEvent final : public FEvent {
 public:
  FCancelEvent(FEventRegistrationPtr eventRegistration, Error error, FPath path);

  const FEventRegistrationPtr& eventRegistration() const { return eventRegistration_; }
  const Error& error() const { return error_; }

  FPath path() const override { return path_; }
  void fireEventOnQueue(const std::shared_ptr<DispatchQueue>& queue) const override;
  bool isCancelEvent() const override { return true; }
  // "%@: cancel" with the path.
  std::string description() const override;

 private:
  FEventRegistrationPtr eventRegistration_;
  Error error_;
  FPath path_;
};

} // namespace vod
