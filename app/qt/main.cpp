// tavorin-quilo: the task app in a window. One process is one device; --data-dir names its folder.
#include "app/AppDelegate.h"
#include "app/Startup.h"
#include "app/qt/QtWindow.h"
#include "platform/uikit/ApplicationMain.h"

#include <iostream>

// Reads the command line into launch arguments, prepares the process, installs the Qt main loop
// and then runs the application, passing its result to endProcess. Arguments that don't parse end
// it with status 2, a failed preparation with 1, and a request for help with 0.
int main(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "tavorin-quilo";
  std::string error;
  std::optional<vod::app::LaunchArguments> arguments = vod::app::parseLaunchArguments(argc, argv, &error);
  if (!arguments) {
    std::cerr << program << ": " << error << "\n" << vod::app::launchUsage(program);
    return 2;
  }
  if (arguments->help) {
    std::cout << vod::app::launchUsage(program);
    return 0;
  }
  if (std::optional<std::string> problem = vod::app::prepareProcess(*arguments)) {
    std::cerr << program << ": " << *problem << std::endl;
    return 1;
  }
  vod::qtui::useQtMainLoop(argc, argv);
  vod::app::endProcess(vod::uikit::applicationMain(argc, argv, vod::app::kAppDelegateClassName));
}
