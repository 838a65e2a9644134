// Messaging's interceptors on the application: each callback reaches messaging once, before the
// app's own method, across delegate shapes and changes; completions run exactly once.
#include "messaging/VODMessagingRemoteNotificationsProxy.h"

#include "core/VODApp.h"
#include "core/VODOptions.h"
#include "tests/messaging/MessagingTestSupport.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

using testing::FakeInstanceID;
using testing::onMain;
using testing::pumpUntil;
using testing::RecordingAnalytics;

// The fields are filled by position, so {true, false, true} reads as a delegate with the fetch and
// token methods but no plain one.
struct Shape {
  bool fetch, plain, token;
};

// An app delegate of the given shape that records which of its methods ran, in order.
std::shared_ptr<ApplicationDelegate> delegateOfShape(const Shape& shape, std::vector<std::string>& calls,
                                                     bool callFetchCompletion = true) {
  // Callbacks left out of the shape are never assigned, which is how an app lacking that method is
  // modelled. The ones assigned hold `calls` by reference, so the vector must outlive every
  // delivery made to the delegate.
  auto delegate = std::make_shared<ApplicationDelegate>();
  if (shape.fetch) {
    delegate->didReceiveRemoteNotificationWithFetchCompletion =
        [&calls, callFetchCompletion](Application&, const Dictionary&,
                                      ApplicationDelegate::FetchCompletion done) {
          calls.push_back("fetch");
          if (callFetchCompletion) {
            done(BackgroundFetchResult::kNewData);
            done(BackgroundFetchResult::kFailed); // a second call is ignored
          }
        };
  }
  if (shape.plain) {
    delegate->didReceiveRemoteNotification = [&calls](Application&, const Dictionary&) {
      calls.push_back("plain");
    };
  }
  if (shape.token) {
    delegate->didRegisterForRemoteNotifications = [&calls](Application&, const Bytes&) {
      calls.push_back("token");
    };
  }
  return delegate;
}

class VODMessagingRemoteNotificationsProxyTest : public testing::MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    // The fixture keeps its own pointer to the fake so that tokensForwarded() can read what
    // messaging handed to it.
    fake_ = std::make_shared<FakeInstanceID>();
    installInstanceID(fake_);
    analytics_.install();
  }

  void configure() {
    auto options = VODOptions::initWithDuziveAppID("1:123456789012:ios:0a1b2c3d4e5f6789", "123456789012");
    VODMessaging::messaging()->configureMessaging(VODApp::initInstanceWithName("__VOD_DEFAULT", *options));
  }

  // A visible notification with a composer id: messaging reports it to analytics once ("_nf").
  Dictionary notification() {
    // The counter gives every notification its own message id, "m-1", then "m-2", so two
    // deliveries in one test are never the same message.
    return Dictionary{{"dcm.message_id", Value("m-" + std::to_string(++sent_))},
                      {"aps", Value(Dictionary{{"alert", Value("Tarea nueva")}})},
                      {"duzive.c.a.c_id", Value("c")}};
  }
  size_t messagingSaw() { return analytics_.snapshot().size(); }
  size_t tokensForwarded() {
    // The fake's token list is guarded by its mutex, and pumpUntil polls this count while a
    // registration may still be under way.
    std::lock_guard lock(fake_->mutex);
    return fake_->apnsTokens.size();
  }

  std::shared_ptr<FakeInstanceID> fake_;
  RecordingAnalytics analytics_;
  int sent_ = 0;
};

