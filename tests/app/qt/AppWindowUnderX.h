// The app's window (AppWindowFixture) under the suites' own X server, through Qt's xcb platform,
// active: skipped where the X server could not start.
#pragma once

#include "tests/app/qt/AppWindowFixture.h"
#include "tests/app/qt/XPerson.h"

#include <QGuiApplication>
#include <QTest>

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

} // namespace vod::app::testing
