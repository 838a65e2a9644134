// The public interface end to end: the app configured from a fixture bundle starts the interface,
// which makes the shared engine over the test's sandbox; events and user properties travel the
// interface's queues into the engine's database.
#include "analytics/interface/ZEDUrazodivu.h"

#include "analytics/engine/VODAASIdentifierManager.h"
#include "analytics/engine/VODAEnvironmentInfo.h"
#include "analytics/engine/VODAIdentity.h"
#include "analytics/engine/VODAMeasurement.h"
#include "analytics/engine/VODAPersistedConfig.h"
#include "analytics/model/VODAAEU.h"
#include "analytics/reporters/VODAAppDelegateProxy.h"
#include "analytics/reporters/VODAInAppPurchaseTransactionReporter.h"
#include "analytics/reporters/VODASessionReporter.h"
#include "analytics/storage/VODADatabase.h"
#include "core/VODApp.h"
#include "core/VODComponentRegistry.h"
#include "core/ZEDUrazodivuConfiguration.h"
#include "platform/application/Application.h"
#include "platform/stores/Keychain.h"
#include "platform/stores/UserDefaults.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/RunLoop.h"
#include "platform/uikit/testing/Driver.h"
#include "tests/analytics/MonitorTestSupport.h"
#include "tests/core/VODAppTestSupport.h"
#include "tests/support/WaitUntil.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace vod {
namespace {

// Stands in for a device without an advertising identifier and with tracking off, so the identity
// built in components() does not depend on the machine that runs the test.
class NoAdvertisingID : public VODAAdvertisingIdentifierProvider {
 public:
  std::optional<std::string> advertisingIdentifier() const override { return std::nullopt; }
  bool isAdvertisingTrackingEnabled() const override { return false; }
};

// A copy of what the tests compare, taken on the worker queue, so it can be read afterwards on the
// test's thread without touching the database.
struct StoredEvent {
  std::string name;
  double timestamp = 0;
  VODAParameters parameters;
  // A missing parameter gives -1 and not 0, because 0 is a value some tests expect, such as "_pfo"
  // on a first open.
  int64_t int64(std::string_view key) const {
    const VODAValue* value = parameters.find(key);
    return value ? value->int64Value() : -1;
  }
  // A missing parameter and one of another type both give an empty string. The type is checked
  // before the value is dereferenced, so a number under the key fails the expectation instead of
  // the process.
  std::string string(std::string_view key) const {
    const VODAValue* value = parameters.find(key);
    return value && value->isString() ? *value->stringValue() : std::string();
  }
};

// Runs the public interface against the shared engine. configure() starts both, the calls under
// test then pass from the interface's serial queue to the engine's worker queue, and stored()
// reads the result back from raw_events. Because two queues are involved, anything a test looks at
// directly needs settle() first. initTimestamp_ and the property and service files count only if
// they are set before configure() or relaunch().
class ZEDUrazodivuTest : public testing::VODAppFixture {
 protected:
  void SetUp() override {
    analyticstest::ProcessMonitorSandbox::ensure();
    VODAppFixture::SetUp();
    // The provider is called when the shared engine is made, not here, so a test may still change
    // initTimestamp_ in its first lines. It captures this, which is why TearDown removes it.
    VODAMeasurement::setSharedInstanceComponentsForTesting([this] { return components(); });
    ZEDUrazodivu::registerComponent();
  }
  void TearDown() override {
    // The interface is reset while the component provider is still in place, and the monitor is
    // flushed before the base fixture is torn down, so that its pending lines are written first.
    ZEDUrazodivu::resetForTesting();
    VODAMeasurement::setSharedInstanceComponentsForTesting(nullptr);
    VODAMeasurement::monitor()->flushForTesting();
    VODAppFixture::TearDown();
  }

  VODAMeasurement::Components components() {
    VODAMeasurement::Components components;
    // One persisted configuration is shared by the engine and the identity made below; the lambda
    // captures the pointer so that both see the same stored values.
    components.persistedConfig = VODAPersistedConfig::initWithSuiteName(kVODAPersistedConfigSuiteName);
    components.identity = [persisted = components.persistedConfig] {
      VODAIdentity::Environment environment;
      environment.identifierManager =
          std::make_shared<VODAASIdentifierManager>(std::make_shared<NoAdvertisingID>());
      environment.vendorIdentifier = [] {
        return std::optional<std::string>("0D5F37A2-6D1C-4E4B-9F00-3C9B5E0F1A22");
      };
      environment.adIDCacheTime = [] { return 1.0; };
      return VODAIdentity::initWithPersistedConfig(persisted, VODOptions::defaultOptions(), environment);
    };
    VODAEnvironmentInfo::Environment device;
    // Language, time zone and model are fixed, so neither the events nor the audience data depend
    // on the host's settings.
    device.preferredLanguages = [] { return std::vector<std::string>{"es-ES"}; };
    device.timeZoneOffset = VODANamedTimeZoneOffset("GMT");
    device.deviceModel = [] { return std::optional<std::string>("x86_64"); };
    components.environment = std::make_shared<VODAEnvironmentInfo>(device);
    // The keychain belongs to the fixture and not to the engine. That is what lets it outlive
    // relaunch() and a deleted database.
    components.keychain = keychain_;
    components.initTimestamp = initTimestamp_;
    return components;
  }

