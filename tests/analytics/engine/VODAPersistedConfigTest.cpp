/*
 * Exercises the persisted measurement settings against a preferences file in a sandbox, under a
 * fake clock and hand-driven timers. Tests write through one config and read back through a second
 * config, a plain UserDefaults on the same file or a child process, so they cover what is on disk
 * as well as what is in memory. Configs made by the fixture share one timer source, which lets a
 * test step through the delayed synchronisation. The day-number cases stand apart and check a
 * function of a time and an offset.
 */
#include "analytics/engine/VODAPersistedConfig.h"

#include "analytics/model/VODAAEU.h"
#include "platform/application/Device.h"
#include "platform/stores/Files.h"
#include "tests/analytics/MonitorTestSupport.h"
#include "tests/analytics/engine/InstallationChild.h"
#include "tests/analytics/engine/ManualTimerSource.h"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace vod {
namespace {

using analyticstest::ManualTimerSource;

class VODAPersistedConfigTest : public analyticstest::MonitorTest {
 protected:
  // Each call builds a new instance over the same suite, so calling it again stands for reopening
  // the settings. An empty `random` leaves the config to draw from its own source.
  std::shared_ptr<VODAPersistedConfig> make(std::function<uint32_t(uint32_t)> random = {}) {
    VODAPersistedConfig::Environment environment;
    environment.timers = timers_;
    environment.randomBelow = std::move(random);
    return VODAPersistedConfig::initWithSuiteName(kVODAPersistedConfigSuiteName, environment);
  }
  // The path is spelled out here, so a suite stored under another name or folder fails the tests
  // that look at the file.
  std::filesystem::path suiteFile() const {
    return Sandbox::preferences() / "com.duzive.dmp.measurement.plist";
  }
  bool excludedFromBackup() const { return isExcludedFromBackup(suiteFile()); }

