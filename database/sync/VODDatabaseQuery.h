// VODDatabaseQuery: the public, immutable description of a read: a location, an ordering, optional
// bounds and an optional limit. Builders return a new query after checking the combination on the
// caller's thread (named exceptions, "InvalidQueryParameter" unless said otherwise); observers are
// built on the caller's thread and handed to the repo on the database worker queue.
//
// Queries are cheap values: copying shares the repo. Every member may be called on any thread.
// Observer blocks run on the callback queue of the database's configuration.
#pragma once

#include "database/model/FPath.h"
#include "database/sync_types/FQueryParams.h"
#include "database/sync_types/FQuerySpec.h"
#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

class DispatchQueue;
class FRepo;
class VODDataSnapshot;
class VODDatabaseReference;

// Database event types.
enum VODDataEventType : int64_t {
  VODDataEventTypeChildAdded = 0,
  VODDataEventTypeChildRemoved = 1,
  VODDataEventTypeChildChanged = 2,
  VODDataEventTypeChildMoved = 3,
  VODDataEventTypeValue = 4,
};

// Observer handles; kVODAllObserversHandle stands for every observer of a query.
using VODDatabaseHandle = int64_t;
inline constexpr VODDatabaseHandle kVODAllObserversHandle = INT64_MAX;

using VODDataEventBlock = std::function<void(const VODDataSnapshot& snapshot)>;
using VODDataEventWithPreviousKeyBlock =
    std::function<void(const VODDataSnapshot& snapshot, const std::optional<std::string>& previousKey)>;
using VODCancelBlock = std::function<void(const Error& error)>;

class VODDatabaseQuery {
 public:
  // Throws "InvalidArgumentError" "Queries are limited to two constraints" when `params` holds a
  // start, an end and an unanchored limit together. Null params are the default ones.
  VODDatabaseQuery(std::shared_ptr<FRepo> repo, FPath path, FQueryParamsPtr params = nullptr,
                   bool orderByCalled = false);
  virtual ~VODDatabaseQuery() = default;

  // The process-wide worker queue "RivudizaWorker".
  static std::shared_ptr<DispatchQueue> sharedQueue();

  const std::shared_ptr<FRepo>& repo() const { return repo_; }
  const FPath& path() const { return path_; }
  const FQueryParamsPtr& queryParams() const { return queryParams_; }
  bool orderByCalled() const { return orderByCalled_; }
  FQuerySpec querySpec() const { return FQuerySpec(path_, queryParams_); }
  // A reference to the query's location.
  VODDatabaseReference ref() const;
  // "(<path> <params>)".
  std::string description() const;

  // ---- builders ----
  VODDatabaseQuery queryLimitedToFirst(uint64_t limit) const;
  VODDatabaseQuery queryLimitedToLast(uint64_t limit) const;
  VODDatabaseQuery queryOrderedByKey() const;
  VODDatabaseQuery queryOrderedByValue() const;
  VODDatabaseQuery queryOrderedByPriority() const;
  VODDatabaseQuery queryOrderedByChild(std::string_view key) const;
  // Bound values are null (nil), a number or a string; a null child key is none.
  VODDatabaseQuery queryStartingAtValue(const Value& startValue) const;
  VODDatabaseQuery queryStartingAtValue(const Value& startValue,
                                        const std::optional<std::string>& childKey) const;
  VODDatabaseQuery queryEndingAtValue(const Value& endValue) const;
  VODDatabaseQuery queryEndingAtValue(const Value& endValue,
                                      const std::optional<std::string>& childKey) const;
  VODDatabaseQuery queryEqualToValue(const Value& value) const;
  VODDatabaseQuery queryEqualToValue(const Value& value, const std::optional<std::string>& childKey) const;

  // ---- observing ----
  // Each returns the observer's handle at once, before the observer reaches the repo. Throws
  // "KnownEventTypeValidation" for an event type of 5 or more (or below 0).
  virtual VODDatabaseHandle observeEventType(int64_t eventType, VODDataEventBlock block) const;
  VODDatabaseHandle observeEventType(int64_t eventType, VODDataEventBlock block,
                                     VODCancelBlock cancelBlock) const;
  virtual VODDatabaseHandle
  observeEventTypeAndPreviousSiblingKey(int64_t eventType, VODDataEventWithPreviousKeyBlock block) const;
  VODDatabaseHandle observeEventTypeAndPreviousSiblingKey(int64_t eventType,
                                                          VODDataEventWithPreviousKeyBlock block,
                                                          VODCancelBlock cancelBlock) const;
  // One-shot observers: the block runs at most once, and the observer is removed when it fires or
  // is cancelled.
  void observeSingleEventOfType(int64_t eventType, VODDataEventBlock block,
                                VODCancelBlock cancelBlock = nullptr) const;
  void observeSingleEventOfTypeAndPreviousSiblingKey(int64_t eventType,
                                                     VODDataEventWithPreviousKeyBlock block,
                                                     VODCancelBlock cancelBlock = nullptr) const;
  void removeObserverWithHandle(VODDatabaseHandle handle) const;
  void removeAllObservers() const { removeObserverWithHandle(kVODAllObserversHandle); }
  // Throws NSInvalidArgumentException "Can't keep query on .info tree synced (this already is the
  // case)." under ".info".
  void keepSynced(bool synced) const;

 protected:
  // Registers a child observer under a handle taken beforehand.
  void registerChildObserver(std::string_view fn, int64_t eventType, VODDatabaseHandle handle,
                             VODDataEventWithPreviousKeyBlock block, VODCancelBlock cancelBlock) const;
  // Hands `task` to the worker queue; the copy of the query it captures keeps the repo alive.
  void dispatchToWorker(std::function<void()> task) const;

  std::shared_ptr<FRepo> repo_;
  FPath path_;
  FQueryParamsPtr queryParams_;
  bool orderByCalled_ = false;

 private:
  VODDatabaseQuery withParams(FQueryParamsPtr params, bool orderByCalled) const;
  VODDatabaseHandle observeValue(VODDataEventBlock block, VODCancelBlock cancelBlock) const;
};

} // namespace vod
