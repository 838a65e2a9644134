// The app as its own process, offscreen, against the local backend in this process: the program
// tavorin-quilo, and a peer with the same start-up that reports its root scene. One data folder is
// one device; a new process on a folder where a user signed in reaches the tab bar without signing
// in again.
#include "auth/VODAuth.h"
#include "auth/rpc/VODAuthGlobalWorkQueue.h"
#include "backend/Backend.h"
#include "backend/accounts/AccountService.h"
#include "core/VODApp.h"
#include "core/VODComponentRegistry.h"
#include "core/VODOptions.h"
#include "platform/network/Http.h"
#include "platform/network/SocketStream.h"
#include "platform/stores/Bundle.h"
#include "platform/stores/Keychain.h"
#include "platform/stores/Sandbox.h"
#include "platform/stores/UserDefaults.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/RunLoop.h"
#include "tests/app/BackendWithBundle.h"
#include "tests/support/ChildProcess.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace vod::app {
namespace {

using vod::testing::ChildProcess;

class AppProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Sandbox::makeTemporaryRoot();
    ASSERT_NO_FATAL_FAILURE(app::testing::startBackendWithBundle(root_, false, backend_, bundle_));
    std::filesystem::create_directories(root_ / "runtime");
    std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
  }
  void TearDown() override {
    backend_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::vector<std::string> environment(const std::filesystem::path& bundle) const {
    return {"VOD_BUNDLE=" + bundle.string(), "QT_QPA_PLATFORM=offscreen",
            "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(), "HOME=" + root_.string(), "LANG=C.UTF-8"};
  }

  size_t signIns() const {
    return backend_->accounts().callCount("verifyPassword") + backend_->accounts().callCount("signupNewUser");
  }

  // Signs a new user up on the device folder `device` as the login screen leaves it: the user in
  // the keychain, "usuario" and "logged" "1" in the defaults. The app of this process is gone after.
  void signUpOnDevice(const std::filesystem::path& device, const std::string& email) {
    std::string previousIdentifier = Sandbox::bundleIdentifier();
    // The app's bundle and identifier, which name its defaults file and keychain service.
    Bundle::setMainBundlePath(bundle_);
    Sandbox::setBundleIdentifier("org.vod.tasks");
    Sandbox::setRoot(device);
    Keychain::setShared(nullptr);
    UserDefaults::resetStandardForTesting();
    Http::setExtraTrustedCAFile(backend_->caFile());
    setExtraTrustedCAFile(backend_->caFile().string());
    VODApp::configureWithOptions(VODOptions::initWithContentsOfFile(backend_->clientConfigFile()));
    std::atomic<bool> done = false;
    VODAuth::auth()->createUserWithEmail(email, "correcta1",
                                         [&](std::shared_ptr<VODUser>, OptionalError error) {
                                           EXPECT_FALSE(error);
                                           done = true;
                                         });
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return done.load(); }, std::chrono::seconds(30)));
    auto defaults = UserDefaults::standard();
    defaults->setObject("usuario", Value(email));
    defaults->setObject("logged", Value(std::string("1")));
    ASSERT_FALSE(defaults->synchronize());
    VODAuthGlobalWorkQueue()->sync([] {});
    VODApp::resetApps();
    VODOptions::resetDefaultOptions();
    VODComponentRegistry::resetForTesting();
    Keychain::setShared(nullptr);
    UserDefaults::resetStandardForTesting();
    Http::setExtraTrustedCAFile({});
    setExtraTrustedCAFile("");
    Sandbox::setRoot({});
    Sandbox::setBundleIdentifier(previousIdentifier);
    Bundle::setMainBundlePath({});
  }

  std::filesystem::path root_;
  std::filesystem::path bundle_;
  std::unique_ptr<backend::Backend> backend_;
};

TEST_F(AppProcessTest, TheProgramExplainsWhatItNeeds) {
  {
    ChildProcess app({TAVORIN_QUILO_PATH, "--bogus"}, environment(bundle_));
    EXPECT_EQ(app.waitWithin(std::chrono::seconds(60)), 2);
    EXPECT_NE(app.err().find("unknown argument '--bogus'"), std::string::npos) << app.err();
    EXPECT_NE(app.err().find("--data-dir DIR"), std::string::npos) << app.err();
  }
  {
    ChildProcess app({TAVORIN_QUILO_PATH, "--help"}, environment(bundle_));
    EXPECT_EQ(app.waitWithin(std::chrono::seconds(60)), 0);
    EXPECT_NE(app.out().find("usage: "), std::string::npos) << app.out();
  }
  {
    auto empty = root_ / "empty.app";
    std::filesystem::create_directories(empty);
    ChildProcess app({TAVORIN_QUILO_PATH, "--data-dir", (root_ / "device").string()}, environment(empty));
    EXPECT_EQ(app.waitWithin(std::chrono::seconds(60)), 1);
    EXPECT_NE(app.err().find("scripts/run"), std::string::npos) << app.err();
  }
}

TEST_F(AppProcessTest, TheProgramLaunchesOffscreenAndEndsCleanlyOnSigterm) {
  auto device = root_ / "device";
  ChildProcess app({TAVORIN_QUILO_PATH, "--data-dir", device.string()}, environment(bundle_));
  // The last launch step asks the platform for a device token: the backend's push gateway gives
  // one, and the delegate tells only its length.
  ASSERT_TRUE(app.waitForOutput([](const std::string& out) {
    return out.find("APNs token retrieved: 32 bytes") != std::string::npos;
  })) << app.out()
      << app.err();
  // The instance identity checked in with the backend, trusting its CA.
  ASSERT_TRUE(app.waitForOutput([](const std::string& out) {
    return out.find("Rivudiza registration token: ") != std::string::npos;
  })) << app.out()
      << app.err();
  app.terminate();
  EXPECT_EQ(app.waitWithin(std::chrono::seconds(60)), 0) << app.err();
  EXPECT_TRUE(std::filesystem::is_directory(device / "Library"));
  EXPECT_EQ(signIns(), 0u) << "a first launch sends no sign-in";
}

TEST_F(AppProcessTest, ANewProcessOnASignedInDeviceReachesTheTabBarWithoutSigningIn) {
  auto fresh = root_ / "fresh";
  {
    ChildProcess peer({APP_SCENE_PEER_PATH, "--data-dir", fresh.string()}, environment(bundle_));
    ASSERT_TRUE(peer.waitForOutput([](const std::string& out) {
      return out.find("scene: ") != std::string::npos;
    })) << peer.err();
    peer.terminate();
    EXPECT_EQ(peer.waitWithin(std::chrono::seconds(60)), 0) << peer.err();
    EXPECT_EQ(peer.out().find("scene: "), peer.out().find("scene: LoginV")) << peer.out();
    EXPECT_EQ(peer.out().find("tabbar"), std::string::npos) << peer.out();
  }

  auto device = root_ / "ana";
  signUpOnDevice(device, "ana@tienda.mx");
  size_t before = signIns();
  ChildProcess peer({APP_SCENE_PEER_PATH, "--data-dir", device.string()}, environment(bundle_));
  ASSERT_TRUE(peer.waitForOutput([](const std::string& out) {
    return out.find("scene: tabbar") != std::string::npos;
  })) << peer.out()
      << peer.err();
  peer.terminate();
  EXPECT_EQ(peer.waitWithin(std::chrono::seconds(60)), 0) << peer.err();
  EXPECT_EQ(signIns(), before) << "the user came back from the keychain";
  EXPECT_EQ(backend_->accounts().callCount("verifyPassword"), 0u);
}

} // namespace
} // namespace vod::app
