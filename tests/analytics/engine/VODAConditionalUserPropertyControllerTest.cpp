/*
 * Exercises records that hold a user property back until a named event is logged, then set it and
 * write a follow-up event, or that time out, expire or are cleared. The tests drive the controller
 * inside a running engine and judge it by what the engine's database holds afterwards: the user
 * property, the saved record and the raw events in order. Work runs on the engine's worker queue,
 * so the helpers call drain() before their results are read. Time comes from a clock that the
 * tests advance by hand. Some tests make database inserts fail, to check that record and property
 * do not drift apart.
 */
#include "analytics/engine/VODAConditionalUserPropertyController.h"

#include "analytics/engine/VODAScheduler.h"
#include "analytics/storage/VODARawEventData.h"
#include "tests/analytics/engine/EngineTestSupport.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

// One raw event as stored. The origin matters because the template events are built with "app"
// while the records carry "auto", so it shows which of the two was written.
struct ConditionalStoredEvent {
  std::string name;
  std::string origin;
  double timestamp;
};

class VODAConditionalUserPropertyControllerTest : public analyticstest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    start("1:1234:ios:abcd");
    controller_ = engine_->conditionalUserPropertyController();
    ASSERT_NE(controller_, nullptr);
    // Counted after start() so that events() can leave these rows out; a test then sees only what
    // it caused itself.
    baseline_ = storedNames().size(); // first open and engagement
  }
  void TearDown() override {
    // Gives up the test's reference to the controller before the base class takes the engine down.
    controller_.reset();
    EngineTest::TearDown();
  }
  static std::shared_ptr<VODAEvent> templateEvent(const std::string& name) {
    return VODAEvent::initWithOrigin("app", false, name, 0, 0, {{"kind", VODAObject(Value("cup"))}});
  }
  // A complete, valid record that tests then vary. Both intervals are in seconds, and since the
  // clock moves only when a test advances it, the defaults do not run out by themselves. The three
  // events have different names, so a stored name tells which outcome was taken.
  VODAConditionalUserProperty record(const std::string& trigger, double timeout = 60, double ttl = 3600) {
    VODAConditionalUserProperty property;
    property.origin = "auto";
    property.value = VODAValue(std::string("gold"));
    property.triggerEventName = trigger;
    property.triggerTimeout = timeout;
    property.timeToLive = ttl;
    property.triggeredEvent = templateEvent("cup_triggered");
    property.timedOutEvent = templateEvent("cup_timed_out");
    property.expiredEvent = templateEvent("cup_expired");
    return property;
  }
  void set(const VODAConditionalUserProperty& property, const std::string& name = "tier") {
    // The controller receives a pointer, and draining before the return means that the record
    // outlives the work queued for it.
    controller_->setConditionalUserProperty(&property, name);
    drain();
  }
  // The events stored after start-up's own, in order.
  std::vector<ConditionalStoredEvent> events() {
    std::vector<ConditionalStoredEvent> out;
    engine_->scheduleOnWorkerQueue([&] {
      // Ordering by rowid gives the order of insertion, on which the expected name lists rely.
      auto rows = engine_->database()->store()->recordsForQuery(
          "SELECT rowid, * FROM raw_events ORDER BY rowid", {}, nullptr);
      for (const Dictionary& row : rows.value_or(std::vector<Dictionary>{})) {
        auto data = engine_->database()->rawEventDataFromDictionary(row, nullptr);
        // A row that cannot be decoded is skipped, so it shows up as a missing event in the
        // comparison.
        if (data)
          out.push_back(
              {data->rawEvent()->name(), data->rawEvent()->origin(), data->rawEvent()->timestamp()});
      }
    });
    drain();
    // The min() keeps the erase within bounds when fewer rows than the baseline were read, for
    // instance after a failed query.
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(baseline_, out.size())));
    return out;
  }
  std::vector<std::string> eventNames() {
    std::vector<std::string> names;
    for (const ConditionalStoredEvent& e : events()) names.push_back(e.name);
    return names;
  }
  std::shared_ptr<VODAUserAttribute> userProperty(const std::string& name) {
    std::shared_ptr<VODAUserAttribute> out;
    engine_->scheduleOnWorkerQueue([&] { out = engine_->database()->userAttributeWithName(name, nullptr); });
    drain();
    return out;
  }
  std::optional<VODAConditionalUserProperty> saved(const std::string& name) {
    std::optional<VODAConditionalUserProperty> out;
    engine_->scheduleOnWorkerQueue(
        [&] { out = engine_->database()->conditionalUserPropertyWithName(name, nullptr); });
    drain();
    return out;
  }
  // Makes every write to `table` fail inside the engine's database.
  void failWritesTo(const std::string& table) {
    engine_->scheduleOnWorkerQueue([&] {
      // A TEMP trigger belongs to the connection that created it, so it has to be made through the
      // engine's own store, and it disappears when that connection closes. It fires before an
      // insert, and RAISE(ABORT) fails that statement; reads and deletes still work. The table
      // name is pasted into the SQL, so it must be a plain identifier.
      ASSERT_TRUE(engine_->database()->store()->executeSQL(
          "CREATE TEMP TRIGGER fail_" + table + " BEFORE INSERT ON " + table +
              " BEGIN SELECT RAISE(ABORT, 'injected failure'); END",
          nullptr));
    });
    drain();
  }

  std::shared_ptr<VODAConditionalUserPropertyController> controller_;
  size_t baseline_ = 0;
};

