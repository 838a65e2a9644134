/*
 * Keeps the views of all observed locations up to date as local writes, write acknowledgements and
 * server data arrive, and answers the events that result. Untagged changes become an operation
 * that is walked down a tree of sync points from the root; tagged server data goes straight to the
 * one filtered view its tag names. Adding or removing registrations also decides which listens
 * run, since a complete view covers everything below it. Writes to the store may be held back
 * until events are raised, so code that needs the store gets it through a call that first writes
 * what is held. Everything runs on one queue.
 */
#include "database/sync/FSyncTree.h"

#include "database/model/FChildrenNode.h"
#include "database/model/FUtilities.h"
#include "database/persistence/FPersistenceManager.h"
#include "database/sync/FServerValues.h"
#include "database/sync/FWriteTreeRef.h"
#include "database/sync_types/FClock.h"
#include "platform/text/Format.h"
#include "platform/threads/DispatchQueue.h"

#include <map>
#include <string>

namespace vod {

namespace {

// Moves `more` behind the events already collected, keeping the order of both. With nothing
// collected yet it takes over the whole list instead of moving element by element.
void appendSyncEvents(FEventList& events, FEventList more) {
  if (events.empty()) {
    events = std::move(more);
    return;
  }
  events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

template <typename T> void appendAll(std::vector<T>& to, std::vector<T>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

} // namespace

// Builds the tree under shared ownership, which weak_from_this needs: the held-data backstop, the
// sync points' tracked-keys callback and the listen completions all reach the tree through weak
// pointers.
std::shared_ptr<FSyncTree> FSyncTree::make(std::shared_ptr<FPersistenceManager> persistenceManager,
                                           FListenProvider listenProvider,
                                           std::shared_ptr<DispatchQueue> queue) {
  return std::make_shared<FSyncTree>(PrivateTag{}, std::move(persistenceManager), std::move(listenProvider),
                                     std::move(queue));
}

// A tree without persistence: with a null manager the store writes are skipped and initial data
// comes from the sync points alone.
std::shared_ptr<FSyncTree> FSyncTree::make(FListenProvider listenProvider,
                                           std::shared_ptr<DispatchQueue> queue) {
  return make(nullptr, std::move(listenProvider), std::move(queue));
}

FSyncTree::FSyncTree(PrivateTag, std::shared_ptr<FPersistenceManager> persistenceManager,
                     FListenProvider listenProvider, std::shared_ptr<DispatchQueue> queue)
    : queue_(std::move(queue)), syncPointTree_(SyncPointTree::empty()),
      pendingWriteTree_(std::make_shared<FWriteTree>()), listenProvider_(std::move(listenProvider)),
      persistenceManager_(std::move(persistenceManager)) {}

// ---- local writes ----

void FSyncTree::checkOnQueue() const {
  // A tree made without a queue skips the check.
  if (queue_) VOD_DCHECK_ON_QUEUE(queue_);
}

// ---- when server data is stored ----

void FSyncTree::storeServerData(const FPath& path, std::function<void(FPersistenceManager&)> write) {
  // Either writes at once or appends to the held list, depending on storesServerDataAfterEvents_.
  // Writes run in the order they came in both modes. `write` may run after the calling method has
  // returned, so it has to own what it uses; the callers capture copies.
  if (!persistenceManager_) return;
  if (!storesServerDataAfterEvents_) {
    // Entries may still be held from before the flag was turned off; they go first so that older
    // data can't overwrite this write.
    storeHeldServerData();
    write(*persistenceManager_);
    return;
  }
  heldServerData_.push_back({path, std::move(write)});
  // The caller stores it right after raising the events; this turn of the queue is the backstop.
  if (heldServerData_.size() == 1 && queue_) {
    queue_->async([weakTree = weak_from_this()] {
      if (auto tree = weakTree.lock()) tree->storeHeldServerData();
    });
  }
}

// Handed to each sync point as its way to write tracked keys. Whether to wait depends on the list
// being non-empty, not on the mode flag: with nothing held, there is no data the keys could
// overtake.
void FSyncTree::storeTrackedKeys(const FPath& path, std::function<void(FPersistenceManager&)> write) {
  if (!persistenceManager_) return;
  if (heldServerData_.empty()) {
    write(*persistenceManager_);
    return;
  }
  // Behind the held data it names; the held list is already due in the queue's next turn.
  heldServerData_.push_back({path, std::move(write)});
}

// Runs the held writes in arrival order and empties the list. Calling it with nothing held costs
// nothing, so callers needn't check first.
void FSyncTree::storeHeldServerData() {
  checkOnQueue();
  if (heldServerData_.empty()) return;
  std::vector<HeldServerData> held;
  // The list is emptied before any write runs, so a write that leads back here or adds an entry
  // doesn't disturb the loop.
  held.swap(heldServerData_);
  for (HeldServerData& data : held) {
    // An Exception from one write is logged and the remaining writes still run. A write made at
    // once in storeServerData has no such guard, so there its exception reaches the caller.
    try {
      data.write(*persistenceManager_);
    } catch (const Exception& exception) {
      FFWarn("I-RDB038108", "Server data at %@ could not be stored: %@", data.path, exception.reason());
    }
  }
}

// Answers the store, or null when persistence is off, with held data already written. Using
// persistenceManager_ directly would let a read miss that data or a later write land ahead of it.
FPersistenceManager* FSyncTree::persistence() {
  storeHeldServerData();
  return persistenceManager_.get();
}

FEventList FSyncTree::applyUserOverwriteAtPath(const FPath& path, const FNodePtr& newData, int64_t writeId,
                                               bool isVisible) {
  checkOnQueue();
  storeHeldServerData(); // the views may update the tracked keys of filtered queries
  // The write is recorded before the operation is applied, because the views compute their new
  // state from the pending writes they are handed.
  pendingWriteTree_->addOverwriteAtPath(path, newData, writeId, isVisible);
  // An invisible write is only recorded: it raises no events now, and its acknowledgement leaves
  // the store alone too.
  if (!isVisible) return {};
  return applyOperationToSyncPoints(
      std::make_shared<const FOverwrite>(FOperationSource::userInstance(), path, newData));
}

// Same order as for an overwrite: store held data, record the write, then walk the operation. A
// merge has no visibility flag and is always applied to the views.
FEventList FSyncTree::applyUserMergeAtPath(const FPath& path, const FCompoundWrite& changedChildren,
                                           int64_t writeId) {
  checkOnQueue();
  storeHeldServerData();
  pendingWriteTree_->addMergeAtPath(path, changedChildren, writeId);
  return applyOperationToSyncPoints(
      std::make_shared<const FMerge>(FOperationSource::userInstance(), path, changedChildren));
}

// Ends a pending write. The record is taken out of the pending writes, the store is brought in
// line, and the views under the write's path are evaluated again. With `revert` the store doesn't
// get the value; without it the value is stored as if the server had sent it, with deferred values
// resolved from `clock`.
FEventList FSyncTree::ackUserWriteWithWriteId(int64_t writeId, bool revert, bool persist,
                                              const FClock& clock) {
  checkOnQueue();
  FWriteRecordPtr write = pendingWriteTree_->writeForId(writeId);
  // An unknown id, such as one acknowledged before or purged by removeAllWrites, changes nothing.
  if (!write) return {};
  const bool needToReevaluate = pendingWriteTree_->removeWriteId(writeId);
  // Fetching the store here writes held server data first, so the acknowledged value below lands
  // on top of it.
  FPersistenceManager* store = persistence();
  if (write->visible() && store) {
    if (persist) store->removeUserWrite(writeId);
    if (!revert) {
      Dictionary serverValues = FServerValues::generateServerValues(clock);
      if (write->isOverwrite()) {
        store->applyUserWrite(FServerValues::resolveDeferredValueSnapshot(write->overwrite(), serverValues),
                              write->path());
      } else {
        store->applyUserMerge(FServerValues::resolveDeferredValueCompoundWrite(*write->merge(), serverValues),
                              write->path());
      }
    }
  }
  // This early exit comes after the store update on purpose: even when no view needs another look,
  // the store must still learn how the write ended.
  if (!needToReevaluate) return {};

  // Marks the paths, relative to the write's path, that the write touched. An overwrite marks its
  // own root. A merge marks one path per child write, so a merge of `a` and `b/c` at `/x` marks
  // `a` and `b/c` and leaves, say, `/x/d` unmarked.
  FAckUserWrite::AffectedTree::Ptr affectedTree = FAckUserWrite::AffectedTree::empty();
  if (write->isOverwrite()) {
    affectedTree = affectedTree->setValue(true, FPath::empty());
  } else {
    write->merge()->enumerateWrites([&](const FPath& path, const FNodePtr&, bool*) {
      affectedTree = affectedTree->setValue(true, path);
    });
  }
  return applyOperationToSyncPoints(
      std::make_shared<const FAckUserWrite>(write->path(), affectedTree, revert));
}

// Drops all pending writes, in the store and in memory, and has the views fall back to server
// data. It is handled as one reverted write at the root with the root marked as affected, so every
// sync point is reached. With nothing purged in memory no walk is needed, though the store is
// cleared regardless.
FEventList FSyncTree::removeAllWrites() {
  checkOnQueue();
  if (FPersistenceManager* store = persistence()) store->removeAllUserWrites();
  std::vector<FWriteRecordPtr> purged = pendingWriteTree_->removeAllWrites();
  if (purged.empty()) return {};
  auto affectedTree = FAckUserWrite::AffectedTree::empty()->setValue(true, FPath::empty());
  return applyOperationToSyncPoints(
      std::make_shared<const FAckUserWrite>(FPath::empty(), affectedTree, true));
}

// ---- server data ----

FEventList FSyncTree::applyServerOverwriteAtPath(const FPath& path, const FNodePtr& newData) {
  checkOnQueue();
  storeServerData(path, [newData, path](FPersistenceManager& store) {
    store.updateServerCacheWithNode(newData, FQuerySpec::defaultQueryAtPath(path));
  });
  return applyOperationToSyncPoints(
      std::make_shared<const FOverwrite>(FOperationSource::serverInstance(), path, newData));
}

FEventList FSyncTree::applyServerMergeAtPath(const FPath& path, const FCompoundWrite& changedChildren) {
  checkOnQueue();
  storeServerData(path, [changedChildren, path](FPersistenceManager& store) {
    store.updateServerCacheWithMerge(changedChildren, path);
  });
  return applyOperationToSyncPoints(
      std::make_shared<const FMerge>(FOperationSource::serverInstance(), path, changedChildren));
}

// Turns range updates into a plain overwrite: each update is applied to the result of the one
// before, starting from the server data of the complete view, and the final node takes the usual
// overwrite path. Without a sync point or a complete view at exactly `path` there is no base to
// apply the ranges to, and the update is dropped.
FEventList FSyncTree::applyServerRangeMergeAtPath(const FPath& path,
                                                  const std::vector<FRangeMerge>& updates) {
  checkOnQueue();
  std::optional<std::shared_ptr<FSyncPoint>> syncPoint = syncPointTree_->valueAtPath(path);
  if (!syncPoint) return {};
  std::shared_ptr<FView> completeView = (*syncPoint)->completeView();
  if (!completeView) return {};
  FNodePtr node = completeView->serverCache();
  for (const FRangeMerge& merge : updates) node = merge.applyToNode(node);
  return applyServerOverwriteAtPath(path, node);
}

FEventList FSyncTree::applyListenCompleteAtPath(const FPath& path) {
  checkOnQueue();
  // Held data is written before the query is marked complete, so the store never claims
  // completeness for data it doesn't have yet.
  if (FPersistenceManager* store = persistence())
    store->setQueryComplete(FQuerySpec::defaultQueryAtPath(path));
  return applyOperationToSyncPoints(
      std::make_shared<const FListenComplete>(FOperationSource::serverInstance(), path));
}

// ---- tagged server data ----

std::optional<std::pair<FQuerySpec, FPath>> FSyncTree::taggedQueryAndRelativePath(const FPath& path,
                                                                                  int64_t tagId) const {
  // Tags are retired when their query is removed, so data arriving late for an old tag finds no
  // query here and is dropped by the callers.
  std::optional<FQuerySpec> query = queryForTag(tagId);
  if (!query) return std::nullopt;
  if (!query->path().contains(path)) {
    FFWarn("I-RDB038100", "Ignoring data at %@ for tag %lld outside its query %@", path, tagId, *query);
    return std::nullopt;
  }
  // The operation needs a path seen from the query's location: data at `/rooms/a` for a query at
  // `/rooms` gives `a`, and data at `/rooms` itself gives the empty path.
  FPath relativePath = FPath::relativePathFrom(query->path(), path);
  return std::make_pair(std::move(*query), std::move(relativePath));
}

FEventList FSyncTree::applyTaggedQueryOverwriteAtPath(const FPath& path, const FNodePtr& newData,
                                                      int64_t tagId) {
  checkOnQueue();
  auto found = taggedQueryAndRelativePath(path, tagId);
  if (!found) return {};
  // These names refer into `found`, which must stay alive as long as they are used; the lambda
  // below therefore takes its own copy of the query.
  const auto& [query, relativePath] = *found;
  // Data for the query's own location is only what the filter let through, so it is stored under
  // the query. Data deeper down is the whole value at that path and is stored as a default query:
  // for a query at `/rooms`, data at `/rooms/a` is stored as all of `/rooms/a`.
  storeServerData(
      path, [newData, storedFor = relativePath.isEmpty() ? query : FQuerySpec::defaultQueryAtPath(path)](
                FPersistenceManager& store) { store.updateServerCacheWithNode(newData, storedFor); });
  auto operation = std::make_shared<const FOverwrite>(FOperationSource::forServerTaggedQuery(query.params()),
                                                      relativePath, newData);
  return applyTaggedOperation(*operation, query.path());
}

FEventList FSyncTree::applyTaggedQueryMergeAtPath(const FPath& path, const FCompoundWrite& changedChildren,
                                                  int64_t tagId) {
  checkOnQueue();
  auto found = taggedQueryAndRelativePath(path, tagId);
  if (!found) return {};
  const auto& [query, relativePath] = *found;
  storeServerData(path, [changedChildren, path](FPersistenceManager& store) {
    store.updateServerCacheWithMerge(changedChildren, path);
  });
  auto operation = std::make_shared<const FMerge>(FOperationSource::forServerTaggedQuery(query.params()),
                                                  relativePath, changedChildren);
  return applyTaggedOperation(*operation, query.path());
}

// Like the untagged range merge, but the base is the server data of the filtered view. That view
// is looked up at `path`, so the ranges must be for the query's own location; otherwise no view
// matches and the update is dropped.
FEventList FSyncTree::applyTaggedServerRangeMergeAtPath(const FPath& path,
                                                        const std::vector<FRangeMerge>& updates,
                                                        int64_t tagId) {
  checkOnQueue();
  std::optional<FQuerySpec> query = queryForTag(tagId);
  if (!query) return {};
  std::optional<std::shared_ptr<FSyncPoint>> syncPoint = syncPointTree_->valueAtPath(path);
  if (!syncPoint) return {};
  std::shared_ptr<FView> view = (*syncPoint)->viewForQuery(*query);
  if (!view) return {};
  FNodePtr node = view->serverCache();
  for (const FRangeMerge& merge : updates) node = merge.applyToNode(node);
  return applyTaggedQueryOverwriteAtPath(path, node, tagId);
}

FEventList FSyncTree::applyTaggedListenCompleteAtPath(const FPath& path, int64_t tagId) {
  checkOnQueue();
  auto found = taggedQueryAndRelativePath(path, tagId);
  if (!found) return {};
  const auto& [query, relativePath] = *found;
  // Goes through persistence() so that data held for this query is written before it is marked
  // complete.
  if (FPersistenceManager* store = persistence()) store->setQueryComplete(query);
  auto operation = std::make_shared<const FListenComplete>(
      FOperationSource::forServerTaggedQuery(query.params()), relativePath);
  return applyTaggedOperation(*operation, query.path());
}

// Skips the walk from the root: `path` is the query's location, and only the sync point there has
// the view. No server cache is passed, since tagged data tells nothing complete about the
// location.
FEventList FSyncTree::applyTaggedOperation(const FOperation& operation, const FPath& path) {
  std::optional<std::shared_ptr<FSyncPoint>> syncPoint = syncPointTree_->valueAtPath(path);
  if (!syncPoint) return {};
  return (*syncPoint)->applyOperation(operation, pendingWriteTree_->childWritesForPath(path), nullptr);
}

// ---- walking operations down the sync points ----

FEventList FSyncTree::applyOperationToSyncPoints(const FOperationPtr& operation) {
  // Starts at the root with all pending writes; both the tree and the writes are then narrowed one
  // child key at a time, in step.
  return applyOperationHelper(*operation, *syncPointTree_, nullptr,
                              pendingWriteTree_->childWritesForPath(FPath::empty()));
}

// Follows the operation's path while it isn't empty, then hands over to the descendants helper.
// For an operation at `a/b` it visits the root, `a` and `b`, then everything below `b`. Events of
// deeper locations come before those of their ancestors.
FEventList FSyncTree::applyOperationHelper(const FOperation& operation, const SyncPointTree& syncPointTree,
                                           FNodePtr serverCache, const FWriteTreeRef& writesCache) {
  if (operation.path().isEmpty()) {
    return applyOperationDescendantsHelper(operation, syncPointTree, std::move(serverCache), writesCache);
  }
  const std::optional<std::shared_ptr<FSyncPoint>>& syncPoint = syncPointTree.value();
  // A null `serverCache` means no complete data is known yet. The highest sync point that has some
  // supplies it, and its children are handed their part of it. It is read before any view here is
  // updated, so it shows the state before this operation.
  if (!serverCache && syncPoint) serverCache = (*syncPoint)->completeServerCacheAtPath(FPath::empty());

  FEventList events;
  const std::string& childKey = operation.path().front();
  FOperationPtr childOperation = operation.operationForChild(childKey);
  const SyncPointTree::Ptr* childTree = syncPointTree.children().get(childKey);
  // No child tree means nobody observes below; no child operation means this one doesn't concern
  // that child. Either way the sync point here still gets the operation.
  if (childTree && childOperation) {
    FNodePtr childServerCache = serverCache ? serverCache->getImmediateChild(childKey) : nullptr;
    appendSyncEvents(events, applyOperationHelper(*childOperation, **childTree, std::move(childServerCache),
                                                  writesCache.childWriteTreeRef(childKey)));
  }
  if (syncPoint) appendSyncEvents(events, (*syncPoint)->applyOperation(operation, writesCache, serverCache));
  return events;
}

// Applies the operation to a whole subtree once its path is used up, children before the sync
// point itself. Each child gets the operation narrowed to its key, and a child for which there is
// none is skipped with everything below it.
FEventList FSyncTree::applyOperationDescendantsHelper(const FOperation& operation,
                                                      const SyncPointTree& syncPointTree,
                                                      FNodePtr serverCache,
                                                      const FWriteTreeRef& writesCache) {
  const std::optional<std::shared_ptr<FSyncPoint>>& syncPoint = syncPointTree.value();
  if (!serverCache && syncPoint) serverCache = (*syncPoint)->completeServerCacheAtPath(FPath::empty());

  FEventList events;
  syncPointTree.children().enumerateKeysAndObjectsUsingBlock([&](const std::string& childKey,
                                                                 const SyncPointTree::Ptr& childTree, bool*) {
    FOperationPtr childOperation = operation.operationForChild(childKey);
    if (!childOperation) return;
    FNodePtr childServerCache = serverCache ? serverCache->getImmediateChild(childKey) : nullptr;
    appendSyncEvents(events,
                     applyOperationDescendantsHelper(*childOperation, *childTree, std::move(childServerCache),
                                                     writesCache.childWriteTreeRef(childKey)));
  });
  if (syncPoint) appendSyncEvents(events, (*syncPoint)->applyOperation(operation, writesCache, serverCache));
  return events;
}

// ---- observers ----

bool FSyncTree::isCoveredAtPath(const FPath& path) const {
  // True when some sync point on the way from the root to `path` has a complete view; the walk
  // stops at the first one. Filtered views don't count, as they hold only part of their location's
  // data.
  bool covered = false;
  syncPointTree_->forEachOnPathWhileBlock(path,
                                          [&](const FPath&, const std::shared_ptr<FSyncPoint>& syncPoint) {
                                            covered = covered || syncPoint->hasCompleteView();
                                            return !covered;
                                          });
  return covered;
}

// Registers with the matching view, creating the sync point, the view, the tag and the listen
// where they are missing. A registration for an existing view needs no new listen.
FEventList FSyncTree::addEventRegistration(FEventRegistrationPtr registration, const FQuerySpec& query) {
  checkOnQueue();
  const FPath& path = query.path();
  // Must be found out before the view is created: a new complete view would count as covering its
  // own location, and its listen would never start.
  const bool covered = isCoveredAtPath(path);
  if (FPersistenceManager* store = persistence()) store->setQueryActive(query);

  std::shared_ptr<FSyncPoint> syncPoint = syncPointTree_->valueAtPath(path).value_or(nullptr);
  if (!syncPoint) {
    syncPoint = std::make_shared<FSyncPoint>(
        persistenceManager_,
        [weakTree = weak_from_this(), path](std::function<void(FPersistenceManager&)> write) {
          if (auto tree = weakTree.lock()) tree->storeTrackedKeys(path, std::move(write));
        });
    syncPointTree_ = syncPointTree_->setValue(syncPoint, path);
  }

  if (syncPoint->viewExistsForQuery(query)) {
    return syncPoint->addEventRegistrationForExistingViewForQuery(std::move(registration), query);
  }

  // The tag must be in both maps before the listen is set up, because the listen and its
  // completion look it up there. Queries that load all data get no tag; a missing tag is how the
  // rest of the code recognises a default listen.
  if (!query.loadsAllData()) {
    const auto tag = static_cast<int64_t>(queryTagCounter_.getAndIncrement());
    queryToTagMap_.insert_or_assign(query, tag);
    tagToQueryMap_.insert_or_assign(tag, query);
  }
  FCacheNodePtr serverCache = serverCacheForQuery(query);
  FEventList events = syncPoint->addEventRegistrationForNonExistingViewForQuery(
      std::move(registration), query, pendingWriteTree_->childWritesForPath(path), serverCache);
  if (!covered) {
    appendSyncEvents(events, setupListenerOnQuery(query, syncPoint->viewForQuery(query)));
  }
  return events;
}

// Finds the best server data to start a view with, in three steps: complete data from a sync point
// on the path, complete data from the store, and last a partial node pieced together from both. It
// reads the store without writing held data, so the caller must have done that, as
// addEventRegistration does.
FCacheNodePtr FSyncTree::serverCacheForQuery(const FQuerySpec& query) const {
  const FPath& path = query.path();
  FNodePtr serverCache;
  syncPointTree_->forEachOnPathWhileBlock(
      path, [&](const FPath& pathToSyncPoint, const std::shared_ptr<FSyncPoint>& syncPoint) {
        serverCache = syncPoint->completeServerCacheAtPath(FPath::relativePathFrom(pathToSyncPoint, path));
        return serverCache == nullptr;
      });
  if (serverCache) {
    return FCacheNode::make(FIndexedNode::indexedNodeWithNode(serverCache, query.index()), true, false);
  }

  // Asked only when no live view has complete data; live data takes precedence over what was
  // stored.
  FCacheNodePtr persisted = persistenceManager_ ? persistenceManager_->serverCacheForQuery(query) : nullptr;
  if (persisted && persisted->isFullyInitialized()) return persisted;

  // Complete children known to sync points directly below go in first, and stored children only
  // fill the gaps. With `a` live and `a`, `b` stored, the result has the live `a` and the stored
  // `b`. The node is made as not fully initialized, since other children may exist.
  FNodePtr partial = FEmptyNode::emptyNode();
  syncPointTree_->subtreeAtPath(path)->forEachChild(
      [&](const std::string& key, const std::shared_ptr<FSyncPoint>& childSyncPoint) {
        if (FNodePtr complete = childSyncPoint->completeServerCacheAtPath(FPath::empty())) {
          partial = partial->updateImmediateChild(key, complete);
        }
      });
  if (persisted) {
    persisted->node()->enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr& child, bool*) {
      if (!partial->hasChild(key)) partial = partial->updateImmediateChild(key, child);
    });
  }
  return FCacheNode::make(FIndexedNode::indexedNodeWithNode(partial, query.index()), false, false);
}

// Starts the listen for a newly created view and answers the events the provider returns. When it
// is a default listen, the listens at and below the location that it makes redundant are stopped,
// after the new one has been started.
FEventList FSyncTree::setupListenerOnQuery(const FQuerySpec& query, const std::shared_ptr<FView>& view) {
  const std::optional<int64_t> tag = tagForQuery(query);
  std::shared_ptr<FListenContainer> container = createListenerForView(view);
  FEventList events;
  if (listenProvider_.startListening) {
    events =
        listenProvider_.startListening(queryForListening(query), tag, container, container->onComplete());
  }

  if (!tag) {
    // The new default listen covers everything below: stop the listens it replaces.
    SyncPointTree::Ptr subtree = syncPointTree_->subtreeAtPath(query.path());
    std::optional<std::vector<FQuerySpec>> queriesToStop = subtree->foldWithBlock<std::vector<FQuerySpec>>(
        [](const FPath& relativePath, const std::optional<std::shared_ptr<FSyncPoint>>& maybeSyncPoint,
           std::map<std::string, std::vector<FQuerySpec>>& childResults)
            -> std::optional<std::vector<FQuerySpec>> {
          // A complete view below the new one is the only listen running in its part of the tree,
          // so what its children collected is discarded. The root is exempt because its complete
          // view is the one just started; its filtered views still have to stop. For a new listen
          // at `/a` with a complete view at `/a/b` and a filtered one at `/a/b/c`, only `/a/b` is
          // stopped.
          if (!relativePath.isEmpty() && maybeSyncPoint && (*maybeSyncPoint)->hasCompleteView()) {
            return std::vector<FQuerySpec>{(*maybeSyncPoint)->completeView()->query()};
          }
          std::vector<FQuerySpec> queries;
          if (maybeSyncPoint) {
            for (const auto& filteredView : (*maybeSyncPoint)->queryViews())
              queries.push_back(filteredView->query());
          }
          for (auto& [key, childQueries] : childResults) appendAll(queries, std::move(childQueries));
          return queries;
        });
    if (queriesToStop && listenProvider_.stopListening) {
      for (const FQuerySpec& queryToStop : *queriesToStop) {
        // The tags stay in the maps: the views live on without a listen and need the same tags
        // when their listens are restarted.
        listenProvider_.stopListening(queryForListening(queryToStop), tagForQuery(queryToStop));
      }
    }
  }
  return events;
}

// Pairs the view with a completion for its listen. The completion holds the tree weakly and does
// nothing once the tree is gone; query and tag are copied as they are now.
std::shared_ptr<FListenContainer> FSyncTree::createListenerForView(const std::shared_ptr<FView>& view) {
  FQuerySpec query = view->query();
  std::optional<int64_t> tag = tagForQuery(query);
  std::weak_ptr<FSyncTree> weakTree = weak_from_this();
  FListenCompletion onComplete = [weakTree, query, tag](const std::string& status) -> FEventList {
    std::shared_ptr<FSyncTree> tree = weakTree.lock();
    if (!tree) return {};
    if (status == "ok") {
      if (tag) return tree->applyTaggedListenCompleteAtPath(query.path(), *tag);
      return tree->applyListenCompleteAtPath(query.path());
    }
    OptionalError error = FUtilities::errorForStatus(status, std::nullopt);
    FFWarn("I-RDB038012", "Listener at %@ failed: %@", query.path(), status);
    // A failed listen removes every registration of the query. Passing the error also keeps
    // removeEventRegistration from stopping a listen that has already ended.
    return tree->removeEventRegistration(nullptr, query, error);
  };
  return std::make_shared<FListenContainer>(view, std::move(onComplete));
}

// Removes registrations, then sets the listens right: those the removed view had covered are
// started, and its own is stopped. The tags go last.
FEventList FSyncTree::removeEventRegistration(const FEventRegistrationPtr& registration,
                                              const FQuerySpec& query, const OptionalError& cancelError) {
  checkOnQueue();
  const FPath& path = query.path();
  std::shared_ptr<FSyncPoint> syncPoint = syncPointTree_->valueAtPath(path).value_or(nullptr);
  // A default query passes even without a view of its own, because it stands for all views at the
  // location.
  if (!syncPoint || (!query.isDefault() && !syncPoint->viewExistsForQuery(query))) return {};

  FTupleRemovedQueriesEvents removed = syncPoint->removeEventRegistration(registration, query, cancelError);
  // `syncPoint` still holds a reference, so dropping it from the tree doesn't destroy it here.
  if (syncPoint->isEmpty()) syncPointTree_ = syncPointTree_->removeValueAtPath(path);

  const std::vector<FQuerySpec>& removedQueries = removed.removedQueries;
  bool removingDefault = false;
  FPersistenceManager* store = persistence();
  for (const FQuerySpec& removedQuery : removedQueries) {
    if (store) store->setQueryInactive(removedQuery);
    removingDefault = removingDefault || removedQuery.loadsAllData();
  }

  // Asked after the removal, so the views just dropped no longer count. Another complete view here
  // or above keeps its listen running, and then nothing is started or stopped.
  const bool covered = isCoveredAtPath(path);
  if (removingDefault && !covered) {
    // The default listen that covered this location is gone: restart the listens it was covering.
    SyncPointTree::Ptr subtree = syncPointTree_->subtreeAtPath(path);
    if (!subtree->isEmpty() && listenProvider_.startListening) {
      // Includes filtered views left at this very location. The events that startListening returns
      // are not passed on.
      for (const std::shared_ptr<FView>& view : collectDistinctViewsForSubTree(*subtree)) {
        std::shared_ptr<FListenContainer> container = createListenerForView(view);
        listenProvider_.startListening(queryForListening(view->query()), tagForQuery(view->query()),
                                       container, container->onComplete());
      }
    }
  }

  if (!covered && !removedQueries.empty() && !cancelError && listenProvider_.stopListening) {
    // While a default listen ran, the filtered queries at this location had none of their own, so
    // only the default one is stopped, even if several queries were removed.
    if (removingDefault) {
      listenProvider_.stopListening(queryForListening(query), std::nullopt);
    } else {
      for (const FQuerySpec& removedQuery : removedQueries) {
        listenProvider_.stopListening(queryForListening(removedQuery), tagForQuery(removedQuery));
      }
    }
  }
  // Must follow the stopListening calls, which look up the tags of the removed queries.
  removeTags(removedQueries);
  // The explicit move is needed: a member of a local object is not moved from implicitly on
  // return, and the list would be copied.
  return std::move(removed.cancelEvents);
}

// Collects the views that need a listen of their own. A complete view answers for its whole
// subtree; without one, the filtered views at a location are joined with whatever its children
// collected.
std::vector<std::shared_ptr<FView>>
FSyncTree::collectDistinctViewsForSubTree(const SyncPointTree& subtree) const {
  using Views = std::vector<std::shared_ptr<FView>>;
  std::optional<Views> views = subtree.foldWithBlock<Views>(
      [](const FPath&, const std::optional<std::shared_ptr<FSyncPoint>>& maybeSyncPoint,
         std::map<std::string, Views>& childResults) -> std::optional<Views> {
        if (maybeSyncPoint && (*maybeSyncPoint)->hasCompleteView()) {
          return Views{(*maybeSyncPoint)->completeView()};
        }
        Views result;
        if (maybeSyncPoint) result = (*maybeSyncPoint)->queryViews();
        for (auto& [key, childViews] : childResults) appendAll(result, std::move(childViews));
        return result;
      });
  return views.value_or(Views{});
}

// Erases both directions together so that the two maps stay inverse to each other. `found` is read
// for the tag before its own entry goes.
void FSyncTree::removeTags(const std::vector<FQuerySpec>& queries) {
  for (const FQuerySpec& query : queries) {
    if (query.loadsAllData()) continue;
    auto found = queryToTagMap_.find(query);
    if (found == queryToTagMap_.end()) continue;
    tagToQueryMap_.erase(found->second);
    queryToTagMap_.erase(found);
  }
}

// Keeps a query observed through a shared registration that stands in for a real observer. The set
// makes repeated calls harmless: a second request to keep the same query, or to release one not
// kept, does nothing. The events answered are dropped.
void FSyncTree::keepQuery(const FQuerySpec& query, bool synced) {
  checkOnQueue();
  const bool kept = keepSyncedQueries_.contains(query);
  if (synced && !kept) {
    addEventRegistration(FKeepSyncedEventRegistration::instance(), query);
    keepSyncedQueries_.insert(query);
  } else if (!synced && kept) {
    removeEventRegistration(FKeepSyncedEventRegistration::instance(), query, std::nullopt);
    keepSyncedQueries_.erase(query);
  }
}

// Combines the first complete server data found on the way to `path` with the pending writes,
// leaving out those in `excludeWriteIds`. The server data may be null, when no view on the path
// has it complete.
FNodePtr FSyncTree::calcCompleteEventCacheAtPath(const FPath& path,
                                                 const std::optional<std::vector<int64_t>>& excludeWriteIds) {
  checkOnQueue();
  FNodePtr serverCache = syncPointTree_->findOnPath(
      path, [&](const FPath& pathSoFar, const std::shared_ptr<FSyncPoint>& syncPoint) -> FNodePtr {
        return syncPoint->completeServerCacheAtPath(FPath::relativePathFrom(pathSoFar, path));
      });
  return pendingWriteTree_->calculateCompleteEventCacheAtPath(path, serverCache, excludeWriteIds, true);
}

// ---- tags ----

std::optional<FQuerySpec> FSyncTree::queryForTag(int64_t tagId) const {
  checkOnQueue();
  auto found = tagToQueryMap_.find(tagId);
  if (found == tagToQueryMap_.end()) return std::nullopt;
  return found->second;
}

std::optional<int64_t> FSyncTree::tagForQuery(const FQuerySpec& query) const {
  checkOnQueue();
  auto found = queryToTagMap_.find(query);
  if (found == queryToTagMap_.end()) return std::nullopt;
  return found->second;
}

// Queries that load all data but differ from the default, for instance only in their ordering,
// share the default listen. This matches the tags, which such queries never get.
FQuerySpec FSyncTree::queryForListening(const FQuerySpec& query) {
  if (query.loadsAllData() && !query.isDefault()) return FQuerySpec::defaultQueryAtPath(query.path());
  return query;
}

} // namespace vod
