/*
 * Turns a view's changes into events in two steps. It first derives moves from the changed
 * children, then runs one pass per event type, each of which filters, sorts and asks every
 * registration whether it wants that type. The order of the passes is the order of the resulting
 * list, so reordering them changes what observers hear first.
 */
#include "database/sync/FEventGenerator.h"

#include "platform/text/Error.h"

#include <algorithm>

namespace vod {

FEventGenerator::FEventGenerator(FQuerySpec query) : query_(std::move(query)) {}

FEventList FEventGenerator::generateEventsForChanges(
    const std::vector<FChange>& changes, const FIndexedNode::Ptr& eventCache,
    const std::vector<FEventRegistrationPtr>& eventRegistrations) const {
  const FIndex& index = *query_.index();
  std::vector<FChange> moves;
  for (const FChange& change : changes) {
    // Without the old node there is nothing to compare the sort value with, so such a change
    // yields no move.
    if (change.type() != FChange::ChildChanged || !change.oldIndexedNode()) continue;
    // For a query ordered by a child value, a change of that value from 3 to 5 adds a move, and
    // the child is reported as moved and then as changed. A change to some other field gives only
    // the changed event.
    if (index.indexedValueChangedBetween(*change.oldIndexedNode()->node(), *change.indexedNode()->node())) {
      moves.emplace_back(FChange::ChildMoved, change.indexedNode(), change.childKey());
    }
  }

  FEventList events;
  generateEvents(events, FChange::ChildRemoved, changes, eventCache, eventRegistrations);
  generateEvents(events, FChange::ChildAdded, changes, eventCache, eventRegistrations);
  generateEvents(events, FChange::ChildMoved, moves, eventCache, eventRegistrations);
  generateEvents(events, FChange::ChildChanged, changes, eventCache, eventRegistrations);
  generateEvents(events, FChange::ValueChange, changes, eventCache, eventRegistrations);
  return events;
}

void FEventGenerator::generateEvents(FEventList& events, int eventType, const std::vector<FChange>& changes,
                                     const FIndexedNode::Ptr& eventCache,
                                     const std::vector<FEventRegistrationPtr>& eventRegistrations) const {
  // Pointers into `changes`, valid because that vector is not modified during the call.
  std::vector<const FChange*> filtered;
  for (const FChange& change : changes) {
    if (change.type() == eventType) filtered.push_back(&change);
  }
  if (filtered.empty()) return;

  const FIndex& index = *query_.index();
  auto before = [&index](const FChange* a, const FChange* b) {
    // Reached only when two changes are compared, so a single value change, which has no child
    // key, passes through untouched.
    if (!a->childKey() || !b->childKey()) {
      throw Exception("InternalInconsistencyError", "Should only compare child_ events");
    }
    return index.compareKey(*a->childKey(), *a->indexedNode()->node(), *b->childKey(),
                            *b->indexedNode()->node()) < 0;
  };
  // Changes often arrive in index order already (a new observer's children): check before sorting.
  if (!std::is_sorted(filtered.begin(), filtered.end(), before)) {
    std::stable_sort(filtered.begin(), filtered.end(), before);
  }

  for (const FChange* change : filtered) {
    for (const FEventRegistrationPtr& registration : eventRegistrations) {
      if (registration->responseTo(eventType)) {
        events.push_back(generateEventForChange(*change, *registration, eventCache));
      }
    }
  }
}

FEventPtr FEventGenerator::generateEventForChange(const FChange& change,
                                                  const FEventRegistration& registration,
                                                  const FIndexedNode::Ptr& eventCache) const {
  // A removed child has no place in the new event cache and a value change has no child key to
  // look up, so both go on without a previous key.
  if (change.type() == FChange::ValueChange || change.type() == FChange::ChildRemoved) {
    return registration.createEventFrom(change, query_);
  }
  // The lookup uses the new cache, so siblings from the same operation count: if the cache now
  // holds a, b, c in that order, the event for b names a, even when a was added along with it.
  std::optional<std::string> prevKey =
      eventCache->predecessorForChildKey(*change.childKey(), change.indexedNode()->node(), *query_.index());
  return registration.createEventFrom(change.changeWithPrevKey(std::move(prevKey)), query_);
}

} // namespace vod
