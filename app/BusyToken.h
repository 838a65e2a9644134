// BusyToken: one busy period of a screen: while it lives, the screen's ActivityInicator is shown
// over the host view and the application ignores touches (one begin). end() takes the overlay down
// and ends the ignoring exactly once, in that order; later calls and the destructor do nothing
// more. A screen keeps the token of its running request and ends it in the request's callback, so
// a callback that never comes still ends the ignoring when the screen goes.
//
// Thread safety: main queue only.
#pragma once

#include "app/ActivityInicator.h"

#include <memory>

namespace vod::app {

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

} // namespace vod::app
