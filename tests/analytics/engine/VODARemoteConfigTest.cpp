#include "analytics/engine/VODARemoteConfig.h"

#include "analytics/engine/VODAMeasurement.h"
#include "analytics/engine/VODAPersistedConfig.h"
#include "analytics/model/VODAErrors.h"
#include "analytics/storage/VODADatabase.h"
#include "platform/threads/Clock.h"
#include "tests/analytics/MonitorTestSupport.h"

#include <atomic>
#include <clocale>
#include <gtest/gtest.h>
#include <locale>
#include <map>
#include <thread>

namespace vod {
namespace {

// The analytics database as the settings see it, in memory, failing on command.
class MemoryConfigDatabase : public VODARemoteConfigDatabase {
 public:
  std::shared_ptr<VODAPBMeasurementConfig> queryMeasurementConfigWithError(Error* error) override {
    std::lock_guard lock(mutex_);
    if (failReads) return VODASetError(error, 2, "Remote config data is corrupted"), nullptr;
    if (!stored) return nullptr;
    return VODAPBMeasurementConfig::initWithBuffer(*stored);
  }
  bool updateRemoteConfig(const VODAPBMeasurementConfig& config, Error* error) override {
    std::lock_guard lock(mutex_);
    if (failWrites) return VODASetError(error, 3, "disk full"), false;
    stored = config.protoBuffer();
    timestamp = Clock::shared()->now();
    return true;
  }
  std::optional<Value> lastRemoteConfigUpdateTimestamp(Error* error) override {
    std::lock_guard lock(mutex_);
    if (failReads) return VODASetError(error, 3, "disk I/O error"), std::nullopt;
    return timestamp ? Value(*timestamp) : Value();
  }

  std::mutex mutex_;
  std::optional<std::vector<uint8_t>> stored;
  std::optional<double> timestamp;
  bool failReads = false;
  bool failWrites = false;
};

constexpr const char* kRemoteConfigAppID = "1:1234567890:ios:abcdef";

struct EventConfig {
  std::string name;
  std::optional<bool> blacklisted;
  std::optional<bool> customConversion;
};

std::shared_ptr<VODAPBMeasurementConfig> makeConfig(const std::map<std::string, std::string>& settings,
                                                    std::optional<int64_t> version = 7,
                                                    std::string appID = kRemoteConfigAppID,
                                                    const std::vector<EventConfig>& events = {}) {
  auto config = VODAPBMeasurementConfig::initWithMessageInfo(nullptr);
  NANOSetString(config.get(), VODAPBMeasurementConfig::dmp_app_id, appID);
  if (version) NANOSetInt64(config.get(), VODAPBMeasurementConfig::version, *version);
  std::vector<std::shared_ptr<VODAPBSetting>> list;
  for (const auto& [name, value] : settings) {
    auto setting = VODAPBSetting::initWithMessageInfo(nullptr);
    NANOSetString(setting.get(), VODAPBSetting::name, name);
    NANOSetString(setting.get(), VODAPBSetting::value, value);
    list.push_back(setting);
  }
  NANOSetArray(config.get(), VODAPBMeasurementConfig::settings, list);
  std::vector<std::shared_ptr<VODAPBEventConfig>> eventList;
  for (const EventConfig& event : events) {
    auto eventConfig = VODAPBEventConfig::initWithMessageInfo(nullptr);
    NANOSetString(eventConfig.get(), VODAPBEventConfig::name, event.name);
    if (event.blacklisted)
      NANOSetBool(eventConfig.get(), VODAPBEventConfig::is_blacklisted, *event.blacklisted);
    if (event.customConversion) {
      NANOSetBool(eventConfig.get(), VODAPBEventConfig::is_custom_conversion, *event.customConversion);
    }
    eventList.push_back(eventConfig);
  }
  NANOSetArray(config.get(), VODAPBMeasurementConfig::event_config, eventList);
  return config;
}

class VODARemoteConfigTest : public analyticstest::MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    setArguments({"-VODDebugEnabled"});
    clearLines();
  }
  void clearLines() {
    lines(*VODAMeasurement::monitor());
    LogSink::startCapture();
  }
  // The codes ("I-ACS029004") of the captured lines, in order.
  std::vector<std::string> codes() {
    std::vector<std::string> out;
    for (const std::string& line : lines(*VODAMeasurement::monitor())) {
      size_t at = line.find("[I-ACS");
      if (at != std::string::npos) out.push_back(line.substr(at + 1, 11));
    }
    return out;
  }
  std::shared_ptr<VODARemoteConfig> engineConfig() {
    auto config = VODARemoteConfig::initWithDMPAppID(kRemoteConfigAppID, database_);
    EXPECT_NE(config, nullptr);
    return config;
  }

