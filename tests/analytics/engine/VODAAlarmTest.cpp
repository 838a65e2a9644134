/*
 * Exercises the alarm, the timer source below it and the worker queue's scheduler, mostly through
 * what they log. Alarm tests schedule on a serial queue and then move a fake clock with
 * ManualTimerSource, whose advance() returns only after the due blocks have run, so results can be
 * read right after it. The system timer source is tested apart, with real waiting but a fake wall
 * clock. The log checks compare exact lines, so lines left from an earlier step must be dropped
 * before the next one is checked.
 */
#include "analytics/engine/VODAAlarm.h"

#include "analytics/engine/VODAScheduler.h"
#include "analytics/engine/VODATimerSource.h"
#include "platform/threads/RunLoop.h"
#include "tests/analytics/MonitorTestSupport.h"
#include "tests/analytics/engine/ManualTimerSource.h"
#include "tests/support/WaitUntil.h"

#include <atomic>
#include <gtest/gtest.h>

namespace vod {
namespace {

using analyticstest::ManualTimerSource;
using testing::waitUntil;

constexpr const char* kPrefix = "[Rivudiza/Analytics]";

// Gives each test a fake clock, hand-driven timers and a serial queue. The member order matters:
// `timers_` is built from the clock inside `clock_` and keeps a reference to it, so `clock_` must
// be declared first and be destroyed last.
class VODAAlarmTest : public analyticstest::MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    setArguments({"-VODDebugEnabled"}); // debug lines (fired, scheduled, canceled) print too
    // Comes last so that lines logged during set-up are not counted by a test.
    clearLines();
  }
  // Drops what was captured so far.
  void clearLines() {
    lines(*VODAMeasurement::monitor());
    LogSink::startCapture();
  }
  // The captured lines of the given codes ("I-ACS002003"), without the service prefix.
  std::vector<std::string> linesWithCodes(std::initializer_list<std::string_view> codes) {
    std::vector<std::string> out;
    for (const std::string& line : lines(*VODAMeasurement::monitor())) {
      for (std::string_view code : codes) {
        // Codes match as substrings, so the shortened "I-ACS00200" catches the codes I-ACS002000
        // to I-ACS002009. The cut removes as many characters as the prefix has and leaves the
        // space before the bracket out only if the prefix is directly followed by it.
        if (line.find(code) != std::string::npos) out.push_back(line.substr(std::string(kPrefix).size()));
      }
    }
    return out;
  }
  // Runs alarm calls on the alarm's own queue and waits for them, so locals captured by reference
  // are still alive and their changes are visible on return.
  void onQueue(const std::function<void()>& work) { queue_->sync(work); }

