// A session revoked on another device ends here: two devices of one staff member against the local
// backend in this process. Device B is the app with its screens (its delegate launched, signed in
// through the login screen, the tab bar shown); device A is a second app of the same account. A
// password reset from A, or the account's deletion from A, and B's next token refresh signs B out
// and shows its login screen again; no retry is left pending.
//
// The refresh timer goes through the authentication dispatcher's seam: the test records B's pending
// refresh and runs it when it wants "the next refresh" to happen, instead of waiting 55 minutes.
// B's database notices a password reset sooner: its refused login asks for a fresh token, and that
// refusal ends B's session as the timer's would.
#include "app/AppDelegate.h"
#include "app/LoginViewController.h"
#include "app/TabBarController.h"
#include "auth/VODAuthDispatcher.h"
#include "auth/VODUser.h"
#include "platform/threads/DispatchQueue.h"
#include "tests/app/AppFixture.h"
#include "tests/app/QuietDelegate.h"

#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <vector>

namespace vod::app::testing {
namespace {

using uikit::testing::onMain;

constexpr char kEmail[] = "ana@tienda.mx";
constexpr char kOtherDevice[] = "otro-dispositivo";

class SessionRevocationE2ETest : public AppFixture {
 protected:
  SessionRevocationE2ETest() { withAppRules_ = true; }

  void SetUp() override {
    VODAuthDispatcher::sharedInstance().setDispatchAfterImplementation(
        [this](double, std::shared_ptr<DispatchQueue> queue, VODAuthDispatcher::Task task) {
          std::lock_guard lock(mutex_);
          pending_.push_back({std::move(queue), std::move(task)});
        });
    AppFixture::SetUp();
  }

  void TearDown() override {
    if (other_) {
      NotificationCenter::defaultCenter().post(kVODAppDeleteNotification, VODApp::classObject(),
                                               Dictionary{{kVODAppNameKey, Value(kOtherDevice)}});
      other_.reset();
    }
    delegate_.reset();
    AppFixture::TearDown();
    VODAuthDispatcher::sharedInstance().setDispatchAfterImplementation(nullptr);
  }

  // Launches device B's delegate as the platform would (the app is already configured by the
  // fixture; notifications and messaging are not part of this journey).
  void launchDelegate() {
    delegate_ = launchQuietDelegate();
    ASSERT_TRUE(delegate_) << "the app's delegate did not finish launching";
  }

  bool tabBarIsRoot() {
    return onMain([&] {
      return std::dynamic_pointer_cast<TabBarController>(driver().window()->rootViewController()) != nullptr;
    });
  }

  size_t pendingCount() {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }

  // Device B: signed in through the login screen, its tab bar shown and its token refresh pending.
  void signInOnScreen() {
    launchDelegate();
    showLogin();
    ASSERT_TRUE(driver().type("txtCorreo", kEmail));
    ASSERT_TRUE(driver().type("txtPass", kPassword));
    ASSERT_TRUE(driver().tap("btLogin"));
    ASSERT_TRUE(driver().runUntil([&] { return tabBarIsRoot(); }, kWait));
    // The tab bar's screens read the database, whose first token request switches refresh on.
    ASSERT_TRUE(driver().runUntil([&] { return pendingCount() > 0; }, kWait));
  }

  // Device A: a second app of the same account, signed in.
  std::shared_ptr<VODAuth> otherDevice() {
    other_ = VODApp::initInstanceWithName(kOtherDevice,
                                          *VODOptions::initWithContentsOfFile(backend_->clientConfigFile()));
    auto auth = VODAuth::authWithApp(other_);
    bool signedIn = false;
    auth->signInWithEmail(kEmail, kPassword, [&](std::shared_ptr<VODUser> user, OptionalError error) {
      EXPECT_FALSE(error) << error->description();
      signedIn = user != nullptr;
    });
    EXPECT_TRUE(driver().runUntil([&] { return signedIn; }, kWait));
    return auth;
  }

  // Runs every refresh B has pending, once, as their timers would.
  void runPendingRefreshes() {
    std::vector<Pending> due;
    {
      std::lock_guard lock(mutex_);
      due.swap(pending_);
    }
    for (auto& entry : due) entry.queue->async(entry.task);
  }

  // After `revoke` ran on device A, B's next refresh signs B out and shows the login scene.
  void expectSignedOutByTheNextRefresh() {
    size_t refreshesBefore = backend_->accounts().callCount("token");
    runPendingRefreshes();
    EXPECT_TRUE(driver().runUntil([&] { return !VODAuth::auth()->currentUser() && loginIsRoot(); }, kWait))
        << driver().dump();
    // Refused once: the refresh that was due asked, and nothing retries after the refusal.
    EXPECT_GE(backend_->accounts().callCount("token"), refreshesBefore + 1);
    VODAuthGlobalWorkQueue()->sync([] {});
    EXPECT_EQ(pendingCount(), 0u);
    // The login form asks for the password again.
    auto pass = std::dynamic_pointer_cast<uikit::TextField>(driver().find("txtPass"));
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->text(), "");
  }

