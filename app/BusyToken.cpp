#include "app/BusyToken.h"

#include "platform/threads/DispatchQueue.h"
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

void endBusyAfter(const std::shared_ptr<BusyToken>& token, std::chrono::milliseconds limit) {
  std::weak_ptr<BusyToken> weak = token;
  DispatchQueue::main()->after(limit, [weak] {
    if (auto held = weak.lock()) held->end();
  });
}

} // namespace vod::app
