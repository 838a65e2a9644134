// ActivityInicator: the busy overlay a screen puts over its root view while a database or storage
// request runs: a translucent white layer over the host, a dark rounded 80x80 square in its centre
// and a large spinner in the square. Not itself a view; it owns its three views, made once and
// reused by every show.
//
// Thread safety: main queue only (both operations change views).
#pragma once

#include "platform/uikit/Controls.h"
#include "platform/uikit/View.h"

#include <memory>

namespace vod::app {

class ActivityInicator {
 public:
  ActivityInicator();
  ActivityInicator(const ActivityInicator&) = delete;
  ActivityInicator& operator=(const ActivityInicator&) = delete;

  // Lays the overlay out for `host` (frame and centre copied unchanged), puts it on top of the
  // host's subviews and starts the spinner. Showing again (over the same or another host) moves
  // the one overlay; no second set of views is ever added.
  void showActivityIndicator(const std::shared_ptr<uikit::View>& host);
  // Stops the spinner, then takes the overlay off its host. Harmless when not shown.
  void hideActivityIndicator();

  const std::shared_ptr<uikit::View>& container() const { return container_; }
  const std::shared_ptr<uikit::View>& loadingView() const { return loadingView_; }
  const std::shared_ptr<uikit::ActivityIndicatorView>& activityIndicator() const {
    return activityIndicator_;
  }

 private:
  std::shared_ptr<uikit::View> container_;
  std::shared_ptr<uikit::View> loadingView_;
  std::shared_ptr<uikit::ActivityIndicatorView> activityIndicator_;
};

} // namespace vod::app
