/*
 * Shows real view controllers through a test driver and checks which screen views the reporter
 * logs for them. An appearance observer forwards each appearance and disappearance to the
 * reporter, while a test-owned Application supplies the active state that decides whether a screen
 * is reported at once or held until activation. Cases push, pop, present or name screens on the
 * main queue, then read the "_vs" events, which empties the event list. The fixture activates the
 * application last, once the reporter and the observer are both in place.
 */
#include "analytics/reporters/VODAScreenViewReporter.h"

#include "platform/application/Application.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/uikit/Application.h"
#include "platform/uikit/Containers.h"
#include "tests/analytics/reporters/ReporterTestSupport.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

using analyticstest::LoggedEvent;
using uikit::testing::onMain;

class ScreenA : public uikit::ViewController {};
class ScreenB : public uikit::ViewController {};
class ScreenC : public uikit::ViewController {};
// A kit-private class, as the platform's own overlays are named.
class _systemOverlay : public uikit::ViewController {
 public:
  // Makes this class answer as one of the kit's own although it is declared here; the overlay case
  // depends on that.
  bool isFrameworkClass() const override { return true; }
};
// 101 characters.
class ScreenWithAVeryLongClassNameThatGoesOnAndOnPastTheLimitOfOneHundredCharactersForScreenClassesXYZ12345
    : public uikit::ViewController {};
// sizeof counts the terminating null, so 102 means 101 characters, one past the limit of 100. The
// literal repeats the class name by hand, so the two have to be changed together.
static_assert(sizeof("ScreenWithAVeryLongClassNameThatGoesOnAndOnPastTheLimitOfOneHundredCharactersForScreenC"
                     "lassesXYZ12345") == 102);

class VODAScreenViewReporterTest : public analyticstest::ReporterTest {
 protected:
  void SetUp() override {
    ReporterTest::SetUp();
    application_ = std::make_shared<Application>(NotificationCenter::defaultCenter());
    application_->setApplicationState(Application::State::kInactive);
    // The shared application is replaced before the reporter is made, so that the reporter and the
    // kit work with the instance whose state the cases control.
    Application::setSharedForTesting(application_);
    driver_ = std::make_unique<uikit::testing::Driver>();
    VODAScreenViewReporter::Collaborators c;
    c.logEvent = eventLogger();
    c.reportingEnabled = [this] { return reportingEnabled_.load(); };
    // Either side may be null, for instance when there was no screen before; an empty class name
    // stands for that in changes_.
    c.screenDidChange = [this](const auto& previous, const auto& current) {
      changes_.emplace_back(previous ? previous->className : "", current ? current->className : "");
    };
    // The cases compare instance ids only with each other, so none of them depends on this
    // starting value.
    c.firstInstanceID = 500;
    reporter_ = std::make_shared<VODAScreenViewReporter>(std::move(c));
    observer_ = uikit::addAppearanceObserver([this](uikit::ViewController& controller, bool appeared) {
      if (appeared)
        reporter_->viewControllerDidAppear(controller);
      else
        reporter_->viewControllerDidDisappear(controller);
    });
    setActive(true);
  }
  void TearDown() override {
    // The observer's lambda uses reporter_, so it is removed before reporter_ is reset. The shared
    // application is cleared only after the driver and the reporter are gone.
    uikit::removeAppearanceObserver(observer_);
    driver_.reset();
    reporter_.reset();
    Application::setSharedForTesting(nullptr);
    ReporterTest::TearDown();
  }
  void setActive(bool active) {
    onMain([&] {
      application_->setApplicationState(active ? Application::State::kActive : Application::State::kInactive);
    });
  }
  // A navigation controller with `root` shown as the window's root.
  std::shared_ptr<uikit::NavigationController> showInNavigation(std::shared_ptr<uikit::ViewController> root) {
    auto navigation = onMain([&] { return uikit::NavigationController::withRoot(root); });
    driver_->setRoot(navigation);
    return navigation;
  }
  // Keeps the "_vs" events and discards the others; the call empties the list, so a second call
  // returns only newer screen views.
  std::vector<LoggedEvent> screenViews() {
    std::vector<LoggedEvent> out;
    for (auto& event : takeEvents())
      if (event.name == "_vs") out.push_back(event);
    return out;
  }

