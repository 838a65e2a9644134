/*
 * Navigation stack and tab bar built on ViewController's parent and child links, plus a shared
 * table of title fonts by control state. Each container keeps its own ordered vector next to those
 * links, and the two must change together: a controller listed here is also a child. What is shown
 * is worked out from the vector on request, and detail::transitionDone() follows a change to it.
 */
#include "platform/uikit/Containers.h"

namespace vod::uikit {
namespace {

// A null pointer counts as not free, so pushViewController needs no separate null check before it
// takes the controller.
bool isFree(const std::shared_ptr<ViewController>& controller) {
  return controller && !controller->parentViewController() && !controller->presentingViewController();
}

} // namespace

std::shared_ptr<NavigationController> NavigationController::withRoot(std::shared_ptr<ViewController> root) {
  auto nav = std::make_shared<NavigationController>();
  if (root) nav->setViewControllers({std::move(root)}, false);
  return nav;
}

void NavigationController::setViewControllers(const std::vector<std::shared_ptr<ViewController>>& controllers,
                                              bool) {
  VOD_UIKIT_DCHECK_MAIN();
  auto old = std::move(stack_);
  // The vector is already empty here, so topViewController() gives nullptr while the old children
  // are detached.
  for (auto& c : old) removeChildViewController(c);
  stack_.clear();
  for (auto& c : controllers) {
    if (!c) continue;
    addChildViewController(c);
    stack_.push_back(c);
  }
  detail::transitionDone();
}

std::shared_ptr<ViewController> NavigationController::topViewController() const {
  return stack_.empty() ? nullptr : stack_.back();
}

void NavigationController::pushViewController(std::shared_ptr<ViewController> controller, bool) {
  VOD_UIKIT_DCHECK_MAIN();
  if (!isFree(controller)) {
    detail::logLine("Pushing " + (controller ? controller->describe() : std::string("nothing")) + " on " +
                    describe() + " is not supported: it is already shown elsewhere");
    return;
  }
  // Has to come before the push_back, which moves `controller` and leaves it null.
  addChildViewController(controller);
  stack_.push_back(std::move(controller));
  detail::transitionDone();
}

std::shared_ptr<ViewController> NavigationController::popViewControllerAnimated(bool) {
  VOD_UIKIT_DCHECK_MAIN();
  // The root is never popped, so a stack of one or none returns nullptr.
  if (stack_.size() < 2) return nullptr;
  auto top = stack_.back();
  stack_.pop_back();
  detail::transitionDone();
  // Detached only after the stack has shrunk and the transition is reported; the local `top` keeps
  // the controller alive until it is returned.
  removeChildViewController(top);
  return top;
}

void NavigationController::popToRootViewControllerAnimated(bool) {
  VOD_UIKIT_DCHECK_MAIN();
  if (stack_.size() < 2) return;
  // With a stack of A, B, C this copies B and C, which holds them alive while resize(1) leaves
  // only A.
  std::vector<std::shared_ptr<ViewController>> popped(stack_.begin() + 1, stack_.end());
  stack_.resize(1);
  detail::transitionDone();
  for (auto& c : popped) removeChildViewController(c);
}

bool NavigationController::showsBackButton() const {
  return stack_.size() > 1 && !stack_.back()->navigationItem().hidesBackButton();
}

void NavigationController::showViewController(std::shared_ptr<ViewController> controller,
                                              const std::shared_ptr<ViewController>&) {
  pushViewController(std::move(controller), true);
}

void TabBarController::setViewControllers(const std::vector<std::shared_ptr<ViewController>>& controllers,
                                          bool) {
  VOD_UIKIT_DCHECK_MAIN();
  auto old = std::move(tabs_);
  for (auto& c : old) removeChildViewController(c);
  tabs_.clear();
  for (auto& c : controllers) {
    if (!c) continue;
    addChildViewController(c);
    tabs_.push_back(c);
  }
  selected_ = 0;
  detail::transitionDone();
}

void TabBarController::setSelectedIndex(int64_t index) {
  VOD_UIKIT_DCHECK_MAIN();
  // With no tabs the size is 0, so even index 0 is refused.
  if (index < 0 || index >= static_cast<int64_t>(tabs_.size())) {
    detail::logLine(describe() + ": selected index " + std::to_string(index) + " is outside the " +
                    std::to_string(tabs_.size()) + " tabs; ignored");
    return;
  }
  if (index == selected_) return;
  selected_ = index;
  detail::transitionDone();
}

std::shared_ptr<ViewController> TabBarController::selectedViewController() const {
  // The range check matters for an empty tab bar, where selected_ is still 0 but there is no tab
  // to index.
  return selected_ >= 0 && selected_ < static_cast<int64_t>(tabs_.size()) ? tabs_[size_t(selected_)]
                                                                          : nullptr;
}

TabBarItemAppearance& TabBarItemAppearance::appearance() {
  // Allocated once and never deleted, so the reference stays valid even during static destruction
  // at exit.
  static TabBarItemAppearance* shared = new TabBarItemAppearance;
  return *shared;
}

void TabBarItemAppearance::setTitleFont(const Font& font, int state) {
  detail::noteChange();
  // Replacing a matching entry keeps one font per state, so the first match in titleFont() is the
  // only one.
  for (auto& entry : fonts_)
    if (entry.first == state) {
      entry.second = font;
      return;
    }
  fonts_.emplace_back(state, font);
}

std::optional<Font> TabBarItemAppearance::titleFont(int state) const {
  for (auto& entry : fonts_)
    if (entry.first == state) return entry.second;
  return std::nullopt;
}

} // namespace vod::uikit
