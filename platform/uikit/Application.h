// uikit::Application: the UI side of the application object: the key window and the count of
// interaction-ignoring requests.
//
// Ignoring nests: each beginIgnoringInteractionEvents needs one endIgnoringInteractionEvents, and
// input is refused while the count is above zero. An end without a begin would drive the count
// below zero and leave the app frozen after the next begin; instead it is clamped at zero, counted
// (unbalancedEnds) and logged.
//
// Thread safety: main queue only (checked in debug builds).
#pragma once

#include "platform/uikit/ViewController.h"

#include <cstdint>
#include <memory>

namespace vod::uikit {

// Posted on the platform application's notification center when a key window gives way to another
// (or to none); the sender is the window that resigned.
inline constexpr const char* kWindowDidResignKeyNotification = "UIWindowDidResignKeyNotification";

class Application {
 public:
  static Application& sharedApplication();

  void beginIgnoringInteractionEvents();
  void endIgnoringInteractionEvents();
  bool isIgnoringInteractionEvents() const { return ignoreCount_ > 0; }
  int64_t ignoreCount() const { return ignoreCount_; }
  // Ends that came without a matching begin since the start (or the last reset).
  uint64_t unbalancedEnds() const { return unbalancedEnds_; }

  std::shared_ptr<Window> keyWindow() const { return keyWindow_; }
  void setKeyWindow(std::shared_ptr<Window> window);

  // Drops the key window (releasing its controllers) and zeroes both counts. For tests and for the
  // end of applicationMain.
  void reset();

 private:
  Application() = default;
  int64_t ignoreCount_ = 0;
  uint64_t unbalancedEnds_ = 0;
  std::shared_ptr<Window> keyWindow_;
};

} // namespace vod::uikit
