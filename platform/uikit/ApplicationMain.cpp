/*
 * Starts and ends the UI program around the main run loop. applicationMain() looks up a delegate
 * factory, queues the launch as a task, then blocks in the loop or an installed runner until
 * terminateApplication() stops it. The launch task sets the delegate, finishes launching, shows
 * the first scene and activates, in that order. Mutexes guard the factory map and the runner; the
 * lifecycle slot and gTerminated have none and rely on staying on the main queue.
 */
#include "platform/uikit/ApplicationMain.h"

#include "platform/application/Application.h"
#include "platform/stores/ProcessInfo.h"
#include "platform/text/Error.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/RunLoop.h"
#include "platform/uikit/Application.h"
#include "platform/uikit/Storyboard.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace vod::uikit {
namespace {

std::mutex gFactoriesMutex;
// Created on first use and never destroyed, so a registration from another file's static
// initializer works whatever the initialization order.
std::map<std::string, std::function<std::shared_ptr<ApplicationDelegate>()>>& factories() {
  static auto* map = new std::map<std::string, std::function<std::shared_ptr<ApplicationDelegate>()>>;
  return *map;
}

// The built-in lifecycle: the platform application object (vod::Application) owns the life-cycle
// state. Launch happens inactive; becoming active and every later state change the platform
// application posts (to the background and back) reach the delegate on the main queue.
class DelegateLifecycle : public ApplicationLifecycle {
 public:
  ~DelegateLifecycle() override { stopObserving(); }

  // Call before finishLaunching(): the observers added there capture the delegate set at that
  // time.
  void setDelegate(std::shared_ptr<ApplicationDelegate> delegate) override {
    vod::Application::shared()->setDelegate(delegate);
    delegate_ = std::move(delegate);
  }
  std::shared_ptr<ApplicationDelegate> delegate() const override { return delegate_; }
  bool finishLaunching(const Dictionary& options) override {
    // A repeated launch must drop the earlier observers, or the delegate would hear each event
    // twice. This comes before application_ is reassigned because the tokens belong to the old
    // application's notification center.
    stopObserving();
    application_ = vod::Application::shared();
    application_->setApplicationState(vod::Application::State::kInactive);
    bool launched = !delegate_ || delegate_->applicationDidFinishLaunchingWithOptions(
                                      Application::sharedApplication(), options);
    application_->notificationCenter().post(kApplicationDidFinishLaunchingNotification, application_.get(),
                                            options);
    // Observing starts only now, so the switch to inactive and other state changes made during the
    // launch are not forwarded to the delegate.
    startObserving();
    return launched;
  }
  void becomeActive() override {
    if (!application_) application_ = vod::Application::shared();
    // The launch left the state inactive, so finding it active means something activated it since.
    // The delegate is then told directly, without a state change.
    if (application_->applicationState() == vod::Application::State::kActive) {
      if (delegate_) delegate_->applicationDidBecomeActive(Application::sharedApplication());
      return;
    }
    application_->setApplicationState(vod::Application::State::kActive); // observed below
  }
  void willTerminate() override {
    stopObserving();
    if (delegate_) delegate_->applicationWillTerminate(Application::sharedApplication());
  }

 private:
  void startObserving() {
    using Step = void (ApplicationDelegate::*)(Application&);
    const std::pair<const char*, Step> steps[] = {
        {kApplicationWillResignActiveNotification, &ApplicationDelegate::applicationWillResignActive},
        {kApplicationDidEnterBackgroundNotification, &ApplicationDelegate::applicationDidEnterBackground},
        {kApplicationWillEnterForegroundNotification, &ApplicationDelegate::applicationWillEnterForeground},
        {kApplicationDidBecomeActiveNotification, &ApplicationDelegate::applicationDidBecomeActive},
    };
    for (const auto& [name, step] : steps) {
      // The notification center keeps the callback, so a weak reference stops it from extending
      // the delegate's life; events after the delegate is gone are skipped. The member pointers
      // name virtual methods, so the call reaches the delegate's override.
      std::weak_ptr<ApplicationDelegate> weakDelegate = delegate_;
      tokens_.push_back(application_->notificationCenter().addObserver(
          name, application_.get(), DispatchQueue::main(), [weakDelegate, step = step](const Notification&) {
            if (auto delegate = weakDelegate.lock()) ((*delegate).*step)(Application::sharedApplication());
          }));
    }
  }
  void stopObserving() {
    if (application_) {
      for (NotificationCenter::Token token : tokens_)
        application_->notificationCenter().removeObserver(token);
    }
    tokens_.clear();
  }

