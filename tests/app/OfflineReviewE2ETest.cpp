// The review, the assignee picker and the user list on a device that never opened them while the
// backend could be reached, opened after the app was closed and opened again offline: a task listed
// offline opens with what the device holds of it and takes a comment that lands once when the
// backend is back; a task the device holds nothing of says so and shows when it comes; the picker
// and "Usuarios" list the users. And a comment the backend refuses, for its size or by its rules,
// leaves nothing behind: no marker for the other party, no moved "Updated" or "TimeStamp".
#include "app/ReviewTaskViewController.h"
#include "app/UserDatabase.h"
#include "database/sync/VODDataSnapshot.h"
#include "tests/app/TaskFixture.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vod::app::testing {
namespace {

using Texts = std::vector<std::string>;

class OfflineReviewE2ETest : public TaskFixture {
 protected:
  // Olga (level 1) owns the task T, assigned to Ana (level 5); Beto (level 10) is one more user.
  void seedParties() {
    olga_ = addUser("olga@tienda.mx", "Olga", 1, "Gerente");
    ana_ = addUser("ana@tienda.mx", "Ana", 5, "Supervisor");
    beto_ = addUser("beto@tienda.mx", "Beto", 10, "Vendedor");
    ASSERT_FALSE(olga_.empty() || ana_.empty() || beto_.empty());
    seedTask(task_, olga_, ana_, "Piso", 0, 1000);
  }

  // Ana signs in on this (fresh) device and sees her pending list while the backend is there; then
  // the backend goes, and the app is closed and opened again on the tab bar.
  void listOnlineThenRelaunchOffline() {
    ASSERT_TRUE(signIn("ana@tienda.mx"));
    ASSERT_TRUE(showTabBarAndSettle());
    ASSERT_TRUE(driver().runUntil([&] { return titles() == Texts{"Piso"}; }, kWait)) << driver().dump();
    stopBackend();
    relaunch();
    showTabBar();
    ASSERT_TRUE(driver().runUntil([&] { return titles() == Texts{"Piso"} && !ignoring(); }, kWait))
        << driver().dump();
  }

  std::shared_ptr<ReviewTaskViewController> review() {
    return onMain(
        [&] { return std::dynamic_pointer_cast<ReviewTaskViewController>(driver().topController()); });
  }

  // The text of the label `name` on screen, and whether it is shown.
  std::string label(const std::string& name) {
    auto found = std::dynamic_pointer_cast<uikit::Label>(driver().find(name));
    return onMain([&] { return found ? found->text() : std::string("<none>"); });
  }
  bool shown(const std::string& name) {
    auto found = driver().find(name);
    return onMain([&] { return found && !found->isHidden(); });
  }

  Texts thread() {
    Texts out;
    for (auto& row : driver().rows("table")) out.push_back(row["txtComm"]);
    return out;
  }

  // The task's three copies at the backend.
  std::vector<Value> copies() {
    return {read("/tasks/global/" + task_), read("/tasks/by-owner/" + olga_ + "/" + task_),
            read("/tasks/by-user/" + ana_ + "/" + task_)};
  }

  std::string olga_, ana_, beto_;
  std::string task_ = taskId(1);
};

TEST_F(OfflineReviewE2ETest, ATaskListedOfflineOpensWithWhatTheDeviceHoldsAndItsCommentLandsOnce) {
  seedParties();
  listOnlineThenRelaunchOffline();
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_TRUE(driver().selectRow("table", 0));
  ASSERT_TRUE(driver().tapAlert("Atender"));
  ASSERT_EQ(topTitle(), "Revisar");
  auto screen = review();
  ASSERT_TRUE(screen);
  EXPECT_TRUE(driver().runUntil(
      [&] { return screen->taskLoaded() && !screen->author().empty() && label("txtTitulo") == "Piso"; },
      kWait))
      << driver().dump();
  EXPECT_EQ(label("txtLimite"), "Mon Mar 05 2018 09:07");
  EXPECT_EQ(label("txtDetalle"), "Detalle");
  EXPECT_EQ(label("txtUser"), "Asignado");
  EXPECT_EQ(label("txtOwner"), "Dueño");
  for (const char* control : {"txtComment", "btcomplete", "btAdd"}) EXPECT_TRUE(shown(control)) << control;
  EXPECT_FALSE(shown("txtAviso"));

  ASSERT_TRUE(driver().type("txtComment", "Hecho sin red"));
  ASSERT_TRUE(driver().tap("btAdd"));
  EXPECT_TRUE(driver().runUntil([&] { return thread() == Texts{"Hecho sin red"}; }, kWait))
      << driver().dump();

  startBackend();
  ASSERT_TRUE(driver().runUntil(
      [&] {
        return childCount("/comments/" + task_) == 1 &&
               childCount("/oncomments/" + olga_ + "/" + ana_ + "/" + task_) == 1 &&
               read("/tasks/global/" + task_ + "/TimeStamp").asInt64() > 1000;
      },
      kWait));
  pump(std::chrono::milliseconds(1500));
  Value comments = read("/comments/" + task_);
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments.asDictionary().entries().front().second["Comment"], Value("Hecho sin red"));
  EXPECT_EQ(comments.asDictionary().entries().front().second["Author"], Value("Ana"));
  EXPECT_EQ(childCount("/oncomments/" + olga_ + "/" + ana_ + "/" + task_), 1u);
  for (const Value& copy : copies()) {
    EXPECT_EQ(copy["Status"], Value(0));
    EXPECT_EQ(copy["Title"], Value("Piso"));
    EXPECT_EQ(copy, copies().front());
  }
  EXPECT_EQ(thread(), Texts{"Hecho sin red"});
}

