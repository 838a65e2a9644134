// Creating a task end to end: the level gate of the pending list's assign action, the assignee
// picker, and the new-task screen's write.
#include "app/AsignViewController.h"
#include "app/DateText.h"
#include "app/NewTaskViewController.h"
#include "app/UserDatabase.h"
#include "database/sync/VODDataSnapshot.h"
#include "database/sync/VODDatabase.h"
#include "tests/app/TaskFixture.h"
#include "tests/support/CoutCapture.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace vod::app::testing {
namespace {

using vod::testing::CoutCapture;

class TaskCreationE2ETest : public TaskFixture {
 protected:
  // A larger number is a lower rank. For a creator of level 9, Beto (10) and Carla (9) can be
  // picked, while Dora (5) and Eva (1) stand above and must be left out.
  void seedStaff() {
    seedUser("beto0001", "Beto", 10);
    seedUser("carla001", "Carla", 9);
    seedUser("dora0001", "Dora", 5);
    seedUser("eva00001", "Eva", 1);
  }

  // Shows the tab bar and waits until the pending list's appearance has settled.
  std::shared_ptr<PendingViewController> showPending(int64_t level) {
    showTabBar();
    auto list = pending();
    EXPECT_TRUE(list);
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // by EXPECT and the null is handed to the caller, whose own ASSERT stops the test.
    if (!list) return nullptr;
    // Touches must be free again as well as the level known, or the caller's next tap could fall
    // while the screen still ignores input. On a timeout the failure is recorded and the list is
    // still returned.
    EXPECT_TRUE(driver().runUntil(
        [&] { return list->existenceChecks() >= 1 && list->userLevel() == level && !ignoring(); }, kWait))
        << "existence checks: " << list->existenceChecks() << ", level: " << list->userLevel() << " for "
        << level << ", touches held: " << ignoring() << "\n"
        << driver().dump();
    return list;
  }

  // As the user list's "Asignar" leaves them for the new-task form (the pending list's appearance
  // empties "sNombre").
  void chooseAssignee(const std::string& id) {
    // Only the id varies between callers; mail, name and type stay Beto's, so a refusal that
    // follows an odd id can be put down to the id.
    auto defaults = UserDefaults::standard();
    defaults->setObject("sCorreo", Value("Beto@tienda.mx"));
    defaults->setObject("sNombre", Value("Beto"));
    defaults->setObject("sTipo", Value("10"));
    defaults->setObject("sID", Value(id));
  }

  // The app's shared client keeps the person's record at level `before`, as a read of it running
  // elsewhere would, and hears nothing, while the backend and the person's own client go to
  // `after`.
  void keepOlderSharedCopyOfLevel(int64_t before, int64_t after) {
    // Call this after `signUp(before)`: `me_` must name the signed-in person, and the first wait
    // below needs both clients to report the level `before`.
    shared_ = VODDatabase::database();
    sharedRecord_ = shared_->reference().child("us3r1nf0").child(me_);
    ownRecord_ = onMain([&] { return userDatabaseRoot().child("us3r1nf0").child(me_); });
    auto levelIn = [](const VODDataSnapshot& snapshot) {
      // A record without a whole-number level reads as -1, the same as "nothing heard yet", so a
      // missing or half-written record cannot satisfy a wait for a real level.
      Value level = snapshot.value()["TypeID"];
      return level.isInteger() ? level.asInt64() : int64_t{-1};
    };
    // The callbacks hold their own share of the level counters instead of the fixture's `this`, so
    // an event that arrives late still writes to live memory. The counters are atomic because the
    // writer and the waiting test may be on different threads.
    onMain([&] {
      sharedHandle_ = sharedRecord_->observeEventType(
          VODDataEventTypeValue,
          [level = sharedLevel_, levelIn](const VODDataSnapshot& s) { *level = levelIn(s); });
      ownHandle_ = ownRecord_->observeEventType(
          VODDataEventTypeValue,
          [level = ownLevel_, levelIn](const VODDataSnapshot& s) { *level = levelIn(s); });
    });
    // Both clients must have the old level before the shared one is cut off; otherwise it would
    // hold no older copy and the test would prove nothing.
    ASSERT_TRUE(driver().runUntil([&] { return *sharedLevel_ == before && *ownLevel_ == before; }, kWait));
    // Going offline has to come before the new level is seeded. With 10 and 5, the shared client
    // then stays at 10 while the person's own client moves on to 5.
    onMain([&] { shared_->goOffline(); });
    seedUser(me_, "Ana", after);
    ASSERT_TRUE(driver().runUntil([&] { return *ownLevel_ == after; }, kWait));
  }

