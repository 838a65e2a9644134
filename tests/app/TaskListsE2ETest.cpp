// The pending and completed lists end to end: which tasks each segment lists and in which order,
// the row alerts, the delete, the busy state after an appearance, and records that break the layout.
#include "app/TaskRecords.h"
#include "core/VODLogger.h"
#include "database/model/FUtilities.h"
#include "database/sync/VODServerValue.h"
#include "tests/app/TaskFixture.h"
#include "tests/support/CoutCapture.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace vod::app::testing {
namespace {

using vod::testing::CoutCapture;

using Titles = std::vector<std::string>;

class TaskListsE2ETest : public TaskFixture {
 protected:
  // Ana (level 5) owns A, is assigned B, assigned D to herself; C is Olga's task for Xavi. Finished:
  // E (Ana's for Xavi), F (Olga's for Ana), G (Ana's for herself); Olga owns H for Xavi, finished.
  void seedRoles() {
    ASSERT_TRUE(signUp(5));
    seedUser("olga0001", "Olga", 1);
    seedUser("xavi0001", "Xavi", 10);
    seedTask(taskId(1), me_, "xavi0001", "A", 0, 1);
    seedTask(taskId(2), "olga0001", me_, "B", 0, 2);
    seedTask(taskId(3), me_, me_, "D", 0, 3);
    seedTask(taskId(4), "olga0001", "xavi0001", "C", 0, 4);
    seedTask(taskId(5), me_, "xavi0001", "E", 1, 5);
    seedTask(taskId(6), "olga0001", me_, "F", 1, 6);
    seedTask(taskId(7), me_, me_, "G", 1, 7);
    seedTask(taskId(8), "olga0001", "xavi0001", "H", 1, 8);
  }

  // Waits until the list has loaded `loads` times, is idle and shows `rows` rows.
  bool settle(const TaskListViewController& screen, uint64_t loads, size_t rows) {
    return driver().runUntil(
        [&] {
          return screen.initialLoads() >= loads && screen.tareas().size() == rows &&
                 !uikit::Application::sharedApplication().isIgnoringInteractionEvents() &&
                 !screen.actInd()->container()->superview();
        },
        kWait);
  }

  bool selectTitle(const std::string& title) {
    Titles shown = titles();
    auto found = std::find(shown.begin(), shown.end(), title);
    return found != shown.end() && driver().selectRow("table", found - shown.begin());
  }