  // Configures the default app (which starts the interface) and waits for what that set going.
  void configure() {
    VODApp::configure();
    settle();
  }
  // A later launch of the app: the process state is forgotten, the sandbox and keychain stay.
  void relaunch() {
    ZEDUrazodivu::resetForTesting();
    resetProcessState();
    ZEDUrazodivu::registerComponent();
    configure();
  }
  std::shared_ptr<VODAMeasurement> engine() { return VODAMeasurement::sharedInstance(); }
  // Waits until the interface's queue and the engine's worker queue have run what was queued, and
  // what that queued in turn.
  void settle() {
    for (int round = 0; round < 4; ++round) {
      ZEDUrazodivu::drainSerialQueueForTesting();
      if (auto shared = engine()) {
        std::promise<void> done;
        shared->scheduleOnWorkerQueue([&done] { done.set_value(); });
        done.get_future().wait();
      }
    }
  }
  // Hands the engine's database to `fn` on the queue that owns it and waits. An engine must exist,
  // which stored() checks beforehand, and the call must not come from the worker queue, since it
  // would then wait for itself.
  template <typename Fn> void onWorker(Fn fn) {
    std::promise<void> done;
    engine()->scheduleOnWorkerQueue([&] {
      fn(*engine()->database());
      done.set_value();
    });
    done.get_future().wait();
  }
  // Reads the events in the order they were inserted, which rowid gives. It settles first, so a
  // call made just before is included. Without an engine the result is empty, and a row that
  // cannot be decoded is passed over.
  std::vector<StoredEvent> stored() {
    settle();
    std::vector<StoredEvent> events;
    if (!engine()) return events;
    onWorker([&](VODADatabase& database) {
      auto rows =
          database.store()->recordsForQuery("SELECT rowid, * FROM raw_events ORDER BY rowid", {}, nullptr);
      for (const Dictionary& row : rows.value_or(std::vector<Dictionary>{})) {
        Error error;
        auto data = database.rawEventDataFromDictionary(row, &error);
        if (!data) continue;
        const VODAEvent& event = *data->rawEvent();
        events.push_back({event.name(), event.timestamp(), event.parameters()});
      }
    });
    return events;
  }
  std::vector<std::string> storedNames() {
    std::vector<std::string> names;
    for (const auto& event : stored()) names.push_back(event.name);
    return names;
  }
  std::vector<StoredEvent> storedNamed(std::string_view name) {
    std::vector<StoredEvent> out;
    for (auto& event : stored())
      if (event.name == name) out.push_back(event);
    return out;
  }
  // The "_err" codes stored, in order.
  std::vector<int64_t> storedErrors() {
    std::vector<int64_t> codes;
    for (const auto& event : storedNamed("_err")) codes.push_back(event.int64("_err"));
    return codes;
  }
  // The flush makes lines that are still buffered visible to the count.
  size_t monitorCount(std::string_view code) {
    VODAMeasurement::monitor()->flushForTesting();
    return countLogCode(code);
  }
  // Turns the asynchronous query into a blocking one. The answer is delivered on a global queue,
  // so waiting here cannot hold up its delivery, as it could if the answer were sent to the main
  // queue.
  Dictionary userProperties(bool includingInternal) {
    std::promise<Dictionary> answer;
    ZEDUrazodivu::userPropertiesIncludingInternal(
        includingInternal, DispatchQueue::global(),
        [&answer](const Dictionary& properties) { answer.set_value(properties); });
    return answer.get_future().get();
  }

