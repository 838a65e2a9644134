// FSyncTree: the local model of one database tree. It holds the sync point of every observed
// location (in an immutable path tree), the write tree of pending user writes, and the bookkeeping
// of server listens: which query is listened to with which tag. Every change (a local write, its
// acknowledgement, server data, a range patch or a listen completion) enters through one of its
// operations, is recorded (write tree, persistence), walked down to every affected sync point, and
// answers the events the views produced, for the caller to raise.
//
// Server data and its store: by default each server operation writes its data into persistence
// before walking it down. A tree told to store server data after its events
// (setStoresServerDataAfterEvents) holds that write instead, so that the caller can raise the events
// first and then call storeHeldServerData(); the held write is made before anything else of this
// tree uses the store (a new observer's cached read, the tracked-query bookkeeping, an
// acknowledged write), and at the latest in the queue's next turn. The tracked keys a filtered
// view gains or loses while server data is held are held behind it and written after it: keys
// never reach the store before the data they name, so a process ended between the two leaves a
// limited query with its former keys and data, never with a key whose row is missing.
//
// Listens: a location is listened to through its default query (untagged) when it has a complete
// view and no location above it has one; a filtered query (bounds or a limit) is listened to with
// its tag when no location at or above it has a complete view. A new default listen stops the
// listens it covers; losing one restarts them. Tags count 1, 2, 3... over the tree's life and are
// never reused.
//
// Threading: everything runs on the database worker queue; nothing here is locked or reentrant from
// other threads. Listen completions must be called on that queue too. A tree made with its queue
// checks that every operation runs there (VOD_DCHECK_ON_QUEUE); one made without (unit tests that
// drive it from one thread) is confined to its creator's thread, unchecked. Owned by std::shared_ptr
// (listen completions hold it weakly and do nothing once it is gone).
#pragma once

#include "database/model/FAtomicNumber.h"
#include "database/model/FCompoundWrite.h"
#include "database/model/FImmutableTree.h"
#include "database/model/FNode.h"
#include "database/model/FPath.h"
#include "database/sync/FEvent.h"
#include "database/sync/FEventRegistration.h"
#include "database/sync/FListenProvider.h"
#include "database/sync/FOperation.h"
#include "database/sync/FSyncPoint.h"
#include "database/sync/FWriteTree.h"
#include "database/sync_types/FCacheNode.h"
#include "database/sync_types/FQuerySpec.h"
#include "database/sync_types/FRangeMerge.h"
#include "platform/text/Error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vod {

class DispatchQueue;
class FClock;
class FPersistenceManager;

class FSyncTree : public std::enable_shared_from_this<FSyncTree> {
  struct PrivateTag {};

 public:
  using SyncPointTree = FImmutableTree<std::shared_ptr<FSyncPoint>>;

  // The server tree: with a persistence manager (null when persistence is off), used on `queue`.
  static std::shared_ptr<FSyncTree> make(std::shared_ptr<FPersistenceManager> persistenceManager,
                                         FListenProvider listenProvider,
                                         std::shared_ptr<DispatchQueue> queue = nullptr);
  // A tree without persistence (the ".info" tree), used on `queue`.
  static std::shared_ptr<FSyncTree> make(FListenProvider listenProvider,
                                         std::shared_ptr<DispatchQueue> queue = nullptr);

  FSyncTree(PrivateTag, std::shared_ptr<FPersistenceManager> persistenceManager,
            FListenProvider listenProvider, std::shared_ptr<DispatchQueue> queue);
  FSyncTree(const FSyncTree&) = delete;
  FSyncTree& operator=(const FSyncTree&) = delete;

  // ---- local writes (the repo stores them in persistence itself) ----
  // A user set; a hidden one (transactions) changes no view and answers no events.
  FEventList applyUserOverwriteAtPath(const FPath& path, const FNodePtr& newData, int64_t writeId,
                                      bool isVisible);
  FEventList applyUserMergeAtPath(const FPath& path, const FCompoundWrite& changedChildren, int64_t writeId);
  // The server confirmed (`revert` false) or refused (true) the write. With `persist` the stored
  // write is deleted; a confirmed write goes into the server cache with its server values resolved
  // from `clock`. No events when the write is not pending or its removal changes nothing visible.
  FEventList ackUserWriteWithWriteId(int64_t writeId, bool revert, bool persist, const FClock& clock);
  // Drops every pending and stored write, reverting the visible ones.
  FEventList removeAllWrites();

  // ---- server data ----
  FEventList applyServerOverwriteAtPath(const FPath& path, const FNodePtr& newData);
  FEventList applyServerMergeAtPath(const FPath& path, const FCompoundWrite& changedChildren);
  // Ignored (no events) without a sync point at `path` that has a complete view.
  FEventList applyServerRangeMergeAtPath(const FPath& path, const std::vector<FRangeMerge>& updates);
  FEventList applyListenCompleteAtPath(const FPath& path);

  // ---- tagged server data (for one filtered query; unknown tags give no events) ----
  FEventList applyTaggedQueryOverwriteAtPath(const FPath& path, const FNodePtr& newData, int64_t tagId);
  FEventList applyTaggedQueryMergeAtPath(const FPath& path, const FCompoundWrite& changedChildren,
                                         int64_t tagId);
  FEventList applyTaggedServerRangeMergeAtPath(const FPath& path, const std::vector<FRangeMerge>& updates,
                                               int64_t tagId);
  FEventList applyTaggedListenCompleteAtPath(const FPath& path, int64_t tagId);

