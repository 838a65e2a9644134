// A fresh sandbox, core logger and launch arguments per monitor test, and the monitor's console
// lines as the core logger wrote them.
#pragma once

#include "analytics/engine/VODAMeasurement.h"
#include "analytics/monitor/VODAMonitor.h"
#include "core/VODAppEnvironmentUtil.h"
#include "core/VODLogger.h"
#include "platform/stores/ProcessInfo.h"
#include "platform/stores/Sandbox.h"
#include "platform/stores/UserDefaults.h"
#include "platform/threads/LogSink.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vod::analyticstest {

// The process monitor (VODAMeasurement::monitor()) lives as long as the test binary, so it is made
// once in a sandbox of its own that also lives until the end (and is removed then), never in the
// sandbox of whichever test happens to use it first.
class ProcessMonitorSandbox {
 public:
  static void ensure() { static ProcessMonitorSandbox sandbox; }
  ~ProcessMonitorSandbox() { std::filesystem::remove_all(root_); }

 private:
  ProcessMonitorSandbox() : root_(Sandbox::makeTemporaryRoot()) {
    Sandbox::setRoot(root_);
    UserDefaults::resetStandardForTesting();
    VODAMeasurement::monitor();
    UserDefaults::resetStandardForTesting();
  }
  std::filesystem::path root_;
};

// Made before the first test of the binary, whichever it is.
class ProcessMonitorEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ProcessMonitorSandbox::ensure(); }
};
inline ::testing::Environment* const kProcessMonitorEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProcessMonitorEnvironment);

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessMonitorSandbox::ensure();
    root_ = Sandbox::makeTemporaryRoot();
    Sandbox::setRoot(root_);
    UserDefaults::resetStandardForTesting();
    setArguments({});
  }
  void TearDown() override {
    // Lines of the process monitor still on their way stay inside this test's capture.
    VODAMeasurement::monitor()->flushForTesting();
    VODLoggerFlushForTesting();
    VODLoggerResetForTesting();
    LogSink::stopCapture();
    ProcessInfo::setArguments(std::vector<std::string>{"test"});
    VODAppEnvironmentUtil::setStoreBuildForTesting(std::nullopt);
    UserDefaults::resetStandardForTesting();
    std::filesystem::remove_all(root_);
  }
  // Restarts the core logger with these launch arguments and captures its lines.
  void setArguments(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "test");
    ProcessInfo::setArguments(arguments);
    VODLoggerResetForTesting();
    LogSink::startCapture();
    VODLoggerOpenClient();
  }
  // The captured lines once `monitor` and the core logger have written everything queued.
  std::vector<std::string> lines(VODAMonitor& monitor) {
    monitor.flushForTesting();
    VODLoggerFlushForTesting();
    std::vector<std::string> out;
    for (const auto& line : LogSink::captured()) out.push_back(line.text);
    return out;
  }
  std::filesystem::path suitePath() const {
    return Sandbox::preferences() / (std::string(kVODAMonitorSuiteName) + ".plist");
  }
  std::filesystem::path root_;
};

} // namespace vod::analyticstest
