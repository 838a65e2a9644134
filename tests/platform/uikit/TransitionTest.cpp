/*
 * Checks which controllers are told that they appeared or disappeared, and in what order, as
 * screens are pushed, popped, presented, dismissed, switched by tab or replaced as root. A typical
 * test builds recording controllers in a Scene, hands the root to a Driver, acts inside onMain,
 * then compares the Scene's journal with the expected names. Where setup writes entries of its
 * own, the journal is cleared before the action so that only the action counts. Further tests
 * cover the release of controllers, refused requests and their log lines, and observers of
 * appearances and of the key window.
 */
#include "platform/application/Application.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/uikit/Application.h"
#include "tests/platform/uikit/UikitTestSupport.h"

#include <gtest/gtest.h>
#include <map>

namespace vod::uikit {
namespace {

using testing::Driver;
using testing::onMain;

// Builds controller trees whose recorders share one journal. Each Recorder holds a reference to
// that journal, so a copied or moved Scene would leave existing controllers writing to the old
// one.
struct Scene {
  // Declared before the map so that it is destroyed after it: controllers that the map alone keeps
  // alive go while the journal still exists.
  std::vector<std::string> journal;
  // These are strong references, so a test that checks release has to drop its entries here first.
  // Making a second controller under a used name replaces the entry.
  std::map<std::string, std::shared_ptr<ViewController>> c; // by name
  std::shared_ptr<ViewController> make(const std::string& name) {
    auto controller = std::make_shared<Recorder>(name, journal);
    c[name] = controller;
    return controller;
  }
  // The navigation goes under the fixed key "nav", so a scene can look up one navigation at a
  // time. It is not a Recorder and adds nothing to the journal itself.
  std::shared_ptr<NavigationController> nav(const std::string& rootName) {
    auto n = NavigationController::withRoot(make(rootName));
    c["nav"] = n;
    return n;
  }
  std::shared_ptr<TabBarController> tabs(std::vector<std::shared_ptr<ViewController>> children) {
    auto t = std::make_shared<TabBarController>();
    t->setViewControllers(std::move(children), false);
    c["tabs"] = t;
    return t;
  }
  // Call nav() first: without that entry, operator[] would insert a null pointer and this would
  // dereference it. The unchecked cast relies on nav() being what fills the key.
  NavigationController& navigation() { return static_cast<NavigationController&>(*c["nav"]); }
};

// One row of the transition table: `build` returns the root to install, `act` runs once that root
// is set, and the two lists are compared exactly, so an extra or repeated callback fails the row.
struct TransitionCase {
  const char* name;
  std::function<std::shared_ptr<ViewController>(Scene&)> build;
  std::function<void(Scene&, Driver&)> act;
  std::vector<std::string> appeared; // who gets viewDidAppear:, in order
  std::vector<std::string> disappeared;
};

// Counterpart of appearances(). The suffix ".disappear" has 10 characters, so "B.disappear" (11)
// passes the size test and yields "B". The two filters don't overlap, because the last 7
// characters of that entry are "sappear", not ".appear".
std::vector<std::string> disappearances(const std::vector<std::string>& journal) {
  std::vector<std::string> out;
  for (auto& entry : journal)
    if (entry.size() > 10 && entry.compare(entry.size() - 10, 10, ".disappear") == 0)
      out.push_back(entry.substr(0, entry.size() - 10));
  return out;
}

TEST(TransitionTest, EachTransitionSendsViewDidAppearOnceToWhoBecomesVisible) {
  const TransitionCase cases[] = {
      {"becoming root", [](Scene& s) { return s.make("A"); }, [](Scene&, Driver&) {}, {"A"}, {}},
      {"push",
       [](Scene& s) { return s.nav("A"); },
       [](Scene& s, Driver&) { s.navigation().pushViewController(s.make("B"), true); },
       {"B"},
       {"A"}},
      {"show pushes on the nearest navigation",
       [](Scene& s) { return s.nav("A"); },
       [](Scene& s, Driver&) { s.c["A"]->showViewController(s.make("B"), s.c["A"]); },
       {"B"},
       {"A"}},
      {"pop by the back control",
       [](Scene& s) {
         // B is pushed before the navigation becomes root, so the row starts with B on top and A
         // beneath it.
         auto n = s.nav("A");
         n->pushViewController(s.make("B"), false);
         return n;
       },
       [](Scene&, Driver& d) { EXPECT_TRUE(d.back()); },
       {"A"},
       {"B"}},
      {"tab switch",
       [](Scene& s) {
         return s.tabs({s.make("A"), s.make("B")});
       },
       [](Scene&, Driver& d) { EXPECT_TRUE(d.selectTab(1)); },
       {"B"},
       {"A"}},
      {"tab switch into a navigation",
       [](Scene& s) {
         // Only B is expected to appear: the navigation around it receives callbacks too, but
         // doesn't write to the journal.
         return s.tabs({s.make("A"), s.nav("B")});
       },
       [](Scene&, Driver& d) { EXPECT_TRUE(d.selectTab(1)); },
       {"B"},
       {"A"}},
      {"present full screen",
       [](Scene& s) { return s.make("A"); },
       [](Scene& s, Driver&) { s.c["A"]->presentViewController(s.make("M"), true, nullptr); },
       {"M"},
       {"A"}},
      {"show without navigation presents",
       [](Scene& s) { return s.make("A"); },
       [](Scene& s, Driver&) { s.c["A"]->showViewController(s.make("M"), s.c["A"]); },
       {"M"},
       {"A"}},
      {"modal dismissed",
       [](Scene& s) {
         auto a = s.make("A");
         // M is made here but stays out of the returned tree; `act` finds it by name.
         s.make("M");
         return a;
       },
       [](Scene& s, Driver&) {
         s.c["A"]->presentViewController(s.c["M"], true, nullptr);
         // Drops what presenting M wrote, leaving only the dismissal to compare.
         s.journal.clear();
         // Called on M, which presents nothing itself, so M is what goes. The next row gets the
         // same result by calling the presenter, A.
         s.c["M"]->dismissViewControllerAnimated(true, nullptr);
       },
       {"A"},
       {"M"}},
      {"modal over a tab's navigation dismissed",
       [](Scene& s) {
         auto t = s.tabs({s.nav("A"), s.make("B")});
         s.make("M");
         return t;
       },
       [](Scene& s, Driver&) {
         s.c["A"]->presentViewController(s.c["M"], true, nullptr);
         s.journal.clear();
         s.c["A"]->dismissViewControllerAnimated(true, nullptr);
       },
       {"A"},
       {"M"}},
      {"alert over a screen, dismissed",
       [](Scene& s) { return s.make("A"); },
       [](Scene& s, Driver& d) {
         // The journal is not cleared between presenting and tapping, so the empty lists cover
         // both steps: A hears nothing when an alert covers it or when the alert leaves.
         auto alert = AlertController::alertControllerWithTitle("t", "m", AlertController::Style::Alert);
         alert->addAction(AlertAction::actionWithTitle("Cerrar", AlertAction::Style::Default));
         s.c["A"]->presentViewController(alert, true, nullptr);
         EXPECT_TRUE(d.tapAlert("Cerrar"));
       },
       {},
       {}},
      {"root replaced",
       [](Scene& s) { return s.make("A"); },
       [](Scene& s, Driver& d) { d.window()->setRootViewController(s.make("B")); },
       {"B"},
       {"A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver driver;
    Scene scene;
    auto root = onMain([&] { return c.build(scene); });
    driver.setRoot(root);
    // The first row has an empty `act` and checks the entries that setRoot itself produces; the
    // other rows discard them.
    if (std::string(c.name) != "becoming root") scene.journal.clear();
    onMain([&] { c.act(scene, driver); });
    EXPECT_EQ(appearances(scene.journal), c.appeared);
    EXPECT_EQ(disappearances(scene.journal), c.disappeared);
  }
}

// B loads only when its tab is first selected, and before A disappears. Going back to A and then
// to B again adds appearances but no further load, so nine entries hold just two loads.
TEST(TransitionTest, ViewLoadsOnceBeforeTheFirstAppearance) {
  Driver driver;
  Scene scene;
  auto root = onMain([&] { return scene.tabs({scene.make("A"), scene.make("B")}); });
  driver.setRoot(root);
  driver.selectTab(1);
  driver.selectTab(0);
  driver.selectTab(1);
  EXPECT_EQ(scene.journal,
            (std::vector<std::string>{"A.load", "A.appear", "B.load", "A.disappear", "B.appear",
                                      "B.disappear", "A.appear", "A.disappear", "B.appear"}));
}

// Builds a tab bar holding a navigation with A and C, where C presents M and M presents an alert,
// then checks that replacing the root frees all of it.
TEST(TransitionTest, ReplacedRootAndEverythingItHeldAreReleased) {
  Driver driver;
  std::vector<std::weak_ptr<ViewController>> old;
  Scene scene; // outlives the controllers: they write into its journal until they go
  {
    auto root = onMain([&] { return scene.tabs({scene.nav("A"), scene.make("B")}); });
    driver.setRoot(root);
    onMain([&] {
      scene.navigation().pushViewController(scene.make("C"), true);
      scene.c["C"]->presentViewController(scene.make("M"), true, nullptr);
      auto alert = AlertController::alertControllerWithTitle("t", "m", AlertController::Style::Alert);
      // The handler captures M strongly while M is presenting this very alert, so release must
      // also work when an action holds its alert's presenter.
      alert->addAction(
          AlertAction::actionWithTitle("x", AlertAction::Style::Cancel, [c = scene.c["M"]](AlertAction&) {}));
      scene.c["M"]->presentViewController(alert, true, nullptr);
      scene.c["alert"] = alert;
    });
    // Weak pointers are taken before the map is cleared. Once the block ends, neither the Scene
    // nor `root` keeps the controllers alive.
    for (auto& [name, controller] : scene.c) old.push_back(controller);
    scene.c.clear();
  }
  // Shows that the installed hierarchy alone owns the controllers; otherwise the expiry check
  // below could pass because they had gone too early.
  for (auto& weak : old) EXPECT_FALSE(weak.expired());
  Scene fresh;
  driver.setRoot(onMain([&] { return fresh.make("N"); }));
  for (auto& weak : old) EXPECT_TRUE(weak.expired());
  EXPECT_EQ(appearances(fresh.journal), std::vector<std::string>{"N"});
}

TEST(TransitionTest, DismissingFromAControllerRemovesEverythingAboveIt) {
  Driver driver;
  Scene scene;
  driver.setRoot(onMain([&] { return scene.make("A"); }));
  std::weak_ptr<ViewController> c, d;
  onMain([&] {
    scene.c["A"]->presentViewController(scene.make("B"), true, nullptr);
    scene.c["B"]->presentViewController(scene.make("C"), true, nullptr);
    scene.c["C"]->presentViewController(scene.make("D"), true, nullptr);
    // C and D are kept only weakly from here on, so their expiry after the dismissal shows that
    // the presentation chain let them go.
    c = scene.c["C"];
    d = scene.c["D"];
    scene.c.erase("C");
    scene.c.erase("D");
  });
  scene.journal.clear();
  bool completed = false;
  onMain([&] { scene.c["B"]->dismissViewControllerAnimated(true, [&] { completed = true; }); });
  EXPECT_TRUE(completed);
  EXPECT_EQ(driver.topController(), scene.c["B"]);
  // B is the only one to appear: dismissing C and D together does not make C visible on the way.
  EXPECT_EQ(appearances(scene.journal), std::vector<std::string>{"B"});
  EXPECT_TRUE(c.expired());
  EXPECT_TRUE(d.expired());
  scene.journal.clear();
  onMain([&] { scene.c["B"]->dismissViewControllerAnimated(true, nullptr); }); // B is presented: B goes
  EXPECT_EQ(driver.topController(), scene.c["A"]);
  EXPECT_EQ(appearances(scene.journal), std::vector<std::string>{"A"});
}

// The refused request leaves B on top, never runs its completion and logs once. The journal is not
// cleared, so "A", "B" also shows that C never appeared.
TEST(TransitionTest, ASecondPresentFromAPresentingControllerIsRefusedWithALogLine) {
  Driver driver;
  Scene scene;
  driver.setRoot(onMain([&] { return scene.make("A"); }));
  LogCapture log;
  bool secondCompleted = false;
  onMain([&] {
    scene.c["A"]->presentViewController(scene.make("B"), true, nullptr);
    scene.c["A"]->presentViewController(scene.make("C"), true, [&] { secondCompleted = true; });
  });
  EXPECT_EQ(driver.topController(), scene.c["B"]);
  EXPECT_FALSE(secondCompleted);
  EXPECT_EQ(log.count("which is already presenting"), 1u);
  EXPECT_EQ(appearances(scene.journal), (std::vector<std::string>{"A", "B"}));
}

TEST(TransitionTest, PresentingFromAControllerOffTheWindowIsRefused) {
  Driver driver;
  Scene scene;
  driver.setRoot(onMain([&] { return scene.make("A"); }));
  LogCapture log;
  // Loose is made but never placed under the window, which is what makes its request invalid.
  onMain([&] { scene.make("Loose")->presentViewController(scene.make("B"), true, nullptr); });
  EXPECT_EQ(driver.topController(), scene.c["A"]);
  EXPECT_EQ(log.count("not in the window hierarchy"), 1u);
}

// With two tabs the valid indexes are 0 and 1. Both 3 and -1 leave the selection at 0 and log a
// line each, and A is not told again that it appeared.
TEST(TransitionTest, TabIndexOutsideTheTabsIsIgnoredWithALogLine) {
  Driver driver;
  Scene scene;
  auto tabs = onMain([&] { return scene.tabs({scene.make("A"), scene.make("B")}); });
  driver.setRoot(tabs);
  LogCapture log;
  onMain([&] {
    tabs->setSelectedIndex(3);
    tabs->setSelectedIndex(-1);
  });
  EXPECT_EQ(onMain([&] { return tabs->selectedIndex(); }), 0);
  EXPECT_EQ(log.count("is outside the 2 tabs; ignored"), 2u);
  EXPECT_FALSE(driver.selectTab(2));
  EXPECT_EQ(appearances(scene.journal), std::vector<std::string>{"A"});
}

TEST(TransitionTest, HiddenBackButtonCannotPop) {
  Driver driver;
  Scene scene;
  driver.setRoot(onMain([&] { return scene.nav("A"); }));
  EXPECT_FALSE(driver.back()); // nothing to pop
  onMain([&] {
    auto b = scene.make("B");
    b->navigationItem().setHidesBackButton(true);
    scene.navigation().pushViewController(b, true);
  });
  // Two controllers are on the stack now, so this refusal comes from the hidden button, unlike the
  // earlier one.
  EXPECT_FALSE(driver.back());
  EXPECT_EQ(driver.topController(), scene.c["B"]);
}

} // namespace
} // namespace vod::uikit

namespace vod::uikit {
namespace {

TEST(AppearanceObserverTest, ObserversHearEachAppearanceAfterTheControllersOwnMethod) {
  Driver driver;
  Scene s;
  std::vector<std::string>& journal = s.journal;
  // The observer writes into the recorders' own journal, so the interleaving shows that it runs
  // after each controller's method. Recorders have their name as title; the navigation has none
  // and shows up by class name.
  uint64_t token = addAppearanceObserver([&](ViewController& controller, bool appeared) {
    journal.push_back("observer " +
                      (controller.title().empty() ? controller.className() : controller.title()) +
                      (appeared ? " appeared" : " disappeared"));
  });
  driver.setRoot(onMain([&] { return std::static_pointer_cast<ViewController>(s.nav("A")); }));
  onMain([&] { s.navigation().pushViewController(s.make("B"), true); });
  // Removed before the pop, so the last two entries, "B.disappear" and "A.appear", have no
  // observer lines after them.
  removeAppearanceObserver(token);
  onMain([&] { s.navigation().popViewControllerAnimated(true); });
  EXPECT_EQ(journal, (std::vector<std::string>{"A.load", "observer NavigationController appeared", "A.appear",
                                               "observer A appeared", "B.load", "A.disappear",
                                               "observer A disappeared", "B.appear", "observer B appeared",
                                               "B.disappear", "A.appear"}));
  onMain([&] {
    EXPECT_TRUE(s.navigation().isFrameworkClass());
    EXPECT_FALSE(s.c["A"]->isFrameworkClass());
    EXPECT_EQ(s.c["A"]->className(), "Recorder");
    EXPECT_NE(s.c["A"]->viewWindow(), nullptr);
    // B was popped but the Scene still holds it, so it can be asked for its window and has none.
    EXPECT_EQ(s.c["B"]->viewWindow(), nullptr);
  });
}

TEST(AppearanceObserverTest, AKeyWindowGivingWayPostsThatItResigned) {
  Driver driver;
  std::vector<const void*> senders;
  auto& center = vod::Application::shared()->notificationCenter();
  auto token = center.addObserver(kWindowDidResignKeyNotification, nullptr, nullptr,
                                  [&](const Notification& n) { senders.push_back(n.sender); });
  onMain([&] {
    auto first = Application::sharedApplication().keyWindow();
    auto second = std::make_shared<Window>();
    second->makeKeyAndVisible();
    second->makeKeyAndVisible(); // already key: nothing resigns
    // Checked in the same block as the calls, so the notification must have arrived by the time
    // they return. The one sender is the window that lost key status, not the one that gained it.
    EXPECT_EQ(senders, std::vector<const void*>{first.get()});
  });
  // The callback refers to the local `senders`, so it must be unregistered before the test
  // returns.
  center.removeObserver(token);
}

} // namespace
} // namespace vod::uikit
