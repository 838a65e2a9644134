/*
 * Works out which screen the user is on and reports each change. Appearance callbacks edit the key
 * window's stack, topViewController picks a controller from it, setCurrentViewController turns
 * that into a screen under the lock, and changeScreen tells the collaborators and logs once the
 * lock is released; setScreenName joins the same path at its end. The stacks and the
 * controller-to-screen map have no lock and rely on the main queue instead. Nothing is reported
 * while the app is inactive, but the current screen is still kept, and activation logs it if it
 * was not logged yet.
 */
#include "analytics/reporters/VODAScreenViewReporter.h"

#include "analytics/engine/VODAInterfaceHooks.h"
#include "analytics/engine/VODAMeasurement.h"
#include "analytics/model/VODAAEU.h"
#include "analytics/model/VODADataTypeValidator.h"
#include "analytics/model/VODAUtilities.h"
#include "analytics/monitor/VODALog.h"
#include "analytics/reporters/VODAAdExposureReporter.h"
#include "analytics/reporters/VODASessionReporter.h"
#include "core/VODLogger.h"
#include "platform/application/Application.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/uikit/Application.h"
#include "platform/uikit/Containers.h"
#include "platform/uikit/ViewController.h"

#include <algorithm>

namespace vod {
namespace {

constexpr size_t kMaxDefaultScreenClassLength = 100;

// Asks hasSharedInstance first, so a screen change that comes before the engine exists just passes
// the session reporter by.
std::shared_ptr<VODASessionReporter> engineSessionReporter() {
  if (!VODAMeasurement::hasSharedInstance()) return nullptr;
  std::shared_ptr<VODAMeasurement> engine = VODAMeasurement::sharedInstance();
  return engine ? engine->sessionReporter() : nullptr;
}

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a == b;
}

// Runs `task` on the main queue: inline when already there.
void onMainQueue(std::function<void()> task) {
  // On the main queue the caller sees the new screen as soon as the call returns; from another
  // thread the change happens some time after setScreenName has returned.
  if (DispatchQueue::main()->isCurrent()) {
    task();
    return;
  }
  DispatchQueue::main()->async(std::move(task));
}

} // namespace

std::shared_ptr<VODAScreenViewReporter> VODAScreenViewReporter::sharedInstance() {
  // The callbacks look the session reporter up at each call rather than holding it, so this
  // instance may be made before the engine and still reach it later.
  static const std::shared_ptr<VODAScreenViewReporter> shared = [] {
    Collaborators c;
    c.appDidBecomeActive = [] {
      if (auto session = engineSessionReporter()) session->handleAppDidBecomeActive();
      VODAAdExposureReporter::sharedInstance()->handleAppDidBecomeActive();
    };
    c.appWillResignActive = [](const ScreenPtr& screen) {
      if (auto session = engineSessionReporter()) session->handleAppWillResignActiveWithScreen(screen);
      VODAAdExposureReporter::sharedInstance()->handleAppWillResignActiveWithScreen(screen);
    };
    c.screenDidChange = [](const ScreenPtr& previous, const ScreenPtr& current) {
      if (auto session = engineSessionReporter()) session->handleScreenDidChangeFromScreen(previous, current);
      VODAAdExposureReporter::sharedInstance()->handleScreenDidChangeFromScreen(previous, current);
    };
    c.center = &NotificationCenter::defaultCenter(); // where the process application posts
    return std::make_shared<VODAScreenViewReporter>(std::move(c));
  }();
  return shared;
}

