// VODAuth as the app-delegate proxy's handler: the platform's push token, notifications and opened
// URLs reach its managers through the application delegate's hook table.
#include "auth/VODAuthAPNSTokenManager.h"
#include "auth/VODAuthAppDelegateProxy.h"
#include "auth/VODAuthNotificationManager.h"
#include "auth/VODAuthURLPresenter.h"
#include "platform/application/Application.h"
#include "tests/auth/AuthTestSupport.h"

namespace vod::testing {
namespace {

// Sends platform events through the shared application and checks that they arrive at the managers
// of a VODAuth. The fixture sets a delegate, puts a proxy over it and makes that proxy the shared
// one; an auth object created afterwards registers itself as a handler. Tokens, notifications and
// URLs then pass through the hooked delegate methods to the auth object. The delegate's own
// callbacks only count their calls, which shows whether an event was also passed on to the app.
struct HandlerTestDelegate : ApplicationDelegate {};

// The push service: answers each registration with a token or an error.
class ScriptedPushClient : public PushClient {
 public:
  explicit ScriptedPushClient(std::optional<Bytes> token, OptionalError error = std::nullopt)
      : token_(std::move(token)), error_(std::move(error)) {}
  // Answers before returning, on the caller's thread. The count goes up first, so it already
  // includes this registration when the handler runs.
  void registerDevice(RegistrationHandler handler) override {
    ++registrations;
    handler(token_, error_);
  }
  std::atomic<int> registrations{0};

 private:
  // Empty in the failure case, where the error is given instead.
  std::optional<Bytes> token_;
  OptionalError error_;
};

class VODAuthAppDelegateHandlerTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    delegate_->didRegisterForRemoteNotifications = [this](Application&, const Bytes&) { ++appTokens_; };
    // Refuses every URL, so a true answer from openURL can only come from a handler that claimed
    // it.
    delegate_->openURLWithOptions = [this](Application&, const std::string&, const Dictionary&) {
      ++appOpens_;
      return false;
    };
    // The delegate must be in place before the proxy is created, since the proxy hooks the
    // delegate the application has at that moment and is refused without one.
    application_->setDelegate(delegate_);
    proxy_ = VODAuthAppDelegateProxy::create(application_, Dictionary{});
    ASSERT_TRUE(proxy_);
    // Has to happen before a test calls makeAuth(), because the auth object looks for the shared
    // proxy at start-up.
    VODAuthAppDelegateProxy::setSharedInstanceForTesting(proxy_);
  }
  void TearDown() override {
    AuthTest::TearDown();
    // The shared reference and the fixture's own must both go before the proxy can end and take
    // its hooks off the delegate class.
    VODAuthAppDelegateProxy::setSharedInstanceForTesting(nullptr);
    proxy_.reset();
    // The application object is shared by the whole process, so the push client and delegate are
    // removed for the tests that follow.
    application_->setPushClient(nullptr);
    application_->setDelegate(nullptr);
  }

  std::shared_ptr<Application> application_ = Application::shared();
  std::shared_ptr<HandlerTestDelegate> delegate_ = std::make_shared<HandlerTestDelegate>();
  std::shared_ptr<VODAuthAppDelegateProxy> proxy_;
  std::atomic<int> appTokens_{0};
  std::atomic<int> appOpens_{0};
};

TEST_F(VODAuthAppDelegateHandlerTest, ATokenWaitEndsWhenThePlatformDeliversTheToken) {
  auto push = std::make_shared<ScriptedPushClient>(Bytes{0x00, 0xAB, 0x10});
  application_->setPushClient(push);
  auto auth = makeAuth();
  EXPECT_EQ(proxy_->handlers().size(), 1u); // start-up registered the instance
  std::shared_ptr<const VODAuthAPNSToken> received;
  // Starting the wait triggers the registration. The scripted token comes back through the
  // application and the hooked delegate method to the auth object, which ends the wait.
  VODAuthGlobalWorkQueue()->sync([&] {
    auth->tokenManager()->getTokenWithCallback(
        [&](std::shared_ptr<const VODAuthAPNSToken> token, OptionalError) { received = token; });
  });
  ASSERT_TRUE(pumpUntil([&] { return received != nullptr; }, kAuthWait));
  EXPECT_EQ(received->data(), (Bytes{0x00, 0xAB, 0x10}));
  EXPECT_EQ(received->string(), "00AB10");
  EXPECT_EQ(push->registrations, 1);
  EXPECT_EQ(appTokens_, 1); // the app's own method ran after the handler
  EXPECT_EQ(auth->APNSToken(), (Bytes{0x00, 0xAB, 0x10}));
}

