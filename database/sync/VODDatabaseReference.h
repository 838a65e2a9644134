// VODDatabaseReference: one location of the database: navigation (child, parent, root, push ids),
// writes (set, update, remove, priority), on-disconnect operations, and the process-wide switches
// that take every connection offline and online. It is a query with the default parameters, so
// observing works on it unchanged.
//
// Each write checks and converts its arguments on the caller's thread (throwing named exceptions
// before anything is queued) and then hands the converted data to the repo on the worker queue, so
// writes made from one thread reach the repo in call order. Completion blocks run on the callback
// queue. References are cheap values; every member may be called on any thread.
#pragma once

#include "database/sync/VODDatabaseQuery.h"
#include "database/sync/VODMutableData.h"
#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

class VODDataSnapshot;
class VODDatabase;
class VODDatabaseConfig;
class VODDatabaseReference;

// The completion of a write or on-disconnect operation: the error (none on success) and a reference
// to the written location.
using VODDatabaseCompletionBlock =
    std::function<void(const OptionalError& error, const VODDatabaseReference& ref)>;

// A transaction's update block: given the current value (edit it in place), returns
// VODTransactionResult::successWithValue(data) to commit or VODTransactionResult::abort(). It runs on
// the worker queue, once per attempt; it may run several times.
using VODTransactionUpdateBlock = std::function<VODTransactionResult(VODMutableData& currentData)>;
// A transaction's completion: the error (none when committed or when the update block aborted),
// whether the value was committed, and the value it ended with (none when aborted by another write).
using VODTransactionCompletionBlock = std::function<void(const OptionalError& error, bool committed,
                                                         const std::optional<VODDataSnapshot>& snapshot)>;

class VODDatabaseReference : public VODDatabaseQuery {
 public:
  VODDatabaseReference(std::shared_ptr<FRepo> repo, FPath path);

  // The reference named by the default app's database URL, on the repo of `config`. Throws as URL
  // parsing and the root path check (name "initWithUrl:") do, and "VODAppNotConfigured" without a
  // default app.
  static VODDatabaseReference initWithConfig(const std::shared_ptr<VODDatabaseConfig>& config);
  static std::shared_ptr<VODDatabaseConfig> defaultConfig();

  // ---- navigation ----
  // The last key; none at the root.
  std::optional<std::string> key() const { return path_.getBack(); }
  std::optional<VODDatabaseReference> parent() const;
  VODDatabaseReference root() const;
  // The repo's database (null for a repo made without one that is gone).
  std::shared_ptr<VODDatabase> database() const;
  // A reference below this one. At the root the path may begin with ".info"; below it no "." is
  // allowed. Throws "InvalidPathValidation".
  VODDatabaseReference child(std::string_view pathString) const;
  VODDatabaseReference childByAppendingPath(std::string_view pathString) const { return child(pathString); }
  // A new child named by a push id from the server clock. Throws "WritablePathValidation" under
  // ".info".
  VODDatabaseReference childByAutoId() const;
  // "http(s)://<host>" at the root, then each key percent-encoded after a "/".
  std::string URL() const;
  std::string description() const { return URL(); }

  // ---- writes ----
  void setValue(const Value& value) const;
  void setValue(const Value& value, VODDatabaseCompletionBlock block) const;
  void setValueAndPriority(const Value& value, const Value& priority) const;
  void setValueAndPriority(const Value& value, const Value& priority, VODDatabaseCompletionBlock block) const;
  void removeValue() const;
  void removeValue(VODDatabaseCompletionBlock block) const;
  void setPriority(const Value& priority) const;
  void setPriority(const Value& priority, VODDatabaseCompletionBlock block) const;
  // Keys are relative paths; values are converted as for setValue.
  void updateChildValues(const Dictionary& values) const;
  void updateChildValues(const Dictionary& values, VODDatabaseCompletionBlock block) const;

  // ---- on-disconnect operations ----
  void onDisconnectSetValue(const Value& value) const;
  void onDisconnectSetValue(const Value& value, VODDatabaseCompletionBlock block) const;
  void onDisconnectSetValueAndPriority(const Value& value, const Value& priority) const;
  void onDisconnectSetValueAndPriority(const Value& value, const Value& priority,
                                       VODDatabaseCompletionBlock block) const;
  void onDisconnectRemoveValue() const;
  void onDisconnectRemoveValue(VODDatabaseCompletionBlock block) const;
  void onDisconnectUpdateChildValues(const Dictionary& values) const;
  void onDisconnectUpdateChildValues(const Dictionary& values, VODDatabaseCompletionBlock block) const;
  void cancelDisconnectOperations() const;
  void cancelDisconnectOperations(VODDatabaseCompletionBlock block) const;

  // ---- transactions ----
  // Runs `block` on the current value and writes its result as a conditional write, rerunning it on
  // newer data until the server accepts it (or it is aborted). Throws "WritablePathValidation" (and
  // the platform's invalid-argument exception for an empty block) on the caller's thread.
  void runTransactionBlock(VODTransactionUpdateBlock block) const;
  void runTransactionBlock(VODTransactionUpdateBlock block,
                           VODTransactionCompletionBlock completionBlock) const;
  // With `localEvents` false the intermediate results are not shown to local observers.
  void runTransactionBlock(VODTransactionUpdateBlock block, VODTransactionCompletionBlock completionBlock,
                           bool localEvents) const;

  // ---- every connection of the process ----
  static void goOffline();
  static void goOnline();

  // Observing reports an unknown event type under the longer method's name.
  VODDatabaseHandle observeEventType(int64_t eventType, VODDataEventBlock block) const override;
  VODDatabaseHandle
  observeEventTypeAndPreviousSiblingKey(int64_t eventType,
                                        VODDataEventWithPreviousKeyBlock block) const override;
  using VODDatabaseQuery::observeEventType;
  using VODDatabaseQuery::observeEventTypeAndPreviousSiblingKey;

 private:
  void setValueInternal(std::string_view fn, const Value& value, const Value& priority,
                        VODDatabaseCompletionBlock block) const;
  void updateChildValuesInternal(std::string_view fn, const Dictionary& values,
                                 VODDatabaseCompletionBlock block) const;
  void onDisconnectSetValueInternal(std::string_view fn, const Value& value, const Value& priority,
                                    VODDatabaseCompletionBlock block) const;
  void onDisconnectUpdateInternal(std::string_view fn, const Dictionary& values,
                                  VODDatabaseCompletionBlock block) const;
  void setPriorityInternal(std::string_view fn, const Value& priority,
                           VODDatabaseCompletionBlock block) const;
};

} // namespace vod