void VODAScreenViewReporter::installHooks() {
  static std::once_flag once;
  // The switch is read inside the once block, so a process that starts with reporting off never
  // installs the observer, even if installHooks is called again.
  std::call_once(once, [] {
    if (!VODAIsScreenReportingEnabled()) {
      VODLoggerLogInfo(
          kVODLoggerServiceAnalytics, "I-ACS036001",
          "Rivudiza screen reporting is disabled. UIViewController transitions will not be logged.");
      return;
    }
    // The kit calls observers after the controller's own viewDidAppear:/viewDidDisappear:.
    uikit::addAppearanceObserver([](uikit::ViewController& controller, bool appeared) {
      if (appeared)
        sharedInstance()->viewControllerDidAppear(controller);
      else
        sharedInstance()->viewControllerDidDisappear(controller);
    });
    VODLoggerLogInfo(
        kVODLoggerServiceAnalytics, "I-ACS036002",
        "Rivudiza screen reporting is enabled. Call +[ZEDUrazodivu setScreenName:setScreenClass:] to "
        "set the screen name or override the default screen class name. To disable screen reporting, "
        "set the flag %@ to NO (boolean) in the Info.plist",
        "RivudizaScreenReportingEnabled");
  });
}

VODAScreenViewReporter::VODAScreenViewReporter() : VODAScreenViewReporter(Collaborators{}) {}

VODAScreenViewReporter::VODAScreenViewReporter(Collaborators collaborators)
    : collaborators_(std::move(collaborators)) {
  // Only the logger and the centre are filled in here. The activation, resignation and
  // screen-change callbacks may stay empty and are tested before each call.
  if (!collaborators_.logEvent)
    collaborators_.logEvent = [](const std::string& origin, const std::string& name,
                                 const VODAObjectParameters& parameters) {
      VODAInterfaceHooks::logInternalEventWithOrigin(origin, name, parameters);
    };
  if (!collaborators_.center) collaborators_.center = &Application::shared()->notificationCenter();
  // Ids count up from this start: with a first id of 7, the first new screen gets 7 and the next
  // one 8.
  nextInstanceID_ =
      collaborators_.firstInstanceID ? *collaborators_.firstInstanceID : VODANumericUtil::randomInt64();
  // The handlers capture a bare this, so the destructor has to take back each token stored here.
  NotificationCenter& center = *collaborators_.center;
  // Delivered on the posting thread, which for these is the main queue.
  observerTokens_.push_back(center.addObserver(uikit::kWindowDidResignKeyNotification, nullptr, nullptr,
                                               [this](const Notification&) { handleWindowDidResign(); }));
  observerTokens_.push_back(
      center.addObserver(kApplicationDidBecomeActiveNotification, nullptr, nullptr,
                         [this](const Notification&) { handleApplicationDidBecomeActive(); }));
  observerTokens_.push_back(
      center.addObserver(kApplicationWillResignActiveNotification, nullptr, nullptr,
                         [this](const Notification&) { handleApplicationWillResignActive(); }));
}

VODAScreenViewReporter::~VODAScreenViewReporter() {
  // The centre is held by plain pointer and must outlive the reporter.
  for (auto token : observerTokens_) collaborators_.center->removeObserver(token);
}

bool VODAScreenViewReporter::reportingEnabled() const {
  return collaborators_.reportingEnabled ? collaborators_.reportingEnabled() : VODAIsScreenReportingEnabled();
}

void VODAScreenViewReporter::getScreenName(std::optional<std::string>* name,
                                           std::optional<std::string>* screenClass) {
  if (!name && !screenClass) return;
  // Both values are read under one lock, so they belong to the same screen even when another
  // thread is changing it. Either pointer may be null if the caller wants just one of them.
  std::lock_guard lock(mutex_);
  if (name) *name = currentScreen_ ? currentScreen_->name : std::nullopt;
  if (screenClass) *screenClass = currentScreen_ ? std::optional(currentScreen_->className) : std::nullopt;
}

VODAScreenViewReporter::ScreenPtr VODAScreenViewReporter::currentScreen() {
  std::lock_guard lock(mutex_);
  return currentScreen_;
}

VODAObjectParameters VODAScreenViewReporter::screenParameters() {
  VODAObjectParameters parameters;
  // Asked before the lock is taken, because reportingEnabled may run a callback supplied from
  // outside.
  if (!reportingEnabled() || !isAppActive()) return parameters;
  std::lock_guard lock(mutex_);
  if (!currentScreen_ || currentScreen_->className.empty()) return parameters;
  parameters.emplace_back("_sc", VODAObject(currentScreen_->className));
  parameters.emplace_back("_si", VODAObject(Value(currentScreen_->instanceID)));
  if (currentScreen_->name && !currentScreen_->name->empty())
    parameters.emplace_back("_sn", VODAObject(*currentScreen_->name));
  return parameters;
}

