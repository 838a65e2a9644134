/*
 * Drives the app registry through its public calls and checks what each leaves behind: registered
 * apps, notifications in order, counts of log codes, and the name and reason of raised exceptions.
 * The fixture records the notifications, and registerAnalytics adds the start hook to the same
 * event list, so one list shows the order of both. Log and event counts run over a whole test, so
 * a later count includes what earlier steps caused. The app ID tests need no registered app and
 * run without the fixture.
 */
#include "core/VODApp.h"

#include "core/VODConfiguration.h"
#include "core/ZEDUrazodivuConfiguration.h"
#include "tests/core/VODAppTestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace vod {
namespace {

using testing::expectException;
using testing::kTestAppID;
using testing::kTestBundleID;

const char* const kMissingPlistReason =
    "`[VODApp configure];` (`RivudizaApp.configure()` in Swift) could not find a valid "
    "DuziveService-Info.plist in "
    "your project. Please download one from https://console.duzive.localhost/.";
// The same reason is expected for a bad ID from the plist and for one from options built in code;
// only the plist route also posts a diagnostics notification.
const char* const kConfigurationFailsReason =
    "Configuration fails. It may be caused by an invalid DUZIVE_APP_ID in DuziveService-Info.plist or set in "
    "the "
    "customized options.";
const char* const kEditingLockedReason =
    "Attempted to modify options after it's set on VODApp. Please modify all properties before initializing "
    "VODApp.";

class VODAppTest : public testing::VODAppFixture {
 protected:
  // Registers an analytics component whose start hook records an event and keeps its arguments.
  void registerAnalytics() {
    VODComponent analytics;
    // The hook captures the fixture, so it may only run while the test object lives. It keeps the
    // last arguments it was given, and a second start overwrites them.
    analytics.startWithConfiguration = [this](const std::shared_ptr<ZEDUrazodivuConfiguration>& configuration,
                                              const std::shared_ptr<const VODOptions>& options) {
      analyticsConfiguration_ = configuration;
      analyticsOptions_ = options;
      record("analytics-start");
    };
    VODComponentRegistry::registerComponent(kVODComponentAnalytics, std::move(analytics));
  }
  size_t analyticsStarts() { return eventsNamed("analytics-start").size(); }

  // Builds options in code, without the plist. Tests rely on "key" as the API key, on the database
  // URL given here, and on the client ID and deep link scheme being unset; only the app ID varies,
  // so a bad one is the sole cause of a refusal.
  static std::shared_ptr<VODOptions> codeOptions(std::string appID = kTestAppID) {
    return VODOptions::initWithDuziveAppID(appID, std::string(kTestBundleID), std::string("123456789012"),
                                           std::string("key"), std::nullopt, std::nullopt, std::nullopt,
                                           std::string("https://db.localhost"), std::nullopt, std::nullopt);
  }

  std::shared_ptr<ZEDUrazodivuConfiguration> analyticsConfiguration_;
  std::shared_ptr<const VODOptions> analyticsOptions_;
};

TEST_F(VODAppTest, ConfigureStartsAnalyticsThenPostsDiagnosticsThenReady) {
  registerAnalytics();
  VODLoggerSetLevel(7);
  VODLoggerFlushForTesting(); // the level change is queued
  VODApp::configure();

  // The whole list is compared, which fixes the order and also shows that nothing else was
  // recorded.
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"analytics-start", kVODAppDiagnosticsNotification,
                                                    kVODAppReadyToConfigureSDKNotification}));
  // This stops the test on a mismatch, since the elements are indexed below.
  auto all = events();
  ASSERT_EQ(all.size(), 3u);

  const auto& diagnostics = all[1];
  EXPECT_EQ(diagnostics.sender, nullptr);
  // Comparing the whole dictionary also proves that a successful configuration carries no "Error"
  // entry.
  EXPECT_EQ(diagnostics.userInfo,
            (Dictionary{{"ConfigType", Value(1)}, {"VODApp", Value("__VODAPP_DEFAULT")}}));
  // The stored kind is checked besides the value: this entry must be an integer, and the
  // default-app flag further down a bool.
  EXPECT_TRUE(testing::at(diagnostics.userInfo, "ConfigType").isInteger());

  const auto& ready = all[2];
  EXPECT_EQ(ready.sender, VODApp::classObject());
  EXPECT_EQ(ready.userInfo, (Dictionary{{"VODAppNameKey", Value("__VODAPP_DEFAULT")},
                                        {"VODAppIsDefaultAppKey", Value(true)},
                                        {"VODDuziveAppIDKey", Value(kTestAppID)}}));
  EXPECT_TRUE(testing::at(ready.userInfo, "VODAppIsDefaultAppKey").isBool());

  auto app = VODApp::defaultApp();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->name(), "__VODAPP_DEFAULT");
  EXPECT_TRUE(app->alreadySentConfigureNotification());
  EXPECT_TRUE(VODApp::isDefaultAppConfigured());
  EXPECT_EQ(VODApp::appNamed("__VODAPP_DEFAULT"), app);

  // The hook got the shared analytics configuration and the app's own locked options.
  EXPECT_EQ(analyticsConfiguration_, VODConfiguration::sharedInstance()->analyticsConfiguration());
  EXPECT_EQ(analyticsConfiguration_, ZEDUrazodivuConfiguration::sharedInstance());
  ASSERT_NE(analyticsOptions_, nullptr);
  EXPECT_TRUE(analyticsOptions_->isEditingLocked());
  EXPECT_EQ(analyticsOptions_->duziveAppID(), kTestAppID);
  EXPECT_TRUE(analyticsOptions_->usingOptionsFromDefaultPlist());

  EXPECT_EQ(countLogCode("I-COR000001"), 1u);
  EXPECT_EQ(countLogCode("I-COR000022"), 0u);
}

