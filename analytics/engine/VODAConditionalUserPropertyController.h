// VODAConditionalUserPropertyController: drives conditional user properties (VODAConditionalUserProperty)
// through their life: set (waiting for the trigger event, or active at once with an empty trigger
// name), triggered by an event of that name within the trigger timeout (the user property is set and
// the triggered event logged), timed out, expired after the time to live, or cleared (the user
// property removed and the timed-out, expired or clear event logged). Sweeps run only when the event
// path hands an event to processEventOnWorkerQueue; no timer drives them.
//
// Each worker-queue step is one database transaction and writes its events after the commit. A step
// that cannot store both the record and the user property it sets rolls back, so a property is never
// left without the record that expires it, nor a record marked triggered without its property.
//
// Thread safety: set, clear and the query may be called from any thread; they validate and schedule
// on the engine's worker queue. The *OnWorkerQueue members and the sweeps run on the worker queue only.
#pragma once

#include "analytics/storage/VODAConditionalUserProperty.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

class VODAEvent;
class VODAMeasurement;

// Trigger timeout and time to live, seconds, inclusive.
inline constexpr double kVODAConditionalUserPropertyMinInterval = 0.001;
inline constexpr double kVODAConditionalUserPropertyMaxInterval = 15552000; // 180 days

class VODAConditionalUserPropertyController
    : public std::enable_shared_from_this<VODAConditionalUserPropertyController> {
 public:
  using Events = std::vector<std::shared_ptr<VODAEvent>>;
  // The engine the controller works for, looked up at each call; nullptr when there is none.
  using EngineSource = std::function<std::shared_ptr<VODAMeasurement>()>;

  // The controller of the shared engine (VODAMeasurement::sharedInstance()).
  static std::shared_ptr<VODAConditionalUserPropertyController> sharedInstance();
  // A controller of another engine (the engine's own one, tests).
  static std::shared_ptr<VODAConditionalUserPropertyController> initWithEngine(EngineSource engine);
  VODAConditionalUserPropertyController(const VODAConditionalUserPropertyController&) = delete;
  VODAConditionalUserPropertyController& operator=(const VODAConditionalUserPropertyController&) = delete;

  // Validates a copy named `name`, stamps its creation time and schedules the worker set step, or the
  // remove step when the record has no value. Invalid input is logged (11000-11002) and dropped.
  void setConditionalUserProperty(const VODAConditionalUserProperty* property, std::string_view name);
  // Schedules the removal of `name`, writing `clearEvent` (when given) with the saved record's origin.
  void clearConditionalUserPropertyWithClearEvent(std::shared_ptr<VODAEvent> clearEvent,
                                                  std::string_view name);
  // The records whose name begins with `prefix` and whose origin is `origin` (each when given);
  // nullopt when the engine is disabled (11005), a query failed (11006) or the worker queue did not
  // answer within the query timeout. On the worker queue itself the query runs inline.
  std::optional<std::vector<VODAConditionalUserProperty>>
  conditionalUserPropertiesWithNamePrefix(const std::optional<std::string>& prefix,
                                          const std::optional<std::string>& origin);

  // The time-out and expiry sweeps and the triggers of `event`'s name, in one transaction. Answers
  // the events they caused (timed out, expired, then triggered), which the caller writes after
  // `event`; nullopt when a step failed (everything rolled back). REQUIRES: on the worker queue.
  std::optional<Events> processEventOnWorkerQueue(const VODAEvent* event);
  // Worker steps; true when their transaction committed. REQUIRES: on the worker queue.
  bool setConditionalUserPropertyOnWorkerQueue(const VODAConditionalUserProperty* property);
  bool removeConditionalUserPropertyOnWorkerQueue(const VODAConditionalUserProperty* property);
  // Inside the caller's transaction: delete the timed-out (expired) records, collecting their events.
  bool removeTimedOutCUPWithTimedOutEvents(Events& events);
  bool removeExpiredCUPWithExpiredEvents(Events& events);
  // Sets the user property of each record triggerable by `eventName`; nullopt on failure.
  std::optional<Events> updateConditionalUserPropertiesWithEventNameOnWorkerQueue(std::string_view eventName);

  // How long the query waits for the worker queue (30 s).
  void setQueryTimeoutForTesting(std::chrono::milliseconds timeout) { queryTimeout_ = timeout; }

 private:
  explicit VODAConditionalUserPropertyController(EngineSource engine) : engine_(std::move(engine)) {}
  // Schedules `step` with this controller held weakly.
  void schedule(const char* blockID, std::function<void(VODAConditionalUserPropertyController&)> step);

  EngineSource engine_;
  std::atomic<std::chrono::milliseconds> queryTimeout_{std::chrono::seconds(30)};
};

} // namespace vod
