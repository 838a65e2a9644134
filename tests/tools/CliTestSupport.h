// Shared by the command-line suites: a folder of the test's own standing in for the person's home,
// the local-backend program started in it, and `db` run against it.
#pragma once

#include "tests/support/ChildProcess.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vod::testing {

// What a finished command left: its exit status (nullopt when it had to be killed) and output.
struct Finished {
  std::optional<int> status;
  std::string out;
  std::string err;
};

class CliTest : public ::testing::Test {
 protected:
  // No command a person can cause to fail may take longer than this; a hang guard, not a speed test.
  static constexpr std::chrono::seconds kHangGuard{20};
  // scripts/run checks the packages and brings the build up to date before it starts anything: on
  // a busy machine that alone can take more than a minute.
  static constexpr std::chrono::seconds kScriptStartGuard{300};

  void SetUp() override;
  void TearDown() override;

  // The environment of every child: HOME and XDG_DATA_HOME in the test's folder, the test's PATH
  // and TMPDIR, then `extra` ("NAME=value", replacing one of these).
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;
  // The backend's data folder where scripts/run and db look by default.
  std::filesystem::path dataDir() const { return folder_ / "xdg" / "vod-backend"; }

  // Starts local-backend on `dataDir()` and waits for its "ready" line; nullptr (with a test
  // failure) when it does not get there.
  std::unique_ptr<ChildProcess> startBackend(const std::vector<std::string>& extraArgs = {});
  // The value of a "name=value" line the backend printed.
  static std::string printed(const ChildProcess& backend, const std::string& name);

  // Starts db with `args` in the test's environment (plus `extra`), `input` on its standard input.
  std::unique_ptr<ChildProcess> startDb(const std::vector<std::string>& args,
                                        const std::vector<std::string>& extra = {},
                                        std::optional<std::string> input = std::nullopt);
  // Runs db to its end, waiting at most `limit` for it.
  Finished db(const std::vector<std::string>& args, const std::vector<std::string>& extra = {},
              std::optional<std::string> input = std::nullopt, std::chrono::seconds limit = kHangGuard);

  std::filesystem::path folder_;
};

} // namespace vod::testing
