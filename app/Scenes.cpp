/*
 * Keeps the table from scene identifiers to screens and moves the key window between them.
 * registerMainScenes stores closures, so a screen is made when its scene is instantiated and not
 * at registration. At that moment makeScreen looks for a factory and then for the app's own class,
 * so a factory set after registration still takes effect. The factory map is shared state behind
 * one mutex; the navigation functions keep nothing and read the window's present controllers on
 * each call.
 */
#include "app/Scenes.h"

#include "app/AccountScreens.h"
#include "app/AsignViewController.h"
#include "app/CompletedViewController.h"
#include "app/EditUserViewController.h"
#include "app/ExtrasViewController.h"
#include "app/FotoReviewViewController.h"
#include "app/FotosViewController.h"
#include "app/LoginViewController.h"
#include "app/NewTaskViewController.h"
#include "app/PendingViewController.h"
#include "app/ReviewTaskViewController.h"
#include "app/TabBarController.h"
#include "app/UsuariosViewController.h"
#include "platform/uikit/Application.h"
#include "platform/uikit/Containers.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace vod::app {

namespace {

// A function's static is built on first use, so the lock is ready even for a caller that runs
// during static initialization.
std::mutex& factoriesLock() {
  static std::mutex lock;
  return lock;
}

// Hold factoriesLock() for as long as the returned map or an iterator into it is in use.
std::map<std::string, ScreenFactory>& factories() {
  static std::map<std::string, ScreenFactory> map;
  return map;
}

// Gives each screen class a function of one signature, which lets the table below hold plain
// function pointers.
template <typename Screen> std::shared_ptr<uikit::ViewController> make() {
  return std::make_shared<Screen>();
}

// The app's own screen for each screen identifier, where no factory was set.
struct BuiltInScreen {
  const char* screenId;
  std::shared_ptr<uikit::ViewController> (*make)();
};
// An identifier missing here and without a factory ends as a plain controller. The tab bar has no
// row because registerMainScenes builds it itself.
constexpr BuiltInScreen kBuiltInScreens[] = {
    {kLoginScreen, make<ViewController>},
    {kSignUpScene, make<RegisterViewController>},
    {kResetScene, make<ResetViewController>},
    {kUsersTab, make<UsuariosViewController>},
    {kExtrasTab, make<ExtrasViewController>},
    {kEditUserScene, make<EditUserViewController>},
    {kPendingTab, make<PendingViewController>},
    {kCompletedTab, make<CompletedViewController>},
    {kUserSelectScene, make<AsignViewController>},
    {kNewTaskScene, make<NewTaskViewController>},
    {kReviewScene, make<ReviewTaskViewController>},
    {kFotosScene, make<FotosViewController>},
    {kFotoReviewScene, make<FotoReviewViewController>},
};

// The screen set with setScreenFactory, else the app's own, else a plain one with `title`.
std::shared_ptr<uikit::ViewController> makeScreen(const std::string& screenId, const std::string& title) {
  // The factory is copied under the lock and called after its release. The mutex is not recursive,
  // so a factory that called setScreenFactory or made another screen would otherwise block on it.
  ScreenFactory factory;
  {
    std::lock_guard<std::mutex> guard(factoriesLock());
    auto found = factories().find(screenId);
    if (found != factories().end()) factory = found->second;
  }
  // No factory, an empty one and one that returns null all come out as null here and go on to the
  // built-in table.
  std::shared_ptr<uikit::ViewController> screen = factory ? factory() : nullptr;
  if (!screen) {
    for (const BuiltInScreen& builtIn : kBuiltInScreens) {
      if (screenId == builtIn.screenId) {
        screen = builtIn.make();
        break;
      }
    }
  }
  // The title goes to the plain controller alone; a factory's or the app's own screen is returned
  // untouched.
  if (!screen) {
    screen = std::make_shared<uikit::ViewController>();
    screen->setTitle(title);
  }
  return screen;
}

struct TitledScreen {
  const char* screenId;
  const char* title;
};
// The order is the tab index: "Pendientes" is 0 and "Completadas" 1, so moving a row changes what
// a selection by index opens.
constexpr TitledScreen kTabs[] = {
    {kPendingTab, "Pendientes"},
    {kCompletedTab, "Completadas"},
    {kUsersTab, "Usuarios"},
    {kExtrasTab, "Extras"},
};

// The scenes that are one screen each, with the title of a plain stand-in.
constexpr TitledScreen kScreenScenes[] = {
    {kSignUpScene, "Registro"},    {kResetScene, "Recuperar"},     {kEditUserScene, "Usuario"},
    {kUserSelectScene, "Asignar"}, {kNewTaskScene, "Nueva tarea"}, {kReviewScene, "Revisar"},
    {kFotosScene, "Fotos"},        {kFotoReviewScene, "Foto"},
};

} // namespace

// Screens already made stay as they are. Setting an empty factory brings the app's own screen
// back, since makeScreen tests the copy before calling it.
void setScreenFactory(const std::string& screenId, ScreenFactory factory) {
  std::lock_guard<std::mutex> guard(factoriesLock());
  factories()[screenId] = std::move(factory);
}

