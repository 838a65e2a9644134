/*
 * Runs a block once after a delay by handing a timer source a closure that first returns the alarm
 * to idle and then calls the block. The timer and its due time live in a shared state that the
 * closure holds weakly, so the closure does not keep the alarm's state alive. A set due time is
 * what marks the alarm as pending; cancelling and firing both clear it.
 */
#include "analytics/engine/VODAAlarm.h"

#include "analytics/monitor/VODALog.h"
#include "platform/threads/Clock.h"

namespace vod {

VODAAlarm::VODAAlarm(std::shared_ptr<DispatchQueue> queue, std::string_view name,
                     std::shared_ptr<VODATimerSource> timers)
    : queue_(std::move(queue)), name_(name.empty() ? std::string("Timer") : std::string(name)),
      timers_(timers ? std::move(timers) : VODATimerSource::system()), state_(std::make_shared<State>()) {}

VODAAlarm::~VODAAlarm() {
  // Only the timer is touched here (it is safe from any thread): the alarm may die off its queue.
  if (state_->timer) state_->timer->cancel();
}

void VODAAlarm::runAfterDelay(double seconds, std::function<void()> block) {
  VOD_DCHECK_ON_QUEUE(queue_);
  if (!block) {
    VODALog(1, 2000, name_ + " tried to schedule an empty block");
    return;
  }
  cancel();
  state_->scheduledTimestamp = Clock::shared()->now() + seconds;
  // A strong reference would form a cycle if the timer holds its closure, since the state holds
  // the timer.
  std::weak_ptr<State> weakState = state_;
  state_->timer =
      timers_->scheduleOnQueue(queue_, seconds, [weakState, name = name_, block = std::move(block)] {
        VODALog(7, 2001, name + " fired");
        // The alarm's own cancellation, as cancel() would do it on a still active timer.
        if (std::shared_ptr<State> state = weakState.lock(); state && state->scheduledTimestamp) {
          VODALog(7, 2003, name + " canceled");
          // Cleared before the block runs; clearing afterwards would wipe out a schedule the block
          // had just made.
          state->timer.reset();
          state->scheduledTimestamp.reset();
        }
        block();
      });
  VODALog(7, 2002, name_ + " scheduled to fire in approx. (s)", seconds);
}

void VODAAlarm::cancel() {
  VOD_DCHECK_ON_QUEUE(queue_);
  cancelState(*state_, name_);
}

void VODAAlarm::cancelState(State& state, const std::string& name) {
  // The due time decides, not the timer: a cancelled timer stays in the state, so a second
  // cancel() stops here without logging.
  if (!state.scheduledTimestamp) return;
  VODALog(7, 2003, name + " canceled");
  if (!state.timer || state.timer->isCancelled()) {
    VODALog(4, 2004, name + " is not active");
  } else {
    state.timer->cancel();
  }
  state.scheduledTimestamp.reset();
}

bool VODAAlarm::hasActiveTimer() const {
  VOD_DCHECK_ON_QUEUE(queue_);
  // The cancelled flag matters because cancelState leaves the timer pointer in place.
  return state_->timer && !state_->timer->isCancelled();
}

std::optional<double> VODAAlarm::scheduledTimestamp() const {
  VOD_DCHECK_ON_QUEUE(queue_);
  return state_->scheduledTimestamp;
}

} // namespace vod
