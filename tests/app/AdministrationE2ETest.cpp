// The administration screens end to end against the backend serving the app's rules: the user list
// and its hand-overs, the extras tab's level catalogue and sign-out, and the edit-user screen.
#include "app/EditUserViewController.h"
#include "app/ExtrasViewController.h"
#include "app/LoginViewController.h"
#include "app/PendingViewController.h"
#include "app/TabBarController.h"
#include "app/UsuariosViewController.h"
#include "backend/database/DatabaseService.h"
#include "tests/app/AppFixture.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace vod::app::testing {
namespace {

using uikit::testing::onMain;

// One member of staff. The name is also the key into uids_ and the source of the mail address. A
// smaller level number is a higher rank: 0 lists everybody, 10 only the sellers.
struct Person {
  const char* name;
  int64_t level;
  const char* levelName;
};
// In name order: the user list shows them so.
constexpr Person kStaff[] = {
    {"Alba", 1, "Administrador"}, {"Ana", 10, "Vendedor"},  {"Bea", 0, "Director"},
    {"Jose", 2, "Supervisor"},    {"Vico", 10, "Vendedor"},
};

std::string emailOf(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower + "@tienda.mx";
}

class AdministrationE2ETest : public AppFixture {
 protected:
  // Set in the constructor so that it already holds when AppFixture::SetUp runs.
  AdministrationE2ETest() { withAppRules_ = true; }

  void SetUp() override {
    AppFixture::SetUp();
    for (const Person& person : kStaff)
      uids_[person.name] = addUser(emailOf(person.name), person.name, person.level, person.levelName);
  }

  // Signs in as `name` and opens the tab bar on `tab`.
  void openAs(const std::string& name, int64_t tab) {
    // Signing out first lets one test call openAs again, for the same or another user. A failed
    // ASSERT in here leaves only this function and the calling test goes on, so the first failure
    // reported is the one to read.
    VODAuth::auth()->signOut();
    ASSERT_TRUE(signIn(emailOf(name))) << name;
    onMain([] { showScene(instantiateMainScene(kTabBarScene), kTabBarScene); });
    // The pending tab ignores touches until its level read has answered and, when its existence
    // check finds tasks, again until the load that check starts has brought its data. Touches are
    // taken in between, so the wait is for the check's answer as well.
    auto pending = onMain([&]() -> std::shared_ptr<PendingViewController> {
      // Walks from the window's root to the first tab's navigation controller and takes front(),
      // the bottom of its stack, which stays the pending screen whatever is pushed over it. A step
      // that doesn't fit gives null, which the ASSERT below reports.
      auto bar = std::dynamic_pointer_cast<uikit::TabBarController>(driver().window()->rootViewController());
      if (!bar || bar->viewControllers().empty()) return nullptr;
      auto navigation = std::dynamic_pointer_cast<uikit::NavigationController>(bar->viewControllers()[0]);
      if (!navigation || navigation->viewControllers().empty()) return nullptr;
      return std::dynamic_pointer_cast<PendingViewController>(navigation->viewControllers().front());
    });
    ASSERT_TRUE(pending);
    ASSERT_TRUE(driver().runUntil(
        [&] {
          return pending->existenceChecks() >= 1 &&
                 !uikit::Application::sharedApplication().isIgnoringInteractionEvents();
        },
        kWait));
    // In these tests index 2 is the user list and 3 the extras tab.
    ASSERT_TRUE(driver().selectTab(tab));
  }

