/*
 * Schedules delayed work through a stored replacement function, copied out under the lock and
 * called after its release so that it may use the dispatcher itself, or else through the given
 * queue's timer.
 */
#include "auth/VODAuthDispatcher.h"

#include "platform/threads/DispatchQueue.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace vod {

VODAuthDispatcher& VODAuthDispatcher::sharedInstance() {
  static auto* dispatcher = new VODAuthDispatcher();
  return *dispatcher;
}

int64_t VODAuthDispatcher::delayInNanoseconds(double delaySeconds) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 2;
  double nanoseconds = delaySeconds * 1000000000.0;
  // NaN is caught first because it fails both comparisons below, and converting it to an integer
  // is undefined.
  if (std::isnan(nanoseconds)) return 0;
  if (nanoseconds >= static_cast<double>(kLimit)) return kLimit;
  if (nanoseconds <= -static_cast<double>(kLimit)) return -kLimit;
  // Within the limits the fraction is cut off: 1.5 seconds gives 1500000000.
  return static_cast<int64_t>(nanoseconds);
}

void VODAuthDispatcher::dispatchAfterDelay(double delaySeconds, std::shared_ptr<DispatchQueue> queue,
                                           Task task) {
  Implementation implementation = dispatchAfterImplementation();
  if (implementation) {
    implementation(delaySeconds, std::move(queue), std::move(task));
    return;
  }
  queue->after(std::chrono::nanoseconds(delayInNanoseconds(delaySeconds)), std::move(task));
}

VODAuthDispatcher::Implementation VODAuthDispatcher::dispatchAfterImplementation() const {
  std::lock_guard lock(mutex_);
  return implementation_;
}

void VODAuthDispatcher::setDispatchAfterImplementation(Implementation implementation) {
  std::lock_guard lock(mutex_);
  implementation_ = std::move(implementation);
}

} // namespace vod
