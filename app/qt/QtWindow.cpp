#include "app/qt/QtWindow.h"

#include "app/qt/HostWindow.h"
#include "platform/uikit/ApplicationMain.h"

#include <QApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace vod::qtui {
namespace {

// SIGINT and SIGTERM reach the main queue through a pipe: the handler only writes a byte.
int gSignalPipe[2] = {-1, -1};
// True while the event loop is ending by itself: termination then has nothing left to stop.
bool gQuitting = false;

void onSignal(int) {
  char byte = 1;
  [[maybe_unused]] ssize_t written = ::write(gSignalPipe[1], &byte, 1);
}

// Watches the signal pipe while it lives and terminates the app when a signal arrives.
class SignalWatch {
 public:
  SignalWatch() {
    if (gSignalPipe[0] < 0 && ::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    notifier_.emplace(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&*notifier_, &QSocketNotifier::activated, [] {
      char drain[16];
      while (::read(gSignalPipe[0], drain, sizeof drain) > 0) {
      }
      uikit::terminateApplication();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &oldInt_);
    ::sigaction(SIGTERM, &action, &oldTerm_);
  }
  ~SignalWatch() {
    if (!notifier_) return;
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  std::optional<QSocketNotifier> notifier_;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

} // namespace

int runQtWindow(int argc, char** argv, const std::function<void()>& launch) {
  std::optional<QApplication> own;
  if (!QCoreApplication::instance()) own.emplace(argc, argv);
  MainLoopBridge bridge; // from here this thread runs the main queue
  HostWindow host(bridge);
  if (launch) launch();
  host.sync(true);
  host.show();
  return QCoreApplication::exec();
}

void requestQuit() {
  QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

void useQtMainLoop(int& argc, char** argv) {
  uikit::MainLoopRunner runner;
  runner.run = [&argc, argv] {
    std::optional<QApplication> own;
    if (!QCoreApplication::instance()) own.emplace(argc, argv);
    SignalWatch signalWatch;
    // Closing the window ends the event loop: the delegate hears of it while the main queue runs.
    QMetaObject::Connection quitting = QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] {
      gQuitting = true;
      uikit::terminateApplication();
      gQuitting = false;
    });
    int code = runQtWindow(argc, argv, nullptr);
    QObject::disconnect(quitting);
    return code;
  };
  runner.stop = [] {
    if (!gQuitting) requestQuit();
  };
  uikit::setMainLoopRunner(std::move(runner));
}

} // namespace vod::qtui