  std::vector<std::string> column(const std::string& table, const std::string& outlet) {
    std::vector<std::string> texts;
    // A row without the outlet adds an empty string, so entry n always belongs to row n.
    for (const auto& row : driver().rows(table)) texts.push_back(row.count(outlet) ? row.at(outlet) : "");
    return texts;
  }
  // Takes its list by value, so the caller's order is kept.
  static std::vector<std::string> sorted(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
  }
  bool waitForRows(size_t count) {
    // Ends as soon as the count is right, whatever the rows hold, so the tests compare the columns
    // afterwards.
    return driver().runUntil([&] { return driver().rows("table").size() == count; }, kWait);
  }
  void seedLevel(const std::string& key, const std::string& name, int64_t number) {
    // Writes straight to the backend, as another device's change would arrive. The whole record
    // under the key is replaced, so seeding the same key again renames or renumbers that level.
    // The write's result is true on an error, hence ASSERT_FALSE.
    ASSERT_FALSE(backend_->database().write(
        ns(), "/levels/" + key,
        Dictionary{{"Level", name}, {"LevelID", number}, {"ID", key}, {"TimeStamp", 1}}));
  }
  template <class T> std::shared_ptr<T> find(std::string_view name) {
    return std::dynamic_pointer_cast<T>(driver().find(name));
  }
  // Null when the window's root is something other than a tab bar, as after signing out.
  std::shared_ptr<uikit::TabBarController> tabBar() {
    return onMain([&] {
      return std::dynamic_pointer_cast<uikit::TabBarController>(driver().window()->rootViewController());
    });
  }
  size_t listensAtTheBackend() {
    size_t total = 0;
    for (const std::string& session : backend_->database().sessions()) {
      // Adds up the listens of all sessions; one for which holding has nothing counts as 0.
      if (auto holding = backend_->database().holding(session)) total += holding->listens;
    }
    return total;
  }