  // Must stay declared before timers_, whose initialiser takes this clock; members are initialised
  // in declaration order.
  ScopedFakeClock clock_{1'700'000'000.0};
  std::shared_ptr<ManualTimerSource> timers_ = std::make_shared<ManualTimerSource>(clock_.clock());
};

TEST_F(VODAPersistedConfigTest, MidnightOffsetIsDrawnOnceAndKeptAcrossProcesses) {
  auto config = make();
  double offset = config->midnightOffset();
  EXPECT_GE(offset, 0.0);
  EXPECT_LT(offset, 86400.0);
  // Whole milliseconds: a count of them divided by 1000, so the nearest double to one.
  EXPECT_EQ(offset, std::round(offset * 1000.0) / 1000.0);
  EXPECT_EQ(config->midnightOffset(), offset);
  EXPECT_EQ(make()->midnightOffset(), offset);

  auto child = analyticstest::readInstallationStateInNewProcess(Sandbox::root());
  ASSERT_TRUE(child);
  // Seventeen significant digits identify a double exactly, and the child prints with the same
  // format, so comparing the text compares the values.
  char expected[64];
  std::snprintf(expected, sizeof expected, "%.17g", offset);
  EXPECT_EQ(child->midnightOffset, expected);
}

TEST_F(VODAPersistedConfigTest, AStoredOffsetThatIsNoDayOffsetIsDrawnAgain) {
  // None of these may be used as an offset: a string is not converted even if it reads as a
  // number, 86400.0 is already the next day, and a negative or an array is no time of day. The
  // source returns its highest value, bound - 1, and the result 86399.999 is 86'399'999 / 1000,
  // the last millisecond of a day.
  for (const Value& stored : {Value("12.5"), Value(86400.0), Value(-1.0), Value(Array{})}) {
    auto config = make([](uint32_t bound) { return bound - 1; });
    config->userDefaults()->setObject(kVODAMidnightOffsetKey, stored);
    EXPECT_EQ(config->midnightOffset(), 86399.999) << stored.description();
    EXPECT_EQ(config->userDefaults()->objectForKey(kVODAMidnightOffsetKey), Value(86399.999));
  }
  auto config = make([](uint32_t) -> uint32_t {
    ADD_FAILURE() << "a valid offset is kept";
    return 0;
  });
  // Zero is a valid offset, even stored as an integer, and must not be mistaken for a missing one;
  // drawing again would call the source above and fail.
  config->userDefaults()->setObject(kVODAMidnightOffsetKey, Value(int64_t{0}));
  EXPECT_EQ(config->midnightOffset(), 0.0);
}

TEST(VODADayNumberTest, BoundariesAreExact) {
  struct Case {
    double time;
    double offset;
    int64_t day;
  };
  // Subtracting the offset in double arithmetic rounds this time up to exactly 19272 * 86400 =
  // 1665100800, which would give day 19272 too early. The expected 19271 needs a comparison that
  // keeps the lost fraction.
  const double kBoundary = 1665112366.9419999; // the double nearest offset + 19272 days...
  const double kOffset = 11566.942;            // ...lies just below the exact boundary
  const Case cases[] = {
      {0.0, 0.0, 0},
      {86399.999, 0.0, 0},
      {86400.0, 0.0, 1},
      {43200.5, 43200.5, 0},
      {std::nextafter(43200.5, 0.0), 43200.5, -1},
      {43200.5 + 19700 * 86400.0, 43200.5, 19700},
      {std::nextafter(43200.5 + 19700 * 86400.0, 0.0), 43200.5, 19699},
      {-0.001, 0.0, -1}, // before 1970: rounded down, not toward zero
      {-86400.0, 0.0, -1},
      {kBoundary, kOffset, 19271},
      {std::nextafter(kBoundary, 1e10), kOffset, 19272},
      {NAN, 0.0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VODADayNumber(c.time, c.offset), c.day) << std::to_string(c.time) << " - " << c.offset;
  }
}

TEST_F(VODAPersistedConfigTest, TenWritesInASecondSynchroniseOnceASecondAfterTheLast) {
  auto config = make();
  // Writes fall at 0.0, 0.1 ... 0.9 seconds, each replacing the pending request. Were the first
  // one kept, it would fire 0.1 seconds after the last write, inside the 0.999 checked below.
  for (int i = 0; i < 10; ++i) {
    // Writers on threads of their own: the timer is the instance's, not the writing thread's.
    std::thread([&config, i] { config->setDouble(i, kVODALastSuccessfulUploadKey); }).join();
    if (i < 9) timers_->advance(0.1);
  }
  double lastWrite = Clock::shared()->now();
  EXPECT_EQ(timers_->pendingCount(), 1u);
  timers_->advance(0.999);
  EXPECT_TRUE(timers_->fired().empty());
  // The backup exclusion is set by the synchronisation, so it serves here as the visible sign that
  // one has run.
  EXPECT_FALSE(excludedFromBackup());
  timers_->advance(0.001);
  EXPECT_EQ(timers_->fired(), std::vector<double>{lastWrite + 1.0});
  EXPECT_TRUE(excludedFromBackup());
  timers_->advance(60);
  EXPECT_EQ(timers_->fired().size(), 1u);
  EXPECT_EQ(make()->lastSuccessfulUploadTimestamp(), 9.0);

  // An explicit synchronisation takes a pending request with it; destruction flushes one.
  config->setString("2.0", kVODAAppVersionKey);
  config->synchronizeToDisk();
  EXPECT_EQ(timers_->pendingCount(), 0u);
  config->setString("2.1", kVODAAppVersionKey);
  EXPECT_EQ(timers_->pendingCount(), 1u);
  // Drops the only reference, so the destructor runs with a request still pending; it must leave
  // no timer behind.
  config.reset();
  EXPECT_EQ(timers_->pendingCount(), 0u);
  EXPECT_EQ(make()->appVersion(), "2.1");
}

TEST_F(VODAPersistedConfigTest, ClearValuesEmptiesTheSuiteOnly) {
  auto config = make();
  // These two go to the standard defaults, not the suite. measurementEnabledState() reads from
  // there, which is why it still answers 2 after the clearing.
  UserDefaults::standard()->setObject(kVODAMeasurementEnabledStateKey, Value(2));
  UserDefaults::standard()->setObject(kVODADeepLinkKey, Value("tasks://open"));
  config->setAppInstanceID("0123456789ABCDEF0123456789ABCDEF");
  config->setFirstOpenTimestampMilliseconds(1'700'000'000'000);
  config->setStartNewSession(true);
  // A key the config has no accessor for: clearing covers the whole suite, not a list of known
  // keys.
  config->userDefaults()->setObject("some/other/key", Value(1));
  config->clearValues();

  EXPECT_FALSE(config->appInstanceID());
  EXPECT_EQ(config->firstOpenTimestampMilliseconds(), 0);
  EXPECT_FALSE(config->startNewSession());
  EXPECT_TRUE(config->userDefaults()->objectForKey("some/other/key").isNull());
  EXPECT_FALSE(make()->appInstanceID()); // gone from the file too
  EXPECT_EQ(config->measurementEnabledState(), 2);
  EXPECT_EQ(UserDefaults::standard()->stringForKey(kVODADeepLinkKey), "tasks://open");
}

TEST_F(VODAPersistedConfigTest, TheSuiteFileIsPrivateAndHoldsTheDocumentedKeys) {
  auto config = make();
  config->setAppInstanceID("0123456789ABCDEF0123456789ABCDEF");
  config->setLastBackoffTimestamp(1'700'000'123.5);
  config->setSearchAdRetryCount(3);
  config->setStartNewSession(true);
  config->setConfigServerLastModifiedString("Tue, 12 Dec 2026 10:00:00 GMT");
  struct stat info {};
  // No timer has been advanced, so the file must already exist from the setters alone, before any
  // delayed synchronisation.
  ASSERT_EQ(::stat(suiteFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(config->userDefaults()->path(), suiteFile());

  // Another reader of the file (a new process) finds each value under its key.
  UserDefaults file(suiteFile());
  // Keys are written out as literals because installed files hold them: renaming a constant's
  // value would lose stored settings, and fails here.
  EXPECT_EQ(file.stringForKey("/duzive/measurement/app_instance_id"), "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(file.doubleForKey("/duzive/measurement/last_backoff"), 1'700'000'123.5);
  EXPECT_EQ(file.integerForKey("/duzive/measurement/search_ad_number_of_retries"), 3);
  EXPECT_TRUE(file.boolForKey("/duzive/measurement/start_new_session"));
  EXPECT_EQ(file.stringForKey("/duzive/measurement/last_modified_since_key"),
            "Tue, 12 Dec 2026 10:00:00 GMT");
}

TEST_F(VODAPersistedConfigTest, WrongTypesReadAsNothing) {
  EXPECT_EQ(VODAPersistedConfig::initWithSuiteName(""), nullptr);
  auto config = make();
  // Stored through the raw defaults to get past the typed setters. Numeric strings are not parsed:
  // the number getters answer 0 and the string getter answers nothing for a number.
  config->userDefaults()->setObject(kVODASearchAdRetriesKey, Value("7"));
  config->userDefaults()->setObject(kVODALastBackoffKey, Value("1.5"));
  config->userDefaults()->setObject(kVODAAppVersionKey, Value(7));
  EXPECT_EQ(config->int64ForKey(kVODASearchAdRetriesKey), 0);
  EXPECT_EQ(config->lastBackoffTimestamp(), 0.0);
  EXPECT_FALSE(config->appVersion());
  EXPECT_EQ(config->int64ForKey("never written"), 0);

  config->setSearchAdCampaignValue(Value(1));
  config->setSearchAdCampaignValue(Value("yes")); // not a number: ignored
  EXPECT_EQ(config->searchAdCampaignValue(), Value(1));
}

TEST_F(VODAPersistedConfigTest, ReadsAndWritesFromManyThreadsStayOrdered) {
  auto config = make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread has its own key, so it must read back its own last write whatever the others do.
    // The offset is requested alongside, making its first draw concurrent too.
    threads.emplace_back([&config, t] {
      for (int i = 0; i < 12; ++i) {
        config->setInt64(t * 1000 + i, "/duzive/measurement/test_" + std::to_string(t));
        EXPECT_EQ(config->int64ForKey("/duzive/measurement/test_" + std::to_string(t)), t * 1000 + i);
        config->midnightOffset();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The last write of thread 7 is 7 * 1000 + 11.
  EXPECT_EQ(config->int64ForKey("/duzive/measurement/test_7"), 7011);
}

// Run only as a child process by readInstallationStateInNewProcess.
TEST(InstallationChild, DISABLED_PrintState) {
  const char* root = std::getenv("VODA_INSTALLATION_ROOT");
  if (root == nullptr) GTEST_SKIP();
  // The root must be set before the config is created, so that it opens the parent's suite rather
  // than one of its own.
  Sandbox::setRoot(root);
  auto config = VODAPersistedConfig::initWithSuiteName(kVODAPersistedConfigSuiteName);
  std::printf("offset=<%.17g>\n", config->midnightOffset());
  std::printf("vendor=<%s>\n", Device::identifierForVendor().value_or("").c_str());
  std::fflush(stdout);
}

} // namespace
} // namespace vod