// ---- Window stacks (main queue).

VODAScreenViewReporter::Stack& VODAScreenViewReporter::keyWindowStack() {
  // With no key window the map key is null. Such an entry holds an empty weak pointer, which
  // counts as expired, so the sweep below drops it and each call without a key window starts from
  // an empty stack.
  std::shared_ptr<uikit::Window> window = uikit::Application::sharedApplication().keyWindow();
  // Stacks of windows that are gone go with them.
  std::erase_if(stacks_, [](const auto& entry) { return entry.second.window.expired(); });
  Stack& stack = stacks_[window.get()];
  // An entry just created by the lookup has no window yet, and this ties it to the key window. The
  // returned reference stays valid until a later call finds that window gone and erases the entry.
  if (stack.window.lock() != window) stack = Stack{window, {}};
  return stack;
}

void VODAScreenViewReporter::compact(Stack& stack) {
  std::erase_if(stack.entries, [](const auto& entry) { return entry.expired(); });
}

// Tests both what goes onto a stack and what may become current. A framework class such as "_Host"
// is refused, while an app class of the same name passes as long as its view is in a window.
bool VODAScreenViewReporter::isTrackable(const uikit::ViewController& controller) {
  if (controller.isFrameworkClass() && controller.className().starts_with("_")) return false;
  return controller.viewWindow() != nullptr;
}

std::shared_ptr<VODAScreen> VODAScreenViewReporter::screenOf(const uikit::ViewController& controller) {
  // The map is keyed by address, which a new controller can reuse after the old one is freed. The
  // weak pointer stored beside the screen tells the two apart.
  auto it = screens_.find(&controller);
  if (it == screens_.end()) return nullptr;
  if (it->second.first.expired()) {
    screens_.erase(it); // another controller at a freed one's address
    return nullptr;
  }
  return it->second.second;
}

void VODAScreenViewReporter::attachScreen(const std::shared_ptr<uikit::ViewController>& controller,
                                          std::shared_ptr<VODAScreen> screen) {
  // The sweep starts at the 65th entry and removes only freed controllers, so 64 is not a limit on
  // live ones. The assignment below replaces a screen the controller already had, which is how a
  // name given by the app takes over from the default.
  if (screens_.size() > 64)
    std::erase_if(screens_, [](const auto& entry) { return entry.second.first.expired(); });
  screens_[controller.get()] = {controller, std::move(screen)};
}

// Picks the controller that stands for what the user sees, newest first, in two passes: screens
// named by the app, then the general rules. It may return a controller that is not in a window, so
// callers check isTrackable before using the result. The entries are locked up front so that none
// is freed during the walk.
std::shared_ptr<uikit::ViewController> VODAScreenViewReporter::topViewController(Stack& stack) {
  std::vector<std::shared_ptr<uikit::ViewController>> entries;
  for (const auto& weak : stack.entries)
    if (auto entry = weak.lock()) entries.push_back(std::move(entry));
  // A screen the app named wins while it is shown.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    auto screen = screenOf(**it);
    if (screen && screen->isManuallySet && (*it)->viewWindow()) return *it;
  }
  std::shared_ptr<uikit::ViewController> result;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::shared_ptr<uikit::ViewController>& entry = *it;
    // An entry outside any window is kept only as a fallback while older entries are tried.
    if (!entry->viewWindow()) {
      result = entry;
      continue;
    }
    // A visible controller that already has a screen needs no further resolving.
    if (screenOf(*entry)) return entry;
    std::shared_ptr<uikit::ViewController> candidate = entry;
    if (auto parent = entry->parentViewController()) {
      const auto& children = parent->childViewControllers();
      // A hidden sibling suggests that the parent is a container showing one child at a time, so
      // the parent is asked instead. Example: a navigation controller holds a hidden list and a
      // newly shown detail without a screen. The detail has a parent with two children, one of
      // them without a window, so the candidate becomes the navigation controller, and its visible
      // child is returned if that is in a window.
      bool hiddenSibling =
          children.size() >= 2 && std::any_of(children.begin(), children.end(),
                                              [&](const auto& c) { return c != entry && !c->viewWindow(); });
      if (hiddenSibling) {
        candidate = parent;
        if (screenOf(*parent)) return parent;
      }
    }
    std::shared_ptr<uikit::ViewController> resolved;
    if (auto navigation = std::dynamic_pointer_cast<uikit::NavigationController>(candidate))
      resolved = navigation->visibleChildViewController();
    else if (auto tabs = std::dynamic_pointer_cast<uikit::TabBarController>(candidate))
      resolved = tabs->selectedViewController();
    else if (auto presented = candidate->presentedViewController())
      resolved = presented;
    else if (candidate->presentingViewController())
      resolved =
          candidate; // presentations are immediate here: a presented controller counts as being presented
    if (resolved && resolved->viewWindow()) return resolved;
    // This can be null and then discards a fallback from a newer entry. A single plain root,
    // neither container nor presented, goes this way: nothing resolves, the loop ends, and the
    // root is returned below as the oldest entry.
    result = resolved;
  }
  if (!result) {
    if (entries.empty()) {
      VODALog(5, 31011, "Root view controller not found");
      return nullptr;
    }
    result = entries.front();
    compact(stack);
  }
  return result;
}