TEST_F(VODAppTest, AnalyticsStartsForTheDefaultAppOnly) {
  registerAnalytics();
  // A named app comes first while no default app exists, so a hook that ran for whichever app was
  // first would show up as a start here.
  VODApp::configureWithName("secondary", codeOptions());
  EXPECT_EQ(analyticsStarts(), 0u);
  VODApp::configure();
  VODApp::configureWithName("third_app-2", codeOptions());
  EXPECT_EQ(analyticsStarts(), 1u);

  auto ready = eventsNamed(kVODAppReadyToConfigureSDKNotification);
  // Notifications arrive in the order of configuration, so index 0 is "secondary", 1 the default
  // app and 2 "third_app-2". The hook ran once among the three.
  ASSERT_EQ(ready.size(), 3u);
  EXPECT_EQ(testing::at(ready[0].userInfo, "VODAppNameKey"), Value("secondary"));
  EXPECT_EQ(testing::at(ready[0].userInfo, "VODAppIsDefaultAppKey"), Value(false));
  EXPECT_EQ(testing::at(ready[1].userInfo, "VODAppIsDefaultAppKey"), Value(true));
  EXPECT_EQ(testing::at(ready[2].userInfo, "VODAppNameKey"), Value("third_app-2"));
  EXPECT_EQ(VODApp::allApps().size(), 3u);
}

TEST_F(VODAppTest, MissingAnalyticsIsLoggedAndAComponentWithoutHookIsLeftAlone) {
  VODApp::configure();
  EXPECT_EQ(countLogCode("I-COR000022"), 1u);
  EXPECT_NE(VODApp::defaultApp(), nullptr);

  // The default app refuses a second plain configure, so the registry is emptied before the next
  // case.
  VODApp::resetApps();
  VODComponentRegistry::registerComponent(kVODComponentAnalytics, VODComponent{});
  VODApp::configure();
  // The count is still the 1 from the first configure: a component that is registered but has no
  // start hook adds no line.
  EXPECT_EQ(countLogCode("I-COR000022"), 1u);
  EXPECT_NE(VODApp::defaultApp(), nullptr);
}

