// The app with the local backend in process (AppFixture) shown in the Qt window: the bridge first
// (this thread then runs the main queue), then the fixture's driver, then the window over it; the
// records the suites seed into the backend; and the steps they share to sign in, hand the scenes
// their keys, and show a scene once its loads are in.
#pragma once

#include "auth/VODUser.h"
#include "backend/database/DatabaseService.h"
#include "platform/uikit/Application.h"
#include "tests/app/AppFixture.h"
#include "tests/app/qt/QtTestSupport.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vod::app::testing {

class AppWindowFixture : public AppFixture {
 protected:
  void SetUp() override {
    qtui::qtApplication();
    bridge_ = std::make_unique<qtui::MainLoopBridge>(); // before the fixture's driver, as a window needs
    AppFixture::SetUp();
    if (HasFatalFailure()) return;
    host_ = std::make_unique<qtui::HostWindow>(*bridge_);
    host_->show();
  }
  void TearDown() override {
    host_.reset();
    AppFixture::TearDown();
    bridge_.reset();
  }

  // Writes `value` at `path` of the backend's database (past the rules), and asserts it is written.
  void write(const std::string& path, const Value& value) {
    OptionalError error = backend_->database().write(ns(), path, value);
    ASSERT_FALSE(error) << error->description();
  }
  // The task `id` of Jefa's (`jefa`) for María (`maria`, maria@tienda.mx, shown as `assignee`), with
  // this title, details and status, in its three copies: global, by owner and by user.
  void writeTask(const std::string& id, const std::string& jefa, const std::string& maria,
                 const std::string& title, const std::string& details, int64_t status = 0,
                 const std::string& assignee = "María") {
    Value task = Dictionary{{"Owner", Value(jefa)},
                            {"OwnerName", Value("Jefa")},
                            {"User", Value(maria)},
                            {"Asigned", Value(assignee)},
                            {"Mail", Value("maria@tienda.mx")},
                            {"Title", Value(title)},
                            {"Details", Value(details)},
                            {"Date", Value("Mon Mar 05 2018 09:07")},
                            {"Updated", Value("Tue Mar 06 2018 18:45")},
                            {"ID", Value(id)},
                            {"Status", Value(status)},
                            {"TimeStamp", Value(1000)}};
    for (const std::string& path :
         {"/tasks/global/" + id, "/tasks/by-owner/" + jefa + "/" + id, "/tasks/by-user/" + maria + "/" + id})
      ASSERT_NO_FATAL_FAILURE(write(path, task));
  }

  // The comment `id` of María's on `task`, with this text, "Foto" flag and time stamp.
  void writeComment(const std::string& task, const std::string& id, const std::string& text, int64_t foto = 0,
                    int64_t timeStamp = 10) {
    write("/comments/" + task + "/" + id, Dictionary{{"Comment", Value(text)},
                                                     {"Author", Value("María")},
                                                     {"Date", Value("Tue Mar 06 2018 18:45")},
                                                     {"Foto", Value(foto)},
                                                     {"TimeStamp", Value(timeStamp)}});
  }

  // An administrator's task handed to María with María's comment on it (its "Foto" flag `foto`),
  // the administrator (jefa@tienda.mx, level 1) signed in with the hand-over keys of that comment's
  // photo screens. Returns the administrator's uid.
  std::string signInToComment(const std::string& task, const std::string& comment, int64_t foto = 0) {
    const std::string jefa = addUser("jefa@tienda.mx", "Jefa", 1, "Administrador");
    const std::string maria = addUser("maria@tienda.mx", "María", 10, "Vendedor");
    writeTask(task, jefa, maria, "Inventario", "Contar cajas");
    if (::testing::Test::HasFatalFailure()) return jefa;
    writeComment(task, comment, "Listo", foto);
    EXPECT_TRUE(signIn("jefa@tienda.mx"));
    auto defaults = UserDefaults::standard();
    defaults->setObject("usuario", Value("jefa@tienda.mx"));
    defaults->setObject("taskid", Value(task));
    defaults->setObject("commid", Value(comment));
    defaults->setObject("myLevel", Value(int64_t(1)));
    return jefa;
  }

  // Signed in as `email` (whoever else is signed in signs out first), with the hand-over keys the
  // scenes read: `email` as the user, `task` as the task, and María (`maria`, maria@tienda.mx, a
  // seller) as the person chosen, seen at level 1.
  void signInWithHandOver(const std::string& email, const std::string& task, const std::string& maria) {
    auto current = VODAuth::auth()->currentUser();
    if (!current || current->email().value_or("") != email) {
      if (current) VODAuth::auth()->signOut();
      ASSERT_TRUE(signIn(email)) << email;
    }
    auto defaults = UserDefaults::standard();
    defaults->setObject("usuario", Value(email));
    defaults->setObject("taskid", Value(task));
    defaults->setObject("usrs", Value(maria));
    defaults->setObject("myLevel", Value(int64_t(1)));
    defaults->setObject("sCorreo", Value(std::string("maria@tienda.mx")));
    defaults->setObject("sNombre", Value(std::string("María")));
    defaults->setObject("sTipo", Value(std::string("10")));
    defaults->setObject("sID", Value(maria));
  }

  // `scene` of the Main storyboard as the root, once `ready` holds and its loads are in.
  void openRoot(const std::string& scene, const std::function<bool()>& ready) {
    uikit::testing::onMain([&] { driver().setRoot(instantiateMainScene(scene)); });
    awaitLoads(scene, ready);
  }
  // Once the shown `scene` is `ready`, its loads in (see settleLoads()).
  void awaitLoads(const std::string& scene, const std::function<bool()>& ready) {
    ASSERT_TRUE(driver().runUntil(ready, kWait)) << scene << " did not load\n" << driver().dump();
    settleLoads();
  }
  // Lets a shown screen's loads arrive: its busy periods end, the main queue runs a little longer,
  // and the window follows.
  void settleLoads() {
    driver().runUntil([] { return !uikit::Application::sharedApplication().isIgnoringInteractionEvents(); },
                      std::chrono::seconds(10));
    driver().runUntil([] { return false; }, std::chrono::milliseconds(100));
    host_->sync(true);
  }

  std::unique_ptr<qtui::MainLoopBridge> bridge_;
  std::unique_ptr<qtui::HostWindow> host_;
};

} // namespace vod::app::testing