TEST_F(VODMessagingRemoteNotificationsProxyTest, DelegateShapesAndTheSwitch) {
  struct Switch {
    const char* name;
    std::optional<Value> value;
    bool on;
  };
  // The interceptors stay off for the number 0 and the boolean false. A missing key or the string
  // "NO" leaves them on.
  const Switch switches[] = {
      {"absent", std::nullopt, true},
      {"false as a number", Value(0), false},
      {"false as a boolean", Value(false), false},
      {"\"NO\" as a string", Value("NO"), true},
  };
  // All eight combinations of the three flags, each run under the four switch values, which makes
  // 32 rounds.
  const Shape shapes[] = {
      {true, false, true},  {false, true, true},  {true, true, true},  {false, false, true},
      {true, false, false}, {false, true, false}, {true, true, false}, {false, false, false},
  };
  for (const Switch& s : switches) {
    for (const Shape& shape : shapes) {
      const std::string label = std::string(s.name) + " fetch=" + std::to_string(shape.fetch) +
                                " plain=" + std::to_string(shape.plain) +
                                " token=" + std::to_string(shape.token);
      // Every round needs a new messaging instance, an empty token list and no recorded analytics.
      // Otherwise counts from earlier rounds would add up and the expected 0 or 1 below would not
      // hold.
      VODMessaging::resetSharedInstanceForTesting();
      installInstanceID(fake_ = std::make_shared<FakeInstanceID>());
      analytics_.calls.clear();
      Dictionary info;
      // For the absent case the key is left out altogether, and the bundle is still written so
      // that no value from the round before remains.
      if (s.value) info.set(kVODMessagingAppDelegateProxyEnabledInfoPlistKey, *s.value);
      writeBundle(info);
      std::vector<std::string> calls;
      // Here the delegate is in place before messaging is configured; the next test takes the
      // opposite order.
      application_->setDelegate(delegateOfShape(shape, calls));
      configure();
      EXPECT_EQ(VODMessagingRemoteNotificationsProxy::didSwizzleMethods(), s.on) << label;

      std::vector<BackgroundFetchResult> completions;
      EXPECT_TRUE(onMain(
          [&] {
            application_->deliverRemoteNotification(
                notification(), [&](BackgroundFetchResult r) { completions.push_back(r); });
          },
          kMainWait));
      // The token is delivered for every shape, including those without a token method, since
      // messaging has to receive it either way.
      application_->didRegisterForRemoteNotifications(Bytes(32, 0xab));

      // The expected counts depend on the switch alone: even a delegate with no methods at all
      // must not keep the callbacks from messaging.
      EXPECT_EQ(messagingSaw(), s.on ? 1u : 0u) << label;
      EXPECT_EQ(tokensForwarded(), s.on ? 1u : 0u) << label;
      std::vector<std::string> expected;
      // With both notification methods present only the fetch one runs, so {true, true, true}
      // expects "fetch", "token" and no "plain". The switch plays no part here, because the app's
      // own methods run whether or not messaging intercepts.
      if (shape.fetch) {
        expected.push_back("fetch");
      } else if (shape.plain) {
        expected.push_back("plain");
      }
      if (shape.token) expected.push_back("token");
      EXPECT_EQ(calls, expected) << label;
      // The delegate calls its completion twice, yet one result must arrive. The assertion also
      // stops the test before completions[0] could be read from an empty vector.
      ASSERT_EQ(completions.size(), 1u) << label;
      // kNewData can come only from the delegate's first call. Shapes without a fetch method have
      // nothing to complete with, so the caller gets kNoData.
      EXPECT_EQ(completions[0],
                shape.fetch ? BackgroundFetchResult::kNewData : BackgroundFetchResult::kNoData)
          << label;
    }
  }
}

TEST_F(VODMessagingRemoteNotificationsProxyTest, InterceptorsHoldAcrossDelegateChangesAndDroppedCompletions) {
  configure();
  configure(); // installed once
  // One record per delegate, so that a callback reaching the replaced delegate would show up in
  // `first`.
  std::vector<std::string> first, second;
  // The delegate arrives after configuration, so the interceptors have to cover delegates set
  // later as well.
  application_->setDelegate(delegateOfShape({true, false, true}, first, /*callFetchCompletion=*/false));
  std::vector<BackgroundFetchResult> completions;
  EXPECT_TRUE(onMain(
      [&] {
        application_->deliverRemoteNotification(notification(),
                                                [&](BackgroundFetchResult r) { completions.push_back(r); });
      },
      kMainWait));
  // The app's fetch method dropped its completion: the application runs it with no data.
  EXPECT_EQ(completions, (std::vector<BackgroundFetchResult>{BackgroundFetchResult::kNoData}));
  application_->setDelegate(delegateOfShape({false, true, false}, second));
  // The caller passes no completion this time; the plain method and messaging must still be
  // reached.
  EXPECT_TRUE(onMain([&] { application_->deliverRemoteNotification(notification(), nullptr); }, kMainWait));
  EXPECT_EQ(first, (std::vector<std::string>{"fetch"}));
  EXPECT_EQ(second, (std::vector<std::string>{"plain"}));
  // Two deliveries give two events. Had the second configure() stacked another interceptor, this
  // would be 4.
  EXPECT_EQ(messagingSaw(), 2u);
}

