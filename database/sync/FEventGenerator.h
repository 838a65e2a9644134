// FEventGenerator: turns a view's changes into the events of its registrations, in the order
// observers must hear them: removed, added, moved, changed, value. Within one type the changes are
// sorted by the query's index; for each change the events are made in registration order. A changed
// child whose sort value changed also yields a moved event (before its changed event). Added,
// changed and moved events carry the key of the preceding sibling in the new event cache.
//
// Holds only its query. Used on the database worker queue only.
#pragma once

#include "database/model/FIndexedNode.h"
#include "database/sync/FChange.h"
#include "database/sync/FEvent.h"
#include "database/sync/FEventRegistration.h"
#include "database/sync_types/FQuerySpec.h"

#include <vector>

namespace vod {

class FEventGenerator {
 public:
  explicit FEventGenerator(FQuerySpec query);

  const FQuerySpec& query() const { return query_; }

  // The data events of `changes` for `eventRegistrations`, with `eventCache` (the view's new event
  // cache) giving the previous keys. Throws Exception "InternalInconsistencyError" "Should only
  // compare child_ events" when two changes of one type are compared and one has no child key.
  FEventList generateEventsForChanges(const std::vector<FChange>& changes,
                                      const FIndexedNode::Ptr& eventCache,
                                      const std::vector<FEventRegistrationPtr>& eventRegistrations) const;
  // Appends the events of the changes of `eventType` to `events`.
  void generateEvents(FEventList& events, int eventType, const std::vector<FChange>& changes,
                      const FIndexedNode::Ptr& eventCache,
                      const std::vector<FEventRegistrationPtr>& eventRegistrations) const;
  // The event of one change for one registration.
  FEventPtr generateEventForChange(const FChange& change, const FEventRegistration& registration,
                                   const FIndexedNode::Ptr& eventCache) const;

 private:
  FQuerySpec query_;
};

} // namespace vod
