// The task workflow's end-to-end fixture: AppFixture with a signed-in user whose record is seeded,
// and helpers that seed users and tasks "past the rules" (straight into the backend, as an
// administrator's tool would) in the shapes the app's rules expect: a task created by an owner of
// level below 10 for a user of the same or a lower rank, its three copies alike.
#pragma once

#include "app/CompletedViewController.h"
#include "app/PendingViewController.h"
#include "app/ReviewTaskViewController.h"
#include "app/TabBarController.h"
#include "auth/VODUser.h"
#include "backend/database/DatabaseService.h"
#include "messaging/VODMessaging.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/Image.h"
#include "tests/app/AppFixture.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vod::app::testing {

using uikit::testing::onMain;

// A small JPEG of a colour gradient, `width` × `height`.
inline std::string gradientJpeg(int width, int height) {
  std::vector<uint8_t> pixels;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) pixels.push_back(static_cast<uint8_t>((x * 16 + y * 8 + c * 64) & 0xFF));
  auto image = uikit::Image::imageWithPixels(width, height, 3, std::move(pixels));
  return image ? image->jpegRepresentation(0.9).value_or("") : std::string();
}

class TaskFixture : public AppFixture {
 protected:
  TaskFixture() { withAppRules_ = true; }

  void TearDown() override {
    AppFixture::TearDown();
    VODMessaging::resetSharedInstanceForTesting();
  }

  // Creates the account "ana@tienda.mx" (signed in afterwards) and seeds its record as "Ana" of
  // level `level`. Returns false when the account could not be made.
  bool signUp(int64_t level) {
    bool made = false;
    VODAuth::auth()->createUserWithEmail("ana@tienda.mx", "secreta12",
                                         [&](std::shared_ptr<VODUser>, OptionalError) { made = true; });
    if (!driver().runUntil([&] { return made; }, kWait)) return false;
    auto current = VODAuth::auth()->currentUser();
    if (!current || !current->uid()) return false;
    me_ = *current->uid();
    seedUser(me_, "Ana", level);
    return true;
  }

  Value read(const std::string& path) const { return backend_->database().read(ns(), path); }
  void write(const std::string& path, const Value& value) {
    OptionalError error = backend_->database().write(ns(), path, value);
    ASSERT_FALSE(error) << error->description();
  }

  void seedUser(const std::string& uid, const std::string& name, int64_t level) {
    write("/us3r1nf0/" + uid, Dictionary{{"Correo", Value(name + "@tienda.mx")},
                                         {"Nombre", Value(name)},
                                         {"Type", Value(level < 10 ? "Gerente" : "Vendedor")},
                                         {"TypeID", Value(level)}});
  }

  // A push-id-shaped task id ("-Ntask" and 14 digits).
  static std::string taskId(int n) {
    char id[32];
    std::snprintf(id, sizeof id, "-Ntask%014d", n);
    return id;
  }

  static Dictionary taskRecord(const std::string& id, const std::string& owner, const std::string& user,
                               const std::string& title, int64_t status, int64_t timeStamp) {
    return Dictionary{{"Owner", Value(owner)},
                      {"OwnerName", Value("Dueño")},
                      {"User", Value(user)},
                      {"Asigned", Value("Asignado")},
                      {"Mail", Value("a@tienda.mx")},
                      {"Title", Value(title)},
                      {"Details", Value("Detalle")},
                      {"Date", Value("Mon Mar 05 2018 09:07")},
                      {"Updated", Value("Mon Mar 05 2018 09:07")},
                      {"ID", Value(id)},
                      {"Status", Value(status)},
                      {"TimeStamp", Value(timeStamp)}};
  }

  // The three copies of a task.
  void seedTask(const std::string& id, const std::string& owner, const std::string& user,
                const std::string& title, int64_t status, int64_t timeStamp) {
    Value record = taskRecord(id, owner, user, title, status, timeStamp);
    write("/tasks/global/" + id, record);
    write("/tasks/by-owner/" + owner + "/" + id, record);
    write("/tasks/by-user/" + user + "/" + id, record);
  }

  // The review of task `task`, shown as the root screen (nullptr when it is not a review).
  std::shared_ptr<ReviewTaskViewController> showReview(const std::string& task) {
    return onMain([&] {
      UserDefaults::standard()->setObject("taskid", Value(task));
      auto screen = instantiateMainScene(kReviewScene);
      driver().setRoot(screen);
      return std::dynamic_pointer_cast<ReviewTaskViewController>(screen);
    });
  }