TEST_F(VODAConditionalUserPropertyControllerTest, AnEmptyTriggerNameIsActiveAtOnce) {
  // The clock stands still unless advanced, so the timestamps below can be compared for exact
  // equality.
  const double created = clock_->now();
  set(record(""));
  auto property = userProperty("tier");
  ASSERT_NE(property, nullptr);
  EXPECT_EQ(property->value(), VODAValue(std::string("gold")));
  EXPECT_EQ(property->lastSetTimestamp(), created);
  auto stored = saved("tier");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->active);
  EXPECT_EQ(stored->triggeredTimestamp, created);
  auto written = events();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].name, "cup_triggered");
  // The template was built with origin "app"; the event is written with the record's origin
  // instead.
  EXPECT_EQ(written[0].origin, "auto");
}

TEST_F(VODAConditionalUserPropertyControllerTest, IntervalsOutsideTheRangeAreRefused) {
  // Both ends of the range are accepted: 0.001 s and 15,552,000 s, which is 180 days. One second
  // more, or half a millisecond, is refused. The timeout and the time to live have a code each.
  const struct {
    double timeout;
    double ttl;
    const char* code; // empty: accepted
  } cases[] = {
      {0, 60, "I-ACS011000"},      {15552001, 60, "I-ACS011000"},
      {60, 0.0005, "I-ACS011001"}, {15552000, 15552000, ""},
      {0.001, 0.001, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new name for each case, so that a record accepted earlier cannot answer for a later one.
    const std::string name = "p" + std::to_string(n++);
    // The first two cases share a code, so the check is for an increase of one: from 0 to 1, then
    // from 1 to 2.
    const int before = *c.code ? loggedCount(c.code) : 0;
    set(record("purchase", c.timeout, c.ttl), name);
    EXPECT_EQ(saved(name).has_value(), !*c.code) << c.timeout << " " << c.ttl;
    if (*c.code) {
      EXPECT_EQ(loggedCount(c.code), before + 1) << c.timeout << " " << c.ttl;
    }
  }
}

TEST_F(VODAConditionalUserPropertyControllerTest, TriggerWithinTheTimeoutThenExpiry) {
  set(record("purchase", 60, 100));
  // 30 s is inside the 60 s window, so the event triggers the record.
  clock_->advance(std::chrono::seconds(30));
  log("purchase");
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"purchase", "cup_triggered"}));
  auto property = userProperty("tier");
  ASSERT_NE(property, nullptr);
  // The property is stamped with the time of the trigger, not with that of the record, which was
  // made 30 s earlier.
  EXPECT_EQ(property->lastSetTimestamp(), clock_->now());
  auto stored = saved("tier");
  ASSERT_TRUE(stored && stored->active);

  // Another event of the name does not trigger it again.
  log("purchase");
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"purchase", "cup_triggered", "purchase"}));

  // 101 s after the trigger is just past the time to live of 100 s. The expired event comes after
  // "level_up", so the event being logged is written first.
  clock_->advance(std::chrono::seconds(101));
  log("level_up");
  EXPECT_EQ(eventNames(),
            (std::vector<std::string>{"purchase", "cup_triggered", "purchase", "level_up", "cup_expired"}));
  EXPECT_EQ(userProperty("tier"), nullptr);
  EXPECT_FALSE(saved("tier"));
}

