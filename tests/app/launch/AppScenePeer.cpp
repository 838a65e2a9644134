// A test's stand-in for tavorin-quilo: the same start-up and Qt window (offscreen in tests), plus
// one line on standard output each time the key window's root scene changes: "scene: LoginV",
// "scene: tabbar" or "scene: other". SIGTERM ends it as it ends the app.
#include "app/AppDelegate.h"
#include "app/LoginViewController.h"
#include "app/Startup.h"
#include "app/TabBarController.h"
#include "app/qt/QtWindow.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/uikit/Application.h"
#include "platform/uikit/ApplicationMain.h"
#include "platform/uikit/Containers.h"

#include <functional>
#include <iostream>
#include <memory>

namespace {

std::string sceneName(const std::shared_ptr<vod::uikit::ViewController>& root) {
  if (!root) return "none";
  if (std::dynamic_pointer_cast<vod::app::TabBarController>(root)) return "tabbar";
  auto navigation = std::dynamic_pointer_cast<vod::uikit::NavigationController>(root);
  if (navigation && !navigation->viewControllers().empty() &&
      std::dynamic_pointer_cast<vod::app::ViewController>(navigation->viewControllers().front()))
    return "LoginV";
  return "other";
}

// Reports the root scene whenever it changes; runs on the main queue every 20 ms.
void watchScenes(std::shared_ptr<std::string> last) {
  auto window = vod::uikit::Application::sharedApplication().keyWindow();
  if (window) {
    std::string name = sceneName(window->rootViewController());
    if (name != *last) {
      *last = name;
      std::cout << "scene: " << name << std::endl;
    }
  }
  vod::DispatchQueue::main()->after(std::chrono::milliseconds(20), [last] { watchScenes(last); });
}

} // namespace

int main(int argc, char** argv) {
  std::string error;
  auto arguments = vod::app::parseLaunchArguments(argc, argv, &error);
  if (!arguments) {
    std::cerr << error << std::endl;
    return 2;
  }
  if (auto problem = vod::app::prepareProcess(*arguments)) {
    std::cerr << *problem << std::endl;
    return 1;
  }
  vod::qtui::useQtMainLoop(argc, argv);
  vod::DispatchQueue::main()->async([] { watchScenes(std::make_shared<std::string>()); });
  vod::app::endProcess(vod::uikit::applicationMain(argc, argv, vod::app::kAppDelegateClassName));
}
