// The URL presenter: one presentation at a time, the callback claimed and the completion after the
// page's dismissal, cancel and page errors, the default UI delegate's top-most walk, and both pages:
// the person's browser (with its in-app screen) through a recording launcher, and the fallback web
// view driven as a page would.
#include "auth/VODAuthURLPresenter.h"

#include "auth/rpc/VODAuthErrorUtils.h"
#include "platform/application/WebPresenter.h"
#include "platform/network/Http.h"
#include "platform/uikit/Application.h"
#include "platform/uikit/Containers.h"
#include "platform/uikit/testing/Driver.h"
#include "tests/auth/AuthTestSupport.h"

namespace vod::testing {
namespace {

using uikit::testing::onMain;

// Records presentations; a dismissal completes only when the test says so.
class RecordingUIDelegate : public VODAuthUIDelegate {
 public:
  void presentViewController(std::shared_ptr<uikit::ViewController> controller, bool,
                             std::function<void()>) override {
    presented.push_back(std::move(controller));
  }
  void dismissViewControllerAnimated(bool, std::function<void()> completion) override {
    dismissals.push_back(std::move(completion));
  }
  std::vector<std::shared_ptr<uikit::ViewController>> presented;
  std::vector<std::function<void()>> dismissals;
};

// Presents and dismisses for real from one controller, counting dismissals.
class CountingUIDelegate : public VODAuthDefaultUIDelegate {
 public:
  using VODAuthDefaultUIDelegate::VODAuthDefaultUIDelegate;
  void dismissViewControllerAnimated(bool animated, std::function<void()> completion) override {
    ++dismissals;
    VODAuthDefaultUIDelegate::dismissViewControllerAnimated(animated, std::move(completion));
  }
  int dismissals = 0;
};

class VODAuthURLPresenterTest : public AuthTest {
 protected:
  struct Outcome {
    bool called = false;
    std::optional<Url> url;
    OptionalError error;
  };
  void present(Outcome& outcome, std::shared_ptr<VODAuthUIDelegate> ui, const Url& page) {
    VODAuthGlobalWorkQueue()->sync([&] {
      presenter_->presentURL(
          page, std::move(ui), [](const Url& url) { return url.scheme() == "c.b.a" && url.host() == "back"; },
          [&outcome](std::optional<Url> url, OptionalError error) {
            outcome.url = std::move(url);
            outcome.error = std::move(error);
            outcome.called = true;
          });
    });
    settle();
  }
  void present(Outcome& outcome) { present(outcome, ui_, page_); }
  bool canHandle(const std::string& text) {
    bool handled = false;
    VODAuthGlobalWorkQueue()->sync([&] { handled = presenter_->canHandleURL(*Url::parse(text)); });
    return handled;
  }
  // The fallback web view controller on screen now.
  std::shared_ptr<VODAuthWebViewController> webPage() {
    return std::dynamic_pointer_cast<VODAuthWebViewController>(presenter_->page());
  }

