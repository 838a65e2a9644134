/*
 * Builds the successor of a view's cache pair: an update wraps the new indexed node and its two
 * flags in a fresh FCacheNode and passes the other cache's pointer on, so the untouched side stays
 * the same object.
 */
#include "database/sync/FViewCache.h"

namespace vod {

FViewCache::FViewCache(FCacheNodePtr eventCache, FCacheNodePtr serverCache)
    : cachedEventSnap_(std::move(eventCache)), cachedServerSnap_(std::move(serverCache)) {}

FViewCachePtr FViewCache::updateEventSnap(FIndexedNode::Ptr eventSnap, bool isComplete,
                                          bool isFiltered) const {
  return std::make_shared<const FViewCache>(
      std::make_shared<const FCacheNode>(std::move(eventSnap), isComplete, isFiltered), cachedServerSnap_);
}

FViewCachePtr FViewCache::updateServerSnap(FIndexedNode::Ptr serverSnap, bool isComplete,
                                           bool isFiltered) const {
  return std::make_shared<const FViewCache>(
      cachedEventSnap_, std::make_shared<const FCacheNode>(std::move(serverSnap), isComplete, isFiltered));
}

FNodePtr FViewCache::completeEventSnap() const {
  // Null means not fully initialized; a complete but empty location still answers its node.
  return cachedEventSnap_->isFullyInitialized() ? cachedEventSnap_->node() : nullptr;
}

FNodePtr FViewCache::completeServerSnap() const {
  return cachedServerSnap_->isFullyInitialized() ? cachedServerSnap_->node() : nullptr;
}

} // namespace vod
