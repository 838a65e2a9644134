// Shared by the database's end-to-end suites: the local backend with its realtime database in a
// fresh sandbox, and clients that each have their own app, database and connection.
#pragma once

#include "backend/Backend.h"
#include "backend/database/DatabaseService.h"
#include "core/VODApp.h"
#include "core/VODOptions.h"
#include "database/sync/VODDatabase.h"
#include "database/transport/FDatabaseQueue.h"
#include "platform/stores/Sandbox.h"
#include "platform/text/Json.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/NotificationCenter.h"
#include "tests/support/WaitUntil.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vod::e2e {

using vod::testing::waitUntil;

inline std::string json(const Value& value) {
  auto text = writeJson(value);
  return text.ok() ? text.value() : std::string("<unwritable>");
}

// The local backend with its realtime database, in-process on ephemeral ports, with a fresh sandbox
// root for the test (the backend's data in its "backend" folder).
class LocalBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Sandbox::makeTemporaryRoot();
    Sandbox::setRoot(root_);
    backend::BackendOptions options;
    options.dataDir = root_ / "backend";
    options.realtimeDatabase = true;
    configure(options);
    backend_ = std::make_unique<backend::Backend>(options);
    ASSERT_FALSE(backend_->start());
  }

  // Lets a suite change the backend's options before it starts.
  virtual void configure(backend::BackendOptions& /*options*/) {}

  void TearDown() override {
    backend_->stop();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::filesystem::path root_;
  std::unique_ptr<backend::Backend> backend_;
};

class LocalDatabaseTest : public LocalBackendTest {
 protected:
  void SetUp() override {
    LocalBackendTest::SetUp();
    if (HasFatalFailure()) return;
    url_ = "http://vod-local.db.localhost:" + std::to_string(backend_->httpPort());
  }

  void TearDown() override {
    for (const auto& name : appNames_) deleteApp(name);
    apps_.clear();
    databaseWorkerQueue()->sync([] {});
    callbacks_->sync([] {});
    LocalBackendTest::TearDown();
  }

  backend::DatabaseService& server() { return backend_->database(); }

  // A database of its own app, signed in as `uid` (none: no token), callbacks on the test's queue.
  std::shared_ptr<VODDatabase> client(const std::string& name, std::optional<std::string> uid,
                                      bool persistence = false) {
    auto options = VODOptions::initWithDuziveAppID(
        std::string("1:123456789012:ios:abcdef"), std::string("com.vod.test"), std::string("123456789012"),
        std::string("key"), std::nullopt, std::nullopt, std::nullopt, url_, std::nullopt, std::nullopt);
    auto app = VODApp::initInstanceWithName(name, *options);
    if (uid) {
      std::string token = server().mintIdToken(*uid);
      app->setGetTokenImplementation(
          [token](bool, VODApp::TokenCallback callback) { callback(token, std::nullopt); });
    }
    auto database = VODDatabase::databaseForApp(app);
    database->setCallbackQueue(callbacks_);
    database->setPersistenceEnabled(persistence);
    apps_.push_back(app);
    appNames_.push_back(name);
    return database;
  }

  static void deleteApp(const std::string& name) {
    NotificationCenter::defaultCenter().post(kVODAppDeleteNotification, VODApp::classObject(),
                                             Dictionary{{kVODAppNameKey, Value(name)}});
  }

  std::string url_;
  std::shared_ptr<DispatchQueue> callbacks_ = DispatchQueue::serial("test.database.e2e.callbacks");
  std::vector<std::shared_ptr<VODApp>> apps_;
  std::vector<std::string> appNames_;
};

} // namespace vod::e2e
