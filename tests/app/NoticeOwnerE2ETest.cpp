// A notice is its person's, on a device two people share, with the backend in this process: a
// refusal told to Ana over her screens, whose session then ends elsewhere (her password changed on
// another device), is not shown over the login screen nor to Olga, who signs in next; it reaches
// Ana at her next sign-in on the device.
#include "app/AppDelegate.h"
#include "app/FotoReviewViewController.h"
#include "app/LoginViewController.h"
#include "app/TabBarController.h"
#include "app/UserDatabase.h"
#include "auth/VODUser.h"
#include "backend/storage/StorageService.h"
#include "tests/app/PhotoFixture.h"
#include "tests/app/QuietDelegate.h"

#include <gtest/gtest.h>
#include <string>

namespace vod::app::testing {
namespace {

constexpr char kAnasOtherDevice[] = "otro-dispositivo";
constexpr char kAnasNewPassword[] = "nueva-clave1";

class NoticeOwnerE2ETest : public PhotoFixture {
 protected:
  void TearDown() override {
    if (other_) {
      NotificationCenter::defaultCenter().post(kVODAppDeleteNotification, VODApp::classObject(),
                                               Dictionary{{kVODAppNameKey, Value(kAnasOtherDevice)}});
      other_.reset();
    }
    delegate_.reset();
    PhotoFixture::TearDown();
  }

  // The app's delegate launched as the platform would (the app is configured by the fixture): it
  // shows the login screen when the session ends.
  void launchDelegate() {
    delegate_ = launchQuietDelegate();
    ASSERT_TRUE(delegate_) << "the app's delegate did not finish launching";
  }

  // Signs `email` in with `password` and shows the tab bar, as the login screen does.
  bool signInAndShowTabs(const std::string& email, const std::string& password) {
    bool done = false;
    OptionalError failure;
    VODAuth::auth()->signInWithEmail(email, password, [&](std::shared_ptr<VODUser>, OptionalError error) {
      failure = std::move(error);
      done = true;
    });
    if (!driver().runUntil([&] { return done; }, kWait) || failure) return false;
    onMain([] { showScene(instantiateMainScene(kTabBarScene), kTabBarScene); });
    return true;
  }

  // Signs the person out as "Cerrar sesión" does, and shows the login.
  void signOut() {
    onMain([&] {
      userDatabaseWillSignOut();
      ASSERT_FALSE(VODAuth::auth()->signOut());
      showScene(instantiateMainScene(kLoginScene), kLoginScene);
    });
  }

  // Another device of Ana's changes her password: the sessions of this device end.
  void passwordChangedElsewhere() {
    other_ = VODApp::initInstanceWithName(kAnasOtherDevice,
                                          *VODOptions::initWithContentsOfFile(backend_->clientConfigFile()));
    auto auth = VODAuth::authWithApp(other_);
    std::shared_ptr<VODUser> user;
    bool signedIn = false;
    auth->signInWithEmail("ana@tienda.mx", kPassword,
                          [&](std::shared_ptr<VODUser> signedInUser, OptionalError error) {
                            EXPECT_FALSE(error) << error->description();
                            user = signedInUser;
                            signedIn = true;
                          });
    ASSERT_TRUE(driver().runUntil([&] { return signedIn; }, kWait));
    ASSERT_TRUE(user);
    bool changed = false;
    user->updatePassword(kAnasNewPassword, [&](OptionalError error) {
      EXPECT_FALSE(error) << error->description();
      changed = true;
    });
    ASSERT_TRUE(driver().runUntil([&] { return changed; }, kWait));
  }

  std::shared_ptr<AppDelegate> delegate_;
  std::shared_ptr<VODApp> other_;
};

TEST_F(NoticeOwnerE2ETest, ARefusalToldToOnePersonNeverReachesTheLoginNorTheNextPersonAndWaitsForThem) {
  const std::string id = "0A000000-0000-4000-8000-000000000001";
  seedTaskAndComment(1);
  seedPhoto(id, ana_, "Ana", gradientJpeg(8, 8));
  launchDelegate();
  ASSERT_TRUE(signInAndShowTabs("ana@tienda.mx", kPassword));
  // Ana opens her photo and deletes it; the backend refuses the delete, and she is told over the
  // viewer.
  onMain([&] {
    UserDefaults::standard()->setObject("taskid", Value(task_));
    UserDefaults::standard()->setObject("commid", Value(comm_));
    showScene(instantiateMainScene(kFotosScene), kFotosScene);
  });
  ASSERT_TRUE(driver().runUntil([&] { return listed().size() == 1 && !ignoring(); }, kWait))
      << driver().dump();
  ASSERT_TRUE(choose(id));
  auto viewer = std::dynamic_pointer_cast<FotoReviewViewController>(driver().topController());
  ASSERT_TRUE(viewer) << driver().dump();
  ASSERT_TRUE(driver().runUntil([&] { return viewer->downloadDone() && !ignoring(); }, kWait));
  backend_->storage().failNext(1, 403);
  ASSERT_TRUE(driver().tap("btElim"));
  ASSERT_TRUE(driver().runUntil([&] { return driver().alert().has_value(); }, kWait)) << driver().dump();
  const uikit::testing::Driver::AlertInfo told = *driver().alert();
  EXPECT_EQ(told.title, "Foto");
  viewer.reset();

  // Her session ends on another device while the notice is shown: the login screen replaces her
  // screens, and the notice is not shown over it.
  passwordChangedElsewhere();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver().runUntil([&] { return !VODAuth::auth()->currentUser() && loginIsRoot(); }, kWait))
      << driver().dump();
  pump(std::chrono::milliseconds(1500));
  EXPECT_FALSE(driver().alert().has_value()) << driver().dump();

  // Olga signs in on the same device and works: nothing of Ana's is shown to her.
  ASSERT_TRUE(signInAndShowTabs("olga@tienda.mx", kPassword));
  pump(std::chrono::milliseconds(1500));
  EXPECT_FALSE(driver().alert().has_value()) << driver().dump();
  signOut();
  pump(std::chrono::milliseconds(1000));
  EXPECT_FALSE(driver().alert().has_value()) << driver().dump();

  // Ana is back, with her new password: she is told, until she closes it.
  ASSERT_TRUE(signInAndShowTabs("ana@tienda.mx", kAnasNewPassword));
  ASSERT_TRUE(driver().runUntil(
      [&] {
        auto alert = driver().alert();
        return alert && alert->title == told.title && alert->message == told.message;
      },
      kWait))
      << driver().dump();
  // Closed once the tab bar's lists have loaded and give the touches back.
  ASSERT_TRUE(driver().runUntil([&] { return !ignoring(); }, kWait)) << driver().dump();
  ASSERT_TRUE(driver().tapAlert("Cerrar")) << driver().dump();
  pump(std::chrono::milliseconds(1500));
  EXPECT_FALSE(driver().alert().has_value()) << driver().dump();
}

} // namespace
} // namespace vod::app::testing
