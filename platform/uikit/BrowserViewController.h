// BrowserViewController: shows a web page in the person's own browser (platform/application/WebPresenter.h)
// and stands in the app, modally, while the page is open there: a short note and a Cancel button.
// The page opens when the controller first appears. Cancel closes the controller itself (it
// dismisses itself) and then tells its delegate that it finished; a browser that cannot be started
// is told to the delegate instead, and the controller stays until whoever presented it dismisses it.
//
// Outlets: "lblNavegador" (the note) and "btnCancel" (the Cancel item).
//
// Thread safety: main queue only (checked in debug builds).
#pragma once

#include "platform/text/Error.h"
#include "platform/uikit/ViewController.h"

#include <memory>
#include <string>

namespace vod {
class WebPresenter;
}

namespace vod::uikit {

class BrowserViewController;

class BrowserViewControllerDelegate {
 public:
  virtual ~BrowserViewControllerDelegate() = default;
  // The person closed the controller (it is already going).
  virtual void browserViewControllerDidFinish(BrowserViewController& controller) = 0;
  // The browser could not be started.
  virtual void browserViewControllerDidFailToOpen(BrowserViewController& controller, const Error& error) = 0;
};

class BrowserViewController : public ViewController {
 public:
  bool isFrameworkClass() const override { return true; }
  // `presenter` nullptr: WebPresenter::shared().
  BrowserViewController(std::string url, std::shared_ptr<WebPresenter> presenter = nullptr);

  const std::string& url() const { return url_; }
  void setDelegate(std::weak_ptr<BrowserViewControllerDelegate> delegate) { delegate_ = std::move(delegate); }
  // Closes the controller and tells the delegate (the Cancel button's action).
  void cancel();

  void loadView() override;
  void viewDidAppear(bool animated) override;

 private:
  const std::string url_;
  const std::shared_ptr<WebPresenter> presenter_;
  std::weak_ptr<BrowserViewControllerDelegate> delegate_;
  bool opened_ = false;
  bool finished_ = false;
};

} // namespace vod::uikit