  // User ids by the names in kStaff, filled in SetUp. Indexing with another name would insert an
  // empty id.
  std::map<std::string, std::string> uids_;
};

TEST_F(AdministrationE2ETest, TheUserListShowsTheViewersRankAndBelowAndOffersEditBelowLevel2) {
  // What a viewer must see: the rows whose level number is not below his own, and the alert's
  // buttons in order. Jose at 2 lists Ana and Vico at 10 and himself, but neither Alba at 1 nor
  // Bea at 0. "Editar" is there for Bea and Alba only, whose levels are below 2.
  struct Case {
    const char* viewer;
    std::vector<std::string> listed;
    std::vector<std::string> buttons;
  } cases[] = {
      {"Bea", {"Alba", "Ana", "Bea", "Jose", "Vico"}, {"Cancelar", "Editar", "Asignar"}},
      {"Alba", {"Alba", "Ana", "Jose", "Vico"}, {"Cancelar", "Editar", "Asignar"}},
      {"Jose", {"Ana", "Jose", "Vico"}, {"Cancelar", "Asignar"}},
      {"Vico", {"Ana", "Vico"}, {"Cancelar", "Asignar"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.viewer);
    openAs(c.viewer, 2);
    ASSERT_TRUE(waitForRows(c.listed.size())) << driver().dump();
    EXPECT_EQ(column("table", "txtNombre"), c.listed);
    auto rows = driver().rows("table");
    // Ana stands second wherever Alba is listed, for Bea and Alba, and first for Jose and Vico.
    std::map<std::string, std::string> ana = rows[1];
    if (std::string(c.viewer) != "Bea" && std::string(c.viewer) != "Alba") ana = rows[0];
    EXPECT_EQ(ana, (std::map<std::string, std::string>{{"txtNombre", "Ana"},
                                                       {"txtTipo", "Vendedor"},
                                                       {"txtCorreo", "ana@tienda.mx"},
                                                       {"txtID", uids_["Ana"]},
                                                       {"txtTipoID", "10"}}));
    ASSERT_TRUE(driver().selectRow("table", c.listed[0] == "Ana" ? 0 : 1));
    auto alert = driver().alert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title, "Ana");
    EXPECT_EQ(alert->message, "Puede editar el usuario o asignarle una nueva tarea");
    std::vector<std::string> titles;
    for (const auto& action : alert->actions) {
      titles.push_back(action.title);
      // "Cancelar" has the default style too, not the cancel style.
      EXPECT_EQ(action.style, uikit::AlertAction::Style::Default);
    }
    EXPECT_EQ(titles, c.buttons);
    // Closes the alert before the next viewer signs in.
    ASSERT_TRUE(driver().tapAlert("Cancelar"));
  }
}

TEST_F(AdministrationE2ETest, AssignAndEditHandTheTappedUserOver) {
  // The new-task screen belongs to the task workflow; a plain stand-in is enough here.
  uikit::Storyboard::registerScene(kMainStoryboard, "nuevasig",
                                   {[](uikit::Storyboard&) {
                                      // The title is what topTitle() recognises the screen by
                                      // further down.
                                      auto screen = std::make_shared<uikit::ViewController>();
                                      screen->setTitle("nuevasig");
                                      return screen;
                                    },
                                    {}});
  openAs("Alba", 2);
  ASSERT_TRUE(waitForRows(4));
  ASSERT_TRUE(driver().selectRow("table", 1)); // Ana
  ASSERT_TRUE(driver().tapAlert("Asignar"));
  auto defaults = UserDefaults::standard();
  // The level goes over as text here, while myLevel below goes over as an integer.
  EXPECT_EQ(defaults->objectForKey("sTipo"), Value(std::string("10")));
  EXPECT_EQ(defaults->objectForKey("sID"), Value(uids_["Ana"]));
  EXPECT_EQ(defaults->objectForKey("sNombre"), Value(std::string("Ana")));
  EXPECT_EQ(defaults->objectForKey("sCorreo"), Value(std::string("ana@tienda.mx")));
  EXPECT_EQ(topTitle(), "nuevasig");

  // "Asignar" left the user list, so it is opened afresh for the second button.
  openAs("Alba", 2);
  ASSERT_TRUE(waitForRows(4));
  ASSERT_TRUE(driver().selectRow("table", 1));
  ASSERT_TRUE(driver().tapAlert("Editar"));
  EXPECT_EQ(defaults->objectForKey("usrs"), Value(uids_["Ana"]));
  // The type is checked as well as the number: the text "1" would not do.
  Value myLevel = defaults->objectForKey("myLevel");
  EXPECT_TRUE(myLevel.isInteger());
  EXPECT_EQ(myLevel, Value(1));
  EXPECT_TRUE(onMain([&] {
    return std::dynamic_pointer_cast<EditUserViewController>(driver().topController()) != nullptr;
  }));
}

TEST_F(AdministrationE2ETest, EditUserOffersTheEditorsRankAndBelowAndSavesOnlyTheLevel) {
  // Five levels for an editor at level 1, of which three may be offered. L0 is left out because 0
  // outranks 1. Lx is written whole first and then has its number replaced by text, so it has no
  // level to compare and is left out too. The numbers are the catalogue's own: Supervisor is 1
  // here, though Jose's record says 2.
  seedLevel("L0", "Director", 0);
  seedLevel("L1", "Supervisor", 1);
  seedLevel("L5", "Gerente", 5);
  seedLevel("L9", "Vendedor", 10);
  seedLevel("Lx", "Roto", 0);
  ASSERT_FALSE(backend_->database().write(ns(), "/levels/Lx/LevelID", Value(std::string("tres"))));
  // An extra child under Ana's record, there to show that saving a level leaves it alone.
  ASSERT_FALSE(backend_->database().write(ns(), "/us3r1nf0/" + uids_["Ana"] + "/notificationTokens/tok1",
                                          Value(std::string("true"))));
  openAs("Alba", 2);
  ASSERT_TRUE(waitForRows(4));
  ASSERT_TRUE(driver().selectRow("table", 1));
  ASSERT_TRUE(driver().tapAlert("Editar"));
  // The user list had four rows, so three can't be a leftover of it.
  ASSERT_TRUE(waitForRows(3)) << driver().dump();
  EXPECT_EQ(column("table", "txtLevel"), (std::vector<std::string>{"Gerente", "Supervisor", "Vendedor"}));
  // 5, 1, 10 follows the names in the column beside it: the order is by name, not by number.
  EXPECT_EQ(column("table", "txtLevelID"), (std::vector<std::string>{"5", "1", "10"}));
  // Ana's present level may arrive apart from the catalogue, so it has its own wait.
  ASSERT_TRUE(driver().runUntil([&] { return find<uikit::Label>("txtTipoID")->text() == "10"; }, kWait));
  EXPECT_EQ(find<uikit::Label>("txtID")->text(), uids_["Ana"]);

  // Row 0 is Gerente, level 5.
  ASSERT_TRUE(driver().selectRow("table", 0));
  ASSERT_TRUE(driver().tap("btCambiar"));
  auto alert = driver().alert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title, "Cambio de Nivel");
  EXPECT_EQ(alert->message, "¿Desea asignar el nivel de: Gerente a Ana?");
  ASSERT_TRUE(driver().tapAlert("Guardar"));

