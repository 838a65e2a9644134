/*
 * Checks how the app-delegate proxy hooks a delegate's methods, offers events to its handlers and
 * puts the methods back. Creating a proxy installs entries for the delegate's class in a shared
 * hook table. An event then goes to the handlers and, unless one of them claims a notification or
 * URL, on to the method that was there before. Dropping the proxy restores the class, so the tests
 * end it with a block or a reset. Entries belong to a class, not an object, which is why each test
 * declares its own local delegate types.
 */
#include "auth/VODAuthAppDelegateProxy.h"

#include "platform/application/Application.h"
#include "platform/threads/NotificationCenter.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vod {
namespace {

namespace m = delegate_methods;

// Records what it is handed; claims what it is told to.
class RecordingHandler : public VODAuthAppDelegateHandler {
 public:
  // Keeps a reference to the list, not a copy, so several handlers write into one sequence and
  // their order can be compared. The list must outlive the handler.
  RecordingHandler(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  // Only the length is logged, so a token of three bytes reads "a token 3". There is no result: a
  // handler cannot claim a token and keep it from the app.
  void setAPNSToken(Bytes token) override {
    log_.push_back(name_ + " token " + std::to_string(token.size()));
  }
  void handleAPNSTokenError(const Error&) override { log_.push_back(name_ + " error"); }
  // Logs before it answers, so the list shows that a handler was asked even when it declines.
  bool canHandleNotification(const Dictionary&) override {
    log_.push_back(name_ + " notification");
    return claimNotifications;
  }
  bool canHandleURL(const Url& url) override {
    log_.push_back(name_ + " url " + url.toString());
    return claimURLs;
  }
  // Both flags start as declining and are public, so a test can change a handler's mind between
  // two events.
  bool claimNotifications = false;
  bool claimURLs = false;

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

class AppDelegateProxyTest : public ::testing::Test {
 protected:
  // Makes `delegate` the application's and a proxy over it (nullptr when refused).
  std::shared_ptr<VODAuthAppDelegateProxy> proxyFor(std::shared_ptr<ApplicationDelegate> delegate,
                                                    Dictionary info = {}) {
    // The order matters: the proxy is made over the delegate the application holds at that moment.
    application_->setDelegate(std::move(delegate));
    return VODAuthAppDelegateProxy::create(application_, info);
  }
  // The caller must keep the returned pointer. The proxy does not keep its handlers alive, so one
  // that is added and dropped is soon forgotten.
  std::shared_ptr<RecordingHandler> handler(const std::string& name) {
    return std::make_shared<RecordingHandler>(name, log_);
  }

  // This table is shared and outlasts the fixture, so an entry left behind would still be there
  // for later code using the same class.
  ApplicationHooks& hooks_ = ApplicationHooks::shared();
  // Must stay declared before the application, whose initialiser uses it; members are initialised
  // in the order of declaration.
  NotificationCenter center_;
  std::shared_ptr<Application> application_ = std::make_shared<Application>(center_);
  std::vector<std::string> log_;
  const std::string url_ = "app.example.callback://host/path";
};

TEST_F(AppDelegateProxyTest, TheSwitchDisablesOnlyAsABooleanOrNumberThatReadsFalse) {
  struct Delegate : ApplicationDelegate {};
  struct Case {
    Value value;
    bool hooked;
  };
  // The string "NO" does not switch the proxy off, since only booleans and numbers count. The null
  // value stands for a key that is left out altogether.
  for (const Case& c :
       {Case{false, false}, Case{0, false}, Case{"NO", true}, Case{true, true}, Case{Value(), true}}) {
    SCOPED_TRACE(c.value.isNull() ? "absent" : c.value.isString() ? "string" : "number");
    Dictionary info;
    if (!c.value.isNull()) info.set(kVODAuthAppDelegateProxyEnabledKey, c.value);
    auto delegate = std::make_shared<Delegate>();
    auto proxy = proxyFor(delegate, info);
    EXPECT_EQ(proxy != nullptr, c.hooked);
    // The bare delegate implements nothing, so it can respond to this selector only if the hook
    // was installed.
    EXPECT_EQ(hooks_.respondsToSelector(*delegate, m::kDidRegisterForRemoteNotifications.selector), c.hooked);
    proxy.reset(); // puts the class back
    // Nothing may remain, because the next pass uses the same class and would otherwise start with
    // it already hooked.
    EXPECT_TRUE(hooks_.selectorsOf(*delegate).empty());
  }
  EXPECT_EQ(proxyFor(nullptr), nullptr); // no delegate
}

TEST_F(AppDelegateProxyTest, ADelegateWithoutNotificationMethodsGainsTheFetchVariant) {
  struct Delegate : ApplicationDelegate {};
  auto delegate = std::make_shared<Delegate>();
  auto proxy = proxyFor(delegate);
  ASSERT_TRUE(proxy);
  const std::vector<const char*> hookedSelectors = proxy->hookedSelectors();
  // Copied into strings so that the comparison looks at the text; comparing the raw pointers would
  // compare addresses.
  const std::vector<std::string> hooked(hookedSelectors.begin(), hookedSelectors.end());
  EXPECT_EQ(hooked, (std::vector<std::string>{m::kDidRegisterForRemoteNotifications.selector,
                                              m::kDidFailToRegisterForRemoteNotifications.selector,
                                              m::kDidReceiveRemoteNotificationWithFetch.selector,
                                              m::kOpenURLWithOptions.selector}));
  // Held in a local variable for the whole test, as the proxy would lose the handler otherwise.
  auto first = handler("a");
  proxy->addHandler(first);

  // The application re-read the delegate's methods: the added one is called. Unclaimed, with no
  // previous method, the proxy leaves the completion alone; the application calls the dropped
  // completion with "no data" once.
  std::vector<std::string> completions;
  auto record = [&](const std::string& name) {
    return [&completions, name](BackgroundFetchResult r) {
      completions.push_back(name + (r == BackgroundFetchResult::kNoData ? " no data" : " other"));
    };
  };
  // Calling the table's entry directly shows what the proxy itself does with a completion, without
  // the application's fallback behind it.
  auto fetch = hooks_.implementation(*delegate, m::kDidReceiveRemoteNotificationWithFetch);
  ASSERT_TRUE(fetch);
  (*fetch)(*delegate, *application_, Dictionary{},
           [&](BackgroundFetchResult) { completions.push_back("direct"); });
  // The handler was asked and declined, and no earlier method exists to pass the notification to.
  // The completion stays uncalled.
  EXPECT_EQ(log_, (std::vector<std::string>{"a notification"}));
  EXPECT_TRUE(completions.empty());
  EXPECT_TRUE(application_->deliverRemoteNotification(Dictionary{}, record("dropped")));
  EXPECT_EQ(completions, (std::vector<std::string>{"dropped no data"}));

  // Once a handler claims the notification, the proxy has to call the completion itself, with "no
  // data", as no app method will.
  first->claimNotifications = true;
  completions.clear();
  (*fetch)(*delegate, *application_, Dictionary{}, record("claimed"));
  EXPECT_EQ(completions, (std::vector<std::string>{"claimed no data"}));
  EXPECT_FALSE(application_->openURL(url_)); // unclaimed, no app method: no
}

TEST_F(AppDelegateProxyTest, OpenURLHookFollowsWhatTheDelegateAnswers) {
  struct HandleOnly : ApplicationDelegate {};
  struct AllThree : ApplicationDelegate {};
  struct SourceOnly : ApplicationDelegate {};
  std::vector<std::string> appCalls;
  auto handleOnly = std::make_shared<HandleOnly>();
  handleOnly->handleOpenURL = [&](Application&, const std::string&) {
    // This callback answers true and the other two answer false, so the result of openURL also
    // tells which of them ran.
    appCalls.push_back("handle");
    return true;
  };
  auto allThree = std::make_shared<AllThree>();
  allThree->handleOpenURL = handleOnly->handleOpenURL;
  allThree->openURLWithOptions = [&](Application&, const std::string&, const Dictionary&) {
    appCalls.push_back("options");
    return false;
  };
  allThree->openURLWithSourceApplication = [&](Application&, const std::string&, const std::string&,
                                               const Dictionary&) {
    appCalls.push_back("source");
    return false;
  };
  auto sourceOnly = std::make_shared<SourceOnly>();
  sourceOnly->openURLWithSourceApplication = allThree->openURLWithSourceApplication;

  {
    // Each proxy lives in its own block, so its hooks are gone before the next delegate is tried.
    auto proxy = proxyFor(handleOnly);
    EXPECT_EQ(std::string(proxy->hookedSelectors().back()), m::kHandleOpenURL.selector);
    EXPECT_FALSE(hooks_.respondsToSelector(*handleOnly, m::kOpenURLWithOptions.selector)); // not added
    auto h = handler("h");
    proxy->addHandler(h);
    EXPECT_TRUE(application_->openURL(url_)); // unclaimed: the app's answer
    EXPECT_EQ(appCalls, (std::vector<std::string>{"handle"}));
    // From here the URL stops at the handler, so the count of app calls stays at one.
    h->claimURLs = true;
    EXPECT_TRUE(application_->openURL(url_)); // claimed: the app's method is skipped
    EXPECT_EQ(appCalls.size(), 1u);
    EXPECT_EQ(log_.back(), "h url " + url_);
  }
  {
    auto proxy = proxyFor(allThree);
    auto hooked = proxy->hookedSelectors();
    // With all three URL methods present, the options variant wins. Two token methods, one
    // notification method and this one make four.
    EXPECT_EQ(std::string(hooked.back()), m::kOpenURLWithOptions.selector);
    EXPECT_EQ(hooked.size(), 4u); // only the options variant of the three
    auto h = handler("h");
    proxy->addHandler(h);
    EXPECT_FALSE(application_->openURL(url_));
    h->claimURLs = true;
    EXPECT_TRUE(application_->openURL(url_));
    // "handle" is left from the first block. The two opens here add only one entry, because the
    // second was claimed.
    EXPECT_EQ(appCalls, (std::vector<std::string>{"handle", "options"}));
  }
  {
    auto proxy = proxyFor(sourceOnly);
    EXPECT_EQ(std::string(proxy->hookedSelectors().back()), m::kOpenURLWithSourceApplication.selector);
    // The temporary pointer is the only owner, so the handler is gone when this statement ends,
    // while its entry may remain.
    proxy->addHandler(handler("never-kept")); // released at once
    EXPECT_FALSE(application_->openURL(url_));
    EXPECT_EQ(appCalls.back(), "source");
    // Opening the URL walked the handlers and dropped the dead entry. The app was still asked, as
    // if no handler had been added.
    EXPECT_EQ(proxy->handlerEntryCountForTesting(), 0u);
  }
}

TEST_F(AppDelegateProxyTest, ATokenReachesEveryHandlerThenTheAppOnlyForTheCapturedDelegate) {
  struct Delegate : ApplicationDelegate {};
  auto delegate = std::make_shared<Delegate>();
  delegate->didRegisterForRemoteNotifications = [&](Application&, const Bytes&) {
    log_.push_back("app token");
  };
  // The variant without a completion, so the deliveries below can pass a null one.
  delegate->didReceiveRemoteNotification = [&](Application&, const Dictionary&) {
    log_.push_back("app notification");
  };
  {
    auto proxy = proxyFor(delegate);
    auto a = handler("a");
    auto b = handler("b");
    proxy->addHandler(a);
    proxy->addHandler(b);
    application_->didRegisterForRemoteNotifications(Bytes{1, 2, 3});
    application_->didFailToRegisterForRemoteNotifications(Error("d", 1));
    EXPECT_TRUE(application_->deliverRemoteNotification(Dictionary{}, nullptr));
    // Handlers come in the order they were added, and the app after them. No "app error" follows
    // "b error", since this delegate has no callback for a failed registration.
    EXPECT_EQ(log_, (std::vector<std::string>{"a token 3", "b token 3", "app token", "a error", "b error",
                                              "a notification", "b notification", "app notification"}));

    // Another object of the same class: straight to the previous implementation (the delegate's
    // own callbacks are per object, so this one has none).
    log_.clear();
    // Shares the class, and so the hook entries, with the captured delegate. The proxy has to
    // compare objects, not classes, to leave this one alone.
    Delegate other;
    other.didRegisterForRemoteNotifications = [&](Application&, const Bytes&) {
      log_.push_back("other token");
    };
    (*hooks_.implementation(other, m::kDidRegisterForRemoteNotifications))(other, *application_, Bytes{9});
    EXPECT_EQ(log_, (std::vector<std::string>{"other token"}));
    // Nor are its notifications or URLs offered, however eager the handlers.
    other.didReceiveRemoteNotification = [&](Application&, const Dictionary&) {
      log_.push_back("other notification");
    };
    // Makes a wrong consultation visible: if the handlers were asked, the list would gain "a
    // notification" and the URL below would be answered with true.
    a->claimNotifications = b->claimNotifications = true;
    a->claimURLs = b->claimURLs = true;
    (*hooks_.implementation(other, m::kDidReceiveRemoteNotification))(other, *application_, Dictionary{});
    // The options method exists only because the proxy added it. With no earlier method to call,
    // the answer for a foreign object is false.
    EXPECT_FALSE(
        (*hooks_.implementation(other, m::kOpenURLWithOptions))(other, *application_, url_, Dictionary{}));
    EXPECT_EQ(log_, (std::vector<std::string>{"other token", "other notification"}));
    a->claimNotifications = b->claimNotifications = false;

    // A released handler is skipped and its entry dropped.
    a.reset();
    // Releasing a handler does not shrink the list by itself. The dead entry still counts until
    // the next event walks the handlers, after which one is left.
    EXPECT_EQ(proxy->handlerEntryCountForTesting(), 2u);
    log_.clear();
    b->claimNotifications = true;
    application_->deliverRemoteNotification(Dictionary{}, nullptr);
    EXPECT_EQ(log_, (std::vector<std::string>{"b notification"})); // claimed: the app's method skipped
    EXPECT_EQ(proxy->handlerEntryCountForTesting(), 1u);
  }
  // The proxy's end puts the class back: the app's own methods only.
  log_.clear();
  // Sets the delegate once more, now that the hooks are gone, so that the application works with
  // its restored methods.
  application_->setDelegate(delegate);
  application_->didRegisterForRemoteNotifications(Bytes{1});
  EXPECT_EQ(log_, (std::vector<std::string>{"app token"}));
  // The delegate never had this method; the proxy had added it, so restoring means removing it
  // again.
  EXPECT_FALSE(hooks_.respondsToSelector(*delegate, m::kOpenURLWithOptions.selector));
}

TEST_F(AppDelegateProxyTest, AHookInstalledEarlierStaysInTheChain) {
  struct Delegate : ApplicationDelegate {};
  auto delegate = std::make_shared<Delegate>();
  delegate->didRegisterForRemoteNotifications = [&](Application&, const Bytes&) { log_.push_back("app"); };
  // Declared before the hook because the lambda refers to this variable. It is filled only when
  // replaceMethod returns the former implementation, and must live as long as the hook can be
  // called.
  std::optional<DelegateMethod<void(const Bytes&)>::Implementation> earlier;
  earlier = hooks_.replaceMethod(*delegate, m::kDidRegisterForRemoteNotifications,
                                 [&](ApplicationDelegate& self, Application& app, const Bytes& token) {
                                   log_.push_back("earlier hook");
                                   (*earlier)(self, app, token);
                                 });
  {
    // Created second, so this proxy sits in front: its previous implementation is the earlier
    // hook, which in turn calls the app's method.
    auto proxy = proxyFor(delegate);
    auto h = handler("h");
    proxy->addHandler(h);
    application_->didRegisterForRemoteNotifications(Bytes{1});
    EXPECT_EQ(log_, (std::vector<std::string>{"h token 1", "earlier hook", "app"}));
  }
  log_.clear();
  // The proxy's end must bring back the earlier hook, not the bare method, or that hook would
  // silently drop out.
  application_->didRegisterForRemoteNotifications(Bytes{1});
  EXPECT_EQ(log_, (std::vector<std::string>{"earlier hook", "app"}));
  // No proxy removes this entry. Its lambda refers to local variables, so it has to leave the
  // shared table before the test returns.
  hooks_.setEntry(ApplicationHooks::classOf(*delegate), m::kDidRegisterForRemoteNotifications, std::nullopt);
}

} // namespace
} // namespace vod
