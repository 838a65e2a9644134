// The messaging facade: configuration, the token road through instance identity, and the
// notification road (de-duplication, analytics, context-manager messages, links).
#include "core/VODApp.h"
#include "core/VODOptions.h"
#include "messaging/VODMessaging.h"
#include "messaging/VODMessagingContextManagerService.h"
#include "messaging/VODMessagingLocale.h"
#include "messaging/VODMessagingReceiver.h"
#include "messaging/base/VODMessagingLogger.h"
#include "platform/threads/Clock.h"
#include "tests/messaging/MessagingTestSupport.h"
#include "tests/support/ScopedEnvironment.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <optional>

namespace vod {
namespace {

using testing::drainMain;
using testing::FakeInstanceID;
using testing::onMain;
using testing::pumpUntil;
using testing::RecordingAnalytics;

// Calls the messaging classes with recording fakes behind them and compares what comes out:
// requests to instance identity, delegate calls, analytics events, scheduled local notifications
// and log codes. A test scripts FakeInstanceID under its mutex, makes the call, and then reads
// back what the fake or the delegate stored. Where the facade moves work to the main queue, the
// test waits with onMain, drainMain or pumpUntil before it asserts. Many tests run a table of
// cases, with fresh recorders in each round so that one row cannot colour the next. Log checks
// search captured lines for a code with the helper below.
bool anyLineHas(const std::vector<std::string>& lines, std::string_view text) {
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Stores what the facade reports. The lock covers the writes only; tests read the vectors without
// it, so they must first be sure that the callbacks are done.
class RecordingDelegate : public VODMessagingDelegate {
 public:
  void messagingDidRefreshRegistrationToken(VODMessaging&, const std::string& token) override {
    std::lock_guard lock(mutex);
    refreshed.push_back(token);
  }
  bool messagingDidReceiveMessage(VODMessaging&, const VODMessagingRemoteMessage& message) override {
    std::lock_guard lock(mutex);
    messages.push_back(message.appData);
    return true;
  }
  std::mutex mutex;
  std::vector<std::string> refreshed;
  std::vector<Dictionary> messages;
};

// Installs the fake instance identity before the test body first asks for messaging. Tests hold
// fake_->mutex while they change or read the fake, and let go of it before calls that make it
// record again.
class VODMessagingFacadeTest : public testing::MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    fake_ = std::make_shared<FakeInstanceID>();
    installInstanceID(fake_);
  }
  std::shared_ptr<FakeInstanceID> fake_;
};

// ---- Configuration

TEST_F(VODMessagingFacadeTest, ANonDefaultAppOnlyLogs1001) {
  testing::CapturedLogs logs;
  VODMessaging::didReceiveConfigureSDKNotification(
      Notification{kVODAppReadyToConfigureSDKNotification, VODApp::classObject(),
                   Dictionary{{kVODAppNameKey, Value("other")}, {kVODAppIsDefaultAppKey, Value(false)}}});
  std::vector<std::string> lines = logs.lines();
  // Exactly one line also shows that handling stopped at the name check: nothing further was
  // logged and nothing was thrown.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("I-RCM001001"), std::string::npos);
  EXPECT_NE(lines[0].find("Rivudiza Messaging only works with the default app."), std::string::npos);
}

TEST_F(VODMessagingFacadeTest, AMissingSenderPostsDiagnosticsThenRaisesEachVariantsText) {
  struct Case {
    bool fromDefaultPlist;
    std::string reason;
  };
  // The reasons are compared to the letter. They differ in more than the opening: the plist text
  // has a space after "Error:", the options text has none.
  const Case cases[] = {
      {true, "Rivudiza Messaging has stopped your project because there are missing or incorrect values "
             "provided in "
             "DuziveService-Info.plist that may prevent your app from behaving as expected:\n\nError: Duzive "
             "Sender ID "
             "must not be nil or empty.\n\nPlease fix these issues to ensure that Rivudiza is correctly "
             "configured in "
             "your project."},
      {false, "Rivudiza Messaging has stopped your project because there are missing or incorrect values in "
              "Rivudiza's "
              "configuration options that may prevent your app from behaving as expected:\n\nError:Duzive "
              "Sender ID must "
              "not be nil or empty.\n\nPlease fix these issues to ensure that Rivudiza is correctly "
              "configured in your "
              "project."},
  };
  for (const Case& c : cases) {
    std::vector<Dictionary> diagnostics;
    auto token = NotificationCenter::defaultCenter().addObserver(
        kVODAppDiagnosticsNotification, nullptr, nullptr,
        [&](const Notification& n) { diagnostics.push_back(n.userInfo); });
    auto options = VODOptions::initWithDuziveAppID("1:123456789012:ios:0a1b2c3d4e5f6789", "");
    // This flag alone selects which of the two texts is raised; the rest of the options is the
    // same in both rounds.
    options->setUsingOptionsFromDefaultPlist(c.fromDefaultPlist);
    auto app = VODApp::initInstanceWithName("__VOD_DEFAULT", *options);
    try {
      VODMessaging::messaging()->configureMessaging(app);
      // Reached only if configureMessaging returns normally; without it a missing exception would
      // go unnoticed.
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), "com.rivudiza.cloudmessaging");
      EXPECT_EQ(e.reason(), c.reason);
    }
    // The observer writes to this round's diagnostics by reference, so it has to go before the
    // round ends. It is removed ahead of the ASSERT below, which can leave the function early.
    NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0].find(kVODAppDiagnosticsSDKNameKey)->asString(), "Messaging");
    // The error travels inside userInfo as a Value. fromValue gives an optional, checked before it
    // is dereferenced.
    std::optional<Error> error = Error::fromValue(*diagnostics[0].find(kVODAppDiagnosticsErrorKey));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "com.rivudiza.cloudmessaging");
    EXPECT_EQ(error->code, -113);
    EXPECT_EQ(VODMessaging::messaging()->rcmSenderID(), "");
  }
}

