/*
 * Pairs each start of ignored touches with one end, whichever of three callers gets there first:
 * the owner, the destructor or the timer set in the constructor. All three meet in State::end,
 * whose active flag lets only the first do anything.
 */
#include "app/BusyToken.h"

#include "platform/threads/DispatchQueue.h"
#include "platform/uikit/Application.h"

namespace vod::app {

namespace {

uint64_t boundsReachedCount = 0; // main queue only

} // namespace

uint64_t TouchHold::boundsReached() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return boundsReachedCount;
}

TouchHold::TouchHold(std::function<void()> onEnd) : state_(std::make_shared<State>()) {
  state_->onEnd = std::move(onEnd);
  uikit::Application::sharedApplication().beginIgnoringInteractionEvents();
  std::weak_ptr<State> weak = state_;
  DispatchQueue::main()->after(kMaxTouchHold, [weak] {
    auto state = weak.lock();
    if (!state || !state->active) return;
    ++boundsReachedCount;
    state->end();
  });
}

TouchHold::~TouchHold() {
  state_->end();
}

void TouchHold::end() {
  state_->end();
}

// The flag drops before onEnd runs, so an end() called from inside the callback returns at once.
void TouchHold::State::end() {
  if (!active) return;
  active = false;
  if (onEnd) std::exchange(onEnd, nullptr)();
  uikit::Application::sharedApplication().endIgnoringInteractionEvents();
}

namespace {

std::function<void()> showOverlay(const std::shared_ptr<ActivityInicator>& overlay,
                                  const std::shared_ptr<uikit::View>& host) {
  overlay->showActivityIndicator(host);
  return [overlay] { overlay->hideActivityIndicator(); };
}

} // namespace

// showOverlay runs as the argument, so the overlay is up before TouchHold starts to ignore
// touches.
BusyToken::BusyToken(std::shared_ptr<ActivityInicator> overlay, const std::shared_ptr<uikit::View>& host)
    : hold_(showOverlay(overlay, host)) {}

} // namespace vod::app