  static std::vector<std::string> actionTitles(const uikit::testing::Driver::AlertInfo& alert) {
    std::vector<std::string> out;
    for (auto& action : alert.actions) {
      EXPECT_EQ(action.style, uikit::AlertAction::Style::Default) << action.title;
      out.push_back(action.title);
    }
    return out;
  }
};

TEST_F(TaskListsE2ETest, SegmentsListOwnAndAssignedTasksOnceEachNewestFirst) {
  seedRoles();
  showTabBar();
  auto list = pending();
  ASSERT_TRUE(list);
  ASSERT_TRUE(settle(*list, 1, 3)) << driver().dump();
  EXPECT_EQ(titles(), (Titles{"D", "B", "A"}));

  ASSERT_TRUE(driver().selectSegment("controller", 1));
  ASSERT_TRUE(settle(*list, 2, 2));
  EXPECT_EQ(titles(), (Titles{"D", "A"}));
  ASSERT_TRUE(driver().selectSegment("controller", 2));
  ASSERT_TRUE(settle(*list, 3, 2)) << driver().dump() << "loads " << list->initialLoads();
  EXPECT_EQ(titles(), (Titles{"D", "B"}));

  // A task added later comes on top, once, although two listeners of segment 0 would see it.
  ASSERT_TRUE(driver().selectSegment("controller", 0));
  ASSERT_TRUE(settle(*list, 4, 3));
  seedTask(taskId(9), me_, me_, "I", 0, 9);
  ASSERT_TRUE(settle(*list, 4, 4));
  EXPECT_EQ(titles(), (Titles{"I", "D", "B", "A"}));

  ASSERT_TRUE(driver().selectTab(1));
  auto done = completed();
  ASSERT_TRUE(done);
  ASSERT_TRUE(settle(*done, 1, 3)) << driver().dump();
  EXPECT_EQ(titles(), (Titles{"G", "F", "E"}));
  ASSERT_TRUE(driver().selectSegment("controller", 1));
  ASSERT_TRUE(settle(*done, 2, 2));
  EXPECT_EQ(titles(), (Titles{"G", "E"}));
  ASSERT_TRUE(driver().selectSegment("controller", 2));
  ASSERT_TRUE(settle(*done, 3, 2));
  EXPECT_EQ(titles(), (Titles{"G", "F"}));

  // Appearing again loads segment 0 afresh: no row twice.
  ASSERT_TRUE(driver().selectTab(0));
  ASSERT_TRUE(settle(*list, 5, 4));
  EXPECT_EQ(titles(), (Titles{"I", "D", "B", "A"}));
}

// Changes made elsewhere while the lists are open: each step's rows follow without a reload, one
// row per task, newest "TimeStamp" first.
TEST_F(TaskListsE2ETest, OpenListsFollowChangesAndRemovalsMadeElsewhere) {
  seedRoles();
  showTabBar();
  auto list = pending();
  ASSERT_TRUE(list);
  ASSERT_TRUE(settle(*list, 1, 3)) << driver().dump();
  ASSERT_EQ(titles(), (Titles{"D", "B", "A"}));
  auto copies = [&](int n, const std::string& owner, const std::string& user) {
    return std::vector<std::string>{"/tasks/global/" + taskId(n),
                                    "/tasks/by-owner/" + owner + "/" + taskId(n),
                                    "/tasks/by-user/" + user + "/" + taskId(n)};
  };
  struct Step {
    const char* why;
    std::vector<std::pair<std::string, Value>> writes;
    Titles shown;
  };
  const Step steps[] = {
      {"A commented on: it moves to the top",
       {{copies(1, me_, "xavi0001")[0] + "/TimeStamp", Value(20)},
        {copies(1, me_, "xavi0001")[1] + "/TimeStamp", Value(20)},
        {copies(1, me_, "xavi0001")[2] + "/TimeStamp", Value(20)}},
       {"A", "D", "B"}},
      {"B's title edited: its row changes where it stands",
       {{copies(2, "olga0001", me_)[2] + "/Title", Value("B2")}},
       {"A", "D", "B2"}},
      {"B finished: it leaves",
       {{copies(2, "olga0001", me_)[0] + "/Status", Value(1)},
        {copies(2, "olga0001", me_)[2] + "/Status", Value(1)}},
       {"A", "D"}},
      {"D, assigned to herself, loses one copy: still listed once",
       {{copies(3, me_, me_)[2], Value()}},
       {"A", "D"}},
      {"D's other copy goes too: it leaves", {{copies(3, me_, me_)[1], Value()}}, {"A"}},
      {"A deleted: the list is empty", {{copies(1, me_, "xavi0001")[1], Value()}}, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    for (const auto& [path, value] : step.writes) write(path, value);
    EXPECT_TRUE(driver().runUntil([&] { return titles() == step.shown; }, kWait))
        << ::testing::PrintToString(titles());
    EXPECT_EQ(list->initialLoads(), 1u); // not reloaded
  }

  // The finished B is listed by the completed list, which follows a removal too.
  ASSERT_TRUE(driver().selectTab(1));
  auto done = completed();
  ASSERT_TRUE(done);
  ASSERT_TRUE(settle(*done, 1, 4)) << driver().dump();
  EXPECT_EQ(titles(), (Titles{"G", "F", "E", "B2"}));
  write(copies(6, "olga0001", me_)[2], Value());
  EXPECT_TRUE(driver().runUntil(
      [&] {
        return titles() == Titles{"G", "E", "B2"};
      },
      kWait))
      << ::testing::PrintToString(titles());
  EXPECT_EQ(done->initialLoads(), 1u);
}

TEST_F(TaskListsE2ETest, EachRoleGetsItsAlertInBothLists) {
  seedRoles();
  ASSERT_TRUE(showTabBarAndSettle());
  struct Case {
    int64_t tab;
    std::string title; // empty: a row of someone else's task, chosen directly
    std::string message;
    std::vector<std::string> actions;
  };
  const std::string revisar = "¿Desea revisar esta tarea?";
  const std::string outsider = "Usted no esta asignado a esta tarea";
  const std::vector<Case> cases = {
      {0, "A", revisar, {"Eliminar", "Cancelar", "Revisar"}},
      {0, "B", "¿Desea atender esta tarea?", {"Cancelar", "Atender"}},
      {0, "D", revisar, {"Eliminar", "Cancelar", "Revisar"}},
      {0, "", outsider, {"Cerrar"}},
      {1, "E", revisar, {"Eliminar", "Cancelar", "Revisar"}},
      {1, "F", revisar, {"Cancelar", "Revisar"}},
      {1, "G", revisar, {"Eliminar", "Cancelar", "Revisar"}},
      {1, "", outsider, {"Cerrar"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("tab " + std::to_string(c.tab) + " task \"" + c.title + "\"");
    ASSERT_TRUE(driver().selectTab(c.tab));
    std::shared_ptr<TaskListViewController> screen =
        c.tab == 0 ? std::shared_ptr<TaskListViewController>(pending())
                   : std::shared_ptr<TaskListViewController>(completed());
    ASSERT_TRUE(settle(*screen, 1, 3));
    if (c.title.empty()) {
      Tareas other;
      other.titulo = "C";
      other.owner = "olga0001";
      other.usuario = "xavi0001";
      other.id = taskId(4);
      onMain([&] { screen->chooseTask(other); });
    } else {
      ASSERT_TRUE(selectTitle(c.title));
    }
    auto alert = driver().alert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title, c.title.empty() ? "C" : c.title);
    EXPECT_EQ(alert->message, c.message);
    EXPECT_EQ(actionTitles(*alert), c.actions);
    ASSERT_TRUE(driver().tapAlert(c.actions.size() == 1 ? "Cerrar" : "Cancelar"));
    EXPECT_FALSE(driver().alert());
  }

  // "Atender" opens the review of the chosen task.
  auto list = pending();
  ASSERT_TRUE(selectTabAndSettle(0));
  ASSERT_TRUE(settle(*list, 2, 3));
  ASSERT_TRUE(selectTitle("B"));
  ASSERT_TRUE(driver().tapAlert("Atender"));
  EXPECT_EQ(UserDefaults::standard()->objectForKey("taskid"), Value(taskId(2)));
  EXPECT_EQ(topTitle(), "Revisar");
}

TEST_F(TaskListsE2ETest, DeleteIsOneMergeOfTheCopiesAndCommentsAndLeavesPhotos) {
  if (std::getenv("VOD_TEST_DEBUG_LOG")) {
    FUtilities::setLoggingEnabled(true);
    VODLoggerSetLevel(7);
  }
  seedRoles();
  const std::string id = taskId(1);
  write("/comments/" + id + "/-Ncomment00000000001",
        Dictionary{{"Comment", Value("hola")}, {"Author", Value("Ana")}, {"Foto", Value(1)}});
  Value photos = Dictionary{
      {"-Ncomment00000000001", Dictionary{{"0A1B2C3D-0000-4000-8000-00000000000A",
                                           Dictionary{{"OwnerID", Value(me_)}, {"Owner", Value("Ana")}}}}}};
  write("/fotos/" + id, photos);
  showTabBar();
  auto list = pending();
  ASSERT_TRUE(list);
  ASSERT_TRUE(settle(*list, 1, 3));

  auto askToDelete = [&] {
    ASSERT_TRUE(selectTitle("A"));
    ASSERT_TRUE(driver().tapAlert("Eliminar"));
    auto question = driver().alert();
    ASSERT_TRUE(question);
    EXPECT_EQ(question->title, "Eliminar Tarea: A");
    EXPECT_EQ(question->message, "¿Esta seguro de elimnar esta tarea?");
    EXPECT_EQ(actionTitles(*question), (std::vector<std::string>{"Cancelar", "Eliminar"}));
    ASSERT_TRUE(driver().tapAlert("Eliminar"));
  };

  // A refused request changes none of the four: they travel as one merge at the root.
  backend_->database().forceStatus("/", "permission_denied");
  askToDelete();
  // The rows can be back before the reload's one-time reads have answered. The next delete's load
  // would drop those answers and this reload would never count, so it must be complete first.
  ASSERT_TRUE(settle(*list, 2, 3)) << driver().dump() << "loads " << list->initialLoads();
  EXPECT_EQ(titles(), (Titles{"D", "B", "A"}));
  EXPECT_TRUE(read("/tasks/global/" + id).isDictionary());
  EXPECT_TRUE(read("/tasks/by-owner/" + me_ + "/" + id).isDictionary());
  EXPECT_TRUE(read("/tasks/by-user/xavi0001/" + id).isDictionary());
  EXPECT_TRUE(read("/comments/" + id).isDictionary());
  backend_->database().forceStatus("/", "");

  askToDelete();
  ASSERT_TRUE(driver().runUntil(
      [&] { return read("/tasks/global/" + id).isNull() && read("/comments/" + id).isNull(); }, kWait));
  EXPECT_TRUE(read("/tasks/by-owner/" + me_ + "/" + id).isNull());
  EXPECT_TRUE(read("/tasks/by-user/xavi0001/" + id).isNull());
  EXPECT_EQ(read("/fotos/" + id), photos);
  ASSERT_TRUE(settle(*list, 3, 2)) << driver().dump() << "loads " << list->initialLoads();
  EXPECT_EQ(titles(), (Titles{"D", "B"}));
  EXPECT_TRUE(read("/tasks/global/" + taskId(4)).isDictionary());
}

TEST_F(TaskListsE2ETest, CompletedListDeletesTheCommentThreadToo) {
  seedRoles();
  const std::string id = taskId(5);
  write("/comments/" + id + "/-Ncomment00000000001", Dictionary{{"Comment", Value("listo")}});
  ASSERT_TRUE(showTabBarAndSettle());
  ASSERT_TRUE(driver().selectTab(1));
  auto done = completed();
  ASSERT_TRUE(settle(*done, 1, 3));
  ASSERT_TRUE(driver().selectSegment("controller", 1));
  ASSERT_TRUE(settle(*done, 2, 2));
  ASSERT_TRUE(selectTitle("E"));
  ASSERT_TRUE(driver().tapAlert("Eliminar"));
  ASSERT_TRUE(driver().tapAlert("Eliminar"));
  ASSERT_TRUE(driver().runUntil([&] { return read("/comments/" + id).isNull(); }, kWait));
  EXPECT_TRUE(read("/tasks/global/" + id).isNull());
  EXPECT_TRUE(read("/tasks/by-user/xavi0001/" + id).isNull());
  // The reload lists segment 0 while the control keeps its segment.
  ASSERT_TRUE(settle(*done, 3, 2));
  EXPECT_EQ(titles(), (Titles{"G", "F"}));
  EXPECT_EQ(onMain([&] { return done->controller()->selectedSegmentIndex(); }), 1);
}

TEST_F(TaskListsE2ETest, AnAppearanceWithNothingPendingLeavesTheAppResponsive) {
  struct Case {
    const char* name;
    bool refuseLevelRead;
  };
  for (const Case& c : {Case{"level read answered", false}, Case{"level read refused", true}}) {
    SCOPED_TRACE(c.name);
    if (me_.empty()) {
      ASSERT_TRUE(signUp(5));
      seedTask(taskId(5), me_, "xavi0001", "E", 1, 5);
      seedTask(taskId(6), "olga0001", me_, "F", 1, 6);
    } else {
      // The screens of the case before go first, and every listen they made with them (the picker
      // opened below reads the user's record and listens to all records): a level read that joins
      // one of those is answered from its data and never meets the refusal. So does the device's
      // offline store: a fresh one.
      reinstallApp();
      ASSERT_TRUE(signIn("ana@tienda.mx"));
      driver().setRoot(nullptr);
      ASSERT_TRUE(driver().runUntil([&] { return listensAtTheBackend() == 0; }, kWait));
    }
    // The person's client keeps the user list synced, which holds the level too: refused with it.
    for (const std::string& path : {std::string("/us3r1nf0"), "/us3r1nf0/" + me_})
      backend_->database().forceStatus(path, c.refuseLevelRead ? "permission_denied" : "");
    showTabBar();
    auto list = pending();
    ASSERT_TRUE(list);
    ASSERT_TRUE(settle(*list, 1, 0)) << driver().dump();
    EXPECT_EQ(onMain([] { return uikit::Application::sharedApplication().ignoreCount(); }), 0);
    EXPECT_EQ(onMain([] { return uikit::Application::sharedApplication().unbalancedEnds(); }), 0u);
    EXPECT_EQ(list->userLevel(), c.refuseLevelRead ? 9999 : 5);
    // Touches are taken again: the assign control answers (a refused level read keeps it locked).
    ASSERT_TRUE(driver().tap("btAsignar"));
    if (c.refuseLevelRead) {
      auto alert = driver().alert();
      ASSERT_TRUE(alert);
      EXPECT_EQ(alert->title, "Atención!");
      ASSERT_TRUE(driver().tapAlert("Cerrar"));
    } else {
      EXPECT_EQ(topTitle(), "Asignar");
    }
  }
  backend_->database().forceStatus("/us3r1nf0", "");
  backend_->database().forceStatus("/us3r1nf0/" + me_, "");
}

TEST_F(TaskListsE2ETest, AListReadRefusedMidLoadStillEndsTheBusyState) {
  seedRoles();
  backend_->database().forceStatus("/tasks/by-user/" + me_, "permission_denied");
  showTabBar();
  auto list = pending();
  ASSERT_TRUE(list);
  // The owned index still lists; the refused one ends its part of the load.
  ASSERT_TRUE(settle(*list, 1, 2)) << driver().dump();
  EXPECT_EQ(titles(), (Titles{"D", "A"}));
  EXPECT_EQ(onMain([] { return uikit::Application::sharedApplication().ignoreCount(); }), 0);
  EXPECT_EQ(onMain([] { return uikit::Application::sharedApplication().unbalancedEnds(); }), 0u);
  backend_->database().forceStatus("/tasks/by-user/" + me_, "");
}

TEST_F(TaskListsE2ETest, CompletedListOverAnEmptyIndexLeavesNoOverlay) {
  ASSERT_TRUE(signUp(5));
  ASSERT_TRUE(showTabBarAndSettle());
  ASSERT_TRUE(driver().selectTab(1));
  auto done = completed();
  ASSERT_TRUE(done);
  // No task at all: the appearance only listens, quietly, and shows nothing.
  ASSERT_TRUE(
      driver().runUntil([&] { return done->existenceChecks() == 1 && done->initialLoads() == 1; }, kWait));
  EXPECT_FALSE(overlayShown(*done));
  EXPECT_FALSE(ignoring());

  // Only pending tasks, all owned: segment 0 and the empty by-user index each end their overlay.
  seedTask(taskId(1), me_, me_, "A", 0, 1);
  write("/tasks/by-user/" + me_, Value());
  ASSERT_TRUE(selectTabAndSettle(0));
  EXPECT_EQ(pending()->existenceChecks(), 2u);
  ASSERT_TRUE(driver().selectTab(1));
  ASSERT_TRUE(settle(*done, 2, 0));
  ASSERT_TRUE(driver().selectSegment("controller", 2));
  ASSERT_TRUE(settle(*done, 3, 0));
  EXPECT_FALSE(overlayShown(*done));
  EXPECT_FALSE(ignoring());
}

// A list that first appeared with no task of the user takes in a task added afterwards without
// being opened again, shows it once, and leaves no busy state behind.
TEST_F(TaskListsE2ETest, AListOpenedEmptyShowsATaskAddedAfterwards) {
  struct Case {
    const char* name;
    int64_t tab;
    int64_t status;
  };
  for (const Case& c : {Case{"pending", 0, 0}, Case{"completed", 1, 1}}) {
    SCOPED_TRACE(c.name);
    if (me_.empty()) {
      ASSERT_TRUE(signUp(5));
      seedUser("olga0001", "Olga", 1);
    } else {
      write("/tasks", Value());
    }
    ASSERT_TRUE(showTabBarAndSettle());
    ASSERT_TRUE(driver().selectTab(c.tab));
    auto list = tab<TaskListViewController>(c.tab);
    ASSERT_TRUE(list);
    ASSERT_TRUE(settle(*list, 1, 0)) << driver().dump();

    // Olga assigns a task to Ana while the list is on screen.
    seedTask(taskId(1), "olga0001", me_, "B", c.status, 1);
    ASSERT_TRUE(settle(*list, 1, 1)) << driver().dump();
    EXPECT_EQ(titles(), (Titles{"B"}));
    EXPECT_EQ(list->initialLoads(), 1u);

    // Coming back to the list loads it again with one set of listeners: the next task is one row.
    // The other list's appearance settles first: until then the app may refuse the switch back.
    ASSERT_TRUE(selectTabAndSettle(1 - c.tab)) << driver().dump();
    ASSERT_TRUE(driver().selectTab(c.tab));
    ASSERT_TRUE(settle(*list, 2, 1));
    seedTask(taskId(2), me_, me_, "D", c.status, 2);
    ASSERT_TRUE(settle(*list, 2, 2)) << driver().dump();
    EXPECT_EQ(titles(), (Titles{"D", "B"}));
    EXPECT_EQ(onMain([] { return uikit::Application::sharedApplication().ignoreCount(); }), 0);
    EXPECT_EQ(onMain([] { return uikit::Application::sharedApplication().unbalancedEnds(); }), 0u);
  }
}

TEST_F(TaskListsE2ETest, RecordsThatBreakTheLayoutAreSkippedAndNothingElseIsDeleted) {
  ASSERT_TRUE(signUp(5));
  seedUser("xavi0001", "Xavi", 10);
  seedTask(taskId(1), me_, "xavi0001", "A", 0, 1);
  seedTask(taskId(2), me_, "xavi0001", "Z", 0, 2);
  // Past the rules: a record naming another task, an assignee with "/", an owner with ".".
  Dictionary steering = taskRecord(taskId(1), me_, "xavi0001", "steers", 0, 3);
  write("/tasks/by-owner/" + me_ + "/" + taskId(3), steering);
  write("/tasks/by-owner/" + me_ + "/" + taskId(4), taskRecord(taskId(4), me_, "x/../y", "slash", 0, 4));
  write("/tasks/by-user/" + me_ + "/" + taskId(5), taskRecord(taskId(5), "o.wner", me_, "dot", 0, 5));
  write("/tasks/by-user/" + me_ + "/" + taskId(6), Value("not a record"));

  CoutCapture printed;
  showTabBar();
  auto list = pending();
  ASSERT_TRUE(list);
  ASSERT_TRUE(settle(*list, 1, 2));
  EXPECT_EQ(titles(), (Titles{"Z", "A"}));
  for (int n : {3, 4, 5, 6}) {
    EXPECT_NE(printed.text().find("Skipping record " + taskId(n) + ": "), std::string::npos)
        << printed.text();
  }

  ASSERT_TRUE(selectTitle("Z"));
  ASSERT_TRUE(driver().tapAlert("Eliminar"));
  ASSERT_TRUE(driver().tapAlert("Eliminar"));
  ASSERT_TRUE(driver().runUntil([&] { return read("/tasks/global/" + taskId(2)).isNull(); }, kWait));
  ASSERT_TRUE(settle(*list, 2, 1));
  EXPECT_TRUE(read("/tasks/global/" + taskId(1)).isDictionary());
  for (int n : {3, 4}) {
    EXPECT_TRUE(read("/tasks/by-owner/" + me_ + "/" + taskId(n)).isDictionary()) << n;
  }
  for (int n : {5, 6}) {
    EXPECT_FALSE(read("/tasks/by-user/" + me_ + "/" + taskId(n)).isNull()) << n;
  }
}

TEST_F(TaskListsE2ETest, TaskWriteAndRemovalRefuseIdsThatFailThePathCheck) {
  ASSERT_TRUE(signUp(5));
  auto root = onMain([] { return VODDatabase::database()->reference(); });
  struct Case {
    std::string id, owner, user, recordId;
  };
  const std::string good = taskId(1);
  const std::vector<Case> refused = {
      {"", me_, me_, ""},    {"a/b", me_, me_, "a/b"},    {good, "x.y", me_, good}, {good, me_, "x/y", good},
      {good, me_, "", good}, {good, me_, me_, taskId(2)}, {"a$b", me_, me_, "a$b"}, {good, "[x]", me_, good},
  };
  CoutCapture printed;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.id + " " + c.owner + " " + c.user);
    EXPECT_FALSE(
        onMain([&] { return writeTask(root, c.id, taskRecord(c.recordId, c.owner, c.user, "T", 0, 1)); }));
    if (c.recordId == c.id) {
      EXPECT_FALSE(onMain([&] { return removeTask(root, c.id, c.owner, c.user); }));
    }
  }
  EXPECT_TRUE(onMain([&] {
    Dictionary record = taskRecord(good, me_, me_, "T", 0, 1);
    record.set("TimeStamp", Value(VODServerValue::timestamp()));
    return writeTask(root, good, record);
  }));
  ASSERT_TRUE(
      driver().runUntil([&] { return read("/tasks/by-user/" + me_ + "/" + good).isDictionary(); }, kWait));
  EXPECT_EQ(read("/tasks").asDictionary().size(), 3u); // global, by-owner, by-user: nothing else
  EXPECT_EQ(read("/tasks/global/" + good), read("/tasks/by-owner/" + me_ + "/" + good));
  EXPECT_TRUE(read("/tasks/global/" + good)["TimeStamp"].isInteger());
  EXPECT_NE(printed.text().find("Refusing"), std::string::npos);
}

} // namespace
} // namespace vod::app::testing
