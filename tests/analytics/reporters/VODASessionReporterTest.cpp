/*
 * Checks when the session reporter logs a session start ("_s") and how it measures engagement
 * ("_e"). Calls into the reporter and the firing of its alarms run on the main queue, while the
 * persisted config keeps the new-session flag and the engagement checkpoint that the cases
 * inspect. Time moves in two ways: the fixture's advance goes through the timer source and fires
 * alarms that are due, whereas moving clock_ directly only lets time pass between two calls.
 */
#include "analytics/reporters/VODASessionReporter.h"

#include "analytics/engine/VODAPersistedConfig.h"
#include "platform/threads/NotificationCenter.h"
#include "tests/analytics/engine/ManualTimerSource.h"
#include "tests/analytics/reporters/ReporterTestSupport.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

using analyticstest::LoggedEvent;
using analyticstest::ManualTimerSource;
using uikit::testing::onMain;

class VODASessionReporterTest : public analyticstest::ReporterTest {
 protected:
  void SetUp() override {
    ReporterTest::SetUp();
    persisted_ = VODAPersistedConfig::initWithSuiteName(kVODAPersistedConfigSuiteName);
    VODASessionReporter::Collaborators c;
    c.logEvent = eventLogger();
    // Read on every call; active_ starts out false, so the reporter is built as in an app that is
    // not active yet.
    c.isAppActive = [this] { return active_.load(); };
    c.timers = timers_;
    reporter_ = std::make_shared<VODASessionReporter>(persisted_, std::move(c));
  }
  void TearDown() override {
    // The reporter is released on the main queue, where its handlers and alarms run, so none of
    // them can be in progress at that moment.
    onMain([&] { reporter_.reset(); });
    ReporterTest::TearDown();
  }
  // Moves the clocks, firing the alarms that fall due, and lets their blocks run.
  void advance(double seconds) {
    onMain([&] { timers_->advance(seconds); });
    // An empty block waits behind whatever the alarms put on the main queue, so their effects are
    // visible on return.
    onMain([] {});
  }
  void becomeActive() {
    // Set before the handler runs, so that isAppActive already answers true if the reporter asks
    // during the activation.
    active_ = true;
    onMain([&] { reporter_->handleAppDidBecomeActive(); });
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& event : takeEvents()) out.push_back(event.name);
    return out;
  }

  std::atomic<bool> active_{false};
  std::shared_ptr<ManualTimerSource> timers_ = std::make_shared<ManualTimerSource>(clock_.clock());
  std::shared_ptr<VODAPersistedConfig> persisted_;
  std::shared_ptr<VODASessionReporter> reporter_;
};

TEST_F(VODASessionReporterTest, ActivationAfterTheTimeoutLogsSessionStartAfterTheMinimumInterval) {
  EXPECT_FALSE(persisted_->startNewSession()); // made while inactive
  onMain([&] { reporter_->setReportingEnabled(true); });
  becomeActive();
  EXPECT_TRUE(persisted_->startNewSession());
  // Just short of the default minimum interval of 10 s; the next 0.2 s bring the total to 10.1 and
  // the event.
  advance(9.9);
  EXPECT_TRUE(names().empty());
  advance(0.2);
  auto events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "_s");
  EXPECT_EQ(events[0].origin, "auto");
  EXPECT_TRUE(events[0].parameters.empty());
  // Logging the start clears the flag and moves the checkpoint to the moment of logging.
  EXPECT_FALSE(persisted_->startNewSession());
  EXPECT_DOUBLE_EQ(persisted_->lastEngagementCheckpointClockTime(), clock_->now());
  // Back within the timeout: no new session.
  onMain([&] { reporter_->handleAppWillResignActiveWithScreen(nullptr); });
  active_ = false;
  advance(60);
  becomeActive();
  advance(20);
  // The 60 s away are within the session timeout, so even 20 s after the return, twice the minimum
  // interval, there is only engagement and no second "_s".
  EXPECT_EQ(names(), std::vector<std::string>{"_e"});
}

TEST_F(VODASessionReporterTest, WithReportingOffTheStartClearsWithoutSessionStart) {
  becomeActive();
  // The minimum interval passes with reporting off: the pending start is used up without an event,
  // and enabling reporting later does not revive it.
  advance(10.5);
  EXPECT_TRUE(names().empty());
  EXPECT_FALSE(persisted_->startNewSession());
  onMain([&] { reporter_->setReportingEnabled(true); });
  advance(30);
  EXPECT_TRUE(names().empty()); // that session start does not come back
}

