/*
 * Exercises the table that replaces delegate methods class by class, and the way an application
 * routes its events through that table, through the delegate's own callbacks and through
 * interceptors. A call enters at the newest hook, and each hook passes it on by calling the
 * implementation it replaced. The first test works on a table of its own, while tests that need
 * the application to see a hook use the shared table and take their entries out before returning.
 * The application learns what a delegate answers when the delegate is set, so tests set it again
 * after adding or removing a method.
 */
#include "platform/application/ApplicationHooks.h"

#include "platform/application/Application.h"
#include "platform/threads/NotificationCenter.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vod {
namespace {

namespace m = delegate_methods;

// Each test uses its own delegate classes, so the shared table's entries never meet.
struct ChainDelegate : ApplicationDelegate {};
struct ResponderDelegate : ApplicationDelegate {};
struct OpenURLDelegate : ApplicationDelegate {};
struct OrderDelegate : ApplicationDelegate {};

class ApplicationHooksTest : public ::testing::Test {
 protected:
  // A table private to the test. The application never sees its entries, so the test fetches
  // implementations from it and calls them directly.
  ApplicationHooks hooks_;
  NotificationCenter center_;
  // Must stay below center_: members are built in declaration order, and this initializer uses it.
  std::shared_ptr<Application> application_ = std::make_shared<Application>(center_);
};

// Builds a chain of two hooks over the delegate's own callback, runs it with two receivers of the
// same class, then takes the entries out again and checks what is left.
TEST_F(ApplicationHooksTest, ReplaceAnswersThePreviousImplementationOrNoneAndPassesTheReceiver) {
  ChainDelegate delegate;
  std::vector<std::string> order;
  // Records the token's size, so the log shows that the argument came through the whole chain: two
  // bytes give "own 2".
  delegate.didRegisterForRemoteNotifications = [&](Application&, const Bytes& token) {
    order.push_back("own " + std::to_string(token.size()));
  };

  // A missing method is added: no previous implementation.
  auto none =
      hooks_.replaceMethod(delegate, m::kHandleOpenURL,
                           [](ApplicationDelegate&, Application&, const std::string&) { return true; });
  // An empty result means there is nothing to forward to, so a hook that calls the previous
  // implementation has to check for this case first.
  EXPECT_FALSE(none);
  EXPECT_TRUE(hooks_.respondsToSelector(delegate, m::kHandleOpenURL.selector));

  // The delegate's own callback is what a first hook replaces; a second hook gets the first.
  std::optional<DelegateMethod<void(const Bytes&)>::Implementation> first, second;
  // The hook captures the variable by reference and reads it only when called. It is still empty
  // while the lambda is being created and is filled by this assignment; a capture by value would
  // keep the empty optional. The variable must therefore outlive every call of the hook.
  first = hooks_.replaceMethod(delegate, m::kDidRegisterForRemoteNotifications,
                               [&](ApplicationDelegate& self, Application& app, const Bytes& token) {
                                 // Comparing addresses tells whether the hook was handed the
                                 // object the event was for, or some other object of the class.
                                 order.push_back(&self == &delegate ? "first(captured)" : "first(other)");
                                 (*first)(self, app, token);
                               });
  second = hooks_.replaceMethod(delegate, m::kDidRegisterForRemoteNotifications,
                                [&](ApplicationDelegate& self, Application& app, const Bytes& token) {
                                  order.push_back("second");
                                  (*second)(self, app, token);
                                });
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  auto current = hooks_.implementation(delegate, m::kDidRegisterForRemoteNotifications);
  ASSERT_TRUE(current);
  (*current)(delegate, *application_, Bytes{1, 2});
  // The call enters at the second hook, whose previous implementation is the first hook, whose
  // previous implementation is the delegate's own callback with the two-byte token.
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first(captured)", "own 2"}));

  // The entry is per class: another object of the class runs it with itself as the receiver, and its
  // own (missing) callback does nothing.
  order.clear();
  // Nothing was hooked on this object, yet it shares the entry through its class. No "own" line
  // follows, because the replaced implementation looks up the callback on the receiver it is
  // given, not on the delegate that was hooked.
  ChainDelegate other;
  (*hooks_.implementation(other, m::kDidRegisterForRemoteNotifications))(other, *application_, Bytes{});
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first(other)"}));

  // Removing the entries leaves the delegate's own callback.
  hooks_.setEntry(ApplicationHooks::classOf(delegate), m::kDidRegisterForRemoteNotifications, std::nullopt);
  // This method existed only as a hook, so removing the entry makes the class stop responding to
  // it. The registration method above falls back to the delegate's callback instead.
  hooks_.setEntry(ApplicationHooks::classOf(delegate), m::kHandleOpenURL, std::nullopt);
  EXPECT_FALSE(hooks_.respondsToSelector(delegate, m::kHandleOpenURL.selector));
  // With the entry gone and no callback of its own, this object has no implementation at all,
  // although the delegate of the same class still has one.
  EXPECT_FALSE(hooks_.implementation(other, m::kDidRegisterForRemoteNotifications));
  order.clear();
  (*hooks_.implementation(delegate, m::kDidRegisterForRemoteNotifications))(delegate, *application_, Bytes{});
  EXPECT_EQ(order, (std::vector<std::string>{"own 0"}));
}

TEST_F(ApplicationHooksTest, ApplicationReadsRespondersWhenTheDelegateIsSet) {
  auto delegate = std::make_shared<ResponderDelegate>();
  const auto cls = ApplicationHooks::classOf(*delegate);
  ApplicationHooks& table = ApplicationHooks::shared();
  std::vector<const ApplicationDelegate*> receivers;
  // The entry goes in before setDelegate, which is when the application looks for it. The handler
  // holds a reference to a local vector, so it must leave the shared table before the test
  // returns.
  table.setEntry(
      cls, m::kDidReceiveRemoteNotification,
      DelegateMethod<void(const Dictionary&)>::Implementation(
          [&](ApplicationDelegate& self, Application&, const Dictionary&) { receivers.push_back(&self); }));
  application_->setDelegate(delegate);
  EXPECT_TRUE(application_->deliverRemoteNotification(Dictionary{}, nullptr));
  EXPECT_EQ(receivers, (std::vector<const ApplicationDelegate*>{delegate.get()}));

  // Added later (by a hook, then by the delegate's own callback): not seen until the delegate is
  // set again.
  std::vector<BackgroundFetchResult> fetched;
  // The result is empty because nothing implemented the method. It is kept to serve as the value
  // that restores the table at the end.
  auto none = table.replaceMethod(
      *delegate, m::kDidReceiveRemoteNotificationWithFetch,
      [&](ApplicationDelegate&, Application&, const Dictionary&, ApplicationDelegate::FetchCompletion done) {
        done(BackgroundFetchResult::kNewData);
      });
  EXPECT_FALSE(none);
  EXPECT_TRUE(application_->deliverRemoteNotification(
      Dictionary{}, [&](BackgroundFetchResult r) { fetched.push_back(r); }));
  // The plain method has no completion parameter, so the application itself answers the caller,
  // with kNoData. The new hook would have answered kNewData.
  EXPECT_EQ(fetched, (std::vector<BackgroundFetchResult>{BackgroundFetchResult::kNoData}));
  // One receiver from the first delivery and one from this delivery, which shows that the plain
  // method ran again.
  EXPECT_EQ(receivers.size(), 2u);
  EXPECT_FALSE(application_->delegateRespondsToSelector(m::kDidReceiveRemoteNotificationWithFetch.selector));

  application_->setDelegate(nullptr);
  // Without a delegate there is nobody to deliver to, and the answer is false even though the
  // class still has its entries.
  EXPECT_FALSE(application_->deliverRemoteNotification(Dictionary{}, nullptr));
  application_->setDelegate(delegate);
  EXPECT_TRUE(application_->delegateRespondsToSelector(m::kDidReceiveRemoteNotificationWithFetch.selector));
  fetched.clear();
  EXPECT_TRUE(application_->deliverRemoteNotification(
      Dictionary{}, [&](BackgroundFetchResult r) { fetched.push_back(r); }));
  EXPECT_EQ(fetched, (std::vector<BackgroundFetchResult>{BackgroundFetchResult::kNewData}));
  EXPECT_EQ(receivers.size(), 2u); // the fetch variant wins over the plain one

  // Storing the empty optional removes the entry, just as std::nullopt does on the next line.
  table.setEntry(cls, m::kDidReceiveRemoteNotificationWithFetch, none);
  table.setEntry(cls, m::kDidReceiveRemoteNotification, std::nullopt);
  // Setting the same object again is enough to make the application look up its methods afresh;
  // now neither variant is left.
  application_->setDelegate(delegate);
  EXPECT_FALSE(application_->deliverRemoteNotification(Dictionary{}, nullptr));
}

TEST_F(ApplicationHooksTest, OpenURLPrefersTheOptionsVariantAndAnswersNoWithoutAny) {
  auto delegate = std::make_shared<OpenURLDelegate>();
  const std::string url = "com.example.app://callback";
  application_->setDelegate(delegate);
  // The delegate has no method for opening URLs yet, so the answer is no.
  EXPECT_FALSE(application_->openURL(url));

  std::vector<std::string> calls;
  delegate->openURLWithSourceApplication = [&](Application&, const std::string& opened,
                                               const std::string& from, const Dictionary&) {
    calls.push_back("source " + opened + " " + from);
    return true;
  };
  delegate->handleOpenURL = [&](Application&, const std::string&) {
    calls.push_back("handle");
    return true;
  };
  // The callbacks were assigned after the delegate was set, so it is set again to make them count.
  application_->setDelegate(delegate);
  Dictionary options;
  options.set(kApplicationOpenURLOptionsSourceApplicationKey, "com.example.browser");
  EXPECT_TRUE(application_->openURL(url, options));
  // Only one call is recorded although handleOpenURL is present too: the source-application
  // variant is preferred, and it gets its source from the options dictionary.
  EXPECT_EQ(calls, (std::vector<std::string>{"source com.example.app://callback com.example.browser"}));

  delegate->openURLWithOptions = [&](Application&, const std::string&, const Dictionary&) {
    calls.push_back("options");
    // Answers false while the two older callbacks would answer true, so a fallback to them would
    // show in the result as well as in the log.
    return false;
  };
  application_->setDelegate(delegate);
  calls.clear();
  EXPECT_FALSE(application_->openURL(url, options));
  EXPECT_EQ(calls, (std::vector<std::string>{"options"}));
}

TEST_F(ApplicationHooksTest, InterceptorsStillSeeEventsBeforeAHookedDelegate) {
  auto delegate = std::make_shared<OrderDelegate>();
  std::vector<std::string> order;
  delegate->didRegisterForRemoteNotifications = [&](Application&, const Bytes&) {
    order.push_back("delegate");
  };
  ApplicationInterceptor interceptor;
  interceptor.didRegisterForRemoteNotifications = [&](const Bytes&) { order.push_back("interceptor"); };
  application_->addInterceptor(std::move(interceptor));
  // Filled only after the hook has been created, and read by reference when the hook runs.
  std::optional<DelegateMethod<void(const Bytes&)>::Implementation> previous;
  previous = ApplicationHooks::shared().replaceMethod(
      *delegate, m::kDidRegisterForRemoteNotifications,
      [&](ApplicationDelegate& self, Application& app, const Bytes& token) {
        order.push_back("hook");
        (*previous)(self, app, token);
      });
  // Set after the hook is in place, so the application finds the hooked method.
  application_->setDelegate(delegate);
  application_->didRegisterForRemoteNotifications(Bytes{7});
  EXPECT_EQ(order, (std::vector<std::string>{"interceptor", "hook", "delegate"}));
  // The hook refers to locals of this test, so it must not stay in the shared table once they are
  // gone.
  ApplicationHooks::shared().setEntry(ApplicationHooks::classOf(*delegate),
                                      m::kDidRegisterForRemoteNotifications, std::nullopt);
}

} // namespace
} // namespace vod

