/*
 * Keeps one view per distinct set of query parameters and passes operations and registrations to
 * them. A new query gets a view built from the server cache with pending local writes applied;
 * after that its registrations share the view, which turns each operation into events. A view goes
 * away with its last registration, and the caller is told which queries ended. When persistence is
 * on, the child keys held by filtered views are recorded as they change.
 */
#include "database/sync/FSyncPoint.h"

#include "database/persistence/FPersistenceManager.h"

#include <set>
#include <string>

namespace vod {

FSyncPoint::FSyncPoint(std::shared_ptr<FPersistenceManager> persistenceManager,
                       TrackedKeysStore storeTrackedKeys)
    : persistenceManager_(std::move(persistenceManager)), storeTrackedKeys_(std::move(storeTrackedKeys)) {}

FEventList FSyncPoint::applyOperation(const FOperation& operation, const FWriteTreeRef& writesCache,
                                      const FNodePtr& serverCache) {
  // An operation that carries query parameters concerns one view only. If that view is gone, the
  // operation yields no events.
  if (const FQueryParamsPtr& params = operation.source()->queryParams()) {
    std::shared_ptr<FView> view = viewForParams(*params);
    if (!view) return {};
    return applyOperationToView(*view, operation, writesCache, serverCache);
  }
  FEventList events;
  // A view's events never add or drop views, so walking the list while applying is safe.
  for (const auto& [params, view] : views_) {
    FEventList viewEvents = applyOperationToView(*view, operation, writesCache, serverCache);
    events.insert(events.end(), std::make_move_iterator(viewEvents.begin()),
                  std::make_move_iterator(viewEvents.end()));
  }
  return events;
}

FEventList FSyncPoint::applyOperationToView(FView& view, const FOperation& operation,
                                            const FWriteTreeRef& writesCache, const FNodePtr& serverCache) {
  FViewOperationResult result = view.applyOperation(operation, writesCache, serverCache);
  // Only filtered queries need their keys tracked, as a view that loads all data has every child
  // by definition.
  if (!view.query().loadsAllData() && persistenceManager_) {
    std::set<std::string> added;
    std::set<std::string> removed;
    for (const FChange& change : result.changes) {
      // A change without a child key does not concern a single child, so it has no effect on the
      // tracked keys.
      if (!change.childKey()) continue;
      if (change.type() == FChange::ChildAdded) added.insert(*change.childKey());
      if (change.type() == FChange::ChildRemoved) removed.insert(*change.childKey());
    }
    if (!added.empty() || !removed.empty()) {
      // Owns its key sets and a copy of the query, so it stays valid if storeTrackedKeys_ runs it
      // after this method has returned.
      auto write = [added = std::move(added), removed = std::move(removed),
                    query = view.query()](FPersistenceManager& store) {
        store.updateTrackedQueryKeysWithAddedKeys(added, removed, query);
      };
      // The callback, when given, decides when the write takes place; without it the store is
      // updated at once.
      if (storeTrackedKeys_) {
        storeTrackedKeys_(std::move(write));
      } else {
        write(*persistenceManager_);
      }
    }
  }
  return std::move(result.events);
}

// Call this only when no view for the query exists. It always appends one, and a second view with
// equal parameters would be passed over by viewForParams, which stops at the first match.
FEventList FSyncPoint::addEventRegistrationForNonExistingViewForQuery(FEventRegistrationPtr registration,
                                                                      const FQuerySpec& query,
                                                                      const FWriteTreeRef& writesCache,
                                                                      const FCacheNodePtr& serverCache) {
  // A null server cache tells the write tree that the full data is not known. It can still give a
  // complete result if local writes cover the location; if not, the fallback below takes just the
  // children known so far and marks the cache incomplete.
  FNodePtr eventCacheNode = writesCache.calculateCompleteEventCacheWithCompleteServerCache(
      serverCache->isFullyInitialized() ? serverCache->node() : nullptr);
  bool eventCacheComplete = true;
  if (!eventCacheNode) {
    eventCacheNode =
        writesCache.calculateCompleteEventChildrenWithCompleteServerChildren(serverCache->node());
    eventCacheComplete = false;
  }
  auto eventCache = FCacheNode::make(FIndexedNode::indexedNodeWithNode(eventCacheNode, query.index()),
                                     eventCacheComplete, false);
  auto viewCache = std::make_shared<const FViewCache>(std::move(eventCache), serverCache);
  auto view = std::make_shared<FView>(query, viewCache);

  if (!query.loadsAllData() && persistenceManager_) {
    std::set<std::string> keys;
    view->eventCache()->enumerateChildrenUsingBlock(
        [&](const std::string& key, const FNodePtr&, bool*) { keys.insert(key); });
    // Records the full starting set of keys. From then on applyOperationToView reports only
    // additions and removals against it.
    persistenceManager_->setTrackedQueryKeys(keys, query);
  }
  views_.emplace_back(query.params(), std::move(view));
  // The view must be in the list first, because this call looks it up there.
  return addEventRegistrationForExistingViewForQuery(std::move(registration), query);
}

FEventList FSyncPoint::addEventRegistrationForExistingViewForQuery(FEventRegistrationPtr registration,
                                                                   const FQuerySpec& query) {
  std::shared_ptr<FView> view = viewForQuery(query);
  if (!view) return {};
  view->addEventRegistration(registration);
  return view->initialEvents(registration);
}

FTupleRemovedQueriesEvents FSyncPoint::removeEventRegistration(const FEventRegistrationPtr& registration,
                                                               const FQuerySpec& query,
                                                               const OptionalError& cancelError) {
  FTupleRemovedQueriesEvents result;
  // Taken before any view is erased, to tell below whether this call removed the last complete
  // view.
  const bool hadCompleteView = hasCompleteView();
  auto removeFrom = [&](FView& view) {
    FEventList events = view.removeEventRegistration(registration, cancelError);
    result.cancelEvents.insert(result.cancelEvents.end(), std::make_move_iterator(events.begin()),
                               std::make_move_iterator(events.end()));
    // Filtered queries are reported one by one. Views that load all data are left to the check at
    // the end, which reports them as the default query.
    if (view.isEmpty() && !view.query().loadsAllData()) result.removedQueries.push_back(view.query());
    return view.isEmpty();
  };

  // A default query stands for every query at the location. If it empties a limited view and the
  // complete view, removedQueries holds the limited query followed by the default one.
  if (query.isDefault()) {
    std::erase_if(views_, [&](const auto& entry) { return removeFrom(*entry.second); });
  } else {
    std::erase_if(views_, [&](const auto& entry) {
      // The parameters must be compared first: removeFrom changes the view, so it may only run on
      // the one that matches.
      return FQueryParamsPtrEqual()(entry.first, query.params()) && removeFrom(*entry.second);
    });
  }

  if (hadCompleteView && !hasCompleteView()) {
    result.removedQueries.push_back(FQuerySpec::defaultQueryAtPath(query.path()));
  }
  return result;
}

std::vector<std::shared_ptr<FView>> FSyncPoint::queryViews() const {
  std::vector<std::shared_ptr<FView>> filtered;
  for (const auto& [params, view] : views_) {
    if (!params->loadsAllData()) filtered.push_back(view);
  }
  return filtered;
}

// Any view that can answer for `path` will do, filtered ones included; null means none of them has
// complete data there.
FNodePtr FSyncPoint::completeServerCacheAtPath(const FPath& path) const {
  for (const auto& [params, view] : views_) {
    if (FNodePtr cache = view->completeServerCacheFor(path)) return cache;
  }
  return nullptr;
}

std::shared_ptr<FView> FSyncPoint::viewForQuery(const FQuerySpec& query) const {
  return viewForParams(*query.params());
}

std::shared_ptr<FView> FSyncPoint::viewForParams(const FQueryParams& params) const {
  for (const auto& [viewParams, view] : views_) {
    if (viewParams->isEqual(params)) return view;
  }
  return nullptr;
}

std::shared_ptr<FView> FSyncPoint::completeView() const {
  for (const auto& [params, view] : views_) {
    if (params->loadsAllData()) return view;
  }
  return nullptr;
}

} // namespace vod