// ---- Token road

TEST_F(VODMessagingFacadeTest, TheDeviceTokenGoesToInstanceIdentityOncePerValue) {
  auto messaging = VODMessaging::messaging();
  messaging->setAPNSToken(Bytes{1, 2, 3});
  // The same bytes again are not passed on, so three calls leave two records in the fake.
  messaging->setAPNSToken(Bytes{1, 2, 3});
  messaging->setAPNSToken(Bytes{4}, kVODMessagingAPNSTokenTypeProd);
  std::lock_guard lock(fake_->mutex);
  ASSERT_EQ(fake_->apnsTokens.size(), 2u);
  // A token set without a type is recorded with type 0, the production one with 2.
  EXPECT_EQ(fake_->apnsTokens[0], (std::pair<Bytes, int64_t>{Bytes{1, 2, 3}, 0}));
  EXPECT_EQ(fake_->apnsTokens[1], (std::pair<Bytes, int64_t>{Bytes{4}, 2}));
  EXPECT_EQ(messaging->APNSToken(), (Bytes{4}));
}

TEST_F(VODMessagingFacadeTest, TokenCallsWithoutSenderOrDeviceToken) {
  auto messaging = VODMessaging::messaging();
  testing::CapturedLogs logs;
  // No sender: error 7 for both calls, nothing asked of instance identity.
  std::optional<Error> fetchError, deleteError;
  // Counted, not just flagged, so that a handler called twice would show.
  int fetchCalls = 0;
  messaging->retrieveRCMTokenForSenderID("", [&](std::optional<std::string> token, OptionalError error) {
    ++fetchCalls;
    EXPECT_FALSE(token);
    fetchError = error;
  });
  messaging->deleteRCMTokenForSenderID("", [&](OptionalError error) { deleteError = error; });
  // There is no wait before this check: both handlers have already run when the calls return.
  ASSERT_TRUE(fetchError && deleteError);
  EXPECT_EQ(fetchCalls, 1);
  EXPECT_EQ(fetchError->domain, "com.duzive.rcm");
  EXPECT_EQ(fetchError->code, 7);
  EXPECT_EQ(fetchError->localizedDescription(),
            "Couldn't fetch token because a Sender ID was not supplied. A valid "
            "Sender ID is required to fetch an RCM token");
  EXPECT_EQ(deleteError->code, 7);
  EXPECT_EQ(deleteError->localizedDescription(),
            "Couldn't delete token because a Sender ID was not supplied. A "
            "valid Sender ID is required to delete an RCM token");
  // Also without handlers only the log lines remain.
  messaging->retrieveRCMTokenForSenderID("", nullptr);
  {
    // The block gives the lock back before the calls below reach the fake.
    std::lock_guard lock(fake_->mutex);
    EXPECT_TRUE(fake_->tokenRequests.empty());
    EXPECT_TRUE(fake_->deletes.empty());
  }
  // No device token: warning 2022, asked without options; with one: {"apns_token": bytes}.
  std::optional<std::string> token;
  messaging->retrieveRCMTokenForSenderID("111",
                                         [&](std::optional<std::string> t, OptionalError) { token = t; });
  EXPECT_EQ(token, "token-for-111");
  // From here on a device token is known, so the request for "222" carries it while the one for
  // "111" above did not.
  messaging->setAPNSToken(Bytes{9, 9});
  messaging->retrieveRCMTokenForSenderID("222", nullptr);
  messaging->deleteRCMTokenForSenderID("222", nullptr);
  std::vector<std::string> lines = logs.lines();
  EXPECT_TRUE(anyLineHas(lines, "I-RCM002020"));
  EXPECT_TRUE(anyLineHas(lines, "I-RCM002021"));
  EXPECT_TRUE(anyLineHas(lines, "I-RCM002022"));
  EXPECT_TRUE(
      anyLineHas(lines, "APNS device token not set before retrieving RCM Token for Sender ID '111'."));
  std::lock_guard lock(fake_->mutex);
  // Two requests in all, "111" and then "222"; the calls with an empty sender added none.
  ASSERT_EQ(fake_->tokenRequests.size(), 2u);
  EXPECT_EQ(fake_->tokenRequests[0].scope, "*");
  EXPECT_TRUE(fake_->tokenRequests[0].options.empty());
  EXPECT_EQ(fake_->tokenRequests[1].options, (Dictionary{{"apns_token", Value(Bytes{9, 9})}}));
  // The delete for the empty sender is absent as well; only "222" got through.
  EXPECT_EQ(fake_->deletes, (std::vector<std::string>{"222"}));
}