  // The shared client connects again and hears of `level`.
  void letTheSharedClientHear(int64_t level) {
    onMain([&] { shared_->goOnline(); });
    ASSERT_TRUE(driver().runUntil([&] { return *sharedLevel_ == level; }, kWait));
  }

  // `shared_` is set just by the tests that split the two clients. One that stopped early may have
  // left the shared client offline, so it is connected again and both observers are removed before
  // the base fixture takes the rest down.
  void TearDown() override {
    if (shared_) {
      onMain([&] {
        shared_->goOnline();
        sharedRecord_->removeObserverWithHandle(sharedHandle_);
        ownRecord_->removeObserverWithHandle(ownHandle_);
      });
    }
    TaskFixture::TearDown();
  }

  // Checks the alert on screen at this moment, without waiting, and compares the button titles in
  // their order. It gives the alert back, or an empty value after a recorded failure.
  std::optional<uikit::testing::Driver::AlertInfo>
  expectAlert(const std::string& title, const std::string& message, const std::vector<std::string>& actions) {
    auto alert = driver().alert();
    EXPECT_TRUE(alert);
    if (!alert) return alert;
    EXPECT_EQ(alert->title, title);
    EXPECT_EQ(alert->message, message);
    std::vector<std::string> titles;
    for (auto& action : alert->actions) titles.push_back(action.title);
    EXPECT_EQ(titles, actions);
    return alert;
  }

