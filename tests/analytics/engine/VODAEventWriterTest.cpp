/*
 * Tests the path of one event through VODAEventWriter into a real database: daily limits, blocked
 * names, real-time and debug marks, the storage limit and the limit on distinct public names. Each
 * test calls configure() to build a writer under given settings, write() to send events on the
 * worker queue, and then stored(), counts() and loggedCount() to see what came of them. Error
 * events raised on the way are caught by a sink, queued, and sent through the same writer once the
 * event that caused them is finished. They therefore count against limits and can be dropped
 * themselves.
 */
#include "analytics/engine/VODAEventWriter.h"

#include "analytics/engine/VODAEngineDatabase.h"
#include "analytics/engine/VODAMeasurement.h"
#include "analytics/engine/VODARemoteConfig.h"
#include "analytics/model/VODAAEU.h"
#include "analytics/model/VODAEvent.h"
#include "analytics/model/VODAKeychainWrapper.h"
#include "analytics/storage/VODADatabase.h"
#include "core/nano/NANOAccessors.h"
#include "platform/stores/Keychain.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DispatchQueue.h"
#include "tests/analytics/DatabaseTestSupport.h"

#include <gtest/gtest.h>
#include <map>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace vod {
namespace {

constexpr const char* kWriterAppID = "1:1234567890:ios:abcdef";
constexpr const char* kBundleID = "com.example.tareas";

struct EventBlock {
  std::string name;
  bool blacklisted;
};

// The version is 1 each time. configure() can still be called repeatedly on one database, since
// each call loads a fresh VODARemoteConfig and asserts that the update is accepted.
std::shared_ptr<VODAPBMeasurementConfig> makeConfig(const std::map<std::string, std::string>& settings,
                                                    const std::vector<EventBlock>& events = {}) {
  auto config = VODAPBMeasurementConfig::initWithMessageInfo(nullptr);
  NANOSetString(config.get(), VODAPBMeasurementConfig::dmp_app_id, kWriterAppID);
  NANOSetInt64(config.get(), VODAPBMeasurementConfig::version, 1);
  std::vector<std::shared_ptr<VODAPBSetting>> list;
  for (const auto& [name, value] : settings) {
    auto setting = VODAPBSetting::initWithMessageInfo(nullptr);
    NANOSetString(setting.get(), VODAPBSetting::name, name);
    NANOSetString(setting.get(), VODAPBSetting::value, value);
    list.push_back(setting);
  }
  NANOSetArray(config.get(), VODAPBMeasurementConfig::settings, list);
  std::vector<std::shared_ptr<VODAPBEventConfig>> eventList;
  for (const EventBlock& event : events) {
    auto eventConfig = VODAPBEventConfig::initWithMessageInfo(nullptr);
    NANOSetString(eventConfig.get(), VODAPBEventConfig::name, event.name);
    NANOSetBool(eventConfig.get(), VODAPBEventConfig::is_blacklisted, event.blacklisted);
    eventList.push_back(eventConfig);
  }
  NANOSetArray(config.get(), VODAPBMeasurementConfig::event_config, eventList);
  return config;
}

// The defaulted comparison lets a test check names, real-time marks and order with one comparison
// of vectors.
struct WrittenEvent {
  std::string name;
  bool realtime;
  bool operator==(const WrittenEvent&) const = default;
};

// The write path over a real database in the test's sandbox. "_err" events go, as the public
// interface routes them, back into the same writer.
class VODAEventWriterTest : public analyticstest::MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    // The same object serves as the database's settings and as its persisted state, so a test can
    // change a limit through settings_ after the database is open.
    database_ = VODADatabase::initWithDatabaseName(kVODADatabaseFileName, settings_, settings_);
    ASSERT_NE(database_, nullptr);
    store_ = std::make_shared<VODADatabaseRemoteConfigStore>(database_);
    configure({});
    // The sink is global and captures this fixture, so the previous one is kept and put back in
    // TearDown. It only queues the event, which keeps the writer from being entered again while it
    // is still busy with the event that failed.
    previousSink_ = VODASetErrorEventSink(
        [this](const std::string& origin, const std::string& name, const VODAParameters& parameters) {
          const VODAValue* code = parameters.find("_err");
          // The code is recorded even if no event can be built from the parameters below. -1 marks
          // an error event that came without a code.
          errorCodes_.push_back(code ? code->int64Value() : -1);
          VODAObjectParameters object;
          for (const auto& [key, value] : parameters) object.emplace_back(key, VODAObject(value));
          if (auto event = VODAEvent::initWithOrigin(origin, false, name, clock_->now(), 0, object))
            pendingErrorEvents_.push_back(event);
        });
  }
  void TearDown() override {
    // Comes first, so that nothing can reach this fixture through the sink while its objects are
    // being released.
    VODASetErrorEventSink(previousSink_);
    writer_.reset();
    remoteConfig_.reset();
    store_.reset();
    database_.reset();
    MonitorTest::TearDown();
  }
  // Makes a new remote configuration and a new writer over the same database. Stored events and
  // daily counts therefore carry over from one call to the next within a test.
  void configure(const std::map<std::string, std::string>& settings,
                 const std::vector<EventBlock>& events = {}) {
    remoteConfig_ = VODARemoteConfig::initWithDMPAppID(kWriterAppID, store_);
    ASSERT_NE(remoteConfig_, nullptr);
    ASSERT_TRUE(remoteConfig_->updateMeasurementConfig(makeConfig(settings, events)));
    VODAEventWriter::Dependencies deps;
    deps.database = database_;
    deps.remoteConfig = remoteConfig_;
    deps.persisted = settings_;
    // The number of user attributes goes into the platform field as text, so metadata built for
    // different numbers of attributes differs.
    deps.metadataBuilder = [](const std::vector<std::shared_ptr<VODAUserAttribute>>& attributes) {
      auto bundle = VODAPBMeasurementBundle::initWithMessageInfo();
      NANOSetString(bundle.get(), VODAPBMeasurementBundle::app_id, kWriterAppID);
      NANOSetString(bundle.get(), VODAPBMeasurementBundle::platform, std::to_string(attributes.size()));
      return bundle;
    };
    deps.bundleIdentifier = kBundleID;
    deps.keychain = keychain_;
    deps.workerQueue = worker_;
    writer_ = std::make_unique<VODAEventWriter>(std::move(deps));
  }
  // A name that starts with an underscore makes an internal event, any other a public one. The
  // result tells of this event alone, not of the error events it caused.
  bool write(const std::string& name, const std::string& origin = "app",
             VODAObjectParameters parameters = {}) {
    auto event = VODAEvent::initWithOrigin(origin, name[0] != '_', name, clock_->now(), 0, parameters);
    EXPECT_NE(event, nullptr) << name;
    bool written = false;
    // Waiting for the block is what allows it to use local variables by reference, and it means
    // that the error events are dealt with before write() returns.
    worker_->sync([&] {
      written = event && writer_->writeEventOnWorkerQueue(*event);
      // The error events it caused reach the worker queue after it, each through the same road.
      while (!pendingErrorEvents_.empty()) {
        // Copied out and erased before it is written, because writing may raise another error
        // event and so add to the vector that is being read.
        auto next = pendingErrorEvents_.front();
        pendingErrorEvents_.erase(pendingErrorEvents_.begin());
        writer_->writeEventOnWorkerQueue(*next);
      }
    });
    return written;
  }
  std::vector<WrittenEvent> stored() {
    std::vector<WrittenEvent> out;
    // Reads the table itself in rowid order, so the events come out in the order they were
    // written. A failed query looks like an empty table.
    auto rows = database_->store()->recordsForQuery("SELECT name, is_realtime FROM raw_events ORDER BY rowid",
                                                    {}, nullptr);
    for (const Dictionary& row : rows.value_or(std::vector<Dictionary>{})) {
      const Value* name = row.find("name");
      const Value* realtime = row.find("is_realtime");
      out.push_back({name ? name->asString() : std::string(),
                     realtime && realtime->isNumber() && realtime->asInt64() == 1});
    }
    return out;
  }
  VODADailyCounts counts() { return *database_->dailyCounts(nullptr); }
  // Counts lines, not occurrences, over the whole test so far. Tests that call it repeatedly
  // expect the total to grow.
  int loggedCount(const char* code) {
    int count = 0;
    for (const auto& line : lines(*VODAMeasurement::monitor()))
      if (line.find(code) != std::string::npos) ++count;
    return count;
  }

  ScopedFakeClock clock_{1'700'000'000.0};
  std::shared_ptr<analyticstest::FixedDatabaseSettings> settings_ =
      std::make_shared<analyticstest::FixedDatabaseSettings>();
  std::shared_ptr<InMemoryKeychain> keychain_ = std::make_shared<InMemoryKeychain>();
  std::shared_ptr<VODADatabase> database_;
  std::shared_ptr<VODADatabaseRemoteConfigStore> store_;
  std::shared_ptr<VODARemoteConfig> remoteConfig_;
  std::unique_ptr<VODAEventWriter> writer_;
  std::shared_ptr<DispatchQueue> worker_ = DispatchQueue::serial("com.example.writer.worker");
  VODAErrorEventSink previousSink_;
  std::vector<int64_t> errorCodes_;
  std::vector<std::shared_ptr<VODAEvent>> pendingErrorEvents_;
};