TEST_F(VODMessagingFacadeTest, ARefreshTellsTheDelegateAndPostsOnceOnTheMainQueue) {
  auto messaging = VODMessaging::messaging();
  auto delegate = std::make_shared<RecordingDelegate>();
  messaging->setDelegate(delegate);
  // Atomic because the observer runs on the main queue while the test thread polls the value.
  std::atomic<int> posted = 0;
  std::atomic<bool> postedOnMain = false;
  auto token = NotificationCenter::defaultCenter().addObserver(
      kVODMessagingRegistrationTokenRefreshedNotification, nullptr, nullptr, [&](const Notification&) {
        ++posted;
        postedOnMain = DispatchQueue::main()->isCurrent();
      });
  {
    std::lock_guard lock(fake_->mutex);
    // Set before the post: the refresh notification carries no token, so the facade has to get it
    // from instance identity.
    fake_->cachedToken = "fresh-token";
  }
  // Posted from this (non-main) thread: the facade moves it to the main queue.
  NotificationCenter::defaultCenter().post("com.rivudiza.iid.notif.refresh-token");
  EXPECT_TRUE(pumpUntil([&] { return posted.load() > 0; }, kMainWait));
  // pumpUntil returns at the first notification. The drain gives a second one the chance to
  // arrive, which makes the count of 1 below meaningful.
  EXPECT_TRUE(drainMain(kMainWait));
  // The observer refers to locals of this test, so it must not outlive them.
  NotificationCenter::defaultCenter().removeObserver(token);
  EXPECT_EQ(posted.load(), 1);
  EXPECT_TRUE(postedOnMain.load());
  EXPECT_EQ(delegate->refreshed, (std::vector<std::string>{"fresh-token"}));
  EXPECT_EQ(messaging->RCMToken(), "fresh-token");

  // The default-token notification stores a string and logs 2015 for anything else.
  testing::CapturedLogs logs;
  // The malformed value goes first, so that by the time "announced" is stored it has been handled
  // and its log line can be checked without another wait.
  NotificationCenter::defaultCenter().post("com.rivudiza.iid.notif.rcm-token", nullptr,
                                           Dictionary{{"object", Value(int64_t{5})}});
  NotificationCenter::defaultCenter().post("com.rivudiza.iid.notif.rcm-token", nullptr,
                                           Dictionary{{"object", Value("announced")}});
  EXPECT_TRUE(pumpUntil([&] { return messaging->defaultRcmToken() == "announced"; }, kMainWait));
  EXPECT_TRUE(anyLineHas(logs.lines(), "I-RCM002015"));
  // Still the one call from the refresh: an announced default token is stored without telling the
  // delegate.
  EXPECT_EQ(delegate->refreshed.size(), 1u);
}

TEST_F(VODMessagingFacadeTest, ThePushSocketEndpointIsReadOnceAtStart) {
  // Held in an optional so that reset() can put the environment back in the middle of the test. It
  // must be set before messaging starts, or the endpoint would not be seen.
  std::optional<testing::ScopedEnvironment> host(std::in_place, "RCM_MCS_HOST", "pushsocket.localhost:5229");
  testing::CapturedLogs logs;
  auto messaging = VODMessaging::messaging();
  // An empty task is enough: the main queue runs in order, so set-up queued before it is over when
  // this returns.
  EXPECT_TRUE(onMain([] {}, kMainWait)); // the socket client was set up on the main queue at start
  host.reset();
  std::vector<std::string> lines = logs.lines();
  // No line would mean that the variable was missed, two that it was read again.
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& line) { return line.find("I-RCM004012") != std::string::npos; }),
      1);
}