TEST_F(OfflineReviewE2ETest, ATaskTheDeviceDoesNotHoldIsSaidSoAndShownWhenItComes) {
  seedParties();
  listOnlineThenRelaunchOffline();
  ASSERT_FALSE(HasFatalFailure());

  // A task the device never heard of (made while the backend was away from this device).
  const std::string other = taskId(2);
  onMain([&] {
    UserDefaults::standard()->setObject("taskid", Value(other));
    showScene(instantiateMainScene(kReviewScene), kReviewScene);
  });
  ASSERT_EQ(topTitle(), "Revisar");
  EXPECT_TRUE(driver().runUntil([&] { return shown("txtAviso") && !ignoring(); }, kWait)) << driver().dump();
  EXPECT_EQ(label("txtAviso"),
            "Esta tarea no está guardada en este dispositivo; se mostrará cuando haya conexión");
  EXPECT_EQ(label("txtTitulo"), "");
  for (const char* control : {"txtComment", "btcomplete", "btAdd"}) EXPECT_FALSE(shown(control)) << control;

  // Back in touch with the backend, the word goes: the backend answers for the task from now on.
  startBackend();
  EXPECT_TRUE(driver().runUntil([&] { return !shown("txtAviso"); }, kWait)) << driver().dump();
  EXPECT_EQ(label("txtTitulo"), "");
  seedTask(other, olga_, ana_, "Bodega", 0, 2000);
  EXPECT_TRUE(driver().runUntil([&] { return label("txtTitulo") == "Bodega" && !shown("txtAviso"); }, kWait))
      << driver().dump();
  EXPECT_TRUE(shown("btcomplete"));
}

// The picker (from "Pendientes") and the user list (tab "Usuarios"), never opened online.
class OfflineUserListE2ETest;
struct UserListCase {
  const char* name;
  std::function<bool(OfflineUserListE2ETest&)> open;
  const char* title;
};
void PrintTo(const UserListCase& c, std::ostream* out) {
  *out << c.name;
}

class OfflineUserListE2ETest : public OfflineReviewE2ETest,
                               public ::testing::WithParamInterface<UserListCase> {
 public:
  using OfflineReviewE2ETest::driver;
};

TEST_P(OfflineUserListE2ETest, ListsTheUsersTheDeviceKeptWhileThePersonWasSignedIn) {
  seedParties();
  listOnlineThenRelaunchOffline();
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_TRUE(GetParam().open(*this));
  ASSERT_EQ(topTitle(), GetParam().title);
  // Ana's rank and below, in name order; not Olga, of a higher rank.
  auto names = [&] {
    Texts out;
    for (auto& row : driver().rows("table")) out.push_back(row["txtNombre"]);
    return out;
  };
  EXPECT_TRUE(driver().runUntil(
      [&] {
        return names() == Texts{"Ana", "Beto"} && !ignoring();
      },
      kWait))
      << driver().dump();

  // Beto can be chosen for a new task.
  ASSERT_TRUE(driver().selectRow("table", 1));
  ASSERT_TRUE(driver().tapAlert(std::string(GetParam().title) == "Asignar" ? "Aceptar" : "Asignar"));
  EXPECT_EQ(topTitle(), "Nueva tarea");
  EXPECT_EQ(UserDefaults::standard()->objectForKey("sID"), Value(beto_));
  startBackend();
}

