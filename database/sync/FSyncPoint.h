// FSyncPoint: all views at one observed location, one per distinct set of query parameters. The
// sync tree keeps one sync point per observed location and hands it every operation that reaches
// the location; the sync point passes it to the right views, collects their events and records in
// the persistence layer which child keys each filtered query holds. It also creates views, adds and
// removes registrations and reports the queries that stopped being observed.
//
// A view whose query loads all data (no bounds, no limit) is complete; the first complete view in
// insertion order serves as the sync point's complete view. The others are its filtered views.
//
// Not copyable; owned by the sync tree through std::shared_ptr. Used on the database worker queue
// only; nothing is locked.
#pragma once

#include "database/model/FNode.h"
#include "database/model/FPath.h"
#include "database/sync/FEvent.h"
#include "database/sync/FEventRegistration.h"
#include "database/sync/FOperation.h"
#include "database/sync/FView.h"
#include "database/sync/FWriteTreeRef.h"
#include "database/sync_types/FCacheNode.h"
#include "database/sync_types/FQuerySpec.h"
#include "platform/text/Error.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace vod {

class FPersistenceManager;

// What removing a registration from a sync point gave: the queries no longer observed there and the
// cancel events to raise.
struct FTupleRemovedQueriesEvents {
  std::vector<FQuerySpec> removedQueries;
  FEventList cancelEvents;
};

class FSyncPoint {
 public:
  // Makes one write of tracked keys to the store: at once, or after server data still held by the
  // sync tree, so that keys never reach the store before the data they name.
  using TrackedKeysStore = std::function<void(std::function<void(FPersistenceManager&)>)>;

  // `persistenceManager` may be null (persistence off, or the ".info" tree): then nothing is
  // recorded. `storeTrackedKeys`, when given, makes the writes of tracked keys that operations
  // cause (see applyOperation); without it they are made at once.
  explicit FSyncPoint(std::shared_ptr<FPersistenceManager> persistenceManager,
                      TrackedKeysStore storeTrackedKeys = nullptr);
  FSyncPoint(const FSyncPoint&) = delete;
  FSyncPoint& operator=(const FSyncPoint&) = delete;

  // No views.
  bool isEmpty() const { return views_.empty(); }

  // Applies `operation` to the view of its source's query parameters when it has some (a tagged
  // server operation; no events when there is no such view), else to every view in order. Answers
  // the events. `serverCache`: complete server data for this location, or nullptr. The child keys
  // a filtered view gained or lost are written through the tracked-keys store.
  FEventList applyOperation(const FOperation& operation, const FWriteTreeRef& writesCache,
                            const FNodePtr& serverCache);

  // Creates the view of `query` from `serverCache` and the pending writes, adds `registration` to it
  // and answers its initial events. REQUIRES: no view exists for the query's parameters.
  FEventList addEventRegistrationForNonExistingViewForQuery(FEventRegistrationPtr registration,
                                                            const FQuerySpec& query,
                                                            const FWriteTreeRef& writesCache,
                                                            const FCacheNodePtr& serverCache);
  // Adds `registration` to the view of `query` and answers its initial events.
  // REQUIRES: the view exists.
  FEventList addEventRegistrationForExistingViewForQuery(FEventRegistrationPtr registration,
                                                         const FQuerySpec& query);

  // Removes `registration` (null: all) from the view of `query`, or from every view when `query` is
  // the default query, with `cancelError` handed to the views. Views left empty are dropped; the
  // answer lists the filtered queries dropped and, when the last complete view went, the default
  // query of this location.
  FTupleRemovedQueriesEvents removeEventRegistration(const FEventRegistrationPtr& registration,
                                                     const FQuerySpec& query,
                                                     const OptionalError& cancelError);

  // The filtered views, in insertion order.
  std::vector<std::shared_ptr<FView>> queryViews() const;
  // The first complete server data at `path` (relative to this location) any view has; nullptr.
  FNodePtr completeServerCacheAtPath(const FPath& path) const;
  // The view for the query's parameters, or nullptr.
  std::shared_ptr<FView> viewForQuery(const FQuerySpec& query) const;
  bool viewExistsForQuery(const FQuerySpec& query) const { return viewForQuery(query) != nullptr; }
  bool hasCompleteView() const { return completeView() != nullptr; }
  // The first view whose query loads all data, or nullptr.
  std::shared_ptr<FView> completeView() const;

  // Every view with its parameters, in insertion order.
  const std::vector<std::pair<FQueryParamsPtr, std::shared_ptr<FView>>>& views() const { return views_; }
  const std::shared_ptr<FPersistenceManager>& persistenceManager() const { return persistenceManager_; }

 private:
  FEventList applyOperationToView(FView& view, const FOperation& operation, const FWriteTreeRef& writesCache,
                                  const FNodePtr& serverCache);
  std::shared_ptr<FView> viewForParams(const FQueryParams& params) const;

  // Few views live at one location, so a list in insertion order serves as the map.
  std::vector<std::pair<FQueryParamsPtr, std::shared_ptr<FView>>> views_;
  std::shared_ptr<FPersistenceManager> persistenceManager_;
  TrackedKeysStore storeTrackedKeys_;
};

} // namespace vod
