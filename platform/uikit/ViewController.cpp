/*
 * Loads controllers' views on demand, links controllers by containment and presentation, and
 * derives from those links what is on screen. Presenting and dismissing change the links first and
 * then call detail::transitionDone, which has the key window run updateAppearance. That method
 * compares the visible controllers with those recorded as appeared, and tells each one that left
 * or came, followed by the observers. A callback may start another transition; it only marks the
 * running update as pending, so updates of one window do not nest.
 */
#include "platform/uikit/ViewController.h"

#include "platform/uikit/Application.h"
#include "platform/uikit/Containers.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace vod::uikit {
namespace {

bool contains(const std::vector<std::shared_ptr<ViewController>>& list, const ViewController* controller) {
  return std::any_of(list.begin(), list.end(), [&](const auto& c) { return c.get() == controller; });
}

// The observer list has its own mutex because observers may be added and removed off the main
// queue. Tokens count up from 1, which leaves 0 free to mean no observer.
struct AppearanceObservers {
  std::mutex mutex;
  uint64_t nextToken = 1;                                         // guarded by mutex
  std::vector<std::pair<uint64_t, AppearanceObserver>> observers; // guarded by mutex
};

AppearanceObservers& appearanceObservers() {
  static AppearanceObservers* observers = new AppearanceObservers; // asked until the process ends
  return *observers;
}

// Copies the list under the lock and calls the observers after releasing it, so an observer may
// add or remove observers without deadlocking. One removed after the copy was taken still gets
// this call.
void notifyAppearanceObservers(ViewController& controller, bool appeared) {
  std::vector<AppearanceObserver> observers;
  {
    std::lock_guard lock(appearanceObservers().mutex);
    for (const auto& entry : appearanceObservers().observers) observers.push_back(entry.second);
  }
  for (const auto& observer : observers) observer(controller, appeared);
}

} // namespace

uint64_t addAppearanceObserver(AppearanceObserver observer) {
  std::lock_guard lock(appearanceObservers().mutex);
  uint64_t token = appearanceObservers().nextToken++;
  appearanceObservers().observers.emplace_back(token, std::move(observer));
  return token;
}

void removeAppearanceObserver(uint64_t token) {
  std::lock_guard lock(appearanceObservers().mutex);
  std::erase_if(appearanceObservers().observers, [token](const auto& entry) { return entry.first == token; });
}

void NavigationItem::setTitle(std::string title) {
  detail::noteChange();
  title_ = std::move(title);
}

void NavigationItem::setHidesBackButton(bool hides) {
  detail::noteChange();
  hidesBackButton_ = hides;
}

void TabBarItem::setTitle(std::string title) {
  detail::noteChange();
  title_ = std::move(title);
}

ViewController::ViewController() = default;

ViewController::~ViewController() = default;

// Loads in a fixed order: loadView, a plain view if that set none, the screen's frame if the frame
// is all zero, then viewDidLoad. view_ is set by then, so viewDidLoad may call view() itself. A
// loadView override or builder must not, because with view_ still null the loading would start
// again. The controller must be owned by a shared pointer, or shared_from_this throws.
std::shared_ptr<View> ViewController::view() {
  VOD_UIKIT_DCHECK_MAIN();
  if (!view_) {
    auto keep = shared_from_this();
    loadView();
    if (!view_) view_ = std::make_shared<View>();
    if (view_->frame() == Rect{}) view_->setFrame(mainScreenBounds());
    detail::noteChange();
    viewDidLoad();
  }
  return view_;
}

void ViewController::setView(std::shared_ptr<View> view) {
  VOD_UIKIT_DCHECK_MAIN();
  view_ = std::move(view);
  detail::noteChange();
}

void ViewController::loadView() {
  if (viewBuilder_) view_ = viewBuilder_(*this);
  if (!view_) view_ = std::make_shared<View>(mainScreenBounds());
}

void ViewController::setTitle(std::string title) {
  detail::noteChange();
  title_ = std::move(title);
}

std::shared_ptr<NavigationController> ViewController::navigationController() const {
  // Starts at the parent, so a navigation controller finds the one around it and not itself.
  for (auto p = parent_.lock(); p; p = p->parent_.lock())
    if (auto nav = std::dynamic_pointer_cast<NavigationController>(p)) return nav;
  return nullptr;
}

std::shared_ptr<TabBarController> ViewController::tabBarController() const {
  for (auto p = parent_.lock(); p; p = p->parent_.lock())
    if (auto tabs = std::dynamic_pointer_cast<TabBarController>(p)) return tabs;
  return nullptr;
}

// Climbs to the controller without a parent: for a screen in a navigation controller inside a tab
// bar controller, that is the tab bar controller. Presentation links are kept on this outermost
// controller, so all controllers of a layer share them. The result is a raw pointer and keeps
// nothing alive.
const ViewController* ViewController::host() const {
  const ViewController* c = this;
  while (auto p = c->parent_.lock()) c = p.get();
  return c;
}

ViewController* ViewController::host() {
  return const_cast<ViewController*>(static_cast<const ViewController*>(this)->host());
}