  // A fixed time in seconds for the engine's start, so the first-open values derived from it are
  // the same in each run.
  double initTimestamp_ = 1'700'000'000.0;
  std::shared_ptr<InMemoryKeychain> keychain_ = std::make_shared<InMemoryKeychain>();
};

// Four threads log ten events before any app exists, so the order in which the calls are queued is
// up to the scheduler. After the start they must be stored by time of call, each with a timestamp
// taken at the call and not at the start.
TEST_F(ZEDUrazodivuTest, CallsBeforeStartRunAfterItInTimestampOrderAndOnlyInternalNamesWithoutAnApp) {
  std::mutex mutex;
  std::vector<std::pair<double, double>> windows(10); // per event: before and after its call
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The threads take every fourth index: 0, 4, 8 and 1, 5, 9 and 2, 6 and 3, 7. Together they
      // cover 0 to 9 once each, so no two threads write the same window.
      for (int i = t; i < 10; i += 4) {
        double before = Clock::shared()->now();
        ZEDUrazodivu::logInternalEventWithOrigin("auto", "_x" + std::to_string(i), {});
        double after = Clock::shared()->now();
        std::lock_guard lock(mutex);
        windows[i] = {before, after};
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ZEDUrazodivu::logEventWithName("level_up", {});                   // public: needs the app
  ZEDUrazodivu::logInternalEventWithOrigin("auto", "internal", {}); // internal name without "_"
  EXPECT_EQ(monitorCount("I-ACS025018"), 2u);

  configure();
  std::vector<StoredEvent> events;
  for (auto& event : stored())
    if (event.name.starts_with("_x")) events.push_back(event);
  ASSERT_EQ(events.size(), 10u);
  for (size_t i = 0; i < events.size(); ++i) {
    // The number after "_x" leads back to the window measured around that call; the stored order
    // itself says nothing about which thread it came from.
    int index = std::stoi(events[i].name.substr(2));
    EXPECT_GE(events[i].timestamp, windows[index].first - 0.001);
    EXPECT_LE(events[i].timestamp, windows[index].second + 0.001); // stored in whole milliseconds
    if (i > 0) {
      EXPECT_GE(events[i].timestamp, events[i - 1].timestamp);
    }
  }
  // A refused call is dropped for good: starting the app afterwards does not bring it back.
  for (const auto& event : stored()) EXPECT_NE(event.name, "level_up");
}

// The loop makes 1001 calls while 1000 may wait. The event numbered 0 gives way, 1 to 1000 are
// stored, and the loss is logged once.
TEST_F(ZEDUrazodivuTest, OfMoreCallsBeforeStartThanMayWaitTheOldestGiveWay) {
  for (int i = 0; i <= 1000; ++i)
    ZEDUrazodivu::logInternalEventWithOrigin("auto", "_w", {{"i", VODAValue(int64_t{i})}});
  configure();
  std::vector<StoredEvent> events = storedNamed("_w");
  ASSERT_EQ(events.size(), 1000u);
  EXPECT_EQ(events.front().int64("i"), 1);
  EXPECT_EQ(events.back().int64("i"), 1000);
  EXPECT_EQ(monitorCount("I-ACS025025"), 1u);
}

TEST_F(ZEDUrazodivuTest, OnlyEventsGiveWayToCallsBeforeStartQueriesAnswerAndListenersRegister) {
  // The oldest waiting calls are a property query, a listener and a removal; then the queue fills
  // with events.
  std::atomic<int> answers{0};
  ZEDUrazodivu::userPropertiesIncludingInternal(false, DispatchQueue::global(),
                                                [&answers](const Dictionary&) { ++answers; });
  std::atomic<int> heard{0};
  ZEDUrazodivu::ListenerToken token = ZEDUrazodivu::addLogEventListener([&heard](const VODAEvent& event) {
    if (event.name() == "_w") ++heard;
  });
  ASSERT_NE(token, 0u);
  std::atomic<int> maxAnswers{0};
  ZEDUrazodivu::sharedInstance().maxUserPropertiesForOrigin("app", DispatchQueue::global(),
                                                            [&maxAnswers](int64_t) { ++maxAnswers; });
  for (int i = 0; i < 1000; ++i)
    ZEDUrazodivu::logInternalEventWithOrigin("auto", "_w", {{"i", VODAValue(int64_t{i})}});
  configure();

  // The three kept their places; the three oldest events gave way.
  std::vector<StoredEvent> events = storedNamed("_w");
  ASSERT_EQ(events.size(), 997u);
  EXPECT_EQ(events.front().int64("i"), 3);
  EXPECT_EQ(events.back().int64("i"), 999);
  EXPECT_EQ(monitorCount("I-ACS025025"), 1u);
  ASSERT_TRUE(testing::waitUntil([&] { return answers.load() == 1 && maxAnswers.load() == 1; },
                                 std::chrono::seconds(30)));
  // The listener registered before start hears what is logged.
  const int before = heard.load();
  ZEDUrazodivu::logInternalEventWithOrigin("auto", "_w", {});
  ASSERT_TRUE(testing::waitUntil([&] { return heard.load() == before + 1; }, std::chrono::seconds(30)));
  ZEDUrazodivu::removeLogEventListener(token);
  settle();
  // Checked at the very end to show that a query held back until the start is answered once and
  // not repeated.
  EXPECT_EQ(answers.load(), 1);
}

// A refused name is not stored; an "_err" event takes its place with the reason as its number: 13
// for the reserved name and 2 for the malformed one. The order of the codes follows the order of
// the calls.
TEST_F(ZEDUrazodivuTest, NameChecksOfThePublicEntry) {
  configure();
  ZEDUrazodivu::logEventWithName("app_remove", {}); // reserved
  ZEDUrazodivu::logEventWithName("1st level", {});  // invalid
  EXPECT_EQ(storedErrors(), (std::vector<int64_t>{13, 2}));
  for (const auto& event : stored()) {
    EXPECT_NE(event.name, "app_remove");
    EXPECT_NE(event.name, "1st level");
  }
}

// The array of two items is unpacked: one "view_cart" and one "_ep" for each item, three events in
// all. The shared "_eid" ties them together, and the screen name given once must be on each of
// them.
TEST_F(ZEDUrazodivuTest, AForwardedOriginMovesTheScreenNameOntoEveryEventOfTheArray) {
  configure();
  Array items{Value(Dictionary{{"item", Value("a")}}), Value(Dictionary{{"item", Value("b")}})};
  ZEDUrazodivu::logEventWithOrigin("app+dtm", "view_cart",
                                   {{"_sn", VODAObject("Carrito")},
                                    {"_sc", VODAObject("CarritoVC")},
                                    {"_si", VODAObject(VODAValue(int64_t{7}))},
                                    {"items", VODAObject(Value(items))}});
  std::vector<StoredEvent> events;
  for (auto& event : stored())
    if (event.name == "view_cart" || event.name == "_ep") events.push_back(event);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "view_cart");
  for (const auto& event : events) {
    EXPECT_EQ(event.string("_sn"), "Carrito");
    EXPECT_EQ(event.int64("_eid"), events[0].int64("_eid"));
  }
}

// The interceptor takes the public event over completely, so it is neither stored nor heard by the
// listener. Of the internal events only "_v" is told to the listener, while the other three are
// stored without being told to anyone.
TEST_F(ZEDUrazodivuTest, InterceptorListenersAndWhatSkipsThem) {
  configure();
  std::vector<std::string> intercepted, heard;
  ZEDUrazodivu::setLogEventInterceptor([&](const std::string&, const std::string& name,
                                           const VODAObjectParameters&,
                                           double) { intercepted.push_back(name); });
  ZEDUrazodivu::addLogEventListener([&](const VODAEvent& event) { heard.push_back(event.name()); });
  ZEDUrazodivu::logEventWithName("level_up", {});
  ZEDUrazodivu::logInternalEventWithOrigin("auto", "_v", {});
  ZEDUrazodivu::logInternalEventWithOrigin("am", "_ad", {});
  ZEDUrazodivu::logInternalEventWithOrigin("auto", "_xa", {});
  ZEDUrazodivu::logInternalEventWithOrigin("auto", "_xu", {});
  // The vectors are filled by the callbacks without a lock, so they are read only after this.
  settle();
  EXPECT_EQ(intercepted, std::vector<std::string>{"level_up"});
  EXPECT_EQ(heard, std::vector<std::string>{"_v"});
  std::vector<std::string> names = storedNames();
  for (const char* name : {"_v", "_ad", "_xa", "_xu"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  EXPECT_EQ(std::find(names.begin(), names.end(), "level_up"), names.end());
}

// A listener may add another while the listeners are being called. The new one does not take part
// in the round that is running, so it misses "first" and hears "second".
TEST_F(ZEDUrazodivuTest, AListenerAddedInsideAListenerHearsTheNextEvent) {
  configure();
  std::vector<std::string> inner;
  bool added = false;
  ZEDUrazodivu::addLogEventListener([&](const VODAEvent&) {
    if (added) return;
    added = true;
    ZEDUrazodivu::addLogEventListener([&](const VODAEvent& event) { inner.push_back(event.name()); });
  });
  ZEDUrazodivu::logEventWithName("first", {});
  ZEDUrazodivu::logEventWithName("second", {});
  settle();
  EXPECT_EQ(inner, std::vector<std::string>{"second"});
}

// Adding and removing keep their place among the logged events. The first listener is removed
// between two events and hears exactly one, while the second hears both. A null listener is
// refused with token 0, and removing a token that was never given leaves both registered.
TEST_F(ZEDUrazodivuTest, ARemovedListenerHearsNothingAndAnUnknownTokenChangesNothing) {
  configure();
  int first = 0, second = 0;
  ZEDUrazodivu::ListenerToken token = ZEDUrazodivu::addLogEventListener([&](const VODAEvent&) { ++first; });
  ZEDUrazodivu::addLogEventListener([&](const VODAEvent&) { ++second; });
  EXPECT_EQ(ZEDUrazodivu::addLogEventListener(nullptr), 0u);
  ZEDUrazodivu::removeLogEventListener(token + 1000);
  ZEDUrazodivu::logEventWithName("level_up", {});
  ZEDUrazodivu::removeLogEventListener(token);
  ZEDUrazodivu::logEventWithName("level_up", {});
  settle();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
}

TEST_F(ZEDUrazodivuTest, DisabledAnalyticsStoresNothingTellsNoListenerAndAnswersNoProperties) {
  configure();
  ZEDUrazodivu::setUserPropertyString(VODAObject("gold"), "tier");
  settle();
  // The start has stored events of its own, so the check is that the number stays the same and not
  // that it is zero.
  size_t before = stored().size();
  ZEDUrazodivu::setAnalyticsEnabled(false);
  int heard = 0;
  ZEDUrazodivu::addLogEventListener([&](const VODAEvent&) { ++heard; });
  ZEDUrazodivu::logEventWithName("level_up", {});
  EXPECT_EQ(stored().size(), before);
  // Safe to read here because stored() on the line before has settled the queues.
  EXPECT_EQ(heard, 0);
  EXPECT_EQ(userProperties(false).size(), 0u);
  EXPECT_EQ(monitorCount("I-ACS025008"), 1u);
  // Disabling hides the properties from the query but does not delete them: once enabled again,
  // "tier" is back with its old value.
  ZEDUrazodivu::setAnalyticsEnabled(true);
  Dictionary properties = userProperties(false);
  EXPECT_EQ(testing::at(properties, "tier"), Value("gold"));
}

// Up to 25 public properties are kept. Of p0 to p25 the last is refused, with one log line and one
// "_err" event of code 9. The user ID is internal and takes none of the 25 places.
TEST_F(ZEDUrazodivuTest, UserPropertyLimitsAndTheQueryWithoutInternalNames) {
  configure();
  ZEDUrazodivu::setUserID(VODAObject("user-42")); // internal: not among the public ones
  for (int i = 0; i < 26; ++i) ZEDUrazodivu::setUserPropertyString(VODAObject("v"), "p" + std::to_string(i));
  settle();
  EXPECT_EQ(monitorCount("I-ACS023084"), 1u);
  EXPECT_EQ(storedErrors(), std::vector<int64_t>{9});
  // Internal properties count per origin: 25 of "auto" ("_fot" and 24 more) leave room for "rcm".
  for (int i = 0; i < 24; ++i)
    ZEDUrazodivu::setInternalUserProperty(VODAObject("v"), "_a" + std::to_string(i));
  ZEDUrazodivu::sharedInstance().setInternalUserProperty(VODAObject("1"), "_ln", "rcm");
  settle();
  // Still the single line from the public properties: neither the 25 of "auto" nor the one of
  // "rcm" went over a limit.
  EXPECT_EQ(monitorCount("I-ACS023084"), 1u);
  Dictionary all = userProperties(true);
  EXPECT_EQ(testing::at(all, "_ln"), Value("1"));
  EXPECT_EQ(testing::at(all, "_id"), Value("user-42"));
  Dictionary publicOnly = userProperties(false);
  EXPECT_EQ(publicOnly.size(), 25u);
  EXPECT_FALSE(publicOnly.contains("_id"));
  // The user ID never reaches the log in the clear.
  for (const auto& line : logLines()) EXPECT_EQ(line.find("user-42"), std::string::npos) << line;
}

// The two lengths lie on either side of the limit: 33 characters are refused with a log line, 32
// are still accepted.
TEST_F(ZEDUrazodivuTest, AnOriginOfMoreThan32CharactersIsRefused) {
  configure();
  ZEDUrazodivu::sharedInstance().setInternalUserProperty(VODAObject("v"), "_o1", std::string(33, 'o'));
  ZEDUrazodivu::sharedInstance().setInternalUserProperty(VODAObject("v"), "_o2", std::string(32, 'o'));
  settle();
  EXPECT_EQ(monitorCount("I-ACS025005"), 1u);
  Dictionary all = userProperties(true);
  EXPECT_FALSE(all.contains("_o1"));
  EXPECT_TRUE(all.contains("_o2"));
}

// Messaging calls analytics through function slots in the component table and not through the
// class. The slots are checked before use because calling an empty std::function throws. The
// origin passed in comes back as the event's "_o".
TEST_F(ZEDUrazodivuTest, MessagingReachesTheInterfaceThroughTheComponentTable) {
  configure();
  std::optional<VODComponent> analytics = VODComponentRegistry::componentNamed(kVODComponentAnalytics);
  ASSERT_TRUE(analytics && analytics->logInternalEvent && analytics->setInternalUserProperty);
  analytics->logInternalEvent("rcm", "_nf", Dictionary{{"_nmid", Value("m-1")}});
  analytics->setInternalUserProperty("c-7", "_ln");
  auto notifications = storedNamed("_nf");
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0].string("_o"), "rcm");
  EXPECT_EQ(notifications[0].string("_nmid"), "m-1");
  EXPECT_EQ(testing::at(userProperties(true), "_ln"), Value("c-7"));
}

// The event logged while collection is off is lost, not kept for later: switching on again stores
// only what is logged from then on. The notification with text as its value changes nothing, so
// the engine is still disabled after it.
TEST_F(ZEDUrazodivuTest, TheCollectionSwitchOfTheConfigurationDisablesAndEnablesTheEngine) {
  configure();
  ZEDUrazodivuConfiguration::sharedInstance()->setAnalyticsCollectionEnabled(false);
  ZEDUrazodivuConfiguration::sharedInstance()->postNotificationName(
      kZEDUrazodivuConfigurationSetEnabledNotification,
      Value("yes")); // not a number: ignored
  ZEDUrazodivu::logEventWithName("while_off", {});
  settle();
  EXPECT_FALSE(engine()->isEnabled());
  EXPECT_EQ(monitorCount("I-ACS025000"), 1u);
  ZEDUrazodivuConfiguration::sharedInstance()->setAnalyticsCollectionEnabled(true);
  ZEDUrazodivu::logEventWithName("while_on", {});
  EXPECT_TRUE(storedNamed("while_off").empty());
  EXPECT_EQ(storedNamed("while_on").size(), 1u);
}

// The whole string has to be decimal. "123" is stored as the number 123, while "12a" stays the
// text "12a" and is not cut down to 12.
TEST_F(ZEDUrazodivuTest, AnAdEventIDStringBecomesANumberWhenItIsDecimal) {
  configure();
  ZEDUrazodivu::sharedInstance().logInstanceInternalEventWithOrigin("am", "_ax",
                                                                    {{"_aeid", VODAObject("123")}});
  ZEDUrazodivu::sharedInstance().logInstanceInternalEventWithOrigin("am", "_ay",
                                                                    {{"_aeid", VODAObject("12a")}});
  auto decimal = storedNamed("_ax");
  auto other = storedNamed("_ay");
  ASSERT_EQ(decimal.size(), 1u);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(decimal[0].int64("_aeid"), 123);
  EXPECT_EQ(other[0].string("_aeid"), "12a");
}

// The result is the start of the hour after the one the time lies in. 1 ms past ten gives eleven,
// and so does ten exactly, since a time already on the hour is not left as it is.
TEST(ZEDUrazodivuRoundingTest, FirstOpenHourIsRoundedUpEvenOnTheHour) {
  const int64_t tenOClock = 1'700'042'400'000; // a whole hour
  EXPECT_EQ(tenOClock % 3600000, 0);
  EXPECT_EQ(VODAMeasurement::timestampMillisRoundedUpToNextHour(tenOClock + 1), tenOClock + 3600000);
  EXPECT_EQ(VODAMeasurement::timestampMillisRoundedUpToNextHour(tenOClock), tenOClock + 3600000);
}

// Three launches: a first install, a normal relaunch and a reinstall. The "_pfo" parameter tells
// the first from the last, going from 0 to 1, and the relaunch in between adds no event because
// the database already holds one.
TEST_F(ZEDUrazodivuTest, FirstOpenIsReportedOnceAndAReinstallCountsTheEarlierOne) {
  initTimestamp_ = 1'700'042'400.001; // 1 ms past the hour
  configure();
  auto firstOpens = storedNamed("_f");
  ASSERT_EQ(firstOpens.size(), 1u);
  EXPECT_EQ(firstOpens[0].int64("_pfo"), 0);
  EXPECT_FALSE(firstOpens[0].parameters.contains("_pdmp"));
  auto engagements = storedNamed("_e");
  ASSERT_EQ(engagements.size(), 1u);
  EXPECT_EQ(engagements[0].int64("_et"), 1);
  // The start at 1'700'042'400'001 ms is rounded up to the next full hour, 1'700'046'000'000.
  EXPECT_EQ(testing::at(userProperties(true), "_fot"), Value(int64_t{1'700'046'000'000}));

  relaunch(); // the same database: nothing to report
  EXPECT_EQ(storedNamed("_f").size(), 1u);

  // A reinstall: the keychain stays, the database goes.
  ZEDUrazodivu::resetForTesting();
  Error error;
  // The interface was reset first so that the engine no longer uses the database when its file is
  // removed. relaunch() resets it once more, which does no harm.
  VODADeleteDatabaseFile(kVODADatabaseFileName, &error);
  relaunch();
  firstOpens = storedNamed("_f");
  ASSERT_EQ(firstOpens.size(), 1u);
  EXPECT_EQ(firstOpens[0].int64("_pfo"), 1);
}

// The stored events belong to the app ID they were logged under, so they are discarded when it
// changes. A new first open is then reported, and its "_pdmp" holds the former ID; on a plain
// first install that parameter is absent.
TEST_F(ZEDUrazodivuTest, AnotherAppIDWipesTheDatabaseAndTheFirstOpenNamesThePreviousOne) {
  configure();
  ZEDUrazodivu::logEventWithName("level_up", {});
  EXPECT_EQ(storedNamed("level_up").size(), 1u);
  ZEDUrazodivu::resetForTesting();
  Dictionary info = testing::defaultServiceInfo();
  info.set("DUZIVE_APP_ID", Value("1:123456789012:ios:ffffffffffffffff"));
  // Written between the two launches, because the ID is read when the app is configured.
  writeServiceInfo(info);
  relaunch();
  EXPECT_TRUE(storedNamed("level_up").empty());
  auto firstOpens = storedNamed("_f");
  ASSERT_EQ(firstOpens.size(), 1u);
  EXPECT_EQ(firstOpens[0].string("_pdmp"), testing::kTestAppID);
}

// A link that arrives before the start is kept in the user defaults and turned into an event by
// the start. The campaign keys lose their "utm_" prefix and other query items are dropped. Its
// time is the start minus 1 ms, 1'700'042'399'999, so it sorts before the first open.
TEST_F(ZEDUrazodivuTest, TheLaunchLinkBecomesACampaignEventOneMillisecondBeforeTheFirstOpen) {
  initTimestamp_ = 1'700'042'400.0;
  VODAMeasurement::storeLaunchDeepLink(nullptr, "tareas://abrir?utm_source=correo&utm_medium=email&other=x");
  configure();
  auto campaigns = storedNamed("_cmp");
  ASSERT_EQ(campaigns.size(), 1u);
  EXPECT_EQ(campaigns[0].string("source"), "correo");
  EXPECT_EQ(campaigns[0].string("medium"), "email");
  EXPECT_FALSE(campaigns[0].parameters.contains("other"));
  EXPECT_EQ(campaigns[0].int64("click_timestamp"), 1'700'042'400'000 - 1);
  // The stored link is removed once it has been used; left there, it would be reported again at
  // the next launch.
  EXPECT_FALSE(UserDefaults::standard()->stringForKey(kVODADeepLinkDefaultsKey));
}

// "utm_content" and "utm_term" alone do not make a campaign, so the first link gives no event;
// "gclid" or "utm_campaign" is enough for the other two. The listener is told about both opened
// URLs, including the one without a campaign.
TEST_F(ZEDUrazodivuTest, DeepLinksNeedOneRequiredCampaignKey) {
  configure();
  std::vector<std::string> opened;
  ZEDUrazodivu::setOpenURLListener([&](const std::string& url) { opened.push_back(url); });
  settle();
  ZEDUrazodivu::handleOpenURL("tareas://x?utm_content=a&utm_term=b");
  ZEDUrazodivu::handleOpenURL("tareas://x?gclid=abc");
  ZEDUrazodivu::handleUserActivity(
      {kVODAUserActivityTypeBrowsingWeb, "https://tareas.localhost/p?utm_campaign=rebajas"});
  settle();
  auto campaigns = storedNamed("_cmp");
  ASSERT_EQ(campaigns.size(), 2u);
  EXPECT_EQ(campaigns[0].string("gclid"), "abc");
  EXPECT_EQ(campaigns[0].parameters.size(), 2u); // "gclid" and "_o"
  // Only the link of a launch gets a click time; one opened while the app runs does not carry the
  // parameter.
  EXPECT_FALSE(campaigns[0].parameters.contains("click_timestamp"));
  EXPECT_EQ(campaigns[1].string("campaign"), "rebajas");
  EXPECT_EQ(opened.size(), 2u); // the user activity does not reach the listener
}

TEST_F(ZEDUrazodivuTest, AppAndOSUpdatesAreReportedWithThePreviousVersion) {
  configure();
  EXPECT_TRUE(storedNamed("_au").empty()); // the first recorded version is only stored
  ZEDUrazodivu::resetForTesting();
  writeInfoPlist(Dictionary{{"CFBundleIdentifier", Value(testing::kTestBundleID)},
                            {"CFBundleShortVersionString", Value("2.0")}});
  // The stored versions are replaced between the launches, so the relaunch compares "1.0" with the
  // "2.0" of the property list, and "0.1" with the version of the system it runs on. Each
  // difference gives one event that names the old value.
  VODAPersistedConfig::initWithSuiteName(kVODAPersistedConfigSuiteName)->setAppVersion(std::string("1.0"));
  VODAPersistedConfig::initWithSuiteName(kVODAPersistedConfigSuiteName)->setOSVersion(std::string("0.1"));
  relaunch();
  auto updates = storedNamed("_au");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].string("_pv"), "1.0");
  auto osUpdates = storedNamed("_ou");
  ASSERT_EQ(osUpdates.size(), 1u);
  EXPECT_EQ(osUpdates[0].string("_po"), "0.1");
}

