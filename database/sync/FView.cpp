#include "database/sync/FView.h"

#include "database/model/FChildrenNode.h"
#include "database/sync/FIndexedFilter.h"
#include "database/sync/FNodeFilter.h"
#include "platform/text/Format.h"

#include <algorithm>
#include <optional>

namespace vod {
namespace {

// The snapshots of one observer's initial child events, made together: their paths are ranges of
// one key array (the query's keys, then the child's key, per child) and their indexed nodes one
// array, so n children cost a few allocations instead of several each. The block holds the parent,
// and each snapshot borrows its child from it, so no child's own count is touched (a copy taken out
// of a snapshot holds its node itself). A snapshot a callback keeps keeps the whole block and the
// parent.
struct InitialChildSnapshots {
  FNodePtr parent;
  FPath::Pieces pieces;
  std::unique_ptr<std::optional<FIndexedNode>[]> nodes;
};

// Appends a child event registration's child added events for the children of `eventSnap` in the
// query's order, each with the child before it as its previous key: what its createEventFrom gives
// for each child added change, with the events of the list sharing one allocation.
void appendInitialChildEvents(const FIndexedNode& eventSnap, const FQuerySpec& query,
                              const FEventRegistrationPtr& registration, FEventList& out) {
  const FPath& parent = query.path();
  const size_t width = parent.length() + 1;
  auto block = std::make_shared<InitialChildSnapshots>();
  block->parent = eventSnap.node();
  std::vector<const FNode*> children;
  children.reserve(eventSnap.node()->numChildren());
  block->pieces.reserve(width * eventSnap.node()->numChildren());
  eventSnap.enumerateChildrenReverse(false, [&](const FChildKey& key, const FNodePtr& child, bool*) {
    for (size_t i = 0; i + 1 < width; ++i) block->pieces.push_back(parent.at(i));
    block->pieces.emplace_back(key.view());
    children.push_back(child.get());
  });
  const size_t count = children.size();
  block->nodes.reset(new std::optional<FIndexedNode>[count]);
  const std::shared_ptr<const FPath::Pieces> pieces(block, &block->pieces);
  auto events = std::make_shared<std::vector<FDataEvent>>();
  events->reserve(count);
  out.reserve(out.size() + count + 1);
  for (size_t i = 0; i < count; ++i) {
    const FIndexedNode& node =
        block->nodes[i].emplace(FNodePtr::borrowing(children[i]), FPriorityIndex::priorityIndex());
    std::optional<std::string> prevKey;
    if (i > 0) prevKey = block->pieces[i * width - 1];
    events->emplace_back(
        FChange::ChildAdded, registration,
        FEventSnapshot(FPath(pieces, i * width, (i + 1) * width), FIndexedNode::Ptr(block, &node)),
        std::move(prevKey));
    out.emplace_back(events, &events->back());
  }
}

} // namespace

FView::FView(FQuerySpec query, const FViewCachePtr& initialViewCache)
    : query_(std::move(query)), processor_(nodeFilterForQueryParams(*query_.params())),
      eventGenerator_(query_) {
  const FIndexedFilter indexFilter(query_.index());
  const FNodeFilter& filter = *processor_.filter();
  const FCacheNodePtr& initialServer = initialViewCache->cachedServerSnap();
  const FCacheNodePtr& initialEvent = initialViewCache->cachedEventSnap();

  FIndexedNode::Ptr empty = FIndexedNode::indexedNodeWithNode(FEmptyNode::emptyNode(), query_.index());
  FIndexedNode::Ptr serverSnap = indexFilter.updateFullNode(empty, initialServer->indexedNode(), nullptr);
  FIndexedNode::Ptr eventSnap = filter.updateFullNode(empty, initialEvent->indexedNode(), nullptr);
  auto serverCache = FCacheNode::make(std::move(serverSnap), initialServer->isFullyInitialized(),
                                      indexFilter.filtersNodes());
  auto eventCache =
      FCacheNode::make(std::move(eventSnap), initialEvent->isFullyInitialized(), filter.filtersNodes());
  viewCache_ = std::make_shared<const FViewCache>(std::move(eventCache), std::move(serverCache));
}

FNodePtr FView::completeServerCacheFor(const FPath& path) const {
  FNodePtr cache = viewCache_->completeServerSnap();
  if (!cache) return nullptr;
  if (query_.loadsAllData() || (!path.isEmpty() && !cache->childRef(path.front()).isEmpty())) {
    return cache->getChild(path);
  }
  return nullptr;
}

void FView::addEventRegistration(FEventRegistrationPtr registration) {
  eventRegistrations_.push_back(std::move(registration));
}

FEventList FView::removeEventRegistration(const FEventRegistrationPtr& registration,
                                          const OptionalError& cancelError) {
  FEventList cancelEvents;
  if (cancelError) {
    for (const FEventRegistrationPtr& existing : eventRegistrations_) {
      if (auto event = existing->createCancelEventFromError(*cancelError, query_.path())) {
        cancelEvents.push_back(std::move(event));
      }
    }
  }
  if (registration) {
    std::erase_if(eventRegistrations_,
                  [&](const FEventRegistrationPtr& existing) { return existing->matches(*registration); });
  } else {
    eventRegistrations_.clear();
  }
  return cancelEvents;
}

FViewOperationResult FView::applyOperation(const FOperation& operation, const FWriteTreeRef& writesCache,
                                           const FNodePtr& serverCache) {
  FViewProcessorResult result = processor_.applyOperationOn(viewCache_, operation, writesCache, serverCache);
  viewCache_ = std::move(result.viewCache);
  FEventList events =
      generateEventsForChanges(result.changes, viewCache_->cachedEventSnap()->indexedNode(), nullptr);
  return FViewOperationResult(std::move(result.changes), std::move(events));
}

FEventList FView::initialEvents(const FEventRegistrationPtr& registration) const {
  // The events the generator gives for a child added change per child of the event cache and a
  // value change when it is complete. Made here in one pass in the query's order: each child's
  // previous key is then the child before it, which spares a search of the cache per child.
  const FCacheNodePtr& eventSnap = viewCache_->cachedEventSnap();
  FEventList events;
  if (registration->responseTo(FChange::ChildAdded) &&
      dynamic_cast<const FChildEventRegistration*>(registration.get()) != nullptr) {
    appendInitialChildEvents(*eventSnap->indexedNode(), query_, registration, events);
  } else if (registration->responseTo(FChange::ChildAdded)) {
    events.reserve(eventSnap->node()->numChildren() + 1);
    std::optional<std::string> prevKey;
    eventSnap->indexedNode()->enumerateChildrenReverse(
        false, [&](const FChildKey& key, const FNodePtr& child, bool*) {
          FChange change(FChange::ChildAdded, FIndexedNode::indexedNodeWithNode(child), key.str());
          events.push_back(registration->createEventFrom(change.changeWithPrevKey(prevKey), query_));
          prevKey = key;
        });
  }
  if (eventSnap->isFullyInitialized() && registration->responseTo(FChange::ValueChange)) {
    events.push_back(
        registration->createEventFrom(FChange(FChange::ValueChange, eventSnap->indexedNode()), query_));
  }
  return events;
}

FEventList FView::generateEventsForChanges(const std::vector<FChange>& changes,
                                           const FIndexedNode::Ptr& eventCache,
                                           const FEventRegistrationPtr& registration) const {
  if (registration) {
    return eventGenerator_.generateEventsForChanges(changes, eventCache, {registration});
  }
  return eventGenerator_.generateEventsForChanges(changes, eventCache, eventRegistrations_);
}

std::string FView::description() const {
  return format("FView (%@)", query_);
}

} // namespace vod
