/*
 * Shows one URL in a web view under a spinner and turns the web view's events and the Cancel item
 * into calls on a weakly held delegate. loadView has to run first, because it builds the view and
 * connects the web view and Cancel to the controller; viewDidAppear then starts the load. Start,
 * finish and failure events drive the spinner. The controller does not take itself off the screen:
 * after a cancel or a failure it only tells its delegate, which decides what follows.
 */
#include "auth/VODAuthWebViewController.h"

#include "platform/network/Http.h"
#include "platform/threads/DispatchQueue.h"

namespace vod {

// A view built through the constructor alone has neither subview, and webView() and spinner()
// return nullptr on it.
std::shared_ptr<VODAuthWebView> VODAuthWebView::make(uikit::Rect frame) {
  auto view = std::make_shared<VODAuthWebView>(frame);
  view->initializeSubviews();
  return view;
}

VODAuthWebView::VODAuthWebView(uikit::Rect frame) : uikit::View(frame) {
  setBackgroundColor(uikit::Color::whiteColor());
}

void VODAuthWebView::initializeSubviews() {
  std::shared_ptr<uikit::WebView> webView = createWebView();
  std::shared_ptr<uikit::ActivityIndicatorView> spinner = createSpinner();
  // The order puts the spinner over the web view; swapped, the web view that fills the page would
  // lie on top.
  addSubview(webView);
  addSubview(spinner);
  // Both fields are weak and must be set before the layout call, which finds the subviews through
  // them. The web view was made with an empty frame and gets its size there.
  webView_ = webView;
  spinner_ = spinner;
  layoutSubviews();
}

std::shared_ptr<uikit::WebView> VODAuthWebView::createWebView() {
  auto webView = std::make_shared<uikit::WebView>(uikit::Rect{});
  webView->setName("webView");
  webView->setOpaque(false);
  webView->setBackgroundColor(uikit::Color::clearColor());
  webView->scrollView()->setBackgroundColor(uikit::Color::clearColor());
  webView->setBounces(false);
  return webView;
}

std::shared_ptr<uikit::ActivityIndicatorView> VODAuthWebView::createSpinner() {
  auto spinner = std::make_shared<uikit::ActivityIndicatorView>(uikit::Rect{{0, 0}, {20, 20}});
  spinner->setName("spinner");
  spinner->setActivityIndicatorViewStyle(uikit::ActivityIndicatorView::Style::Gray);
  return spinner;
}

void VODAuthWebView::layoutSubviews() {
  std::shared_ptr<uikit::WebView> webView = webView_.lock();
  if (!webView) return;
  // The frame is set first because the spinner takes its centre from it: in a 320 by 480 view the
  // web view starts at 0,0 and the spinner is centred at 160,240.
  webView->setFrame(uikit::Rect{{0, 0}, frame().size});
  if (std::shared_ptr<uikit::ActivityIndicatorView> spinner = spinner_.lock())
    spinner->setCenter(webView->center());
}

void VODAuthWebView::layoutIfNeeded() {
  layoutSubviews();
  uikit::View::layoutIfNeeded();
}

VODAuthWebViewController::VODAuthWebViewController(std::string url,
                                                   std::weak_ptr<VODAuthWebViewDelegate> delegate)
    : url_(std::move(url)), delegate_(std::move(delegate)) {}

void VODAuthWebViewController::loadView() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::shared_ptr<VODAuthWebView> view = VODAuthWebView::make(uikit::mainScreenBounds());
  // shared_from_this needs a controller already held by a shared_ptr. The web view gets only a
  // weak pointer, so it does not keep its own controller alive.
  view->webView()->setDelegate(std::weak_ptr<uikit::WebViewDelegate>(
      std::static_pointer_cast<VODAuthWebViewController>(shared_from_this())));
  // The navigation bar's Cancel item; the kit's bar items are views.
  auto cancelItem = std::make_shared<uikit::BarButtonItem>(uikit::Rect{{8, 20}, {80, 44}});
  cancelItem->setName("btnCancel");
  cancelItem->setTitle("Cancel");
  cancelItem->addTarget(std::static_pointer_cast<VODAuthWebViewController>(shared_from_this()),
                        &VODAuthWebViewController::cancel, uikit::ControlEvent::TouchUpInside);
  view->addSubview(cancelItem);
  webView_ = view;
  setView(view);
}

void VODAuthWebViewController::viewDidAppear(bool animated) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  uikit::ViewController::viewDidAppear(animated);
  // No flag marks a first time, so a later appearance requests the URL again.
  if (std::shared_ptr<VODAuthWebView> view = webView_.lock()) view->webView()->loadRequest(url_);
}

void VODAuthWebViewController::cancel() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (std::shared_ptr<VODAuthWebViewDelegate> delegate = delegate_.lock())
    delegate->webViewControllerDidCancel(*this);
}

bool VODAuthWebViewController::webViewShouldStartLoad(uikit::WebView&, const std::string& url) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::shared_ptr<VODAuthWebViewDelegate> delegate = delegate_.lock();
  // The delegate's answer is inverted: a claimed URL returns false, which stops the load. With the
  // delegate gone, the URL loads.
  return !delegate || !delegate->webViewControllerCanHandleURL(*this, url);
}

void VODAuthWebViewController::webViewDidStartLoad(uikit::WebView&) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::shared_ptr<VODAuthWebView> view = webView_.lock();
  if (!view) return;
  view->spinner()->setHidden(false);
  view->spinner()->startAnimating();
}

void VODAuthWebViewController::webViewDidFinishLoad(uikit::WebView&) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::shared_ptr<VODAuthWebView> view = webView_.lock();
  if (!view) return;
  view->spinner()->setHidden(true);
  view->spinner()->stopAnimating();
}

void VODAuthWebViewController::webViewDidFailLoad(uikit::WebView& webView, const Error& error) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  // Returns before the spinner is touched, so a load that replaced the cancelled one keeps it
  // running.
  if (error.domain == kURLErrorDomain && error.code == kURLErrorCancelled) return;
  webViewDidFinishLoad(webView);
  if (std::shared_ptr<VODAuthWebViewDelegate> delegate = delegate_.lock())
    delegate->webViewControllerDidFailWithError(*this, error);
}

} // namespace vod
