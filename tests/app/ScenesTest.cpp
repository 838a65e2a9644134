/*
 * Tests how scenes are built and put on show: which tab a new tab bar opens from the stored
 * "select" value, and how showScene changes the root and the chain of presented screens. The
 * fixture registers the main scenes and then swaps several factories for plain controllers. The
 * tests build and show screens inside onMain and look at the outcome through the driver's window.
 * Screens expected to go are held by weak pointers, so their expiry shows the release.
 */
#include "app/Scenes.h"

#include "app/TabBarController.h"
#include "platform/stores/UserDefaults.h"
#include "platform/uikit/testing/Driver.h"
#include "tests/support/CoutCapture.h"

#include <gtest/gtest.h>

namespace vod::app {
namespace {

using vod::testing::CoutCapture;

using uikit::testing::onMain;

// Its own type lets a test tell by dynamic cast that the screen on show came from the reset
// scene's factory.
class ResetScreen : public uikit::ViewController {};
class SignUpScreen : public uikit::ViewController {};

class ScenesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerMainScenes();
    // Set after registerMainScenes, so that these factories have the last word on their scenes.
    setScreenFactory(kResetScene, [] { return std::make_shared<ResetScreen>(); });
    setScreenFactory(kSignUpScene, [] { return std::make_shared<SignUpScreen>(); });
    // The tabs' own screens need a configured app; these tests are about the tab bar itself.
    for (const char* tab : {kPendingTab, kCompletedTab, kUsersTab, kExtrasTab})
      setScreenFactory(tab, [] { return std::make_shared<uikit::ViewController>(); });
    // The standard defaults are shared between tests: a value left by one, such as the "x" of
    // SelectHoldingTextIsLeftAlone, would break the test that expects no value at all.
    UserDefaults::standard()->removeObject("select");
  }

  // A new tab bar, its view loaded; returns it with what it printed.
  std::pair<std::shared_ptr<TabBarController>, std::string> loadTabBar() {
    // Capturing starts before the tab bar is built, so output from both its creation and its
    // loading is counted.
    CoutCapture captured;
    auto tabBar = onMain([] {
      auto controller = std::dynamic_pointer_cast<TabBarController>(instantiateMainScene(kTabBarScene));
      // Asking for the view makes it load, since the controller is in no window here; if the cast
      // failed, the caller gets null.
      if (controller) controller->view();
      return controller;
    });
    return {tabBar, captured.text()};
  }

  uikit::testing::Driver driver;
};

