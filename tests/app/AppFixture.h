// The fixture the app's end-to-end suites share: the local backend in-process (accounts and the
// realtime database on), a fresh sandbox with the backend's client configuration, the default app
// configured from it, the Main scenes registered and a UI driver. relaunch() starts the app again
// on the same sandbox, as a new process would (defaults re-read, keychain re-opened, apps made
// anew), while the backend keeps running. A suite that sets `withAppRules_` in its constructor runs
// the backend with the app's access rules (as `local-backend` serves them) instead of the
// authenticated-only table, and makes its users with addUser (the account and its user record,
// past the rules, as `local-backend add-user` does).
#pragma once

#include "app/LoginViewController.h"
#include "app/Scenes.h"
#include "auth/VODAuth.h"
#include "auth/rpc/VODAuthGlobalWorkQueue.h"
#include "backend/Backend.h"
#include "backend/accounts/AccountService.h"
#include "core/VODApp.h"
#include "core/VODComponentRegistry.h"
#include "core/VODOptions.h"
#include "database/sync/VODDatabase.h"
#include "database/transport/FDatabaseQueue.h"
#include "platform/network/Http.h"
#include "platform/network/SocketStream.h"
#include "platform/stores/Keychain.h"
#include "platform/stores/Sandbox.h"
#include "platform/stores/UserDefaults.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/uikit/testing/Driver.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <variant>

namespace vod::app::testing {

// Bounds every wait of the app's tests that should succeed: generous, for a busy machine.
inline constexpr std::chrono::seconds kWait{30};

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Sandbox::makeTemporaryRoot();
    Sandbox::setRoot(root_);
    backend::BackendOptions options;
    options.dataDir = root_ / "backend";
    options.accounts = true;
    options.realtimeDatabase = true;
    options.passwordHashCost.log2N = 10;
    options.appRules = withAppRules_;
    if (maxDatabaseMessageBytes_ != 0) options.maxDatabaseMessageBytes = maxDatabaseMessageBytes_;
    backend_ = std::make_unique<backend::Backend>(options);
    OptionalError error = backend_->start();
    ASSERT_FALSE(error) << error->description();
    Http::setExtraTrustedCAFile(backend_->caFile());
    setExtraTrustedCAFile(backend_->caFile().string());
    registerMainScenes();
    launchApp();
  }

  void TearDown() override {
    closeApp();
    backend_.reset();
    Http::setExtraTrustedCAFile({});
    setExtraTrustedCAFile("");
    Sandbox::setRoot({});
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Configures the default app from the backend's client configuration and makes a new driver.
  void launchApp() {
    Keychain::setShared(nullptr);
    UserDefaults::resetStandardForTesting();
    VODApp::resetApps();
    VODOptions::resetDefaultOptions();
    VODComponentRegistry::resetForTesting();
    prepareLaunch();
    VODApp::configureWithOptions(VODOptions::initWithContentsOfFile(backend_->clientConfigFile()));
    driver_ = std::make_unique<uikit::testing::Driver>();
  }

  // What a suite's launch adds before the app is configured (the SDK components it starts: the
  // registry is emptied before each launch); nothing by default.
  virtual void prepareLaunch() {}

  // `deleteApp`: announce the app's deletion (its stored user and database go with it), as at the
  // end of a test; a relaunch keeps them, as a process exit does.
  void closeApp(bool deleteApp = true) {
    driver_.reset();
    // The database object and its repo outlive the app until its deletion is announced: a later
    // app of the same name would reuse them.
    auto app = VODApp::defaultApp();
    if (deleteApp && app)
      NotificationCenter::defaultCenter().post(kVODAppDeleteNotification, VODApp::classObject(),
                                               Dictionary{{kVODAppNameKey, Value(app->name())}});
    databaseWorkerQueue()->sync([] {});
    VODAuthGlobalWorkQueue()->sync([] {});
    VODApp::resetApps();
    VODComponentRegistry::resetForTesting();
    Keychain::setShared(nullptr);
  }

  void relaunch() {
    closeApp(false);
    launchApp();
  }

  // The app deleted and installed again: its offline stores are gone with it (the signed-in person
  // must sign in again). A read refused by the backend is then refused on the device too, instead
  // of being answered from what the device kept of an earlier read.
  void reinstallApp() {
    closeApp(true);
    std::error_code ignored;
    std::filesystem::remove_all(Sandbox::documents() / "rivudiza", ignored);
    launchApp();
  }

  // The backend goes away, as when the device loses its connection or the server is restarted: its
  // connections close and its ports refuse. Nothing it acknowledged is lost (its data folder stays).
  void stopBackend() { backend_->stop(); }
  // The backend comes back on the same data folder and ports.
  void startBackend() {
    OptionalError error = backend_->start();
    ASSERT_FALSE(error) << error->description();
  }

  // Shows the initial scene, "LoginV", as the app does at launch.
  void showLogin() {
    uikit::testing::onMain([] { showScene(instantiateMainScene(kLoginScene), kLoginScene); });
  }

  size_t accountCalls() const {
    size_t total = 0;
    for (const char* endpoint :
         {"signupNewUser", "verifyPassword", "getAccountInfo", "getOobConfirmationCode"})
      total += backend_->accounts().callCount(endpoint);
    return total;
  }

  // Makes an account of the app with its user record (password "secreta12"); its uid.
  std::string addUser(const std::string& email, const std::string& name, int64_t level,
                      const std::string& levelName) {
    std::variant<std::string, Error> made = backend_->addUser({email, kPassword, name, level, levelName});
    if (auto* error = std::get_if<Error>(&made)) {
      ADD_FAILURE() << error->description();
      return {};
    }
    return std::get<std::string>(made);
  }

  // Signs the default app in as `email` (password "secreta12"); false on failure.
  bool signIn(const std::string& email) {
    bool done = false;
    OptionalError failure;
    VODAuth::auth()->signInWithEmail(email, kPassword, [&](std::shared_ptr<VODUser>, OptionalError error) {
      failure = std::move(error);
      done = true;
    });
    if (!driver().runUntil([&] { return done; }, std::chrono::seconds(30))) return false;
    return !failure;
  }

  std::string ns() const { return backend_->clientConfig().identity.databaseNamespace; }

  uikit::testing::Driver& driver() { return *driver_; }

  // The login scene is the root: the login screen inside its navigation controller.
  bool loginIsRoot() {
    return uikit::testing::onMain([&] {
      auto navigation =
          std::dynamic_pointer_cast<uikit::NavigationController>(driver().window()->rootViewController());
      return navigation && !navigation->viewControllers().empty() &&
             std::dynamic_pointer_cast<ViewController>(navigation->viewControllers().front()) != nullptr;
    });
  }

  // The title of the screen on top.
  std::string topTitle() {
    return uikit::testing::onMain([&] { return driver().topController()->title(); });
  }

  static constexpr const char* kPassword = "secreta12";
  bool withAppRules_ = false;
  // The largest database message the backend takes (0: its default); set in a constructor.
  size_t maxDatabaseMessageBytes_ = 0;

  std::filesystem::path root_;
  std::unique_ptr<backend::Backend> backend_;
  std::unique_ptr<uikit::testing::Driver> driver_;
};

} // namespace vod::app::testing
