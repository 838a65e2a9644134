// The container controllers: a navigation stack and a tab bar, and the tab items' shared look.
//
// Thread safety: main queue only (checked in debug builds).
#pragma once

#include "platform/uikit/ViewController.h"

#include <optional>

namespace vod::uikit {

// A stack of controllers; the top one is shown. The back control pops the top one; it is offered
// while there is more than the root and the top's navigation item does not hide it.
class NavigationController : public ViewController {
 public:
  // A navigation controller whose stack holds `root` (initWithRootViewController).
  static std::shared_ptr<NavigationController> withRoot(std::shared_ptr<ViewController> root);

  const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return stack_; }
  void setViewControllers(const std::vector<std::shared_ptr<ViewController>>& controllers, bool animated);
  std::shared_ptr<ViewController> topViewController() const;
  // A controller already in a container or presented is refused with a log line.
  void pushViewController(std::shared_ptr<ViewController> controller, bool animated);
  // Pops the top controller and returns it; nullptr (nothing popped) at the root.
  std::shared_ptr<ViewController> popViewControllerAnimated(bool animated);
  void popToRootViewControllerAnimated(bool animated);
  bool showsBackButton() const;

  std::shared_ptr<ViewController> visibleChildViewController() const override { return topViewController(); }
  bool isFrameworkClass() const override { return true; }
  // Pushes onto this stack.
  void showViewController(std::shared_ptr<ViewController> controller,
                          const std::shared_ptr<ViewController>& sender) override;

 private:
  std::vector<std::shared_ptr<ViewController>> stack_;
};

// Tabs, one of which is selected and shown. An index outside the tabs is ignored with a log line.
class TabBarController : public ViewController {
 public:
  const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return tabs_; }
  // Replaces the tabs; the selection goes to the first one.
  void setViewControllers(const std::vector<std::shared_ptr<ViewController>>& controllers, bool animated);
  int64_t selectedIndex() const { return selected_; }
  void setSelectedIndex(int64_t index);
  std::shared_ptr<ViewController> selectedViewController() const;

  std::shared_ptr<ViewController> visibleChildViewController() const override {
    return selectedViewController();
  }
  bool isFrameworkClass() const override { return true; }

 private:
  std::vector<std::shared_ptr<ViewController>> tabs_;
  int64_t selected_ = 0;
};

// The look shared by every tab item's title: the font for a control state (0, normal).
class TabBarItemAppearance {
 public:
  static TabBarItemAppearance& appearance();
  void setTitleFont(const Font& font, int state = 0);
  std::optional<Font> titleFont(int state = 0) const;

 private:
  std::vector<std::pair<int, Font>> fonts_;
};

} // namespace vod::uikit