// The base fixture alone: no fake is installed, so there is no instance identity to ask.
class VODMessagingWithoutInstanceIDTest : public testing::MessagingTest {};

TEST_F(VODMessagingWithoutInstanceIDTest, NoTokenAndNoHandlerRuns) {
  EXPECT_FALSE(VODMessagingCheckinService().tryToLoadPrefetchedCheckinPreferences());
  auto messaging = VODMessaging::messaging();
  bool called = false;
  // A sender is given on purpose. With an empty one the handler would run with error 7, and the
  // test would show nothing about the absent instance identity.
  messaging->retrieveRCMTokenForSenderID("123", [&](auto, auto) { called = true; });
  messaging->deleteRCMTokenForSenderID("123", [&](auto) { called = true; });
  messaging->setAPNSToken(Bytes{1});
  EXPECT_FALSE(messaging->RCMToken());
  EXPECT_TRUE(drainMain(kMainWait));
  // Neither a result nor an error arrives, so a caller cannot count on an answer here.
  EXPECT_FALSE(called);
}

TEST_F(VODMessagingFacadeTest, TheCheckinServiceTakesOnlyAValidCachedCheckin) {
  VODMessagingCheckinService service;
  EXPECT_FALSE(service.tryToLoadPrefetchedCheckinPreferences()); // nothing cached yet
  {
    std::lock_guard lock(fake_->mutex);
    // All four values are filled in and only the flag is false, so a refusal can come from the
    // flag alone.
    fake_->checkin = VODInstanceIDCheckinValues{"111", "222", "v", "d", false};
  }
  EXPECT_FALSE(service.tryToLoadPrefetchedCheckinPreferences()); // cached but not valid: not stored
  EXPECT_FALSE(service.hasValidCheckinInfo());
  EXPECT_FALSE(service.deviceAuthID());
  {
    std::lock_guard lock(fake_->mutex);
    // Nothing but the flag changes, and the same service object then accepts the check-in.
    fake_->checkin->hasValidCheckinInfo = true;
  }
  // A check-in cached after messaging started is picked up by the next try.
  EXPECT_TRUE(service.tryToLoadPrefetchedCheckinPreferences());
  EXPECT_TRUE(service.hasValidCheckinInfo());
  EXPECT_EQ(service.deviceAuthID(), "111");
  EXPECT_EQ(service.secretToken(), "222");
  EXPECT_EQ(service.versionInfo(), "v");
  EXPECT_EQ(service.digest(), "d");
}

TEST_F(VODMessagingFacadeTest, TheCheckinIsReadFromInstanceIdentityEachTimeItIsNeeded) {
  // One service object is used throughout, so a value it had kept for itself would show up as
  // stale below.
  VODMessagingCheckinService service;
  {
    std::lock_guard lock(fake_->mutex);
    fake_->checkin = VODInstanceIDCheckinValues{"111", "222", "v", "d", true};
  }
  ASSERT_TRUE(service.tryToLoadPrefetchedCheckinPreferences());
  EXPECT_EQ(service.deviceAuthID(), "111");
  // The check-in grew too old: messaging no longer counts it valid.
  {
    std::lock_guard lock(fake_->mutex);
    fake_->checkin->hasValidCheckinInfo = false;
  }
  // The earlier successful load does not count any more: the flag is looked up again, and the
  // getter gives nothing although the fake still holds "111".
  EXPECT_FALSE(service.hasValidCheckinInfo());
  EXPECT_FALSE(service.deviceAuthID());
  EXPECT_FALSE(service.tryToLoadPrefetchedCheckinPreferences());
  // Instance identity checked in again: its new values are used at once.
  {
    std::lock_guard lock(fake_->mutex);
    fake_->checkin = VODInstanceIDCheckinValues{"333", "444", "v2", "d2", true};
  }
  // No new load is made before these reads; the getters follow instance identity by themselves.
  EXPECT_TRUE(service.hasValidCheckinInfo());
  EXPECT_EQ(service.deviceAuthID(), "333");
  EXPECT_EQ(service.secretToken(), "444");
  EXPECT_EQ(service.versionInfo(), "v2");
  EXPECT_EQ(service.digest(), "d2");
}

// ---- Notification road