  const std::string record = "/us3r1nf0/" + uids_["Ana"];
  ASSERT_TRUE(driver().runUntil(
      [&] { return backend_->database().read(ns(), record + "/TypeID") == Value(5); }, kWait));
  // Type and TypeID have changed together. Correo, Nombre and the token are as before, which a
  // save that replaced the whole record with the two new values would have lost.
  EXPECT_EQ(backend_->database().read(ns(), record),
            Value(Dictionary{{"Correo", "ana@tienda.mx"},
                             {"Nombre", "Ana"},
                             {"Type", "Gerente"},
                             {"TypeID", 5},
                             {"notificationTokens", Dictionary{{"tok1", "true"}}}}));
  auto bar = tabBar();
  ASSERT_TRUE(bar);
  // Saving also leads back to the user list at index 2.
  EXPECT_EQ(onMain([&] { return bar->selectedIndex(); }), 2);
  EXPECT_EQ(onMain([&] { return bar->selectedViewController()->title(); }), "Usuarios");
}

TEST_F(AdministrationE2ETest, TheExtrasTabShowsTheCatalogueEditorToAdministratorsAndSavesLevels) {
  // The views that are shown or hidden together, depending on the user's level.
  const char* editor[] = {"txtTitle", "txtLevel", "txtLevelID", "table", "btAddEdit", "btClean"};
  openAs("Jose", 3);
  // Waits for Jose's name first, so that the editor is found hidden after his data has come and
  // not merely before it.
  ASSERT_TRUE(driver().runUntil([&] { return find<uikit::Label>("txtName")->text() == "Jose"; }, kWait));
  for (const char* name : editor)
    EXPECT_TRUE(onMain([&] { return driver().find(name)->isHidden(); })) << name;

  seedLevel("L5", "Gerente", 5);
  openAs("Alba", 3);
  // Once the button shows, the other editor views are checked without a further wait, so they must
  // appear with it.
  ASSERT_TRUE(driver().runUntil([&] { return !driver().find("btAddEdit")->isHidden(); }, kWait));
  for (const char* name : editor)
    EXPECT_FALSE(onMain([&] { return driver().find(name)->isHidden(); })) << name;
  EXPECT_EQ(find<uikit::Label>("txtName")->text(), "Alba");
  ASSERT_TRUE(waitForRows(1));

  // A level number that is not a whole number is marked and nothing is written.
  ASSERT_TRUE(driver().type("txtLevel", "Jefe"));
  ASSERT_TRUE(driver().type("txtLevelID", "tres"));
  ASSERT_TRUE(driver().tap("btAddEdit"));
  EXPECT_EQ(onMain([&] { return find<uikit::TextField>("txtLevelID")->layer().borderColor(); }),
            uikit::Color::redColor());
  // Still only L5, seeded above.
  EXPECT_EQ(backend_->database().read(ns(), "/levels").asDictionary().size(), 1u);

  // The backend's own clock, read before the save, is the lower bound for the new record's
  // TimeStamp.
  int64_t before = backend_->database().serverTimeMillis();
  ASSERT_TRUE(driver().tap("btClean"));
  EXPECT_EQ(find<uikit::TextField>("txtLevelID")->text(), "");
  ASSERT_TRUE(driver().type("txtLevel", "Jefe"));
  ASSERT_TRUE(driver().type("txtLevelID", "3"));
  ASSERT_TRUE(driver().tap("btAddEdit"));
  ASSERT_TRUE(driver().runUntil(
      [&] { return backend_->database().read(ns(), "/levels").asDictionary().size() == 2; }, kWait));
  Value levels = backend_->database().read(ns(), "/levels");
  // The new record's key is not known beforehand, so whatever is not L5 must be it. Its ID has to
  // repeat the key it is stored under.
  for (const auto& [key, level] : levels.asDictionary()) {
    if (key == "L5") continue;
    EXPECT_EQ(key.size(), 20u) << key; // a push id
    EXPECT_EQ(level["ID"], Value(key));
    EXPECT_EQ(level["Level"], Value(std::string("Jefe")));
    EXPECT_EQ(level["LevelID"], Value(3));
    ASSERT_TRUE(level["TimeStamp"].isInteger());
    EXPECT_GE(level["TimeStamp"].asInt64(), before);
  }
  ASSERT_TRUE(waitForRows(2));

  // Another appearance lists each level once.
  ASSERT_TRUE(driver().selectTab(2));
  ASSERT_TRUE(driver().selectTab(3));
  ASSERT_TRUE(waitForRows(2));
  // Rows come in arrival order: the new level's own write may still be unacknowledged, so it can
  // come before the server's data. What counts here is that each comes once.
  EXPECT_EQ(sorted(column("table", "txtTLevel")), (std::vector<std::string>{"Gerente", "Jefe"}));
  EXPECT_EQ(find<uikit::TextField>("txtLevel")->text(), "");
  // A level added now arrives once: the earlier appearance's listener is gone.
  seedLevel("L7", "Cajero", 7);
  // At least three, not exactly three: if the level came twice the wait would still end, and the
  // comparison below would show the duplicate by name.
  ASSERT_TRUE(driver().runUntil([&] { return driver().rows("table").size() >= 3; }, kWait));
  EXPECT_EQ(sorted(column("table", "txtTLevel")), (std::vector<std::string>{"Cajero", "Gerente", "Jefe"}));
}

