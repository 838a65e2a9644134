// applicationMain with its main loop inside Qt's (what tavorin-quilo does): the launch runs in the
// first turn and shows the key window, and closing the window as a person does ends the app, the
// delegate hearing of it once.
#include "app/qt/QtWindow.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/uikit/Application.h"
#include "platform/uikit/ApplicationMain.h"
#include "tests/app/qt/QtTestSupport.h"

#include <QApplication>
#include <gtest/gtest.h>

namespace vod::qtui {
namespace {

class CountingDelegate : public uikit::ApplicationDelegate {
 public:
  bool applicationDidFinishLaunchingWithOptions(uikit::Application&, const Dictionary&) override {
    ++launched;
    return true;
  }
  void applicationWillTerminate(uikit::Application&) override { ++terminated; }
  int launched = 0;
  int terminated = 0;
};

// Closes every window once the app has launched and its window is shown.
void closeWhenShown(const std::shared_ptr<CountingDelegate>& delegate) {
  DispatchQueue::main()->after(std::chrono::milliseconds(10), [delegate] {
    bool shown = false;
    for (QWidget* widget : QApplication::topLevelWidgets()) shown = shown || widget->isVisible();
    if (delegate->launched == 1 && uikit::Application::sharedApplication().keyWindow() && shown) {
      QApplication::closeAllWindows();
      return;
    }
    closeWhenShown(delegate);
  });
}

TEST(QtMainLoopTest, ApplicationMainRunsInsideQtAndClosingTheWindowTerminatesOnce) {
  qtApplication();
  auto delegate = std::make_shared<CountingDelegate>();
  uikit::registerApplicationDelegate("QtLoop.AppDelegate", [delegate] { return delegate; });
  static int argc = 1;
  static char name[] = "app_qt_tests";
  static char* argv[] = {name, nullptr};
  useQtMainLoop(argc, argv);
  closeWhenShown(delegate);
  EXPECT_EQ(uikit::applicationMain(argc, argv, "QtLoop.AppDelegate"), 0);
  uikit::setMainLoopRunner({});
  EXPECT_EQ(delegate->launched, 1);
  EXPECT_EQ(delegate->terminated, 1);
  uikit::testing::onMain([] { uikit::Application::sharedApplication().reset(); });
}

} // namespace
} // namespace vod::qtui
