/*
 * Hands a URL to the presenter and shows a small screen with a note and a cancel button.
 * loadView() builds the screen, the first appearance opens the URL, and cancel() dismisses the
 * controller and informs the delegate. The delegate is locked for each call and skipped when gone.
 */
#include "platform/uikit/BrowserViewController.h"

#include "platform/application/WebPresenter.h"
#include "platform/network/Url.h"
#include "platform/uikit/Controls.h"

namespace vod::uikit {

BrowserViewController::BrowserViewController(std::string url, std::shared_ptr<WebPresenter> presenter)
    : url_(std::move(url)), presenter_(presenter ? std::move(presenter) : WebPresenter::shared()) {}

void BrowserViewController::loadView() {
  auto root = std::make_shared<View>(mainScreenBounds());
  root->setBackgroundColor(Color::whiteColor());
  std::optional<Url> parsed = Url::parse(url_);
  setTitle(parsed ? parsed->host() : std::string());

  auto note = std::make_shared<Label>(Rect{{20, 100}, {root->frame().size.width - 40, 60}});
  note->setName("lblNavegador");
  note->setText("The page is open in your browser.");
  root->addSubview(note);

  auto cancelItem = std::make_shared<BarButtonItem>(Rect{{8, 20}, {80, 44}});
  cancelItem->setName("btnCancel");
  cancelItem->setTitle("Cancel");
  // The button belongs to this controller's view, so a strong capture would form a cycle:
  // controller, view, button, callback, controller.
  std::weak_ptr<BrowserViewController> weak =
      std::static_pointer_cast<BrowserViewController>(shared_from_this());
  cancelItem->addTarget(
      [weak] {
        if (auto self = weak.lock()) self->cancel();
      },
      ControlEvent::TouchUpInside);
  root->addSubview(cancelItem);
  setView(root);
}

void BrowserViewController::viewDidAppear(bool animated) {
  ViewController::viewDidAppear(animated);
  // The view can appear again, for instance after a screen covering it goes away; the page must
  // not open a second time.
  if (opened_) return;
  opened_ = true;
  if (OptionalError error = presenter_->openURL(url_)) {
    if (auto delegate = delegate_.lock()) delegate->browserViewControllerDidFailToOpen(*this, *error);
  }
}

void BrowserViewController::cancel() {
  VOD_UIKIT_DCHECK_MAIN();
  if (finished_) return;
  // Set before dismissing, so a second tap or a reentrant call returns early and the delegate
  // hears of the finish once.
  finished_ = true;
  // Keep this controller alive across its own dismissal.
  std::shared_ptr<ViewController> self = shared_from_this();
  dismissViewControllerAnimated(true, nullptr);
  if (auto delegate = delegate_.lock()) delegate->browserViewControllerDidFinish(*this);
}

} // namespace vod::uikit