  ScopedFakeClock clock_{1'700'000'000.0};
  std::shared_ptr<MemoryConfigDatabase> database_ = std::make_shared<MemoryConfigDatabase>();
};

// Settings read the same under the C locale and under one whose decimal mark is a comma.
class VODARemoteConfigLocaleTest : public VODARemoteConfigTest,
                                   public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    VODARemoteConfigTest::SetUp();
    const char* name = GetParam();
    ASSERT_NE(std::setlocale(LC_ALL, name), nullptr) << name << " is missing: scripts/setup generates it";
    std::locale::global(std::locale(name));
  }
  void TearDown() override {
    std::setlocale(LC_ALL, "C");
    std::locale::global(std::locale::classic());
    VODARemoteConfigTest::TearDown();
  }
};

TEST_P(VODARemoteConfigLocaleTest, SettingsAreReadAsPlainNumbersWithinTheirBounds) {
  if (std::string(GetParam()) != "C") {
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  }
  struct Case {
    const char* value;
    std::function<double(const VODARemoteConfig&)> read;
    double expected;
  };
  auto retryCount = [](const VODARemoteConfig& c) { return double(c.uploadingRetryCount()); };
  auto interval = [](const VODARemoteConfig& c) { return c.uploadingInterval(); };
  auto bundlesPerIteration = [](const VODARemoteConfig& c) {
    return double(c.maxBundlesCreatedPerIteration());
  };
  auto adIDCache = [](const VODARemoteConfig& c) { return c.adIDCacheTime(); };
  auto backgroundSession = [](const VODARemoteConfig& c) {
    return double(c.isNetworkBackgroundSessionEnabled());
  };
  auto searchAd = [](const VODARemoteConfig& c) { return double(c.isSearchAdReporterEnabled()); };
  auto eventsPerBundle = [](const VODARemoteConfig& c) { return double(c.uploadMaxEventsPerBundle()); };
  auto maxTracked = [](const VODARemoteConfig& c) { return double(c.maxTrackedCurrencies()); };
  const std::vector<std::pair<std::string, std::vector<Case>>> table = {
      {"measurement.upload.retry_count",
       {{"25", retryCount, 6},
        {"24", retryCount, 24},
        {"0", retryCount, 6},
        {"1", retryCount, 1},
        {"+12", retryCount, 12},
        {"2.7", retryCount, 2},
        {"-3", retryCount, 6},
        {" 12", retryCount, 6},
        {"12 ", retryCount, 6},
        {"1e1", retryCount, 6},
        {"", retryCount, 6},
        {"12..", retryCount, 6}}},
      {"measurement.upload.interval",
       {{"60000", interval, 60}, {"10000", interval, 3600}, {"15000", interval, 15}}},
      {"measurement.upload.max_bundles_created_per_iteration",
       {{"5000", bundlesPerIteration, 5}, {"100", bundlesPerIteration, 100}}},
      {"measurement.ad_id_cache_time",
       {{"1500.9", adIDCache, 1.5}, {"1500,9", adIDCache, 1}, {".5", adIDCache, 0}, {"abc", adIDCache, 1}}},
      {"measurement.network.background_session_enabled",
       {{"2", backgroundSession, 0}, {"1", backgroundSession, 1}, {"yes", backgroundSession, 0}}},
      {"measurement.search_ad_enabled", {{"0", searchAd, 0}, {"2", searchAd, 1}}},
      // Grouping is never read: "1.000" is one, whatever the locale calls it.
      {"measurement.upload.max_events_per_bundle",
       {{"1.000", eventsPerBundle, 1},
        {"2,000", eventsPerBundle, 1000},
        {"1000000", eventsPerBundle, 1000000}}},
      {"measurement.lifetimevalue.max_currency_tracked",
       {{"99999999999999999999999", maxTracked, 4}, {"-0", maxTracked, 4}}},
  };
  for (const auto& [name, cases] : table) {
    for (const Case& c : cases) {
      database_->stored.reset();
      auto config =
          VODARemoteConfig::initWithDMPAppID(kRemoteConfigAppID, database_, makeConfig({{name, c.value}}));
      ASSERT_NE(config, nullptr);
      EXPECT_EQ(c.read(*config), c.expected) << name << " = \"" << c.value << "\"";
      EXPECT_EQ(c.read(*config), c.expected) << name << " = \"" << c.value << "\" read again";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Locales, VODARemoteConfigLocaleTest, ::testing::Values("C", "es_ES.UTF-8"));

TEST(VODAParseSettingNumberTest, OnlyPlainDecimalNumbers) {
  EXPECT_EQ(VODAParseSettingNumber("42"), Value(int64_t{42}));
  EXPECT_EQ(VODAParseSettingNumber("-42"), Value(int64_t{-42}));
  EXPECT_EQ(VODAParseSettingNumber("+0.25"), Value(0.25));
  EXPECT_EQ(VODAParseSettingNumber("7."), Value(7.0));
  EXPECT_EQ(VODAParseSettingNumber("9223372036854775807"), Value(INT64_MAX));
  EXPECT_EQ(VODAParseSettingNumber("18446744073709551616"), Value(18446744073709551616.0));
  for (const char* bad :
       {"", "-", "+", ".", "1.2.3", "1,5", "1 000", "0x10", "1e3", "inf", "nan", "--1", "٣"}) {
    EXPECT_FALSE(VODAParseSettingNumber(bad)) << bad;
  }
}

TEST_F(VODARemoteConfigTest, WithoutAConfigurationEverySettingIsItsDefault) {
  auto config = engineConfig();
  auto defaults = VODARemoteConfig::defaultInstance();
  EXPECT_TRUE(defaults->isDefaultInstance());
  for (const auto& c : {config, defaults}) {
    EXPECT_EQ(c->adIDCacheTime(), 1);
    EXPECT_EQ(c->maxFiltersPerAudience(), 10);
    EXPECT_EQ(c->maxFilterResultCount(), 200);
    EXPECT_EQ(c->maxAudienceCount(), 50);
    EXPECT_EQ(c->maxParametersPerFilter(), 25);
    EXPECT_EQ(c->remoteConfigCacheTimeInterval(), 3600);
    EXPECT_EQ(c->maxTrackedCurrencies(), 4);
    EXPECT_EQ(c->monitoringSamplePeriod(), 86400);
    EXPECT_FALSE(c->isNetworkBackgroundSessionEnabled());
    EXPECT_EQ(c->networkTimeout(), 60);
    EXPECT_TRUE(c->isSearchAdReporterEnabled());
    EXPECT_EQ(c->sessionDefaultMinimumInterval(), 10);
    EXPECT_EQ(c->sessionDefaultTimeoutInterval(), 1800);
    EXPECT_EQ(c->sessionEventUserEngagementInterval(), 3600);
    EXPECT_EQ(c->maxEventsStored(), 100000);
    EXPECT_EQ(c->uploadingBackoffInterval(), 43200);
    EXPECT_FALSE(c->blacklistInternal());
    EXPECT_FALSE(c->blacklistPublic());
    EXPECT_EQ(c->uploadingDebugModeInterval(), 1);
    EXPECT_TRUE(c->dedupePurchasesEnabled());
    EXPECT_EQ(c->uploadingInitialDelayInterval(), 15);
    EXPECT_EQ(c->uploadingInterval(), 3600);
    EXPECT_EQ(c->uploadMaxSizeLimitBytes(), 65536);
    EXPECT_EQ(c->uploadMaxBundlesLimit(), 100);
    EXPECT_EQ(c->maxBundlesCreatedPerIteration(), 100);
    EXPECT_EQ(c->maxConversionsPerDay(), 500);
    EXPECT_EQ(c->maxErrorEventsPerDay(), 1000);
    EXPECT_EQ(c->uploadMaxEventsPerBundle(), 1000);
    EXPECT_EQ(c->maxEventsPerDay(), 100000);
    EXPECT_EQ(c->maxPublicEventsPerDay(), 50000);
    EXPECT_EQ(c->maxQueueTime(), 2419200);
    EXPECT_EQ(c->maxRealtimeEventCountPerDay(), 10);
    EXPECT_EQ(c->uploadingRealTimeInterval(), 10);
    EXPECT_EQ(c->uploadingRetryCount(), 6);
    EXPECT_EQ(c->uploadingRetryInterval(), 1800);
    EXPECT_EQ(c->databaseDeleteStaleBundlesInterval(), 86400);
    EXPECT_TRUE(c->uploadWhenAppInBackgroundEnabled());
    EXPECT_EQ(c->version(), -1);
  }
  EXPECT_TRUE(config->isExpired());
  clearLines();
  EXPECT_FALSE(defaults->isExpired());
  EXPECT_EQ(defaults->lastRemoteConfigUpdateTimestamp(), 0.0);
  EXPECT_FALSE(defaults->updateMeasurementConfig(makeConfig({})));
  EXPECT_EQ(defaults->measurementConfigFromDatabase(), nullptr);
  EXPECT_EQ(codes(), (std::vector<std::string>{"I-ACS029007", "I-ACS029008", "I-ACS029002", "I-ACS029015"}));
  EXPECT_EQ(VODAMeasurement::remoteConfig(), defaults);
}

TEST_F(VODARemoteConfigTest, CreationNeedsAnAppIDAndADatabaseAndLoadsTheStoredConfiguration) {
  EXPECT_EQ(VODARemoteConfig::initWithDMPAppID("", database_), nullptr);
  EXPECT_EQ(VODARemoteConfig::initWithDMPAppID(kRemoteConfigAppID, nullptr), nullptr);
  EXPECT_EQ(engineConfig()->version(), -1);
  EXPECT_EQ(codes(), (std::vector<std::string>{"I-ACS029000", "I-ACS029001", "I-ACS029017"}));

  ASSERT_TRUE(
      engineConfig()->updateMeasurementConfig(makeConfig({{"measurement.upload.retry_count", "9"}}, 42)));
  auto reloaded = engineConfig(); // as at the next start
  EXPECT_EQ(reloaded->version(), 42);
  EXPECT_EQ(reloaded->uploadingRetryCount(), 9);

  database_->failReads = true;
  clearLines();
  auto unreadable = engineConfig();
  EXPECT_EQ(unreadable->uploadingRetryCount(), 6);
  EXPECT_EQ(unreadable->lastRemoteConfigUpdateTimestamp(), 0.0);
  EXPECT_EQ(codes(), (std::vector<std::string>{"I-ACS029016", "I-ACS029009"}));
}

TEST_F(VODARemoteConfigTest, RefusedConfigurationsChangeNothing) {
  auto config = engineConfig();
  ASSERT_TRUE(config->updateMeasurementConfig(makeConfig(
      {{"measurement.upload.retry_count", "9"}}, 1, kRemoteConfigAppID, {{"level_up", true, std::nullopt}})));
  clearLines();
  EXPECT_FALSE(
      config->updateMeasurementConfig(makeConfig({{"measurement.upload.retry_count", "3"}}, 2, "1:other")));
  EXPECT_FALSE(config->updateMeasurementConfig(nullptr));
  database_->failWrites = true;
  EXPECT_FALSE(config->updateMeasurementConfig(makeConfig({{"measurement.upload.retry_count", "4"}}, 3)));
  database_->failWrites = false;
  // Accepted, but without settings: the settings and event configurations in force stay.
  EXPECT_TRUE(config->updateMeasurementConfig(makeConfig({}, 4)));
  EXPECT_EQ(codes(), (std::vector<std::string>{"I-ACS029004", "I-ACS029003", "I-ACS029005", "I-ACS029012"}));
  EXPECT_EQ(config->uploadingRetryCount(), 9);
  EXPECT_TRUE(config->isEventBlacklisted("level_up"));
  EXPECT_EQ(config->version(), 4);
}

TEST_F(VODARemoteConfigTest, EventConfigurationsAreFoundUnderTheStoredEventName) {
  auto config = engineConfig();
  ASSERT_TRUE(config->updateMeasurementConfig(makeConfig({{"measurement.upload.blacklist_public", "1"}}, 1,
                                                         kRemoteConfigAppID,
                                                         {{"first_open", std::nullopt, true},
                                                          {"_internal", true, std::nullopt},
                                                          {"level_up", false, false},
                                                          {"", true, true}})));
  EXPECT_EQ(config->eventConfigWithName("first_open"), nullptr);
  ASSERT_NE(config->eventConfigWithName("_f"), nullptr);
  EXPECT_TRUE(config->isEventCustomConversion("_f"));
  EXPECT_FALSE(config->isEventCustomConversion("level_up"));
  EXPECT_FALSE(config->isEventCustomConversion("unknown"));
  EXPECT_TRUE(config->isEventBlacklisted("_internal"));
  // Without a set flag the class-wide switches decide: public names are blacklisted here, internal not.
  EXPECT_TRUE(config->isEventBlacklisted("level_up"));
  EXPECT_TRUE(config->isEventBlacklisted("unknown"));
  EXPECT_FALSE(config->isEventBlacklisted("_f"));
  clearLines();
  EXPECT_EQ(config->eventConfigWithName(""), nullptr);
  EXPECT_EQ(codes(), std::vector<std::string>{"I-ACS029006"});
}

TEST_F(VODARemoteConfigTest, ExpiryFollowsTheLastExchange) {
  auto config = engineConfig();
  ASSERT_TRUE(config->updateMeasurementConfig(makeConfig({{"measurement.config.cache_time", "600000"}})));
  EXPECT_EQ(config->lastRemoteConfigUpdateTimestamp(), 1'700'000'000.0);
  clock_->setNow(1'700'000'599.0);
  EXPECT_FALSE(config->isExpired());
  clock_->setNow(1'700'000'600.0);
  EXPECT_TRUE(config->isExpired());
  clock_->setNow(1'699'999'000.0); // the clock was set back by more than the cache time
  EXPECT_TRUE(config->isExpired());
}

TEST_F(VODARemoteConfigTest, TheFetchURLCarriesTheInstanceThePlatformAndTheVersion) {
  auto config =
      VODARemoteConfig::initWithDMPAppID(kRemoteConfigAppID, database_, "config.duzive.localhost:8443");
  EXPECT_EQ(config->remoteConfigURLWithAppInstanceID("0123456789ABCDEF0123456789ABCDEF", "ios", 40003),
            "https://config.duzive.localhost:8443/config/app/1:1234567890:ios:abcdef?"
            "app_instance_id=0123456789ABCDEF0123456789ABCDEF&platform=ios&dmp_version=40003");
  auto odd = VODARemoteConfig::initWithDMPAppID("1:2:ios/../admin?x#y", database_);
  EXPECT_EQ(odd->remoteConfigURLWithAppInstanceID("A", "ios", 1),
            "https://app-measurement.duzive.localhost/config/app/1:2:ios%2F..%2Fadmin%3Fx%23y?"
            "app_instance_id=A&platform=ios&dmp_version=1");
  clearLines();
  EXPECT_FALSE(config->remoteConfigURLWithAppInstanceID(std::nullopt, "ios", 40003));
  EXPECT_FALSE(config->remoteConfigURLWithAppInstanceID("A", std::nullopt, 40003));
  EXPECT_EQ(codes(), (std::vector<std::string>{"I-ACS029010", "I-ACS029010"}));
}

TEST_F(VODARemoteConfigTest, ReadsDuringConfigurationChangesSeeTheOldOrTheNewValue) {
  auto config = engineConfig();
  ASSERT_TRUE(config->updateMeasurementConfig(makeConfig(
      {{"measurement.upload.retry_count", "9"}}, 1, kRemoteConfigAppID, {{"level_up", std::nullopt, true}})));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        int32_t count = config->uploadingRetryCount();
        if (count != 9 && count != 12) ++wrong;
        if (!config->isEventCustomConversion("level_up")) ++wrong; // never seen half refilled
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    bool even = i % 2 == 0;
    ASSERT_TRUE(
        config->updateMeasurementConfig(makeConfig({{"measurement.upload.retry_count", even ? "12" : "9"}}, i,
                                                   kRemoteConfigAppID, {{"level_up", std::nullopt, true}})));
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(config->uploadingRetryCount(), 9);
}

TEST_F(VODARemoteConfigTest, TheAnalyticsDatabaseReadsItsLimitsAndStampsThroughTheEngineState) {
  auto settings = engineConfig();
  ASSERT_TRUE(settings->updateMeasurementConfig(
      makeConfig({{"measurement.upload.stale_data_deletion_interval", "7200000"}})));
  auto persisted = VODAPersistedConfig::initWithSuiteName(kVODAPersistedConfigSuiteName);
  auto database = VODADatabase::initWithDatabaseName(kVODADatabaseFileName, settings, persisted);
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(database->maybeDeleteStaleData(nullptr), true);
  EXPECT_EQ(persisted->lastDeleteStaleBundlesTimestamp(), 1'700'000'000.0);
  clock_->setNow(1'700'007'200.0);
  EXPECT_EQ(database->maybeDeleteStaleData(nullptr), false); // two hours: not yet past the interval
  clock_->setNow(1'700'007'201.0);
  EXPECT_EQ(database->maybeDeleteStaleData(nullptr), true);
  EXPECT_EQ(VODAPersistedConfig::initWithSuiteName(kVODAPersistedConfigSuiteName)
                ->lastDeleteStaleBundlesTimestamp(),
            1'700'007'201.0);
}

} // namespace
} // namespace vod
