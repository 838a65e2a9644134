#include "database/sync/FCompleteChildSource.h"

namespace vod {

FCompleteChildSource::~FCompleteChildSource() = default;

const FNoCompleteChildSource& FNoCompleteChildSource::instance() {
  static const FNoCompleteChildSource source;
  return source;
}

FWriteTreeCompleteChildSource::FWriteTreeCompleteChildSource(FWriteTreeRef writes, FViewCachePtr viewCache,
                                                             FNodePtr optCompleteServerCache)
    : writes_(std::move(writes)),
      viewCache_(std::move(viewCache)),
      optCompleteServerCache_(std::move(optCompleteServerCache)) {}

FNodePtr FWriteTreeCompleteChildSource::completeChild(const std::string& childKey) const {
  const FCacheNode& eventCache = *viewCache_->cachedEventSnap();
  if (eventCache.isCompleteForChild(childKey)) return eventCache.node()->getImmediateChild(childKey);
  if (optCompleteServerCache_) {
    FCacheNode serverCache(FIndexedNode::indexedNodeWithNode(optCompleteServerCache_, FKeyIndex::keyIndex()), true,
                           false);
    return writes_.calculateCompleteChild(childKey, serverCache);
  }
  return writes_.calculateCompleteChild(childKey, *viewCache_->cachedServerSnap());
}

std::optional<FNamedNode> FWriteTreeCompleteChildSource::childByIndex(const FIndex& index, const FNamedNode& child,
                                                                      bool reverse) const {
  FNodePtr completeServerData = optCompleteServerCache_ ? optCompleteServerCache_ : viewCache_->completeServerSnap();
  return writes_.calculateNextNodeAfterPost(child, completeServerData, reverse, index);
}

}  // namespace vod
