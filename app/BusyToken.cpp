#include "app/BusyToken.h"

#include "platform/uikit/Application.h"

namespace vod::app {

BusyToken::BusyToken(std::shared_ptr<ActivityInicator> overlay, const std::shared_ptr<uikit::View>& host)
    : overlay_(std::move(overlay)) {
  overlay_->showActivityIndicator(host);
  uikit::Application::sharedApplication().beginIgnoringInteractionEvents();
}

BusyToken::~BusyToken() {
  end();
}

void BusyToken::end() {
  if (!active_) return;
  active_ = false;
  overlay_->hideActivityIndicator();
  uikit::Application::sharedApplication().endIgnoringInteractionEvents();
}

} // namespace vod::app
