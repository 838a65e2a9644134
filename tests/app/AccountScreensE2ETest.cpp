/*
 * Drives the sign-up and password-reset scenes through their named controls and checks the outcome
 * on the screen, in the user defaults and at the backend. Each test opens its scene over the login
 * scene, types and taps through the driver, and pumps runUntil for up to kWait where a result
 * arrives later. Backend call counts and the number of files in the outbox show whether a request
 * or a mail went out at all, which the screen alone can't tell.
 */
#include "app/AccountScreens.h"
#include "app/TabBarController.h"
#include "auth/VODUser.h"
#include "backend/database/DatabaseService.h"
#include "tests/app/AppFixture.h"

#include <gtest/gtest.h>

namespace vod::app::testing {
namespace {

using uikit::testing::onMain;

class AccountScreensE2ETest : public AppFixture {
 protected:
  // Shows the login scene with `identifier` presented over it, as the storyboard leads there.
  void open(const char* identifier) {
    showLogin();
    onMain([&] { showScene(instantiateMainScene(identifier), identifier); });
  }
  std::shared_ptr<uikit::TextField> field(std::string_view name) {
    // Null when the view found under the name is not a text field, so a test asserts the result
    // before it relies on it.
    return std::dynamic_pointer_cast<uikit::TextField>(driver().find(name));
  }
  bool ignoring() {
    return onMain([] { return uikit::Application::sharedApplication().isIgnoringInteractionEvents(); });
  }
  bool tabBarIsRoot() {
    return onMain([&] {
      return std::dynamic_pointer_cast<TabBarController>(driver().window()->rootViewController()) != nullptr;
    });
  }
  std::string ns() const { return backend_->clientConfig().identity.databaseNamespace; }
  size_t outboxMessages() const {
    size_t count = 0;
    // With an error_code the iterator of a directory that can't be opened, such as one that
    // doesn't exist yet, equals the end iterator, so the count is 0 and nothing is thrown.
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator(backend_->accounts().outboxDirectory(), ignored);
         it != std::filesystem::directory_iterator(); ++it)
      ++count;
    return count;
  }
  std::optional<uikit::testing::Driver::AlertInfo> waitForAlert() {
    // The result of the wait is dropped: after a timeout the returned optional is empty and the
    // caller's ASSERT reports it. An alert still open from an earlier step ends the wait at once,
    // so each step has to close its own alert first.
    driver().runUntil([&] { return driver().alert().has_value(); }, kWait);
    return driver().alert();
  }
};

TEST_F(AccountScreensE2ETest, SignUpWithAnEmptyNameMarksItAndCreatesNoAccount) {
  open(kSignUpScene);
  ASSERT_TRUE(driver().type("txtCorreo", "luis@tienda.mx"));
  ASSERT_TRUE(driver().type("txtPass", "secreta12"));
  ASSERT_TRUE(driver().tap("btRegistrar"));
  auto nombre = field("txtNombre");
  ASSERT_TRUE(nombre);
  onMain([&] {
    EXPECT_EQ(nombre->layer().borderWidth(), 1.0);
    EXPECT_EQ(nombre->layer().borderColor(), uikit::Color::redColor());
    EXPECT_EQ(field("txtCorreo")->layer().borderWidth(), 0.0);
  });
  // No call at all shows that the empty name stops the sign-up before the request, not that the
  // backend turned it down.
  EXPECT_EQ(backend_->accounts().callCount("signupNewUser"), 0u);
  EXPECT_FALSE(ignoring());
  EXPECT_FALSE(driver().alert());
}

TEST_F(AccountScreensE2ETest, SignUpWritesExactlyTheUserRecordAndShowsTheTabBar) {
  open(kSignUpScene);
  ASSERT_TRUE(driver().type("txtNombre", "Luis"));
  ASSERT_TRUE(driver().type("txtCorreo", "luis@tienda.mx"));
  ASSERT_TRUE(driver().type("txtPass", "secreta12"));
  ASSERT_TRUE(driver().tap("btRegistrar"));
  ASSERT_TRUE(driver().runUntil([&] { return tabBarIsRoot(); }, kWait));
  auto user = VODAuth::auth()->currentUser();
  ASSERT_TRUE(user && user->uid());
  Value expected = Dictionary{{"Correo", Value(std::string("luis@tienda.mx"))},
                              {"Nombre", Value(std::string("Luis"))},
                              {"Type", Value(std::string("Vendedor"))},
                              {"TypeID", Value(10)}};
  // The whole record is compared, so a child too many fails as well as a missing one. It is polled
  // because the write may land after the tab bar is already showing.
  EXPECT_TRUE(driver().runUntil(
      [&] { return backend_->database().read(ns(), "/us3r1nf0/" + *user->uid()) == expected; }, kWait))
      << backend_->database().read(ns(), "/us3r1nf0/" + *user->uid()).description();
  auto defaults = UserDefaults::standard();
  EXPECT_EQ(defaults->objectForKey("usuario"), Value(std::string("luis@tienda.mx")));
  EXPECT_EQ(defaults->objectForKey("logged"), Value(std::string("1")));
  EXPECT_TRUE(defaults->objectForKey("clave").isNull());
  // The sign-up's busy period is over; the pending tab's own first load (it ignores touches until
  // its data is in) ends too.
  EXPECT_TRUE(driver().runUntil([&] { return !ignoring(); }, kWait));
}

TEST_F(AccountScreensE2ETest, ResetAsksForAnAddressThenReportsEachOutcome) {
  bool made = false;
  // The last step needs an address that has an account.
  VODAuth::auth()->createUserWithEmail("eva@tienda.mx", "secreta12",
                                       [&](std::shared_ptr<VODUser>, OptionalError) { made = true; });
  ASSERT_TRUE(driver().runUntil([&] { return made; }, kWait));
  VODAuth::auth()->signOut();
  // Taken after the account is made, so mail that its creation might cause is not counted below.
  size_t outboxBefore = outboxMessages();
  open(kResetScene);
  EXPECT_EQ(field("txtEmail")->text(), "");

  ASSERT_TRUE(driver().tap("btEnviar"));
  auto alert = waitForAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title + " / " + alert->message, "Ingrese su correo / Debe ingresar su correo primero");
  EXPECT_EQ(backend_->accounts().callCount("getOobConfirmationCode"), 0u);
  ASSERT_TRUE(driver().tapAlert("Cerrar"));

  ASSERT_TRUE(driver().type("txtEmail", "nadie@tienda.mx"));
  ASSERT_TRUE(driver().tap("btEnviar"));
  alert = waitForAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title + " / " + alert->message, "Error / Vuelva a intentarlo");
  // The rejected address stays in the field with its text selected.
  EXPECT_TRUE(onMain([&] { return field("txtEmail")->hasSelection(); }));
  EXPECT_FALSE(ignoring());
  ASSERT_TRUE(driver().tapAlert("Cerrar"));

  ASSERT_TRUE(driver().type("txtEmail", "eva@tienda.mx"));
  ASSERT_TRUE(driver().tap("btEnviar"));
  alert = waitForAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title + " / " + alert->message, "Completado / En pocos minutos recibira un correo");
  // The starting count predates all three taps, so one more message also shows that the empty and
  // the unknown address sent none.
  EXPECT_EQ(outboxMessages(), outboxBefore + 1);
  EXPECT_EQ(UserDefaults::standard()->objectForKey("usuario"), Value(std::string("eva@tienda.mx")));
  EXPECT_FALSE(ignoring());
}

} // namespace
} // namespace vod::app::testing
