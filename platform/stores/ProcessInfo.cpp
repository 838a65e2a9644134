/*
 * Answers questions about the running process from two kinds of source: values kept in memory and
 * system calls made afresh. The launch arguments and the environment overrides each live in a
 * holder with its own mutex, and readers get copies made under that lock. An environment lookup
 * tries the override map first and reaches getenv only when the name has no entry there. The
 * machine, kernel and host queries share no state and turn a failed system call into an empty
 * string.
 */
#include "platform/stores/ProcessInfo.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <link.h>
#include <map>
#include <mutex>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace vod {
namespace {

struct Arguments {
  std::mutex mutex;
  std::vector<std::string> values;
};

Arguments& launchArguments() {
  // Leaking it keeps the mutex and the values usable by threads and static destructors that still
  // run while the process exits.
  static Arguments* arguments = new Arguments; // never destroyed
  return *arguments;
}

struct EnvironmentOverrides {
  std::mutex mutex;
  // An entry holding nullopt hides a real variable; a name without an entry has no override.
  std::map<std::string, std::optional<std::string>, std::less<>> values; // guarded by mutex
};

EnvironmentOverrides& environmentOverrides() {
  static EnvironmentOverrides* overrides = new EnvironmentOverrides; // never destroyed
  return *overrides;
}

} // namespace

void ProcessInfo::setArguments(int argc, const char* const* argv) {
  std::vector<std::string> values;
  // A null entry ends the list even when argc claims more, and a null argv gives an empty list.
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) values.emplace_back(argv[i]);
  setArguments(std::move(values));
}

void ProcessInfo::setArguments(std::vector<std::string> arguments) {
  Arguments& args = launchArguments();
  std::lock_guard lock(args.mutex);
  args.values = std::move(arguments);
}

std::vector<std::string> ProcessInfo::arguments() {
  Arguments& args = launchArguments();
  std::lock_guard lock(args.mutex);
  return args.values;
}

bool ProcessInfo::hasArgument(std::string_view argument) {
  Arguments& args = launchArguments();
  std::lock_guard lock(args.mutex);
  return std::find(args.values.begin(), args.values.end(), argument) != args.values.end();
}

std::optional<std::string> ProcessInfo::environment(const std::string& name) {
  {
    EnvironmentOverrides& overrides = environmentOverrides();
    std::lock_guard lock(overrides.mutex);
    // Tests for the entry, not its value: an override of nullopt returns here and must not fall
    // through to getenv.
    if (auto it = overrides.values.find(name); it != overrides.values.end()) return it->second;
  }
  const char* value = ::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void ProcessInfo::setEnvironmentOverride(const std::string& name, std::optional<std::string> value) {
  EnvironmentOverrides& overrides = environmentOverrides();
  std::lock_guard lock(overrides.mutex);
  // Replaces an earlier override of the same name, where a plain insert would keep the old one.
  overrides.values.insert_or_assign(name, std::move(value));
}

void ProcessInfo::clearEnvironmentOverride(const std::string& name) {
  EnvironmentOverrides& overrides = environmentOverrides();
  std::lock_guard lock(overrides.mutex);
  overrides.values.erase(name);
}

std::vector<std::string> ProcessInfo::loadedImagePaths() {
  std::vector<std::string> paths;
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  // Pushed even on failure, so that index 0 stays the program's place.
  paths.push_back(error ? std::string() : program.string());
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* list = static_cast<std::vector<std::string>*>(data);
        // The main program is reported with an empty name and the kernel's vDSO with one that has
        // no slash. Skipping both keeps the program from being listed twice and leaves only file
        // paths.
        if (info->dlpi_name != nullptr &&
            std::string_view(info->dlpi_name).find('/') != std::string_view::npos) {
          list->push_back(info->dlpi_name);
        }
        // Any other value would stop the walk at this image.
        return 0;
      },
      &paths);
  return paths;
}

std::string ProcessInfo::machine() {
  utsname info{};
  if (uname(&info) != 0) return "";
  return info.machine;
}

std::string ProcessInfo::systemVersion() {
  utsname info{};
  if (uname(&info) != 0) return "";
  return detail::leadingVersion(info.release);
}

namespace detail {
std::string leadingVersion(std::string_view release) {
  // Digits, and dots that sit between digits.
  size_t end = 0;
  // "6.1.0-18-amd64" stops at the first dash with end = 5, giving "6.1.0". A dot needs a digit
  // right after it, so "6.-rc" gives "6", and ".5" gives "".
  while (end < release.size()) {
    // isdigit is undefined for negative values, which a plain char can hold.
    if (std::isdigit(static_cast<unsigned char>(release[end]))) {
      ++end;
    } else if (release[end] == '.' && end > 0 && end + 1 < release.size() &&
               std::isdigit(static_cast<unsigned char>(release[end + 1]))) {
      ++end;
    } else {
      break;
    }
  }
  return std::string(release.substr(0, end));
}
} // namespace detail

int ProcessInfo::processIdentifier() {
  return static_cast<int>(::getpid());
}

std::string ProcessInfo::hostName() {
  // The last byte is never offered to gethostname, so a name cut to fit still ends in a zero.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

} // namespace vod
