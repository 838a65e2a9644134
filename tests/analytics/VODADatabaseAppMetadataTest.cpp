/*
 * Checks the single app_metadata row and the value types read from it: the bundle index and times,
 * the daily event counts, and the stored remote configuration with its update time. The first two
 * tests exercise the counters and the index in memory, without going through a database. The
 * others write through the database object, read back and compare, and some remove or damage the
 * row to see how failures are reported. Day numbers depend on a fake clock and the midnight
 * setting, both of which must be set before the counts are read.
 */
#include "analytics/storage/VODADatabase.h"
#include "core/nano/NANOAccessors.h"
#include "platform/threads/Clock.h"
#include "tests/analytics/DatabaseTestSupport.h"

#include <gtest/gtest.h>
#include <limits>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace vod {
namespace {

using analyticstest::DatabaseTest;
using analyticstest::MonitorTest;

using analyticstest::errorText;

// (day, conversions, all, public, error, realtime)
using Counts = std::array<int32_t, 6>;

// The order here must match the Counts tuple and the expected rows, since they are compared
// position by position. Comparing all six at once also shows when an increment touches a counter
// it should leave alone.
Counts countsOf(const VODADailyCounts& c) {
  return {
      c.day(),          c.conversionsCount(), c.allEventsCount(), c.publicEventsCount(), c.errorEventsCount(),
      c.realtimeCount()};
}

TEST(VODADailyCountsTest, IncrementsCountTheDayAndStartAgainOnAnother) {
  // On the same day an increment adds to what is there: a public conversion turns (1, 5, 3, 2, 4)
  // into (2, 6, 4, 2, 4). A different day, even an earlier one, clears all five counters first, so
  // an internal conversion on day 9 gives (1, 1, 0, 0, 0). An error also counts among all events,
  // while a realtime event raises only its own counter.
  struct Case {
    const char* what;
    std::function<void(VODADailyCounts&)> apply;
    Counts expected;
  };
  // Every case starts from day 10 with (conversions 1, all 5, public 3, error 2, realtime 4).
  const Case cases[] = {
      {"public conversion, same day",
       [](auto& c) { c.incrementCountsForCurrentDay(10, true, true); },
       {10, 2, 6, 4, 2, 4}},
      {"internal event, same day",
       [](auto& c) { c.incrementCountsForCurrentDay(10, false, false); },
       {10, 1, 6, 3, 2, 4}},
      {"public event, next day",
       [](auto& c) { c.incrementCountsForCurrentDay(11, true, false); },
       {11, 0, 1, 1, 0, 0}},
      {"conversion, an earlier day",
       [](auto& c) { c.incrementCountsForCurrentDay(9, false, true); },
       {9, 1, 1, 0, 0, 0}},
      {"error, same day", [](auto& c) { c.incrementErrorEventsCountForCurrentDay(10); }, {10, 1, 6, 3, 3, 4}},
      {"error, next day", [](auto& c) { c.incrementErrorEventsCountForCurrentDay(11); }, {11, 0, 1, 0, 1, 0}},
      {"realtime, same day",
       [](auto& c) { c.incrementRealtimeCountsForCurrentDay(10); },
       {10, 1, 5, 3, 2, 5}},
      {"realtime, next day",
       [](auto& c) { c.incrementRealtimeCountsForCurrentDay(11); },
       {11, 0, 0, 0, 0, 1}},
      {"decrement", [](auto& c) { c.decrementAllEventsCount(); }, {10, 1, 4, 3, 2, 4}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // A new object for each case keeps one change from leaking into the next.
    VODADailyCounts counts(10, 1, 5, 3, 2, 4);
    test.apply(counts);
    EXPECT_EQ(countsOf(counts), test.expected);
  }
  VODADailyCounts empty(10, 0, 0, 0, 0, 0);
  // Taking one away from zero leaves zero, so the count can't go negative.
  empty.decrementAllEventsCount();
  EXPECT_EQ(empty.allEventsCount(), 0);
  int32_t max = std::numeric_limits<int32_t>::max();
  VODADailyCounts full(10, max, max, max, max, max);
  full.incrementCountsForCurrentDay(10, true, true);
  EXPECT_EQ(full.allEventsCount(), max); // never wraps to a negative count
}

TEST_F(MonitorTest, BundleIndexStartsAgainAfterTheLargest) {
  auto metadata = VODAAppMetadata::initWithLastBundleIndex(5, 1.0, 2.0);
  ASSERT_NE(metadata, nullptr);
  metadata->incrementLastBundleIndex();
  EXPECT_EQ(metadata->lastBundleIndex(), 6);
  // The index must stay within zero and the largest int32. Past the top it returns to 0, unlike
  // the daily counts, which stay at their maximum.
  auto last = VODAAppMetadata::initWithLastBundleIndex(std::numeric_limits<int32_t>::max(), 1.0, 2.0);
  last->incrementLastBundleIndex();
  EXPECT_EQ(last->lastBundleIndex(), 0);
  // A negative index is refused by returning no object, so callers have to check for null.
  EXPECT_EQ(VODAAppMetadata::initWithLastBundleIndex(-1, 0, 0), nullptr);
  auto logged = lines(*VODAMeasurement::monitor());
  auto count = [&](const char* code) {
    return std::count_if(logged.begin(), logged.end(),
                         [&](const std::string& line) { return line.find(code) != std::string::npos; });
  };
  // Each code must appear exactly once over all the calls above, so a line that is missing or
  // repeated fails the test.
  EXPECT_EQ(count("I-ACS004001"), 1);
  EXPECT_EQ(count("I-ACS004000"), 1);
}

class VODADatabaseAppMetadataTest : public DatabaseTest {
 protected:
  std::shared_ptr<VODAPBMeasurementConfig> config(const std::string& appID) {
    auto config = VODAPBMeasurementConfig::initWithMessageInfo();
    // The version keeps the message from being empty even when the app ID is. The test for a
    // missing app ID needs that, or the check for empty data would refuse the message first.
    NANOSetInt64(config.get(), VODAPBMeasurementConfig::version, 7);
    NANOSetString(config.get(), VODAPBMeasurementConfig::dmp_app_id, appID);
    return config;
  }
};

TEST_F(VODADatabaseAppMetadataTest, BundleFieldsReadBackAndAMissingRowIsAFailure) {
  // The row exists in a new file before anything has been updated, and its index starts at 0.
  auto metadata = database_->queryAppMetadata(nullptr);
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(metadata->lastBundleIndex(), 0);
  metadata->incrementLastBundleIndex();
  metadata->setLastBundleStartTimestamp(100.5);
  metadata->setLastBundleEndTimestamp(200.25);
  ASSERT_TRUE(database_->updateAppMetadata(metadata.get(), nullptr));
  auto back = database_->queryAppMetadata(nullptr);
  EXPECT_EQ(back->lastBundleIndex(), 1);
  // Both times have exact binary forms, so plain equality is enough after the trip through the
  // database.
  EXPECT_EQ(back->lastBundleStartTimestamp(), 100.5);
  EXPECT_EQ(back->lastBundleEndTimestamp(), 200.25);
  // An older file's NULL start time reads as 0.
  ASSERT_TRUE(
      database_->store()->executeSQL("UPDATE app_metadata SET last_bundle_start_timestamp = NULL", nullptr));
  EXPECT_EQ(database_->queryAppMetadata(nullptr)->lastBundleStartTimestamp(), 0.0);

  // With the row gone, an update must fail: it changes the existing row and never inserts a new
  // one.
  ASSERT_TRUE(database_->store()->deleteAllRecords("app_metadata", nullptr));
  Error error;
  EXPECT_FALSE(database_->updateAppMetadata(metadata.get(), &error));
  EXPECT_EQ(errorText(error), "Failed to update record. Item doesn't exist");
  // The error is cleared before each further call, so the code checked afterwards can't be left
  // over from the call before.
  error = Error();
  EXPECT_EQ(database_->queryAppMetadata(&error), nullptr);
  EXPECT_EQ(error.code, 2);
  error = Error();
  // A missing row gives no counts rather than a set of zeros, so damage isn't taken for a quiet
  // day.
  EXPECT_FALSE(database_->dailyCounts(&error));
  EXPECT_EQ(error.code, 2);
  EXPECT_TRUE(logged("I-ACS012007"));
  EXPECT_TRUE(logged("I-ACS012009"));
}

TEST_F(VODADatabaseAppMetadataTest, ANewFileCountsTodayWithTheMidnightOffset) {
  // The day is the time minus the midnight offset, divided by 86400 and rounded down. An hour into
  // day 20 with a two-hour offset is still day 19. At 3600 with an offset of 7200 the difference
  // is -3600, which belongs to day -1, where cutting toward zero would give 0.
  struct Case {
    double now;
    double midnight;
    int32_t day;
  } cases[] = {
      {20 * 86400.0 + 3600, 0, 20},
      {20 * 86400.0 + 3600, 7200, 19}, // the day begins two hours later
      {20 * 86400.0 + 7200, 7200, 20},
      {3600, 7200, -1}, // rounded down, not toward zero
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.now - test.midnight);
    // The clock has to be in place before dailyCounts works out the day. Nothing is written
    // between cases, so the same database can give a different day each time.
    ScopedFakeClock clock(test.now);
    settings_->midnight = test.midnight;
    auto counts = database_->dailyCounts(nullptr);
    ASSERT_TRUE(counts);
    EXPECT_EQ(countsOf(*counts), (Counts{test.day, 0, 0, 0, 0, 0}));
  }
}

TEST_F(VODADatabaseAppMetadataTest, DailyCountsOfANewFileAreTodaysZerosAndReadBackAsWritten) {
  ScopedFakeClock clock(20 * 86400.0 + 3600);
  settings_->midnight = 7200; // day 19
  auto counts = database_->dailyCounts(nullptr);
  ASSERT_TRUE(counts);
  EXPECT_EQ(countsOf(*counts), (Counts{19, 0, 0, 0, 0, 0}));
  // The three calls build the row expected below. The public conversion gives one conversion, one
  // event and one public event; the error raises all events to 2 and errors to 1; the realtime
  // call sets its own counter to 1.
  counts->incrementCountsForCurrentDay(19, true, true);
  counts->incrementErrorEventsCountForCurrentDay(19);
  counts->incrementRealtimeCountsForCurrentDay(19);
  ASSERT_TRUE(database_->updateDailyCounts(&*counts, nullptr));
  EXPECT_EQ(countsOf(*database_->dailyCounts(nullptr)), (Counts{19, 1, 2, 1, 1, 1}));
  // The bundle fields are left alone by the day fields, and the other way round.
  EXPECT_EQ(database_->queryAppMetadata(nullptr)->lastBundleIndex(), 0);
  Error error;
  // Null counts are reported as an error with code 2, not treated as a request to clear the row.
  EXPECT_FALSE(database_->updateDailyCounts(nullptr, &error));
  EXPECT_EQ(error.code, 2);
  EXPECT_TRUE(logged("I-ACS012010"));
}

// Writing the day's counts (once per event) is the update alone: whether the row is there is told
// by the update's own count of rows, not by counting them first.
TEST_F(VODADatabaseAppMetadataTest, WritingDailyCountsRunsTheUpdateAlone) {
  auto counts = database_->dailyCounts(nullptr);
  ASSERT_TRUE(counts);
  counts->incrementCountsForCurrentDay(counts->day(), true, false);
  std::vector<std::string> run;
  // SQLite takes a plain function pointer, so the lambda can't capture; the list travels through
  // the context argument instead.
  auto trace = [](unsigned, void* context, void* statement, void*) {
    // The expanded text belongs to the caller and may be null when memory runs out. It is copied
    // into the list first and then released with sqlite3_free, which accepts null.
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
    static_cast<std::vector<std::string>*>(context)->emplace_back(sql ? sql : "");
    sqlite3_free(sql);
    return 0;
  };
  // Tracing starts only after the counts were read, so the list holds just the statements of the
  // update.
  sqlite3_trace_v2(database_->store()->sqliteHandle(), SQLITE_TRACE_STMT, trace, &run);
  ASSERT_TRUE(database_->updateDailyCounts(&*counts, nullptr));
  // The trace must end before the read further down, which would add to the list, and before the
  // list itself goes away, since the connection holds its address.
  sqlite3_trace_v2(database_->store()->sqliteHandle(), 0, nullptr, nullptr);
  ASSERT_EQ(run.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(run.front().rfind("UPDATE app_metadata SET ", 0), 0u) << run.front();
  EXPECT_EQ(database_->dailyCounts(nullptr)->allEventsCount(), counts->allEventsCount());
}

TEST_F(VODADatabaseAppMetadataTest, StoredConfigurationRoundTripsWithItsTime) {
  Error error;
  // An empty result has two meanings, told apart by the error: code 0 says nothing is stored,
  // another code says the read failed.
  EXPECT_EQ(database_->queryMeasurementConfig(&error), nullptr); // none stored: no error
  EXPECT_EQ(error.code, 0);
  EXPECT_FALSE(database_->lastRemoteConfigUpdateTimestamp(&error)); // NULL
  EXPECT_EQ(error.code, 0);
  {
    // The stored time is taken from the clock during the update. The fake clock ends with this
    // block, so the later read proves that the time came from the row.
    ScopedFakeClock clock(1'700'000'000.0);
    ASSERT_TRUE(database_->updateRemoteConfig(*config("1:123:ios:abc"), nullptr));
  }
  auto back = database_->queryMeasurementConfig(nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(NANOGetString(back.get(), VODAPBMeasurementConfig::dmp_app_id), "1:123:ios:abc");
  EXPECT_EQ(NANOGetInt64(back.get(), VODAPBMeasurementConfig::version), 7);
  EXPECT_EQ(database_->lastRemoteConfigUpdateTimestamp(nullptr)->asDouble(), 1'700'000'000.0);
  // This changes the time alone, moving it 500 seconds on without a new configuration.
  ASSERT_TRUE(database_->updateRemoteConfigSuccessfulTimestamp(1'700'000'500.0, nullptr));
  EXPECT_EQ(database_->lastRemoteConfigUpdateTimestamp(nullptr)->asDouble(), 1'700'000'500.0);
  EXPECT_NE(database_->queryMeasurementConfig(nullptr), nullptr); // the configuration stays
}

TEST_F(VODADatabaseAppMetadataTest, ConfigurationChecksAndCorruptData) {
  struct Case {
    const char* what;
    std::shared_ptr<VODAPBMeasurementConfig> config;
    std::string message;
  } cases[] = {
      {"nothing to store", VODAPBMeasurementConfig::initWithMessageInfo(), "Invalid measurement config data"},
      {"no app ID", config(""), "Missing DMP app ID in measurement configuration"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Error error;
    EXPECT_FALSE(database_->updateRemoteConfig(*test.config, &error));
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(errorText(error), test.message);
  }
  EXPECT_EQ(database_->queryMeasurementConfig(nullptr), nullptr); // nothing was written
  // The bytes go straight into the column of row 1, past updateRemoteConfig, because that call
  // takes a message and couldn't store data that doesn't parse.
  ASSERT_TRUE(database_->updateRecord(Dictionary{{"remote_config_data", Value(Bytes{0x0a, 0xff, 0xff})}},
                                      "app_metadata", "rowid", Value(int64_t{1}), nullptr));
  Error error;
  EXPECT_EQ(database_->queryMeasurementConfig(&error), nullptr);
  // Unreadable data counts as a failure with its own message, unlike the configuration that was
  // simply never stored, which leaves the code at 0.
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(errorText(error), "Remote config data is corrupted");
}

} // namespace
} // namespace vod