  ScopedFakeClock clock_{1'700'000'000.0};
  std::shared_ptr<ManualTimerSource> timers_ = std::make_shared<ManualTimerSource>(clock_.clock());
  std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::serial("alarm-test");
};

TEST_F(VODAAlarmTest, SchedulingTwiceRunsOnlyTheSecondBlockAtTheSecondDelay) {
  VODAAlarm alarm(queue_, "Measurement timer", timers_);
  std::vector<std::string> ran;
  onQueue([&] {
    alarm.runAfterDelay(10, [&] { ran.push_back("first"); });
    alarm.runAfterDelay(20, [&] { ran.push_back("second"); });
    EXPECT_EQ(alarm.scheduledTimestamp(), 1'700'000'020.0);
    EXPECT_TRUE(alarm.hasActiveTimer());
  });
  // The first call had nothing to cancel; the second cancels the first, which gives exactly one
  // line.
  EXPECT_EQ(linesWithCodes({"I-ACS002003", "I-ACS002004"}),
            std::vector<std::string>{"[I-ACS002003] Measurement timer canceled"});
  clearLines();

  // Passes the first block's deadline at 10 seconds and stops half a second short of the second's.
  // The next step lands exactly on 20, and a deadline equal to the target counts as due.
  timers_->advance(19.5);
  EXPECT_TRUE(ran.empty());
  timers_->advance(0.5);
  EXPECT_EQ(ran, std::vector<std::string>{"second"});
  EXPECT_EQ(timers_->fired(), std::vector<double>{1'700'000'020.0});
  onQueue([&] {
    EXPECT_FALSE(alarm.scheduledTimestamp());
    EXPECT_FALSE(alarm.hasActiveTimer());
  });
  // Firing: "fired", then the alarm's own cancellation; never "is not active".
  EXPECT_EQ(linesWithCodes({"I-ACS002001", "I-ACS002003", "I-ACS002004"}),
            (std::vector<std::string>{"[I-ACS002001] Measurement timer fired",
                                      "[I-ACS002003] Measurement timer canceled"}));
  timers_->advance(100);
  EXPECT_EQ(ran.size(), 1u);
}

TEST_F(VODAAlarmTest, ABlockMayScheduleItsOwnAlarmAgain) {
  VODAAlarm alarm(queue_, "Session timer", timers_);
  std::vector<double> firedAt;
  // The function captures itself by reference to pass itself on, so it must outlive the last run.
  // The clock rests at each deadline while the block runs, giving 10, 10 + 5 and 15 + 5 seconds
  // within a single advance().
  std::function<void()> block = [&] {
    firedAt.push_back(Clock::shared()->now());
    if (firedAt.size() < 3) alarm.runAfterDelay(5, block);
  };
  onQueue([&] { alarm.runAfterDelay(10, block); });
  timers_->advance(60);
  EXPECT_EQ(firedAt, (std::vector<double>{1'700'000'010.0, 1'700'000'015.0, 1'700'000'020.0}));
  onQueue([&] { EXPECT_FALSE(alarm.scheduledTimestamp()); });
}

TEST_F(VODAAlarmTest, CancelLogsOnlyWhenSomethingIsPending) {
  VODAAlarm alarm(queue_, "Engagement timer", timers_);
  bool ran = false;
  onQueue([&] { alarm.cancel(); }); // never scheduled
  EXPECT_TRUE(linesWithCodes({"I-ACS00200"}).empty());

  onQueue([&] { alarm.runAfterDelay(1, [&] { ran = true; }); });
  timers_->advance(1);
  EXPECT_TRUE(ran);
  // Firing logs a cancellation of its own, which would otherwise be taken for one made by the next
  // cancel().
  clearLines();
  onQueue([&] { alarm.cancel(); }); // already fired
  EXPECT_TRUE(linesWithCodes({"I-ACS00200"}).empty());

  ran = false;
  onQueue([&] {
    alarm.runAfterDelay(1, [&] { ran = true; });
    alarm.cancel();
    EXPECT_FALSE(alarm.hasActiveTimer());
  });
  timers_->advance(5);
  EXPECT_FALSE(ran);
  EXPECT_EQ(linesWithCodes({"I-ACS002003", "I-ACS002004"}),
            std::vector<std::string>{"[I-ACS002003] Engagement timer canceled"});
}

TEST_F(VODAAlarmTest, NamesEmptyBlocksAndDestruction) {
  bool ran = false;
  {
    VODAAlarm alarm(queue_, "", timers_);
    // An empty name is replaced by "Timer", which the log lines below then carry.
    EXPECT_EQ(alarm.name(), "Timer");
    onQueue([&] {
      alarm.runAfterDelay(2.5, {});
      EXPECT_FALSE(alarm.scheduledTimestamp());
      alarm.runAfterDelay(2.5, [&] { ran = true; });
    });
  } // destroyed pending: never fires
  timers_->advance(10);
  EXPECT_FALSE(ran);
  // Two calls but one "scheduled" line: the empty block is refused before any timer is made.
  EXPECT_EQ(linesWithCodes({"I-ACS002000", "I-ACS002002"}),
            (std::vector<std::string>{"[I-ACS002000] Timer tried to schedule an empty block",
                                      "[I-ACS002002] Timer scheduled to fire in approx. (s): 2.5"}));
}

TEST_F(VODAAlarmTest, TheSystemSourceFiresOnTheWallClock) {
  // Monotonic time passes but the (fake) wall clock stands still: the timer waits for the wall clock.
  std::atomic<int> fired{0};
  auto timer = VODATimerSource::system()->scheduleOnQueue(queue_, 0.02, [&] { ++fired; });
  EXPECT_FALSE(waitUntil([&] { return fired.load() > 0; }, std::chrono::milliseconds(150)));
  // Puts the wall clock on the deadline, 0.02 seconds after the start.
  clock_->setNow(1'700'000'000.02);
  EXPECT_TRUE(waitUntil([&] { return fired.load() > 0; }, std::chrono::seconds(10)));
  EXPECT_TRUE(timer->isCancelled()); // fired: done for good

  std::atomic<int> cancelledFired{0};
  queue_->sync([&] {
    // Scheduled and cancelled while the queue is busy (with this block): the timer's block cannot
    // have started.
    auto cancelled = VODATimerSource::system()->scheduleOnQueue(queue_, 0, [&] { ++cancelledFired; });
    cancelled->cancel();
  });
  auto after = VODATimerSource::system()->scheduleOnQueue(queue_, 0, [&] { ++fired; });
  // The first timer already counted one, so two means the later timer ran. By then a cancelled
  // timer that still fired would have had its chance.
  EXPECT_TRUE(waitUntil([&] { return fired.load() == 2; }, std::chrono::seconds(10)));
  queue_->sync([] {});
  EXPECT_EQ(cancelledFired.load(), 0);
  EXPECT_EQ(fired.load(), 2);
}

TEST_F(VODAAlarmTest, AWorkerExceptionIsLoggedWithItsBlockIDAndTheQueueGoesOn) {
  VODAScheduler scheduler(kVODAWorkerQueueLabel);
  EXPECT_EQ(scheduler.workerQueue()->label(), "com.duzive.voda.worker");
  std::atomic<bool> nextRan{false};
  scheduler.scheduleOnWorkerQueueBlockID("VODAMeasurement:1584",
                                         [] { throw Exception(kInvalidArgumentException, "bad row"); });
  scheduler.scheduleOnWorkerQueueBlockID("VODAMeasurement:1585", [&] {
    EXPECT_TRUE(scheduler.workerQueue()->isCurrent());
    nextRan = true;
  });
  // Waits behind both blocks, so the flag and the log are final.
  scheduler.workerQueue()->sync([] {});
  EXPECT_TRUE(nextRan.load());
  std::vector<std::string> logged = linesWithCodes({"I-ACS030000"});
  ASSERT_EQ(logged.size(), 1u);
  // Only the start is compared, since the exception's own text follows it.
  EXPECT_EQ(logged[0].rfind(
                "[I-ACS030000] Exception on worker queue. Block ID=VODAMeasurement:1584. Exception: ", 0),
            0u)
      << logged[0];
}

TEST_F(VODAAlarmTest, WorkerOnlyMethodsComplainOnTheMainThread) {
  EXPECT_TRUE(VODAScheduler::checkOnBackgroundThreadWithMethodName("updateMeasurementConfig:"));
  std::atomic<int> answers{0};
  DispatchQueue::main()->async([&] {
    EXPECT_FALSE(VODAScheduler::checkOnBackgroundThreadWithMethodName("updateMeasurementConfig:"));
    EXPECT_FALSE(VODAScheduler::checkOnBackgroundThreadWithMethodName(""));
    ++answers;
  });
  // Runs the main queue's block, with a limit of ten seconds; the log check below depends on it
  // having finished.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return answers.load() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(linesWithCodes({"I-ACS030001"}),
            (std::vector<std::string>{
                "[I-ACS030001] Method updateMeasurementConfig: should execute on background thread",
                "[I-ACS030001] Method <empty method name> should execute on background thread"}));
}

} // namespace
} // namespace vod