TEST_F(VODAEventWriterTest, TheAllEventsLimitDropsFromTheLimitOnAndReportsEveryThousandDrops) {
  configure({{"measurement.upload.max_events_per_day", "3"},
             {"measurement.upload.max_public_events_per_day", "100000"}});
  EXPECT_TRUE(write("_s", "auto"));
  EXPECT_TRUE(write("_s", "auto"));
  EXPECT_TRUE(write("_s", "auto")); // finds 2 = limit - 1 counted: stored
  EXPECT_FALSE(write("_s", "auto"));
  EXPECT_EQ(loggedCount("I-ACS023055"), 1);
  // The drop above was the first and was logged. These 999 bring the drops to 1000 without a new
  // line, and the next one is logged again.
  for (int i = 0; i < 999; ++i) ASSERT_FALSE(write("_s", "auto"));
  EXPECT_EQ(loggedCount("I-ACS023055"), 1);
  EXPECT_FALSE(write("_s", "auto")); // the 1001st drop
  EXPECT_EQ(loggedCount("I-ACS023055"), 2);
  EXPECT_EQ(stored().size(), 3u);
  // 3 stored and 1 + 999 + 1 = 1001 dropped make 1004.
  EXPECT_EQ(counts().allEventsCount(), 1004); // dropped events stay counted
}

