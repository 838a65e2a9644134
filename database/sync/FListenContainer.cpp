/*
 * Answers the hash questions about a listen by reading the view's server cache afresh on every
 * call; no hash is stored, so an answer reflects the cache as it is at that moment.
 */
#include "database/model/FCompoundHash.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/sync/FListenProvider.h"
#include "database/sync/FView.h"

namespace vod {

FListenContainer::FListenContainer(std::shared_ptr<FView> view, FListenCompletion onComplete)
    : view_(std::move(view)), onComplete_(std::move(onComplete)) {}

const FNodePtr& FListenContainer::serverCache() const {
  return view_->serverCache();
}

std::string FListenContainer::simpleHash() const {
  return serverCache()->dataHash();
}

std::shared_ptr<const FCompoundHash> FListenContainer::compoundHash() const {
  return std::make_shared<const FCompoundHash>(FCompoundHash::fromNode(*serverCache()));
}

bool FListenContainer::includeCompoundHash() const {
  // The bound is exclusive: an estimate of 1024 answers false, 1025 answers true.
  return FSnapshotUtilities::estimateSerializedNodeSize(*serverCache()) > 1024u;
}

} // namespace vod