// Another device changes and removes levels and users while the lists are open: each row follows in
// place, without the tab being reopened, and no record is listed twice.
TEST_F(AdministrationE2ETest, TheLevelAndUserListsFollowChangesAndRemovalsWhileOpen) {
  seedLevel("L5", "Gerente", 5);
  seedLevel("L7", "Cajero", 7);
  openAs("Alba", 3);
  ASSERT_TRUE(waitForRows(2));
  // Rows stand in arrival order, which can differ from run to run. The expected list is therefore
  // made from what is on screen, with one name replaced, so the comparison also proves that the
  // row kept its place.
  std::vector<std::string> levels = column("table", "txtTLevel");
  std::replace(levels.begin(), levels.end(), std::string("Gerente"), std::string("Gerente general"));
  seedLevel("L5", "Gerente general", 5);
  EXPECT_TRUE(driver().runUntil([&] { return column("table", "txtTLevel") == levels; }, kWait))
      << ::testing::PrintToString(column("table", "txtTLevel"));
  // Writing a null value removes the record.
  ASSERT_FALSE(backend_->database().write(ns(), "/levels/L7", Value()));
  EXPECT_TRUE(driver().runUntil(
      [&] { return column("table", "txtTLevel") == std::vector<std::string>{"Gerente general"}; }, kWait))
      << ::testing::PrintToString(column("table", "txtTLevel"));

  // Alba (level 1) lists Alba, Ana, Jose and Vico, by name.
  ASSERT_TRUE(driver().selectTab(2));
  ASSERT_TRUE(waitForRows(4));
  ASSERT_EQ(column("table", "txtNombre"), (std::vector<std::string>{"Alba", "Ana", "Jose", "Vico"}));
  // One write by another device and the two columns it must lead to. The changes build on each
  // other, so their order matters: Ana is already gone when Jose's record is removed.
  struct Change {
    const char* why;
    std::string path;
    Value value;
    std::vector<std::string> names, levelNames;
  };
  // The viewer is at level 1. Vico goes from 10 to 7, still not below 1, so he stays and only his
  // level name changes. Ana goes to 0, which is below 1, so she leaves although nothing else in
  // her record was touched.
  const Change changes[] = {
      {"Vico made Cajero: his row changes where it stands",
       "/us3r1nf0/" + uids_["Vico"],
       Dictionary{{"Correo", Value("vico@tienda.mx")},
                  {"Nombre", Value("Vico")},
                  {"Type", Value("Cajero")},
                  {"TypeID", Value(7)}},
       {"Alba", "Ana", "Jose", "Vico"},
       {"Administrador", "Vendedor", "Supervisor", "Cajero"}},
      {"Ana raised above the viewer: she leaves",
       "/us3r1nf0/" + uids_["Ana"] + "/TypeID",
       Value(0),
       {"Alba", "Jose", "Vico"},
       {"Administrador", "Supervisor", "Cajero"}},
      {"Jose's record removed: he leaves",
       "/us3r1nf0/" + uids_["Jose"],
       Value(),
       {"Alba", "Vico"},
       {"Administrador", "Cajero"}},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.why);
    ASSERT_FALSE(backend_->database().write(ns(), change.path, change.value));
    // Both columns are compared in one condition, so a passing moment where the names are right
    // and the level names are not yet doesn't end the wait.
    EXPECT_TRUE(driver().runUntil(
        [&] {
          return column("table", "txtNombre") == change.names &&
                 column("table", "txtTipo") == change.levelNames;
        },
        kWait))
        << ::testing::PrintToString(column("table", "txtNombre"))
        << ::testing::PrintToString(column("table", "txtTipo"));
  }
}