  // Null until `keepOlderSharedCopyOfLevel` runs; `TearDown` takes it as the sign that the
  // references and handles below are set.
  std::shared_ptr<VODDatabase> shared_;
  std::optional<VODDatabaseReference> sharedRecord_;
  std::optional<VODDatabaseReference> ownRecord_;
  VODDatabaseHandle sharedHandle_ = 0;
  VODDatabaseHandle ownHandle_ = 0;
  std::shared_ptr<std::atomic<int64_t>> sharedLevel_ = std::make_shared<std::atomic<int64_t>>(-1);
  std::shared_ptr<std::atomic<int64_t>> ownLevel_ = std::make_shared<std::atomic<int64_t>>(-1);
};

TEST_F(TaskCreationE2ETest, AssignAtLevelNineRecordsTheTokenOnceAndPicksFromEqualOrLowerRanks) {
  ASSERT_TRUE(signUp(9));
  seedStaff();
  auto messaging = VODMessaging::messaging();
  NotificationCenter::defaultCenter().post("com.rivudiza.iid.notif.rcm-token", nullptr,
                                           Dictionary{{"object", Value("kid1:tok-ABC_1")}});
  // The token has to be known before the tap, because the assign action is what is expected to
  // store it under the person's record.
  ASSERT_TRUE(driver().runUntil([&] { return messaging->RCMToken() == "kid1:tok-ABC_1"; }, kWait));
  ASSERT_TRUE(showPending(9));

  ASSERT_TRUE(driver().tap("btAsignar"));
  EXPECT_EQ(topTitle(), "Asignar");
  // The token itself is the key and the text "true" its value, so writing it again lands on the
  // same leaf instead of adding a second entry.
  Value tokens = Dictionary{{"kid1:tok-ABC_1", Value("true")}};
  EXPECT_TRUE(
      driver().runUntil([&] { return read("/us3r1nf0/" + me_ + "/notificationTokens") == tokens; }, kWait))
      << read("/us3r1nf0/" + me_).description();

  // Ana herself and the ranks 9 and 10, by name; Dora (5) and Eva (1) rank higher.
  std::vector<uikit::testing::Driver::Row> rows;
  ASSERT_TRUE(driver().runUntil(
      [&] {
        // The rows arrive after the screen is shown. Keeping the last reading outside the lambda
        // lets the checks below use the same rows that ended the wait.
        rows = driver().rows("table");
        return rows.size() == 3;
      },
      kWait));
  auto beto = rows[1];
  EXPECT_EQ(rows[0]["txtNombre"] + "," + rows[1]["txtNombre"] + "," + rows[2]["txtNombre"], "Ana,Beto,Carla");
  EXPECT_EQ(beto["txtTipo"], "10");
  EXPECT_EQ(beto["txtType"], "Vendedor");
  EXPECT_EQ(beto["txtEmail"], "Beto@tienda.mx");
  EXPECT_EQ(beto["txtID"], "beto0001");

  ASSERT_TRUE(driver().selectRow("table", 1));
  expectAlert("Asignar a:", "¿Desea asignar esta tarea a Beto ?", {"Cancelar", "Aceptar"});
  ASSERT_TRUE(driver().tapAlert("Cancelar"));
  // Selecting a row and cancelling must leave no assignee behind; the choice is stored on
  // "Aceptar" alone.
  EXPECT_TRUE(UserDefaults::standard()->objectForKey("sID").isNull());
  ASSERT_TRUE(driver().selectRow("table", 1));
  ASSERT_TRUE(driver().tapAlert("Aceptar"));
  // These four defaults are how the picker hands its choice to the new-task form, and they are
  // what `chooseAssignee` imitates for tests that skip the picker.
  auto defaults = UserDefaults::standard();
  EXPECT_EQ(defaults->objectForKey("sCorreo"), Value("Beto@tienda.mx"));
  EXPECT_EQ(defaults->objectForKey("sNombre"), Value("Beto"));
  EXPECT_EQ(defaults->objectForKey("sTipo"), Value("10"));
  EXPECT_EQ(defaults->objectForKey("sID"), Value("beto0001"));
  EXPECT_EQ(topTitle(), "Nueva tarea");
  // A second visit of the list writes the same leaf again: still one.
  EXPECT_EQ(read("/us3r1nf0/" + me_ + "/notificationTokens"), tokens);
}

// The other side of the limit from the test above: level 9 may assign, level 10 may not, and the
// person stays on the pending list.
TEST_F(TaskCreationE2ETest, AssignAtLevelTenIsRefused) {
  ASSERT_TRUE(signUp(10));
  ASSERT_TRUE(showPending(10));
  ASSERT_TRUE(driver().tap("btAsignar"));
  expectAlert("Atención!", "Usted no tiene el nivel para asignar tareas", {"Cerrar"});
  ASSERT_TRUE(driver().tapAlert("Cerrar"));
  EXPECT_EQ(topTitle(), "Pendientes");
}

// The app's shared client may hold the person's record from a read still running elsewhere, and
// that copy may be older than the one the person's own client holds (a change on its way to one
// of them only). A screen then goes by the level the backend has, once both clients have heard of
// it, whatever order the two copies came in.
TEST_F(TaskCreationE2ETest, ThePendingListShowsALevelChangedWhileOneClientHeardOfIt) {
  ASSERT_TRUE(signUp(10));
  // The split is made before the tab bar appears, so the list first loads while one client says 10
  // and the other 5.
  keepOlderSharedCopyOfLevel(10, 5);
  showTabBar();
  // `showPending` would not do here: it waits for a settled level, while this test must first let
  // the shared client catch up.
  auto list = pending();
  ASSERT_TRUE(list);
  letTheSharedClientHear(5);
  EXPECT_TRUE(driver().runUntil([&] { return list->userLevel() == 5 && !ignoring(); }, kWait))
      << "level: " << list->userLevel();
}

// Level 10 would be met with the refusal alert, so a task that gets written shows that the form
// acted on 5 and not on the older copy.
TEST_F(TaskCreationE2ETest, TheNewTaskFormGoesByALevelChangedWhileOneClientHeardOfIt) {
  ASSERT_TRUE(signUp(10));
  seedStaff();
  keepOlderSharedCopyOfLevel(10, 5);
  chooseAssignee("beto0001");
  onMain([] { showScene(instantiateMainScene(kNewTaskScene), kNewTaskScene); });
  ASSERT_EQ(topTitle(), "Nueva tarea");
  ASSERT_TRUE(waitUntilAssignEnabled());
  auto form = std::dynamic_pointer_cast<NewTaskViewController>(driver().topController());
  ASSERT_TRUE(form);
  // The shared client catches up after the form is already open, so the form has to take in a
  // level that changes under it.
  letTheSharedClientHear(5);
  EXPECT_TRUE(driver().runUntil([&] { return form->level() == 5; }, kWait)) << "level: " << form->level();
  ASSERT_TRUE(driver().type("txtDescrip", "Inventario"));
  ASSERT_TRUE(driver().type("txtDes", "Contar cajas"));
  ASSERT_TRUE(driver().tap("btAsignar"));
  // The message is built only if the check fails, that is, when an alert exists, so reading
  // through the optional here does not touch an empty one.
  EXPECT_FALSE(driver().alert()) << driver().alert()->message;
  EXPECT_TRUE(driver().runUntil([&] { return read("/tasks/by-user/beto0001").isDictionary(); }, kWait));
}

TEST_F(TaskCreationE2ETest, CreatingWritesThreeIdenticalCopiesAndTheMarker) {
  ASSERT_TRUE(signUp(5));
  seedStaff();
  ASSERT_TRUE(showPending(5));
  openNewTaskFor("Beto");
  auto when = std::chrono::system_clock::from_time_t(1520240820); // 2018-03-05 09:07 UTC
  // Formatted by the app's own `dateText`, so the expected text follows whatever locale and time
  // zone the test runs in.
  std::string date = dateText(when);
  onMain([&] { std::static_pointer_cast<uikit::DatePicker>(driver().find("datePicker"))->setDate(when); });
  // Counts the lines that end in the chosen date. Each tap on the button is expected to print it
  // once, whether or not the form is accepted.
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find(date + "\n"); at != std::string::npos; at = text.find(date + "\n", at + 1))
      ++n;
    return n;
  };

  // Empty title and description: marked, nothing written.
  {
    // Each tap gets its own capture in its own block; a shared one would count 2 after the second
    // tap.
    CoutCapture printed;
    ASSERT_TRUE(driver().tap("btAsignar"));
    EXPECT_EQ(count(printed.text()), 1u) << printed.text();
  }
  onMain([&] {
    for (const char* name : {"txtDes", "txtDescrip"}) {
      auto view = driver().find(name);
      EXPECT_EQ(view->layer().borderWidth(), 1.0) << name;
      EXPECT_EQ(view->layer().borderColor(), uikit::Color::redColor()) << name;
    }
    // The name label stays without a border, which shows that the marking goes field by field and
    // does not cover the whole form.
    auto label = driver().find("lblName");
    EXPECT_EQ(label->layer().borderWidth(), 0.0);
    EXPECT_EQ(label->layer().borderColor(), uikit::Color::grayColor());
  });
  EXPECT_TRUE(read("/tasks").isNull());

  ASSERT_TRUE(driver().type("txtDescrip", "Inventario"));
  ASSERT_TRUE(driver().type("txtDes", "Contar cajas"));
  // Holding the form keeps it alive after the new tab bar replaces it, so its writing flag and
  // spinner can still be checked then.
  auto form = std::dynamic_pointer_cast<NewTaskViewController>(driver().topController());
  ASSERT_TRUE(form);
  backend_->database().holdReplies(); // the write stays unanswered until released
  {
    CoutCapture printed;
    ASSERT_TRUE(driver().tap("btAsignar"));
    EXPECT_EQ(count(printed.text()), 1u) << printed.text();
  }
  // While the write runs the spinner turns on the form, touches are ignored, the form stays.
  EXPECT_TRUE(onMain([&] {
    const auto& spinner = form->activityIndicator();
    return form->isWriting() && spinner->isAnimating() && !spinner->isHiddenInTree() &&
           spinner->superview() == form->view() && form->viewWindow() != nullptr;
  }));
  EXPECT_TRUE(ignoring());
  // A tab bar may be the root already, so its type alone would not show a change. Keeping the old
  // root also stops a new object from reusing its address and passing for the same one.
  auto before = onMain([&] { return driver().window()->rootViewController(); });
  backend_->database().releaseReplies();
  // Answered: the spinner stops, touches are taken again, and a new tab bar is shown.
  ASSERT_TRUE(driver().runUntil(
      [&] {
        auto root = driver().window()->rootViewController();
        return root != before && std::dynamic_pointer_cast<TabBarController>(root) != nullptr;
      },
      kWait));
  EXPECT_FALSE(onMain([&] { return form->isWriting() || form->activityIndicator()->isAnimating(); }));
  // Each end of ignoring touches must have had its begin; an extra one would show here even though
  // the screen looks right.
  EXPECT_EQ(onMain([] { return uikit::Application::sharedApplication().unbalancedEnds(); }), 0u);
  ASSERT_TRUE(driver().runUntil([&] { return read("/tasks/by-owner/" + me_).isDictionary(); }, kWait));
  Value global = read("/tasks/global");
  // Exactly one task must exist before its key is taken as the id; the test has no other way to
  // learn it. The same id then leads to the owner's and the assignee's copies.
  ASSERT_EQ(global.size(), 1u) << global.description();
  std::string id = global.asDictionary().entries().front().first;
  Value record = global[id];
  EXPECT_EQ(read("/tasks/by-owner/" + me_ + "/" + id), record);
  EXPECT_EQ(read("/tasks/by-user/beto0001/" + id), record);
  // The twelve checks that follow name twelve different fields, so together with this count they
  // leave no room for an unexpected one.
  EXPECT_EQ(record.size(), 12u);
  EXPECT_EQ(record["Status"], Value(0));
  EXPECT_EQ(record["Date"], Value(date));
  EXPECT_EQ(record["Updated"], Value(date));
  // The moment of writing is not known to the test, so only the kind of value is checked.
  EXPECT_TRUE(record["TimeStamp"].isInteger());
  EXPECT_EQ(record["ID"], Value(id));
  EXPECT_EQ(record["Owner"], Value(me_));
  EXPECT_EQ(record["OwnerName"], Value("Ana"));
  EXPECT_EQ(record["User"], Value("beto0001"));
  EXPECT_EQ(record["Asigned"], Value("Beto"));
  EXPECT_EQ(record["Mail"], Value("Beto@tienda.mx"));
  EXPECT_EQ(record["Title"], Value("Inventario"));
  EXPECT_EQ(record["Details"], Value("Contar cajas"));
  // The marker's path runs assignee, owner, task id. It is waited for on its own, as the checks
  // above do not show that it has arrived.
  ASSERT_TRUE(driver().runUntil(
      [&] { return read("/notificaciones/beto0001/" + me_ + "/" + id) == Value("true"); }, kWait));

  auto list = pending();
  ASSERT_TRUE(list);
  EXPECT_TRUE(driver().runUntil([&] { return titles() == std::vector<std::string>{"Inventario"}; }, kWait));
}

