// The reconnect back-off: delays, jitter bounds, replacement and cancellation of attempts.
#include "database/transport/VODRetryHelper.h"

#include "PersistentConnectionTestSupport.h"

#include <atomic>
#include <gtest/gtest.h>

namespace vod::testing {
namespace vod_retry_helper_test {

// Drives the retry helper on a serial queue with a hand-fired scheduler and a fixed random value,
// so each delay is exact and no test but the last waits on a real timer. Helper calls go through
// onQueue, which blocks until they finish; the recorded delays are then read from the test thread.
class VODRetryHelperTest : public ::testing::Test {
 protected:
  VODRetryHelperTest() : queue_(DispatchQueue::serial("test.retry")), scheduler_(queue_) {}

  std::shared_ptr<VODRetryHelper> make(double random) {
    // The growth factor is a float widened to double, so it is slightly below 1.3; the exact
    // exponent check relies on this.
    auto helper = VODRetryHelper::initWithDispatchQueue(queue_, 1.0, 30.0, static_cast<double>(1.3f), 0.7);
    helper->setScheduler(scheduler_.scheduler());
    helper->setRandomSource([this, random] { return random_.value_or(random); });
    return helper;
  }
  void onQueue(const std::function<void()>& task) { queue_->sync(task); }

  // Must stay declared before scheduler_, which is constructed from it.
  std::shared_ptr<DispatchQueue> queue_;
  ManualScheduler scheduler_;
  std::optional<double> random_;
};

TEST_F(VODRetryHelperTest, ConnectionConstantsGiveTheDocumentedBaseDelays) {
  auto helper = make(0.5);
  const std::vector<double> bases = {1.0,    1.3,     1.69,    2.197,   2.8561,  3.7129, 4.8268, 6.2749,
                                     8.1573, 10.6045, 13.7858, 17.9216, 23.2981, 30.0,   30.0};
  onQueue([&] {
    // The first attempt is immediate and uses up no back-off step, so delays[i + 1] pairs with
    // bases[i] below.
    helper->retry([] {});
    for (size_t i = 0; i < bases.size(); ++i) {
      helper->retry([] {});
      EXPECT_NEAR(helper->currentRetryDelay(), bases[i], 1e-4) << i;
    }
  });
  std::vector<double> delays = scheduler_.delays();
  EXPECT_EQ(delays[0], 0.0);
  for (size_t i = 0; i < bases.size(); ++i) {
    // With jitter 0.7 and random 0.5 the factor is 0.3 + 0.7 * 0.5 = 0.65, so a base of 30 waits
    // 19.5 seconds.
    EXPECT_NEAR(delays[i + 1], bases[i] * 0.65, bases[i] * 1e-3) << i;
  }
  EXPECT_EQ(helper->retryExponent(), 1.2999999523162842);
}

TEST_F(VODRetryHelperTest, JitterStaysWithinThirtyPercentAndTheBase) {
  struct Case {
    double random;
    double expected;
  };
  for (const Case& c : {Case{0.0, 0.3}, Case{0.5, 0.65}, Case{0.99999999976716936, 1.0}}) {
    auto helper = make(c.random);
    onQueue([&] {
      helper->retry([] {});
      helper->retry([] {});
    });
    EXPECT_NEAR(scheduler_.delays().back(), c.expected, 1e-6) << c.random;
  }
}

TEST_F(VODRetryHelperTest, NewRetryReplacesThePendingAttempt) {
  auto helper = make(0.5);
  std::vector<std::string> ran;
  onQueue([&] {
    helper->retry([&] { ran.push_back("first"); });
    helper->retry([&] { ran.push_back("second"); });
  });
  // Firing the replaced attempt must run nothing; only the second block may be recorded.
  scheduler_.fire(0);
  scheduler_.fire(1);
  onQueue([&] {
    EXPECT_EQ(ran, (std::vector<std::string>{"second"}));
    EXPECT_FALSE(helper->scheduledRetry());
  });
}

TEST_F(VODRetryHelperTest, CancelDropsTheAttemptAndRestartsFromTheMinimum) {
  auto helper = make(1.0);
  bool ran = false;
  onQueue([&] {
    helper->retry([] {});
    helper->retry([] {});
    helper->retry([&] { ran = true; });
    // Three retries use bases 0, 1.0 and 1.3; this value is the base before jitter.
    EXPECT_NEAR(helper->currentRetryDelay(), 1.3, 1e-6);
    helper->cancel();
    EXPECT_EQ(helper->currentRetryDelay(), 0.0);
    EXPECT_FALSE(helper->lastWasSuccess());
    // Cancelling clears the base but does not count as success, so this retry waits the minimum
    // instead of running at once.
    helper->retry([] {});
    EXPECT_EQ(helper->currentRetryDelay(), 1.0);
  });
  // Index 2 is the attempt that was pending when cancel ran.
  scheduler_.fire(2);
  onQueue([&] { EXPECT_FALSE(ran); });
  EXPECT_NEAR(scheduler_.delays().back(), 1.0, 1e-9);
}

TEST_F(VODRetryHelperTest, SuccessMakesTheNextAttemptImmediate) {
  auto helper = make(0.5);
  onQueue([&] {
    helper->retry([] {});
    helper->retry([] {});
    helper->signalSuccess();
    helper->retry([] {});
    helper->retry([] {});
  });
  // Success resets the growth too: the last delay is 1.0 * 0.65, not 1.3 * 0.65 = 0.845.
  EXPECT_EQ(scheduler_.delays(), (std::vector<double>{0.0, 0.65, 0.0, 0.65}));
}

TEST_F(VODRetryHelperTest, RealTimerRunsTheAttemptOnTheQueue) {
  auto helper = VODRetryHelper::initWithDispatchQueue(queue_, 1.0, 30.0, 1.3, 0.7);
  // Atomic because the queue writes it while the test thread polls.
  std::atomic<bool> onQueueRan{false};
  onQueue([&] { helper->retry([&] { onQueueRan = queue_->isCurrent(); }); });
  EXPECT_TRUE(waitUntil([&] { return onQueueRan.load(); }, kConnWait));
}

} // namespace vod_retry_helper_test
} // namespace vod::testing