// An administrator changes the viewer's own level while the user list is open: the list is made
// again for the new level (the own row included) and "Editar" is offered by the level the viewer
// has now, without the app being started again.
TEST_F(AdministrationE2ETest, TheUserListFollowsTheViewersOwnLevelWhenAnAdministratorChangesIt) {
  openAs("Alba", 2);
  ASSERT_TRUE(waitForRows(4));
  ASSERT_EQ(column("table", "txtNombre"), (std::vector<std::string>{"Alba", "Ana", "Jose", "Vico"}));
  // A new level for Alba herself, with the names and buttons that follow from it. Her own row
  // moves with her: at 10 she is listed beside Ana and Vico, while Jose at 2 drops out.
  struct Change {
    const char* why;
    int64_t level;
    const char* levelName;
    std::vector<std::string> names;
    std::vector<std::string> buttons;
  };
  const Change changes[] = {
      {"raised to 0: Bea's rank is listed too",
       0,
       "Director",
       {"Alba", "Ana", "Bea", "Jose", "Vico"},
       {"Cancelar", "Editar", "Asignar"}},
      {"lowered to 2: no editing", 2, "Supervisor", {"Alba", "Ana", "Jose", "Vico"}, {"Cancelar", "Asignar"}},
      {"lowered to 10: only the sellers", 10, "Vendedor", {"Alba", "Ana", "Vico"}, {"Cancelar", "Asignar"}},
      {"back to 1", 1, "Administrador", {"Alba", "Ana", "Jose", "Vico"}, {"Cancelar", "Editar", "Asignar"}},
  };
  const std::string record = "/us3r1nf0/" + uids_["Alba"];
  for (const Change& change : changes) {
    SCOPED_TRACE(change.why);
    // Two separate writes, the name first. The wait below looks for the number, the later of the
    // two.
    ASSERT_FALSE(backend_->database().write(ns(), record + "/Type", Value(change.levelName)));
    ASSERT_FALSE(backend_->database().write(ns(), record + "/TypeID", Value(change.level)));
    EXPECT_TRUE(driver().runUntil(
        [&] {
          // The names alone would not do, since levels 1 and 2 list the same four people;
          // userLevel() tells them apart. It is false while another screen is on top. The names
          // are sorted first, so the order of the remade list is not tested here.
          return sorted(column("table", "txtNombre")) == change.names && onMain([&] {
                   auto list = std::dynamic_pointer_cast<UsuariosViewController>(driver().topController());
                   return list && list->userLevel() == change.level;
                 });
        },
        kWait))
        << ::testing::PrintToString(column("table", "txtNombre"));
    // The own row shows the new level.
    auto rows = driver().rows("table");
    // Looked up by name, because the order of the remade list was not checked.
    auto own = std::find_if(rows.begin(), rows.end(), [](auto& row) { return row["txtNombre"] == "Alba"; });
    ASSERT_NE(own, rows.end());
    EXPECT_EQ((*own)["txtTipoID"], std::to_string(change.level));
    EXPECT_EQ((*own)["txtTipo"], change.levelName);
    // The row alert offers what the level has now.
    ASSERT_TRUE(driver().selectRow("table", own - rows.begin()));
    auto alert = driver().alert();
    ASSERT_TRUE(alert);
    std::vector<std::string> titles;
    for (const auto& action : alert->actions) titles.push_back(action.title);
    EXPECT_EQ(titles, change.buttons);
    ASSERT_TRUE(driver().tapAlert("Cancelar"));
  }
  // "Editar" hands over the level the viewer has now.
  auto anaRow = [&] {
    // Counts Ana's row afresh at each call, since the list may have been remade in between. If she
    // is not listed the result is the number of rows, one past the last index.
    auto rows = driver().rows("table");
    return std::find_if(rows.begin(), rows.end(), [](auto& row) { return row["txtNombre"] == "Ana"; }) -
           rows.begin();
  };
  ASSERT_TRUE(driver().selectRow("table", anaRow()));
  ASSERT_TRUE(driver().tapAlert("Editar"));
  // The last change in the table put Alba back at 1, after 0, 2 and 10.
  EXPECT_EQ(UserDefaults::standard()->objectForKey("myLevel"), Value(1));
  EXPECT_EQ(UserDefaults::standard()->objectForKey("usrs"), Value(uids_["Ana"]));

  // An alert opened at level 1 and answered after the level became 2 edits nothing.
  openAs("Alba", 2);
  ASSERT_TRUE(waitForRows(4));
  // The first "Editar" stored Ana's id under this key. It is removed so that a null at the end
  // proves the second tap stored nothing.
  UserDefaults::standard()->removeObject("usrs");
  ASSERT_TRUE(driver().selectRow("table", anaRow()));
  ASSERT_TRUE(driver().alert());
  ASSERT_FALSE(backend_->database().write(ns(), record + "/TypeID", Value(2)));
  // The alert stays open while the change arrives. Alba's own row showing 2 is the sign that the
  // screen knows the new level, and only then is the alert answered.
  ASSERT_TRUE(driver().runUntil(
      [&] {
        auto rows = driver().rows("table");
        return std::any_of(rows.begin(), rows.end(),
                           [](auto& row) { return row["txtNombre"] == "Alba" && row["txtTipoID"] == "2"; });
      },
      kWait));
  // The button is still there from when the alert was opened, so the level has to be looked at
  // again when it is tapped.
  ASSERT_TRUE(driver().tapAlert("Editar"));
  EXPECT_TRUE(UserDefaults::standard()->objectForKey("usrs").isNull());
  EXPECT_EQ(topTitle(), "Usuarios");
}

