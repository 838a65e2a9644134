// BusyToken: one busy period of a screen: while it lives, the screen's ActivityInicator is shown
// over the host view and the application ignores touches (one begin). end() takes the overlay down
// and ends the ignoring exactly once, in that order; later calls and the destructor do nothing
// more. A screen keeps the token of its running request and ends it in the request's callback, so
// a callback that never comes still ends the ignoring when the screen goes.
//
// A request that waits on the network (a write or an upload while the backend cannot be reached)
// may take minutes; the person is not held that long: endBusyAfter() ends such a token after
// kMaxTouchHold at most, the request going on without the overlay.
//
// Thread safety: main queue only.
#pragma once

#include "app/ActivityInicator.h"

#include <chrono>
#include <memory>

namespace vod::app {

// The longest a screen ignores touches for one request that waits on the network.
inline constexpr std::chrono::milliseconds kMaxTouchHold{2000};

class BusyToken {
 public:
  BusyToken(std::shared_ptr<ActivityInicator> overlay, const std::shared_ptr<uikit::View>& host);
  ~BusyToken();
  BusyToken(const BusyToken&) = delete;
  BusyToken& operator=(const BusyToken&) = delete;

  void end();
  bool isActive() const { return active_; }

 private:
  std::shared_ptr<ActivityInicator> overlay_;
  bool active_ = true;
};

// Ends `token` after `limit` unless it has ended (or gone) before.
void endBusyAfter(const std::shared_ptr<BusyToken>& token, std::chrono::milliseconds limit = kMaxTouchHold);

} // namespace vod::app