  // ---- observers ----
  // Adds an observer of `query`: creates the view (and its listen, unless covered) when needed and
  // answers the observer's initial events.
  FEventList addEventRegistration(FEventRegistrationPtr registration, const FQuerySpec& query);
  // Removes `registration` (null: all) from `query`; with `cancelError` every removed observer that
  // has a cancel block gets a cancel event and no listen is stopped. Answers the cancel events.
  FEventList removeEventRegistration(const FEventRegistrationPtr& registration, const FQuerySpec& query,
                                     const OptionalError& cancelError);
  // Keeps `query` listened to without an observer (true) or stops doing so (false). Repeated calls
  // with the same value do nothing.
  void keepQuery(const FQuerySpec& query, bool synced);

  // The data observers would see at `path` with the writes `excludeWriteIds` left out and hidden
  // writes included; nullptr when unknown (transactions).
  FNodePtr calcCompleteEventCacheAtPath(const FPath& path,
                                        const std::optional<std::vector<int64_t>>& excludeWriteIds);

  // ---- when server data is stored ----
  // With `after` true, the server cache writes of server and tagged data are held until
  // storeHeldServerData() or the next use of the store by this tree (see above).
  void setStoresServerDataAfterEvents(bool after) { storesServerDataAfterEvents_ = after; }
  // Makes the held server cache writes, in the order they came. A write the store refuses is
  // logged; the data stays in the views.
  void storeHeldServerData();

  // ---- state, for the repo and tests ----
  const SyncPointTree::Ptr& syncPointTree() const { return syncPointTree_; }
  const std::shared_ptr<FWriteTree>& pendingWriteTree() const { return pendingWriteTree_; }
  const std::shared_ptr<FPersistenceManager>& persistenceManager() const { return persistenceManager_; }
  // The query of a tag / the tag of a filtered query that has a view.
  std::optional<FQuerySpec> queryForTag(int64_t tagId) const;
  std::optional<int64_t> tagForQuery(const FQuerySpec& query) const;
  // For a query that loads all data but is not the default query, the default query at its path;
  // otherwise the query itself.
  static FQuerySpec queryForListening(const FQuerySpec& query);

 private:
  FEventList applyOperationToSyncPoints(const FOperationPtr& operation);
  // The walks take operations owned by a std::shared_ptr (narrowing to a child may share them).
  FEventList applyOperationHelper(const FOperation& operation, const SyncPointTree& syncPointTree,
                                  FNodePtr serverCache, const FWriteTreeRef& writesCache);
  FEventList applyOperationDescendantsHelper(const FOperation& operation, const SyncPointTree& syncPointTree,
                                             FNodePtr serverCache, const FWriteTreeRef& writesCache);
  FEventList applyTaggedOperation(const FOperation& operation, const FPath& path);
  // The query of `tagId` and `path` relative to its location; nullopt for an unknown tag or a path
  // outside the query's location.
  std::optional<std::pair<FQuerySpec, FPath>> taggedQueryAndRelativePath(const FPath& path,
                                                                         int64_t tagId) const;
  FCacheNodePtr serverCacheForQuery(const FQuerySpec& query) const;
  FEventList setupListenerOnQuery(const FQuerySpec& query, const std::shared_ptr<FView>& view);
  std::shared_ptr<FListenContainer> createListenerForView(const std::shared_ptr<FView>& view);
  std::vector<std::shared_ptr<FView>> collectDistinctViewsForSubTree(const SyncPointTree& subtree) const;
  void removeTags(const std::vector<FQuerySpec>& queries);
  bool isCoveredAtPath(const FPath& path) const;

  // Writes server data into persistence (nothing without it): at once, or held (see above).
  void storeServerData(const FPath& path, std::function<void(FPersistenceManager&)> write);
  // Writes tracked keys of the query at `path`: after the server data still held, else at once.
  void storeTrackedKeys(const FPath& path, std::function<void(FPersistenceManager&)> write);
  // The persistence manager (null without one) after the held writes were made: every use of
  // the store by this tree goes through here.
  FPersistenceManager* persistence();

  // REQUIRES: called on queue_ when there is one.
  void checkOnQueue() const;

  const std::shared_ptr<DispatchQueue> queue_;
  SyncPointTree::Ptr syncPointTree_;
  std::shared_ptr<FWriteTree> pendingWriteTree_;
  std::unordered_map<int64_t, FQuerySpec> tagToQueryMap_;
  std::unordered_map<FQuerySpec, int64_t> queryToTagMap_;
  FListenProvider listenProvider_;
  std::shared_ptr<FPersistenceManager> persistenceManager_;
  FAtomicNumber queryTagCounter_;
  std::unordered_set<FQuerySpec> keepSyncedQueries_;
  bool storesServerDataAfterEvents_ = false;
  struct HeldServerData {
    FPath path;
    std::function<void(FPersistenceManager&)> write;
  };
  std::vector<HeldServerData> heldServerData_;
};

} // namespace vod