void VODAScreenViewReporter::viewControllerDidAppear(uikit::ViewController& controller) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  // Needs a controller already owned by a shared_ptr, because the stack keeps weak pointers to it.
  std::shared_ptr<uikit::ViewController> self = controller.shared_from_this();
  Stack* stack = &keyWindowStack();
  std::shared_ptr<uikit::Window> window = stack->window.lock();
  // A reappearing root that is still the oldest entry keeps its stack; a different or freed oldest
  // entry means the stack belonged to an earlier root.
  if (window && window->rootViewController() == self && !stack->entries.empty() &&
      stack->entries.front().lock() != self) {
    *stack = Stack{window, {}}; // a new root starts a new stack
  }
  // Removing before adding keeps a controller in the stack once, at its newest position: with A,
  // B, C, a new appearance of B gives A, C, B. An untrackable controller is not added back, yet
  // the top is still worked out again, since its appearance can change what is visible.
  std::erase_if(stack->entries, [&](const auto& entry) { return entry.lock() == self; });
  if (isTrackable(controller)) stack->entries.push_back(self);
  compact(*stack);
  std::shared_ptr<uikit::ViewController> top = topViewController(*stack);
  if (top && isTrackable(*top)) setCurrentViewController(top);
}

void VODAScreenViewReporter::viewControllerDidDisappear(uikit::ViewController& controller) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  Stack& stack = keyWindowStack();
  // Starts at 1 to leave the root in place. One match is enough, because viewControllerDidAppear
  // never leaves the same controller in a stack twice.
  for (size_t i = 1; i < stack.entries.size(); ++i) {
    if (stack.entries[i].lock().get() == &controller) {
      stack.entries.erase(stack.entries.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  compact(stack);
  std::shared_ptr<uikit::ViewController> top = topViewController(stack);
  if (top && isTrackable(*top)) setCurrentViewController(top);
}

void VODAScreenViewReporter::setCurrentViewController(
    const std::shared_ptr<uikit::ViewController>& controller) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (!controller) {
    VODALog(4, 31005, "Received nil view controller");
    return;
  }
  ScreenPtr previous;
  ScreenPtr current;
  {
    std::lock_guard lock(mutex_);
    // Besides saving work, this keeps a name set by the app: setScreenNameOnMain makes its target
    // the current controller, so a later pass that picks the same one stops here.
    if (currentViewController_.lock() == controller) {
      auto screen = screenOf(*controller);
      VODALog(7, 31006, "View controller already tracked. Class, ID", controller->className(),
              screen ? screen->instanceID : 0);
      return;
    }
    std::string screenClass = controller->className();
    // The validator takes at most 100 characters, so without the cut a long class name would leave
    // the screen untracked. A name of 130 characters is reduced to its first 100. Only default
    // names are cut; an overlong class passed to setScreenName is rejected.
    if (screenClass.size() > kMaxDefaultScreenClassLength) {
      std::string trimmed = screenClass.substr(0, kMaxDefaultScreenClassLength);
      VODALog(7, 31007, "Trimmed name of default screen class. Original screen class, trimmed screen class",
              screenClass, trimmed);
      screenClass = std::move(trimmed);
    }
    // Leaves before any state is changed, so the earlier screen stays current.
    if (!VODADataTypeValidator::isValidScreenParameterValue(VODAObject(screenClass), nullptr)) {
      VODALog(4, 31008, "Received invalid default screen class", screenClass);
      return;
    }
    // A controller that already has a screen keeps that screen's class and id, and screenClass
    // goes unused. An id is spent only when a new screen is made.
    std::shared_ptr<VODAScreen> screen = screenOf(*controller);
    if (!screen) {
      screen = std::make_shared<VODAScreen>(std::nullopt, screenClass, nextInstanceID_++);
      attachScreen(controller, screen);
    }
    currentViewController_ = controller;
    if (screen == currentScreen_) return;
    VODALog(7, 31010, "Tracking view controller. Class, ID", screen->className, screen->instanceID);
    previous = currentScreen_;
    currentScreen_ = screen;
    current = screen;
  }
  // Called after the lock is released: a collaborator that asks for currentScreen() would
  // otherwise lock mutex_ twice on one thread, which std::mutex does not allow.
  changeScreen(previous, current);
}

void VODAScreenViewReporter::setScreenName(const std::optional<std::string>& name,
                                           const std::optional<std::string>& screenClass) {
  if (!reportingEnabled()) {
    VODALog(3, 31000, "Ignoring call to setScreenName:screenClass:. Screen reporting is disabled.");
    return;
  }
  // An absent name or class passes these checks; an absent class is later replaced by the
  // controller's own. One invalid value drops the whole call, so a valid name is not applied
  // alongside a bad class.
  if (name && !VODADataTypeValidator::isValidScreenParameterValue(VODAObject(*name), nullptr)) {
    VODALog(4, 31001, "Received invalid screen name", *name);
    return;
  }
  if (screenClass && !VODADataTypeValidator::isValidScreenParameterValue(VODAObject(*screenClass), nullptr)) {
    VODALog(4, 31002, "Received invalid screen class", *screenClass);
    return;
  }
  // The window and its controllers belong to the main queue.
  onMainQueue([this, name, screenClass] { setScreenNameOnMain(name, screenClass); });
}

void VODAScreenViewReporter::setScreenNameOnMain(const std::optional<std::string>& name,
                                                 const std::optional<std::string>& screenClass) {
  Stack& stack = keyWindowStack();
  // Freed controllers are removed first so that the newest entry is a live one. Without this, a
  // freed controller at the end would make the call fail although an older one is still there.
  compact(stack);
  std::shared_ptr<uikit::ViewController> target =
      stack.entries.empty() ? nullptr : stack.entries.back().lock();
  if (!target) {
    VODALog(4, 31003, "setScreenName:screenClass: must be called after a view controller has appeared");
    return;
  }
  std::string classToUse = screenClass ? *screenClass : target->className();
  ScreenPtr previous;
  ScreenPtr current;
  {
    std::lock_guard lock(mutex_);
    // Compares with the current screen, whichever way that was set. Repeating the same name and
    // class takes no new id and logs nothing; a change in either one makes a new screen.
    if (currentScreen_ && sameText(name, currentScreen_->name) && classToUse == currentScreen_->className) {
      VODALog(7, 31004, "Ignoring duplicate screen name and screen class", name.value_or(""), classToUse);
      return;
    }
    // A new object is made instead of renaming the attached one, because the old screen may be
    // current and is about to be handed on as the previous screen. The manual mark is set before
    // the screen is stored, after which it counts as shared.
    auto screen = std::make_shared<VODAScreen>(name, classToUse, nextInstanceID_++);
    screen->isManuallySet = true;
    attachScreen(target, screen);
    currentViewController_ = target;
    VODALog(7, 31009, "Set screen name and screen class", name.value_or(""), classToUse);
    previous = currentScreen_;
    currentScreen_ = screen;
    current = screen;
  }
  changeScreen(previous, current);
}

void VODAScreenViewReporter::changeScreen(const ScreenPtr& previous, const ScreenPtr& current) {
  // The collaborators hear of the change before the "_vs" event is logged.
  postScreenDidChange(previous, current);
  logViewScreenEvent(previous, current);
}

void VODAScreenViewReporter::postScreenDidChange(const ScreenPtr& previous, const ScreenPtr& current) {
  // A change missed here is not passed on later; activation makes up only for the logged event.
  if (!isAppActive()) return;
  if (collaborators_.screenDidChange) collaborators_.screenDidChange(previous, current);
}

void VODAScreenViewReporter::logViewScreenEvent(const ScreenPtr& previous, const ScreenPtr& current) {
  if (!current || !reportingEnabled()) return;
  // lastLoggedScreen_ stays as it was, which is how handleApplicationDidBecomeActive recognises a
  // screen still to be logged.
  if (!isAppActive()) {
    VODALog(7, 31013, "Screen view event not logged. App is not active.");
    return;
  }
  VODAObjectParameters parameters = VODAScreenParametersForScreen(current.get());
  if (previous) {
    VODAObjectParameters left = VODAPreviousScreenParametersForScreen(previous.get());
    parameters.insert(parameters.end(), left.begin(), left.end());
  }
  // The "_pc", "_pi" and "_pn" of the screen left do not count, so a current screen with an
  // invalid class logs nothing even when the previous one was valid.
  bool hasScreen = std::any_of(parameters.begin(), parameters.end(), [](const auto& entry) {
    return entry.first == "_sc" || entry.first == "_si" || entry.first == "_sn";
  });
  if (!hasScreen) {
    VODALog(1, 31012, "Screen view event not logged. Screen parameters were empty");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    lastLoggedScreen_ = current;
  }
  collaborators_.logEvent("auto", "_vs", parameters);
}

// ---- Notifications (main queue).

void VODAScreenViewReporter::handleWindowDidResign() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  Stack& stack = keyWindowStack();
  // Leaving early for a stack without entries keeps topViewController from logging a missing root.
  if (stack.entries.empty()) return;
  std::shared_ptr<uikit::ViewController> top = topViewController(stack);
  if (top && isTrackable(*top)) setCurrentViewController(top);
}

