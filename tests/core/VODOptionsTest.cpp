/*
 * Checks how app options are loaded, changed, copied and locked, and how the configuration objects
 * pass settings on. Options come from the bundle's property list, from another file, from a
 * dictionary or from single values, and mostly read from one table of keys. The analytics switches
 * also take in Info.plist, merged once per object, so tests write Info.plist before they first
 * read a switch. The last fixture records each notification together with the stored state at that
 * moment, which makes the order of storing and posting visible.
 */
#include "core/VODOptions.h"

#include "core/VODBundleUtil.h"
#include "core/VODConfiguration.h"
#include "core/ZEDUrazodivuConfiguration.h"
#include "tests/core/VODAppTestSupport.h"

#include <fstream>
#include <gtest/gtest.h>

namespace vod {
namespace {

using testing::expectException;
using testing::kTestAppID;
using testing::kTestBundleID;

class VODOptionsTest : public testing::VODAppFixture {};

TEST_F(VODOptionsTest, DefaultOptionsAreReadFromTheBundleAndCached) {
  auto options = VODOptions::defaultOptions();
  ASSERT_NE(options, nullptr);
  EXPECT_TRUE(options->usingOptionsFromDefaultPlist());
  EXPECT_FALSE(options->isEditingLocked());
  EXPECT_EQ(options->APIKey(), "test-api-key");
  EXPECT_EQ(options->clientID(), "123456789012-abc.apps.localhost");
  EXPECT_EQ(options->DCMSenderID(), "123456789012");
  EXPECT_EQ(options->projectID(), "tareas-local");
  EXPECT_EQ(options->duziveAppID(), kTestAppID);
  EXPECT_EQ(options->databaseURL(), "https://tareas-local.db.localhost");
  EXPECT_EQ(options->storageBucket(), "tareas-local.storage.localhost");
  EXPECT_EQ(options->bundleID(), kTestBundleID);
  EXPECT_EQ(options->trackingID(), std::nullopt);
  EXPECT_EQ(options->androidClientID(), std::nullopt);
  EXPECT_EQ(options->libraryVersionID(), "40007000");
  // Compares pointers: the second call must return the very same object, not an equal one.
  EXPECT_EQ(VODOptions::defaultOptions(), options);
  EXPECT_EQ(VODOptions::defaultOptionsDictionary(), testing::defaultServiceInfo());

  // The cache holds until reset.
  Dictionary changed = testing::defaultServiceInfo();
  changed.set("API_KEY", Value("second"));
  // Uses writePlist() directly, because writeServiceInfo() would also reset the cache and the next
  // check would then read the new file.
  writePlist(bundle_ / "DuziveService-Info.plist", Value(changed));
  EXPECT_EQ(VODOptions::defaultOptions()->APIKey(), "test-api-key");
  VODOptions::resetDefaultOptions();
  EXPECT_NE(VODOptions::defaultOptions(), options);
  EXPECT_EQ(VODOptions::defaultOptions()->APIKey(), "second");
}

TEST_F(VODOptionsTest, MissingFileLogsEveryTimeAndCachesNothing) {
  removeServiceInfo();
  // Each call looks for the file again, so two calls give two log lines; a remembered failure
  // would give only one.
  EXPECT_EQ(VODOptions::defaultOptions(), nullptr);
  EXPECT_EQ(VODOptions::defaultOptions(), nullptr);
  EXPECT_EQ(countLogCode("I-COR000012"), 2u);
  auto lines = logLines();
  EXPECT_EQ(lines.back(),
            "[Rivudiza/Core][I-COR000012] Could not locate configuration file: 'DuziveService-Info.plist'.");

  writeServiceInfo(testing::defaultServiceInfo());
  EXPECT_NE(VODOptions::defaultOptions(), nullptr);
}

TEST_F(VODOptionsTest, AFileThatIsNotADictionaryLogsAndYieldsNothing) {
  // A well-formed property list whose root is an array, so the file parses and only the type of
  // its root is wrong.
  writePlist(bundle_ / "DuziveService-Info.plist", Value(Array{Value("a"), Value(1)}));
  EXPECT_EQ(VODOptions::defaultOptions(), nullptr);
  EXPECT_EQ(VODOptions::defaultOptionsDictionary(), std::nullopt);
  // The two entry points above read the file separately, and each logs its own failure.
  EXPECT_EQ(countLogCode("I-COR000011"), 2u);
  auto lines = logLines();
  EXPECT_EQ(
      lines.back(),
      "[Rivudiza/Core][I-COR000011] The configuration file is not a dictionary: 'DuziveService-Info.plist'.");

  // Text that does not parse ends in the same log code as a wrong root type, which raises the
  // count from 2 to 3. No reset is needed before the read, since the earlier failure was not
  // cached.
  std::ofstream(bundle_ / "DuziveService-Info.plist", std::ios::trunc) << "not a plist";
  EXPECT_EQ(VODOptions::defaultOptions(), nullptr);
  EXPECT_EQ(countLogCode("I-COR000011"), 3u);
}

// The two dictionaries are the input of a row; the three bools are the answers expected once they
// are merged.
struct SwitchCase {
  const char* label;
  Dictionary info;  // Info.plist values
  Dictionary table; // option table values
  bool measurement;
  bool collection;
  bool deactivated;
};

// For each key, Info.plist wins over the option table. If the deactivated key is true, measurement
// and collection both read false whatever else is set. Otherwise measurement defaults to true, and
// collection takes the value of measurement unless it has its own key. With measurement false and
// no collection key, both are false; with collection set to true as well, measurement stays false
// and collection is true.
TEST_F(VODOptionsTest, AnalyticsSwitches) {
  const char* kMeasure = kVODOptionsIsMeasurementEnabled;
  const char* kCollect = kVODOptionsAnalyticsCollectionEnabled;
  const char* kDeactivated = kVODOptionsAnalyticsCollectionDeactivated;
  const SwitchCase cases[] = {
      {"no keys", {}, {}, true, true, false},
      {"deactivated wins",
       {},
       {{kDeactivated, Value(true)}, {kMeasure, Value(true)}, {kCollect, Value(true)}},
       false,
       false,
       true},
      {"deactivated from Info.plist",
       {{kDeactivated, Value(true)}},
       {{kCollect, Value(true)}},
       false,
       false,
       true},
      {"measurement off", {}, {{kMeasure, Value(false)}}, false, false, false},
      {"collection follows measurement unless set",
       {},
       {{kMeasure, Value(false)}, {kCollect, Value(true)}},
       false,
       true,
       false},
      {"collection off", {}, {{kCollect, Value(false)}}, true, false, false},
      {"Info.plist overrides the table",
       {{kMeasure, Value(true)}},
       {{kMeasure, Value(false)}},
       true,
       true,
       false},
      {"Info.plist false overrides table true",
       {{kCollect, Value(false)}},
       {{kCollect, Value(true)}},
       true,
       false,
       false},
      {"numbers and strings read as bools",
       {{kMeasure, Value(0)}},
       {{kCollect, Value("YES")}},
       false,
       true,
       false},
  };
  for (const auto& c : cases) {
    // Each row replaces the whole Info.plist, so no switch from an earlier row remains. The
    // identifier has to be added again because the fixture's own file is overwritten too.
    Dictionary info = c.info;
    info.set("CFBundleIdentifier", Value(kTestBundleID));
    writeInfoPlist(info);
    // Created afresh for each row, as an object keeps the switches it has once merged. In the last
    // row the number 0 from Info.plist turns measurement off, while the string "YES" from the
    // table turns collection on.
    auto options = VODOptions::initInternalWithOptionsDictionary(c.table);
    EXPECT_EQ(options->isMeasurementEnabled(), c.measurement) << c.label;
    EXPECT_EQ(options->isAnalyticsCollectionEnabled(), c.collection) << c.label;
    EXPECT_EQ(options->isAnalyticsCollectionDeactivated(), c.deactivated) << c.label;
  }
}

TEST_F(VODOptionsTest, AnalyticsSwitchesAreComputedOncePerObject) {
  auto options =
      VODOptions::initInternalWithOptionsDictionary({{kVODOptionsIsMeasurementEnabled, Value(true)}});
  // This first read performs the merge and fixes its result. Info.plist also holds the bundle
  // identifier at this point, yet the result contains just the analytics key.
  EXPECT_EQ(options->analyticsOptionsDictionary(),
            (Dictionary{{kVODOptionsIsMeasurementEnabled, Value(true)}}));
  writeInfoPlist(
      {{"CFBundleIdentifier", Value(kTestBundleID)}, {kVODOptionsIsMeasurementEnabled, Value(false)}});
  EXPECT_TRUE(options->isMeasurementEnabled());
  // A new object merges again and sees the false that Info.plist now holds, while the older object
  // keeps its true.
  EXPECT_FALSE(VODOptions::initInternalWithOptionsDictionary({})->isMeasurementEnabled());
}

TEST_F(VODOptionsTest, AnalyticsAndSignInFlagsReadTheTableOnly) {
  writeInfoPlist(
      {{"CFBundleIdentifier", Value(kTestBundleID)}, {kVODOptionsIsAnalyticsEnabled, Value(true)}});
  // Info.plist says true for analytics, but the empty table decides: unlike the measurement and
  // collection switches, these two flags are not merged and read false when their key is absent.
  auto none = VODOptions::initInternalWithOptionsDictionary({});
  EXPECT_FALSE(none->isAnalyticsEnabled());
  EXPECT_FALSE(none->isSignInEnabled());
  auto both = VODOptions::initInternalWithOptionsDictionary(
      {{kVODOptionsIsAnalyticsEnabled, Value(true)}, {kVODOptionsIsSignInEnabled, Value(true)}});
  EXPECT_TRUE(both->isAnalyticsEnabled());
  EXPECT_TRUE(both->isSignInEnabled());
}

TEST_F(VODOptionsTest, SettersAndTheEditingLock) {
  auto options = VODOptions::initInternalWithOptionsDictionary(testing::defaultServiceInfo());
  options->setAPIKey(std::string("new"));
  EXPECT_EQ(options->APIKey(), "new");
  // Setting nullopt removes the key from the table instead of storing an empty value there.
  options->setAPIKey(std::nullopt);
  EXPECT_EQ(options->APIKey(), std::nullopt);
  EXPECT_FALSE(options->optionsDictionary().contains("API_KEY"));
  options->setTrackingID(std::string("UA-1"));
  EXPECT_EQ(options->optionsDictionary()["TRACKING_ID"], Value("UA-1"));

  options->setEditingLocked(true);
  Exception e = expectException([&] { options->setAPIKey(std::string("again")); });
  EXPECT_EQ(e.name(), "com.rivudiza.core");
  EXPECT_EQ(e.reason(),
            "Attempted to modify options after it's set on VODApp. Please modify all properties before "
            "initializing "
            "VODApp.");
  // Clearing a value counts as a change too, and so does setting the deep-link scheme, although
  // that is not kept in the table.
  EXPECT_THROW(options->setBundleID(std::nullopt), Exception);
  EXPECT_THROW(options->setDeepLinkURLScheme(std::string("x")), Exception);
  // The refused setters must leave no trace: the API key is still absent from the earlier removal,
  // and the bundle ID still has its first value.
  EXPECT_EQ(options->APIKey(), std::nullopt);
  EXPECT_EQ(options->bundleID(), kTestBundleID);
}

TEST_F(VODOptionsTest, ACopyOfUnlockedOptionsSharesTheTable) {
  auto source = VODOptions::initInternalWithOptionsDictionary(testing::defaultServiceInfo());
  source->setDeepLinkURLScheme(std::string("tareas"));
  auto copy = source->copy();
  EXPECT_NE(copy, source);
  EXPECT_EQ(copy->deepLinkURLScheme(), "tareas");
  EXPECT_TRUE(copy->usingOptionsFromDefaultPlist());
  // While the source is unlocked, both objects write to one table, so a change made through either
  // is seen through the other. Code that needs independent options has to use deepCopy().
  copy->setAPIKey(std::string("from-copy"));
  EXPECT_EQ(source->APIKey(), "from-copy");
  source->setClientID(std::string("from-source"));
  EXPECT_EQ(copy->clientID(), "from-source");
  // The deep-link scheme is per object.
  copy->setDeepLinkURLScheme(std::string("other"));
  EXPECT_EQ(source->deepLinkURLScheme(), "tareas");

  auto deep = source->deepCopy();
  deep->setAPIKey(std::string("deep"));
  EXPECT_EQ(source->APIKey(), "from-copy");

  // A copy of locked options is locked and has its own table.
  source->setEditingLocked(true);
  // Locking changes what copy() does: from here on the copy gets a separate table, so later edits
  // to it cannot reach the locked source.
  auto lockedCopy = source->copy();
  EXPECT_TRUE(lockedCopy->isEditingLocked());
  // The copy inherits the lock, so it must be unlocked before its setter can be called without an
  // exception. The source stays locked.
  lockedCopy->setEditingLocked(false);
  lockedCopy->setAPIKey(std::string("elsewhere"));
  EXPECT_EQ(source->APIKey(), "from-copy");
}

TEST_F(VODOptionsTest, ConstructorsForAppsConfiguredInCode) {
  // Every argument is missing, the sender ID included, and the reason names the app ID; that one
  // is therefore checked first. The next case supplies the app ID and so gets as far as the sender
  // ID.
  Exception noApp = expectException([] {
    VODOptions::initWithDuziveAppID(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  });
  EXPECT_EQ(noApp.name(), "com.rivudiza.core");
  EXPECT_EQ(noApp.reason(), "Please specify a valid Duzive App ID.");
  Exception noSender = expectException([] {
    VODOptions::initWithDuziveAppID(std::string(kTestAppID), std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt);
  });
  EXPECT_EQ(noSender.reason(), "Please specify a valid DCM Sender ID.");

  auto full = VODOptions::initWithDuziveAppID(std::string(kTestAppID), std::nullopt, std::string("42"),
                                              std::string("key"), std::nullopt, std::string("track"),
                                              std::nullopt, std::string("https://db.localhost"),
                                              std::string("bucket"), std::string("scheme"));
  EXPECT_FALSE(full->usingOptionsFromDefaultPlist());
  // Collected into a vector so that the order of the keys is compared as well. Arguments given as
  // nullopt leave no key, except the bundle ID, which is filled in from the main bundle. The
  // deep-link scheme is missing from the list because it is held outside the table.
  std::vector<std::string> keys;
  for (const auto& [key, value] : full->optionsDictionary()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"DUZIVE_APP_ID", "BUNDLE_ID", "DCM_SENDER_ID", "API_KEY",
                                            "TRACKING_ID", "DATABASE_URL", "STORAGE_BUCKET"}));
  EXPECT_EQ(full->bundleID(), kTestBundleID); // the main bundle's
  EXPECT_EQ(full->deepLinkURLScheme(), "scheme");