  void showTabBar() {
    onMain([] { showScene(instantiateMainScene(kTabBarScene), kTabBarScene); });
  }
  // Shows the tab bar and waits until the pending list's appearance has settled: its level read
  // and existence check answered, and the load they started (if any) brought its data.
  bool showTabBarAndSettle() {
    showTabBar();
    auto list = pending();
    return list && driver().runUntil([&] { return list->existenceChecks() >= 1 && !ignoring(); }, kWait);
  }

  // Switches to tab `index` (0 pending, 1 completed; not the tab shown) and waits until that list's
  // appearance has settled: its existence check answered, the load the check started (if any)
  // brought its data and took its overlay down, and touches are taken again. Touches alone tell
  // nothing: the pending list takes them between its level read's answer and its existence check's,
  // and ignores them again when the check starts the load; input sent in that gap is refused.
  bool selectTabAndSettle(int64_t index) {
    auto list = tab<TaskListViewController>(index);
    if (!list) return false;
    uint64_t checks = onMain([&] { return list->existenceChecks(); });
    return driver().selectTab(index) &&
           driver().runUntil(
               [&] { return list->existenceChecks() > checks && !ignoring() && !overlayShown(*list); },
               kWait);
  }

  // The list screen of tab `index` (0 pending, 1 completed) of the tab bar shown.
  template <class Screen> std::shared_ptr<Screen> tab(int64_t index) {
    return onMain([&]() -> std::shared_ptr<Screen> {
      auto tabBar =
          std::dynamic_pointer_cast<uikit::TabBarController>(driver().window()->rootViewController());
      if (!tabBar || static_cast<size_t>(index) >= tabBar->viewControllers().size()) return nullptr;
      auto navigation =
          std::dynamic_pointer_cast<uikit::NavigationController>(tabBar->viewControllers()[index]);
      if (!navigation || navigation->viewControllers().empty()) return nullptr;
      return std::dynamic_pointer_cast<Screen>(navigation->viewControllers().front());
    });
  }
  std::shared_ptr<PendingViewController> pending() { return tab<PendingViewController>(0); }
  std::shared_ptr<CompletedViewController> completed() { return tab<CompletedViewController>(1); }

  // The titles shown by the table on screen, top row first.
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (auto& row : driver().rows("table")) out.push_back(row["txtTitulo"]);
    return out;
  }

  // Listens the backend holds now, over all connections.
  size_t listensAtTheBackend() const {
    size_t total = 0;
    for (const std::string& session : backend_->database().sessions())
      if (auto holding = backend_->database().holding(session)) total += holding->listens;
    return total;
  }

  // The number of children at `path` (0 when there is nothing).
  size_t childCount(const std::string& path) {
    Value value = read(path);
    return value.isDictionary() ? value.size() : 0;
  }

  // From the pending list through the picker to the new-task screen, for the user named `name`.
  void openNewTaskFor(const std::string& name) {
    ASSERT_TRUE(driver().tap("btAsignar"));
    ASSERT_EQ(topTitle(), "Asignar");
    std::vector<uikit::testing::Driver::Row> rows;
    auto found = rows.end();
    ASSERT_TRUE(driver().runUntil(
        [&] {
          rows = driver().rows("table");
          found = std::find_if(rows.begin(), rows.end(), [&](auto& row) { return row["txtNombre"] == name; });
          return found != rows.end();
        },
        kWait));
    ASSERT_TRUE(driver().selectRow("table", found - rows.begin()));
    ASSERT_TRUE(driver().tapAlert("Aceptar"));
    ASSERT_EQ(topTitle(), "Nueva tarea");
    ASSERT_TRUE(waitUntilAssignEnabled());
  }

  // Pumps until the new-task screen's "Asignar" button is there and enabled (false after kWait).
  bool waitUntilAssignEnabled() {
    return driver().runUntil(
        [&] {
          auto button = std::dynamic_pointer_cast<uikit::Button>(driver().find("btAsignar"));
          return button && button->isEnabled();
        },
        kWait);
  }

  // Runs the main loop for `howLong`, so that whatever is under way lands (or shows it does not).
  void pump(std::chrono::milliseconds howLong = std::chrono::milliseconds(500)) {
    driver().runUntil([] { return false; }, howLong);
  }

  bool ignoring() {
    return onMain([] { return uikit::Application::sharedApplication().isIgnoringInteractionEvents(); });
  }
  bool overlayShown(const TaskListViewController& screen) {
    return onMain([&] { return screen.actInd()->container()->superview() != nullptr; });
  }

  std::string me_;
};

} // namespace vod::app::testing
