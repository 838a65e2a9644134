/*
 * Tests how a remote configuration survives in a real database file and steers that database. An
 * accepted configuration goes from a VODARemoteConfig through a VODADatabaseRemoteConfigStore into
 * the file, and comes back when new objects are built over it. The database itself reads its
 * limits from the configuration installed with VODAMeasurement::setRemoteConfig, which is separate
 * from storing one. A fake clock supplies the timestamps, so cache times and clean-up intervals
 * are crossed without waiting.
 */
#include "analytics/engine/VODAEngineDatabase.h"

#include "analytics/engine/VODAMeasurement.h"
#include "analytics/engine/VODARemoteConfig.h"
#include "analytics/storage/VODADatabase.h"
#include "platform/threads/Clock.h"
#include "tests/analytics/DatabaseTestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <thread>
#include <vector>

namespace vod {
namespace {

constexpr const char* kDatabaseAppID = "1:1234567890:ios:abcdef";

// Setting values are text even when they stand for numbers. The app ID is the one the tests give
// to VODARemoteConfig, and an empty map gives a configuration that has a version but no settings.
std::shared_ptr<VODAPBMeasurementConfig> makeConfig(const std::map<std::string, std::string>& settings,
                                                    int64_t version) {
  auto config = VODAPBMeasurementConfig::initWithMessageInfo(nullptr);
  NANOSetString(config.get(), VODAPBMeasurementConfig::dmp_app_id, kDatabaseAppID);
  NANOSetInt64(config.get(), VODAPBMeasurementConfig::version, version);
  std::vector<std::shared_ptr<VODAPBSetting>> list;
  for (const auto& [name, value] : settings) {
    auto setting = VODAPBSetting::initWithMessageInfo(nullptr);
    NANOSetString(setting.get(), VODAPBSetting::name, name);
    NANOSetString(setting.get(), VODAPBSetting::value, value);
    list.push_back(setting);
  }
  NANOSetArray(config.get(), VODAPBMeasurementConfig::settings, list);
  return config;
}

// The engine's settings over a real analytics database, opened the way start-up opens it: with
// settings that follow whatever VODAMeasurement::remoteConfig() is.
class VODAEngineDatabaseTest : public analyticstest::MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    database_ = VODADatabase::initWithDatabaseName(
        kVODADatabaseFileName, std::make_shared<VODAEngineDatabaseSettings>(), persisted_);
    ASSERT_NE(database_, nullptr);
  }
  void TearDown() override {
    // The installed configuration is global to the process, so it is taken out here or the next
    // test would open its database under this test's limits.
    VODAMeasurement::setRemoteConfig(nullptr);
    database_.reset();
    MonitorTest::TearDown();
  }

  // As a member it is in place before SetUp runs, so the database is already opened under the fake
  // time.
  ScopedFakeClock clock_{1'700'000'000.0};
  std::shared_ptr<analyticstest::FixedDatabaseSettings> persisted_ =
      std::make_shared<analyticstest::FixedDatabaseSettings>();
  std::shared_ptr<VODADatabase> database_;
};

TEST_F(VODAEngineDatabaseTest, AcceptedConfigurationsAreStoredAndLoadedAtTheNextStart) {
  auto store = std::make_shared<VODADatabaseRemoteConfigStore>(database_);
  auto settings = VODARemoteConfig::initWithDMPAppID(kDatabaseAppID, store);
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->version(), -1);
  EXPECT_EQ(settings->lastRemoteConfigUpdateTimestamp(), 0.0);