void registerMainScenes() {
  using uikit::Storyboard;
  Storyboard::registerScene(kMainStoryboard, kLoginScene,
                            {[](Storyboard&) -> std::shared_ptr<uikit::ViewController> {
                               return uikit::NavigationController::withRoot(
                                   makeScreen(kLoginScreen, "Login"));
                             },
                             {}});
  Storyboard::registerScene(kMainStoryboard, kTabBarScene,
                            {[](Storyboard&) -> std::shared_ptr<uikit::ViewController> {
                               auto tabBar = std::make_shared<TabBarController>();
                               std::vector<std::shared_ptr<uikit::ViewController>> tabs;
                               for (const auto& tab : kTabs) {
                                 auto navigation = uikit::NavigationController::withRoot(
                                     makeScreen(tab.screenId, tab.title));
                                 navigation->setTitle(tab.title);
                                 // The tab's text is set on the navigation controller, so it does
                                 // not depend on the screen inside having a title.
                                 navigation->tabBarItem().setTitle(tab.title);
                                 tabs.push_back(navigation);
                               }
                               tabBar->setViewControllers(tabs, false);
                               return tabBar;
                             },
                             {}});
  // The scenes that are one screen each.
  for (const auto& scene : kScreenScenes) {
    std::string identifier = scene.screenId;
    std::string title = scene.title;
    // The closure outlives this loop pass, so it holds its own copies of the identifier and title.
    Storyboard::registerScene(
        kMainStoryboard, identifier,
        {[identifier, title](Storyboard&) { return makeScreen(identifier, title); }, {}});
  }
  Storyboard::setInitialScene(kMainStoryboard, kLoginScene);
}

std::shared_ptr<uikit::ViewController> instantiateMainScene(std::string_view identifier) {
  return uikit::Storyboard::storyboardWithName(kMainStoryboard)
      ->instantiateViewControllerWithIdentifier(identifier);
}

void showScene(const std::shared_ptr<uikit::ViewController>& controller, std::string_view identifier) {
  auto window = uikit::Application::sharedApplication().keyWindow();
  // Without a key window nothing is opened, and the controller goes when its caller lets go of it.
  if (!window) return;
  if (identifier == kTabBarScene || identifier == kLoginScene || !window->rootViewController()) {
    window->setRootViewController(controller);
    return;
  }
  // Walk the presentation chain from the root; stop at an earlier controller of the same class.
  // The root itself is one too: the new controller takes its place.
  auto presenter = window->rootViewController();
  // typeid of the dereferenced pointer gives the class at run time, and only the exact class
  // matches. Plain titled controllers therefore all count as one class, whatever scene they stand
  // for.
  const auto& wanted = typeid(*controller);
  if (typeid(*presenter) == wanted) {
    window->setRootViewController(controller);
    return;
  }
  // Ends with presenter at the topmost controller, or just below the first match. For tab bar ->
  // review -> fotos and a new review, it stops at the tab bar; the old review and fotos are
  // dismissed, and the new review is presented there.
  while (auto presented = presenter->presentedViewController()) {
    if (typeid(*presented) == wanted) break;
    presenter = presented;
  }
  // Still presenting something here means that the loop stopped at a match.
  if (presenter->presentedViewController()) presenter->dismissViewControllerAnimated(false, nullptr);
  presenter->presentViewController(controller, true, nullptr);
}

void leaveScene(uikit::ViewController& screen) {
  // Serves as the value to search for in the stack, and keeps the screen alive until this function
  // returns, even when the pop drops the stack's reference.
  auto keep = screen.shared_from_this();
  if (auto navigation = screen.navigationController()) {
    const auto& stack = navigation->viewControllers();
    auto at = std::find(stack.begin(), stack.end(), keep);
    // A stack's first controller cannot be popped, so a screen in that place goes on to the
    // dismissal check below.
    if (at != stack.end() && at != stack.begin()) {
      // With the stack [list, form, picker], leaving picker is a plain pop, while leaving form
      // sets the stack to [list], the range before it.
      if (at + 1 == stack.end())
        navigation->popViewControllerAnimated(true);
      else
        navigation->setViewControllers(std::vector<std::shared_ptr<uikit::ViewController>>(stack.begin(), at),
                                       true);
      return;
    }
  }
  if (screen.presentingViewController()) {
    screen.dismissViewControllerAnimated(true, nullptr);
    return;
  }
  showScene(instantiateMainScene(kTabBarScene), kTabBarScene);
}

void returnToTabRootWhenTabLeft(uikit::ViewController& screen) {
  auto navigation = screen.navigationController();
  auto tabs = screen.tabBarController();
  // While this stack is still the selected tab, the screen vanished for another reason, such as a
  // screen pushed over it, and the stack must stay.
  if (!navigation || !tabs || tabs->selectedViewController() == navigation) return;
  navigation->popToRootViewControllerAnimated(false);
}

} // namespace vod::app
