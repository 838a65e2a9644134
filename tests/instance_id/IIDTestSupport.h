// A fresh sandbox root and keychain folder for each instance-identity test.
#pragma once

#include "core/VODLogger.h"
#include "platform/stores/Keychain.h"
#include "platform/stores/Sandbox.h"
#include "platform/threads/Clock.h"
#include "platform/threads/LogSink.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace vod::testing {

class SandboxTest : public ::testing::Test {
 protected:
  // Derived fixtures call this before their own set-up, and TearDown after their own, since what
  // they build lies under root_.
  void SetUp() override {
    root_ = Sandbox::makeTemporaryRoot();
    Sandbox::setRoot(root_);
    // The keychain folder is asked of Sandbox after the new root is set, so the order of these
    // steps counts.
    fileKeychain_ = std::make_shared<FileKeychain>(Sandbox::keychains());
    Keychain::setShared(fileKeychain_);
  }
  void TearDown() override {
    Keychain::setShared(nullptr);
    Sandbox::setRoot({});
    // With an error code given, a failed removal is not thrown out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path root_;
  std::shared_ptr<FileKeychain> fileKeychain_;
};

// Captures the logger's lines at every level while alive.
class CapturedLogs {
 public:
  CapturedLogs() {
    VODLoggerSetLevel(7);
    // Earlier lines are flushed out before the capture starts, so they do not land in it.
    VODLoggerFlushForTesting();
    LogSink::startCapture();
  }
  ~CapturedLogs() {
    VODLoggerFlushForTesting();
    LogSink::stopCapture();
    // Sets level 5, whatever the level was before the capture.
    VODLoggerSetLevel(5);
    VODLoggerFlushForTesting();
  }
  std::vector<std::string> lines() const {
    VODLoggerFlushForTesting();
    std::vector<std::string> result;
    for (const LogSink::Line& line : LogSink::captured()) result.push_back(line.text);
    return result;
  }
};

} // namespace vod::testing