TEST_F(VODMessagingFacadeTest, OneMessageIdReachesAnalyticsOnce) {
  RecordingAnalytics analytics;
  analytics.install();
  auto messaging = VODMessaging::messaging();
  Dictionary visible{{"dcm.message_id", Value("m-1")},
                     {"aps", Value(Dictionary{{"alert", Value("Nueva tarea")}})},
                     {"duzive.c.a.c_id", Value("c-7")}};
  // Without a message ID a repeat cannot be recognised, so this one is counted each time it comes.
  Dictionary noId{{"aps", Value(Dictionary{{"alert", Value("Hola")}})}, {"duzive.c.a.c_id", Value("c-8")}};
  std::vector<int64_t> statuses;
  EXPECT_TRUE(onMain(
      [&] {
        statuses.push_back(messaging->appDidReceiveMessage(Dictionary{}).status);
        statuses.push_back(messaging->appDidReceiveMessage(visible).status);
        statuses.push_back(messaging->appDidReceiveMessage(visible).status);
        statuses.push_back(messaging->appDidReceiveMessage(noId).status);
        statuses.push_back(messaging->appDidReceiveMessage(noId).status);
      },
      kMainWait));
  // An empty message gives 0. The repeat of "m-1" still gives 1: de-duplication holds back the
  // analytics event, not the answer to the caller.
  EXPECT_EQ(statuses, (std::vector<int64_t>{0, 1, 1, 1, 1}));
  // Five calls make three events: none for the empty message, one for "m-1" sent twice, and two
  // for the message without an ID.
  EXPECT_EQ(analytics.snapshot(), (std::vector<std::string>{"event:_nf", "event:_nf", "event:_nf"}));
  EXPECT_EQ(analytics.lastParameters["_nf"], (Dictionary{{"_nmid", Value("c-8")}}));
}

