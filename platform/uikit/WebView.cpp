/*
 * Tracks one page load at a time: loadRequest opens a load, finishLoad or failLoad closes it, and
 * loading_ decides whether such an ending reaches the delegate or is ignored.
 */
#include "platform/uikit/WebView.h"

#include "platform/network/Http.h"
#include "platform/network/Url.h"

namespace vod::uikit {

void WebView::loadRequest(const std::string& url) {
  VOD_UIKIT_DCHECK_MAIN();
  std::shared_ptr<WebViewDelegate> delegate = delegate_.lock();
  if (delegate && !delegate->webViewShouldStartLoad(*this, url)) return;
  // The old load fails while url_ still holds its address, so the delegate can tell which page was
  // cancelled.
  if (loading_) failLoad(Error(kURLErrorDomain, kURLErrorCancelled));
  url_ = url;
  loading_ = true;
  changed();
  if (delegate) delegate->webViewDidStartLoad(*this);
}

void WebView::finishLoad() {
  VOD_UIKIT_DCHECK_MAIN();
  if (!loading_) return;
  // Cleared before the delegate is told, so a loadRequest made from that callback does not cancel
  // the load that has just ended.
  loading_ = false;
  changed();
  if (std::shared_ptr<WebViewDelegate> delegate = delegate_.lock()) delegate->webViewDidFinishLoad(*this);
}

void WebView::failLoad(const Error& error) {
  VOD_UIKIT_DCHECK_MAIN();
  if (!loading_) return;
  loading_ = false;
  changed();
  if (std::shared_ptr<WebViewDelegate> delegate = delegate_.lock())
    delegate->webViewDidFailLoad(*this, error);
}

void WebView::setOpaque(bool opaque) {
  opaque_ = opaque;
  changed();
}

const std::shared_ptr<ScrollView>& WebView::scrollView() {
  VOD_UIKIT_DCHECK_MAIN();
  if (!scrollView_) scrollView_ = std::make_shared<ScrollView>();
  return scrollView_;
}

void WebView::setBounces(bool bounces) {
  bounces_ = bounces;
  changed();
}

std::string WebView::describe() const {
  std::string text = View::describe();
  if (url_) text += " url=" + redactedUrlForLog(*url_);
  if (loading_) text += " loading";
  return text;
}

} // namespace vod::uikit