TEST_F(TaskCreationE2ETest, AFormTheRulesWouldRefuseWritesNothing) {
  struct Case {
    const char* why;
    int64_t level;
    std::string assignee;
    bool alert; // "Atención!"; otherwise a log line
  };
  // The first case is stopped by the level. The other two use level 5, which may assign, so just
  // the id can stop them: a slash would split it into further path steps, and a dot is not allowed
  // in a database key.
  const std::vector<Case> cases = {
      {"creator of level 10", 10, "beto0001", true},
      {"assignee id with a slash", 5, "beto0001/../eva00001", false},
      {"assignee id with a dot", 5, "beto.0001", false},
  };
  ASSERT_TRUE(signUp(5));
  seedStaff();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // One account serves all the cases; its level is rewritten each time, and `showPending` then
    // waits until the app has heard of it. From the first case to the second it goes from 10 back
    // to 5.
    seedUser(me_, "Ana", c.level);
    ASSERT_TRUE(showPending(c.level));
    chooseAssignee(c.assignee);
    onMain([] { showScene(instantiateMainScene(kNewTaskScene), kNewTaskScene); });
    ASSERT_EQ(topTitle(), "Nueva tarea");
    ASSERT_TRUE(waitUntilAssignEnabled());
    ASSERT_TRUE(driver().type("txtDescrip", "Inventario"));
    ASSERT_TRUE(driver().type("txtDes", "Contar cajas"));
    // Capturing starts right before the tap, so a log line printed while the screens were loading
    // cannot be taken for the refusal.
    CoutCapture printed;
    ASSERT_TRUE(driver().tap("btAsignar"));
    if (c.alert) {
      expectAlert("Atención!", "Usted no tiene el nivel para asignar tareas", {"Cerrar"});
      ASSERT_TRUE(driver().tapAlert("Cerrar"));
    } else {
      EXPECT_FALSE(driver().alert());
      EXPECT_NE(printed.text().find("Refusing task for assignee"), std::string::npos) << printed.text();
    }
    EXPECT_EQ(topTitle(), "Nueva tarea");
    // The database is not emptied between cases, so a task written by one of them would also fail
    // the cases after it.
    EXPECT_TRUE(read("/tasks").isNull());
    EXPECT_TRUE(read("/notificaciones").isNull());
    // A refusal must leave the form usable, with touches not held as they are during a real write.
    EXPECT_FALSE(ignoring());
  }
}

} // namespace
} // namespace vod::app::testing