namespace vod {
namespace {

TEST(ApplicationInterceptorTest, LinksActivitiesAndSessionsReachInterceptorsFirstWithAnswersOred) {
  NotificationCenter center;
  auto application = std::make_shared<Application>(center);
  std::vector<std::string> heard;
  auto delegate = std::make_shared<ApplicationDelegate>();
  delegate->continueUserActivity = [&](Application&, const std::string& url) {
    heard.push_back("delegate " + url);
    // A constant false leaves the combined result to the interceptor's answer.
    return false;
  };
  delegate->handleEventsForBackgroundURLSession = [&](Application&, const std::string& id,
                                                      std::function<void()> done) {
    heard.push_back("delegate session " + id);
    done();
  };
  application->setDelegate(delegate);
  ApplicationInterceptor interceptor;
  bool answer = true;
  interceptor.openURL = [&](const std::string& url, const Dictionary&) {
    heard.push_back("interceptor " + url);
    return answer;
  };
  interceptor.continueUserActivity = [&](const std::string& type, const std::string& url) {
    heard.push_back("interceptor " + type + " " + url);
    return answer;
  };
  interceptor.handleEventsForBackgroundURLSession = [&](const std::string& id,
                                                        const std::function<void()>& done) {
    heard.push_back("interceptor session " + id);
    done();
  };
  std::vector<std::pair<const void*, const void*>> changes;
  // Records raw addresses, because the test is about which objects were swapped, not their
  // contents.
  interceptor.delegateDidChange = [&](const auto& previous, const auto& current) {
    changes.emplace_back(previous.get(), current.get());
  };
  // Added after the first setDelegate, so that earlier change is not among the recorded ones.
  // Flipping answer later still takes effect, since the callbacks hold it by reference.
  application->addInterceptor(interceptor);

  EXPECT_TRUE(application->openURL("a://x")); // the delegate has no open-URL method
  // True from the interceptor or false from the delegate gives true. The delegate is asked all the
  // same, as its line in the log shows.
  EXPECT_TRUE(application->continueUserActivity("NSUserActivityTypeBrowsingWeb", "https://w"));
  answer = false;
  EXPECT_FALSE(application->continueUserActivity("NSUserActivityTypeBrowsingWeb", "https://w"));
  EXPECT_FALSE(application->continueUserActivity("com.example.handoff", "")); // not for the delegate
  int completions = 0;
  application->handleEventsForBackgroundURLSession("s1", [&] { ++completions; });
  EXPECT_EQ(completions, 1); // called twice, run once
  // The handoff entry ends in a space because its URL is empty, and no delegate line follows it.
  EXPECT_EQ(heard, (std::vector<std::string>{
                       "interceptor a://x", "interceptor NSUserActivityTypeBrowsingWeb https://w",
                       "delegate https://w", "interceptor NSUserActivityTypeBrowsingWeb https://w",
                       "delegate https://w", "interceptor com.example.handoff ", "interceptor session s1",
                       "delegate session s1"}));

  auto next = std::make_shared<ApplicationDelegate>();
  application->setDelegate(next);
  application->setDelegate(next); // the same: no change
  EXPECT_EQ(changes, (std::vector<std::pair<const void*, const void*>>{{delegate.get(), next.get()}}));
}

} // namespace
} // namespace vod