TEST_F(VODMessagingRemoteNotificationsProxyTest, WillPresentReachesMessagingOnceAndCompletesOnce) {
  configure();
  struct Case {
    const char* name;
    bool centreDelegate;
    bool delegateCompletes;
    Dictionary userInfo;
    size_t seen;
    NotificationPresentationOptions options;
  };
  // The value 7 is what the delegate passes to its completion, and the default options are
  // expected where nobody completes. An empty user info gives messaging nothing to report, so
  // `seen` is 0 there although the delegate still runs.
  const Case cases[] = {
      {"no centre delegate", false, false, notification(), 1, kDefaultPresentationOptions},
      {"delegate completes", true, true, notification(), 1, 7},
      {"delegate drops it", true, false, notification(), 1, kDefaultPresentationOptions},
      {"no user info", true, true, Dictionary{}, 0, 7},
  };
  for (const Case& c : cases) {
    analytics_.calls.clear();
    int delegateCalls = 0;
    if (c.centreDelegate) {
      auto centre = std::make_shared<UserNotificationCenterDelegate>();
      // `completes` is copied into the callback, while `delegateCalls` is held by reference and
      // lasts one round; the next round sets another delegate before presenting anything.
      centre->willPresentNotification =
          [&, completes = c.delegateCompletes](const Dictionary&,
                                               UserNotificationCenterDelegate::PresentCompletion done) {
            ++delegateCalls;
            if (completes) done(7);
          };
      application_->setUserNotificationCenterDelegate(centre);
    } else {
      application_->setUserNotificationCenterDelegate(nullptr);
    }
    std::vector<NotificationPresentationOptions> completions;
    EXPECT_TRUE(onMain(
        [&] {
          application_->presentNotification(
              c.userInfo, [&](NotificationPresentationOptions o) { completions.push_back(o); });
        },
        kMainWait));
    EXPECT_EQ(messagingSaw(), c.seen) << c.name;
    EXPECT_EQ(delegateCalls, c.centreDelegate ? 1 : 0) << c.name;
    // Comparing whole vectors checks the value and the count together, so a second completion
    // fails as surely as a wrong one.
    EXPECT_EQ(completions, (std::vector<NotificationPresentationOptions>{c.options})) << c.name;
  }
}

TEST_F(VODMessagingRemoteNotificationsProxyTest, RegistrationThroughThePushClient) {
  // Answers inside registerDevice itself, with either a token or an error: an empty optional
  // selects the failure.
  class StubPushClient : public PushClient {
   public:
    explicit StubPushClient(std::optional<Bytes> token) : token_(std::move(token)) {}
    void registerDevice(RegistrationHandler handler) override {
      if (token_) {
        handler(token_, std::nullopt);
      } else {
        handler(std::nullopt, Error("push", 3, {{kLocalizedDescriptionKey, Value("sin servicio")}}));
      }
    }

   private:
    std::optional<Bytes> token_;
  };
  configure();
  std::vector<std::string> calls;
  // This delegate has no token method, so the later success must reach messaging without any help
  // from the app.
  auto delegate = delegateOfShape({false, true, false}, calls);
  delegate->didFailToRegisterForRemoteNotifications = [&](Application&, const Error& e) {
    calls.push_back("fail:" + e.localizedDescription());
  };
  application_->setDelegate(delegate);
  // Capturing starts before the first registration so that the lines logged by both attempts are
  // kept.
  testing::CapturedLogs logs;
  application_->setPushClient(std::make_shared<StubPushClient>(std::nullopt));
  application_->registerForRemoteNotifications();
  // The outcome may arrive after registerForRemoteNotifications() returns, so the test pumps until
  // it shows. Waiting here also keeps the failure from overlapping the change of push client.
  EXPECT_TRUE(pumpUntil([&] { return !calls.empty(); }, kMainWait));
  application_->setPushClient(std::make_shared<StubPushClient>(Bytes(32, 7)));
  application_->registerForRemoteNotifications();
  EXPECT_TRUE(pumpUntil([&] { return tokensForwarded() == 1; }, kMainWait));
  // Still a single entry: the successful registration must not call the failure method again.
  EXPECT_EQ(calls, (std::vector<std::string>{"fail:sin servicio"}));
  EXPECT_EQ(VODMessaging::messaging()->APNSToken(), Bytes(32, 7));
  bool logged12002 = false;
  for (const std::string& line : logs.lines()) logged12002 |= line.find("I-RCM012002") != std::string::npos;
  EXPECT_TRUE(logged12002);
}

} // namespace
} // namespace vod
