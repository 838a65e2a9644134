// applicationMain: the program's hand-over to the UI (the entry point calls it and returns its
// result).
//
// It records the launch arguments, makes the application delegate registered under `delegateName`,
// and then, on the main run loop: launches (the delegate's applicationDidFinishLaunchingWithOptions),
// shows the initial scene of the storyboard "Main" in a new key window unless the delegate set a
// window with a root already, makes the app active, and runs the main run loop (through the
// MainLoopRunner, see below) until requestTermination() is called; termination tells the delegate
// (applicationWillTerminate), stops the loop and returns 0 (or the runner's exit code). An unknown delegate
// name raises vod::Exception (NSInvalidArgumentException) naming it, before anything runs.
//
// The delegate and the life-cycle events go through ApplicationLifecycle. The built-in one puts the
// platform application (vod::Application) in the inactive state for the launch and makes it active
// after; from then on each state change of the platform application (will resign active, did enter
// background, will enter foreground, did become active) calls the delegate's method on the main
// queue, until termination. setLifecycle replaces it (tests).
//
// Thread safety: applicationMain runs on the process's first thread, which then pumps the main run
// loop; everything else here runs on the main queue.
#pragma once

#include "platform/application/Application.h"
#include "platform/text/Value.h"
#include "platform/uikit/ViewController.h"

#include <functional>
#include <memory>
#include <string>

namespace vod::uikit {

class Application;

// What the app's delegate answers. The defaults do nothing (launch returns true). It is also the
// platform application's delegate (vod::ApplicationDelegate: push tokens, remote notifications,
// opened URLs): the built-in lifecycle sets it on vod::Application::shared() too.
class ApplicationDelegate : public vod::ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual bool applicationDidFinishLaunchingWithOptions(Application& application, const Dictionary& options) {
    return true;
  }
  virtual void applicationWillResignActive(Application& application) {}
  virtual void applicationDidEnterBackground(Application& application) {}
  virtual void applicationWillEnterForeground(Application& application) {}
  virtual void applicationDidBecomeActive(Application& application) {}
  virtual void applicationWillTerminate(Application& application) {}

  // The main window, set by the delegate or by applicationMain.
  std::shared_ptr<Window> window() const { return window_; }
  void setWindow(std::shared_ptr<Window> window) { window_ = std::move(window); }

 private:
  std::shared_ptr<Window> window_;
};

// Registers a delegate factory under a name ("Tavorin_Quilo.AppDelegate"). Any thread.
void registerApplicationDelegate(const std::string& name,
                                 std::function<std::shared_ptr<ApplicationDelegate>()> factory);

// The seam between applicationMain and the application object that owns the delegate and the
// life-cycle state. REQUIRES: main queue for every call.
class ApplicationLifecycle {
 public:
  virtual ~ApplicationLifecycle() = default;
  virtual void setDelegate(std::shared_ptr<ApplicationDelegate> delegate) = 0;
  virtual std::shared_ptr<ApplicationDelegate> delegate() const = 0;
  // Launch: returns the delegate's answer.
  virtual bool finishLaunching(const Dictionary& options) = 0;
  virtual void becomeActive() = 0;
  virtual void willTerminate() = 0;
};

ApplicationLifecycle& lifecycle();
// Replaces the lifecycle (nullptr: back to the built-in one). Call before applicationMain.
void setLifecycle(std::unique_ptr<ApplicationLifecycle> lifecycle);

int applicationMain(int argc, const char* const* argv, const std::string& delegateName);
// Ends applicationMain's loop after the delegate's applicationWillTerminate. Any thread.
void requestTermination();

// How applicationMain runs the main run loop once the launch is queued on it. The default runs
// RunLoop::main() on the calling thread. A window toolkit whose own event loop drives the main run
// loop (app/qt) installs its own, before applicationMain: `run` runs that event loop and returns its
// exit code, `stop` (called on the main queue by termination) ends it. When its loop ends by itself
// (the person closed the window), the runner calls terminateApplication() first, on the main queue.
struct MainLoopRunner {
  std::function<int()> run;
  std::function<void()> stop;
};
// An empty runner returns to the default. Call before applicationMain.
void setMainLoopRunner(MainLoopRunner runner);
// Tells the delegate (applicationWillTerminate) once per applicationMain and stops the main loop.
// Main queue. requestTermination() queues it.
void terminateApplication();

} // namespace vod::uikit