TEST_F(VODAEventWriterTest, EachPublicEventOverItsLimitGivesOneErrorEventAndLeavesTheAllCount) {
  configure({{"measurement.upload.max_public_events_per_day", "2"},
             {"measurement.upload.max_error_events_per_day", "1"}});
  EXPECT_TRUE(write("level_up"));
  EXPECT_TRUE(write("level_up"));
  EXPECT_FALSE(write("level_up")); // over the public limit: "_err" 16 is stored
  EXPECT_FALSE(write("level_up")); // again "_err" 16, itself over the error limit now
  // Two codes and no third: the second error event is dropped over its own limit, and that drop
  // raises no error event in turn.
  EXPECT_EQ(errorCodes_, (std::vector<int64_t>{16, 16}));
  EXPECT_EQ(stored(), (std::vector<WrittenEvent>{{"level_up", false}, {"level_up", false}, {"_err", false}}));
  VODADailyCounts day = counts();
  EXPECT_EQ(day.allEventsCount(), 3); // two public, one error; the three dropped ones taken out again
  // Dropped events stay in the public and error counts, unlike in the count of all events: four
  // public writes and two error events.
  EXPECT_EQ(day.publicEventsCount(), 4);
  EXPECT_EQ(day.errorEventsCount(), 2);
  EXPECT_EQ(loggedCount("I-ACS023057"), 1); // the first drop over the limit only
}