  std::shared_ptr<ApplicationDelegate> delegate_;
  std::shared_ptr<vod::Application> application_;
  std::vector<NotificationCenter::Token> tokens_;
};

// Never destroyed, so the built-in lifecycle's destructor, which calls into the notification
// center, does not run during static destruction at exit.
std::unique_ptr<ApplicationLifecycle>& lifecycleSlot() {
  static auto* slot = new std::unique_ptr<ApplicationLifecycle>(std::make_unique<DelegateLifecycle>());
  return *slot;
}

std::mutex gRunnerMutex;
MainLoopRunner& runnerSlot() {
  static auto* runner = new MainLoopRunner;
  return *runner;
}
// Returns a copy so that the runner's functions are called without the lock. Holding it through
// run() would deadlock terminateApplication(), which takes the same mutex.
MainLoopRunner currentRunner() {
  std::lock_guard lock(gRunnerMutex);
  return runnerSlot();
}
// Whether the running applicationMain has told its delegate of the termination (main queue).
bool gTerminated = false;

void showInitialScene(ApplicationDelegate& delegate) {
  auto window = delegate.window();
  if (!window || !window->rootViewController()) {
    std::shared_ptr<ViewController> initial;
    try {
      initial = Storyboard::storyboardWithName("Main")->instantiateInitialViewController();
    } catch (const Exception&) {
      // No storyboard "Main": the delegate builds its window itself.
    }
    if (!window) window = std::make_shared<Window>();
    // Set before the window is shown, so that delegate.window() already answers while the initial
    // screen loads.
    delegate.setWindow(window);
    // Key first: the initial screen loads as it becomes the root, and may already show another
    // scene in the key window from there (the login screen does, for a remembered user).
    window->makeKeyAndVisible();
    if (initial) window->setRootViewController(std::move(initial));
    return;
  }
  window->makeKeyAndVisible();
}

} // namespace

// Registering a name again replaces its earlier factory.
void registerApplicationDelegate(const std::string& name,
                                 std::function<std::shared_ptr<ApplicationDelegate>()> factory) {
  std::lock_guard lock(gFactoriesMutex);
  factories()[name] = std::move(factory);
}

ApplicationLifecycle& lifecycle() {
  return *lifecycleSlot();
}

// Destroys the previous lifecycle, so a reference taken from lifecycle() earlier must not be used
// afterwards.
void setLifecycle(std::unique_ptr<ApplicationLifecycle> lifecycle) {
  lifecycleSlot() = lifecycle ? std::move(lifecycle) : std::make_unique<DelegateLifecycle>();
}

int applicationMain(int argc, const char* const* argv, const std::string& delegateName) {
  ProcessInfo::setArguments(argc, argv);
  std::function<std::shared_ptr<ApplicationDelegate>()> factory;
  {
    std::lock_guard lock(gFactoriesMutex);
    auto found = factories().find(delegateName);
    if (found != factories().end()) factory = found->second;
  }
  if (!factory)
    throw Exception(kInvalidArgumentException,
                    "Unable to instantiate the UIApplication delegate instance. No class "
                    "named " +
                        delegateName + " is loaded.");
  // Queued so that the launch runs inside the loop started below. The name check comes first, so
  // an unknown delegate leaves no task behind.
  RunLoop::main().post([factory] {
    // Cleared per launch, so a second applicationMain() in the same process tells its own delegate
    // of the termination.
    gTerminated = false;
    auto delegate = factory();
    lifecycle().setDelegate(delegate);
    lifecycle().finishLaunching(Dictionary());
    if (delegate) showInitialScene(*delegate);
    lifecycle().becomeActive();
  });
  MainLoopRunner runner = currentRunner();
  if (runner.run) return runner.run();
  RunLoop::main().run();
  return 0;
}

void requestTermination() {
  RunLoop::main().post([] { terminateApplication(); });
}

void terminateApplication() {
  if (!gTerminated) {
    // Set before the call, so a delegate that terminates again from applicationWillTerminate is
    // not told twice. Each call still stops the loop.
    gTerminated = true;
    lifecycle().willTerminate();
  }
  MainLoopRunner runner = currentRunner();
  if (runner.stop)
    runner.stop();
  else
    RunLoop::main().stop();
}

void setMainLoopRunner(MainLoopRunner runner) {
  std::lock_guard lock(gRunnerMutex);
  runnerSlot() = std::move(runner);
}

} // namespace vod::uikit