  // The short form needs just the two required IDs and fills in the bundle ID in the same way.
  auto two = VODOptions::initWithDuziveAppID(std::string(kTestAppID), std::string("42"));
  EXPECT_EQ(two->optionsDictionary(), (Dictionary{{"DUZIVE_APP_ID", Value(kTestAppID)},
                                                  {"DCM_SENDER_ID", Value("42")},
                                                  {"BUNDLE_ID", Value(kTestBundleID)}}));
  EXPECT_FALSE(two->usingOptionsFromDefaultPlist());
}

TEST_F(VODOptionsTest, ConstructorFromAFile) {
  // An empty path has its own log code, different from the one for a file that is missing or
  // cannot be parsed.
  EXPECT_EQ(VODOptions::initWithContentsOfFile({}), nullptr);
  EXPECT_EQ(countLogCode("I-COR000013"), 1u);

  auto missing = root_ / "missing.plist";
  EXPECT_EQ(VODOptions::initWithContentsOfFile(missing), nullptr);
  auto lines = logLines();
  EXPECT_EQ(lines.back(), "[Rivudiza/Core][I-COR000014] The configuration file at " + missing.string() +
                              " does not exist or is not a well-formed plist file.");

  // A damaged file (a binary list whose key holds U+0000) is refused like a missing one.
  auto damaged = root_ / "damaged.plist";
  {
    static const unsigned char bytes[] = {0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02,
                                          0x62, 0x00, 0xe9, 0x00, 0x00, 0x10, 0x01, 0x08, 0x0b, 0x10, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12};
    // The array contains zero bytes, so it is written with an explicit length; treated as a C
    // string it would be cut short. The temporary stream closes at the end of the statement, so
    // the file is complete before it is read.
    std::ofstream(damaged, std::ios::binary).write(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }
  EXPECT_EQ(VODOptions::initWithContentsOfFile(damaged), nullptr);
  EXPECT_EQ(logLines().back(), "[Rivudiza/Core][I-COR000014] The configuration file at " + damaged.string() +
                                   " does not exist or is not a well-formed plist file.");

  auto file = root_ / "custom.plist";
  // The file has no sender ID and is still accepted: the check for required IDs applies to options
  // built from single values, not to those read from a file.
  writePlist(file, Value(Dictionary{{"DUZIVE_APP_ID", Value("2:x")}, {"IS_SIGNIN_ENABLED", Value(true)}}));
  auto options = VODOptions::initWithContentsOfFile(file);
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->duziveAppID(), "2:x");
  EXPECT_TRUE(options->isSignInEnabled());
  EXPECT_FALSE(options->usingOptionsFromDefaultPlist());
}

TEST_F(VODOptionsTest, NonStringValuesReadAsAbsent) {
  // A number is not turned into the string "12"; the string getters report it as absent. The
  // analytics switches are more lenient and accept numbers and strings as bools.
  auto options = VODOptions::initInternalWithOptionsDictionary({{"API_KEY", Value(12)}});
  EXPECT_EQ(options->APIKey(), std::nullopt);
}

TEST_F(VODOptionsTest, BundleUtilities) {
  // Holds two well-formed entries with a plain string between them, and a number among the schemes
  // of the last. The string entry and the number are skipped without losing their neighbours,
  // which leaves "tareas", "vod-1" and "third" in file order.
  writeInfoPlist(
      {{"CFBundleIdentifier", Value(kTestBundleID)},
       {"CFBundleURLTypes",
        Value(Array{Value(Dictionary{{"CFBundleURLSchemes", Value(Array{Value("tareas"), Value("vod-1")})}}),
                    Value("not a dictionary"),
                    Value(Dictionary{{"CFBundleURLSchemes", Value(Array{Value("third"), Value(3)})}})})}});
  auto bundles = VODBundleUtil::relevantBundles();
  // Stops the test here if the list is empty, as front() below needs at least one bundle.
  ASSERT_FALSE(bundles.empty());
  EXPECT_EQ(bundles.front()->bundlePath(), std::filesystem::absolute(bundle_).lexically_normal());
  EXPECT_EQ(VODBundleUtil::relevantURLSchemes(), (std::vector<std::string>{"tareas", "vod-1", "third"}));
  EXPECT_TRUE(VODBundleUtil::hasBundleIdentifier(kTestBundleID, bundles));
  EXPECT_FALSE(VODBundleUtil::hasBundleIdentifier("org.vod.other", bundles));
  EXPECT_EQ(VODBundleUtil::optionsDictionaryPathWithResourceName("DuziveService-Info", "plist", bundles),
            bundles.front()->pathForResource("DuziveService-Info", "plist"));
  EXPECT_TRUE(VODBundleUtil::optionsDictionaryPathWithResourceName("Nothing", "plist", bundles).empty());
  EXPECT_TRUE(VODBundleUtil::optionsDictionaryPathWithResourceName("../x", "plist", bundles).empty());
  EXPECT_EQ(VODOptions::plistFilePathWithName("DuziveService-Info"), bundle_ / "DuziveService-Info.plist");
}

TEST_F(VODOptionsTest, SharedConfigurationObjects) {
  auto configuration = VODConfiguration::sharedInstance();
  EXPECT_EQ(configuration, VODConfiguration::sharedInstance());
  EXPECT_EQ(configuration->analyticsConfiguration(), ZEDUrazodivuConfiguration::sharedInstance());
  configuration->setLogLevel(6);
  EXPECT_EQ(configuration->logLevel(), 6);
  EXPECT_FALSE(VODLoggerIsLoggableLevel(7, false));
  configuration->setLoggerLevel(7);
  // The flush lets the new level take effect before the filter is asked about it.
  VODLoggerFlushForTesting();
  EXPECT_TRUE(VODLoggerIsLoggableLevel(7, false));
  // The configuration object is shared by the whole process, so the level set above would
  // otherwise still be there for later tests.
  configuration->setLogLevel(0);
}

// Adds observers for names that the base fixture does not watch. They write to the same ordered
// event log, so events() shows the notifications in the order they arrived.
class ZEDUrazodivuConfigurationTest : public testing::VODAppFixture {
 protected:
  void observe(const char* name) {
    observers_.push_back(NotificationCenter::defaultCenter().addObserver(
        name, nullptr, nullptr, [this](const Notification& n) {
          // The stored state as the observer sees it.
          Dictionary info = n.userInfo;
          // Works on a copy of the user info and adds the stored state at the moment of delivery.
          // If the notification were posted before the value was stored, this entry would show the
          // previous state.
          info.set("stored", UserDefaults::standard()->objectForKey(kZEDUrazodivuMeasurementEnabledStateKey));
          record(n.name, n.sender, std::move(info));
        }));
  }
  void TearDown() override {
    // The callbacks hold a pointer to this fixture, so they are removed before it goes away. The
    // base class knows only its own tokens and cannot do this; its TearDown() still has to run
    // afterwards to reset the shared state.
    for (auto token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
    testing::VODAppFixture::TearDown();
  }
  std::vector<NotificationCenter::Token> observers_;
};

TEST_F(ZEDUrazodivuConfigurationTest, CollectionSwitchIsStoredBeforeTheNotification) {
  observe(kZEDUrazodivuConfigurationSetEnabledNotification);
  auto configuration = ZEDUrazodivuConfiguration::sharedInstance();
  // Off is stored as 2 and on as 1, while the notification carries the plain bool under its own
  // name as the key. Calling with false and then true must therefore show 2 with false, then 1
  // with true.
  configuration->setAnalyticsCollectionEnabled(false);
  configuration->setAnalyticsCollectionEnabled(true);
  auto posted = eventsNamed(kZEDUrazodivuConfigurationSetEnabledNotification);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].sender, configuration.get());
  EXPECT_EQ(testing::at(posted[0].userInfo, "stored"), Value(2));
  EXPECT_EQ(testing::at(posted[0].userInfo, kZEDUrazodivuConfigurationSetEnabledNotification), Value(false));
  EXPECT_EQ(testing::at(posted[1].userInfo, "stored"), Value(1));
  EXPECT_EQ(testing::at(posted[1].userInfo, kZEDUrazodivuConfigurationSetEnabledNotification), Value(true));

