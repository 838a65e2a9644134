// Shared set-up of the app and options tests: a fresh sandbox root, a fixture bundle folder with an
// Info.plist and a DuziveService-Info.plist written by the property-list writer, captured log lines
// and recorded notifications. Every test starts with no apps, no cached options and no components.
#pragma once

#include "core/VODApp.h"
#include "core/VODComponentRegistry.h"
#include "core/VODLogger.h"
#include "core/VODOptions.h"
#include "platform/stores/Bundle.h"
#include "platform/stores/Sandbox.h"
#include "platform/stores/UserDefaults.h"
#include "platform/text/Plist.h"
#include "platform/threads/LogSink.h"
#include "platform/threads/NotificationCenter.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace vod::testing {

inline constexpr const char* kTestBundleID = "org.vod.tareas";
inline constexpr const char* kTestAppID = "1:123456789012:ios:0a1b2c3d4e5f6789";

inline Dictionary defaultServiceInfo() {
  return Dictionary{
      {"API_KEY", Value("test-api-key")},
      {"CLIENT_ID", Value("123456789012-abc.apps.localhost")},
      {"DCM_SENDER_ID", Value("123456789012")},
      {"PROJECT_ID", Value("tareas-local")},
      {"DUZIVE_APP_ID", Value(kTestAppID)},
      {"DATABASE_URL", Value("https://tareas-local.db.localhost")},
      {"STORAGE_BUCKET", Value("tareas-local.storage.localhost")},
      {"BUNDLE_ID", Value(kTestBundleID)},
  };
}

// The value under `key`, null when absent.
inline Value at(const Dictionary& d, std::string_view key) {
  const Value* v = d.find(key);
  return v ? *v : Value();
}

// One notification as an observer saw it.
struct RecordedNotification {
  std::string name;
  const void* sender = nullptr;
  Dictionary userInfo;
};

class VODAppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Sandbox::makeTemporaryRoot();
    Sandbox::setRoot(root_);
    UserDefaults::resetStandardForTesting();
    bundle_ = root_ / "Tareas.app";
    std::filesystem::create_directories(bundle_);
    writeInfoPlist(Dictionary{{"CFBundleIdentifier", Value(kTestBundleID)}});
    writeServiceInfo(defaultServiceInfo());
    resetProcessState();
    LogSink::startCapture();
    for (const char* name : {kVODAppReadyToConfigureSDKNotification, kVODAppDeleteNotification,
                             kVODAppDiagnosticsNotification}) {
      tokens_.push_back(NotificationCenter::defaultCenter().addObserver(
          name, nullptr, nullptr, [this](const Notification& n) { record(n.name, n.sender, n.userInfo); }));
    }
  }

  void TearDown() override {
    for (auto token : tokens_) NotificationCenter::defaultCenter().removeObserver(token);
    VODLoggerResetForTesting();
    LogSink::stopCapture();
    resetProcessState();
    Bundle::setMainBundlePath({});
    UserDefaults::resetStandardForTesting();
    std::filesystem::remove_all(root_);
  }

  static void resetProcessState() {
    VODApp::resetApps();
    VODOptions::resetDefaultOptions();
    VODComponentRegistry::resetForTesting();
  }

  void writePlist(const std::filesystem::path& path, const Value& value) {
    auto xml = writePlistXml(value);
    ASSERT_TRUE(xml.ok());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << xml.value();
  }
  // Rewrites Info.plist and makes the fixture folder the main bundle again (re-reading it).
  void writeInfoPlist(const Dictionary& info) {
    writePlist(bundle_ / "Info.plist", Value(info));
    Bundle::setMainBundlePath(bundle_);
  }
  void writeServiceInfo(const Dictionary& info) {
    writePlist(bundle_ / "DuziveService-Info.plist", Value(info));
    VODOptions::resetDefaultOptions();
  }
  void removeServiceInfo() {
    std::filesystem::remove(bundle_ / "DuziveService-Info.plist");
    VODOptions::resetDefaultOptions();
  }

  // Adds an event to the ordered log shared by notifications and hooks.
  void record(std::string name, const void* sender = nullptr, Dictionary userInfo = {}) {
    std::lock_guard lock(mutex_);
    events_.push_back(RecordedNotification{std::move(name), sender, std::move(userInfo)});
  }
  std::vector<RecordedNotification> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> eventNames() {
    std::vector<std::string> names;
    for (const auto& e : events()) names.push_back(e.name);
    return names;
  }
  std::vector<RecordedNotification> eventsNamed(std::string_view name) {
    std::vector<RecordedNotification> out;
    for (const auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

  // Log lines written so far.
  std::vector<std::string> logLines() {
    VODLoggerFlushForTesting();
    std::vector<std::string> out;
    for (const auto& line : LogSink::captured()) out.push_back(line.text);
    return out;
  }
  // How many log lines carry the code.
  size_t countLogCode(std::string_view code) {
    std::string tag = "[" + std::string(code) + "]";
    size_t n = 0;
    for (const auto& line : logLines()) {
      if (line.find(tag) != std::string::npos) ++n;
    }
    return n;
  }

  std::filesystem::path root_;
  std::filesystem::path bundle_;
  std::vector<NotificationCenter::Token> tokens_;
  std::mutex mutex_;
  std::vector<RecordedNotification> events_;
};

// Runs `fn` and returns the Exception it raised; fails the test when it raises none.
template <typename Fn> Exception expectException(Fn&& fn) {
  try {
    fn();
  } catch (const Exception& e) {
    return e;
  }
  ADD_FAILURE() << "no exception";
  return Exception("", "");
}

} // namespace vod::testing