  // Resets the account's password from device A, through the e-mailed code.
  void resetThePasswordOn(VODAuth& other) {
    bool sent = false;
    other.sendPasswordResetWithEmail(std::string(kEmail), [&](OptionalError error) {
      EXPECT_FALSE(error) << error->description();
      sent = true;
    });
    ASSERT_TRUE(driver().runUntil([&] { return sent; }, kWait));
    std::string code = resetCodeFromOutbox();
    ASSERT_FALSE(code.empty());
    bool confirmed = false;
    other.confirmPasswordResetWithCode(code, "nueva-clave1", [&](OptionalError error) {
      EXPECT_FALSE(error) << error->description();
      confirmed = true;
    });
    ASSERT_TRUE(driver().runUntil([&] { return confirmed; }, kWait));
  }

  // Takes B's database offline and waits until its connection is closed.
  void goOffline() {
    VODDatabase::database()->goOffline();
    databaseWorkerQueue()->sync([] {});
  }

  std::string resetCodeFromOutbox() {
    std::string message;
    for (const auto& entry : std::filesystem::directory_iterator(backend_->accounts().outboxDirectory())) {
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find(kEmail) != std::string::npos) message = text.str();
    }
    size_t at = message.find("oobCode=");
    if (at == std::string::npos) return {};
    return message.substr(at + 8, message.find_first_of("&\r\n ", at + 8) - at - 8);
  }

  struct Pending {
    std::shared_ptr<DispatchQueue> queue;
    VODAuthDispatcher::Task task;
  };
  std::mutex mutex_;
  std::vector<Pending> pending_; // guarded by mutex_
  std::shared_ptr<AppDelegate> delegate_;
  std::shared_ptr<VODApp> other_;
};

TEST_F(SessionRevocationE2ETest, APasswordResetOnAnotherDeviceSignsThisOneOutAtItsNextRefresh) {
  addUser(kEmail, "Ana", 10, "Vendedor");
  signInOnScreen();
  if (HasFatalFailure()) return;
  auto other = otherDevice();
  // B's database is offline, so the reset cannot end its login there (the next journey covers
  // that): only the timer's refresh is left to notice.
  goOffline();

  resetThePasswordOn(*other);
  ASSERT_TRUE(VODAuth::auth()->currentUser());
  ASSERT_TRUE(tabBarIsRoot());

  expectSignedOutByTheNextRefresh();
}

// The timer need not come: the backend ends B's database login at once when the password changes,
// the database asks for a fresh token, and that refusal signs B out. The timer's refresh never runs
// here (the seam only records it), and B is at its login screen within seconds.
TEST_F(SessionRevocationE2ETest, APasswordResetOnAnotherDeviceSignsThisOneOutWithinSecondsWithoutItsTimer) {
  constexpr std::chrono::seconds kWithinSeconds{15};
  addUser(kEmail, "Ana", 10, "Vendedor");
  signInOnScreen();
  if (HasFatalFailure()) return;
  auto other = otherDevice();
  size_t refreshesBefore = backend_->accounts().callCount("token");

  resetThePasswordOn(*other);
  if (HasFatalFailure()) return;
  auto reset = std::chrono::steady_clock::now();

  EXPECT_TRUE(
      driver().runUntil([&] { return !VODAuth::auth()->currentUser() && loginIsRoot(); }, kWithinSeconds))
      << driver().dump();
  EXPECT_LT(std::chrono::steady_clock::now() - reset, kWithinSeconds);
  // The database's forced refresh asked and was refused; the timer's was never run.
  EXPECT_GE(backend_->accounts().callCount("token"), refreshesBefore + 1);
  EXPECT_GE(pendingCount(), 1u);
  auto pass = std::dynamic_pointer_cast<uikit::TextField>(driver().find("txtPass"));
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->text(), "");
}

TEST_F(SessionRevocationE2ETest, DeletingTheAccountOnAnotherDeviceSignsThisOneOutAtItsNextRefresh) {
  addUser(kEmail, "Ana", 10, "Vendedor");
  signInOnScreen();
  if (HasFatalFailure()) return;
  auto other = otherDevice();
  auto user = other->currentUser();
  ASSERT_TRUE(user);
  // B's database is offline: a login it tried with its old token would be refused and end the
  // session at once; here the timer's refresh is the one to notice.
  goOffline();

  bool deleted = false;
  user->deleteWithCompletion([&](OptionalError error) {
    EXPECT_FALSE(error) << error->description();
    deleted = true;
  });
  ASSERT_TRUE(driver().runUntil([&] { return deleted; }, kWait));
  ASSERT_TRUE(VODAuth::auth()->currentUser());

  expectSignedOutByTheNextRefresh();
}

} // namespace
} // namespace vod::app::testing