TEST_F(VODAppTest, MissingPlistPostsTheMissingOptionsErrorAndRaises) {
  registerAnalytics();
  removeServiceInfo();
  Exception e = expectException([] { VODApp::configure(); });
  EXPECT_EQ(e.name(), "com.rivudiza.core");
  EXPECT_EQ(e.reason(), kMissingPlistReason);

  auto all = events();
  // The diagnostics notification is the only event, so neither the analytics start nor the ready
  // notification took place.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, kVODAppDiagnosticsNotification);
  // The type is the same 1 as on success; what marks the failure is the "Error" entry.
  EXPECT_EQ(testing::at(all[0].userInfo, "ConfigType"), Value(1));
  OptionalError error = VODAppErrorFromValue(testing::at(all[0].userInfo, "Error"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "com.rivudiza.core");
  EXPECT_EQ(error->code, -100);
  EXPECT_EQ(error->localizedDescription(),
            "Unable to parse DuziveService-Info.plist in order to configure services.");
  EXPECT_EQ(testing::at(error->userInfo, "NSLocalizedRecoverySuggestion"),
            Value("Check formatting and location of DuziveService-Info.plist."));
  EXPECT_EQ(*error, VODApp::errorForMissingOptions());

  EXPECT_FALSE(VODApp::isDefaultAppConfigured());
  EXPECT_EQ(analyticsStarts(), 0u);
  EXPECT_EQ(countLogCode("I-COR000012"), 1u);

  // The form without the ready notification raises a different reason, but it still posts
  // diagnostics, which brings the count to 2.
  Exception quiet = expectException([] { VODApp::configureWithoutSendingNotification(); });
  EXPECT_EQ(quiet.name(), "com.rivudiza.core");
  EXPECT_EQ(quiet.reason(), "Please check there is a valid DuziveService-Info.plist in the project.");
  EXPECT_EQ(eventsNamed(kVODAppDiagnosticsNotification).size(), 2u);
}

TEST_F(VODAppTest, InvalidAppIDFromThePlistRaisesAndLeavesNoDefaultApp) {
  registerAnalytics();
  Dictionary info = testing::defaultServiceInfo();
  // Only the platform part is wrong: "android" stands where an ID beginning with "1:" needs "ios".
  info.set("DUZIVE_APP_ID", Value("1:123456789012:android:0a1b2c"));
  writeServiceInfo(info);

  Exception e = expectException([] { VODApp::configure(); });
  EXPECT_EQ(e.name(), "com.rivudiza.core");
  EXPECT_EQ(e.reason(), kConfigurationFailsReason);

  auto all = events();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, kVODAppDiagnosticsNotification);
  OptionalError error = VODAppErrorFromValue(testing::at(all[0].userInfo, "Error"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, -101);
  EXPECT_EQ(error->localizedDescription(), "Unable to validate Duzive App ID");

  EXPECT_FALSE(VODApp::isDefaultAppConfigured());
  EXPECT_EQ(VODApp::defaultApp(), nullptr);
  // The app must not stay registered under its name either, otherwise a refused app could still be
  // found through allApps or appNamed.
  EXPECT_TRUE(VODApp::allApps().empty());
  EXPECT_EQ(analyticsStarts(), 0u);
  EXPECT_EQ(countLogCode("I-COR000009"), 1u);

  // With the file mended, configuring works and sends the ready notification.
  writeServiceInfo(testing::defaultServiceInfo());
  // This succeeds only if the refused attempt left nothing that blocks a retry. The ready count of
  // 1 covers the whole test, so the failed attempt sent none.
  VODApp::configure();
  EXPECT_NE(VODApp::defaultApp(), nullptr);
  EXPECT_EQ(eventsNamed(kVODAppReadyToConfigureSDKNotification).size(), 1u);
}

TEST_F(VODAppTest, InvalidAppIDInCodeOptionsRaisesWithoutDiagnostics) {
  auto bad = codeOptions("not-an-id");
  Exception e = expectException([&] { VODApp::configureWithOptions(bad); });
  EXPECT_EQ(e.reason(), kConfigurationFailsReason);
  EXPECT_TRUE(eventsNamed(kVODAppDiagnosticsNotification).empty());
  EXPECT_FALSE(VODApp::isDefaultAppConfigured());

  // A named app goes through the same ID check as the default app and is likewise not registered
  // when it fails.
  Exception named = expectException([&] { VODApp::configureWithName("named", bad); });
  EXPECT_EQ(named.reason(), kConfigurationFailsReason);
  EXPECT_TRUE(VODApp::allApps().empty());
}

TEST_F(VODAppTest, AFailedReconfigurationKeepsThePreviousDefaultApp) {
  // The quiet form leaves the default app open to a further configuration, so the attempt below
  // gets as far as its bad ID instead of being refused as a repeat.
  VODApp::configureWithoutSendingNotification();
  auto first = VODApp::defaultApp();
  ASSERT_NE(first, nullptr);
  EXPECT_THROW(VODApp::configureWithOptions(codeOptions("bad")), Exception);
  // The same object must still be registered, which means that the new options have to be accepted
  // before the old app is replaced.
  EXPECT_EQ(VODApp::defaultApp(), first);
  EXPECT_EQ(VODApp::appNamed("__VODAPP_DEFAULT"), first);
  EXPECT_TRUE(eventsNamed(kVODAppReadyToConfigureSDKNotification).empty());
}

TEST_F(VODAppTest, ConfiguringTheDefaultAppTwice) {
  registerAnalytics();
  VODApp::configure();
  Exception e = expectException([] { VODApp::configure(); });
  EXPECT_EQ(e.name(), "com.rivudiza.core");
  EXPECT_EQ(e.reason(), "Default app has already been configured.");
  // Both counts stay at 1, so the refusal comes before the analytics hook and before the ready
  // notification.
  EXPECT_EQ(eventsNamed(kVODAppReadyToConfigureSDKNotification).size(), 1u);
  EXPECT_EQ(analyticsStarts(), 1u);
}

TEST_F(VODAppTest, ConfigureWithoutNotificationThenConfigureSendsOneReadyNotification) {
  registerAnalytics();
  VODApp::configureWithoutSendingNotification();
  EXPECT_TRUE(eventsNamed(kVODAppReadyToConfigureSDKNotification).empty());
  // This flag is what differs after the quiet form: the app exists, but its ready notification is
  // still owed, and configure may run once more to send it.
  EXPECT_FALSE(VODApp::defaultApp()->alreadySentConfigureNotification());

  VODApp::configure();
  auto ready = eventsNamed(kVODAppReadyToConfigureSDKNotification);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(testing::at(ready[0].userInfo, "VODAppIsDefaultAppKey"), Value(true));
  // Analytics starts once per configuration of the default app.
  EXPECT_EQ(analyticsStarts(), 2u);

  // Once the ready notification has been sent, both forms refuse, and the count stays at 1.
  EXPECT_THROW(VODApp::configure(), Exception);
  EXPECT_THROW(VODApp::configureWithoutSendingNotification(), Exception);
  EXPECT_EQ(eventsNamed(kVODAppReadyToConfigureSDKNotification).size(), 1u);
}

TEST_F(VODAppTest, ConfigureWithOptionsRefusesNull) {
  Exception e = expectException([] { VODApp::configureWithOptions(nullptr); });
  EXPECT_EQ(e.name(), "com.rivudiza.core");
  EXPECT_EQ(e.reason(), "Options is nil. Please pass a valid options.");
}

// One row of the name table. With nullOptions set, a null pointer is passed instead of valid
// options, so the name itself is not the cause of the refusal.
struct NameCase {
  std::string name;
  bool nullOptions;
  std::string reason; // empty: the name is accepted
};

TEST_F(VODAppTest, AppNamesAreCheckedInOrder) {
  // The rows share one registry and run from top to bottom. "Letters_and-09" is accepted first and
  // refused as a duplicate in the next row, so those two must keep their order. The row with bytes
  // C3 A9 is an accented letter in UTF-8 and shows that only ASCII letters pass.
  const NameCase cases[] = {
      {"ok", true, "Neither name nor options can be nil."},
      {"", false, "Name cannot be empty."},
      {"__VODAPP_DEFAULT", false, "Name cannot be __VODAPP_DEFAULT."},
      {"with space", false, "App name should only contain Letters, Numbers, Underscores, and Dashes."},
      {"with.dot", false, "App name should only contain Letters, Numbers, Underscores, and Dashes."},
      {"caf\xC3\xA9", false, "App name should only contain Letters, Numbers, Underscores, and Dashes."},
      {"slash/name", false, "App name should only contain Letters, Numbers, Underscores, and Dashes."},
      {"Letters_and-09", false, ""},
      {"Letters_and-09", false, "App named Letters_and-09 has already been configured."},
  };
  for (const auto& c : cases) {
    auto options = c.nullOptions ? nullptr : codeOptions();
    if (c.reason.empty()) {
      EXPECT_NO_THROW(VODApp::configureWithName(c.name, options)) << c.name;
      EXPECT_NE(VODApp::appNamed(c.name), nullptr);
      continue;
    }
    try {
      VODApp::configureWithName(c.name, options);
      // Reached only when no exception was raised; without it a wrongly accepted name would pass
      // unnoticed.
      ADD_FAILURE() << "accepted " << c.name;
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), "com.rivudiza.core") << c.name;
      EXPECT_EQ(e.reason(), c.reason) << c.name;
    }
  }
  // Of all the rows only "Letters_and-09" registers an app, and refused names leave nothing
  // behind.
  EXPECT_EQ(VODApp::allApps().size(), 1u);
}