// The total is kept in millionths: 1.5 + 2 = 3.5 gives 3'500'000. "usd" and "USD" count as one
// currency, and a whole number is accepted as a value. "US" is no three-letter code, so that
// purchase is stored without adding to a total.
TEST_F(ZEDUrazodivuTest, APurchaseAddsToTheLifetimeValueOfItsCurrency) {
  configure();
  ZEDUrazodivu::logEventWithName("ecommerce_purchase",
                                 {{"currency", VODAObject("usd")}, {"value", VODAObject(Value(1.5))}});
  ZEDUrazodivu::logEventWithName("ecommerce_purchase",
                                 {{"currency", VODAObject("USD")}, {"value", VODAObject(Value(2))}});
  ZEDUrazodivu::logEventWithName("ecommerce_purchase",
                                 {{"currency", VODAObject("US")}, {"value", VODAObject(Value(2))}});
  EXPECT_EQ(storedNamed("ecommerce_purchase").size(), 3u);
  EXPECT_EQ(testing::at(userProperties(true), "_ltv_USD"), Value(int64_t{3'500'000}));
}

// 9e12 in millionths is 9e18, just below the int64 limit of about 9.22e18. A second one would make
// 18e18, so that purchase is neither added nor stored and the total keeps its earlier value.
TEST_F(ZEDUrazodivuTest, ALifetimeValueThatWouldOverflowDropsThePurchase) {
  configure();
  const VODAObjectParameters nearTheBound{{"currency", VODAObject("EUR")},
                                          {"value", VODAObject(Value(9e12))}};
  ZEDUrazodivu::logEventWithName("ecommerce_purchase", nearTheBound);
  ZEDUrazodivu::logEventWithName("ecommerce_purchase", nearTheBound);
  EXPECT_EQ(storedNamed("ecommerce_purchase").size(), 1u);
  EXPECT_EQ(monitorCount("I-ACS022002"), 1u);
  EXPECT_EQ(testing::at(userProperties(true), "_ltv_EUR"), Value(int64_t{9'000'000'000'000'000'000}));
}

} // namespace
} // namespace vod

