/*
 * Presents one web page at a time for an authentication flow and reports the URL or error that
 * ends it. presentURL starts on the work queue and builds the page on the main queue; page events
 * go back to the work queue, where finishPresentationWithURL clears the state, has the page
 * dismissed and calls the completion. The presenting flag, matcher and completion are used on the
 * work queue alone, while the page and delegate pointers are touched from both queues and so sit
 * under the mutex.
 */
#include "auth/VODAuthURLPresenter.h"

#include "auth/rpc/VODAuthErrorUtils.h"
#include "auth/rpc/VODAuthGlobalWorkQueue.h"
#include "platform/application/WebPresenter.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/uikit/Application.h"
#include "platform/uikit/Containers.h"
#include "platform/uikit/ViewController.h"

#include <utility>

namespace vod {

// Descends to the screen the user sees: a tab bar showing a navigation stack with a detail page on
// top gives the detail page. A presented controller is followed first because it covers its
// container. A container with no current child gives null.
std::shared_ptr<uikit::ViewController>
VODAuthDefaultUIDelegate::topMostViewController(std::shared_ptr<uikit::ViewController> controller) {
  while (controller) {
    if (auto presented = controller->presentedViewController()) {
      controller = std::move(presented);
    } else if (auto navigation = std::dynamic_pointer_cast<uikit::NavigationController>(controller)) {
      controller = navigation->topViewController();
    } else if (auto tabs = std::dynamic_pointer_cast<uikit::TabBarController>(controller)) {
      controller = tabs->selectedViewController();
    } else {
      break;
    }
  }
  return controller;
}

std::shared_ptr<VODAuthDefaultUIDelegate> VODAuthDefaultUIDelegate::defaultUIDelegate() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::shared_ptr<uikit::Window> window = uikit::Application::sharedApplication().keyWindow();
  std::shared_ptr<uikit::ViewController> top =
      topMostViewController(window ? window->rootViewController() : nullptr);
  return top ? std::make_shared<VODAuthDefaultUIDelegate>(std::move(top)) : nullptr;
}

VODAuthDefaultUIDelegate::VODAuthDefaultUIDelegate(std::shared_ptr<uikit::ViewController> viewController)
    : viewController_(std::move(viewController)) {}

void VODAuthDefaultUIDelegate::presentViewController(std::shared_ptr<uikit::ViewController> controller,
                                                     bool animated, std::function<void()> completion) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  viewController_->presentViewController(std::move(controller), animated, std::move(completion));
}

void VODAuthDefaultUIDelegate::dismissViewControllerAnimated(bool animated,
                                                             std::function<void()> completion) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  viewController_->dismissViewControllerAnimated(animated, std::move(completion));
}

VODAuthURLPresenter::VODAuthURLPresenter(std::shared_ptr<WebPresenter> browser)
    : browser_(browser ? std::move(browser) : WebPresenter::shared()) {}

void VODAuthURLPresenter::presentURL(const Url& url, std::shared_ptr<VODAuthUIDelegate> uiDelegate,
                                     CallbackMatcher callbackMatcher, Completion completion) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  // The flag stays set until the dismissal of the last page has finished, so a call during the
  // closing animation is refused as well. The running flow keeps its matcher and completion.
  if (isPresenting_) {
    if (completion)
      completion(std::nullopt, VODAuthErrorUtils::webContextAlreadyPresentedErrorWithMessage(""));
    return;
  }
  isPresenting_ = true;
  callbackMatcher_ = std::move(callbackMatcher);
  completion_ = std::move(completion);
  auto self = shared_from_this();
  DispatchQueue::main()->async([self, url, uiDelegate = std::move(uiDelegate)]() mutable {
    if (!uiDelegate) uiDelegate = VODAuthDefaultUIDelegate::defaultUIDelegate();
    if (!uiDelegate) {
      // Nothing to present from: the flow ends instead of waiting for a page nobody sees.
      VODAuthGlobalWorkQueue()->async([self] {
        self->finishPresentationWithURL(
            std::nullopt, VODAuthErrorUtils::appVerificationUserInteractionFailureWithReason(
                              std::string("There is no view controller to present the web page from.")));
      });
      return;
    }
    std::shared_ptr<uikit::ViewController> shown;
    if (self->browser_->isAvailable()) {
      auto browserPage = std::make_shared<uikit::BrowserViewController>(url.toString(), self->browser_);
      // The page refers back weakly because the presenter owns the page; a strong reference would
      // form a cycle.
      browserPage->setDelegate(std::weak_ptr<uikit::BrowserViewControllerDelegate>(self));
      shown = browserPage;
      std::lock_guard lock(self->mutex_);
      // Stored before the page is shown, so that its first event already finds it current. The
      // lock ends with this branch and is not held during the presentation.
      self->uiDelegate_ = uiDelegate;
      self->browserViewController_ = std::move(browserPage);
    } else {
      auto webPage = std::make_shared<VODAuthWebViewController>(url.toString(),
                                                                std::weak_ptr<VODAuthWebViewDelegate>(self));
      // The navigation controller is what gets presented, but the inner page is kept, since that
      // is the object its events pass to isCurrentPage.
      shown = uikit::NavigationController::withRoot(webPage);
      std::lock_guard lock(self->mutex_);
      self->uiDelegate_ = uiDelegate;
      self->webViewController_ = std::move(webPage);
    }
    uiDelegate->presentViewController(std::move(shown), true, nullptr);
  });
}

