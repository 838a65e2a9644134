// VODAuthWebViewController: the fallback page of the authentication web flows, used when the
// person's browser cannot be started here: a web view (platform/uikit/WebView.h) under a spinner,
// with a Cancel item. It loads its URL when it appears; before each navigation it asks its delegate
// whether the URL is the flow's callback, and a claimed URL is never loaded. A cancelled load
// (NSURLErrorDomain -999, as when a refused or replaced load stops) is no failure; any other load
// error goes to the delegate.
//
// Outlets: "webView", "spinner" and "btnCancel".
//
// Thread safety: main queue only, like every controller.
#pragma once

#include "platform/text/Error.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/ViewController.h"
#include "platform/uikit/WebView.h"

#include <memory>
#include <string>

namespace vod {

class VODAuthWebViewController;

// What the page tells whoever showed it. Called on the main queue.
class VODAuthWebViewDelegate {
 public:
  virtual ~VODAuthWebViewDelegate() = default;
  // True when `url` is the flow's callback (the page then does not load it).
  virtual bool webViewControllerCanHandleURL(VODAuthWebViewController& controller,
                                             const std::string& url) = 0;
  virtual void webViewControllerDidCancel(VODAuthWebViewController& controller) = 0;
  virtual void webViewControllerDidFailWithError(VODAuthWebViewController& controller,
                                                 const Error& error) = 0;
};

// The page's view: a web view that fills it, not opaque and without bounce, and a gray spinner
// centred on it (on top). Make it with make().
class VODAuthWebView : public uikit::View {
 public:
  static std::shared_ptr<VODAuthWebView> make(uikit::Rect frame);
  explicit VODAuthWebView(uikit::Rect frame);

  std::shared_ptr<uikit::WebView> webView() const { return webView_.lock(); }
  std::shared_ptr<uikit::ActivityIndicatorView> spinner() const { return spinner_.lock(); }
  // The web view fills the view; the spinner sits at its centre.
  void layoutSubviews();
  void layoutIfNeeded() override;

 private:
  void initializeSubviews();
  static std::shared_ptr<uikit::WebView> createWebView();
  static std::shared_ptr<uikit::ActivityIndicatorView> createSpinner();

  std::weak_ptr<uikit::WebView> webView_;
  std::weak_ptr<uikit::ActivityIndicatorView> spinner_;
};

class VODAuthWebViewController : public uikit::ViewController, public uikit::WebViewDelegate {
 public:
  VODAuthWebViewController(std::string url, std::weak_ptr<VODAuthWebViewDelegate> delegate);

  const std::string& url() const { return url_; }
  std::shared_ptr<VODAuthWebView> webView() const { return webView_.lock(); }
  // The Cancel item's action: tells the delegate.
  void cancel();

  void loadView() override;
  void viewDidAppear(bool animated) override;

  bool webViewShouldStartLoad(uikit::WebView& webView, const std::string& url) override;
  void webViewDidStartLoad(uikit::WebView& webView) override;
  void webViewDidFinishLoad(uikit::WebView& webView) override;
  void webViewDidFailLoad(uikit::WebView& webView, const Error& error) override;

 private:
  const std::string url_;
  const std::weak_ptr<VODAuthWebViewDelegate> delegate_;
  std::weak_ptr<VODAuthWebView> webView_;
};

} // namespace vod