namespace vod {
namespace {

using uikit::testing::onMain;

// The names of these two classes are part of the test, since the screen reports are expected to
// carry them as "_sc" and "_pc".
class TaskListScreen : public uikit::ViewController {};
class LoginScreen : public uikit::ViewController {};

TEST_F(ZEDUrazodivuTest, TheAppsScreensAndSessionsReachTheDatabaseWithoutItsCalls) {
  configure();
  ASSERT_NE(engine()->sessionReporter(), nullptr);
  EXPECT_TRUE(engine()->sessionReporter()->isReportingEnabled());
  // With no minimum interval the session is reported as soon as its alarm runs, so the test need
  // not wait. The value passes through the worker queue, hence the settle before it is read back.
  engine()->setMinimumSessionInterval(0);
  settle();
  EXPECT_EQ(engine()->sessionReporter()->minimumSessionInterval(), 0.0);
  uikit::testing::Driver driver;
  auto application = Application::shared();
  onMain([&] {
    // Going through inactive makes the second call a real change of state even if the application
    // was active already.
    application->setApplicationState(Application::State::kInactive);
    application->setApplicationState(Application::State::kActive);
  });
  auto login = std::make_shared<LoginScreen>();
  driver.setRoot(login);
  onMain([&] { login->presentViewController(std::make_shared<TaskListScreen>(), false, nullptr); });
  // The session alarm (no minimum interval) fires on the main queue.
  std::vector<StoredEvent> sessions;
  // The test turns the main run loop itself, because the alarm could not fire while this thread
  // was blocked. The condition stores what it finds in `sessions`, so the check below needs no
  // second query.
  RunLoop::main().runUntil([&] { return !(sessions = storedNamed("_s")).empty(); }, std::chrono::seconds(20));
  EXPECT_EQ(sessions.size(), 1u);
  auto views = storedNamed("_vs");
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].string("_sc"), "LoginScreen");
  EXPECT_EQ(views[1].string("_sc"), "TaskListScreen");
  // The second view names the screen it came from, which depends on the login screen having been
  // reported before the task list was presented.
  EXPECT_EQ(views[1].string("_pc"), "LoginScreen");
  // Events the app logs carry the screen on view.
  ZEDUrazodivu::logEventWithName("select_content", {});
  auto logged = storedNamed("select_content");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].string("_sc"), "TaskListScreen");
  // Resigning reports the engagement on the screen left; disabling stops the reporting.
  onMain([&] { application->setApplicationState(Application::State::kInactive); });
  auto engagement = storedNamed("_e"); // the first open's, then the screen's
  ASSERT_EQ(engagement.size(), 2u);
  EXPECT_EQ(engagement[1].string("_sc"), "TaskListScreen");
  ZEDUrazodivu::setAnalyticsEnabled(false);
  settle();
  EXPECT_FALSE(engine()->sessionReporter()->isReportingEnabled());
  // The application is shared by the whole process, so it is put back into the active state for
  // whatever runs next.
  onMain([&] { application->setApplicationState(Application::State::kActive); });
}

} // namespace
} // namespace vod

