// FView: the engine's picture of one query at one location: its caches (what the server sent and
// what observers see), the processor with the query's node filter, the event generator and the
// registrations of the query's observers in the order they were added. A sync point creates a view
// with its first observer, feeds it every operation that reaches the location and drops it when its
// last registration goes.
//
// Not copyable; owned by std::shared_ptr (a listen container may keep it). Used on the database
// worker queue only; nothing is locked.
#pragma once

#include "database/model/FNode.h"
#include "database/model/FPath.h"
#include "database/sync/FChange.h"
#include "database/sync/FEvent.h"
#include "database/sync/FEventGenerator.h"
#include "database/sync/FEventRegistration.h"
#include "database/sync/FOperation.h"
#include "database/sync/FViewCache.h"
#include "database/sync/FViewProcessor.h"
#include "database/sync/FWriteTreeRef.h"
#include "database/sync_types/FQuerySpec.h"
#include "platform/text/Error.h"

#include <memory>
#include <string>
#include <vector>

namespace vod {

struct FViewOperationResult {
  FViewOperationResult(std::vector<FChange> changes, FEventList events)
      : changes(std::move(changes)), events(std::move(events)) {}
  std::vector<FChange> changes;
  FEventList events;
};

class FView {
 public:
  // A view of `query` starting from the data a sync point already has (`initialViewCache`), which
  // is run through the query's filters. No registrations yet.
  FView(FQuerySpec query, const FViewCachePtr& initialViewCache);
  FView(const FView&) = delete;
  FView& operator=(const FView&) = delete;

  const FQuerySpec& query() const { return query_; }
  const FViewProcessor& processor() const { return processor_; }
  const FViewCachePtr& viewCache() const { return viewCache_; }
  const std::vector<FEventRegistrationPtr>& eventRegistrations() const { return eventRegistrations_; }
  const FEventGenerator& eventGenerator() const { return eventGenerator_; }

  // The nodes of the server cache and of the event cache.
  const FNodePtr& serverCache() const { return viewCache_->cachedServerSnap()->node(); }
  const FNodePtr& eventCache() const { return viewCache_->cachedEventSnap()->node(); }

  // The complete server data at `path` (relative to the view's location): nullptr unless the server
  // cache is fully initialized and either the query loads all data or `path` is not empty and the
  // cache holds its first key.
  FNodePtr completeServerCacheFor(const FPath& path) const;

  // No registrations.
  bool isEmpty() const { return eventRegistrations_.empty(); }
  void addEventRegistration(FEventRegistrationPtr registration);
  // With `cancelError`: a cancel event from each registration (in order) that has a cancel block.
  // Then removes every registration that matches `registration`, or all of them when it is null.
  // Answers the cancel events.
  FEventList removeEventRegistration(const FEventRegistrationPtr& registration,
                                     const OptionalError& cancelError);

  // Applies `operation`, replaces the caches and answers the changes with the events of all
  // registrations. `serverCache`: complete server data for the location, or nullptr.
  FViewOperationResult applyOperation(const FOperation& operation, const FWriteTreeRef& writesCache,
                                      const FNodePtr& serverCache);

  // What a newly added observer hears at once: a child added event per child of the event cache
  // (in the query's order) and, when the event cache is complete, a value event last. Only for
  // `registration`.
  FEventList initialEvents(const FEventRegistrationPtr& registration) const;

  // The generator's events for `registration` alone, or for all registrations when it is null.
  FEventList generateEventsForChanges(const std::vector<FChange>& changes,
                                      const FIndexedNode::Ptr& eventCache,
                                      const FEventRegistrationPtr& registration) const;

  // "FView (%@)" with the query.
  std::string description() const;

 private:
  FQuerySpec query_;
  FViewProcessor processor_;
  FViewCachePtr viewCache_;
  std::vector<FEventRegistrationPtr> eventRegistrations_;
  FEventGenerator eventGenerator_;
};

} // namespace vod