struct AppIDCase {
  std::string appID;
  bool valid;
};

TEST(VODAppIDTest, ValidatesAppIDs) {
  // An ID needs leading digits and a colon. After "1:" the rest must be digits, "ios" and
  // lower-case hex with nothing following: "1:1:ios:f" is the shortest form here, while "abg", a
  // fifth part or a trailing newline is refused. "2:anything at all" passes because its prefix is
  // not "1:", whereas "a1:" and ":123" have no leading number.
  const AppIDCase cases[] = {
      {"1:123456789012:ios:0a1b2c3d4e5f6789", true},
      {"1:1:ios:f", true},
      {"1:123456789012:android:0a1b2c3d4e5f6789", false},
      {"1:123456789012:ios:0A1B2C3D4E5F6789", false},
      {"", false},
      {"2:anything at all", true},
      {"12:x", true},
      {"01:123:ios:abc", true}, // a prefix other than "1:" is not checked further
      {"ios:1:123:abc", false},
      {"a1:123:ios:abc", false},
      {":123:ios:abc", false},
      {"1", false},
      {"1:", false},
      {"1:123:ios:", false},
      {"1::ios:abc", false},
      {"1:123:ios:abc:def", false},
      {"1:123:ios:abg", false},
      {"1:12a:ios:abc", false},
      {"1:123:ios:abc\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VODApp::validateAppID(c.appID), c.valid) << "'" << c.appID << "'";
  }
}

TEST(VODAppIDTest, FormatAndFingerprintChecks) {
  EXPECT_TRUE(VODApp::validateAppIDFormat("1:123:ios:abc", "1:"));
  // The prefix has to include its colon: "1" is refused even though the ID begins with it.
  EXPECT_FALSE(VODApp::validateAppIDFormat("1:123:ios:abc", "1"));
  EXPECT_FALSE(VODApp::validateAppIDFormat("1:123:ios:abc", "2:"));
  EXPECT_FALSE(VODApp::validateAppIDFormat("", "1:"));
  EXPECT_TRUE(VODApp::validateAppIDFingerprint("1:123:ios:abc", "1:"));
  // The fingerprint check alone takes upper-case hex and a tail that is not hex: in "ABCxyz" the
  // run "ABC" suffices. The full validation above refuses upper-case hex.
  EXPECT_TRUE(VODApp::validateAppIDFingerprint("1:123:ios:ABCxyz", "1:")); // a leading run of hex is enough
  EXPECT_FALSE(VODApp::validateAppIDFingerprint("1:123:ios:xyz", "1:"));
  EXPECT_FALSE(VODApp::validateAppIDFingerprint("1:123:ios", "1:"));
  // The ID begins with the given prefix and ends in hex, yet it is refused, so a matching prefix
  // alone is not enough.
  EXPECT_FALSE(VODApp::validateAppIDFingerprint("3:123:ios:abc", "3:"));
}

TEST_F(VODAppTest, TheAppKeepsALockedDeepCopyOfItsOptions) {
  auto mine = codeOptions();
  // Both objects are changed later: a write through either one would reach the app if it had kept
  // the caller's object or a copy sharing its table.
  auto sharingCopy = mine->copy(); // shares mine's table
  VODApp::configureWithOptions(mine);
  auto app = VODApp::defaultApp();

  // Changes through the caller's objects do not reach the app.
  mine->setAPIKey(std::string("changed"));
  sharingCopy->setDatabaseURL(std::string("https://elsewhere.localhost"));
  mine->setDeepLinkURLScheme(std::string("scheme"));
  EXPECT_EQ(app->options()->APIKey(), "key");
  EXPECT_EQ(app->options()->databaseURL(), "https://db.localhost");
  EXPECT_EQ(app->options()->deepLinkURLScheme(), std::nullopt);
  // The lock belongs to the app's copy; the caller's object stays editable.
  EXPECT_FALSE(mine->isEditingLocked());

  // Every call gives a new, locked copy.
  auto a = app->options();
  auto b = app->options();
  // Two shared pointers compare by address, so this asks for distinct objects, not for different
  // contents.
  EXPECT_NE(a, b);
  EXPECT_TRUE(a->isEditingLocked());
  Exception e = expectException([&] { a->setAPIKey(std::string("x")); });
  EXPECT_EQ(e.name(), "com.rivudiza.core");
  EXPECT_EQ(e.reason(), kEditingLockedReason);
  EXPECT_THROW(a->setDeepLinkURLScheme(std::string("x")), Exception);
  EXPECT_THROW(a->setOptionsDictionary({}), Exception);

  // Even an unlocked copy cannot reach the app's table.
  a->setEditingLocked(false);
  a->setAPIKey(std::string("unlocked"));
  auto c = a->copy();
  c->setClientID(std::string("client"));
  EXPECT_EQ(app->options()->APIKey(), "key");
  EXPECT_EQ(app->options()->clientID(), std::nullopt);
  EXPECT_FALSE(app->options()->usingOptionsFromDefaultPlist());
}

TEST_F(VODAppTest, DefaultOptionsChangedAfterConfigureDoNotReachTheApp) {
  VODApp::configure();
  // The shared default options are cleared of their key only after configure, so the app must
  // already hold its own copy of the plist values.
  VODOptions::defaultOptions()->setAPIKey(std::nullopt);
  EXPECT_EQ(VODApp::defaultApp()->options()->APIKey(), "test-api-key");
}

TEST_F(VODAppTest, TokenAndUserIDCallbacks) {
  VODApp::configure();
  auto app = VODApp::defaultApp();

  // The expectations sit inside the callback and would be skipped silently if it never ran; the
  // flag rules that out.
  bool called = false;
  app->getTokenForcingRefresh(true, [&](std::optional<std::string> token, OptionalError error) {
    called = true;
    EXPECT_EQ(token, std::nullopt);
    EXPECT_EQ(error, std::nullopt);
  });
  EXPECT_TRUE(called); // synchronously, without an implementation

  EXPECT_EQ(app->getUID(), std::nullopt);
  // The count is 1 after one request without an implementation. It is still 1 at the end, so a
  // request answered by the installed block logs nothing.
  EXPECT_EQ(countLogCode("I-COR000025"), 1u);

  std::vector<bool> forced;
  app->setGetTokenImplementation([&](bool force, VODApp::TokenCallback callback) {
    forced.push_back(force);
    // The token carries the flag it was asked with, so false gives "token-0" and true gives
    // "token-1"; the collected list then proves both the forwarding and the order of the calls.
    callback(std::string("token-") + (force ? "1" : "0"), std::nullopt);
  });
  app->setGetUIDImplementation([] { return std::optional<std::string>("uid-7"); });

  std::vector<std::string> tokens;
  auto collect = [&](std::optional<std::string> token, OptionalError) {
    tokens.push_back(token.value_or("none"));
  };
  app->getTokenForcingRefresh(false, collect);
  app->getTokenForcingRefresh(true, collect);
  EXPECT_EQ(forced, (std::vector<bool>{false, true}));
  EXPECT_EQ(tokens, (std::vector<std::string>{"token-0", "token-1"}));
  EXPECT_EQ(app->getUID(), "uid-7");
  EXPECT_EQ(countLogCode("I-COR000025"), 1u);
}

TEST_F(VODAppTest, DeletingTheDefaultApp) {
  VODApp::configure();
  // This pointer keeps the object alive after it leaves the registry, which the second deleteApp
  // below needs.
  auto app = VODApp::defaultApp();
  std::vector<bool> results;
  app->deleteApp([&](bool ok) { results.push_back(ok); });
  // The lookup itself logs I-COR000003 when there is no default app, and the count on the next
  // line depends on this call. isDefaultAppConfigured is asked after that count.
  EXPECT_EQ(VODApp::defaultApp(), nullptr);
  EXPECT_EQ(countLogCode("I-COR000003"), 1u);
  EXPECT_FALSE(VODApp::isDefaultAppConfigured());

  auto deletes = eventsNamed(kVODAppDeleteNotification);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].sender, VODApp::classObject());
  EXPECT_EQ(deletes[0].userInfo, (Dictionary{{"VODAppNameKey", Value("__VODAPP_DEFAULT")}}));

  app->deleteApp([&](bool ok) { results.push_back(ok); });
  // The first deletion reports true and the second false; the repeat logs its own code and posts
  // no further delete notification.
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
  EXPECT_EQ(countLogCode("I-COR000007"), 1u);
  EXPECT_EQ(eventsNamed(kVODAppDeleteNotification).size(), 1u);

  // A deleted name can be configured again; the new app inherits no flags.
  VODApp::configure();
  // One notification comes from the first configure and one from this one, because the flags
  // belong to the app object and the new object starts with its own.
  EXPECT_EQ(eventsNamed(kVODAppReadyToConfigureSDKNotification).size(), 2u);
  EXPECT_FALSE(VODApp::defaultApp()->alreadySentDeleteNotification());
}

