// VODAConditionalUserProperty: a user property that is set once its trigger event comes within the
// trigger timeout, stays for its time to live, and has event templates logged when it is triggered,
// times out or expires. One row of conditional_properties per name.
//
// Thread safety: a plain value; one thread at a time. copy() copies the value and the events.
#pragma once

#include "analytics/model/VODAEvent.h"
#include "analytics/model/VODAValue.h"

#include <memory>
#include <optional>
#include <string>

namespace vod {

struct VODAConditionalUserProperty {
  bool active = false;
  std::string name;
  std::string origin;
  std::optional<VODAValue> value; // none: removal, when passed to the set operation
  std::string triggerEventName;   // empty: triggered at once
  double triggerTimeout = 0;
  double timeToLive = 0;
  std::shared_ptr<VODAEvent> triggeredEvent;
  std::shared_ptr<VODAEvent> timedOutEvent;
  std::shared_ptr<VODAEvent> expiredEvent;
  double creationTimestamp = 0;
  double triggeredTimestamp = 0;

  // A copy whose events are copies (rebuilt as internal events).
  VODAConditionalUserProperty copy() const {
    VODAConditionalUserProperty out = *this;
    out.triggeredEvent = triggeredEvent ? triggeredEvent->copy() : nullptr;
    out.timedOutEvent = timedOutEvent ? timedOutEvent->copy() : nullptr;
    out.expiredEvent = expiredEvent ? expiredEvent->copy() : nullptr;
    return out;
  }
};

} // namespace vod
