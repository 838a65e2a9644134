// ViewController: one screen, and Window: what is on the display.
//
// A controller loads its view on first use of view(): the scene builder that its storyboard gave it
// makes the views and connects the outlets (a plain view without one), then viewDidLoad runs.
//
// What is on screen is computed, not tracked by hand: the window's root controller, then each
// controller presented above it (the presentation layers); inside a layer, containers show one child
// (a navigation controller its top, a tab bar controller its selected tab). A full-screen layer hides
// the layers below it; an over-full-screen one (alerts) leaves them shown. After every transition
// (push, pop, tab switch, present, dismiss, new root) the window compares what is on screen with what
// was, and sends viewWillDisappear:/viewDidDisappear: to each controller that left and
// viewWillAppear:/viewDidAppear: to each that came, parents first, once each. Only the top layer takes
// input.
//
// Ownership: the window holds its root; containers hold their children; a controller holds the one it
// presents. Parents and presenters are known weakly. Replacing the root releases the old tree.
//
// Presentation: a controller presents from the outermost controller that contains it (its host). A
// host that already presents refuses a second one with a log line, as does a host that is not on the
// window. Dismissing from a controller that presents removes everything above it; from a presented
// controller, removes it and everything above it. Transitions are immediate (headless: no
// animation); completions run when the transition is done.
//
// Appearance observers (addAppearanceObserver) hear of every viewDidAppear:/viewDidDisappear: the
// window sends, right after the controller's own method, so a library follows screens without the
// app's controllers calling it.
//
// Thread safety: main queue only (checked in debug builds).
#pragma once

#include "platform/uikit/View.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vod::uikit {

class Storyboard;
class NavigationController;
class TabBarController;
class Window;

enum class ModalPresentationStyle { FullScreen, OverFullScreen };

class NavigationItem {
 public:
  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  bool hidesBackButton() const { return hidesBackButton_; }
  void setHidesBackButton(bool hides);

 private:
  std::string title_;
  bool hidesBackButton_ = false;
};

class TabBarItem {
 public:
  const std::string& title() const { return title_; }
  void setTitle(std::string title);

 private:
  std::string title_;
};

class ViewController : public std::enable_shared_from_this<ViewController> {
 public:
  using ViewBuilder = std::function<std::shared_ptr<View>(ViewController&)>;

  ViewController();
  virtual ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  // The root view, loaded on first use.
  std::shared_ptr<View> view();
  bool isViewLoaded() const { return view_ != nullptr; }
  // Sets the root view; loadView overrides call it.
  void setView(std::shared_ptr<View> view);
  // The scene's builder: makes the root view with its subviews and connects the outlets.
  void setViewBuilder(ViewBuilder builder) { viewBuilder_ = std::move(builder); }

  // Life cycle, overridden by screens. The defaults do nothing.
  virtual void loadView();
  virtual void viewDidLoad() {}
  virtual void viewWillAppear(bool animated) {}
  virtual void viewDidAppear(bool animated) {}
  virtual void viewWillDisappear(bool animated) {}
  virtual void viewDidDisappear(bool animated) {}

  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  NavigationItem& navigationItem() { return navigationItem_; }
  TabBarItem& tabBarItem() { return tabBarItem_; }

  // The storyboard that made this controller, or nullptr.
  std::shared_ptr<Storyboard> storyboard() const { return storyboard_; }
  void setStoryboard(std::shared_ptr<Storyboard> storyboard) { storyboard_ = std::move(storyboard); }

  std::shared_ptr<ViewController> parentViewController() const { return parent_.lock(); }
  const std::vector<std::shared_ptr<ViewController>>& childViewControllers() const { return children_; }
  // The nearest navigation / tab bar controller that contains this one, or nullptr.
  std::shared_ptr<NavigationController> navigationController() const;
  std::shared_ptr<TabBarController> tabBarController() const;
  // For containers, the child shown now; nullptr for content controllers.
  virtual std::shared_ptr<ViewController> visibleChildViewController() const { return nullptr; }