TEST_F(VODAppTest, LookupsOfAbsentApps) {
  // Asking for the list is a lookup that logs too: an empty registry gives I-COR000005, counted on
  // the next line.
  EXPECT_TRUE(VODApp::allApps().empty());
  EXPECT_EQ(countLogCode("I-COR000005"), 1u);
  EXPECT_EQ(VODApp::appNamed("nobody"), nullptr);
  EXPECT_EQ(countLogCode("I-COR000004"), 1u);
  auto lines = logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[Rivudiza/Core][I-COR000004] App with name nobody does not exist."),
            lines.end());
  EXPECT_EQ(VODApp::defaultApp(), nullptr);
  lines = logLines();
  // Taking the last line relies on defaultApp being the latest call that logged; a logging lookup
  // placed between the two would break this.
  EXPECT_EQ(
      lines.back(),
      "[Rivudiza/Core][I-COR000003] The default Rivudiza app has not yet been configured. Add `[VODApp "
      "configure];` (`RivudizaApp.configure()` in Swift) to your application initialization. Read more: "
      "https://docs.duzive.localhost/ios/setup.");
}

TEST_F(VODAppTest, AllAppsIsASnapshot) {
  VODApp::configure();
  auto snapshot = VODApp::allApps();
  VODApp::configureWithName("later", codeOptions());
  // The list was taken before "later" was added and must stay at one app, so callers may walk it
  // while apps come and go.
  EXPECT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(VODApp::allApps().size(), 2u);
}