INSTANTIATE_TEST_SUITE_P(
    Screens, OfflineUserListE2ETest,
    ::testing::Values(
        // The button shows once the list knows Ana's level (from the device).
        UserListCase{"Picker",
                     [](OfflineUserListE2ETest& t) {
                       return t.driver().runUntil([&] { return t.driver().tap("btAsignar"); }, kWait);
                     },
                     "Asignar"},
        UserListCase{"Usuarios", [](OfflineUserListE2ETest& t) { return t.driver().selectTab(2); },
                     "Usuarios"}),
    [](const auto& info) { return std::string(info.param.name); });

// A comment the backend refuses: the person is told, and nothing of it stays, at the backend or on
// the device.
class RefusedCommentE2ETest;
struct RefusedCase {
  const char* name;
  // Sets the backend up to refuse the comment; returns the comment's text.
  std::function<std::string(RefusedCommentE2ETest&)> arrange;
};
void PrintTo(const RefusedCase& c, std::ostream* out) {
  *out << c.name;
}

class RefusedCommentE2ETest : public OfflineReviewE2ETest, public ::testing::WithParamInterface<RefusedCase> {
 public:
  using OfflineReviewE2ETest::write;

  // The backend started again on its folder and ports, taking database messages of at most
  // `bytes`.
  void restartBackendWithMessageBound(size_t bytes) {
    backend_.reset();
    backend::BackendOptions options;
    options.dataDir = root_ / "backend";
    options.accounts = true;
    options.realtimeDatabase = true;
    options.passwordHashCost.log2N = 10;
    options.appRules = true;
    options.maxDatabaseMessageBytes = bytes;
    backend_ = std::make_unique<backend::Backend>(options);
    startBackend();
  }

  std::string task() const { return task_; }
};

const RefusedCase kRefusedCases[] = {
    {"TooLarge",
     [](RefusedCommentE2ETest& t) {
       t.restartBackendWithMessageBound(16 * 1024);
       return std::string(20000, 'x');
     }},
    // The task's thread holds a bare value (left by an administrator's tool): the rules take no
    // comment under it, while the marker and the copies' state, on their own, would pass.
    {"RefusedByTheRules",
     [](RefusedCommentE2ETest& t) {
       t.write("/comments/" + t.task(), Value("cerrado"));
       return std::string("Listo");
     }},
};

TEST_P(RefusedCommentE2ETest, LeavesNoMarkerAndMovesNoCopy) {
  std::string text = GetParam().arrange(*this);
  ASSERT_FALSE(HasFatalFailure());
  seedParties();
  Value threadBefore = read("/comments/" + task_);
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  auto screen = showReview(task_);
  ASSERT_TRUE(screen);
  ASSERT_TRUE(driver().runUntil([&] { return screen->taskLoaded() && !screen->author().empty(); }, kWait));

  onMain([&] { screen->txtComment()->setText(text); });
  ASSERT_TRUE(driver().tap("btAdd"));
  ASSERT_TRUE(driver().runUntil([&] { return driver().alert().has_value(); }, kWait)) << driver().dump();
  EXPECT_EQ(driver().alert()->title, "Error");
  EXPECT_EQ(driver().alert()->message.rfind("No se guardó el comentario: ", 0), 0u)
      << driver().alert()->message;
  ASSERT_TRUE(driver().tapAlert("Cerrar"));
  pump(std::chrono::milliseconds(1500));

  EXPECT_EQ(read("/comments/" + task_), threadBefore) << read("/comments/" + task_).size();
  EXPECT_TRUE(read("/oncomments").isNull()) << read("/oncomments").description();
  for (const Value& copy : copies()) {
    EXPECT_EQ(copy["Updated"], Value("Mon Mar 05 2018 09:07")) << copy.description();
    EXPECT_EQ(copy["TimeStamp"], Value(1000)) << copy.description();
  }
  // Nor does the device keep any of it: the thread is empty and Ana's copy has not moved.
  EXPECT_TRUE(thread().empty()) << thread().size();
  std::optional<Value> held;
  onMain([&] {
    userDatabaseRoot().child("tasks").child("by-user").child(ana_).child(task_).observeSingleEventOfType(
        VODDataEventTypeValue, [&](const VODDataSnapshot& snapshot) { held = snapshot.value(); });
  });
  ASSERT_TRUE(driver().runUntil([&] { return held.has_value(); }, kWait));
  EXPECT_EQ((*held)["TimeStamp"], Value(1000)) << held->description();
  EXPECT_EQ((*held)["Updated"], Value("Mon Mar 05 2018 09:07")) << held->description();
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedCommentE2ETest, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vod::app::testing