TEST_F(AdministrationE2ETest, SignOutForgetsTheSignedInStateButNotTheAddressAndLeavesNoListen) {
  // Stored beforehand, so the checks below can tell that signing out keeps it.
  UserDefaults::standard()->setObject("usuario", Value(std::string("alba@tienda.mx")));
  openAs("Alba", 3);
  ASSERT_TRUE(driver().runUntil([&] { return !driver().find("btAddEdit")->isHidden(); }, kWait));
  // Both lists are visited, so each has had the chance to start its listen.
  ASSERT_TRUE(driver().selectTab(2));
  ASSERT_TRUE(waitForRows(4));
  ASSERT_TRUE(driver().selectTab(3));
  // Without this the count of 0 at the end could also mean that no listen had ever reached the
  // backend.
  ASSERT_TRUE(driver().runUntil([&] { return listensAtTheBackend() >= 2; }, kWait));
  // A weak pointer, so the test doesn't itself keep the tab bar alive. It can expire only once
  // nothing else, such as a listener's callback, still owns the bar.
  std::weak_ptr<uikit::TabBarController> oldBar = tabBar();

  ASSERT_TRUE(driver().tap("btCerrar"));
  auto defaults = UserDefaults::standard();
  // The key is kept and set to the text "0", not removed.
  EXPECT_EQ(defaults->objectForKey("logged"), Value(std::string("0")));
  EXPECT_EQ(defaults->objectForKey("usuario"), Value(std::string("alba@tienda.mx")));
  EXPECT_FALSE(VODAuth::auth()->currentUser());
  // The root must be a navigation controller again, with ViewController on top of it.
  EXPECT_TRUE(onMain([&] {
    auto root =
        std::dynamic_pointer_cast<uikit::NavigationController>(driver().window()->rootViewController());
    return root && std::dynamic_pointer_cast<ViewController>(root->topViewController()) != nullptr;
  }));
  EXPECT_TRUE(driver().runUntil([&] { return oldBar.expired(); }, kWait));
  // Polled, because the backend may learn of a dropped listen only after the screen has changed.
  EXPECT_TRUE(driver().runUntil([&] { return listensAtTheBackend() == 0; }, kWait));
  // The kept address is filled in on the screen that follows.
  EXPECT_EQ(find<uikit::TextField>("txtCorreo")->text(), "alba@tienda.mx");
}

} // namespace
} // namespace vod::app::testing