TEST_F(VODAppTest, BundleIDMismatchIsLoggedAndConfigurationGoesOn) {
  Dictionary info = testing::defaultServiceInfo();
  info.set("BUNDLE_ID", Value("org.vod.other"));
  writeServiceInfo(info);
  VODApp::configure();
  EXPECT_NE(VODApp::defaultApp(), nullptr);
  EXPECT_EQ(countLogCode("I-COR000008"), 1u);
  // The actual ID comes from the running bundle and the expected one from the plist. They differ
  // here, which costs a log line but does not stop the configuration.
  EXPECT_EQ(VODApp::actualBundleID(), kTestBundleID);
  EXPECT_EQ(VODApp::defaultApp()->expectedBundleID(), "org.vod.other");
}

TEST_F(VODAppTest, ObserversMayLookUpTheAppWhileItIsConfigured) {
  std::shared_ptr<VODApp> fromReady;
  std::shared_ptr<VODApp> fromDiagnostics;
  // The ready notification is sent by the class object and can be filtered on it; the diagnostics
  // notification has no sender, so its observer passes null.
  auto ready = NotificationCenter::defaultCenter().addObserver(
      kVODAppReadyToConfigureSDKNotification, VODApp::classObject(), nullptr, [&](const Notification& n) {
        fromReady = VODApp::appNamed(testing::at(n.userInfo, "VODAppNameKey").asString());
      });
  auto diagnostics = NotificationCenter::defaultCenter().addObserver(
      kVODAppDiagnosticsNotification, nullptr, nullptr, [&](const Notification& n) {
        fromDiagnostics = VODApp::appNamed(testing::at(n.userInfo, "VODApp").asString());
      });
  VODApp::configure();
  // The observers hold references to local variables, so they are removed before those go out of
  // scope.
  NotificationCenter::defaultCenter().removeObserver(ready);
  NotificationCenter::defaultCenter().removeObserver(diagnostics);
  // Both lookups found the final app, so it must be registered before either notification is
  // posted, and posting must leave lookups from an observer free to proceed.
  EXPECT_EQ(fromReady, VODApp::defaultApp());
  EXPECT_EQ(fromDiagnostics, VODApp::defaultApp());
}