namespace vod {
namespace {

// Adds an application delegate to the interface's fixture, so that links arrive through the
// application and not through calls to the interface.
class ZEDUrazodivuLinksTest : public ZEDUrazodivuTest {
 protected:
  void TearDown() override {
    // The proxy is reset before the delegate is taken away, and both before the engine goes, so no
    // link can be passed on to parts that no longer exist.
    VODAAppDelegateProxy::resetForTesting();
    Application::shared()->setDelegate(nullptr);
    ZEDUrazodivuTest::TearDown();
  }
  // Starts analytics with `delegate` as the app's, and lets the proxy install on the main queue.
  void startWithDelegate(std::shared_ptr<ApplicationDelegate> delegate) {
    // The delegate must be in place before analytics starts, because the proxy is installed on the
    // delegate found then.
    Application::shared()->setDelegate(std::move(delegate));
    configure();
    // The empty block returns only after the main queue has run what was queued ahead of it,
    // including the proxy's installation.
    uikit::testing::onMain([] {});
  }
  std::vector<std::string> campaignSources() {
    std::vector<std::string> out;
    for (const auto& event : storedNamed("_cmp")) out.push_back(event.string("source"));
    return out;
  }
};

TEST_F(ZEDUrazodivuLinksTest, OpenedLinksReachAnalyticsThenInterceptorsThenTheDelegate) {
  auto delegate = std::make_shared<ApplicationDelegate>();
  std::vector<std::string> heard;
  delegate->openURLWithSourceApplication = [&](Application&, const std::string& url, const std::string&,
                                               const Dictionary&) {
    heard.push_back("delegate " + url);
    return false;
  };
  startWithDelegate(delegate);
  auto registered = std::make_shared<ApplicationDelegate>();
  registered->openURLWithOptions = [&](Application&, const std::string& url, const Dictionary&) {
    heard.push_back("interceptor " + url);
    return true;
  };
  auto id = VODAAppDelegateProxy::registerAppDelegateInterceptor(registered);
  ASSERT_TRUE(id);
  // Registering the same interceptor twice gives the same ID, so it is called once per link and a
  // single unregistration is enough to remove it.
  EXPECT_EQ(id->rfind("VODA_0x", 0), 0u);
  EXPECT_EQ(VODAAppDelegateProxy::registerAppDelegateInterceptor(registered), id);

  const std::string link = "tareas://promo?utm_source=boletin&utm_campaign=primavera";
  EXPECT_TRUE(Application::shared()->openURL(link)); // the interceptor's yes OR the delegate's no
  EXPECT_EQ(heard, (std::vector<std::string>{"interceptor " + link, "delegate " + link}));
  // The proxy passes calls on without pretending to more than the app's delegate offers: the
  // interceptor implements this method, the delegate does not, and the answer stays no.
  EXPECT_FALSE(Application::shared()->delegateRespondsToSelector("application:openURL:options:"));
  EXPECT_EQ(campaignSources(), std::vector<std::string>{"boletin"});

  // A web link through a continued activity; without interceptors the answer is the delegate's.
  VODAAppDelegateProxy::unregisterAppDelegateInterceptorWithID(*id);
  EXPECT_FALSE(Application::shared()->continueUserActivity("NSUserActivityTypeBrowsingWeb",
                                                           "https://tareas.example/x?gclid=abc"));
  auto campaigns = storedNamed("_cmp");
  ASSERT_EQ(campaigns.size(), 2u);
  EXPECT_EQ(campaigns[1].string("gclid"), "abc");
  // The ID is no longer known at this point. The call changes nothing and leaves one log line.
  VODAAppDelegateProxy::unregisterAppDelegateInterceptorWithID(*id);
  EXPECT_EQ(monitorCount("I-ACS003015"), 1u);

  // A delegate set later is not intercepted.
  Application::shared()->setDelegate(std::make_shared<ApplicationDelegate>());
  Application::shared()->openURL("tareas://promo?utm_source=otra");
  // Still the two from before: "boletin" and the web link, whose source is empty because it
  // carried only "gclid".
  EXPECT_EQ(campaignSources().size(), 2u);
}

// The switch is read at the start, so the property list is written before it. With the proxy off,
// a link goes to the delegate alone and no campaign is logged.
TEST_F(ZEDUrazodivuLinksTest, TheInfoPlistSwitchLeavesLinksToTheApp) {
  writeInfoPlist(Dictionary{{"CFBundleIdentifier", Value(testing::kTestBundleID)},
                            {"RivudizaAppDelegateProxyEnabled", Value(false)}});
  startWithDelegate(std::make_shared<ApplicationDelegate>());
  Application::shared()->openURL("tareas://promo?utm_source=boletin");
  EXPECT_TRUE(campaignSources().empty());
  EXPECT_EQ(monitorCount("I-ACS003000"), 1u);
}

// The launch notification is posted before analytics starts, so the link has to wait in the user
// defaults. Both kinds of link are present and only one can be kept there; the activity's wins
// over the plain URL.
TEST_F(ZEDUrazodivuLinksTest, ALaunchWithAnActivityLinkAndAURLKeepsTheActivityLink) {
  Dictionary activity{{kUserActivityTypeKey, Value("NSUserActivityTypeBrowsingWeb")},
                      {kUserActivityWebpageURLKey, Value("https://tareas.example/p?utm_source=web")}};
  Dictionary options{{kApplicationLaunchOptionsURLKey, Value("tareas://p?utm_source=url")},
                     {kApplicationLaunchOptionsUserActivityDictionaryKey,
                      Value(Dictionary{{kApplicationLaunchOptionsUserActivityKey, Value(activity)}})}};
  NotificationCenter::defaultCenter().post(kApplicationDidFinishLaunchingNotification, nullptr, options);
  EXPECT_EQ(UserDefaults::standard()->objectForKey(kVODADeepLinkDefaultsKey),
            Value("https://tareas.example/p?utm_source=web"));
  // Start-up replays it.
  configure();
  EXPECT_EQ(campaignSources(), std::vector<std::string>{"web"});
}

} // namespace
} // namespace vod