  std::shared_ptr<Application> application_;
  std::unique_ptr<uikit::testing::Driver> driver_;
  std::shared_ptr<VODAScreenViewReporter> reporter_;
  uint64_t observer_ = 0;
  std::atomic<bool> reportingEnabled_{true};
  std::vector<std::pair<std::string, std::string>> changes_;
};

TEST_F(VODAScreenViewReporterTest, PushingAThenBLogsBWithAAsThePreviousScreen) {
  auto a = std::make_shared<ScreenA>();
  auto navigation = showInNavigation(a);
  onMain([&] { reporter_->setScreenName("Inicio", std::nullopt); });
  auto first = screenViews();
  ASSERT_EQ(first.size(), 2u); // the default screen of A, then the one the app named
  EXPECT_EQ(first[0].text("_sc"), "ScreenA");
  EXPECT_FALSE(first[0].has("_pc"));
  EXPECT_EQ(first[1].text("_sn"), "Inicio");
  EXPECT_EQ(first[1].origin, "auto");
  // Taken from the second event, which names the screen already showing; the pushes below are
  // measured against this id.
  int64_t aID = first[1].number("_si");

  onMain([&] { navigation->pushViewController(std::make_shared<ScreenB>(), false); });
  auto second = screenViews();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].text("_sc"), "ScreenB");
  // A controller seen for the first time gets the next id, so B's is one above A's.
  EXPECT_EQ(second[0].number("_si"), aID + 1);
  // The previous-screen parameters carry the class, the instance id and the name that the app gave
  // to A, not just the default screen logged first.
  EXPECT_EQ(second[0].text("_pc"), "ScreenA");
  EXPECT_EQ(second[0].number("_pi"), aID);
  EXPECT_EQ(second[0].text("_pn"), "Inicio");
  EXPECT_EQ(changes_.back(), std::make_pair(std::string("ScreenA"), std::string("ScreenB")));

  // Back to A: its screen, and its instance id, again.
  onMain([&] { navigation->popViewControllerAnimated(false); });
  auto third = screenViews();
  ASSERT_EQ(third.size(), 1u);
  // Returning to A brings its old id back instead of handing out aID + 2: the id stays with the
  // screen for as long as it is in the stack.
  EXPECT_EQ(third[0].number("_si"), aID);
  EXPECT_EQ(third[0].text("_pc"), "ScreenB");
}

TEST_F(VODAScreenViewReporterTest, AFrameworkOverlayIsNeverTrackedAndTheRootStays) {
  auto a = std::make_shared<ScreenA>();
  driver_->setRoot(a);
  ASSERT_EQ(screenViews().size(), 1u);
  auto overlay = std::make_shared<_systemOverlay>();
  onMain([&] { a->presentViewController(overlay, false, nullptr); });
  EXPECT_TRUE(screenViews().empty());
  // A, the root, left the screen but not the stack, and the overlay never entered it: naming the
  // screen names A.
  onMain([&] { reporter_->setScreenName("Detalle", std::nullopt); });
  std::optional<std::string> name, screenClass;
  reporter_->getScreenName(&name, &screenClass);
  EXPECT_EQ(name, "Detalle");
  EXPECT_EQ(screenClass, "ScreenA");
  // Naming the screen logs one view. Taking it here also empties the list, so the check after the
  // dismissal sees only what the dismissal caused.
  ASSERT_EQ(screenViews().size(), 1u);
  // Back on A: it is the current screen already.
  onMain([&] { a->dismissViewControllerAnimated(false, nullptr); });
  EXPECT_TRUE(screenViews().empty());
}