TEST_F(VODAppTest, SendLogsPostsAnSDKDiagnostics) {
  VODApp::configure();
  auto app = VODApp::defaultApp();
  Error failure = VODApp::errorForSubspecConfigurationFailureWithDomain("com.rivudiza.cloudmessaging", -113,
                                                                        "Messaging", "No sender id.");
  EXPECT_EQ(failure.domain, "com.rivudiza.cloudmessaging");
  EXPECT_EQ(failure.code, -113);
  EXPECT_EQ(failure.localizedDescription(), "Configuration failed for service Messaging.");
  EXPECT_EQ(testing::at(failure.userInfo, "NSLocalizedFailureReason"), Value("No sender id."));

  app->sendLogsWithServiceName("Messaging", "1.2.3", failure);
  app->sendLogsWithServiceName("Messaging", "1.2.3", std::nullopt);
  auto diagnostics = eventsNamed(kVODAppDiagnosticsNotification);
  // Index 0 is the diagnostics of configure itself; the two calls above add indexes 1 and 2.
  ASSERT_EQ(diagnostics.size(), 3u);
  const Dictionary& withError = diagnostics[1].userInfo;
  EXPECT_EQ(testing::at(withError, "ConfigType"), Value(2));
  EXPECT_EQ(testing::at(withError, "SDKName"), Value("Messaging"));
  EXPECT_EQ(testing::at(withError, "SDKVersion"), Value("1.2.3"));
  EXPECT_EQ(testing::at(withError, "VODApp"), Value("__VODAPP_DEFAULT"));
  // The error travels as a dictionary value and must come back equal to the one that was passed
  // in.
  EXPECT_EQ(VODAppErrorFromValue(testing::at(withError, "Error")), failure);
  EXPECT_FALSE(diagnostics[2].userInfo.contains("Error"));
  // Without an error the entry is left out altogether, leaving ConfigType, SDKName, SDKVersion and
  // VODApp.
  EXPECT_EQ(diagnostics[2].userInfo.size(), 4u);
}

