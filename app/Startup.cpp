/*
 * Takes the process from its command line to the point where the app can run, and ends it.
 * parseLaunchArguments yields the options that prepareProcess applies: first the data folder, then
 * the backend settings from the bundle's plist, and last the components, scenes and app delegate.
 * Failures come back as text for the caller to show; nothing here prints them. Settings applied
 * before a failure stay in force.
 */
#include "app/Startup.h"

#include "analytics/engine/VODAInstanceIDSource.h"
#include "analytics/interface/ZEDUrazodivu.h"
#include "app/AppDelegate.h"
#include "app/Scenes.h"
#include "instance_id/VODInstanceID.h"
#include "instance_id/VODInstanceIDComponent.h"
#include "instance_id/VODInstanceIDUtilities.h"
#include "messaging/VODMessaging.h"
#include "platform/application/PushGatewayClient.h"
#include "platform/network/Http.h"
#include "platform/network/SocketStream.h"
#include "platform/stores/Bundle.h"
#include "platform/stores/Sandbox.h"
#include "platform/text/Plist.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

namespace vod::app {
namespace {

// The analytics engine asks instance identity for the installation's ID through this source.
class InstanceIDSource : public VODAInstanceIDSource {
 public:
  // Turns the Result into the optional and error pair that the engine's interface uses. The error
  // is written on failure only, and the pointer may be null.
  std::optional<std::string> appInstanceID(Error* error) override {
    Result<std::string> identity = VODInstanceID::instanceID()->appInstanceID();
    if (identity.ok()) return identity.value();
    if (error) *error = identity.error();
    return std::nullopt;
  }
};

} // namespace

// Help does not end the parsing, so a bad argument after it still fails. When the folder is given
// twice, the last one counts.
std::optional<LaunchArguments> parseLaunchArguments(int argc, const char* const* argv, std::string* error) {
  LaunchArguments arguments;
  auto fail = [&](std::string text) -> std::optional<LaunchArguments> {
    if (error) *error = std::move(text);
    return std::nullopt;
  };
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "-h" || argument == "--help") {
      arguments.help = true;
    } else if (argument == "--data-dir" || argument.starts_with("--data-dir=")) {
      std::string value;
      // "--data-dir" has 10 characters. "--data-dir=/tmp/a" has 17, so the value is what follows
      // the first 11, "/tmp/a"; a bare "--data-dir=" gives "" and is refused below.
      if (argument.size() > std::string("--data-dir").size()) {
        value = argument.substr(std::string("--data-dir=").size());
      } else {
        if (i + 1 >= argc) return fail("--data-dir needs a folder");
        // Stepping i here keeps the loop from reading the folder as an argument of its own.
        value = argv[++i];
      }
      if (value.empty()) return fail("--data-dir needs a folder");
      arguments.dataDir = value;
    } else {
      return fail("unknown argument '" + argument + "'");
    }
  }
  return arguments;
}

std::string launchUsage(const std::string& program) {
  return "usage: " + program +
         " [--data-dir DIR]\n"
         "The task app in a window, against the local backend named by the DuziveService-Info.plist\n"
         "of its bundle (the program's folder, or $VOD_BUNDLE); scripts/run prepares both.\n"
         "  --data-dir DIR   this device's data folder (default: $VOD_HOME, else\n"
         "                   ${XDG_DATA_HOME:-~/.local/share}/<bundle id>); one window per folder\n"
         "  -h, --help       print this help\n";
}

void loadComponents() {
  static std::once_flag once;
  // A second caller waits until the first has finished, so on return the components are registered
  // whichever thread did it.
  std::call_once(once, [] {
    VODInstanceIDRegisterComponent();
    ZEDUrazodivu::registerComponent();
    VODMessaging::load();
    VODInstanceID::load();
    VODAInstanceIDSource::registerSource(std::make_shared<InstanceIDSource>());
  });
}

// The result is inverted from the usual optional: nullopt means success, and a value is the
// message that says why the app cannot start.
std::optional<std::string> prepareProcess(const LaunchArguments& arguments) {
  std::shared_ptr<const Bundle> bundle = Bundle::main();
  std::string bundleIdentifier = bundle->bundleIdentifier();
  if (!bundleIdentifier.empty()) Sandbox::setBundleIdentifier(bundleIdentifier);
  if (arguments.dataDir) Sandbox::setRoot(*arguments.dataDir);

  std::filesystem::path configuration = bundle->pathForResource(kServiceInfoResource, "plist");
  if (configuration.empty()) {
    return "no " + std::string(kServiceInfoResource) + ".plist in the app's bundle " +
           bundle->bundlePath().string() +
           ": start the local backend and the app with scripts/run, or point VOD_BUNDLE at a folder "
           "holding the backend's client configuration";
  }
  Result<Dictionary> settings = readPlistDictionaryFile(configuration);
  if (!settings.ok())
    return "cannot read " + configuration.string() + ": " + settings.error().localizedDescription();
  if (const Value* ca = settings.value().find(kBackendCAFileKey);
      ca && ca->isString() && !ca->asString().empty()) {
    // With an error_code the check does not throw; a path that cannot be examined counts as
    // missing.
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(ca->asString(), ignored))
      return "the backend's CA file " + ca->asString() + " (named in " + configuration.string() +
             ") is missing: start the backend again with scripts/run";
    Http::setExtraTrustedCAFile(ca->asString());
    setExtraTrustedCAFile(ca->asString());
  }
  // Device check-in and token registration live at the backend's base URL.
  if (const Value* url = settings.value().find(kBackendURLKey);
      url && url->isString() && !url->asString().empty())
    VODInstanceIDSetServerURL(url->asString());

  // Device tokens and remote notifications come from the backend's push gateway.
  if (const Value* gateway = settings.value().find(kBackendPushGatewayKey);
      gateway && gateway->isString() && !gateway->asString().empty()) {
    const std::string& address = gateway->asString();
    // The last colon splits the address, so a host may hold colons itself: "::1:8080" gives host
    // "::1" and port 8080.
    size_t colon = address.rfind(':');
    unsigned port = 0;
    const char* end = address.data() + address.size();
    // The port must be digits up to the end, so "host:80x" fails on the end pointer. "host:" and a
    // number too large for unsigned leave port at 0, which is refused, as is 70000 for being above
    // 65535. The colon tests come first because colon + 1 has no meaning without one.
    if (colon == std::string::npos || colon == 0 ||
        std::from_chars(address.data() + colon + 1, end, port).ptr != end || port == 0 || port > 65535)
      return "the push gateway \"" + address + "\" named in " + configuration.string() +
             " is not host:port: start the backend again with scripts/run";
    PushGatewayClient::Options options;
    options.host = address.substr(0, colon);
    options.port = static_cast<uint16_t>(port);
    Application::shared()->setPushClient(PushGatewayClient::create(std::move(options)));
  }

  // Reached only when the checks above have passed, so a refused configuration registers no
  // components, scenes or app delegate in this call.
  loadComponents();
  registerMainScenes();
  registerAppDelegate();
  return std::nullopt;
}

// _Exit runs no static destructors or atexit handlers, so threads still at work never meet
// destroyed objects. It need not flush buffered output either, hence the flushes first.
void endProcess(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

} // namespace vod::app