  // No browser here: the fallback web view is the page.
  std::shared_ptr<VODAuthURLPresenter> presenter_ =
      std::make_shared<VODAuthURLPresenter>(std::make_shared<WebPresenter>("vod-no-such-url-opener"));
  std::shared_ptr<RecordingUIDelegate> ui_ = std::make_shared<RecordingUIDelegate>();
  const Url page_ = *Url::parse("https://check.example.localhost/page");
};

TEST_F(VODAuthURLPresenterTest, AClaimedCallbackCompletesOnlyAfterTheDismissal) {
  EXPECT_FALSE(canHandle("c.b.a://back")); // nothing presented
  Outcome first, second;
  present(first);
  ASSERT_EQ(ui_->presented.size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<uikit::NavigationController>(ui_->presented[0]));
  EXPECT_FALSE(canHandle("c.b.a://elsewhere")); // the matcher rejects it: the page stays
  EXPECT_TRUE(presenter_->page());
  EXPECT_TRUE(canHandle("c.b.a://back"));
  settle();
  ASSERT_EQ(ui_->dismissals.size(), 1u);
  EXPECT_FALSE(first.called);
  present(second); // still finishing
  ASSERT_TRUE(second.called);
  EXPECT_EQ(second.error->code, 17057);
  EXPECT_EQ(ui_->presented.size(), 1u);
  ui_->dismissals[0]();
  ASSERT_TRUE(pumpUntil([&] { return first.called; }, kAuthWait));
  EXPECT_EQ(first.url->toString(), "c.b.a://back");
  EXPECT_FALSE(first.error);
  EXPECT_FALSE(canHandle("c.b.a://back")); // over
}

TEST_F(VODAuthURLPresenterTest, CancelGives17058AndALatePageEventIsIgnored) {
  Outcome outcome;
  present(outcome);
  std::shared_ptr<VODAuthWebViewController> page = webPage();
  ASSERT_TRUE(page);
  onMain([&] { page->cancel(); });
  settle();
  ASSERT_EQ(ui_->dismissals.size(), 1u);
  ui_->dismissals[0]();
  ASSERT_TRUE(pumpUntil([&] { return outcome.called; }, kAuthWait));
  EXPECT_EQ(outcome.error->code, 17058);
  // No longer the presenter's page: its events change nothing.
  onMain([&] { presenter_->webViewControllerDidFailWithError(*page, Error("page", 1)); });
  settle();
  EXPECT_EQ(ui_->dismissals.size(), 1u);
  EXPECT_FALSE(onMain([&] { return presenter_->webViewControllerCanHandleURL(*page, "c.b.a://back"); }));
}

TEST_F(VODAuthURLPresenterTest, TheFallbackWebViewNeverLoadsTheCallbackAndIgnoresCancelledLoads) {
  uikit::testing::Driver driver;
  auto root = onMain([] { return std::make_shared<uikit::ViewController>(); });
  driver.setRoot(root);
  Outcome outcome;
  present(outcome, nullptr, page_); // the default UI delegate: the window's top-most controller
  ASSERT_TRUE(driver.runUntil([&] { return driver.find("webView") != nullptr; }));
  auto webView = std::dynamic_pointer_cast<uikit::WebView>(driver.find("webView"));
  auto spinner = std::dynamic_pointer_cast<uikit::ActivityIndicatorView>(driver.find("spinner"));
  ASSERT_TRUE(webView && spinner);
  // Loaded on appearing, spinner turning until the page is in.
  EXPECT_EQ(onMain([&] { return webView->url(); }), page_.toString());
  EXPECT_TRUE(onMain([&] { return spinner->isAnimating() && !spinner->isHidden(); }));
  onMain([&] { webView->finishLoad(); });
  EXPECT_TRUE(onMain([&] { return !spinner->isAnimating() && spinner->isHidden(); }));

  // A link inside the check page loads; a replaced load's -999 is no failure.
  onMain([&] { webView->navigate("https://check.example.localhost/step2"); });
  onMain([&] { webView->failLoad(Error(kURLErrorDomain, kURLErrorCancelled)); });
  settle();
  EXPECT_FALSE(outcome.called);
  EXPECT_EQ(onMain([&] { return webView->url(); }), "https://check.example.localhost/step2");

  // A URL of the app's scheme that is not the callback is loaded like any other.
  onMain([&] { webView->navigate("c.b.a://elsewhere"); });
  EXPECT_EQ(onMain([&] { return webView->url(); }), "c.b.a://elsewhere");
  // The callback is claimed and never loaded; the page goes, then the completion runs.
  onMain([&] { webView->navigate("c.b.a://back?token=1"); });
  EXPECT_EQ(onMain([&] { return webView->url(); }), "c.b.a://elsewhere");
  ASSERT_TRUE(pumpUntil([&] { return outcome.called; }, kAuthWait));
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.url->toString(), "c.b.a://back?token=1");
  EXPECT_EQ(driver.topController(), root);
}

TEST_F(VODAuthURLPresenterTest, APageErrorEndsThePresentationWithThatError) {
  uikit::testing::Driver driver;
  driver.setRoot(onMain([] { return std::make_shared<uikit::ViewController>(); }));
  Outcome outcome;
  present(outcome, nullptr, page_);
  ASSERT_TRUE(driver.runUntil([&] { return driver.find("webView") != nullptr; }));
  auto webView = std::dynamic_pointer_cast<uikit::WebView>(driver.find("webView"));
  onMain([&] { webView->failLoad(Error(kURLErrorDomain, -1009)); });
  ASSERT_TRUE(pumpUntil([&] { return outcome.called; }, kAuthWait));
  EXPECT_EQ(outcome.error->domain, kURLErrorDomain);
  EXPECT_EQ(outcome.error->code, -1009);
  EXPECT_FALSE(driver.find("webView"));
}

TEST_F(VODAuthURLPresenterTest, TheBrowserGetsTheURLAsOneArgumentAndItsScreenCancelsWithoutASecondDismissal) {
  std::vector<std::vector<std::string>> launched;
  presenter_ = std::make_shared<VODAuthURLPresenter>(
      std::make_shared<WebPresenter>("xdg-open", [&](const std::vector<std::string>& argv) -> OptionalError {
        launched.push_back(argv);
        return std::nullopt;
      }));
  uikit::testing::Driver driver;
  auto root = onMain([] { return std::make_shared<uikit::ViewController>(); });
  driver.setRoot(root);
  auto ui = std::make_shared<CountingUIDelegate>(root);
  Outcome outcome;
  present(outcome, ui, page_);
  ASSERT_TRUE(driver.runUntil([&] { return driver.find("btnCancel") != nullptr; }));
  settle();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], (std::vector<std::string>{"xdg-open", page_.toString()}));
  EXPECT_TRUE(std::dynamic_pointer_cast<uikit::BrowserViewController>(driver.topController()));
  ASSERT_TRUE(driver.tap("btnCancel"));
  ASSERT_TRUE(pumpUntil([&] { return outcome.called; }, kAuthWait));
  EXPECT_EQ(outcome.error->code, 17058);
  EXPECT_EQ(ui->dismissals, 0); // the browser screen closed itself
  EXPECT_EQ(driver.topController(), root);

  // A page that is not https is refused before anything runs; the screen is dismissed.
  Outcome refused;
  present(refused, ui, *Url::parse("http://check.example.localhost/page"));
  ASSERT_TRUE(pumpUntil([&] { return refused.called; }, kAuthWait));
  EXPECT_EQ(launched.size(), 1u);
  EXPECT_EQ(refused.error->domain, kWebPresenterErrorDomain);
  EXPECT_EQ(ui->dismissals, 1);
}

