/*
 * Drives the ad exposure reporter under a fake clock and checks the events it logs and the message
 * codes it writes when it turns a call down. Events land in the list kept by ReporterTest, and
 * taking them empties it, so each check sees only what happened since the last one. A slice is
 * closed by an end call, a screen change or the engagement timer's notification, which the test
 * posts on a private center so that no other post can interfere.
 */
#include "analytics/reporters/VODAAdExposureReporter.h"

#include "analytics/reporters/VODASessionReporter.h"
#include "platform/threads/NotificationCenter.h"
#include "tests/analytics/reporters/ReporterTestSupport.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

using analyticstest::LoggedEvent;

class VODAAdExposureReporterTest : public analyticstest::ReporterTest {
 protected:
  void SetUp() override {
    ReporterTest::SetUp();
    VODAAdExposureReporter::Collaborators c;
    c.logEvent = eventLogger();
    // Asked at call time rather than copied, so a case can flip active_ after the reporter is
    // built.
    c.isAppActive = [this] { return active_.load(); };
    c.screenParameters = [] {
      return VODAObjectParameters{{"_sc", VODAObject("TaskListViewController")},
                                  {"_si", VODAObject(Value(int64_t{3}))}};
    };
    c.center = &center_;
    reporter_ = std::make_unique<VODAAdExposureReporter>(std::move(c));
  }
  void wait(int milliseconds) { clock_->advance(std::chrono::milliseconds(milliseconds)); }

  // Members are destroyed in reverse order, so reporter_, which was given this center's address
  // and a lambda that reads active_, goes first.
  NotificationCenter center_;
  std::atomic<bool> active_{true};
  std::unique_ptr<VODAAdExposureReporter> reporter_;
};

// One closed slice gives two events in a fixed order: first the unit's own, with its id, then the
// whole exposure, without one. With a single unit showing, both last 1500 ms.
TEST_F(VODAAdExposureReporterTest, AShowingOfASecondAndAHalfGivesUnitThenWholeExposure) {
  reporter_->beginAdUnitExposure("banner-1");
  wait(1500);
  reporter_->endAdUnitExposure("banner-1");
  auto events = takeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "_xu");
  EXPECT_EQ(events[0].origin, "am");
  EXPECT_EQ(events[0].text("_ai"), "banner-1");
  EXPECT_EQ(events[0].number("_xt"), 1500);
  EXPECT_EQ(events[0].text("_sc"), "TaskListViewController");
  EXPECT_EQ(events[1].name, "_xa");
  EXPECT_EQ(events[1].number("_xt"), 1500);
  EXPECT_FALSE(events[1].has("_ai"));
}

TEST_F(VODAAdExposureReporterTest, ShortNestedInactiveAndDisabledSlicesLogNothing) {
  struct Case {
    const char* what;
    int begins;
    int milliseconds;
    bool active;
    bool enabled;
  };
  const Case cases[] = {
      {"0.8 s", 1, 800, true, true},
      {"nested: one end leaves it showing", 2, 1500, true, true},
      {"inactive", 1, 1500, false, true},
      {"reporting off", 1, 1500, true, false},
  };
  // The rows share one reporter, so each must leave "unit" fully closed, or the next row would
  // start out nested.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    active_ = c.active;
    reporter_->setReportingEnabled(c.enabled);
    for (int i = 0; i < c.begins; ++i) reporter_->beginAdUnitExposure("unit");
    wait(c.milliseconds);
    reporter_->endAdUnitExposure("unit");
    EXPECT_TRUE(takeEvents().empty());
    // Ends the begins still open: one more call for the nested row, none for the rows with a
    // single begin.
    for (int i = 1; i < c.begins; ++i) reporter_->endAdUnitExposure("unit");
    // In the nested row that last end may close a slice long enough to log, so the list is emptied
    // before the next row.
    takeEvents();
    // The unit is forgotten either way.
    reporter_->endAdUnitExposure("unit");
    EXPECT_TRUE(logged("1004"));
  }
}

TEST_F(VODAAdExposureReporterTest, AScreenChangeSplitsTheSliceWithTheScreenLeft) {
  reporter_->beginAdUnitExposure("banner-1");
  wait(3000);
  auto left = std::make_shared<VODAScreen>("Inicio", "HomeViewController", 41);
  reporter_->handleScreenDidChangeFromScreen(left, nullptr);
  auto split = takeEvents();
  ASSERT_EQ(split.size(), 2u);
  for (const LoggedEvent& event : split) {
    EXPECT_EQ(event.number("_xt"), 3000);
    EXPECT_EQ(event.text("_sc"), "HomeViewController");
    EXPECT_EQ(event.number("_si"), 41);
    EXPECT_EQ(event.text("_sn"), "Inicio");
  }
  // The split restarted the unit's clock, so the end reports 1200 ms and not 3000 + 1200 = 4200.
  wait(1200);
  reporter_->endAdUnitExposure("banner-1");
  auto rest = takeEvents();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].number("_xt"), 1200);
  // Time away is not counted: activation restarts the clocks.
  reporter_->beginAdUnitExposure("banner-2");
  // These 5000 ms come before the activation and must not be counted; otherwise the timer would
  // report about 6100.
  wait(5000);
  reporter_->handleAppDidBecomeActive();
  wait(1100);
  // The notification closes the slice of a unit that is still showing; no end call is made for
  // banner-2.
  center_.post(kVODASessionReporterEngagementTimerDidFire);
  auto timer = takeEvents();
  ASSERT_EQ(timer.size(), 2u);
  EXPECT_NEAR(timer[0].number("_xt"), 1100, 1); // truncated: 1099 when the clocks fall just short
}

TEST_F(VODAAdExposureReporterTest, TheHundredAndFirstUnitIsRefused) {
  for (int i = 0; i < 100; ++i) reporter_->beginAdUnitExposure("unit-" + std::to_string(i));
  // Drops whatever the hundred accepted begins logged, so that the code found next comes from the
  // refused one.
  codes();
  reporter_->beginAdUnitExposure("unit-100");
  EXPECT_TRUE(logged("1002"));
  reporter_->endAdUnitExposure("unit-100");
  EXPECT_TRUE(logged("1004"));
  reporter_->beginAdUnitExposure("");
  reporter_->endAdUnitExposure("");
  // Compares the full list: an empty id gives one code for the begin and another for the end, and
  // nothing else is logged.
  auto all = codes();
  EXPECT_EQ(all, (std::vector<std::string>{"1000", "1003"}));
}

} // namespace
} // namespace vod
