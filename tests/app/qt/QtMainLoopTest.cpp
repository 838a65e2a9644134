// applicationMain with its main loop inside Qt's (what tavorin-quilo does): the launch runs in the
// first turn and shows the key window, and closing the window as a person does ends the app, the
// delegate hearing of it once; so do a termination signal and a quit of the application, whatever
// the window shows (an alert that only a person's choice closes, the busy overlay).
#include "app/qt/HostWindow.h"
#include "app/qt/QtWindow.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/uikit/Alert.h"
#include "platform/uikit/Application.h"
#include "platform/uikit/ApplicationMain.h"
#include "tests/app/qt/QtTestSupport.h"

#include <QApplication>
#include <QTimer>
#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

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

// What the window shows when the app is asked to end.
enum class Shown { kAlertWithoutCancel, kBusyOverlay };
// How it is asked.
enum class Ending { kSigterm, kSigint, kWindowClosed, kApplicationQuit };

// Launches into a plain screen that then shows `shown`.
class ShowingDelegate : public CountingDelegate {
 public:
  explicit ShowingDelegate(Shown shown) : shown_(shown) {}
  bool applicationDidFinishLaunchingWithOptions(uikit::Application& application,
                                                const Dictionary& options) override {
    auto window = std::make_shared<uikit::Window>();
    window->setRootViewController(std::make_shared<uikit::ViewController>());
    setWindow(window);
    return CountingDelegate::applicationDidFinishLaunchingWithOptions(application, options);
  }
  void applicationDidBecomeActive(uikit::Application& application) override {
    if (shown_ == Shown::kBusyOverlay) {
      application.beginIgnoringInteractionEvents();
      return;
    }
    // As most of the app's alerts: one default-style "Cerrar", so Escape does not close it.
    auto alert = uikit::AlertController::alertControllerWithTitle(
        "Login Error", "Usuario o contraseña incorrectos", uikit::AlertController::Style::Alert);
    alert->addAction(uikit::AlertAction::actionWithTitle("Cerrar", uikit::AlertAction::Style::Default));
    window()->rootViewController()->presentViewController(alert, false, nullptr);
  }

 private:
  Shown shown_;
};

HostWindow* shownHost() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* host = dynamic_cast<HostWindow*>(widget); host && host->isVisible()) return host;
  return nullptr;
}

// The run of applicationMain under way; a check left from an earlier one stops.
int gRun = 0;

// Once `shown` is on screen, ends the app the way `ending` says.
void endWhenShown(Shown shown, Ending ending, int run) {
  DispatchQueue::main()->after(std::chrono::milliseconds(10), [shown, ending, run] {
    if (run != gRun) return;
    HostWindow* host = shownHost();
    bool ready = host && (shown == Shown::kBusyOverlay
                              ? uikit::Application::sharedApplication().isIgnoringInteractionEvents()
                              : host->alertDialog() && host->alertDialog()->isVisible());
    if (!ready) {
      endWhenShown(shown, ending, run);
      return;
    }
    switch (ending) {
    case Ending::kSigterm:
      ::kill(::getpid(), SIGTERM);
      break;
    case Ending::kSigint:
      ::kill(::getpid(), SIGINT);
      break;
    case Ending::kWindowClosed: // the window's close button
      host->close();
      break;
    case Ending::kApplicationQuit: // as the session or the platform asks
      QCoreApplication::quit();
      break;
    }
  });
}

TEST(QtMainLoopTest, SignalsAndQuittingEndTheAppWhateverItShows) {
  qtApplication();
  static int argc = 1;
  static char name[] = "app_qt_tests";
  static char* argv[] = {name, nullptr};
  constexpr int kStillRunning = 99;
  const char* const shownNames[] = {"an alert without a cancel action", "the busy overlay"};
  const char* const endingNames[] = {"SIGTERM", "SIGINT", "closing the window", "quitting the application"};
  for (Shown shown : {Shown::kAlertWithoutCancel, Shown::kBusyOverlay}) {
    for (Ending ending :
         {Ending::kSigterm, Ending::kSigint, Ending::kWindowClosed, Ending::kApplicationQuit}) {
      SCOPED_TRACE(std::string(endingNames[static_cast<int>(ending)]) + " under " +
                   shownNames[static_cast<int>(shown)]);
      auto delegate = std::make_shared<ShowingDelegate>(shown);
      uikit::registerApplicationDelegate("QtLoop.ShowingDelegate", [delegate] { return delegate; });
      useQtMainLoop(argc, argv);
      endWhenShown(shown, ending, ++gRun);
      // A guard against a hang: an app that is still running long after it was asked to end is
      // ended the one way nothing can refuse, with a status of its own.
      QTimer guard;
      guard.setSingleShot(true);
      QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(kStillRunning); });
      guard.start(std::chrono::seconds(30));
      EXPECT_EQ(uikit::applicationMain(argc, argv, "QtLoop.ShowingDelegate"), 0);
      uikit::setMainLoopRunner({});
      EXPECT_EQ(delegate->launched, 1);
      EXPECT_EQ(delegate->terminated, 1);
      uikit::testing::onMain([] { uikit::Application::sharedApplication().reset(); });
    }
  }
}

} // namespace
} // namespace vod::qtui