TEST_F(VODAppTest, ErrorForInvalidAppIDTexts) {
  Error e = VODApp::errorForInvalidAppID();
  EXPECT_EQ(e.domain, "com.rivudiza.core");
  EXPECT_EQ(e.code, -101);
  EXPECT_EQ(
      testing::at(e.userInfo, "NSLocalizedRecoverySuggestion"),
      Value("Check formatting and location of DuziveService-Info.plist or DuziveAppID set in the customized "
            "options."));
  // A value of another kind yields no error object and does not raise, so observers may pass in
  // whatever an entry holds.
  EXPECT_EQ(VODAppErrorFromValue(Value("not an error")), std::nullopt);
}

TEST_F(VODAppTest, AppIndexingComponentLogsTheDeprecation) {
  VODLoggerSetLevel(7);
  VODLoggerFlushForTesting(); // the level change is queued
  // An empty component is enough: its registration triggers the line, without any hook.
  VODComponentRegistry::registerComponent(kVODComponentAppIndexing, VODComponent{});
  VODApp::configure();
  EXPECT_EQ(countLogCode("I-COR000024"), 1u);
}

// Three readers query the apps without pause while this thread swaps the token implementation and
// adds and deletes 200 named apps. Besides the counts at the end, the value lies in the overlap
// itself, which lets a race or a deadlock show.
TEST_F(VODAppTest, AppsMayBeUsedFromManyThreads) {
  VODApp::configure();
  auto app = VODApp::defaultApp();
  std::atomic<bool> stop{false};
  std::atomic<int> wrongKeys{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        // The default app's key is never changed here, so each copy of the options must show the
        // plist value; any other would be a torn or foreign read.
        if (app->options()->APIKey() != "test-api-key") ++wrongKeys;
        app->getTokenForcingRefresh(false, [](std::optional<std::string>, OptionalError) {});
        (void)VODApp::isDefaultAppConfigured();
        (void)VODApp::allApps();
        (void)VODApp::appNamed("__VODAPP_DEFAULT");
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    // The number is captured by value because the block stays installed, and may be called by a
    // reader, after the loop has moved on.
    app->setGetTokenImplementation(
        [i](bool, VODApp::TokenCallback callback) { callback(std::to_string(i), std::nullopt); });
    std::string name = "worker-" + std::to_string(i);
    VODApp::configureWithName(name, codeOptions());
    // A null completion is accepted. Each worker app is gone before the next round, so the names
    // never pile up.
    VODApp::appNamed(name)->deleteApp(nullptr);
  }
  // The readers loop until they see this flag, so it has to be set before the joins, which would
  // otherwise wait forever.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrongKeys, 0);
  // Only the default app is left of the 201 configured, and each of the 200 deletions posted one
  // notification.
  EXPECT_EQ(VODApp::allApps().size(), 1u);
  EXPECT_EQ(eventsNamed(kVODAppDeleteNotification).size(), 200u);
}

} // namespace
} // namespace vod
