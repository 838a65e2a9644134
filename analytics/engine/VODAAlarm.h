// VODAAlarm: a named, cancellable one-shot timer on a dispatch queue; the engine's upload schedule,
// the session and engagement timers and the search-ad retry run on alarms.
//
// The alarm is idle (no scheduledTimestamp) or pending. runAfterDelay replaces a pending alarm
// (logging its cancellation, 2003) and schedules the block once on the wall clock (2002); when it
// fires the alarm logs 2001, becomes idle, then runs the block on the alarm's queue, so a block may
// schedule its own alarm again. Every log line carries the alarm's name ("Timer" for an empty one).
//
// Thread safety: an alarm is used only on its own queue (checked), except that it may be destroyed
// anywhere; destruction cancels the pending timer.
#pragma once

#include "analytics/engine/VODATimerSource.h"
#include "platform/threads/DispatchQueue.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

class VODAAlarm {
 public:
  // `timers` null: the system timer source.
  VODAAlarm(std::shared_ptr<DispatchQueue> queue, std::string_view name,
            std::shared_ptr<VODATimerSource> timers = nullptr);
  ~VODAAlarm();
  VODAAlarm(const VODAAlarm&) = delete;
  VODAAlarm& operator=(const VODAAlarm&) = delete;

  // Schedules `block` once after `seconds`, replacing any pending alarm. An empty block logs 2000
  // and changes nothing. REQUIRES: on the alarm's queue.
  void runAfterDelay(double seconds, std::function<void()> block);
  // Cancels the pending alarm; nothing at all when idle. REQUIRES: on the alarm's queue.
  void cancel();
  // True while a timer exists and has not been cancelled. REQUIRES: on the alarm's queue.
  bool hasActiveTimer() const;
  // When the pending alarm is due (seconds since 1970); nullopt when idle. REQUIRES: on the
  // alarm's queue.
  std::optional<double> scheduledTimestamp() const;

  const std::string& name() const { return name_; }
  const std::shared_ptr<DispatchQueue>& queue() const { return queue_; }

 private:
  // What the firing timer reaches: the alarm may be gone by then.
  struct State {
    std::shared_ptr<VODATimer> timer;
    std::optional<double> scheduledTimestamp;
  };
  static void cancelState(State& state, const std::string& name);

  const std::shared_ptr<DispatchQueue> queue_;
  const std::string name_;
  const std::shared_ptr<VODATimerSource> timers_;
  const std::shared_ptr<State> state_; // used on queue_ only
};

} // namespace vod
