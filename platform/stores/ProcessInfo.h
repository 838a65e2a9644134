// ProcessInfo: facts about this process and the machine it runs on.
//
// The launch arguments are handed over once by main() (setArguments(argc, argv)); tests may replace
// them. Everything else is read from the system on each call.
//
// The environment is read here rather than with getenv wherever a test must change what the code
// sees: changing the real environment (setenv) while other threads read it is a data race that can
// crash them, so a test sets an override instead, which only this process's readers see.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

class ProcessInfo {
 public:
  // Replaces the launch arguments (argv[0] included).
  static void setArguments(int argc, const char* const* argv);
  static void setArguments(std::vector<std::string> arguments);
  // The launch arguments as set; empty until set.
  static std::vector<std::string> arguments();
  // True when one launch argument equals `argument` exactly (e.g. "-VODDebugEnabled").
  static bool hasArgument(std::string_view argument);

  // The environment variable's value, or nullopt when it is not set; an override set for `name`
  // wins over the real environment. (Not safe against a concurrent setenv, like getenv; safe
  // against concurrent overrides.)
  static std::optional<std::string> environment(const std::string& name);
  // Makes environment(name) return `value` (nullopt: as if the variable were not set) until the
  // override is cleared; the real environment is left alone. For tests.
  static void setEnvironmentOverride(const std::string& name, std::optional<std::string> value);
  // Drops the override of `name`: environment(name) reads the real environment again.
  static void clearEnvironmentOverride(const std::string& name);

  // The hardware name from uname ("x86_64", "aarch64").
  static std::string machine();
  // The leading dotted numbers of the kernel release ("6.1.0" for "6.1.0-18-amd64").
  static std::string systemVersion();
  static int processIdentifier();
  static std::string hostName();
  // The paths of the images loaded in the process: the program first ("" when it cannot be read),
  // then each shared object mapped from a file.
  static std::vector<std::string> loadedImagePaths();

  ProcessInfo() = delete;
};

namespace detail {
// The leading "N(.N)*" of a kernel release string; "" when it starts with no digit.
std::string leadingVersion(std::string_view release);
} // namespace detail

} // namespace vod
