// The start-up of the app's process, before applicationMain: the command line, the sandbox, the
// trust in the local backend, the SDK's components, the scenes and the delegate class. Shared by the
// program (tavorin-quilo) and the tests that run the app as a process.
//
// Thread safety: call on the process's first thread, before applicationMain.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vod::app {

inline constexpr char kServiceInfoResource[] = "DuziveService-Info";
// The key of the client configuration naming the CA of the local backend (written by the backend).
inline constexpr char kBackendCAFileKey[] = "LocalBackendCAFile";
// The key naming the backend's base HTTPS URL (device check-in and token registration live there).
inline constexpr char kBackendURLKey[] = "LocalBackendURL";
// The key naming the backend's push gateway, "host:port" (device tokens and remote notifications).
inline constexpr char kBackendPushGatewayKey[] = "LocalBackendPushGatewayHost";

struct LaunchArguments {
  std::optional<std::filesystem::path> dataDir; // --data-dir DIR: this device's data folder
  bool help = false;                            // -h, --help
};

// Parses "[--data-dir DIR] [-h|--help]" (argv[0] is the program). On a mistake: nullopt and
// `*error` says what is wrong.
std::optional<LaunchArguments> parseLaunchArguments(int argc, const char* const* argv, std::string* error);
std::string launchUsage(const std::string& program);

// Registers the SDK's components and start-up observers (instance identity's component, analytics,
// messaging, instance identity, the analytics engine's instance-identity source). Once per process.
void loadComponents();

// Prepares the process: the sandbox root (--data-dir, else the platform's default), the client
// configuration in the main bundle and the CA it names, trusted for HTTPS and sockets (the only trust
// added; verification stays on), the backend's base URL for instance identity, the push gateway as the
// application's push client (when the configuration names one), then loadComponents(), the
// Main scenes and the delegate class. On failure (no configuration in the bundle, an unreadable one) nothing
// is started and the result says what to do.
std::optional<std::string> prepareProcess(const LaunchArguments& arguments);

// Ends the process with `code` once applicationMain has returned (the delegate has been told of the
// termination): standard output and error are flushed, and the process exits without destroying
// its static objects, which tasks still running on the queues' threads may be using.
[[noreturn]] void endProcess(int code);

} // namespace vod::app
