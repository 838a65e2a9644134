// The app with the local backend in process (AppFixture) shown in the Qt window: the bridge first
// (this thread then runs the main queue), then the fixture's driver, then the window over it; and
// the records the suites seed into the backend.
#pragma once

#include "backend/database/DatabaseService.h"
#include "tests/app/AppFixture.h"
#include "tests/app/qt/QtTestSupport.h"

#include <cstdint>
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

  std::unique_ptr<qtui::MainLoopBridge> bridge_;
  std::unique_ptr<qtui::HostWindow> host_;
};

} // namespace vod::app::testing