TEST_F(VODAuthAppDelegateHandlerTest, ARegistrationFailureEndsTheWaitWithTheError) {
  // No token and code 3010: the failure takes the same route as a token, and the waiter must see
  // the code unchanged.
  application_->setPushClient(std::make_shared<ScriptedPushClient>(std::nullopt, Error("push", 3010)));
  auto auth = makeAuth();
  bool called = false;
  OptionalError error;
  VODAuthGlobalWorkQueue()->sync([&] {
    auth->tokenManager()->getTokenWithCallback(
        [&](std::shared_ptr<const VODAuthAPNSToken> token, OptionalError e) {
          EXPECT_FALSE(token);
          error = e;
          called = true;
        });
  });
  ASSERT_TRUE(pumpUntil([&] { return called; }, kAuthWait));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 3010);
}

TEST_F(VODAuthAppDelegateHandlerTest, TheForwardingCheckAnswersYesThroughTheHookedDelegate) {
  auto auth = makeAuth();
  // A list instead of a single flag, so that a second answer would show up in the comparison.
  std::vector<bool> answers;
  VODAuthGlobalWorkQueue()->sync([&] {
    auth->notificationManager()->checkNotificationForwardingWithCallback(
        [&](bool forwarded) { answers.push_back(forwarded); });
  });
  ASSERT_TRUE(pumpUntil([&] { return !answers.empty(); }, kAuthWait));
  EXPECT_EQ(answers, std::vector<bool>{true});
  // No presentation runs: an opened URL is not the client's and goes on to the app.
  EXPECT_FALSE(application_->openURL("com.example.app://x"));
  EXPECT_EQ(appOpens_, 1);
}

// Presents nothing; dismisses at once.
class ImmediateUIDelegate : public VODAuthUIDelegate {
 public:
  void presentViewController(std::shared_ptr<uikit::ViewController>, bool, std::function<void()>) override {}
  // Runs the completion at once, so a dismissal never waits for an animation.
  void dismissViewControllerAnimated(bool, std::function<void()> completion) override { completion(); }
};

TEST_F(VODAuthAppDelegateHandlerTest, ACallbackOpenedDuringAPresentationIsClaimedThroughTheDelegate) {
  auto auth = makeAuth();
  std::optional<Url> received;
  VODAuthGlobalWorkQueue()->sync([&] {
    auth->authURLPresenter()->presentURL(
        *Url::parse("https://check.example.localhost/"), std::make_shared<ImmediateUIDelegate>(),
        [](const Url& url) { return url.scheme() == "app.example.c"; },
        [&](std::optional<Url> url, OptionalError) { received = url; });
  });
  // The presentation has to be under way before a URL is opened; otherwise the callback would go
  // on to the app, as in the test above.
  settle();
  // The matcher accepts only the scheme "app.example.c", so "other" is left to the app, whose
  // callback counts it and answers false.
  EXPECT_FALSE(application_->openURL("other://x")); // not the callback: the app's answer
  EXPECT_EQ(appOpens_, 1);
  // The scheme matches, so the answer is true although the app's own callback would have said
  // false.
  EXPECT_TRUE(application_->openURL("app.example.c://callback"));
  EXPECT_EQ(appOpens_, 1); // claimed: the app's method is skipped
  // Claiming the URL and reporting it are separate steps: openURL has already returned while the
  // presenter's callback may still be queued.
  ASSERT_TRUE(pumpUntil([&] { return received.has_value(); }, kAuthWait));
  EXPECT_EQ(received->toString(), "app.example.c://callback");
}

} // namespace
} // namespace vod::testing
