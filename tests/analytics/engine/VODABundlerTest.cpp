// Bundling of raw events into the upload queue, over a real database in the test's sandbox.
#include "analytics/engine/VODABundler.h"

#include "analytics/engine/VODAEngineDatabase.h"
#include "analytics/engine/VODAPersistedConfig.h"
#include "analytics/engine/VODARemoteConfig.h"
#include "analytics/model/VODAEvent.h"
#include "analytics/model/VODAUtilities.h"
#include "analytics/storage/VODADatabase.h"
#include "core/nano/NANOAccessors.h"
#include "platform/gzip/Gzip.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DispatchQueue.h"
#include "tests/analytics/DatabaseTestSupport.h"

#include <gtest/gtest.h>
#include <map>

namespace vod {
namespace {

// Written into the configuration message and also given to VODARemoteConfig in configure(), so
// that the two agree on the app.
constexpr const char* kAppID = "1:1234567890:ios:abcdef";
// This is 472,222 times 3600, so an offset below 3600 stays inside this hour and an offset of
// exactly 3600 is the first instant of the next one. The tests place their events by such offsets.
constexpr double kHour = 1'699'999'200.0; // a whole clock hour

// Builds the remote configuration a test runs under, as the message that updateMeasurementConfig()
// takes. Each entry of `settings` becomes one name and value pair, both as text, so numeric limits
// are passed as strings such as "300". Each name in `blocked` becomes an event entry with its
// blocking flag set. The version is fixed at 7, which queue() later expects to find in the stored
// bundles.
std::shared_ptr<VODAPBMeasurementConfig> makeConfig(const std::map<std::string, std::string>& settings,
                                                    const std::vector<std::string>& blocked = {}) {
  auto config = VODAPBMeasurementConfig::initWithMessageInfo(nullptr);
  NANOSetString(config.get(), VODAPBMeasurementConfig::dmp_app_id, kAppID);
  NANOSetInt64(config.get(), VODAPBMeasurementConfig::version, 7);
  std::vector<std::shared_ptr<VODAPBSetting>> list;
  std::map<std::string, std::string> all = settings;
  // emplace() leaves an existing key alone, so a caller that passes its own cache time keeps it.
  all.emplace("measurement.config.cache_time", "86400000"); // a configuration has settings
  for (const auto& [name, value] : all) {
    auto setting = VODAPBSetting::initWithMessageInfo(nullptr);
    NANOSetString(setting.get(), VODAPBSetting::name, name);
    NANOSetString(setting.get(), VODAPBSetting::value, value);
    list.push_back(setting);
  }
  NANOSetArray(config.get(), VODAPBMeasurementConfig::settings, list);
  std::vector<std::shared_ptr<VODAPBEventConfig>> events;
  for (const std::string& name : blocked) {
    auto event = VODAPBEventConfig::initWithMessageInfo(nullptr);
    NANOSetString(event.get(), VODAPBEventConfig::name, name);
    NANOSetBool(event.get(), VODAPBEventConfig::is_blacklisted, true);
    events.push_back(event);
  }
  NANOSetArray(config.get(), VODAPBMeasurementConfig::event_config, events);
  return config;
}

// What the tests compare of a bundle read back from the queue table. `previousEnd` is in
// milliseconds, and 0 means that no bundle came before.
struct QueuedBundle {
  std::vector<std::string> events;
  int32_t index = 0;
  int64_t previousEnd = 0;
};

// Runs a VODABundler with the clock and the remote configuration under the test's control. A test
// stores a metadata row, stores raw events under its fingerprint, calls bundle() or bundleAll(),
// then reads the queue back. A test that needs other settings calls configure() again before
// bundling.
class VODABundlerTest : public analyticstest::MonitorTest {
 protected:
  // configure() hands the database, the remote config store and persisted_ on to the objects it
  // builds, so these three must exist before it is called.
  void SetUp() override {
    MonitorTest::SetUp();
    database_ = VODADatabase::initWithDatabaseName(kVODADatabaseFileName, settings_, settings_);
    ASSERT_NE(database_, nullptr);
    store_ = std::make_shared<VODADatabaseRemoteConfigStore>(database_);
    persisted_ = VODAPersistedConfig::initWithSuiteName("com.example.bundler");
    configure({});
  }
  // Releases the bundler first, since it was given the other objects, then the remote config, its
  // store and the database, before the base class takes down its own part.
  void TearDown() override {
    bundler_.reset();
    remoteConfig_.reset();
    store_.reset();
    database_.reset();
    persisted_.reset();
    MonitorTest::TearDown();
  }
  // Replaces the remote config and the bundler, while the database, its rows and persisted_ stay.
  // SetUp() has already called this without settings, so a test's own call puts a second
  // configuration in place of the first. The bundler is built last because it takes the new remote
  // config through its dependencies.
  void configure(const std::map<std::string, std::string>& settings,
                 const std::vector<std::string>& blocked = {}) {
    remoteConfig_ = VODARemoteConfig::initWithDMPAppID(kAppID, store_);
    ASSERT_NE(remoteConfig_, nullptr);
    ASSERT_TRUE(remoteConfig_->updateMeasurementConfig(makeConfig(settings, blocked)));
    VODABundler::Dependencies deps;
    deps.database = database_;
    deps.remoteConfig = remoteConfig_;
    deps.persisted = persisted_;
    // This string, not kAppID, is what queue() expects as the app_id of a stored bundle.
    deps.appID = [] { return std::string("com.example.tareas"); };
    deps.workerQueue = worker_;
    bundler_ = std::make_unique<VODABundler>(std::move(deps));
  }
  // The fingerprint of metadata naming `platform` (so two platforms are two fingerprints).
  int64_t metadata(const std::string& platform) {
    auto bundle = VODAPBMeasurementBundle::initWithMessageInfo();
    NANOSetInt32(bundle.get(), VODAPBMeasurementBundle::protocol_version, 1);
    NANOSetString(bundle.get(), VODAPBMeasurementBundle::platform, platform);
    EXPECT_TRUE(database_->insertIfNotExistsRawEventMetadata(*bundle, nullptr));
    // The fingerprint is computed here from the encoded message, not returned by the insert, so it
    // has to match the key under which raw events find their metadata. Equal fields encode to
    // equal bytes, so a second call with the same platform gives the same value.
    return voda_64LSBMD5(ByteView(*bundle->protoBuffer()));
  }
  // `payloads` parameters of 90 characters each.
  void store(int64_t fingerprint, const std::string& name, double time, int payloads = 0) {
    VODAObjectParameters parameters;
    // The names differ (texto0, texto1 and so on), so each is a parameter of its own: five of them
    // add 450 characters of values, before names and encoding.
    for (int i = 0; i < payloads; ++i)
      parameters.emplace_back("texto" + std::to_string(i), VODAObject(Value(std::string(90, 'x'))));
    auto event = VODAEvent::initWithOrigin("app", true, name, time, 0, parameters);
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(database_->insertRawEvent(event.get(), fingerprint, false, nullptr));
  }
  // Reads the queue table back through queryBundles(), with both limits far above what a test
  // stores so that they cut nothing off. A failed query yields an empty list, which the callers'
  // size checks catch. Each bundle is also checked for its app ID and configuration version, so
  // every test that calls this covers those fields too.
  std::vector<QueuedBundle> queue() {
    std::vector<QueuedBundle> out;
    auto bundles = database_->queryBundles(10000, int64_t{1} << 40, nullptr);
    for (const auto& [bundle, rowID] : bundles.value_or(decltype(bundles)::value_type{})) {
      QueuedBundle queued;
      for (const auto& event : NANOGetArray<VODAPBEvent>(bundle.get(), VODAPBMeasurementBundle::events)
                                   .value_or(std::vector<std::shared_ptr<VODAPBEvent>>{}))
        queued.events.push_back(NANOGetString(event.get(), VODAPBEvent::name).value_or(""));
      queued.index = NANOGetInt32(bundle.get(), VODAPBMeasurementBundle::bundle_sequential_index);
      queued.previousEnd =
          NANOGetInt64(bundle.get(), VODAPBMeasurementBundle::previous_bundle_end_timestamp_millis);
      EXPECT_EQ(NANOGetString(bundle.get(), VODAPBMeasurementBundle::app_id), "com.example.tareas");
      EXPECT_EQ(NANOGetInt64(bundle.get(), VODAPBMeasurementBundle::config_version), 7);
      out.push_back(queued);
    }
    return out;
  }
  // A failed count gives -1, which cannot be mistaken for the 0 expected of an emptied table.
  int64_t rows(const char* table) { return database_->store()->rowCount(table, nullptr).value_or(-1); }
  // Searches the captured lines for the code as a substring, so it tells whether a message was
  // logged, not how often.
  bool logged(const char* code) {
    for (const auto& line : lines(*VODAMeasurement::monitor()))
      if (line.find(code) != std::string::npos) return true;
    return false;
  }
  // One bundling step on the worker queue, where the bundler lives.
  bool bundle() {
    bool made = false;
    // sync() returns after the block has run, so `made` can be captured by reference and is set by
    // the time it is returned.
    worker_->sync([&] { made = bundler_->bundleRawEvents(); });
    return made;
  }
  // Bundles until nothing more is made; the number made.
  int bundleAll() {
    // The loop ends because bundled rows leave raw_events; a step that reported a bundle without
    // deleting its rows would keep it running forever. A step that only drops blocked events can
    // also return false, so false does not mean that the database was left untouched.
    int made = 0;
    while (bundle()) ++made;
    return made;
  }