namespace vod {
namespace {

// A store whose purchases and product answers the test scripts.
class ScriptedStore : public VODAStore {
 public:
  uint64_t addTransactionObserver(TransactionsObserver observer) override {
    std::lock_guard lock(mutex);
    // Tokens count up from 1, so 0 is not given to an observer and a removed token is not reused.
    observers.emplace_back(++lastToken, std::move(observer));
    return lastToken;
  }
  void removeTransactionObserver(uint64_t token) override {
    std::lock_guard lock(mutex);
    std::erase_if(observers, [token](const auto& entry) { return entry.first == token; });
  }
  bool requestProducts(const std::set<std::string>& identifiers, ProductsCompletion completion) override {
    std::vector<VODAStoreProduct> found;
    std::set<std::string> invalid;
    {
      std::lock_guard lock(mutex);
      ++requests;
      for (const auto& id : identifiers) {
        auto it = catalogue.find(id);
        if (it == catalogue.end())
          invalid.insert(id);
        else
          found.push_back(it->second);
      }
    }
    // The completion runs on the caller's thread before the function returns. Identifiers that are
    // not in the catalogue are reported as invalid and not as an error.
    completion(found, invalid, std::nullopt);
    return true;
  }
  void addProduct(const VODAStoreProduct& product) {
    std::lock_guard lock(mutex);
    catalogue[product.productIdentifier] = product;
  }
  int requestCount() {
    std::lock_guard lock(mutex);
    return requests;
  }
  void purchase(const std::string& transactionID, const std::string& product, int64_t quantity) {
    VODAPaymentTransaction transaction;
    transaction.state = VODAPaymentTransactionState::kPurchased;
    transaction.transactionIdentifier = transactionID;
    transaction.productIdentifier = product;
    transaction.quantity = quantity;
    std::vector<std::pair<uint64_t, TransactionsObserver>> copy;
    {
      std::lock_guard lock(mutex);
      // The observers are called from a copy, so one that adds or removes observers does not
      // disturb the loop. One removed after the copy was made still gets this transaction.
      copy = observers;
    }
    for (auto& entry : copy) entry.second({transaction});
  }
  std::mutex mutex;
  std::map<std::string, VODAStoreProduct> catalogue;
  std::vector<std::pair<uint64_t, TransactionsObserver>> observers;
  uint64_t lastToken = 0;
  int requests = 0;
};

// Runs the interface's tests with the scripted store. The reporter is a singleton that remembers
// transactions and product prices, so it is reset on both sides of each test.
class ZEDUrazodivuPurchasesTest : public ZEDUrazodivuTest {
 protected:
  void SetUp() override {
    ZEDUrazodivuTest::SetUp();
    VODAInAppPurchaseTransactionReporter::sharedInstance()->resetForTesting();
    // Set before any test calls configure(), so that the reporter finds this store when the start
    // makes it observe purchases.
    VODAStore::setShared(store_);
  }
  void TearDown() override {
    VODAInAppPurchaseTransactionReporter::sharedInstance()->resetForTesting();
    VODAStore::setShared(nullptr);
    ZEDUrazodivuTest::TearDown();
  }
  // A purchase is priced and stored asynchronously, so the events are polled for up to 20 s. On a
  // timeout the events found so far are returned, which is why callers check the size themselves.
  std::vector<StoredEvent> waitForPurchases(size_t count) {
    std::vector<StoredEvent> found;
    testing::waitUntil([&] { return (found = storedNamed("_iap")).size() >= count; },
                       std::chrono::seconds(20));
    return found;
  }
  std::shared_ptr<ScriptedStore> store_ = std::make_shared<ScriptedStore>();
};

// The price is in millionths per piece and the value covers the quantity: 0.99 gives 990000, and
// three of them 2970000. The lifetime value adds the second purchase, 2970000 + 990000 = 3960000,
// and leaves the repeated one out.
TEST_F(ZEDUrazodivuPurchasesTest, PurchasesArePricedFromTheStoreOnceEach) {
  store_->addProduct({"escoba.premium", "0.99", "EUR", "Escoba premium"});
  configure();
  store_->purchase("1000000001", "escoba.premium", 3);
  auto first = waitForPurchases(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(store_->requestCount(), 1); // the unknown product was asked for
  EXPECT_EQ(first[0].string("product_id"), "escoba.premium");
  EXPECT_EQ(first[0].int64("quantity"), 3);
  EXPECT_EQ(first[0].int64("price"), 990000);
  EXPECT_EQ(first[0].int64("value"), 2970000);
  EXPECT_EQ(first[0].string("currency"), "EUR");
  EXPECT_EQ(first[0].string("product_name"), "Escoba premium");

  // The same transaction again (a replay at the next launch) is not reported; another one is,
  // priced from the cache.
  store_->purchase("1000000001", "escoba.premium", 3);
  store_->purchase("1000000002", "escoba.premium", 1);
  auto all = waitForPurchases(2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].int64("value"), 990000);
  EXPECT_EQ(store_->requestCount(), 1);
  EXPECT_EQ(monitorCount("I-ACS023141"), 1u);
  EXPECT_EQ(testing::at(userProperties(true), "_ltv_EUR"), Value(int64_t{3'960'000}));
}

// Two purchases that each lack something: one has a product the store does not know and gives no
// event, the other has an identifier of zeros and is reported all the same, with 2.50 x 2 =
// 5'000'000 as its value.
TEST_F(ZEDUrazodivuPurchasesTest, AnUnknownProductOrAMissingIdentifierGivesNoEvent) {
  store_->addProduct({"fregona", "2.50", "USD", std::nullopt});
  configure();
  store_->purchase("2000000001", "no.such.product", 1);
  store_->purchase("000-000", "fregona", 2); // no fingerprint: passed on, reported
  // The two purchases travel apart: either may reach the store first, and the event of one may be
  // stored before the other's request is made.
  auto found = waitForPurchases(1);
  // Waiting for the event alone would not do, since the request for the unknown product may come
  // later. Two requests show that the missing product was really asked for and not just passed
  // over.
  EXPECT_TRUE(testing::waitUntil([&] { return store_->requestCount() >= 2; }, std::chrono::seconds(20)));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].string("product_id"), "fregona");
  EXPECT_EQ(found[0].int64("value"), 5'000'000);
  EXPECT_EQ(store_->requestCount(), 2);
}

