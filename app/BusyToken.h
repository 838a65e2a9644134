// TouchHold and BusyToken: how a screen holds the person while a request runs.
//
// A TouchHold makes the application ignore touches (one begin) until end(), its destruction or
// kMaxTouchHold, whichever comes first; then the ignoring ends exactly once and its `onEnd` runs.
// No screen holds the person longer: a request that waits on the network (a read, a write, a
// download, an upload or a delete while the backend cannot be reached) may take minutes, so the
// request goes on without the hold. The screen then takes touches again (back, the tabs and its own
// cancel work) and fills in when the answer comes; a screen whose action must not run twice keeps
// its own flag for the running request.
//
// A BusyToken is one busy period of a screen: while it lives the screen's ActivityInicator is shown
// over the host view and touches are held (a TouchHold). end() takes the overlay down and ends the
// ignoring exactly once, in that order; later calls and the destructor do nothing more, and so does
// the bound's end. A screen keeps the token of its running request and ends it in the request's
// callback, so a callback that never comes still ends the ignoring after the bound, or when the
// screen goes.
//
// Thread safety: main queue only.
#pragma once

#include "app/ActivityInicator.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace vod::app {

// The longest a screen ignores touches for one request that waits on the network.
inline constexpr std::chrono::milliseconds kMaxTouchHold{2000};

class TouchHold {
 public:
  explicit TouchHold(std::function<void()> onEnd = {});
  ~TouchHold();
  TouchHold(const TouchHold&) = delete;
  TouchHold& operator=(const TouchHold&) = delete;

  void end();
  bool isActive() const { return state_->active; }
  // How many holds of this process their bound has ended: a screen whose data the device holds
  // ends its hold itself, as soon as it shows that data.
  static uint64_t boundsReached();

 private:
  // What the bound's timer ends; it holds the state weakly, so a hold gone before ends nothing.
  struct State {
    bool active = true;
    std::function<void()> onEnd;
    void end();
  };
  std::shared_ptr<State> state_;
};

class BusyToken {
 public:
  BusyToken(std::shared_ptr<ActivityInicator> overlay, const std::shared_ptr<uikit::View>& host);
  BusyToken(const BusyToken&) = delete;
  BusyToken& operator=(const BusyToken&) = delete;

  void end() { hold_.end(); }
  bool isActive() const { return hold_.isActive(); }

 private:
  TouchHold hold_;
};

} // namespace vod::app
