#include "app/qt/QtWindow.h"

#include "app/qt/HostWindow.h"
#include "platform/application/TerminationSignals.h"
#include "platform/uikit/ApplicationMain.h"

#include <QApplication>
#include <QEvent>
#include <QMetaObject>
#include <QSocketNotifier>
#include <optional>

namespace vod::qtui {
namespace {

// True while the event loop is ending by itself: termination then has nothing left to stop.
bool gQuitting = false;

// Watches SIGINT and SIGTERM while it lives and terminates the app when one arrives.
class SignalWatch {
 public:
  SignalWatch() {
    if (!signals_.ok()) return;
    notifier_.emplace(signals_.readFd(), QSocketNotifier::Read);
    QObject::connect(&*notifier_, &QSocketNotifier::activated, [this] {
      signals_.drain();
      uikit::terminateApplication();
    });
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  TerminationSignals signals_; // outlives the notifier
  std::optional<QSocketNotifier> notifier_;
};

// Takes every request to quit the application (the last window closed, the platform's or the
// session's quit, QCoreApplication::quit) as a termination of the app. Qt would first ask each
// window to close and drop the quit if one refuses, as an alert does whose actions a person must
// choose from; the app must end all the same.
class QuitAsTermination : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != qApp || event->type() != QEvent::Quit) return QObject::eventFilter(watched, event);
    event->accept();
    uikit::terminateApplication();
    return true;
  }
};

} // namespace

int runQtWindow(int argc, char** argv, const std::function<void()>& launch) {
  std::optional<QApplication> own;
  if (!QCoreApplication::instance()) own.emplace(argc, argv);
  installQtTranslation(); // Qt's own dialogs speak Spanish, as the window does, where installed
  MainLoopBridge bridge;  // from here this thread runs the main queue
  HostWindow host(bridge);
  if (launch) launch();
  host.sync(true);
  host.show();
  return QCoreApplication::exec();
}

void requestQuit() {
  // exit, not quit: no window can refuse it.
  QMetaObject::invokeMethod(
      qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

void useQtMainLoop(int& argc, char** argv) {
  uikit::MainLoopRunner runner;
  runner.run = [&argc, argv] {
    std::optional<QApplication> own;
    if (!QCoreApplication::instance()) own.emplace(argc, argv);
    SignalWatch signalWatch;
    QuitAsTermination quitFilter;
    qApp->installEventFilter(&quitFilter);
    // However the event loop ends, the delegate hears of it while the main queue runs.
    QMetaObject::Connection quitting = QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] {
      gQuitting = true;
      uikit::terminateApplication();
      gQuitting = false;
    });
    int code = runQtWindow(argc, argv, nullptr);
    QObject::disconnect(quitting);
    qApp->removeEventFilter(&quitFilter);
    return code;
  };
  runner.stop = [] {
    if (!gQuitting) requestQuit();
  };
  uikit::setMainLoopRunner(std::move(runner));
}

} // namespace vod::qtui
