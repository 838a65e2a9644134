// Shared fixtures of the persistence tests: a fresh sandbox root per test and captured log lines.
#pragma once

#include "core/VODLogger.h"
#include "database/persistence/APLevelDB.h"
#include "platform/stores/Sandbox.h"
#include "platform/threads/LogSink.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace vod::testing_support {

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Sandbox::makeTemporaryRoot();
    Sandbox::setRoot(root_);
    LogSink::startCapture();
  }
  void TearDown() override {
    LogSink::stopCapture();
    Sandbox::setRoot({});
    std::filesystem::remove_all(root_);
  }

  // The captured log lines that contain `code`.
  std::vector<std::string> logLines(const std::string& code) {
    VODLoggerFlushForTesting();
    std::vector<std::string> lines;
    for (const auto& line : LogSink::captured()) {
      if (line.text.find(code) != std::string::npos) lines.push_back(line.text);
    }
    return lines;
  }

  std::filesystem::path root_;
};

// Every key and value of a database, in key order.
inline std::map<std::string, std::string> dump(const APLevelDB& db) {
  std::map<std::string, std::string> all;
  db.enumerateKeysAndValuesAsData(
      [&](std::string_view key, std::string_view value, bool*) { all.emplace(key, value); });
  return all;
}

} // namespace vod::testing_support
