// Runs this test binary again as a second process of the same installation: the child test
// "InstallationChild.DISABLED_PrintState" points its sandbox at `root` and prints the installation's
// midnight offset and vendor ID, so a test sees what a new process of the app would read.
#pragma once

#include "tests/support/ChildProcess.h"

#include <filesystem>
#include <optional>
#include <string>

namespace vod::analyticstest {

struct InstallationState {
  std::string midnightOffset;
  std::string vendorID;
};

inline std::optional<InstallationState> readInstallationStateInNewProcess(const std::filesystem::path& root) {
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  testing::ChildProcess child(
      {exe, "--gtest_filter=InstallationChild.DISABLED_PrintState", "--gtest_also_run_disabled_tests"},
      {"VODA_INSTALLATION_ROOT=" + root.string()});
  if (!child.started() || child.wait() != 0) return std::nullopt;
  std::string out = child.out();
  auto field = [&](const std::string& name) -> std::optional<std::string> {
    size_t at = out.find(name + "=<");
    if (at == std::string::npos) return std::nullopt;
    size_t start = at + name.size() + 2;
    size_t end = out.find('>', start);
    if (end == std::string::npos) return std::nullopt;
    return out.substr(start, end - start);
  };
  auto offset = field("offset");
  auto vendor = field("vendor");
  if (!offset || !vendor) return std::nullopt;
  return InstallationState{*offset, *vendor};
}

} // namespace vod::analyticstest