std::shared_ptr<ViewController> ViewController::presentedViewController() const {
  return host()->presented_;
}

std::shared_ptr<ViewController> ViewController::presentingViewController() const {
  return host()->presenting_.lock();
}

// All refusals come before the first link changes, so a refused call leaves the state as it was;
// its completion does not run.
void ViewController::presentViewController(std::shared_ptr<ViewController> controller, bool animated,
                                           std::function<void()> completion) {
  VOD_UIKIT_DCHECK_MAIN();
  if (!controller) return;
  ViewController* from = host();
  if (from->presented_) {
    detail::logLine("Attempt to present " + controller->describe() + " on " + describe() +
                    " which is already presenting " + from->presented_->describe());
    return;
  }
  // A controller can have one place only: one inside a container, one already presented, or the
  // host itself is turned down.
  if (controller->parent_.lock() || controller->presenting_.lock() || controller.get() == from) {
    detail::logLine("Attempt to present " + controller->describe() + " which is already shown");
    return;
  }
  auto window = Application::sharedApplication().keyWindow();
  if (!window || !contains(window->presentationLayers(), from)) {
    detail::logLine("Attempt to present " + controller->describe() + " on " + describe() +
                    " whose view is not in the window hierarchy");
    return;
  }
  // The link upward is strong and the link back is weak, so the pair does not keep itself alive.
  from->presented_ = controller;
  controller->presenting_ = from->weak_from_this();
  detail::transitionDone();
  if (completion) completion();
}

// With A presenting B and B presenting C, a call on A removes B and C, while a call on B or on C
// removes just C. With nothing to dismiss it returns without running the completion.
void ViewController::dismissViewControllerAnimated(bool animated, std::function<void()> completion) {
  VOD_UIKIT_DCHECK_MAIN();
  ViewController* h = host();
  std::shared_ptr<ViewController> below;
  if (h->presented_) {
    below = h->shared_from_this();
  } else {
    below = h->presenting_.lock();
  }
  if (!below || !below->presented_) return;
  // Keep what leaves alive until it has been told it disappeared.
  auto removed = std::move(below->presented_);
  below->presented_.reset();
  // Only the links back are cut here, so presentingViewController already gives nullptr in the
  // disappearance callbacks; the strong links still hold the chain together.
  for (auto c = removed; c; c = c->presented_) c->presenting_.reset();
  detail::transitionDone();
  // Release the chain above what was dismissed from the top down.
  std::vector<std::shared_ptr<ViewController>> chain;
  // The chain is collected before it is cut, since resetting presented_ during the walk would lose
  // the rest.
  for (auto c = removed; c; c = c->presented_) chain.push_back(c);
  for (auto& c : chain) c->presented_.reset();
  chain.clear();
  removed.reset();
  if (completion) completion();
}

void ViewController::showViewController(std::shared_ptr<ViewController> controller,
                                        const std::shared_ptr<ViewController>&) {
  VOD_UIKIT_DCHECK_MAIN();
  if (auto nav = navigationController()) {
    nav->pushViewController(std::move(controller), true);
    return;
  }
  presentViewController(std::move(controller), true, nullptr);
}

std::string ViewController::className() const {
  return uikit::className(typeid(*this));
}

std::shared_ptr<Window> ViewController::viewWindow() const {
  VOD_UIKIT_DCHECK_MAIN();
  auto window = Application::sharedApplication().keyWindow();
  // Tests view_ directly because view() would load the view just to answer the question.
  if (!window || !view_) return nullptr;
  return contains(window->visibleViewControllers(), this) ? window : nullptr;
}

std::string ViewController::describe() const {
  std::string out = className();
  if (!title_.empty()) out += " \"" + title_ + "\"";
  return out;
}

// Changes links only; appearance callbacks wait for the next updateAppearance. The container must
// already be owned by a shared pointer: in its constructor weak_from_this is empty, and the child
// would get no parent.
void ViewController::addChildViewController(const std::shared_ptr<ViewController>& child) {
  if (!child || child.get() == this) return;
  if (auto old = child->parent_.lock()) old->removeChildViewController(child);
  children_.push_back(child);
  child->parent_ = weak_from_this();
}

void ViewController::removeChildViewController(const std::shared_ptr<ViewController>& child) {
  children_.erase(std::remove(children_.begin(), children_.end(), child), children_.end());
  // The parent link is cleared only if it points here, so removing a controller that belongs to
  // another container leaves that link intact.
  if (child && child->parent_.lock().get() == this) child->parent_.reset();
}

Window::Window() = default;

Window::~Window() = default;

// The old root is held until updateAppearance has sent its callbacks, and only then are its
// presentation links cut. The update is called on this window directly, so it also runs when the
// window is not the key window.
void Window::setRootViewController(std::shared_ptr<ViewController> root) {
  VOD_UIKIT_DCHECK_MAIN();
  auto old = std::move(root_);
  root_ = std::move(root);
  detail::noteChange();
  updateAppearance();
  // The old tree goes now: its presentations hold nothing once their holders are gone.
  if (old && old != root_) {
    std::vector<std::shared_ptr<ViewController>> chain;
    for (auto c = old; c; c = c->presented_) chain.push_back(c);
    for (auto& c : chain) {
      c->presented_.reset();
      c->presenting_.reset();
    }
  }
}

