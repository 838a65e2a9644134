/*
 * Drives the login screen through the UI driver against the backend of the fixture, from an empty
 * form to a relaunch with a session. Accounts are made directly through VODAuth, so the screen's
 * own sign-in is what gets tested. Results are read from three sides: the controller at the
 * window's root, the values left in UserDefaults, and the backend's count of account calls.
 * Replies arrive asynchronously, so a test waits with runUntil before it checks what a sign-in led
 * to.
 */
#include "app/LoginViewController.h"
#include "app/TabBarController.h"
#include "tests/app/AppFixture.h"

#include <gtest/gtest.h>

namespace vod::app::testing {
namespace {

using uikit::testing::onMain;

class LoginE2ETest : public AppFixture {
 protected:
  // The callback writes to the local `done`, so the wait must come before the return. Signing out
  // afterwards lets showLogin start without a session.
  void createAccount(const std::string& email, const std::string& password) {
    bool done = false;
    VODAuth::auth()->createUserWithEmail(email, password, [&](std::shared_ptr<VODUser>, OptionalError error) {
      EXPECT_FALSE(error);
      done = true;
    });
    ASSERT_TRUE(driver().runUntil([&] { return done; }, std::chrono::seconds(30)));
    VODAuth::auth()->signOut();
  }
  // The cast gives null for another kind of root controller, so this is false while the login is
  // the root.
  bool tabBarIsRoot() {
    return onMain([&] {
      return std::dynamic_pointer_cast<TabBarController>(driver().window()->rootViewController()) != nullptr;
    });
  }
};

TEST_F(LoginE2ETest, FirstLaunchSendsNothingAndShowsAnEmptyForm) {
  // Seeded so that the null check at the end proves a removal, not just a key that was never set.
  UserDefaults::standard()->setObject("clave", Value(std::string("old secret")));
  showLogin();
  EXPECT_EQ(accountCalls(), 0u);
  auto mail = std::dynamic_pointer_cast<uikit::TextField>(driver().find("txtCorreo"));
  auto pass = std::dynamic_pointer_cast<uikit::TextField>(driver().find("txtPass"));
  ASSERT_TRUE(mail && pass);
  EXPECT_EQ(mail->text(), "");
  EXPECT_EQ(pass->text(), "");
  // A password an older version stored is removed at load.
  EXPECT_TRUE(UserDefaults::standard()->objectForKey("clave").isNull());
}

TEST_F(LoginE2ETest, WrongPasswordShowsTheAlertAndEndsTheIgnoring) {
  createAccount("ana@tienda.mx", "correcta1");
  showLogin();
  ASSERT_TRUE(driver().type("txtCorreo", "ana@tienda.mx"));
  ASSERT_TRUE(driver().type("txtPass", "equivocada"));
  ASSERT_TRUE(driver().tap("btLogin"));
  ASSERT_TRUE(driver().runUntil([&] { return driver().alert().has_value(); }, std::chrono::seconds(30)));
  auto alert = *driver().alert();
  EXPECT_EQ(alert.title, "Login Error");
  EXPECT_EQ(alert.message, "Usuario o contraseña incorrectos, vuelva a intentar");
  // Stops here on another count, since the next line indexes the first action.
  ASSERT_EQ(alert.actions.size(), 1u);
  EXPECT_EQ(alert.actions[0].title, "Cerrar");
  EXPECT_FALSE(onMain([] { return uikit::Application::sharedApplication().isIgnoringInteractionEvents(); }));
  EXPECT_TRUE(UserDefaults::standard()->objectForKey("logged").isNull());
}

TEST_F(LoginE2ETest, SuccessStoresNoPasswordAndARelaunchSkipsTheSignIn) {
  createAccount("ana@tienda.mx", "correcta1");
  showLogin();
  // Held weakly so the test itself doesn't keep the login screen alive; it must expire once the
  // tab bar replaces it.
  std::weak_ptr<uikit::ViewController> login = onMain([&] { return driver().topController(); });
  ASSERT_TRUE(driver().type("txtCorreo", "ana@tienda.mx"));
  ASSERT_TRUE(driver().type("txtPass", "correcta1"));
  ASSERT_TRUE(driver().tap("btLogin"));
  ASSERT_TRUE(driver().runUntil([&] { return tabBarIsRoot(); }, std::chrono::seconds(30)));
  auto defaults = UserDefaults::standard();
  EXPECT_EQ(defaults->objectForKey("usuario"), Value(std::string("ana@tienda.mx")));
  EXPECT_EQ(defaults->objectForKey("logged"), Value(std::string("1")));
  EXPECT_TRUE(defaults->objectForKey("clave").isNull());
  EXPECT_TRUE(driver().runUntil([&] { return login.expired(); }, std::chrono::seconds(5)));
  // The login's busy period is over; the pending tab's own load (it ignores touches until its
  // first data) ends too.
  EXPECT_TRUE(
      driver().runUntil([] { return !uikit::Application::sharedApplication().isIgnoringInteractionEvents(); },
                        std::chrono::seconds(30)));

  relaunch();
  // The sign-in above has already been counted, so the check compares against this value, not
  // zero.
  size_t signInsBefore = backend_->accounts().callCount("verifyPassword");
  showLogin();
  // Checked without a wait: the tab bar must already be the root when showLogin returns.
  EXPECT_TRUE(tabBarIsRoot());
  EXPECT_EQ(backend_->accounts().callCount("verifyPassword"), signInsBefore);
}

} // namespace
} // namespace vod::app::testing