  ASSERT_TRUE(settings->updateMeasurementConfig(makeConfig({{"measurement.upload.retry_count", "9"}}, 42)));
  EXPECT_EQ(settings->lastRemoteConfigUpdateTimestamp(), 1'700'000'000.0);

  // The next start: a new store over the same file, once the old one is closed.
  settings.reset();
  store.reset();
  database_.reset();
  database_ = VODADatabase::initWithDatabaseName(kVODADatabaseFileName,
                                                 std::make_shared<VODAEngineDatabaseSettings>(), persisted_);
  ASSERT_NE(database_, nullptr);
  // The settings hold their database weakly: the engine keeps the store.
  store = std::make_shared<VODADatabaseRemoteConfigStore>(database_);
  auto reloaded = VODARemoteConfig::initWithDMPAppID(kDatabaseAppID, store);
  ASSERT_NE(reloaded, nullptr);
  EXPECT_EQ(reloaded->version(), 42);
  // 9 differs from the default of 6, so it can only have come from the stored configuration.
  EXPECT_EQ(reloaded->uploadingRetryCount(), 9);
  EXPECT_EQ(reloaded->lastRemoteConfigUpdateTimestamp(), 1'700'000'000.0);
}

TEST_F(VODAEngineDatabaseTest, AConfirmingExchangeRestartsTheCacheTime) {
  auto store = std::make_shared<VODADatabaseRemoteConfigStore>(database_);
  auto settings = VODARemoteConfig::initWithDMPAppID(kDatabaseAppID, store);
  ASSERT_TRUE(
      settings->updateMeasurementConfig(makeConfig({{"measurement.config.cache_time", "600000"}}, 1)));
  // The cache time is in milliseconds: 600000 is 600 seconds. At exactly 600 seconds after the
  // update the configuration already counts as expired.
  clock_->setNow(1'700'000'600.0);
  EXPECT_TRUE(settings->isExpired());
  // Writes a new timestamp through the store and leaves the configuration as it is. The settings
  // object sees the change without being reloaded.
  ASSERT_TRUE(store->updateRemoteConfigSuccessfulTimestamp(clock_->now(), nullptr));
  EXPECT_FALSE(settings->isExpired());
  EXPECT_EQ(database_->lastRemoteConfigUpdateTimestamp(nullptr), Value(1'700'000'600.0));
}

TEST_F(VODAEngineDatabaseTest, AnUnreadableStoredConfigurationGivesTheDefaults) {
  // The bytes and the timestamp are put straight into the metadata row, past the check that
  // updateMeasurementConfig would make.
  ASSERT_TRUE(database_->updateRecord(Dictionary{{"remote_config_data", Value(Bytes{0xff, 0xff, 0xff})},
                                                 {"remote_config_timestamp", Value(5.0)}},
                                      "app_metadata", "rowid", Value(int64_t{1}), nullptr));
  auto store = std::make_shared<VODADatabaseRemoteConfigStore>(database_);
  Error error;
  EXPECT_EQ(store->queryMeasurementConfigWithError(&error), nullptr);
  EXPECT_EQ(error.code, 2);
  auto settings = VODARemoteConfig::initWithDMPAppID(kDatabaseAppID, store);
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->version(), -1);
  EXPECT_EQ(settings->uploadingRetryCount(), 6);
  // The timestamp is read apart from the configuration, so it survives although the configuration
  // beside it could not be read.
  EXPECT_EQ(settings->lastRemoteConfigUpdateTimestamp(), 5.0);
}

TEST_F(VODAEngineDatabaseTest, TheDatabaseReadsTheSettingsInForceAtEachUse) {
  // The default settings: one clean-up a day.
  EXPECT_EQ(database_->maybeDeleteStaleData(nullptr), true);
  // 7201 seconds is well short of a day, but just over the 7200000 ms (7200 s) configured below.
  // The same clock reading therefore gives false under the default and true under the new setting.
  clock_->setNow(1'700'007'201.0);
  EXPECT_EQ(database_->maybeDeleteStaleData(nullptr), false);

  auto store = std::make_shared<VODADatabaseRemoteConfigStore>(database_);
  auto settings = VODARemoteConfig::initWithDMPAppID(kDatabaseAppID, store);
  ASSERT_TRUE(settings->updateMeasurementConfig(
      makeConfig({{"measurement.upload.stale_data_deletion_interval", "7200000"}}, 1)));
  EXPECT_EQ(database_->maybeDeleteStaleData(nullptr), false); // not installed yet
  // Nothing but the installed configuration changes between the calls around this line, so the
  // different answer shows that the database looks it up at each use.
  VODAMeasurement::setRemoteConfig(settings);
  EXPECT_EQ(database_->maybeDeleteStaleData(nullptr), true);
}

TEST_F(VODAEngineDatabaseTest, OtherThreadsAskForExpiryWhileTheWorkerStoresConfigurations) {
  auto store = std::make_shared<VODADatabaseRemoteConfigStore>(database_);
  auto settings = VODARemoteConfig::initWithDMPAppID(kDatabaseAppID, store);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> unexpected{0};
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        double stamp = settings->lastRemoteConfigUpdateTimestamp();
        // A reader may see no update yet (0.0) or the fake time that each update writes. Another
        // value would mean a half-written timestamp.
        if (stamp != 0.0 && stamp != 1'700'000'000.0) ++unexpected;
      }
    });
  }
  for (int version = 1; version <= 50; ++version)
    ASSERT_TRUE(settings->updateMeasurementConfig(makeConfig({}, version)));
  // Has to come before the joins: the readers loop until they see it.
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(unexpected, 0);
  EXPECT_EQ(settings->version(), 50);
}

} // namespace
} // namespace vod
