#include "database/sync/FCompleteChildSource.h"

namespace vod {

FCompleteChildSource::~FCompleteChildSource() = default;

const FNoCompleteChildSource& FNoCompleteChildSource::instance() {
  static const FNoCompleteChildSource source;
  return source;
}

FWriteTreeCompleteChildSource::FWriteTreeCompleteChildSource(FWriteTreeRef writes, FViewCachePtr viewCache,
                                                             FNodePtr optCompleteServerCache)
    : writes_(std::move(writes)), viewCache_(std::move(viewCache)),
      optCompleteServerCache_(std::move(optCompleteServerCache)) {}

namespace {

// The view's own server cache holds all data of the location and has already taken in the operation
// being applied, so it is never older than a complete cache handed in for the location (which the
// caller may have read before the operation reached this view).
bool ownServerCacheIsComplete(const FViewCache& viewCache) {
  const FCacheNode& serverCache = *viewCache.cachedServerSnap();
  return serverCache.isFullyInitialized() && !serverCache.isFiltered();
}

} // namespace

FNodePtr FWriteTreeCompleteChildSource::completeChild(const std::string& childKey) const {
  const FCacheNode& eventCache = *viewCache_->cachedEventSnap();
  if (eventCache.isCompleteForChild(childKey)) return eventCache.node()->getImmediateChild(childKey);
  if (optCompleteServerCache_ && !ownServerCacheIsComplete(*viewCache_)) {
    FCacheNode serverCache(FIndexedNode::indexedNodeWithNode(optCompleteServerCache_, FKeyIndex::keyIndex()),
                           true, false);
    return writes_.calculateCompleteChild(childKey, serverCache);
  }
  return writes_.calculateCompleteChild(childKey, *viewCache_->cachedServerSnap());
}

std::optional<FNamedNode> FWriteTreeCompleteChildSource::childByIndex(const FIndex& index,
                                                                      const FNamedNode& child,
                                                                      bool reverse) const {
  if (optCompleteServerCache_ && !ownServerCacheIsComplete(*viewCache_)) {
    return writes_.calculateNextNodeAfterPost(child, optCompleteServerCache_, reverse, index);
  }
  // The view's own server cache, with its posts in the view's index order when it keeps them.
  return writes_.calculateNextNodeAfterPost(child, viewCache_->completeServerSnap(), reverse, index,
                                            viewCache_->cachedServerSnap()->indexedNode().get());
}

} // namespace vod