void Window::makeKeyAndVisible() {
  Application::sharedApplication().setKeyWindow(shared_from_this());
}

std::vector<std::shared_ptr<ViewController>> Window::presentationLayers() const {
  std::vector<std::shared_ptr<ViewController>> layers;
  for (auto c = root_; c; c = c->presented_) layers.push_back(c);
  return layers;
}

std::vector<std::shared_ptr<ViewController>> Window::visibleViewControllers() const {
  auto layers = presentationLayers();
  size_t first = 0;
  // Finds the highest full-screen layer; the root counts whatever its style. For a root, a
  // full-screen layer and an alert over it, first ends at 1, so the last two layers are shown.
  for (size_t i = 0; i < layers.size(); ++i)
    if (i == 0 || layers[i]->modalPresentationStyle() == ModalPresentationStyle::FullScreen) first = i;
  std::vector<std::shared_ptr<ViewController>> out;
  for (size_t i = first; i < layers.size(); ++i) detail::appendVisibleChain(layers[i], out);
  return out;
}

std::vector<std::shared_ptr<ViewController>> Window::interactiveViewControllers() const {
  std::vector<std::shared_ptr<ViewController>> out;
  auto layers = presentationLayers();
  if (!layers.empty()) detail::appendVisibleChain(layers.back(), out);
  return out;
}

std::shared_ptr<ViewController> Window::topViewController() const {
  auto chain = interactiveViewControllers();
  return chain.empty() ? nullptr : chain.back();
}

// Compares the top of the view's tree with the interactive controllers' own root views, so a
// detached view or one in a covered layer is refused.
bool Window::acceptsInput(const View& view) const {
  const View& root = view.rootView();
  for (auto& c : interactiveViewControllers())
    if (c->isViewLoaded() && c->view_.get() == &root) return true;
  return false;
}

void Window::updateAppearance() {
  VOD_UIKIT_DCHECK_MAIN();
  if (updating_) {
    pending_ = true; // the running update goes round again
    return;
  }
  updating_ = true;
  // A callback may drop the last outside reference to the window while this method still runs.
  auto keepWindow = shared_from_this();
  for (int pass = 0; pass < 100; ++pass) {
    pending_ = false;
    // Load the views first: a viewDidLoad may change what is shown (a tab bar picking its tab).
    auto now = visibleViewControllers();
    // Repeats until loading no longer alters the list; the limit ends the loop if it keeps
    // changing.
    for (int round = 0; round < 100; ++round) {
      for (auto& c : now) c->view();
      auto after = visibleViewControllers();
      if (after == now) break;
      now = std::move(after);
    }
    // Those that left.
    std::vector<std::shared_ptr<ViewController>> gone;
    std::vector<std::weak_ptr<ViewController>> stay;
    // Controllers already destroyed drop out here without callbacks.
    for (auto& weak : appeared_) {
      auto c = weak.lock();
      if (!c) continue;
      if (contains(now, c.get()))
        stay.push_back(weak);
      else
        gone.push_back(c);
    }
    appeared_ = std::move(stay);
    // Goes backwards, so children hear before their parents and upper layers before lower ones.
    for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
      (*it)->viewWillDisappear(false);
      (*it)->viewDidDisappear(false);
      notifyAppearanceObservers(**it, false);
    }
    gone.clear();
    // Those that came, parents first, each only while it is still shown.
    for (auto& c : now) {
      bool already = std::any_of(appeared_.begin(), appeared_.end(),
                                 [&](const auto& w) { return w.lock().get() == c.get(); });
      // Visibility is computed afresh because a callback earlier in this loop may have moved to
      // another screen.
      if (already || !contains(visibleViewControllers(), c.get())) continue;
      // Recorded before the callbacks, so if one of them takes the controller off screen, the next
      // pass finds it here and sends the disappearance.
      appeared_.push_back(c);
      c->view()->layoutIfNeeded();
      c->viewWillAppear(false);
      c->viewDidAppear(false);
      notifyAppearanceObservers(*c, true);
    }
    detail::noteChange();
    if (!pending_) break;
    if (pass == 99) detail::logLine("appearance updates did not settle after 100 passes");
  }
  updating_ = false;
}

namespace detail {

void transitionDone() {
  noteChange();
  if (auto window = Application::sharedApplication().keyWindow()) window->updateAppearance();
}

void appendVisibleChain(const std::shared_ptr<ViewController>& controller,
                        std::vector<std::shared_ptr<ViewController>>& out) {
  // The check against out also ends the walk if the visible children ever form a loop.
  for (auto c = controller; c; c = c->visibleChildViewController()) {
    if (contains(out, c.get())) break;
    out.push_back(c);
  }
}

} // namespace detail
} // namespace vod::uikit