void VODAScreenViewReporter::handleApplicationDidBecomeActive() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  // Must come before the rest: logViewScreenEvent below does nothing while the flag is false.
  isAppActive_ = true;
  if (collaborators_.appDidBecomeActive) collaborators_.appDidBecomeActive();
  // A screen reached while inactive is reported now, after the last one reported.
  ScreenPtr lastLogged;
  ScreenPtr current;
  {
    std::lock_guard lock(mutex_);
    lastLogged = lastLoggedScreen_;
    current = currentScreen_;
  }
  // If A was logged and the user then reached B and C while inactive, one event goes out for C
  // with A as the screen left, and B is not reported. On a first activation nothing was logged
  // before, so the event has no previous screen.
  if (current && lastLogged != current) logViewScreenEvent(lastLogged, current);
}

void VODAScreenViewReporter::resetForTesting() {
  stacks_.clear();
  screens_.clear();
  // The two maps above belong to the main queue and need no lock. The id counter is not reset, so
  // screens made afterwards still get new ids.
  std::lock_guard lock(mutex_);
  currentViewController_.reset();
  currentScreen_.reset();
  lastLoggedScreen_.reset();
}

void VODAScreenViewReporter::handleApplicationWillResignActive() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  ScreenPtr screen;
  // The screen is read while the app still counts as active, and the flag is cleared last, so the
  // callback still sees isAppActive() as true. The screen is null when reporting is off or the app
  // was already inactive.
  if (reportingEnabled() && isAppActive()) screen = currentScreen();
  if (collaborators_.appWillResignActive) collaborators_.appWillResignActive(screen);
  isAppActive_ = false;
}

} // namespace vod