  // Two hours after kHour, so events in that hour and at the start of the next lie in the past. As
  // an initialised member the clock is in place before SetUp() opens the database.
  ScopedFakeClock clock_{kHour + 7200};
  std::shared_ptr<analyticstest::FixedDatabaseSettings> settings_ =
      std::make_shared<analyticstest::FixedDatabaseSettings>();
  std::shared_ptr<VODADatabase> database_;
  std::shared_ptr<VODADatabaseRemoteConfigStore> store_;
  std::shared_ptr<VODAPersistedConfig> persisted_;
  std::shared_ptr<VODARemoteConfig> remoteConfig_;
  std::unique_ptr<VODABundler> bundler_;
  std::shared_ptr<DispatchQueue> worker_ = DispatchQueue::serial("com.example.bundler.worker");
};

TEST_F(VODABundlerTest, NothingStoredMakesNoBundle) {
  EXPECT_FALSE(bundle());
  EXPECT_EQ(rows("queue"), 0);
}

TEST_F(VODABundlerTest, EventsOfTwoClockHoursBecomeTwoBundlesInSequence) {
  int64_t fp = metadata("ios");
  // Divided by 3600 and rounded down, the times of "a" and "b" give hour 472,222, and "c", exactly
  // on the boundary, gives 472,223. So the boundary instant belongs to the later hour.
  store(fp, "a", kHour + 10);
  store(fp, "b", kHour + 3599.5);
  store(fp, "c", kHour + 3600);
  EXPECT_EQ(bundleAll(), 2);
  auto bundles = queue();
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_EQ(bundles[0].events, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(bundles[1].events, (std::vector<std::string>{"c"}));
  EXPECT_EQ(bundles[0].index, 1);
  EXPECT_EQ(bundles[1].index, 2);
  // The first bundle had no predecessor; the second names the first one's end.
  EXPECT_EQ(bundles[0].previousEnd, 0);
  // The end is the time of the bundle's last event: 1,700,002,799.5 s, which a double holds
  // exactly, gives 1,700,002,799,500 ms.
  EXPECT_EQ(bundles[1].previousEnd, static_cast<int64_t>((kHour + 3599.5) * 1000));
  // Bundling moves rows rather than copying them: raw events go once they are in a bundle, and the
  // metadata row goes when no event needs it.
  EXPECT_EQ(rows("raw_events"), 0);
  EXPECT_EQ(rows("raw_events_metadata"), 0);
}

// The clock hour of an event holds for times past the 32-bit range of seconds (2038 on) as before it.
TEST_F(VODABundlerTest, EventsOfTwoClockHoursBecomeTwoBundlesFrom2038On) {
  // The first two cases sit on either side of the limit: 596,523 times 3600 is 2,147,482,800, and
  // 2^31 is 2,147,483,648, which falls 848 s into that hour. Seconds squeezed into 32 bits would
  // give wrong hours from there on and split or join the events wrongly.
  const struct {
    const char* name;
    double hour; // the start of a clock hour, in seconds
  } cases[] = {
      {"the last hour before 2^31 s", 596522 * 3600.0},
      {"the hour in which 2^31 s falls (2038-01-19)", 596523 * 3600.0},
      {"2100-01-01", 4'102'444'800.0},
      {"10000-01-01", 253'402'300'800.0},
  };
  const int64_t fp = metadata("ios");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock moves along with the case, so that the events lie in the recent past as in the
    // other tests, not years ahead.
    clock_->setNow(c.hour + 7200);
    store(fp, "a", c.hour + 10);
    store(fp, "b", c.hour + 3599.5);
    store(fp, "c", c.hour + 3600);
    EXPECT_EQ(bundleAll(), 2);
    auto bundles = queue();
    ASSERT_EQ(bundles.size(), 2u);
    EXPECT_EQ(bundles[0].events, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(bundles[1].events, (std::vector<std::string>{"c"}));
    EXPECT_EQ(rows("raw_events"), 0);
    // Empties the queue so that the next case finds exactly its own two bundles, at positions 0
    // and 1.
    ASSERT_TRUE(database_->store()->executeSQL("DELETE FROM queue", nullptr));
    // Bundling the last raw event removed the metadata row, so it is put back for the next case.
    // The same platform gives the same fingerprint, which is why `fp` can stay constant.
    metadata("ios");
  }
}

TEST_F(VODABundlerTest, BundleAndEventTimesAreTheStoredTimesInWholeMilliseconds) {
  int64_t fp = metadata("ios");
  // Both times' milliseconds round up, but a time is never reported later than it happened.
  store(fp, "a", kHour + 10.433737);
  store(fp, "b", kHour + 20.4999);
  EXPECT_EQ(bundleAll(), 1);
  auto bundles = database_->queryBundles(10, int64_t{1} << 40, nullptr);
  ASSERT_TRUE(bundles);
  ASSERT_EQ(bundles->size(), 1u);
  const auto& bundle = bundles->front().first;
  // 10.433737 s is 10,433.737 ms and 20.4999 s is 20,499.9 ms. Rounding to the nearest would give
  // 10,434 and 20,500; cutting off the fraction gives the 10,433 and 20,499 expected here.
  const int64_t first = static_cast<int64_t>(kHour * 1000) + 10433;
  const int64_t last = static_cast<int64_t>(kHour * 1000) + 20499;
  EXPECT_EQ(NANOGetInt64(bundle.get(), VODAPBMeasurementBundle::start_timestamp_millis), first);
  EXPECT_EQ(NANOGetInt64(bundle.get(), VODAPBMeasurementBundle::end_timestamp_millis), last);
  std::vector<int64_t> times;
  for (const auto& event : NANOGetArray<VODAPBEvent>(bundle.get(), VODAPBMeasurementBundle::events)
                               .value_or(std::vector<std::shared_ptr<VODAPBEvent>>{}))
    times.push_back(NANOGetInt64(event.get(), VODAPBEvent::timestamp_millis));
  EXPECT_EQ(times, (std::vector<int64_t>{first, last}));
}

TEST_F(VODABundlerTest, ARowOfAnotherFingerprintEndsTheRun) {
  int64_t ios = metadata("ios");
  int64_t other = metadata("otro");
  // A bundle takes neighbouring rows only. "a1" and "a2" share a fingerprint and an hour, but "b1"
  // was stored between them, so they end up in separate bundles and the stored order is kept.
  store(ios, "a1", kHour + 1);
  store(other, "b1", kHour + 2);
  store(ios, "a2", kHour + 3);
  EXPECT_EQ(bundleAll(), 3);
  auto bundles = queue();
  ASSERT_EQ(bundles.size(), 3u);
  EXPECT_EQ(bundles[0].events, (std::vector<std::string>{"a1"}));
  EXPECT_EQ(bundles[1].events, (std::vector<std::string>{"b1"}));
  EXPECT_EQ(bundles[2].events, (std::vector<std::string>{"a2"}));
}

TEST_F(VODABundlerTest, ABundleHoldsAtMostTheEventLimit) {
  int64_t fp = metadata("ios");
  // At one millisecond apart, 1001 events span one second. Hour and fingerprint are therefore the
  // same throughout, and only the count can end the first bundle.
  for (int i = 0; i < 1001; ++i) store(fp, "e", kHour + i * 0.001);
  EXPECT_EQ(bundleAll(), 2);
  auto bundles = queue();
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_EQ(bundles[0].events.size(), 1000u);
  EXPECT_EQ(bundles[1].events.size(), 1u);
}

TEST_F(VODABundlerTest, ARunOfBlockedEventsIsDroppedWithItsMetadata) {
  configure({}, {"spam"});
  int64_t fp = metadata("ios");
  store(fp, "spam", kHour + 1);
  store(fp, "spam", kHour + 2);
  // The result is false because no bundle was made, yet the step has consumed both rows, as the
  // counts below show.
  EXPECT_FALSE(bundle());
  EXPECT_TRUE(logged("I-ACS023100"));
  EXPECT_TRUE(logged("I-ACS023099"));
  EXPECT_EQ(rows("queue"), 0);
  EXPECT_EQ(rows("raw_events"), 0);
  EXPECT_EQ(rows("raw_events_metadata"), 0);
}

TEST_F(VODABundlerTest, AnOldestEventOverTheSizeLimitTravelsAloneAndBundlingGoesOn) {
  // Each "grande" carries 90 characters, so two fit within 300 bytes, while "enorme" with its 450
  // cannot join them. It then becomes the oldest event and goes out alone; if it were merely held
  // back, it would stay the oldest and block "chico" behind it.
  configure({{"measurement.upload.max_batch_size", "300"}});
  int64_t fp = metadata("ios");
  store(fp, "grande", kHour + 1, 1);
  store(fp, "grande", kHour + 2, 1);
  // Over 450 bytes of event: over the limit on its own.
  store(fp, "enorme", kHour + 3, 5);
  store(fp, "chico", kHour + 4);
  EXPECT_EQ(bundleAll(), 3);
  auto bundles = queue();
  ASSERT_EQ(bundles.size(), 3u);
  EXPECT_EQ(bundles[0].events, (std::vector<std::string>{"grande", "grande"}));
  EXPECT_EQ(bundles[1].events, (std::vector<std::string>{"enorme"}));
  EXPECT_EQ(bundles[2].events, (std::vector<std::string>{"chico"}));
  EXPECT_EQ(rows("raw_events"), 0);
}

TEST_F(VODABundlerTest, ASizeLimitOfZeroBundlesOneEventAtATime) {
  // With a limit of zero each event is too big, so each one travels by the rule for an oldest
  // event over the limit. Without that rule nothing would be bundled here.
  configure({{"measurement.upload.max_batch_size", "0"}});
  int64_t fp = metadata("ios");
  store(fp, "a", kHour + 1);
  store(fp, "b", kHour + 2);
  EXPECT_EQ(bundleAll(), 2);
  EXPECT_EQ(queue().size(), 2u);
}

TEST_F(VODABundlerTest, ConversionMarksAreCappedPerDay) {
  configure({{"measurement.upload.max_conversions_per_day", "2"}});
  int64_t fp = metadata("ios");
  // The three events share one timestamp and hence one day, so they draw on the same daily
  // allowance of two.
  for (const char* name : {"compra", "compra", "compra"}) {
    auto event = VODAEvent::initWithOrigin("app", true, name, kHour + 1, 0, {});
    event->setConversion(true);
    ASSERT_TRUE(database_->insertRawEvent(event.get(), fp, false, nullptr));
  }
  EXPECT_EQ(bundleAll(), 1);
  auto bundles = database_->queryBundles(10, int64_t{1} << 40, nullptr);
  ASSERT_TRUE(bundles);
  ASSERT_EQ(bundles->size(), 1u);
  std::vector<bool> conversions;
  for (const auto& proto :
       NANOGetArray<VODAPBEvent>(bundles->front().first.get(), VODAPBMeasurementBundle::events)
           .value_or(std::vector<std::shared_ptr<VODAPBEvent>>{}))
    conversions.push_back(VODAEvent::initWithEventProto(*proto)->isConversion());
  // The third of the day is over the limit: it travels, no longer a conversion.
  EXPECT_EQ(conversions, (std::vector<bool>{true, true, false}));
  EXPECT_TRUE(logged("I-ACS023102"));
  auto counts = database_->dailyCounts(nullptr);
  ASSERT_TRUE(counts);
  // The count stops at the limit: the event that lost its mark is not added to it.
  EXPECT_EQ(counts->conversionsCount(), 2);
}

TEST_F(VODABundlerTest, RealTimeMarksAreCappedPerDay) {
  configure({{"measurement.upload.max_realtime_events_per_day", "1"}});
  int64_t fp = metadata("ios");
  for (const char* name : {"uno", "dos"}) {
    auto event = VODAEvent::initWithOrigin("app", true, name, kHour + 1, 0, {});
    event->setRealtime(true);
    ASSERT_TRUE(database_->insertRawEvent(event.get(), fp, true, nullptr));
  }
  EXPECT_EQ(bundleAll(), 1);
  EXPECT_TRUE(logged("I-ACS023104")); // the second is over the limit
  auto counts = database_->dailyCounts(nullptr);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->realtimeCount(), 1);
  // One event that keeps its mark is enough for the queue to report a real-time bundle, even
  // though the other one in that bundle lost its own.
  EXPECT_EQ(database_->containsRealtimeBundles(nullptr), Value(int64_t{1}));
}

} // namespace
} // namespace vod

namespace vod {
namespace {

// A stored bundle's bytes are exactly its message's encoding: events with previous times (a name
// seen before), conversion and real-time marks, every kind of value, beside the metadata fields.
TEST_F(VODABundlerTest, StoredBundleBytesAreTheEncodingOfTheirMessage) {
  int64_t fp = metadata("ios");
  // All 40 events fall within 40 seconds of one hour, so they form one bundle. The remainders mix
  // the cases: `_c` is on 8 events, `_r` on 6, and both are on events 0 and 35. Quantities run
  // from -20 to 19, so negative integers are encoded too.
  for (int i = 0; i < 40; ++i) {
    VODAObjectParameters parameters{{"item", VODAObject("SKU-" + std::to_string(i))},
                                    {"quantity", VODAObject(Value(int64_t{i - 20}))},
                                    {"price", VODAObject(Value(2.5 * i))}};
    if (i % 5 == 0) parameters.emplace_back("_c", VODAObject(Value(int64_t{1})));
    if (i % 7 == 0) parameters.emplace_back("_r", VODAObject(Value(int64_t{1})));
    auto event =
        VODAEvent::initWithOrigin("app", false, "e" + std::to_string(i % 3), kHour + i, 0, parameters);
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(database_->insertRawEvent(event.get(), fp, false, nullptr));
  }
  EXPECT_EQ(bundleAll(), 1);
  auto rows = database_->store()->recordsForQuery("SELECT data FROM queue", {}, nullptr);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  Result<Bytes> inflated = gunzip(ByteView(rows->front().find("data")->asData()), 1 << 24);
  ASSERT_TRUE(inflated);
  auto bundle = VODAPBMeasurementBundle::initWithBuffer(inflated.value());
  ASSERT_NE(bundle, nullptr);
  auto events = NANOGetArray<VODAPBEvent>(bundle.get(), VODAPBMeasurementBundle::events);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 40u);
  // Event 39 is named "e0", as 39 divides by 3, and that name was last used by event 36, so it
  // must carry a previous time.
  EXPECT_TRUE(NANOHasField(events->back().get(), VODAPBEvent::previous_timestamp_millis));
  // Decoding the stored bytes and encoding the message again must reproduce them exactly, which
  // would show up any difference in field order or number encoding.
  EXPECT_EQ(bundle->protoBuffer(), inflated.value());
}

} // namespace
} // namespace vod
