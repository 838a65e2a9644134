/*
 * Holds the key window and the nesting count of interaction-ignoring requests in one process-wide
 * object.
 */
#include "platform/uikit/Application.h"

#include "platform/application/Application.h"
#include "platform/threads/NotificationCenter.h"

namespace vod::uikit {

Application& Application::sharedApplication() {
  static Application* application = new Application; // never destroyed: used until exit
  return *application;
}

void Application::beginIgnoringInteractionEvents() {
  detail::noteChange();
  ++ignoreCount_;
}

void Application::endIgnoringInteractionEvents() {
  detail::noteChange();
  if (ignoreCount_ == 0) {
    ++unbalancedEnds_;
    detail::logLine(
        "endIgnoringInteractionEvents without a matching beginIgnoringInteractionEvents; ignored (" +
        std::to_string(unbalancedEnds_) + " so far)");
    return;
  }
  --ignoreCount_;
}

void Application::setKeyWindow(std::shared_ptr<Window> window) {
  detail::noteChange();
  // The local reference keeps the old window alive as the notification's sender, while observers
  // already see the new keyWindow(). Setting the same window again posts nothing.
  auto old = std::move(keyWindow_);
  keyWindow_ = std::move(window);
  if (old && old != keyWindow_)
    vod::Application::shared()->notificationCenter().post(kWindowDidResignKeyNotification, old.get());
  old.reset();
  if (keyWindow_) keyWindow_->updateAppearance();
}

void Application::reset() {
  detail::noteChange();
  // The window and both counts are cleared before the old window is released, so code run by its
  // destruction sees the reset state. Unlike setKeyWindow(), this posts no resign notification.
  auto old = std::move(keyWindow_);
  keyWindow_.reset();
  ignoreCount_ = 0;
  unbalancedEnds_ = 0;
  old.reset();
}

} // namespace vod::uikit
