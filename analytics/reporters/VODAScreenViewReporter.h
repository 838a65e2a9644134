// VODAScreenViewReporter: follows which view controller the user is looking at, without any call
// from the app, and logs the screen-view event "_vs" (origin "auto") with the parameters of the
// new screen and of the screen left ("_pc", "_pi", "_pn") whenever the current screen changes.
//
// It keeps, per key window, a stack of the controllers that appeared (weakly held, newest last),
// fed by the UI kit's appearance observers (installHooks), picks the one on top, and gives each
// controller a VODAScreen whose instance id it keeps, so returning to a screen repeats its "_si".
// The app may name the current screen itself (setScreenName). It is also the system's answer to
// whether the app is active, and hands activation, resignation and screen changes on to the
// session and ad-exposure reporters. Framework classes whose name starts with "_" are never
// tracked; the root (oldest entry) is never removed on disappearance.
//
// Thread safety: isAppActive, screenParameters, getScreenName and setScreenName may be called from
// any thread (setScreenName checks its arguments on the caller's thread and reads the window on
// the main queue). The appearance and notification handlers run on the main queue. The screen
// state is kept under a lock that is never held while events are logged or other reporters told.
#pragma once

#include "analytics/model/VODAEvent.h"
#include "analytics/reporters/VODAScreen.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vod {

class NotificationCenter;
namespace uikit {
class ViewController;
class Window;
} // namespace uikit

class VODAScreenViewReporter {
 public:
  using EventLogger =
      std::function<void(const std::string& origin, const std::string& name, const VODAObjectParameters&)>;
  using ScreenPtr = std::shared_ptr<const VODAScreen>;
  // What the reporter is wired to; empty members get the process's own.
  struct Collaborators {
    EventLogger logEvent;                     // the interface's internal-event entry
    std::function<bool()> reportingEnabled;   // VODAIsScreenReportingEnabled
    std::function<void()> appDidBecomeActive; // the engine's session reporter, then ad exposure
    std::function<void(const ScreenPtr& screen)> appWillResignActive;
    std::function<void(const ScreenPtr& previous, const ScreenPtr& current)> screenDidChange;
    NotificationCenter* center = nullptr;   // the platform application's
    std::optional<int64_t> firstInstanceID; // a random start
  };

  // The process's reporter, made on first use on any thread.
  static std::shared_ptr<VODAScreenViewReporter> sharedInstance();
  // Follows every controller's appearance through the UI kit (once per process), unless screen
  // reporting is switched off in the Info.plist (36001); 36002 when installed.
  static void installHooks();

  VODAScreenViewReporter();
  explicit VODAScreenViewReporter(Collaborators collaborators);
  ~VODAScreenViewReporter();
  VODAScreenViewReporter(const VODAScreenViewReporter&) = delete;
  VODAScreenViewReporter& operator=(const VODAScreenViewReporter&) = delete;

  bool isAppActive() const { return isAppActive_.load(); }
  // The current screen's name and class (nullopt when none).
  void getScreenName(std::optional<std::string>* name, std::optional<std::string>* screenClass);
  // Names the screen of the newest controller of the key window's stack (see the file comment).
  void setScreenName(const std::optional<std::string>& name, const std::optional<std::string>& screenClass);
  // "_sc", "_si" and "_sn" of the current screen while reporting is on and the app active; else {}.
  VODAObjectParameters screenParameters();
  // The current screen (nullptr before the first).
  ScreenPtr currentScreen();

  // Main queue.
  void viewControllerDidAppear(uikit::ViewController& controller);
  void viewControllerDidDisappear(uikit::ViewController& controller);
  void setCurrentViewController(const std::shared_ptr<uikit::ViewController>& controller);
  void handleWindowDidResign();
  void handleApplicationDidBecomeActive();
  void handleApplicationWillResignActive();
  // Forgets every controller and screen, the current and the last reported one, as a new process
  // starts without any (test support: the shared reporter outlives a test). Main queue.
  void resetForTesting();

 private:
  struct Stack {
    std::weak_ptr<uikit::Window> window;
    std::vector<std::weak_ptr<uikit::ViewController>> entries;
  };
  Stack& keyWindowStack();
  static void compact(Stack& stack);
  std::shared_ptr<uikit::ViewController> topViewController(Stack& stack);
  static bool isTrackable(const uikit::ViewController& controller);
  std::shared_ptr<VODAScreen> screenOf(const uikit::ViewController& controller);
  void attachScreen(const std::shared_ptr<uikit::ViewController>& controller,
                    std::shared_ptr<VODAScreen> screen);
  void changeScreen(const ScreenPtr& previous, const ScreenPtr& current);
  void postScreenDidChange(const ScreenPtr& previous, const ScreenPtr& current);
  void logViewScreenEvent(const ScreenPtr& previous, const ScreenPtr& current);
  void setScreenNameOnMain(const std::optional<std::string>& name,
                           const std::optional<std::string>& screenClass);
  bool reportingEnabled() const;

  Collaborators collaborators_;
  std::atomic<bool> isAppActive_{false};
  std::vector<uint64_t> observerTokens_;

  std::mutex mutex_;
  std::weak_ptr<uikit::ViewController> currentViewController_; // guarded by mutex_
  ScreenPtr currentScreen_;                                    // guarded by mutex_
  ScreenPtr lastLoggedScreen_;                                 // guarded by mutex_
  int64_t nextInstanceID_ = 0;                                 // guarded by mutex_
  // Main queue only.
  std::map<const uikit::Window*, Stack> stacks_;
  std::map<const uikit::ViewController*,
           std::pair<std::weak_ptr<uikit::ViewController>, std::shared_ptr<VODAScreen>>>
      screens_;
};

} // namespace vod