  // The state is on disk for the next launch.
  UserDefaults::resetStandardForTesting();
  // The last call switched collection on, so the reopened defaults must give 1.
  EXPECT_EQ(UserDefaults::standard()->integerForKey(kZEDUrazodivuMeasurementEnabledStateKey), 1);
}

TEST_F(ZEDUrazodivuConfigurationTest, SessionIntervalsAndPlainPosts) {
  observe(kZEDUrazodivuConfigurationSetMinimumSessionIntervalNotification);
  observe(kZEDUrazodivuConfigurationSetSessionTimeoutIntervalNotification);
  observe("custom");
  auto configuration = ZEDUrazodivuConfiguration::sharedInstance();
  configuration->setMinimumSessionInterval(10.5);
  configuration->setSessionTimeoutInterval(1800);
  // An empty name posts nothing, and neither does a missing value on the next line. Of the five
  // calls here, three therefore reach the log: the two intervals and the last "custom" post.
  configuration->postNotificationName("", Value(1));
  configuration->postNotificationName("custom", std::nullopt);
  configuration->postNotificationName("custom", Value("v"));

  auto all = events();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, kZEDUrazodivuConfigurationSetMinimumSessionIntervalNotification);
  EXPECT_EQ(testing::at(all[0].userInfo, kZEDUrazodivuConfigurationSetMinimumSessionIntervalNotification),
            Value(10.5));
  // The interval was passed as the integer 1800 but must arrive as a double. The comparison below
  // is made with an integer value and also holds, so it could not reveal the type by itself.
  EXPECT_TRUE(testing::at(all[1].userInfo, kZEDUrazodivuConfigurationSetSessionTimeoutIntervalNotification)
                  .isDouble());
  EXPECT_EQ(testing::at(all[1].userInfo, kZEDUrazodivuConfigurationSetSessionTimeoutIntervalNotification),
            Value(1800));
  EXPECT_EQ(all[2].name, "custom");
  EXPECT_EQ(testing::at(all[2].userInfo, "custom"), Value("v"));
  EXPECT_EQ(all[2].sender, configuration.get());
}

} // namespace
} // namespace vod
