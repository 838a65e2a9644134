/*
 * Builds the busy overlay from three views made once: each show sizes them from the host, nests
 * spinner, square and layer inside it and starts the spinner, while hiding stops it and detaches
 * only the outer layer.
 */
#include "app/ActivityInicator.h"

namespace vod::app {

ActivityInicator::ActivityInicator()
    : container_(std::make_shared<uikit::View>()), loadingView_(std::make_shared<uikit::View>()),
      activityIndicator_(std::make_shared<uikit::ActivityIndicatorView>()) {}

void ActivityInicator::showActivityIndicator(const std::shared_ptr<uikit::View>& host) {
  container_->setFrame(host->frame());
  container_->setCenter(host->center());
  container_->setBackgroundColor(uikit::Color{0.99609375, 0.99609375, 0.99609375, 0.3});

  loadingView_->setFrame(uikit::Rect{{0, 0}, {80, 80}});
  loadingView_->setCenter(host->center());
  loadingView_->setBackgroundColor(uikit::Color{0.265625, 0.265625, 0.265625, 0.5});
  loadingView_->setClipsToBounds(true);
  loadingView_->layer().setCornerRadius(10.0);

  activityIndicator_->setFrame(uikit::Rect{{0, 0}, {40, 40}});
  activityIndicator_->setActivityIndicatorViewStyle(uikit::ActivityIndicatorView::Style::WhiteLarge);
  // The spinner is placed in the square's own coordinates, not the host's: half of 80 by 80 is
  // (40, 40), so the 40-point spinner covers 20 to 60 both ways.
  const auto& square = loadingView_->frame();
  activityIndicator_->setCenter(uikit::Point{square.size.width / 2, square.size.height / 2});

  loadingView_->addSubview(activityIndicator_);
  container_->addSubview(loadingView_);
  host->addSubview(container_);
  activityIndicator_->startAnimating();
}

void ActivityInicator::hideActivityIndicator() {
  activityIndicator_->stopAnimating();
  container_->removeFromSuperview();
}

} // namespace vod::app