TEST_F(VODAEventWriterTest, ANewDayRestartsTheCounters) {
  configure({{"measurement.upload.max_events_per_day", "1"}});
  EXPECT_TRUE(write("_s", "auto"));
  EXPECT_FALSE(write("_s", "auto"));
  // The first event of the next day is still compared with the day before, then starts the day.
  clock_->setNow(1'700'000'000.0 + 86400);
  EXPECT_FALSE(write("_s", "auto"));
  // The dropped event still opens the new day with a count of 1. That already meets the limit of
  // 1, so the write at the end of the test is refused too.
  EXPECT_EQ(counts().allEventsCount(), 1);
  EXPECT_EQ(counts().day(), writer_->dayIndexAt(clock_->now()));
  EXPECT_FALSE(write("_s", "auto"));
}

TEST_F(VODAEventWriterTest, BlockedEventsAreNotStoredAndReportedOnlyWhenNoSwitchIsOn) {
  struct Case {
    std::map<std::string, std::string> settings;
    std::vector<EventBlock> events;
    std::string name;
    std::vector<int64_t> errors;
  };
  // An event blocked by name raises error 11, unless it is an "_err" itself, which could otherwise
  // go on reporting itself. The two switches, for public and for internal events, block without a
  // report.
  const std::vector<Case> cases = {
      // (A configuration's event entries are read only when it has settings.)
      {{{"measurement.upload.retry_count", "6"}}, {{"level_up", true}}, "level_up", {11}},
      {{{"measurement.upload.retry_count", "6"}}, {{"_err", true}}, "_err", {}},
      {{{"measurement.upload.blacklist_public", "1"}}, {}, "level_up", {}},
      {{{"measurement.upload.blacklist_internal", "1"}}, {}, "_s", {}},
  };
  for (const Case& c : cases) {
    // Only the codes start afresh for each case. The database keeps its rows, so the check after
    // the loop covers all four cases.
    errorCodes_.clear();
    configure(c.settings, c.events);
    EXPECT_FALSE(
        write(c.name, c.name[0] == '_' ? "auto" : "app", {{"_err", VODAObject(VODAValue(int64_t{4}))}}))
        << c.name;
    EXPECT_EQ(errorCodes_, c.errors) << c.name;
  }
  // The "_err" 11 of the first case was stored; nothing blocked was.
  EXPECT_EQ(stored(), (std::vector<WrittenEvent>{{"_err", false}}));
}

TEST_F(VODAEventWriterTest, FirstOpenIsRealTimeAndCountedInTheKeychain) {
  configure({{"measurement.upload.max_realtime_events_per_day", "0"}});
  EXPECT_TRUE(write("_f", "auto"));
  EXPECT_TRUE(write("ecommerce_purchase")); // a conversion, but over the (zero) real-time limit
  EXPECT_TRUE(write("_f", "auto"));
  // "_f" stays real-time even with a limit of zero, while the purchase is stored without the mark.
  EXPECT_EQ(stored(), (std::vector<WrittenEvent>{{"_f", true}, {"ecommerce_purchase", false}, {"_f", true}}));
  // The keychain holds the count as text, and each of the two "_f" writes added one.
  EXPECT_EQ(VODAKeychainWrapper::keychainValueWithIdentifier("_pfo", kBundleID, keychain_), "2");
}

TEST_F(VODAEventWriterTest, DebugModeMarksEveryEventDebugAndRealTime) {
  VODAMeasurement::monitor()->setDebugModeEnabled(true);
  EXPECT_TRUE(write("level_up"));
  VODAMeasurement::monitor()->setDebugModeEnabled(false);
  EXPECT_TRUE(write("level_up"));
  EXPECT_EQ(stored(), (std::vector<WrittenEvent>{{"level_up", true}, {"level_up", false}}));
  // One fingerprint covers both events: switching debug mode changes the event's own mark and
  // leaves its metadata alike.
  auto fingerprint = database_->nextMetadataFingerprintToProcess(nullptr);
  ASSERT_TRUE(fingerprint);
  auto events = database_->rawEventsWithMetadataFingerprint(*fingerprint, nullptr, nullptr);
  ASSERT_TRUE(events && events->size() == 2);
  EXPECT_TRUE(events->front()->rawEvent()->isDebug());
  EXPECT_FALSE(events->back()->rawEvent()->isDebug());
}

// An event's debug lines print with its parameters while they print at all, and only then.
TEST_F(VODAEventWriterTest, EachEventsDebugLinesCarryItsParametersWhenTheyPrint) {
  auto linesWith = [&](const char* code) {
    std::vector<std::string> found;
    for (const auto& line : lines(*VODAMeasurement::monitor()))
      if (line.find(code) != std::string::npos) found.push_back(line);
    return found;
  };
  EXPECT_TRUE(write("level_up"));
  EXPECT_TRUE(linesWith("I-ACS023051").empty());
  EXPECT_TRUE(linesWith("I-ACS023072").empty());
  VODAMeasurement::monitor()->setDebugModeEnabled(true);
  lines(*VODAMeasurement::monitor()); // the core logger has taken the switch once its queue is drained
  EXPECT_TRUE(write("level_up"));
  // Collected before debug mode goes off again. Exactly one line per code is expected below, which
  // also shows that the earlier write printed neither.
  const std::vector<std::string> logged[] = {linesWith("I-ACS023051"), linesWith("I-ACS023072")};
  VODAMeasurement::monitor()->setDebugModeEnabled(false);
  for (const std::vector<std::string>& found : logged) {
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found.front().find("level_up"), std::string::npos) << found.front();
    EXPECT_NE(found.front().find("_o"), std::string::npos) << found.front(); // the origin parameter
  }
}