TEST_F(VODMessagingFacadeTest, AnalyticsByApplicationState) {
  struct Case {
    const char* name;
    Application::State state;
    Dictionary aps;
    // The recorded calls in the order expected; an empty list means that analytics must hear
    // nothing.
    std::vector<std::string> calls;
  };
  const Dictionary alert{{"alert", Value("x")}};
  // The same alert is one foreground event while active and three calls while inactive: the user
  // property, the campaign and the open event. In the background, or with content-available and no
  // alert, nothing is sent.
  const Case cases[] = {
      {"active", Application::State::kActive, alert, {"event:_nf"}},
      {"inactive", Application::State::kInactive, alert, {"property:_ln=c-1", "event:_cmp", "event:_no"}},
      {"background", Application::State::kBackground, alert, {}},
      {"silent", Application::State::kInactive, Dictionary{{"content-available", Value(1)}}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    RecordingAnalytics analytics;
    analytics.install();
    application_->setApplicationState(c.state);
    // A new ID for each row, since a repeated one would be dropped as a duplicate and leave that
    // row without events.
    Dictionary message{{"dcm.message_id", Value("id-" + std::to_string(++n))},
                       {"aps", Value(c.aps)},
                       {"duzive.c.a.c_id", Value("c-1")},
                       {"duzive.c.a.c_l", Value("Etiqueta")},
                       {"from", Value("/topics/tiendas")},
                       {"duzive.c.a.ts", Value("1500000000")},
                       {"duzive.c.a.tc", Value(1)}};
    EXPECT_TRUE(onMain([&] { VODMessaging::messaging()->appDidReceiveMessage(message); }, kMainWait));
    EXPECT_EQ(analytics.snapshot(), c.calls) << c.name;
    if (!c.calls.empty()) {
      // Cuts off the six characters of "event:", so "event:_no" becomes "_no". Each row that has
      // calls ends with an event, so the last entry can be used.
      const std::string event = c.calls.back().substr(6);
      // The timestamp went in as a string and comes out as an integer; the other values keep their
      // type.
      EXPECT_EQ(analytics.lastParameters[event], (Dictionary{{"_nmid", Value("c-1")},
                                                             {"_nmn", Value("Etiqueta")},
                                                             {"_nt", Value("/topics/tiendas")},
                                                             {"_nmt", Value(int64_t{1500000000})}}))
          << c.name;
      for (const std::string& origin : analytics.origins) EXPECT_EQ(origin, "rcm");
    }
    // True only for the inactive row, the one case that reports a campaign.
    if (c.calls.size() == 3u) {
      EXPECT_EQ(analytics.lastParameters["_cmp"], (Dictionary{{"source", Value("Rivudiza")},
                                                              {"medium", Value("notification")},
                                                              {"campaign", Value("c-1")}}));
    }
  }
}

TEST_F(VODMessagingFacadeTest, LinksReachTheAppOnlyAsHttps) {
  struct Case {
    const char* name;
    // A Value and not a string, so that a link of the wrong type, the number 7, can be tried too.
    Value link;
    bool delivered;
  };
  const Case cases[] = {
      {"https", Value("https://tareas.localhost/tarea/7"), true},
      {"http", Value("http://tareas.localhost/tarea/7"), false},
      {"javascript", Value("javascript:alert(1)"), false},
      {"custom scheme", Value("tareas://abrir"), false},
      {"number", Value(7), false},
      {"empty", Value(""), false},
  };
  // The messages below carry only a link and no message ID, so none is held back as a repeat.
  auto messaging = VODMessaging::messaging();
  for (const Case& c : cases) {
    std::vector<std::string> opened;
    auto delegate = std::make_shared<ApplicationDelegate>();
    // The first implemented callback wins: openURL:options: before the older two.
    delegate->openURLWithOptions = [&](Application&, const std::string& url, const Dictionary& options) {
      EXPECT_TRUE(options.empty());
      opened.push_back("options:" + url);
      return true;
    };
    // Set beside the newer callback to show that it stays silent: an accepted link appears once,
    // with the "options:" prefix, and never also as "handle:".
    delegate->handleOpenURL = [&](Application&, const std::string& url) {
      opened.push_back("handle:" + url);
      return true;
    };
    application_->setDelegate(delegate);
    EXPECT_TRUE(onMain(
        [&] {
          messaging->appDidReceiveMessage(Dictionary{{"dcm.app_link", c.link}});
        },
        kMainWait));
    if (c.delivered) {
      EXPECT_EQ(opened, (std::vector<std::string>{"options:" + c.link.asString()})) << c.name;
    } else {
      // A refused link reaches neither callback.
      EXPECT_TRUE(opened.empty()) << c.name;
    }
  }
  // With only the oldest callback, that one is used; a web activity handler comes before all.
  auto delegate = std::make_shared<ApplicationDelegate>();
  std::vector<std::string> opened;
  delegate->handleOpenURL = [&](Application&, const std::string& url) {
    opened.push_back("handle:" + url);
    return true;
  };
  application_->setDelegate(delegate);
  EXPECT_TRUE(onMain(
      [&] {
        messaging->appDidReceiveMessage(Dictionary{{"dcm.app_link", Value("https://a.localhost/1")}});
      },
      kMainWait));
  // Added to the delegate that is already installed. The older callback stays set, so the second
  // link proves which one is preferred.
  delegate->continueUserActivity = [&](Application&, const std::string& url) {
    opened.push_back("activity:" + url);
    return true;
  };
  EXPECT_TRUE(onMain(
      [&] {
        messaging->appDidReceiveMessage(Dictionary{{"dcm.app_link", Value("https://a.localhost/2")}});
      },
      kMainWait));
  EXPECT_EQ(opened,
            (std::vector<std::string>{"handle:https://a.localhost/1", "activity:https://a.localhost/2"}));
}

TEST_F(VODMessagingFacadeTest, DataMessagesGoToTheDelegateAtOnce) {
  auto messaging = VODMessaging::messaging();
  auto delegate = std::make_shared<RecordingDelegate>();
  messaging->setDelegate(delegate);
  messaging->receiver()->didReceiveMessage(Dictionary{{"k", Value("v")}}, "");
  // Checked without draining the main queue: the delegate has been called before didReceiveMessage
  // returns.
  ASSERT_EQ(delegate->messages.size(), 1u);
  EXPECT_EQ(delegate->messages[0], (Dictionary{{"k", Value("v")}}));
  EXPECT_TRUE(VODMessagingReceiver::nextMessageID().starts_with("dcm-"));
}

TEST_F(VODMessagingFacadeTest, TheReceiverLogsEachUpstreamSendResult) {
  auto receiver = VODMessaging::messaging()->receiver();
  struct Case {
    const char* name;
    // Run inside the loop, once log capture has begun; a call made while the table is built would
    // be missed.
    std::function<void()> call;
    std::vector<std::string> lines; // what the lines carry, in order
  };
  // The first two rows use the same method: with no error it logs 010001, with one 010000.
  const Case cases[] = {
      {"will send",
       [&] { receiver->willSendDataMessageWithID("m-1", std::nullopt); },
       {"I-RCM010001", "Will send upstream message: m-1"}},
      {"failed to send",
       [&] { receiver->willSendDataMessageWithID("m-2", VODMessagingError(4)); },
       {"I-RCM010000", "Fail to send upstream message: m-2 error: "}},
      {"sent",
       [&] { receiver->didSendDataMessageWithID("m-3"); },
       {"I-RCM010002", "Did send upstream message: m-3"}},
      {"deleted on the server",
       [&] { receiver->didDeleteMessagesOnServer(); },
       {"I-RCM010003", "Will send deleted messages notification"}},
  };
  for (const Case& c : cases) {
    testing::CapturedLogs logs;
    c.call();
    std::vector<std::string> lines = logs.lines();
    for (const std::string& text : c.lines) EXPECT_TRUE(anyLineHas(lines, text)) << c.name << ": " << text;
    // Counts lines by the part that the four codes share, so a second line with a different code
    // is caught too. For "m-2", a "will send" line beside the failure would make 2.
    size_t receiverLines = 0;
    for (const std::string& line : lines)
      if (line.find("I-RCM0100") != std::string::npos) ++receiverLines;
    EXPECT_EQ(receiverLines, 1u) << c.name;
  }
  EXPECT_TRUE(onMain([] {}, kMainWait)); // the queued notifications go before the next test
}

// ---- Context-manager messages

TEST_F(VODMessagingFacadeTest, ContextManagerTimes) {
  // The messages' times are local times: the clock stands at 2023-11-14 22:13:20 in the process's
  // own time zone, whichever that is (the zone is not changed here: setenv("TZ") while other threads
  // read the environment is a data race).
  std::tm local{};
  // std::tm counts years from 1900 and months from 0, so 2023 is stored as 123 and November as 10.
  local.tm_year = 2023 - 1900;
  local.tm_mon = 10;
  local.tm_mday = 14;
  local.tm_hour = 22;
  local.tm_min = 13;
  local.tm_sec = 20;
  // A negative value lets mktime work out whether daylight saving applies in the local zone.
  local.tm_isdst = -1;
  const std::time_t start = std::mktime(&local);
  // mktime reports failure as -1, which would otherwise be taken for a moment just before 1970.
  ASSERT_NE(start, static_cast<std::time_t>(-1));
  ScopedFakeClock clock(static_cast<double>(start));
  const auto now = std::chrono::system_clock::from_time_t(start);
  struct Case {
    const char* name;
    Dictionary times;
    // Empty when nothing may be scheduled. Such a row must name a log code; a row with a date
    // leaves it null, as it is not read there.
    std::optional<std::chrono::system_clock::time_point> fireDate;
    const char* logCode;
  };
  // A start still ahead is the fire date itself: 23:13:20 against a clock at 22:13:20 is one hour.
  // A start that has passed needs an end that has not, and then fires ten seconds from now. With
  // no end, or an end at 21:00, nothing is scheduled. The years 2263 and 1600 lie outside what a
  // 64-bit count of nanoseconds from 1970 can hold, which ends in 2262 and begins in 1677.
  const Case cases[] = {
      {"one hour ahead",
       {{"duzive.c.cm.lt_start", Value("2023-11-14 23:13:20")}},
       now + std::chrono::hours(1),
       nullptr},
      {"passed start, future end",
       {{"duzive.c.cm.lt_start", Value("2023-11-14 20:00:00")},
        {"duzive.c.cm.lt_end", Value("2023-11-15 00:00:00")}},
       now + std::chrono::seconds(10),
       nullptr},
      {"passed start, unparsable end",
       {{"duzive.c.cm.lt_start", Value("2023-11-14 20:00:00")}, {"duzive.c.cm.lt_end", Value("pronto")}},
       now + std::chrono::seconds(10),
       nullptr},
      {"passed start, no end",
       {{"duzive.c.cm.lt_start", Value("2023-11-14 20:00:00")}},
       std::nullopt,
       "I-RCM006003"},
      {"passed start and end",
       {{"duzive.c.cm.lt_start", Value("2023-11-14 20:00:00")},
        {"duzive.c.cm.lt_end", Value("2023-11-14 21:00:00")}},
       std::nullopt,
       "I-RCM006005"},
      {"bad start", {{"duzive.c.cm.lt_start", Value("14/11/2023")}}, std::nullopt, "I-RCM006002"},
      // Times the clock cannot hold are as malformed as any other: a start is refused, an end
      // counts as not passed.
      {"start after the clock's range",
       {{"duzive.c.cm.lt_start", Value("2263-01-01 00:00:00")}},
       std::nullopt,
       "I-RCM006002"},
      {"start before the clock's range",
       {{"duzive.c.cm.lt_start", Value("1600-01-01 00:00:00")}},
       std::nullopt,
       "I-RCM006002"},
      {"passed start, end after the clock's range",
       {{"duzive.c.cm.lt_start", Value("2023-11-14 20:00:00")},
        {"duzive.c.cm.lt_end", Value("9999-12-31 23:59:59")}},
       now + std::chrono::seconds(10),
       nullptr},
  };
  for (const Case& c : cases) {
    // A new shared application for each row, so that the scheduled list holds this row's
    // notifications only.
    auto application = std::make_shared<Application>(NotificationCenter::defaultCenter());
    Application::setSharedForTesting(application);
    Dictionary message = c.times;
    message.set("dcm.notification.body", Value("Revisar pasillo 4"));
    message.set("dcm.notification.title", Value("Tarea"));
    // Given as text; the scheduled notification must carry the number 3.
    message.set("dcm.notification.badge", Value("3"));
    message.set("dcm.notification.content-available", Value(1));
    // Stands for the app's own data, which has to survive the removal of the messaging keys below.
    message.set("tarea", Value("7"));
    testing::CapturedLogs logs;
    VODMessagingContextManagerService::handleContextManagerMessage(message);
    std::vector<LocalNotification> scheduled = application->scheduledLocalNotifications();
    if (c.fireDate) {
      // ASSERT, not EXPECT, because the lines below index the first element.
      ASSERT_EQ(scheduled.size(), 1u) << c.name;
      EXPECT_EQ(scheduled[0].fireDate, *c.fireDate) << c.name;
      EXPECT_EQ(scheduled[0].alertBody, "Revisar pasillo 4");
      EXPECT_EQ(scheduled[0].alertTitle, "Tarea");
      EXPECT_EQ(scheduled[0].applicationIconBadgeNumber, 3);
      // No context-manager key and no content-available flag in what the app gets back.
      for (const auto& [key, value] : scheduled[0].userInfo) {
        EXPECT_FALSE(key.starts_with("duzive.c.cm.")) << key;
        EXPECT_NE(key, "dcm.notification.content-available");
      }
      EXPECT_TRUE(scheduled[0].userInfo.contains("tarea"));
    } else {
      EXPECT_TRUE(scheduled.empty()) << c.name;
      EXPECT_TRUE(anyLineHas(logs.lines(), c.logCode)) << c.name;
    }
  }
  // Puts the fixture's application back in place of the last row's.
  Application::setSharedForTesting(application_);
}

// ---- Class services

TEST(VODMessagingClassTest, NormalizeTopic) {
  struct Case {
    const char* topic;
    // Empty when the topic is refused.
    std::optional<std::string> normalized;
  };
  // A bare name gets the prefix, and one that has it is left alone. What follows the prefix must
  // not be empty or hold a space or a further slash, so "/topics/a/b" fails on "a/b". "%20" is
  // kept as written, not decoded.
  const Case cases[] = {
      {"ofertas", "/topics/ofertas"},
      {"/topics/ofertas", "/topics/ofertas"},
      {"a-b_c.d~e%20", "/topics/a-b_c.d~e%20"},
      {"con espacio", std::nullopt},
      {"/topics/", std::nullopt},
      {"", std::nullopt},
      {"/topics/a/b", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(VODMessaging::normalizeTopic(c.topic), c.normalized) << c.topic;
}

TEST(VODMessagingClassTest, UpstreamMessageDictionary) {
  Dictionary upstream =
      VODMessaging::createVODMessagingMessageWithMessage(Dictionary{{"a", Value("1")}}, "dest", "", 60, 0);
  // Nothing is left out for being empty or zero: the blank message ID and the delay of 0 are both
  // present. The numbers are 64-bit values, and the payload sits nested under its own key.
  EXPECT_EQ(upstream, (Dictionary{{"duzive.to", Value("dest")},
                                  {"duzive.msg_id", Value("")},
                                  {"duzive.ttl", Value(int64_t{60})},
                                  {"duzive.delay", Value(int64_t{0})},
                                  {"duzive.data", Value(Dictionary{{"a", Value("1")}})}}));
}

TEST(VODMessagingClassTest, VersionAndLocale) {
  EXPECT_EQ(VODMessagingSDKVersion(), "rcm-2.0.3");
  std::vector<std::string> locales = VODMessagingLocales();
  EXPECT_NE(std::find(locales.begin(), locales.end(), "ms_MY"), locales.end());
  EXPECT_NE(std::find(locales.begin(), locales.end(), "mt_MT"), locales.end());
  // Pins the size of the table, so adding or removing a locale means changing this number.
  EXPECT_EQ(VODMessagingLocalesMap().size(), 47u);
  struct Case {
    const char* language;
    const char* lang;
    const char* locale;
  };
  // LANGUAGE is read as a colon-separated list and comes before LANG: "xx:de_AT" passes over the
  // unknown "xx". From LANG the encoding is cut off, "fr_SN" falls back to "fr", and "C" ends in
  // the default "en".
  const Case cases[] = {
      {"", "es_MX.UTF-8", "es_MX"}, {"es-MX", "", "es-MX"},    {"pt_BR:pt", "C", "pt_BR"}, {"", "C", "en"},
      {"xx:de_AT", "", "de_AT"},    {"", "fr_SN.UTF-8", "fr"},
  };
  for (const Case& c : cases) {
    // Both variables are set in every row, so the locale of the machine running the test plays no
    // part. Each row gets its own answer, which shows that the locale is worked out anew on every
    // call.
    testing::ScopedEnvironment language("LANGUAGE", c.language);
    testing::ScopedEnvironment lang("LANG", c.lang);
    EXPECT_EQ(VODMessagingCurrentLocale(), c.locale) << c.language << " / " << c.lang;
  }
}

} // namespace
} // namespace vod
