/*
 * Builds queries step by step and attaches observers to them. Builder methods leave their query
 * unchanged: they check the new constraint against the current parameters and return a new query
 * with the same repo and path. Observing draws a handle on the caller's thread, wraps the caller's
 * blocks so that they receive snapshots, and queues the registration to the worker queue; removal
 * sends the handle back with the query's spec. Queued registrations hold the repo strongly, while
 * the wrapped blocks hold it weakly and do nothing once it is gone. Misuse of a builder throws at
 * the call, before anything is queued.
 */
#include "database/sync/VODDatabaseQuery.h"

#include "database/model/FIndex.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/model/FUtilities.h"
#include "database/model/FValidation.h"
#include "database/sync/FEventRegistration.h"
#include "database/sync/FRepo.h"
#include "database/sync/VODDataSnapshot.h"
#include "database/sync/VODDatabaseReference.h"
#include "database/transport/FDatabaseQueue.h"
#include "platform/text/Error.h"
#include "platform/text/Format.h"
#include "platform/threads/DispatchQueue.h"

#include <atomic>

namespace vod {
namespace {

constexpr const char* kInvalidQueryParameter = "InvalidQueryParameter";

[[noreturn]] void invalidQuery(std::string reason) {
  throw Exception(kInvalidQueryParameter, std::move(reason));
}

// Indexes are compared with isEqual, by value and not by pointer.
bool isKeyIndex(const FQueryParams& params) {
  return params.index()->isEqual(*FKeyIndex::keyIndex());
}
bool isPriorityIndex(const FQueryParams& params) {
  return params.index()->isEqual(*FPriorityIndex::priorityIndex());
}

// Accepts 1 to 2,147,483,647; both 0 and 2,147,483,648 throw. The upper bound also means the later
// cast to int64_t cannot overflow.
void validateLimitRange(uint64_t limit) {
  if (limit == 0) invalidQuery("Limit can't be zero");
  if (limit >= 2147483648ULL) invalidQuery("Limit must be less than 2,147,483,648");
}

// The rules on bounds that depend on the ordering.
void validateQueryEndpoints(const FQueryParams& params) {
  // Expects the parameters as they will be after the change, since each rule needs both the
  // ordering and the bound. Orderings other than key and priority pass unchecked.
  if (isKeyIndex(params)) {
    if (params.hasStart()) {
      // With key ordering the bound's value is itself the key, so a separate child key has no
      // place. This looks at the stored key, that is, one given explicitly.
      if (params.storedIndexStartKey()) {
        invalidQuery(
            "Can't use queryStartingAtValue:childKey: or queryEqualTo:andChildKey: in combination with "
            "queryOrderedByKey");
      }
      // Keys are strings, so a start of "5" passes and the number 5 throws.
      if (!params.indexStartValue()->val().isString()) {
        invalidQuery("Can't use queryStartingAtValue: with other types than string in combination with "
                     "queryOrderedByKey");
      }
    }
    // The same rules for the end. An equality bound sets both ends, and the start is checked
    // first, so queryEqualToValue with the number 5 under key ordering reports the
    // queryStartingAtValue message.
    if (params.hasEnd()) {
      if (params.storedIndexEndKey()) {
        invalidQuery(
            "Can't use queryEndingAtValue:childKey: or queryEqualToValue:childKey: in combination with "
            "queryOrderedByKey");
      }
      if (!params.indexEndValue()->val().isString()) {
        invalidQuery("Can't use queryEndingAtValue: with other types than string in combination with "
                     "queryOrderedByKey");
      }
    }
  } else if (isPriorityIndex(params)) {
    // Each end is checked only if it is set, so a query with a single bound is judged on that one
    // alone.
    if ((params.hasStart() && !FValidation::validatePriorityValue(params.indexStartValue()->val())) ||
        (params.hasEnd() && !FValidation::validatePriorityValue(params.indexEndValue()->val()))) {
      invalidQuery("When using queryOrderedByPriority, values provided to queryStartingAtValue:, "
                   "queryEndingAtValue:, or "
                   "queryEqualToValue: must be valid priorities.");
    }
  }
}

// Objects and arrays are refused. Null is a real bound value here, not a sign that the bound is
// absent.
void validateBoundValue(const Value& value, std::string_view fn) {
  if (!(value.isNull() || value.isNumber() || value.isBool() || value.isString())) {
    invalidQuery(format("You can only pass nil, NSString or NSNumber to %@", fn));
  }
}

// Which ends of the range a call sets; Equal sets both to the same value.
enum class Bound { Start, End, Equal };

// The shared path of the bound builders: check the value and key, refuse an end that is already
// set, build new parameters, then check them against the ordering. Each end can be set once: a
// start followed by an end is fine, but a start followed by an equality throws, and so does an end
// after an equality. The fn argument is the public method's name, used in error messages.
FQueryParamsPtr applyBound(const FQueryParams& params, Bound bound, const Value& value,
                           const std::optional<std::string>& childKey, std::string_view fn) {
  validateBoundValue(value, fn);
  if (childKey) FValidation::validateFromValidKey(fn, *childKey);
  switch (bound) {
  case Bound::Start:
    if (params.hasStart()) {
      invalidQuery(
          format("Can't call %@ after queryStartingAtValue or queryEqualToValue was previously called", fn));
    }
    break;
  case Bound::End:
    if (params.hasEnd()) {
      invalidQuery(
          format("Can't call %@ after queryEndingAtValue or queryEqualToValue was previously called", fn));
    }
    break;
  case Bound::Equal:
    if (params.hasStart() || params.hasEnd()) {
      invalidQuery(format("Can't call %@ after queryStartingAtValue, queryEndingAtValue or queryEqualToValue "
                          "was previously called",
                          fn));
    }
    break;
  }
  FNodePtr node = FSnapshotUtilities::nodeFromWithValidationFrom(value, fn);
  FQueryParamsPtr result;
  switch (bound) {
  case Bound::Start:
    result = params.startAt(node, childKey);
    break;
  case Bound::End:
    result = params.endAt(node, childKey);
    break;
  case Bound::Equal:
    // startAt returns new parameters and endAt is applied to those, so the result carries both
    // ends while params stays as it was.
    result = params.startAt(node, childKey)->endAt(node, childKey);
    break;
  }
  // Checks the result, not params, because only the result holds the new bound.
  validateQueryEndpoints(*result);
  return result;
}

// An explicit ordering is tracked by a flag because the parameters have an index even when none
// was chosen, so they can't tell whether a queryOrderedBy method was called.
void validateNoOrderBy(bool orderByCalled) {
  if (orderByCalled) invalidQuery("Cannot use multiple queryOrderedBy calls!");
}

// Removes an observer from the worker queue; does nothing once the repo is gone.
void removeHandle(const std::weak_ptr<FRepo>& weakRepo, const FQuerySpec& query, int64_t handle) {
  // The task holds the repo weakly, so a pending removal does not keep it alive.
  databaseWorkerQueue()->async([weakRepo, query, handle] {
    if (auto repo = weakRepo.lock()) {
      // The registration only carries the handle to the repo; its callbacks are null because it is
      // never registered.
      repo->removeEventRegistration(FValueEventRegistration::make(handle, nullptr, nullptr), query);
    }
  });
}

} // namespace

VODDatabaseQuery::VODDatabaseQuery(std::shared_ptr<FRepo> repo, FPath path, FQueryParamsPtr params,
                                   bool orderByCalled)
    : repo_(std::move(repo)), path_(std::move(path)),
      queryParams_(params ? std::move(params) : FQueryParams::defaultInstance()),
      orderByCalled_(orderByCalled) {
  // The builders all end here through withParams, so a combination that isValid refuses throws at
  // the builder call that completes it, not later when the query is observed. Null parameters have
  // already been replaced by the default ones.
  if (!queryParams_->isValid())
    throw Exception("InvalidArgumentError", "Queries are limited to two constraints");
}

std::shared_ptr<DispatchQueue> VODDatabaseQuery::sharedQueue() {
  return databaseWorkerQueue();
}

// Keeps the location but drops the ordering, bounds and limit.
VODDatabaseReference VODDatabaseQuery::ref() const {
  return VODDatabaseReference(repo_, path_);
}

std::string VODDatabaseQuery::description() const {
  return format("(%@ %@)", path_.toString(), queryParams_->description());
}

// The flag is passed explicitly: ordering builders pass true, while limits and bounds hand on the
// current value, so a limit does not use up the one allowed ordering.
VODDatabaseQuery VODDatabaseQuery::withParams(FQueryParamsPtr params, bool orderByCalled) const {
  return VODDatabaseQuery(repo_, path_, std::move(params), orderByCalled);
}

void VODDatabaseQuery::dispatchToWorker(std::function<void()> task) const {
  databaseWorkerQueue()->async(std::move(task));
}

// ---- builders ----

VODDatabaseQuery VODDatabaseQuery::queryLimitedToFirst(uint64_t limit) const {
  // Both limit builders test the same limitSet, so queryLimitedToFirst after queryLimitedToLast
  // throws too, rather than replacing the earlier limit.
  if (queryParams_->limitSet()) invalidQuery("Can't call queryLimitedToFirst: if a limit was previously set");
  validateLimitRange(limit);
  return withParams(queryParams_->limitToFirst(static_cast<int64_t>(limit)), orderByCalled_);
}

VODDatabaseQuery VODDatabaseQuery::queryLimitedToLast(uint64_t limit) const {
  if (queryParams_->limitSet()) invalidQuery("Can't call queryLimitedToLast: if a limit was previously set");
  validateLimitRange(limit);
  return withParams(queryParams_->limitToLast(static_cast<int64_t>(limit)), orderByCalled_);
}

VODDatabaseQuery VODDatabaseQuery::queryOrderedByKey() const {
  validateNoOrderBy(orderByCalled_);
  FQueryParamsPtr params = queryParams_->orderBy(FKeyIndex::keyIndex());
  // Bounds may have been set before the ordering: a query that starts at the number 5 is accepted
  // until this call makes it key-ordered, and then throws here.
  validateQueryEndpoints(*params);
  return withParams(std::move(params), true);
}

VODDatabaseQuery VODDatabaseQuery::queryOrderedByValue() const {
  validateNoOrderBy(orderByCalled_);
  // No endpoint check is needed, as validateQueryEndpoints has no rules for value ordering.
  return withParams(queryParams_->orderBy(FValueIndex::valueIndex()), true);
}

VODDatabaseQuery VODDatabaseQuery::queryOrderedByPriority() const {
  validateNoOrderBy(orderByCalled_);
  return withParams(queryParams_->orderBy(FPriorityIndex::priorityIndex()), true);
}

VODDatabaseQuery VODDatabaseQuery::queryOrderedByChild(std::string_view key) const {
  // The reserved names are caught before the general path check, so that the error can name the
  // builder to use instead.
  if (key == "$key" || key == ".key") {
    invalidQuery(format("(queryOrderedByChild:) %@ is invalid.  Use queryOrderedByKey: instead.", key));
  }
  if (key == "$priority" || key == ".priority") {
    invalidQuery(format("(queryOrderedByChild:) %@ is invalid.  Use queryOrderedByPriority: instead.", key));
  }
  if (key == "$value" || key == ".value") {
    invalidQuery(format("(queryOrderedByChild:) %@ is invalid.  Use queryOrderedByValue: instead.", key));
  }
  validateNoOrderBy(orderByCalled_);
  FValidation::validateFromValidPathString("queryOrderedByChild:", key);
  FPath indexPath(key);
  // An empty path would point at the child itself, which amounts to ordering by value, hence the
  // hint in the message.
  if (indexPath.isEmpty()) {
    invalidQuery("(queryOrderedByChild:) with an empty path is invalid.  Use queryOrderedByValue: instead.");
  }
  FQueryParamsPtr params = queryParams_->orderBy(FPathIndex::make(indexPath));
  validateQueryEndpoints(*params);
  return withParams(std::move(params), true);
}

VODDatabaseQuery VODDatabaseQuery::queryStartingAtValue(const Value& startValue) const {
  return withParams(
      applyBound(*queryParams_, Bound::Start, startValue, std::nullopt, "queryStartingAtValue:"),
      orderByCalled_);
}

VODDatabaseQuery VODDatabaseQuery::queryStartingAtValue(const Value& startValue,
                                                        const std::optional<std::string>& childKey) const {
  // Under key ordering this overload is refused even when childKey is empty, a case that the
  // endpoint check, which looks only for a stored key, would let through. If key ordering is added
  // afterwards, queryOrderedByKey catches an explicit child key.
  if (isKeyIndex(*queryParams_)) {
    invalidQuery("You must use queryStartingAtValue: instead of queryStartingAtValue:childKey: when using "
                 "queryOrderedByKey:");
  }
  return withParams(
      applyBound(*queryParams_, Bound::Start, startValue, childKey, "queryStartingAtValue:childKey:"),
      orderByCalled_);
}

VODDatabaseQuery VODDatabaseQuery::queryEndingAtValue(const Value& endValue) const {
  return withParams(applyBound(*queryParams_, Bound::End, endValue, std::nullopt, "queryEndingAtValue:"),
                    orderByCalled_);
}

VODDatabaseQuery VODDatabaseQuery::queryEndingAtValue(const Value& endValue,
                                                      const std::optional<std::string>& childKey) const {
  // The same early refusal as for the start bound: it depends on the overload called, not on
  // whether a key was given.
  if (isKeyIndex(*queryParams_)) {
    invalidQuery("You must use queryEndingAtValue: instead of queryEndingAtValue:childKey: when using "
                 "queryOrderedByKey:");
  }
  return withParams(applyBound(*queryParams_, Bound::End, endValue, childKey, "queryEndingAtValue:childKey:"),
                    orderByCalled_);
}

// Sets start and end together, so no further start, end or equality bound can follow.
VODDatabaseQuery VODDatabaseQuery::queryEqualToValue(const Value& value) const {
  return withParams(applyBound(*queryParams_, Bound::Equal, value, std::nullopt, "queryEqualToValue:"),
                    orderByCalled_);
}

VODDatabaseQuery VODDatabaseQuery::queryEqualToValue(const Value& value,
                                                     const std::optional<std::string>& childKey) const {
  if (isKeyIndex(*queryParams_)) {
    invalidQuery(
        "You must use queryEqualToValue: instead of queryEqualTo:childKey: when using queryOrderedByKey:");
  }
  return withParams(applyBound(*queryParams_, Bound::Equal, value, childKey, "queryEqualToValue:childKey:"),
                    orderByCalled_);
}

// ---- observing ----

VODDatabaseHandle VODDatabaseQuery::observeEventType(int64_t eventType, VODDataEventBlock block) const {
  // Checked here as well as in the overload it calls, so that the error names the method the
  // caller used.
  FValidation::validateFromKnownEventType("observeEventType:withBlock:", eventType);
  return observeEventType(eventType, std::move(block), nullptr);
}

VODDatabaseHandle VODDatabaseQuery::observeEventType(int64_t eventType, VODDataEventBlock block,
                                                     VODCancelBlock cancelBlock) const {
  FValidation::validateFromKnownEventType("observeEventType:withBlock:withCancelBlock:", eventType);
  // Value events have their own registration type, without a previous sibling key. Other types go
  // through the previous-key form, with a wrapper that drops the key.
  if (eventType == VODDataEventTypeValue) return observeValue(std::move(block), std::move(cancelBlock));
  VODDataEventWithPreviousKeyBlock wrapped;
  // A null block leaves the wrapper empty; wrapping it regardless would call an empty
  // std::function, which throws.
  if (block) {
    wrapped = [block = std::move(block)](const VODDataSnapshot& snapshot, const std::optional<std::string>&) {
      block(snapshot);
    };
  }
  return observeEventTypeAndPreviousSiblingKey(eventType, std::move(wrapped), std::move(cancelBlock));
}

VODDatabaseHandle VODDatabaseQuery::observeValue(VODDataEventBlock block, VODCancelBlock cancelBlock) const {
  const int64_t handle = static_cast<int64_t>(FUtilities::LUIDGenerator());
  // Weak because the callback is part of a registration handed to the repo: a strong pointer would
  // let the repo keep itself alive through its own observer.
  std::weak_ptr<FRepo> weakRepo = repo_;
  FValueEventCallback callback;
  if (block) {
    callback = [weakRepo, block = std::move(block)](const FEventSnapshot& snapshot) {
      auto repo = weakRepo.lock();
      if (!repo) return;
      // The reference is built from the path the event carries, not from the query's path.
      block(VODDataSnapshot(VODDatabaseReference(repo, snapshot.path()), snapshot.node()));
    };
  }
  FEventRegistrationPtr registration = FValueEventRegistration::make(
      handle, std::move(callback), FCancelEventCallback(std::move(cancelBlock)));
  FQuerySpec query = querySpec();
  std::shared_ptr<FRepo> repo = repo_;
  // Captures copies, not this: the query object is often a temporary at the end of a builder chain
  // and may be gone when the task runs. The handle is returned without waiting for the
  // registration.
  dispatchToWorker([repo, registration, query] { repo->addEventRegistration(registration, query); });
  return handle;
}

VODDatabaseHandle
VODDatabaseQuery::observeEventTypeAndPreviousSiblingKey(int64_t eventType,
                                                        VODDataEventWithPreviousKeyBlock block) const {
  FValidation::validateFromKnownEventType("observeEventType:andPreviousSiblingKeyWithBlock:", eventType);
  return observeEventTypeAndPreviousSiblingKey(eventType, std::move(block), nullptr);
}

VODDatabaseHandle VODDatabaseQuery::observeEventTypeAndPreviousSiblingKey(
    int64_t eventType, VODDataEventWithPreviousKeyBlock block, VODCancelBlock cancelBlock) const {
  static constexpr std::string_view kName =
      "observeEventType:andPreviousSiblingKeyWithBlock:withCancelBlock:";
  FValidation::validateFromKnownEventType(kName, eventType);
  const int64_t handle = static_cast<int64_t>(FUtilities::LUIDGenerator());
  registerChildObserver(kName, eventType, handle, std::move(block), std::move(cancelBlock));
  return handle;
}

// Takes the handle from its caller, so that single-event observers can build blocks that already
// know the handle they have to remove.
void VODDatabaseQuery::registerChildObserver(std::string_view, int64_t eventType, VODDatabaseHandle handle,
                                             VODDataEventWithPreviousKeyBlock block,
                                             VODCancelBlock cancelBlock) const {
  std::weak_ptr<FRepo> weakRepo = repo_;
  FChildEventRegistration::Callbacks callbacks;
  // The table gets one entry, under the requested event type.
  callbacks[static_cast<int>(eventType)] =
      [weakRepo, block = std::move(block)](const FEventSnapshot& snapshot,
                                           const std::optional<std::string>& previousKey) {
        auto repo = weakRepo.lock();
        // A null block is accepted at registration and skipped at each event.
        if (!repo || !block) return;
        block(VODDataSnapshot(VODDatabaseReference(repo, snapshot.path()), snapshot.node()), previousKey);
      };
  FEventRegistrationPtr registration = FChildEventRegistration::make(
      handle, std::move(callbacks), FCancelEventCallback(std::move(cancelBlock)));
  FQuerySpec query = querySpec();
  std::shared_ptr<FRepo> repo = repo_;
  dispatchToWorker([repo, registration, query] { repo->addEventRegistration(registration, query); });
}

void VODDatabaseQuery::observeSingleEventOfType(int64_t eventType, VODDataEventBlock block,
                                                VODCancelBlock cancelBlock) const {
  // This wrapper is never empty, so a null block has to be tested when the event arrives.
  VODDataEventWithPreviousKeyBlock wrapped = [block = std::move(block)](const VODDataSnapshot& snapshot,
                                                                        const std::optional<std::string>&) {
    if (block) block(snapshot);
  };
  observeSingleEventOfTypeAndPreviousSiblingKey(eventType, std::move(wrapped), std::move(cancelBlock));
}

void VODDatabaseQuery::observeSingleEventOfTypeAndPreviousSiblingKey(int64_t eventType,
                                                                     VODDataEventWithPreviousKeyBlock block,
                                                                     VODCancelBlock cancelBlock) const {
  static constexpr std::string_view kName =
      "observeEventType:andPreviousSiblingKeyWithBlock:withCancelBlock:";
  FValidation::validateFromKnownEventType(kName, eventType);
  // The handle is taken before the observer is registered, so the wrappers always remove the right
  // observer, however early the first event arrives.
  const int64_t handle = static_cast<int64_t>(FUtilities::LUIDGenerator());
  // Shared through a pointer because std::function needs a copyable target and an atomic can't be
  // copied; copies of the block thus see one flag.
  auto firstCall = std::make_shared<std::atomic<bool>>(true);
  std::weak_ptr<FRepo> weakRepo = repo_;
  FQuerySpec query = querySpec();
  VODDataEventWithPreviousKeyBlock once = [firstCall, weakRepo, query, handle, block = std::move(block)](
                                              const VODDataSnapshot& snapshot,
                                              const std::optional<std::string>& previousKey) {
    // exchange returns the old value: the first event gets true and goes on, later ones get false
    // and stop. The flag is needed because removal is only queued, so further events may arrive
    // before it has run.
    if (!firstCall->exchange(false)) return;
    // Queued before the caller's block runs, so removal does not depend on how long that block
    // takes or whether it throws.
    removeHandle(weakRepo, query, handle);
    if (block) block(snapshot, previousKey);
  };
  VODCancelBlock cancelOnce = [weakRepo, query, handle,
                               cancelBlock = std::move(cancelBlock)](const Error& error) {
    // Cancellation also removes the observer, whether or not the caller gave a cancel block.
    removeHandle(weakRepo, query, handle);
    if (cancelBlock) cancelBlock(error);
  };
  registerChildObserver(kName, eventType, handle, std::move(once), std::move(cancelOnce));
}

void VODDatabaseQuery::removeObserverWithHandle(VODDatabaseHandle handle) const {
  // The handle is all that identifies the observer here, so the value registration type and null
  // callbacks serve for child observers too.
  FEventRegistrationPtr registration = FValueEventRegistration::make(handle, nullptr, nullptr);
  FQuerySpec query = querySpec();
  std::shared_ptr<FRepo> repo = repo_;
  dispatchToWorker([repo, registration, query] { repo->removeEventRegistration(registration, query); });
}

void VODDatabaseQuery::keepSynced(bool synced) const {
  // Tests the first path component, so ".info" and locations below it are refused. The throw
  // happens on the caller's thread, before anything is queued.
  if (path_.getFront() == ".info") {
    throw Exception(kInvalidArgumentException,
                    "Can't keep query on .info tree synced (this already is the case).");
  }
  FQuerySpec query = querySpec();
  std::shared_ptr<FRepo> repo = repo_;
  dispatchToWorker([repo, query, synced] { repo->keepQuery(query, synced); });
}

} // namespace vod
