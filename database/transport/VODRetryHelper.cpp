/*
 * Spaces out repeated attempts. Each retry() counts as failed until signalSuccess() says
 * otherwise, so the caller must report success or the next attempt is delayed. The last outcome
 * and the current base delay set the wait, and the single pending task can be cancelled until it
 * starts.
 */
#include "database/transport/VODRetryHelper.h"

#include "database/model/FUtilities.h"
#include "platform/text/Format.h"

#include <algorithm>
#include <cstdint>

namespace vod {

std::shared_ptr<VODRetryHelper>
VODRetryHelper::initWithDispatchQueue(std::shared_ptr<DispatchQueue> dispatchQueue,
                                      double minRetryDelayAfterFailure, double maxRetryDelay,
                                      double retryExponent, double jitterFactor) {
  return std::make_shared<VODRetryHelper>(Private{}, std::move(dispatchQueue), minRetryDelayAfterFailure,
                                          maxRetryDelay, retryExponent, jitterFactor);
}

VODRetryHelper::VODRetryHelper(Private, std::shared_ptr<DispatchQueue> dispatchQueue,
                               double minRetryDelayAfterFailure, double maxRetryDelay, double retryExponent,
                               double jitterFactor)
    : dispatchQueue_(std::move(dispatchQueue)), minRetryDelayAfterFailure_(minRetryDelayAfterFailure),
      maxRetryDelay_(maxRetryDelay), retryExponent_(retryExponent), jitterFactor_(jitterFactor) {
  randomSource_ = [] { return FUtilities::randomDouble(); };
  std::weak_ptr<DispatchQueue> queue = dispatchQueue_;
  scheduler_ = [queue](std::chrono::nanoseconds delay, std::function<void()> task) {
    if (auto strong = queue.lock()) strong->after(delay, std::move(task));
  };
}

void VODRetryHelper::retry(std::function<void()> block) {
  if (scheduledRetry_) {
    FFLog("I-RDB054001", "Canceling existing retry attempt");
    scheduledRetry_->cancel();
    scheduledRetry_.reset();
  }

  double delay = 0;
  if (!lastWasSuccess_) {
    // Zero means the growth starts afresh. With minimum 1, exponent 2 and maximum 5, successive
    // failures give bases of 1, 2, 4 and 5.
    if (currentRetryDelay_ == 0) {
      currentRetryDelay_ = minRetryDelayAfterFailure_;
    } else {
      currentRetryDelay_ = std::min(currentRetryDelay_ * retryExponent_, maxRetryDelay_);
    }
    double r = randomSource_();
    // With a base of 4, jitter 0.5 and r = 0.5, the delay is 2 + 1 = 3 s.
    delay = (1 - jitterFactor_) * currentRetryDelay_ + jitterFactor_ * currentRetryDelay_ * r;
    FFLog("I-RDB054002", "Scheduling retry in %fs", delay);
  }
  lastWasSuccess_ = false;

  auto task = std::make_shared<VODRetryHelperTask>(std::move(block));
  scheduledRetry_ = task;
  std::weak_ptr<VODRetryHelper> weak = weak_from_this();
  auto nanos = std::chrono::nanoseconds(static_cast<int64_t>(delay * 1e9));
  // The timer keeps the task alive but not the helper: once the helper is gone, the attempt is
  // dropped.
  scheduler_(nanos, [weak, task] {
    if (task->isCanceled()) return;
    if (auto self = weak.lock()) {
      // Cleared before the block runs, so a block that calls retry() does not cancel, and thereby
      // destroy, the function being executed.
      if (self->scheduledRetry_ == task) self->scheduledRetry_.reset();
      task->execute();
    }
  });
}

void VODRetryHelper::signalSuccess() {
  lastWasSuccess_ = true;
  currentRetryDelay_ = 0;
}

void VODRetryHelper::cancel() {
  if (scheduledRetry_) {
    FFLog("I-RDB054003", "Canceling existing retry attempt");
    scheduledRetry_->cancel();
    scheduledRetry_.reset();
  } else {
    FFLog("I-RDB054004", "No existing retry attempt to cancel");
  }
  // lastWasSuccess_ is untouched, so after a failure the next retry() waits from the minimum
  // again.
  currentRetryDelay_ = 0;
}

} // namespace vod