TEST(VODAInAppPurchaseTest, MicrosAreExactDecimalProductsTruncated) {
  struct Case {
    const char* price;
    int64_t quantity;
    std::optional<int64_t> micros;
  };
  const Case cases[] = {{"0.99", 3, 2'970'000},
                        {"0.0000015", 3, 4},
                        {"1", 1, 1'000'000},
                        {"19.999999999", 1, 19'999'999},
                        {"9300000000000", 1, std::nullopt},
                        {"abc", 1, std::nullopt}};
  for (const Case& c : cases)
    EXPECT_EQ(VODAInAppPurchaseTransactionReporter::microsOfDecimal(c.price, c.quantity), c.micros)
        << c.price;
}

// The events' hand-over to the engine belongs to the interface's serial queue: a call from elsewhere
// aborts in a checked build.
TEST(ZEDUrazodivuDeathTest, EventsHandedToTheEngineOffTheSerialQueueAbort) {
  // The "threadsafe" style runs the test program anew for the child process. A plain fork would
  // copy only the calling thread and leave any lock held by another queue's thread locked for
  // good.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ZEDUrazodivu::logEventsOnWorkerQueue({}, false),
               "VOD_DCHECK_ON_QUEUE failed .*expected queue \"ZEDUrazodivuQueue\"");
}

} // namespace
} // namespace vod