TEST_F(VODAConditionalUserPropertyControllerTest, ALateTriggerTimesOutInsteadAndIsWrittenAfterItsEvent) {
  set(record("purchase", 5));
  // 10 s is past the timeout of 5 s. The event's name matches, but the lateness decides: the
  // record is deleted and the property is not set.
  clock_->advance(std::chrono::seconds(10));
  log("purchase");
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"purchase", "cup_timed_out"}));
  EXPECT_EQ(userProperty("tier"), nullptr);
  EXPECT_FALSE(saved("tier"));
}

TEST_F(VODAConditionalUserPropertyControllerTest, ClearAndRemoval) {
  // A name without a record: 11018, no event.
  controller_->clearConditionalUserPropertyWithClearEvent(templateEvent("cup_cleared"), "tier");
  drain();
  EXPECT_EQ(loggedCount("I-ACS011018"), 1);
  EXPECT_TRUE(eventNames().empty());

  // Clearing an active record removes the property and writes the clear event with the saved origin.
  set(record(""));
  ASSERT_NE(userProperty("tier"), nullptr);
  controller_->clearConditionalUserPropertyWithClearEvent(templateEvent("cup_cleared"), "tier");
  drain();
  EXPECT_EQ(userProperty("tier"), nullptr);
  EXPECT_FALSE(saved("tier"));
  auto written = events();
  // The first of the two is "cup_triggered", from the record that became active when it was set.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].name, "cup_cleared");
  EXPECT_EQ(written[1].origin, "auto");

  // A set without a value removes a waiting record and writes the given expired event.
  set(record("purchase"));
  ASSERT_TRUE(saved("tier"));
  VODAConditionalUserProperty removal = record("purchase");
  // The missing value is what turns this set into a removal. The changed expired event shows that
  // the one handed in is written, not the "cup_expired" saved with the record.
  removal.value.reset();
  removal.expiredEvent = templateEvent("cup_removed");
  set(removal);
  EXPECT_FALSE(saved("tier"));
  EXPECT_EQ(eventNames().back(), "cup_removed");
}

TEST_F(VODAConditionalUserPropertyControllerTest, SettingAnActiveRecordAgainKeepsItsTrigger) {
  set(record(""));
  const double triggered = clock_->now();
  // Moves the clock on so that a trigger time wrongly renewed by the second set would differ from
  // `triggered`.
  clock_->advance(std::chrono::seconds(5));
  VODAConditionalUserProperty again = record("purchase", 60, 7200);
  again.origin = "other";
  again.value = VODAValue(std::string("silver"));
  set(again);
  EXPECT_EQ(loggedCount("I-ACS011010"), 1);
  auto stored = saved("tier");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->active);
  // Origin, trigger name and trigger time stay as they were saved, while the time to live and the
  // value come from the new record.
  EXPECT_EQ(stored->origin, "auto");
  EXPECT_EQ(stored->triggerEventName, "");
  EXPECT_EQ(stored->triggeredTimestamp, triggered);
  EXPECT_EQ(stored->timeToLive, 7200);
  EXPECT_EQ(stored->value, VODAValue(std::string("silver")));
  EXPECT_EQ(userProperty("tier")->value(), VODAValue(std::string("gold"))) << "the property is left alone";
}

