// The suites' window (WindowFixture) under the suites' own X server, through Qt's xcb platform, with
// a person at its keyboard and mouse once a scene is shown active: skipped where the X server could
// not start.
#pragma once

#include "platform/uikit/ViewController.h"
#include "tests/app/qt/QtTestSupport.h"
#include "tests/app/qt/XPerson.h"

#include <QGuiApplication>
#include <QTest>
#include <memory>

namespace vod::qtui::testing {

class WindowUnderX : public WindowFixture {
 protected:
  // A suite's own SetUp goes on only when this one neither skipped nor failed:
  // `if (IsSkipped() || HasFatalFailure()) return;`.
  void SetUp() override {
    if (!XServer::shared().running()) GTEST_SKIP() << XServer::shared().whyNot();
    WindowFixture::SetUp();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  }
  // Shows `controller` as the root in the window, made the active window, and seats the person.
  void showActive(std::shared_ptr<uikit::ViewController> controller) {
    show(std::move(controller));
    host->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
    person = std::make_unique<XPerson>(XServer::shared().display());
    ASSERT_TRUE(person->ready());
  }

  std::unique_ptr<XPerson> person;
};

} // namespace vod::qtui::testing
