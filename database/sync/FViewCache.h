// FViewCache: the pair of caches a view keeps: the event cache (what its observers see) and the
// server cache (what the server sent). Immutable; every update answers a new view cache.
//
// Used on the database worker queue only.
#pragma once

#include "database/sync_types/FCacheNode.h"

#include <memory>

namespace vod {

using FCacheNodePtr = FCacheNode::Ptr;
class FViewCache;
using FViewCachePtr = std::shared_ptr<const FViewCache>;

class FViewCache {
 public:
  FViewCache(FCacheNodePtr eventCache, FCacheNodePtr serverCache);

  const FCacheNodePtr& cachedEventSnap() const { return cachedEventSnap_; }
  const FCacheNodePtr& cachedServerSnap() const { return cachedServerSnap_; }

  // A new view cache with a new event cache of the three values; the server cache is shared.
  FViewCachePtr updateEventSnap(FIndexedNode::Ptr eventSnap, bool isComplete, bool isFiltered) const;
  // A new view cache with a new server cache of the three values; the event cache is shared.
  FViewCachePtr updateServerSnap(FIndexedNode::Ptr serverSnap, bool isComplete, bool isFiltered) const;
  // The event cache's node when it is fully initialized, else nullptr.
  FNodePtr completeEventSnap() const;
  // The server cache's node when it is fully initialized, else nullptr.
  FNodePtr completeServerSnap() const;

 private:
  FCacheNodePtr cachedEventSnap_;
  FCacheNodePtr cachedServerSnap_;
};

} // namespace vod