TEST_F(VODAScreenViewReporterTest, ScreensReachedWhileInactiveGiveOneScreenViewAtActivation) {
  auto navigation = showInNavigation(std::make_shared<ScreenA>());
  auto first = screenViews();
  ASSERT_EQ(first.size(), 1u);
  setActive(false);
  // Both pushes happen while inactive, so B is passed over without ever being reported.
  onMain([&] {
    navigation->pushViewController(std::make_shared<ScreenB>(), false);
    navigation->pushViewController(std::make_shared<ScreenC>(), false);
  });
  EXPECT_TRUE(screenViews().empty());
  EXPECT_TRUE(logged("31013"));
  // While a screen is waiting for activation there is no current screen to describe, so the
  // parameters are empty rather than those of A.
  EXPECT_TRUE(reporter_->screenParameters().empty());
  setActive(true);
  auto caughtUp = screenViews();
  // One event for the two pushes: only the screen on top at activation counts.
  ASSERT_EQ(caughtUp.size(), 1u);
  EXPECT_EQ(caughtUp[0].text("_sc"), "ScreenC");
  EXPECT_EQ(caughtUp[0].text("_pc"), "ScreenA"); // the last screen reported
  EXPECT_EQ(caughtUp[0].number("_pi"), first[0].number("_si"));
  auto parameters = reporter_->screenParameters();
  // No name was set for C, and two entries come back, with the class first.
  ASSERT_EQ(parameters.size(), 2u);
  EXPECT_EQ(parameters[0].first, "_sc");
}

TEST_F(VODAScreenViewReporterTest, LongClassNamesAreTrimmedByDefaultAndRefusedWhenNamed) {
  showInNavigation(
      std::make_shared<
          ScreenWithAVeryLongClassNameThatGoesOnAndOnPastTheLimitOfOneHundredCharactersForScreenClassesXYZ12345>());
  auto views = screenViews();
  ASSERT_EQ(views.size(), 1u);
  // The 101-character class name of a default screen is cut to 100 and the view is still logged,
  // with a message.
  EXPECT_EQ(views[0].text("_sc").size(), 100u);
  EXPECT_TRUE(logged("31007"));
  // A class name passed in by the app gets no such trimming: at 101 characters the whole call is
  // refused and no view is logged.
  onMain([&] { reporter_->setScreenName("Nombre", std::string(101, 'x')); });
  EXPECT_TRUE(screenViews().empty());
  EXPECT_TRUE(logged("31002"));
}

TEST_F(VODAScreenViewReporterTest, NamingCallsAreCheckedAgainstTheSwitchTheStackAndDuplicates) {
  struct Case {
    const char* what;
    bool enabled;
    bool showFirst;
    int calls;
    size_t screenViews;
    const char* code;
  };
  // The order matters, as the rows share one reporter: "nothing appeared yet" holds only while no
  // earlier row has shown a screen.
  const Case cases[] = {
      {"nothing appeared yet", true, false, 1, 0, "31003"},
      {"switch off", false, true, 1, 0, "31000"},
      {"the same name twice", true, true, 2, 1, "31004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.showFirst) showInNavigation(std::make_shared<ScreenA>());
    // Showing ScreenA logs its default view; that view and its messages are dropped so that the
    // row counts only the naming calls.
    takeEvents();
    codes();
    // Set after the screen is shown, so the switch affects the naming calls alone. It is turned on
    // again at the end of the row, since the next row shows its screen with it on.
    reportingEnabled_ = c.enabled;
    // In the last row the first call logs a view and the second, with the same name and class,
    // logs only the duplicate message: two calls, one view.
    for (int i = 0; i < c.calls; ++i) onMain([&] { reporter_->setScreenName("Tareas", "TaskList"); });
    EXPECT_EQ(screenViews().size(), c.screenViews);
    EXPECT_TRUE(logged(c.code));
    reportingEnabled_ = true;
  }
}

} // namespace
} // namespace vod