TEST_F(VODASessionReporterTest, EngagementIsReportedPerScreenLeftAndTruncatedToMilliseconds) {
  onMain([&] {
    reporter_->setReportingEnabled(true);
    reporter_->setMinimumSessionInterval(1000); // no session start in the way
  });
  becomeActive();
  auto tasks = std::make_shared<VODAScreen>("Tareas", "TaskListViewController", 7);
  auto detail = std::make_shared<VODAScreen>(std::nullopt, "TaskReviewViewController", 8);
  clock_->advance(std::chrono::milliseconds(900));
  onMain([&] { reporter_->handleScreenDidChangeFromScreen(tasks, detail); });
  EXPECT_TRUE(names().empty()); // under a second: the clock keeps running
  clock_->advance(std::chrono::milliseconds(300));
  // The change at 900 ms logged nothing and did not restart the measurement, so this one reports
  // 900 + 300 = 1200 ms for the screen left.
  onMain([&] { reporter_->handleScreenDidChangeFromScreen(tasks, detail); });
  auto left = takeEvents();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "_e");
  EXPECT_EQ(left[0].number("_et"), 1200);
  EXPECT_EQ(left[0].text("_sn"), "Tareas");
  EXPECT_EQ(left[0].number("_si"), 7);
  EXPECT_EQ(left[0].parameters.front().first, "_et");

  // 2,999,600 microseconds are 2999.6 ms; truncation gives 2999 where rounding would give 3000.
  clock_->advance(std::chrono::microseconds(2'999'600));
  onMain([&] { reporter_->handleAppWillResignActiveWithScreen(detail); });
  auto resigned = takeEvents();
  ASSERT_EQ(resigned.size(), 1u);
  EXPECT_EQ(resigned[0].number("_et"), 2999);
  EXPECT_EQ(resigned[0].text("_sc"), "TaskReviewViewController");
  // A screen without a name leaves the key out. text() returns "" for a missing key as well, so
  // only has() can tell the two apart.
  EXPECT_FALSE(resigned[0].has("_sn"));
  // The engagement counted so far goes towards the pending session start.
  EXPECT_NEAR(persisted_->engagementTimeBeforeSessionStart(), 0.0, 1e-9);
}

TEST_F(VODASessionReporterTest, NegativeIntervalsAreStoredAsZeroAndZeroStartsAtOnce) {
  onMain([&] {
    reporter_->setReportingEnabled(true);
    reporter_->setMinimumSessionInterval(-5);
    reporter_->setTimeoutSessionInterval(-1);
  });
  EXPECT_EQ(reporter_->minimumSessionInterval(), 0.0);
  EXPECT_EQ(reporter_->timeoutSessionInterval(), 0.0);
  // Reading the codes empties the capture, so both messages are looked up in one saved list.
  auto all = codes();
  EXPECT_NE(std::find(all.begin(), all.end(), "33000"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "33001"), all.end());
  becomeActive();
  // With a minimum of zero the alarm is due at once, so advancing by nothing is enough to fire it.
  advance(0);
  EXPECT_EQ(names(), std::vector<std::string>{"_s"});
}

TEST_F(VODASessionReporterTest, TheEngagementTimerPostsItsNotificationThenReports) {
  int fired = 0;
  // The reporter was given no notification center of its own, so the test listens on the default
  // one.
  auto token = NotificationCenter::defaultCenter().addObserver(
      kVODASessionReporterEngagementTimerDidFire, nullptr, nullptr, [&](const Notification&) { ++fired; });
  onMain([&] {
    reporter_->setReportingEnabled(true);
    // Far beyond the 3600 s advanced below, so no session start mixes with the single "_e".
    reporter_->setMinimumSessionInterval(100000);
  });
  becomeActive();
  advance(3600);
  // The observer's lambda holds a reference to the local counter, so it is removed before the test
  // function returns.
  NotificationCenter::defaultCenter().removeObserver(token);
  EXPECT_EQ(fired, 1);
  auto events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "_e");
  EXPECT_EQ(events[0].number("_et"), 3600000);
  // Not active: nothing is reported and the checkpoint stays.
  active_ = false;
  // Saved before the direct call, to show that a refused report leaves the checkpoint alone and
  // the time since then is not lost.
  double checkpoint = persisted_->lastEngagementCheckpointClockTime();
  onMain([&] { reporter_->logUserEngagementEvent(); });
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(persisted_->lastEngagementCheckpointClockTime(), checkpoint);
}

} // namespace
} // namespace vod
