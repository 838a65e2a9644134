// The stale clean-up over real rows: raw events and bundles further than the longest queue time
// from now (in the past or in the future) go, what is within it stays, and metadata rows that no
// raw event uses any more go with their events.
#include "analytics/model/VODAUtilities.h"
#include "analytics/storage/VODADatabase.h"
#include "core/nano/NANOAccessors.h"
#include "platform/threads/Clock.h"
#include "tests/analytics/DatabaseTestSupport.h"

#include <gtest/gtest.h>
#include <set>

namespace vod {
namespace {

constexpr double kNow = 1'700'000'000.0;
constexpr double kMaxAge = 28 * 24 * 3600.0; // the fixture's longest queue time
constexpr double kInterval = 24 * 3600.0;    // the fixture's clean-up interval

class VODADatabaseStaleDataTest : public analyticstest::DatabaseTest {
 protected:
  void SetUp() override {
    Clock::setForTesting(std::make_shared<FakeClock>(kNow));
    analyticstest::DatabaseTest::SetUp();
  }
  void TearDown() override {
    analyticstest::DatabaseTest::TearDown();
    Clock::setForTesting(nullptr);
  }
  // The fingerprint of the stored metadata of `appID`.
  int64_t metadata(const std::string& appID) {
    auto bundle = VODAPBMeasurementBundle::initWithMessageInfo();
    NANOSetString(bundle.get(), VODAPBMeasurementBundle::app_id, appID);
    EXPECT_TRUE(database_->insertIfNotExistsRawEventMetadata(*bundle, nullptr));
    return voda_64LSBMD5(ByteView(*bundle->protoBuffer()));
  }
  void rawEvent(const std::string& name, double timestamp, int64_t fingerprint) {
    auto event = VODAEvent::initWithOrigin("app", true, name, timestamp, 0, {});
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(database_->insertRawEvent(event.get(), fingerprint, false, nullptr));
  }
  void bundle(double end) {
    ASSERT_TRUE(database_->store()->upsertRecord(Dictionary{{"data", Value(Bytes{1, 2, 3})},
                                                            {"bundle_end_timestamp", Value(end)},
                                                            {"is_realtime", Value(0)}},
                                                 "queue", nullptr));
  }
  std::multiset<std::string> rawEventNames() {
    std::multiset<std::string> names;
    auto rows = database_->store()->recordsForQuery("SELECT name FROM raw_events", {}, nullptr);
    for (const Dictionary& row : rows.value_or(std::vector<Dictionary>{}))
      names.insert(row.find("name")->asString());
    return names;
  }
  std::multiset<double> bundleEnds() {
    std::multiset<double> ends;
    auto rows = database_->store()->recordsForQuery("SELECT bundle_end_timestamp FROM queue", {}, nullptr);
    for (const Dictionary& row : rows.value_or(std::vector<Dictionary>{}))
      ends.insert(row.find("bundle_end_timestamp")->asDouble());
    return ends;
  }
  std::set<int64_t> metadataFingerprints() {
    std::set<int64_t> fingerprints;
    auto rows = database_->store()->recordsForQuery("SELECT metadata_fingerprint FROM raw_events_metadata",
                                                    {}, nullptr);
    for (const Dictionary& row : rows.value_or(std::vector<Dictionary>{}))
      fingerprints.insert(row.find("metadata_fingerprint")->asInt64());
    return fingerprints;
  }
};

TEST_F(VODADatabaseStaleDataTest, RowsBeyondTheLongestQueueTimeGoWithTheirUnusedMetadata) {
  int64_t kept = metadata("app-kept");
  int64_t gone = metadata("app-gone");
  rawEvent("fresh", kNow - 60, kept);
  rawEvent("border_past", kNow - kMaxAge, kept);
  rawEvent("border_future", kNow + kMaxAge, kept);
  rawEvent("stale_past", kNow - kMaxAge - 1, gone);
  rawEvent("stale_future", kNow + kMaxAge + 1, gone);
  rawEvent("stale_past_kept_metadata", kNow - kMaxAge - 3600, kept);
  for (double end : {kNow - 60, kNow - kMaxAge, kNow + kMaxAge, kNow - kMaxAge - 1, kNow + kMaxAge + 1})
    bundle(end);

  // Not yet due: the last clean-up was exactly one interval ago. Nothing goes.
  settings_->lastStale = kNow - kInterval;
  std::optional<Value> ran = database_->maybeDeleteStaleData(nullptr);
  ASSERT_TRUE(ran);
  EXPECT_EQ(*ran, Value(false));
  EXPECT_EQ(rawEventNames().size(), 6u);
  EXPECT_EQ(bundleEnds().size(), 5u);
  EXPECT_EQ(settings_->lastStale, kNow - kInterval);

  settings_->lastStale = kNow - kInterval - 1;
  ran = database_->maybeDeleteStaleData(nullptr);
  ASSERT_TRUE(ran);
  EXPECT_EQ(*ran, Value(true));
  EXPECT_EQ(rawEventNames(), (std::multiset<std::string>{"fresh", "border_past", "border_future"}));
  EXPECT_EQ(bundleEnds(), (std::multiset<double>{kNow - 60, kNow - kMaxAge, kNow + kMaxAge}));
  EXPECT_EQ(metadataFingerprints(), std::set<int64_t>{kept});
  EXPECT_EQ(settings_->lastStale, kNow);

  // Stamped now: the next clean-up waits for its interval.
  rawEvent("stale_again", kNow - kMaxAge - 1, kept);
  ran = database_->maybeDeleteStaleData(nullptr);
  ASSERT_TRUE(ran);
  EXPECT_EQ(*ran, Value(false));
  EXPECT_EQ(rawEventNames().count("stale_again"), 1u);
}

} // namespace
} // namespace vod
