// WebView: a web view in the headless kit. It keeps the address of the page it shows and tells its
// delegate what a web view tells: whether a navigation may start, and that a load started, finished
// or failed. The kit fetches and draws nothing: whoever renders the kit, or a test driver, reports
// how a load ends (finishLoad, failLoad) and which link the page follows (navigate).
//
// Thread safety: main queue only (checked in debug builds).
#pragma once

#include "platform/text/Error.h"
#include "platform/uikit/Controls.h"

#include <memory>
#include <optional>
#include <string>

namespace vod::uikit {

class WebView;

class WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;
  // False keeps the navigation from starting (the page stays as it is).
  virtual bool webViewShouldStartLoad(WebView& webView, const std::string& url) { return true; }
  virtual void webViewDidStartLoad(WebView& webView) {}
  virtual void webViewDidFinishLoad(WebView& webView) {}
  virtual void webViewDidFailLoad(WebView& webView, const Error& error) {}
};

class WebView : public View {
 public:
  using View::View;

  void setDelegate(std::weak_ptr<WebViewDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<WebViewDelegate> delegate() const { return delegate_.lock(); }

  // Asks the delegate; when it agrees, a load still running fails with kURLErrorCancelled (-999),
  // then `url` becomes the page being loaded and the load starts.
  void loadRequest(const std::string& url);
  // The page follows a link or a redirect: the same as loadRequest.
  void navigate(const std::string& url) { loadRequest(url); }
  // The load running now ends. Nothing happens when none runs.
  void finishLoad();
  void failLoad(const Error& error);

  // The page shown or being loaded.
  const std::optional<std::string>& url() const { return url_; }
  bool isLoading() const { return loading_; }

  bool isOpaque() const { return opaque_; }
  void setOpaque(bool opaque);
  // The page's scroll view (bounces and all).
  const std::shared_ptr<ScrollView>& scrollView();
  bool bounces() const { return bounces_; }
  void setBounces(bool bounces);

  std::string describe() const override;

 private:
  std::weak_ptr<WebViewDelegate> delegate_;
  std::optional<std::string> url_;
  bool loading_ = false;
  bool opaque_ = true;
  bool bounces_ = true;
  std::shared_ptr<ScrollView> scrollView_;
};

} // namespace vod::uikit
