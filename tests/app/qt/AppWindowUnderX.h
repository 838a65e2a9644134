// The app's window (AppWindowFixture) under the suites' own X server, through Qt's xcb platform,
// active: skipped where the X server could not start.
#pragma once

#include "app/Scenes.h"
#include "backend/database/DatabaseService.h"
#include "platform/stores/UserDefaults.h"
#include "platform/text/Value.h"
#include "platform/uikit/testing/Driver.h"
#include "tests/app/qt/AppWindowFixture.h"
#include "tests/app/qt/XPerson.h"

#include <QGuiApplication>
#include <QTest>
#include <QWidget>
#include <chrono>
#include <memory>
#include <string>

namespace vod::app::testing {

class AppWindowUnderX : public AppWindowFixture {
 protected:
  // A suite's own SetUp goes on only when this one neither skipped nor failed:
  // `if (IsSkipped() || HasFatalFailure()) return;`.
  void SetUp() override {
    using qtui::testing::XServer;
    if (!XServer::shared().running()) GTEST_SKIP() << XServer::shared().whyNot();
    AppWindowFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    host_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(host_.get()));
  }
};

// The app's window under X with a person at its keyboard and mouse, for the suites that fill in its
// forms.
class AppFormUnderX : public AppWindowUnderX {
 protected:
  void SetUp() override {
    AppWindowUnderX::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    person_ = std::make_unique<qtui::testing::XPerson>(qtui::testing::XServer::shared().display());
    ASSERT_TRUE(person_->ready());
  }
  // The scene's widget `name`, once the window shows it.
  QWidget* shown(const std::string& name) {
    QWidget* found = nullptr;
    driver().runUntil(
        [&] {
          host_->sync(true);
          found = host_->widgetNamed(name);
          return found && found->isVisible();
        },
        kWait);
    return found;
  }
  // Whether `widget` is enabled before the wait runs out (the window synced as it goes).
  bool turnsEnabled(QWidget* widget) {
    return driver().runUntil(
        [&] {
          host_->sync(true);
          return widget->isEnabled();
        },
        kWait);
  }
  // Lets the app and the window take what happened.
  void settle() {
    driver().runUntil([] { return false; }, std::chrono::milliseconds(100));
    host_->sync(true);
  }
  // The new-task form shown to the administrator jefa@tienda.mx (signed in), for the seller
  // maria@tienda.mx (María José), whose uid is put in `maria`.
  void showNewTaskForMaria(std::string& maria) {
    addUser("jefa@tienda.mx", "Jefa", 1, "Administrador");
    maria = addUser("maria@tienda.mx", "María José", 10, "Vendedor");
    ASSERT_TRUE(signIn("jefa@tienda.mx"));
    auto defaults = UserDefaults::standard();
    defaults->setObject("sCorreo", Value(std::string("maria@tienda.mx")));
    defaults->setObject("sNombre", Value(std::string("María José")));
    defaults->setObject("sID", Value(maria));
    uikit::testing::onMain([] { showScene(instantiateMainScene(kNewTaskScene), kNewTaskScene); });
  }
  // The first task the backend stores for the user `uid`, once it holds one.
  void awaitTaskOf(const std::string& uid, Dictionary& task) {
    Value stored;
    ASSERT_TRUE(driver().runUntil(
        [&] {
          stored = backend_->database().read(ns(), "/tasks/by-user/" + uid);
          return stored.isDictionary() && !stored.asDictionary().empty();
        },
        kWait))
        << "no task was written";
    task = stored.asDictionary().begin()->second.asDictionary();
  }

  std::unique_ptr<qtui::testing::XPerson> person_;
};

} // namespace vod::app::testing