TEST_F(VODAuthURLPresenterTest, WithoutAnyControllerToPresentFromThePresentationEnds) {
  onMain([] { uikit::Application::sharedApplication().reset(); });
  Outcome outcome;
  present(outcome, nullptr, page_);
  ASSERT_TRUE(pumpUntil([&] { return outcome.called; }, kAuthWait));
  EXPECT_EQ(outcome.error->code, 17059);
  Outcome next;
  present(next); // the presenter is free again
  EXPECT_FALSE(next.called);
  EXPECT_EQ(ui_->presented.size(), 1u);
}

TEST_F(VODAuthURLPresenterTest, TheTopMostWalkFollowsPresentedNavigationAndTabBarControllers) {
  onMain([] {
    auto window = std::make_shared<uikit::Window>();
    auto inner = std::make_shared<uikit::ViewController>();
    auto tabs = std::make_shared<uikit::TabBarController>();
    tabs->setViewControllers(
        {std::make_shared<uikit::ViewController>(), uikit::NavigationController::withRoot(inner)}, false);
    tabs->setSelectedIndex(1);
    auto root = uikit::NavigationController::withRoot(std::make_shared<uikit::ViewController>());
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    EXPECT_EQ(VODAuthDefaultUIDelegate::defaultUIDelegate()->viewController(), root->topViewController());
    root->topViewController()->presentViewController(tabs, false, nullptr);
    EXPECT_EQ(VODAuthDefaultUIDelegate::topMostViewController(root), inner);
    EXPECT_EQ(VODAuthDefaultUIDelegate::defaultUIDelegate()->viewController(), inner);
    uikit::Application::sharedApplication().reset();
    EXPECT_FALSE(VODAuthDefaultUIDelegate::defaultUIDelegate());
  });
}

} // namespace
} // namespace vod::testing
