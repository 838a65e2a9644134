// The app with the local backend in process (AppFixture) shown in the Qt window: the bridge first
// (this thread then runs the main queue), then the fixture's driver, then the window over it.
#pragma once

#include "tests/app/AppFixture.h"
#include "tests/app/qt/QtTestSupport.h"

#include <memory>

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

  std::unique_ptr<qtui::MainLoopBridge> bridge_;
  std::unique_ptr<qtui::HostWindow> host_;
};

} // namespace vod::app::testing
