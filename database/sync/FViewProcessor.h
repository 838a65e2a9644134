// FViewProcessor: applies one operation (overwrite, merge, acknowledged or reverted user write,
// listen complete) to a view's caches and answers the new caches with the changes the observers
// must hear about. Server data goes into the server cache first and the event cache is recomputed
// from it with the pending writes laid over; user writes go into the event cache only. Changes are
// reported only while the event cache is updated.
//
// A processor holds only its filter. Each view owns one; it runs on the database worker queue only.
#pragma once

#include "database/model/FCompoundWrite.h"
#include "database/model/FImmutableTree.h"
#include "database/model/FNode.h"
#include "database/model/FPath.h"
#include "database/sync/FChange.h"
#include "database/sync/FNodeFilter.h"
#include "database/sync/FOperation.h"
#include "database/sync/FViewCache.h"
#include "database/sync/FWriteTreeRef.h"

#include <memory>
#include <string>
#include <vector>

namespace vod {

class FChildChangeAccumulator;
class FCompleteChildSource;

struct FViewProcessorResult {
  FViewProcessorResult(FViewCachePtr viewCache, std::vector<FChange> changes)
      : viewCache(std::move(viewCache)), changes(std::move(changes)) {}
  FViewCachePtr viewCache;
  std::vector<FChange> changes;
};

class FViewProcessor {
 public:
  explicit FViewProcessor(FNodeFilterPtr filter);

  const FNodeFilterPtr& filter() const { return filter_; }

  // The new view cache and the changes after `operation`. `completeCache` is a complete server node
  // for the view's location when the sync point has one, else nullptr. Throws Exception
  // NSInternalInconsistencyException "Unknown operation encountered %zd." for a type outside 0..3.
  // REQUIRES: called on the database worker queue.
  FViewProcessorResult applyOperationOn(const FViewCachePtr& oldViewCache, const FOperation& operation,
                                        const FWriteTreeRef& writesCache,
                                        const FNodePtr& completeCache) const;

  // Whether the view cache's event cache is complete for `child`.
  static bool cache(const FViewCache& viewCache, const std::string& child);

  // The steps of applyOperationOn; each answers the new view cache (or the one given).
  FViewCachePtr applyUserOverwriteTo(const FViewCachePtr& viewCache, const FPath& changePath,
                                     const FNodePtr& changedSnap, const FWriteTreeRef& writesCache,
                                     const FNodePtr& completeCache,
                                     FChildChangeAccumulator& accumulator) const;
  FViewCachePtr applyServerOverwriteTo(const FViewCachePtr& viewCache, const FPath& changePath,
                                       const FNodePtr& snap, const FWriteTreeRef& writesCache,
                                       const FNodePtr& completeCache, bool filterServerNode,
                                       FChildChangeAccumulator& accumulator) const;
  FViewCachePtr applyUserMergeTo(const FViewCachePtr& viewCache, const FPath& path,
                                 const FCompoundWrite& changedChildren, const FWriteTreeRef& writesCache,
                                 const FNodePtr& completeCache, FChildChangeAccumulator& accumulator) const;
  FViewCachePtr applyServerMergeTo(const FViewCachePtr& viewCache, const FPath& path,
                                   const FCompoundWrite& changedChildren, const FWriteTreeRef& writesCache,
                                   const FNodePtr& completeCache, bool filterServerNode,
                                   FChildChangeAccumulator& accumulator) const;
  FViewCachePtr ackUserWriteOn(const FViewCachePtr& viewCache, const FPath& ackPath,
                               const FImmutableTree<bool>::Ptr& affectedTree,
                               const FWriteTreeRef& writesCache, const FNodePtr& completeCache,
                               FChildChangeAccumulator& accumulator) const;
  FViewCachePtr revertUserWriteOn(const FViewCachePtr& viewCache, const FPath& path,
                                  const FWriteTreeRef& writesCache, const FNodePtr& completeCache,
                                  FChildChangeAccumulator& accumulator) const;
  FViewCachePtr listenCompleteOldCache(const FViewCachePtr& viewCache, const FPath& path,
                                       const FWriteTreeRef& writesCache, const FNodePtr& serverCache,
                                       FChildChangeAccumulator& accumulator) const;
  FViewCachePtr generateEventCacheAfterServerEvent(const FViewCachePtr& viewCache, const FPath& path,
                                                   const FWriteTreeRef& writesCache,
                                                   const FCompleteChildSource& source,
                                                   FChildChangeAccumulator& accumulator) const;
  // The same when no pending write shadows `path` (the caller has checked).
  FViewCachePtr generateEventCacheAfterUnshadowedServerEvent(const FViewCachePtr& viewCache,
                                                             const FPath& path,
                                                             const FWriteTreeRef& writesCache,
                                                             const FCompleteChildSource& source,
                                                             FChildChangeAccumulator& accumulator) const;
  // `changes` with a value change of the new event cache appended when the observers must hear one.
  std::vector<FChange> maybeAddValueFromOldViewCache(const FViewCache& oldViewCache,
                                                     const FViewCache& newViewCache,
                                                     std::vector<FChange> changes) const;

 private:
  FNodeFilterPtr filter_;
};

} // namespace vod