// A storage limit that cannot be checked (the trim finds fewer rows than it counted: here rows went
// behind the store's back on its own connection) ends the event with 23069; the next one is stored.
TEST_F(VODAEventWriterTest, AStorageLimitThatCannotBeCheckedEndsTheEventWith23069) {
  settings_->maxEvents = 5;
  // Fetched before the writes, because touching the store after the sixth one would lose the kept
  // count that this test needs to make wrong.
  sqlite3* handle = database_->store()->sqliteHandle();
  // The sixth write trims one row and keeps the count (a look at the rows would lend the store).
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(write("e"));
  ASSERT_EQ(loggedCount("I-ACS023070"), 1);
  int deleted = -1;
  // Runs on the worker queue, where the writes run as well, so the rows go between two writes and
  // not during one.
  worker_->sync([&] { deleted = sqlite3_exec(handle, "DELETE FROM raw_events", nullptr, nullptr, nullptr); });
  ASSERT_EQ(deleted, SQLITE_OK);
  EXPECT_FALSE(write("lost"));
  EXPECT_EQ(loggedCount("I-ACS023069"), 1);
  EXPECT_TRUE(stored().empty());
  // The failed check cost one event and left the writer usable, with no new configuration needed.
  EXPECT_TRUE(write("kept"));
  EXPECT_EQ(stored(), (std::vector<WrittenEvent>{{"kept", false}}));
}

TEST_F(VODAEventWriterTest, ANewPublicNameBeyondFiveHundredIsRefusedWithErrorEightAndKnownNamesGoOn) {
  // Fills the table of known names directly instead of writing 500 events. The limit looks at
  // these rows, so names that have no stored event count as well.
  for (int i = 0; i < 500; ++i) {
    auto row = VODAEventAggregates::initWithName("name_" + std::to_string(i), 0, 0, 0.0);
    ASSERT_TRUE(row && database_->updateEventAggregates(row.get(), nullptr));
  }
  EXPECT_FALSE(write("one_more"));
  EXPECT_TRUE(write("name_7"));
  EXPECT_EQ(errorCodes_, (std::vector<int64_t>{8}));
  // The error event is stored although the table is full, so the limit does not hold back internal
  // names. "name_7" passes because it already has a row.
  EXPECT_EQ(stored(), (std::vector<WrittenEvent>{{"_err", false}, {"name_7", false}}));
}

} // namespace
} // namespace vod
