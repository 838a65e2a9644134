#include "platform/uikit/ApplicationMain.h"

#include "platform/Error.h"
#include "platform/ProcessInfo.h"
#include "platform/RunLoop.h"
#include "platform/uikit/Application.h"
#include "platform/uikit/Storyboard.h"

#include <map>
#include <mutex>

namespace vod::uikit {
namespace {

std::mutex gFactoriesMutex;
std::map<std::string, std::function<std::shared_ptr<ApplicationDelegate>()>>& factories() {
  static auto* map = new std::map<std::string, std::function<std::shared_ptr<ApplicationDelegate>()>>;
  return *map;
}

// The built-in lifecycle: calls the delegate and nothing else.
class DelegateLifecycle : public ApplicationLifecycle {
 public:
  void setDelegate(std::shared_ptr<ApplicationDelegate> delegate) override {
    delegate_ = std::move(delegate);
  }
  std::shared_ptr<ApplicationDelegate> delegate() const override { return delegate_; }
  bool finishLaunching(const Dictionary& options) override {
    return !delegate_ ||
           delegate_->applicationDidFinishLaunchingWithOptions(Application::sharedApplication(), options);
  }
  void becomeActive() override {
    if (delegate_) delegate_->applicationDidBecomeActive(Application::sharedApplication());
  }
  void willTerminate() override {
    if (delegate_) delegate_->applicationWillTerminate(Application::sharedApplication());
  }

 private:
  std::shared_ptr<ApplicationDelegate> delegate_;
};

std::unique_ptr<ApplicationLifecycle>& lifecycleSlot() {
  static auto* slot = new std::unique_ptr<ApplicationLifecycle>(std::make_unique<DelegateLifecycle>());
  return *slot;
}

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
    if (initial) window->setRootViewController(std::move(initial));
    delegate.setWindow(window);
  }
  window->makeKeyAndVisible();
}

} // namespace

void registerApplicationDelegate(const std::string& name,
                                 std::function<std::shared_ptr<ApplicationDelegate>()> factory) {
  std::lock_guard lock(gFactoriesMutex);
  factories()[name] = std::move(factory);
}

ApplicationLifecycle& lifecycle() {
  return *lifecycleSlot();
}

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
  RunLoop::main().post([factory] {
    auto delegate = factory();
    lifecycle().setDelegate(delegate);
    lifecycle().finishLaunching(Dictionary());
    if (delegate) showInitialScene(*delegate);
    lifecycle().becomeActive();
  });
  RunLoop::main().run();
  return 0;
}

void requestTermination() {
  RunLoop::main().post([] {
    lifecycle().willTerminate();
    RunLoop::main().stop();
  });
}

} // namespace vod::uikit