bool VODAuthURLPresenter::canHandleURL(const Url& url) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  // Finishing clears the matcher, so a second matching URL that arrives during the dismissal is
  // not claimed.
  if (isPresenting_ && callbackMatcher_ && callbackMatcher_(url)) {
    finishPresentationWithURL(url, std::nullopt);
    return true;
  }
  return false;
}

std::shared_ptr<uikit::ViewController> VODAuthURLPresenter::page() const {
  std::lock_guard lock(mutex_);
  if (browserViewController_) return browserViewController_;
  return webViewController_;
}

bool VODAuthURLPresenter::isCurrentPage(const uikit::ViewController* page) const {
  std::lock_guard lock(mutex_);
  // A null page is refused explicitly, since it would equal whichever member is unset.
  return page && (page == browserViewController_.get() || page == webViewController_.get());
}

void VODAuthURLPresenter::pageEnded(const uikit::ViewController* page, Error error,
                                    bool browserClosedItself) {
  auto self = shared_from_this();
  // The raw pointer is compared and not followed, so the page may be gone by the time this runs.
  // The first event ends the flow and clears the page pointers, so later events of the same page
  // fail the check.
  VODAuthGlobalWorkQueue()->async([self, page, error = std::move(error), browserClosedItself] {
    if (!self->isCurrentPage(page)) return; // a page that is no longer ours
    if (browserClosedItself) {
      // The browser screen is already closing itself: no second dismissal.
      std::lock_guard lock(self->mutex_);
      // With no page held, finishPresentationWithURL calls the completion at once. The lock must
      // end before that call, which takes mutex_ again.
      self->browserViewController_.reset();
    }
    self->finishPresentationWithURL(std::nullopt, error);
  });
}

void VODAuthURLPresenter::browserViewControllerDidFinish(uikit::BrowserViewController& controller) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  pageEnded(&controller, VODAuthErrorUtils::webContextCancelledErrorWithMessage(""), true);
}

void VODAuthURLPresenter::browserViewControllerDidFailToOpen(uikit::BrowserViewController& controller,
                                                             const Error& error) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  pageEnded(&controller, error, false);
}

bool VODAuthURLPresenter::webViewControllerCanHandleURL(VODAuthWebViewController& controller,
                                                        const std::string& url) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::optional<Url> parsed = Url::parse(url);
  if (!parsed) return false;
  bool handled = false;
  auto self = shared_from_this();
  // The web view needs the answer now, so the main queue waits here for the work queue.
  // finishPresentationWithURL must therefore post its dismissal to the main queue without waiting,
  // as a wait there would deadlock.
  VODAuthSyncOnWorkQueue("webViewControllerCanHandleURL",
                         [&] { handled = self->isCurrentPage(&controller) && self->canHandleURL(*parsed); });
  return handled;
}

void VODAuthURLPresenter::webViewControllerDidCancel(VODAuthWebViewController& controller) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  pageEnded(&controller, VODAuthErrorUtils::webContextCancelledErrorWithMessage(""), false);
}

void VODAuthURLPresenter::webViewControllerDidFailWithError(VODAuthWebViewController& controller,
                                                            const Error& error) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  pageEnded(&controller, error, false);
}

void VODAuthURLPresenter::finishPresentationWithURL(std::optional<Url> url, OptionalError error) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  callbackMatcher_ = nullptr;
  Completion completion = std::move(completion_);
  // A moved-from std::function has an unspecified value, so it is emptied explicitly.
  completion_ = nullptr;
  std::shared_ptr<VODAuthUIDelegate> uiDelegate;
  bool pageHeld = false;
  {
    std::lock_guard lock(mutex_);
    uiDelegate = std::move(uiDelegate_);
    // Read before the resets: it decides below whether there is anything to dismiss.
    pageHeld = browserViewController_ || webViewController_;
    uiDelegate_.reset();
    browserViewController_.reset();
    webViewController_.reset();
  }
  auto self = shared_from_this();
  auto finalStep = [self, completion, url, error] {
    // Cleared first so that the completion may start another presentation right away.
    self->isPresenting_ = false;
    if (completion) completion(url, error);
  };
  if (!pageHeld || !uiDelegate) {
    finalStep();
    return;
  }
  DispatchQueue::main()->async([uiDelegate, finalStep] {
    // The dismissal callback returns to the work queue because the presenting flag and the
    // completion belong there.
    uiDelegate->dismissViewControllerAnimated(true,
                                              [finalStep] { VODAuthGlobalWorkQueue()->async(finalStep); });
  });
}

} // namespace vod
