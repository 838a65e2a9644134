// VODAuthURLPresenter: shows an authentication web page (the phone flow's human check) modally,
// watches the URLs that come back to the app, and ends the presentation when one is the expected
// callback, when the person cancels or when the page fails. Who presents is a UI delegate; without
// one the default UI delegate presents from the top-most controller of the key window.
//
// The page: when the person's browser can be started (platform/application/WebPresenter.h), the page opens
// there and an in-app screen with Cancel (uikit::BrowserViewController) stands in the app meanwhile; the
// callback comes back as a URL opened in the app (through the app-delegate proxy and VODAuth's
// canHandleURL). Otherwise the page is the fallback web view (VODAuthWebViewController) wrapped in a
// navigation controller, whose navigations are checked here before they load.
//
// One presentation at a time: a request while one runs (or is being dismissed) gets 17057 and the
// running one is untouched. The completion always runs on the work queue, and only after the page
// has left the screen; a cancel gives 17058, a page failure its own error. With no controller to
// present from (no key window), the presentation ends at once with 17059.
//
// Threading: presentURL, canHandleURL and finishPresentationWithURL run on the authentication work
// queue (VODAuthGlobalWorkQueue); controllers are made, presented and dismissed on the main queue,
// where the pages report their events. Late events from a page that is no longer the presenter's
// are ignored.
#pragma once

#include "auth/VODAuthWebViewController.h"
#include "platform/network/Url.h"
#include "platform/text/Error.h"
#include "platform/uikit/BrowserViewController.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace vod {

class WebPresenter;

namespace uikit {
class ViewController;
}

// Presents and dismisses the page. REQUIRES: main queue.
class VODAuthUIDelegate {
 public:
  virtual ~VODAuthUIDelegate() = default;
  virtual void presentViewController(std::shared_ptr<uikit::ViewController> controller, bool animated,
                                     std::function<void()> completion) = 0;
  virtual void dismissViewControllerAnimated(bool animated, std::function<void()> completion) = 0;
};

// Passes both calls to one controller.
class VODAuthDefaultUIDelegate : public VODAuthUIDelegate {
 public:
  // A delegate for the top-most controller of the shared application's key window: from its root,
  // into what each presents, then into navigation tops and selected tabs, to any depth; nullptr when
  // there is no key window or the walk reaches an empty slot. REQUIRES: main queue.
  static std::shared_ptr<VODAuthDefaultUIDelegate> defaultUIDelegate();
  static std::shared_ptr<uikit::ViewController>
  topMostViewController(std::shared_ptr<uikit::ViewController> root);

  explicit VODAuthDefaultUIDelegate(std::shared_ptr<uikit::ViewController> viewController);
  void presentViewController(std::shared_ptr<uikit::ViewController> controller, bool animated,
                             std::function<void()> completion) override;
  void dismissViewControllerAnimated(bool animated, std::function<void()> completion) override;
  const std::shared_ptr<uikit::ViewController>& viewController() const { return viewController_; }

 private:
  const std::shared_ptr<uikit::ViewController> viewController_;
};

class VODAuthURLPresenter : public std::enable_shared_from_this<VODAuthURLPresenter>,
                            public uikit::BrowserViewControllerDelegate,
                            public VODAuthWebViewDelegate {
 public:
  using CallbackMatcher = std::function<bool(const Url& url)>;
  using Completion = std::function<void(std::optional<Url> url, OptionalError error)>;

  // `browser` nullptr: WebPresenter::shared(). The browser route is taken when it is available.
  explicit VODAuthURLPresenter(std::shared_ptr<WebPresenter> browser = nullptr);

  // REQUIRES: work queue. `uiDelegate` nullptr: the default UI delegate.
  void presentURL(const Url& url, std::shared_ptr<VODAuthUIDelegate> uiDelegate,
                  CallbackMatcher callbackMatcher, Completion completion);
  // True (and the presentation ends with the URL) when a presentation runs and its matcher accepts
  // the URL. REQUIRES: work queue.
  bool canHandleURL(const Url& url);
  // REQUIRES: work queue.
  void finishPresentationWithURL(std::optional<Url> url, OptionalError error);

  // The pages' events. REQUIRES: main queue.
  void browserViewControllerDidFinish(uikit::BrowserViewController& controller) override;
  void browserViewControllerDidFailToOpen(uikit::BrowserViewController& controller,
                                          const Error& error) override;
  bool webViewControllerCanHandleURL(VODAuthWebViewController& controller, const std::string& url) override;
  void webViewControllerDidCancel(VODAuthWebViewController& controller) override;
  void webViewControllerDidFailWithError(VODAuthWebViewController& controller, const Error& error) override;

  bool isPresenting() const { return isPresenting_; } // work queue
  // The page on screen now (the browser screen or the web view controller), or nullptr. Any thread.
  std::shared_ptr<uikit::ViewController> page() const;

 private:
  // Queues on the work queue: ends the presentation with `error` when `page` is still the page.
  void pageEnded(const uikit::ViewController* page, Error error, bool browserClosedItself);
  bool isCurrentPage(const uikit::ViewController* page) const;

  const std::shared_ptr<WebPresenter> browser_;
  // Work-queue state.
  bool isPresenting_ = false;
  CallbackMatcher callbackMatcher_;
  Completion completion_;
  // Set on the main queue, taken on the work queue.
  mutable std::mutex mutex_;
  std::shared_ptr<VODAuthUIDelegate> uiDelegate_;                       // guarded by mutex_
  std::shared_ptr<uikit::BrowserViewController> browserViewController_; // guarded by mutex_
  std::shared_ptr<VODAuthWebViewController> webViewController_;         // guarded by mutex_
};

} // namespace vod