TEST_F(VODAConditionalUserPropertyControllerTest, Queries) {
  set(record("purchase"), "tier");
  set(record("purchase"), "team");
  VODAConditionalUserProperty other = record("purchase");
  other.origin = "other";
  set(other, "level");
  // Without a prefix and an origin nothing is filtered out. Below, prefix "t" with origin "auto"
  // finds "tier" and "team"; "level" fails on both counts.
  auto all = controller_->conditionalUserPropertiesWithNamePrefix(std::nullopt, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  auto prefixed = controller_->conditionalUserPropertiesWithNamePrefix(std::string("t"), std::string("auto"));
  ASSERT_TRUE(prefixed);
  EXPECT_EQ(prefixed->size(), 2u);

  // On the worker queue the query answers at once.
  std::optional<std::vector<VODAConditionalUserProperty>> inline_;
  // Elsewhere the caller waits for the worker queue to answer. On that queue itself such a wait
  // would hold up the very work it waits for, so the query has to run directly.
  engine_->scheduleOnWorkerQueue([&] {
    inline_ = controller_->conditionalUserPropertiesWithNamePrefix(std::nullopt, std::string("other"));
  });
  drain();
  ASSERT_TRUE(inline_);
  EXPECT_EQ(inline_->size(), 1u);

  engine_->setEnabled(false);
  drain();
  // A disabled engine gives no result at all, which callers can tell apart from an empty list.
  EXPECT_FALSE(controller_->conditionalUserPropertiesWithNamePrefix(std::nullopt, std::nullopt));
  EXPECT_EQ(loggedCount("I-ACS011005"), 1);
}

TEST_F(VODAConditionalUserPropertyControllerTest, AnAnswerAfterTheTimeoutIsDropped) {
  set(record("purchase"));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Blocks the worker queue so that the query cannot be answered in time. The future is captured
  // by value, so the block holds its own share of the state.
  engine_->scheduleOnWorkerQueue([released] { released.wait(); });
  controller_->setQueryTimeoutForTesting(std::chrono::milliseconds(20));
  EXPECT_FALSE(controller_->conditionalUserPropertiesWithNamePrefix(std::nullopt, std::nullopt));
  // This must come before drain(), which would otherwise wait for a queue that is still blocked.
  release.set_value();
  drain(); // the late answer lands in state the finished call no longer owns
  // Back to a generous timeout, so that a slow machine does not fail the query that is meant to
  // succeed.
  controller_->setQueryTimeoutForTesting(std::chrono::seconds(30));
  auto all = controller_->conditionalUserPropertiesWithNamePrefix(std::nullopt, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

TEST_F(VODAConditionalUserPropertyControllerTest, AFailedRecordStoreLeavesNoProperty) {
  failWritesTo("conditional_properties");
  set(record(""));
  EXPECT_EQ(loggedCount("I-ACS011014"), 1);
  // Storing the record comes before its effects count: when that fails, neither the property nor
  // the triggered event is left behind.
  EXPECT_EQ(userProperty("tier"), nullptr);
  EXPECT_FALSE(saved("tier"));
  EXPECT_TRUE(eventNames().empty());
}

TEST_F(VODAConditionalUserPropertyControllerTest, AFailedPropertyWriteLeavesTheRecordWaiting) {
  set(record("purchase"));
  failWritesTo("user_attributes");
  log("purchase");
  drain();
  EXPECT_EQ(loggedCount("I-ACS010009"), 1);
  EXPECT_EQ(loggedCount("I-ACS023050"), 1);
  EXPECT_EQ(eventNames(), std::vector<std::string>{"purchase"}) << "the event itself is still written";
  auto stored = saved("tier");
  ASSERT_TRUE(stored);
  // The record survives but is not marked active, because the property it stands for was not
  // written; "cup_triggered" is missing for the same reason.
  EXPECT_FALSE(stored->active);

  // A record that would be active at once is not stored without its property either.
  set(record(""), "badge");
  EXPECT_EQ(loggedCount("I-ACS011011"), 1);
  EXPECT_FALSE(saved("badge"));
}

} // namespace
} // namespace vod
