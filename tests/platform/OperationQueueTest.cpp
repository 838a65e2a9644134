/*
 * Drives an operation queue with operations that end on command and compares the order of their
 * starts and finishes with what the queue should allow. Each operation writes to a log owned by
 * the fixture, and a test waits for the log to reach a given size before its next step. Finishing
 * or cancelling an operation is what lets the queue move on.
 */
#include "platform/threads/OperationQueue.h"

#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace vod {
namespace {

// An operation that records its start and finishes only when told (or when cancelled).
class ManualOperation : public Operation {
 public:
  // The log and its mutex are borrowed from the fixture, which has to outlive the operation.
  ManualOperation(int id, std::vector<std::string>& log, std::mutex& mutex)
      : id_(id), log_(log), mutex_(mutex) {}
  void start() override {
    record("start " + std::to_string(id_));
    // Lets an operation that is started after its cancellation end at once instead of holding its
    // place in the queue.
    if (isCancelled()) finish();
  }
  void cancel() override {
    // The flag is set before finishing, so whoever sees the operation finished through this path
    // also finds it cancelled.
    Operation::cancel();
    finish();
  }
  // Recorded before the queue hears of it, so the next start is always logged after.
  void finish() {
    // A repeated finish, such as a cancel after the end, adds no log entry and does not signal the
    // queue again.
    if (isFinished()) return;
    record("finish " + std::to_string(id_));
    markFinished();
  }

 private:
  void record(std::string entry) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
  }
  int id_;
  std::vector<std::string>& log_;
  std::mutex& mutex_;
};

class OperationQueueTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualOperation> make(int id) {
    return std::make_shared<ManualOperation>(id, log_, mutex_);
  }
  // Returns a copy made under the lock, so that comparisons do not read the vector while an
  // operation appends to it.
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // Waits for exactly n entries, not at least n. Tests must therefore pick sizes at which the
  // queue stalls until the next command, or the poll could miss the moment.
  bool logSize(size_t n) {
    return testing::waitUntil([&] { return log().size() == n; }, std::chrono::seconds(10));
  }
  std::vector<std::string> log_;
  std::mutex mutex_;
};

TEST_F(OperationQueueTest, RunsOneAtATimeInOrderUntilEachFinishes) {
  OperationQueue queue("test.operations");
  auto first = make(1), second = make(2), third = make(3);
  queue.addOperation(first);
  queue.addOperation(second);
  queue.addOperation(third);
  // With one slot, only "start 1" can appear. Each finish then adds two entries, the finish and
  // the next start, giving 3 and 5; the last adds one, giving 6.
  ASSERT_TRUE(logSize(1));
  EXPECT_EQ(queue.operationCount(), 3u);
  first->finish();
  ASSERT_TRUE(logSize(3));
  second->finish();
  ASSERT_TRUE(logSize(5));
  third->finish();
  ASSERT_TRUE(logSize(6));
  EXPECT_EQ(log(),
            (std::vector<std::string>{"start 1", "finish 1", "start 2", "finish 2", "start 3", "finish 3"}));
  // Polled, since the queue may drop the operation from its count a little after the log entry is
  // written.
  EXPECT_TRUE(testing::waitUntil([&] { return queue.operationCount() == 0; }, std::chrono::seconds(10)));
}

TEST_F(OperationQueueTest, ACancelledWaitingOperationNeverStarts) {
  OperationQueue queue("test.operations");
  auto first = make(1), second = make(2), third = make(3);
  queue.addOperation(first);
  queue.addOperation(second);
  queue.addOperation(third);
  ASSERT_TRUE(logSize(1));
  second->cancel();
  EXPECT_TRUE(second->isFinished());
  // The cancelled operation leaves the count right away, from 3 to 2, without waiting for its
  // turn.
  EXPECT_EQ(queue.operationCount(), 2u);
  first->finish();
  ASSERT_TRUE(logSize(4));
  third->finish();
  ASSERT_TRUE(logSize(5));
  EXPECT_EQ(log(), (std::vector<std::string>{"start 1", "finish 2", "finish 1", "start 3", "finish 3"}));
}

TEST_F(OperationQueueTest, DestroyingTheQueueCancelsEverything) {
  auto first = make(1), second = make(2);
  {
    OperationQueue queue("test.operations");
    queue.addOperation(first);
    queue.addOperation(second);
    ASSERT_TRUE(logSize(1));
  }
  EXPECT_TRUE(first->isCancelled() && first->isFinished());
  EXPECT_TRUE(second->isCancelled() && second->isFinished());
  // The waiting operation is cancelled before the running one, and ending the running one must not
  // start it: there is no "start 2".
  EXPECT_EQ(log(), (std::vector<std::string>{"start 1", "finish 2", "finish 1"}));
}

TEST_F(OperationQueueTest, RunsUpToTheConcurrentLimitAndStartsTheNextAsOneFinishes) {
  OperationQueue queue("test.operations");
  queue.setMaxConcurrentOperationCount(2);
  auto first = make(1), second = make(2), third = make(3);
  queue.addOperation(first);
  queue.addOperation(second);
  queue.addOperation(third);
  ASSERT_TRUE(logSize(2));
  EXPECT_EQ(queue.operationCount(), 3u);
  // Ends the second operation while the first still runs, to show that whichever slot becomes free
  // is filled again.
  second->finish();
  ASSERT_TRUE(logSize(4));
  EXPECT_EQ(log(), (std::vector<std::string>{"start 1", "start 2", "finish 2", "start 3"}));
  first->finish();
  third->finish();
  EXPECT_TRUE(testing::waitUntil([&] { return queue.operationCount() == 0; }, std::chrono::seconds(10)));
}

} // namespace
} // namespace vod
