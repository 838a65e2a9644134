// VODRetryHelper: runs one pending attempt at a time on a dispatch queue, after a delay that is zero
// after a success and grows exponentially, with random jitter, after each failure.
// VODRetryHelperTask is the cancellable wrapper of one scheduled attempt.
//
// The random source and the timer are replaceable, so tests can pin the jitter and fire long
// back-offs by hand.
//
// Threading: lives on the dispatch queue given at creation; attempts run there.
// REQUIRES: every member is called on that queue (the setters before first use).
#pragma once

#include "platform/threads/DispatchQueue.h"

#include <chrono>
#include <functional>
#include <memory>

namespace vod {

class VODRetryHelperTask {
 public:
  explicit VODRetryHelperTask(std::function<void()> block) : block_(std::move(block)) {}
  VODRetryHelperTask(const VODRetryHelperTask&) = delete;
  VODRetryHelperTask& operator=(const VODRetryHelperTask&) = delete;

  bool isCanceled() const { return !block_; }
  // Drops the block: execute() does nothing afterwards.
  void cancel() { block_ = nullptr; }
  // Calls the block unless cancelled.
  void execute() {
    if (block_) block_();
  }
  const std::function<void()>& block() const { return block_; }

 private:
  std::function<void()> block_;
};

class VODRetryHelper : public std::enable_shared_from_this<VODRetryHelper> {
 public:
  // A uniformly distributed double in [0, 1).
  using RandomSource = std::function<double()>;
  // Runs `task` on the helper's queue after `delay`.
  using Scheduler = std::function<void(std::chrono::nanoseconds delay, std::function<void()> task)>;

  // Delays in seconds; jitterFactor in [0, 1]. The helper starts succeeded: the first attempt runs
  // without delay.
  static std::shared_ptr<VODRetryHelper> initWithDispatchQueue(std::shared_ptr<DispatchQueue> dispatchQueue,
                                                               double minRetryDelayAfterFailure,
                                                               double maxRetryDelay, double retryExponent,
                                                               double jitterFactor);

  // Schedules `block`, replacing (cancelling) any attempt still pending. The delay is 0 after a
  // success; otherwise the base delay grows from the minimum by the exponent up to the maximum and
  // the actual delay lies in [(1 - jitter) * base, base).
  void retry(std::function<void()> block);
  // The next attempt runs at once and the growth restarts from the minimum. A pending attempt is
  // left alone.
  void signalSuccess();
  // Drops the pending attempt, if any, and restarts the growth (without making the next attempt
  // immediate).
  void cancel();

  bool lastWasSuccess() const { return lastWasSuccess_; }
  const std::shared_ptr<DispatchQueue>& dispatchQueue() const { return dispatchQueue_; }
  double minRetryDelayAfterFailure() const { return minRetryDelayAfterFailure_; }
  double maxRetryDelay() const { return maxRetryDelay_; }
  double retryExponent() const { return retryExponent_; }
  double jitterFactor() const { return jitterFactor_; }
  double currentRetryDelay() const { return currentRetryDelay_; }
  const std::shared_ptr<VODRetryHelperTask>& scheduledRetry() const { return scheduledRetry_; }

  // Test seams. Defaults: FUtilities::randomDouble and DispatchQueue::after on the helper's queue.
  void setRandomSource(RandomSource randomSource) { randomSource_ = std::move(randomSource); }
  void setScheduler(Scheduler scheduler) { scheduler_ = std::move(scheduler); }

  struct Private {};
  VODRetryHelper(Private, std::shared_ptr<DispatchQueue> dispatchQueue, double minRetryDelayAfterFailure,
                 double maxRetryDelay, double retryExponent, double jitterFactor);

 private:
  bool lastWasSuccess_ = true;
  const std::shared_ptr<DispatchQueue> dispatchQueue_;
  const double minRetryDelayAfterFailure_;
  const double maxRetryDelay_;
  const double retryExponent_;
  const double jitterFactor_;
  double currentRetryDelay_ = 0;
  std::shared_ptr<VODRetryHelperTask> scheduledRetry_;
  RandomSource randomSource_;
  Scheduler scheduler_;
};

} // namespace vod