TEST_F(ScenesTest, TabBarHasTheFourTabsInNavigationControllers) {
  auto [tabBar, printed] = loadTabBar();
  ASSERT_TRUE(tabBar);
  std::vector<std::string> titles;
  for (auto& tab : tabBar->viewControllers()) {
    EXPECT_TRUE(std::dynamic_pointer_cast<uikit::NavigationController>(tab));
    titles.push_back(tab->tabBarItem().title());
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Pendientes", "Completadas", "Usuarios", "Extras"}));
}

TEST_F(ScenesTest, SelectAbsentChangesNothing) {
  auto [tabBar, printed] = loadTabBar();
  EXPECT_EQ(printed, "");
  EXPECT_EQ(tabBar->selectedIndex(), 0);
  // An absent value must stay absent: loading may not store a 0 in its place.
  EXPECT_TRUE(UserDefaults::standard()->objectForKey("select").isNull());
}

TEST_F(ScenesTest, SelectTwoOpensUsuariosAndIsConsumed) {
  UserDefaults::standard()->setObject("select", Value(2));
  auto [tabBar, printed] = loadTabBar();
  EXPECT_EQ(printed, "2\n");
  EXPECT_EQ(tabBar->selectedViewController()->tabBarItem().title(), "Usuarios");
  // Consumed means set to 0, not removed.
  EXPECT_EQ(UserDefaults::standard()->objectForKey("select"), Value(0));
}

TEST_F(ScenesTest, SelectHoldingTextIsLeftAlone) {
  UserDefaults::standard()->setObject("select", Value(std::string("x")));
  auto [tabBar, printed] = loadTabBar();
  EXPECT_EQ(printed, "");
  EXPECT_EQ(tabBar->selectedIndex(), 0);
  EXPECT_EQ(UserDefaults::standard()->objectForKey("select"), Value(std::string("x")));
}

TEST_F(ScenesTest, TwoTabBarsFromOneOpenTabOneThenTabZero) {
  UserDefaults::standard()->setObject("select", Value(1));
  auto first = loadTabBar();
  // The first load turned the stored 1 into 0, so the second finds a number and prints "0", where
  // an absent value would print nothing.
  auto second = loadTabBar();
  EXPECT_EQ(first.first->selectedIndex(), 1);
  EXPECT_EQ(first.second, "1\n");
  EXPECT_EQ(second.first->selectedIndex(), 0);
  EXPECT_EQ(second.second, "0\n");
}

TEST_F(ScenesTest, TabBarAndLoginReplaceTheRootAndReleaseTheOldScreens) {
  std::weak_ptr<uikit::ViewController> oldLogin;
  onMain([&] {
    auto login = instantiateMainScene(kLoginScene);
    ASSERT_TRUE(std::dynamic_pointer_cast<uikit::NavigationController>(login));
    oldLogin = login;
    showScene(login, kLoginScene);
    showScene(instantiateMainScene(kTabBarScene), kTabBarScene);
  });
  // Checked without waiting: the lambda's own reference has ended, so replacing the root must
  // already have dropped the last one.
  EXPECT_TRUE(oldLogin.expired());
  onMain([&] {
    EXPECT_TRUE(std::dynamic_pointer_cast<TabBarController>(driver.window()->rootViewController()));
  });
}

TEST_F(ScenesTest, PresentingASceneAlreadyInTheChainUnwindsToIt) {
  // Old and new reset screens share a type, so only this pointer shows that the first one was
  // dropped and not reused.
  std::weak_ptr<uikit::ViewController> firstReset;
  onMain([&] {
    showScene(instantiateMainScene(kLoginScene), kLoginScene);
    auto reset = instantiateMainScene(kResetScene);
    firstReset = reset;
    showScene(reset, kResetScene);
    showScene(instantiateMainScene(kSignUpScene), kSignUpScene);
    showScene(instantiateMainScene(kResetScene), kResetScene);
  });
  // The release may need further turns of the main queue, hence the wait of up to 5 s; the check
  // after it reports a timeout.
  driver.runUntil([&] { return firstReset.expired(); }, std::chrono::seconds(5));
  EXPECT_TRUE(firstReset.expired());
  onMain([&] {
    auto root = driver.window()->rootViewController();
    auto presented = root->presentedViewController();
    ASSERT_TRUE(presented);
    // login -> reset -> sign-up, then reset again: back to login -> (new) reset.
    EXPECT_TRUE(std::dynamic_pointer_cast<ResetScreen>(presented));
    EXPECT_FALSE(presented->presentedViewController());
  });
}

TEST_F(ScenesTest, PresentingTheRootsOwnSceneReplacesTheRoot) {
  std::weak_ptr<uikit::ViewController> firstReset, signUp;
  onMain([&] {
    auto reset = instantiateMainScene(kResetScene);
    firstReset = reset;
    driver.setRoot(reset);
    auto next = instantiateMainScene(kSignUpScene);
    signUp = next;
    showScene(next, kSignUpScene);
    showScene(instantiateMainScene(kResetScene), kResetScene);
  });
  driver.runUntil([&] { return firstReset.expired() && signUp.expired(); }, std::chrono::seconds(5));
  EXPECT_TRUE(firstReset.expired());
  // The sign-up screen was presented by the old root and must go with it.
  EXPECT_TRUE(signUp.expired());
  onMain([&] {
    auto root = driver.window()->rootViewController();
    EXPECT_TRUE(std::dynamic_pointer_cast<ResetScreen>(root));
    EXPECT_FALSE(root->presentedViewController());
  });
}

} // namespace
} // namespace vod::app