  ModalPresentationStyle modalPresentationStyle() const { return modalStyle_; }
  void setModalPresentationStyle(ModalPresentationStyle style) { modalStyle_ = style; }
  // What this controller's host presents / the host that presents it (through its host).
  std::shared_ptr<ViewController> presentedViewController() const;
  std::shared_ptr<ViewController> presentingViewController() const;

  void presentViewController(std::shared_ptr<ViewController> controller, bool animated,
                             std::function<void()> completion);
  void dismissViewControllerAnimated(bool animated, std::function<void()> completion);
  // Pushes on the nearest navigation controller; presents when there is none.
  virtual void showViewController(std::shared_ptr<ViewController> controller,
                                  const std::shared_ptr<ViewController>& sender);

  // "PendingViewController" or "PendingViewController \"title\"".
  std::string describe() const;
  // The name of the controller's class, without namespaces ("PendingViewController").
  std::string className() const;
  // True for classes the kit itself ships (containers, alerts, pickers), which an app does not
  // write; an app's own classes answer false.
  virtual bool isFrameworkClass() const { return false; }
  // The key window when it shows this controller's view now, else nullptr.
  std::shared_ptr<Window> viewWindow() const;

 protected:
  // Containment, for containers.
  void addChildViewController(const std::shared_ptr<ViewController>& child);
  void removeChildViewController(const std::shared_ptr<ViewController>& child);

 private:
  friend class Window;
  // The outermost controller containing this one.
  const ViewController* host() const;
  ViewController* host();

  std::shared_ptr<View> view_;
  ViewBuilder viewBuilder_;
  std::string title_;
  NavigationItem navigationItem_;
  TabBarItem tabBarItem_;
  std::shared_ptr<Storyboard> storyboard_;
  std::weak_ptr<ViewController> parent_;
  std::vector<std::shared_ptr<ViewController>> children_;
  ModalPresentationStyle modalStyle_ = ModalPresentationStyle::FullScreen;
  std::shared_ptr<ViewController> presented_;
  std::weak_ptr<ViewController> presenting_;
};

class Window : public std::enable_shared_from_this<Window> {
 public:
  Window();
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  std::shared_ptr<ViewController> rootViewController() const { return root_; }
  // Replaces the root: the old root, what it presents and everything they hold are released (once
  // nothing else holds them); the new root appears.
  void setRootViewController(std::shared_ptr<ViewController> root);
  // Makes this the application's key window (the one the driver and renderer show).
  void makeKeyAndVisible();

  // The root, then each controller presented above it, bottom to top.
  std::vector<std::shared_ptr<ViewController>> presentationLayers() const;
  // The controllers shown now, parents before children, bottom layer first.
  std::vector<std::shared_ptr<ViewController>> visibleViewControllers() const;
  // The controllers of the top layer, which alone takes input, parents first.
  std::vector<std::shared_ptr<ViewController>> interactiveViewControllers() const;
  // The innermost controller of the top layer, or nullptr without a root.
  std::shared_ptr<ViewController> topViewController() const;
  // True when `view` lies in the view of an interactive controller.
  bool acceptsInput(const View& view) const;

  // Sends the appearance callbacks for what changed since the last call (see above).
  void updateAppearance();

 private:
  std::shared_ptr<ViewController> root_;
  std::vector<std::weak_ptr<ViewController>> appeared_;
  bool updating_ = false;
  bool pending_ = false;
};

// Called on the main queue after a controller's own viewDidAppear: (appeared true) or
// viewDidDisappear: (false).
using AppearanceObserver = std::function<void(ViewController& controller, bool appeared)>;
// Returns a token for removeAppearanceObserver (never 0). Any thread.
uint64_t addAppearanceObserver(AppearanceObserver observer);
void removeAppearanceObserver(uint64_t token);

namespace detail {
// Called after every transition: updates the key window's appearance.
void transitionDone();
// The chain of a controller and its visible children, parents first.
void appendVisibleChain(const std::shared_ptr<ViewController>& controller,
                        std::vector<std::shared_ptr<ViewController>>& out);
} // namespace detail

} // namespace vod::uikit
