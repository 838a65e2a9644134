// Shared set-up of the storage suites: a default app configured in code with a bucket, a storage
// host setting, a serial callback queue, a token-provider double installed through the app's token
// interop, and waiting for completions.
#pragma once

#include "core/VODApp.h"
#include "core/VODComponentRegistry.h"
#include "core/VODOptions.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/LogSink.h"
#include "storage/VODStorage.h"
#include "storage/VODStorageUtils.h"
#include "tests/support/WaitUntil.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vod::testing {

inline constexpr const char* kStorageTestAppID = "1:123456789012:ios:0a1b2c3d4e5f6789";
inline constexpr const char* kStorageTestBucket = "tareas-bucket";
inline constexpr const char* kStorageTestHost = "storage.localhost:4443";

// What a token-provider double answers: a token, an error, or nothing (nobody signed in).
struct TokenAnswer {
  std::optional<std::string> token;
  OptionalError error;
};

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogSink::startCapture(); // the core's notices about absent analytics
    VODApp::resetApps();
    VODOptions::resetDefaultOptions();
    VODComponentRegistry::resetForTesting();
    VODStorageUtils::setStorageHost(kStorageTestHost);
    auto options =
        VODOptions::initWithDuziveAppID(std::string(kStorageTestAppID), std::string("123456789012"));
    options->setStorageBucket(std::string(kStorageTestBucket));
    VODApp::configureWithOptions(options);
    app_ = VODApp::defaultApp();
    ASSERT_TRUE(app_);
  }
  void TearDown() override {
    app_.reset();
    VODApp::resetApps();
    VODOptions::resetDefaultOptions();
    VODComponentRegistry::resetForTesting();
    LogSink::stopCapture();
  }

  // Installs a token double that answers `answer` from another thread and counts its calls.
  void installTokenProvider(TokenAnswer answer) {
    auto calls = tokenCalls_;
    app_->setGetTokenImplementation([answer, calls](bool forceRefresh, VODApp::TokenCallback callback) {
      EXPECT_FALSE(forceRefresh);
      ++*calls;
      DispatchQueue::global()->async([answer, callback] { callback(answer.token, answer.error); });
    });
  }

  std::shared_ptr<VODApp> app_;
  std::shared_ptr<std::atomic<int>> tokenCalls_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::serial("test.storage.callbacks");
};

// Collects one completion's arguments and whether it ran on the expected queue.
template <typename T> class Outcome {
 public:
  void set(T value, bool onQueue) {
    std::lock_guard lock(mutex_);
    ++calls_;
    onQueue_ = onQueue_ && onQueue;
    value_ = std::move(value);
  }
  bool wait() {
    return waitUntil(
        [this] {
          std::lock_guard lock(mutex_);
          return calls_ > 0;
        },
        std::chrono::seconds(30));
  }
  T value() {
    std::lock_guard lock(mutex_);
    return *value_;
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool onQueue() {
    std::lock_guard lock(mutex_);
    return onQueue_;
  }

 private:
  std::mutex mutex_;
  int calls_ = 0;
  bool onQueue_ = true;
  std::optional<T> value_;
};

} // namespace vod::testing
