/*
 * Checks how audience filters are validated, stored, evaluated against events and user properties,
 * and handed over for sending. Most tests store definitions with updateAudiences, evaluate one or
 * more events or properties, then read back the stored row as two 64-bit words: bit n of the
 * status word says that filter n has been evaluated, and bit n of the results word that it was
 * true. Definitions must be in the database before an event can meet them, and result rows build
 * up from one evaluation to the next within a test. The last test takes the same path through a
 * running engine, where the work goes over its worker queue and has to be drained before anything
 * is checked.
 */
#include "analytics/engine/VODAAudience.h"

#include "analytics/model/VODAEvent.h"
#include "analytics/storage/VODAEventAggregates.h"
#include "tests/analytics/DatabaseTestSupport.h"
#include "tests/analytics/engine/AudienceFilterBuilders.h"
#include "tests/analytics/engine/EngineTestSupport.h"

#include <functional>
#include <gtest/gtest.h>

namespace vod {
namespace {

using namespace audiencetest;
using T = VODAPBNumberComparisonType;
using M = VODAPBStringMatchType;

// Leaves the string filter null, because validation wants exactly one of the two kinds in a
// parameter filter.
std::shared_ptr<VODAPBFilter> numberParameter(const std::string& name, int32_t type,
                                              const std::string& value) {
  return filterOf(numberFilter(type, value), nullptr, name);
}

// The mirror case of numberParameter: here the number filter is the null one.
std::shared_ptr<VODAPBFilter> stringParameter(const std::string& name, int32_t type,
                                              const std::string& value) {
  return filterOf(nullptr, stringFilter(type, value), name);
}

// The two first words of stored result data.
std::pair<uint64_t, uint64_t> words(const Bytes& data) {
  auto decoded = VODAPBResultData::initWithBuffer(data);
  // Undecodable data becomes all ones in both words, so it can't pass for an empty result, which
  // reads as zeros. A missing or empty array also counts as 0.
  if (!decoded) return {~uint64_t{0}, ~uint64_t{0}};
  Array status = NANOGetArray(decoded.get(), VODAPBResultData::status).value_or(Array());
  Array results = NANOGetArray(decoded.get(), VODAPBResultData::results).value_or(Array());
  return {status.empty() ? 0 : status[0].asUInt64(), results.empty() ? 0 : results[0].asUInt64()};
}

// Drives the evaluator directly on the test database, without an engine or a queue, so each call
// has taken effect when it returns.
class VODAAudienceTest : public analyticstest::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The deleter does nothing because database_ keeps ownership. shared_ only gives the evaluator
    // the pointer type it takes, and must not outlive database_.
    shared_ = std::shared_ptr<VODADatabase>(database_.get(), [](VODADatabase*) {});
    // The limits come through a callback, not as a copy, so a test can change limits_ after SetUp
    // and the next update works with the new numbers.
    audience_ = VODAAudience::initWithDatabase(shared_, [this] { return limits_; });
    ASSERT_NE(audience_, nullptr);
  }
  void TearDown() override {
    // The evaluator and the non-owning pointer go before the base class tears down, since neither
    // keeps the database alive.
    audience_.reset();
    shared_.reset();
    DatabaseTest::TearDown();
  }
  std::shared_ptr<VODAEvent> event(const std::string& name, const VODAObjectParameters& parameters = {}) {
    return VODAEvent::initWithOrigin("app", false, name, 1000, 0, parameters);
  }
  // Builds new aggregates under the event's own name for each call and stores none of them, so
  // counts don't grow between calls. Only the audience result rows carry state forward.
  bool evaluate(const std::shared_ptr<VODAEvent>& e, int32_t lifetime = 1) {
    auto aggregates = VODAEventAggregates::initWithName(e->name(), lifetime, 1, 0);
    return audience_->evaluateFiltersForEvent(*e, *aggregates);
  }
  // Gives {0, 0} both for a missing row and for a row whose words are zero. Tests that need to
  // tell these apart ask the database directly.
  std::pair<uint64_t, uint64_t> stored(int32_t audienceID) {
    auto result = database_->filterResultForAudienceID(audienceID, nullptr);
    if (!result) return {0, 0};
    return words(result->currentResults);
  }
  // Joins the error code and text into one string, so a table row can check both at once. The set
  // of used IDs is taken by value, so no case can affect the next.
  std::string validationError(const std::shared_ptr<VODAPBAudience>& audience, std::set<int32_t> used = {}) {
    Error error;
    if (VODAAudience::isValidAudienceProto(*audience, used, limits_, &error)) return "valid";
    return std::to_string(error.code) + " " + error.localizedDescription();
  }

  VODAAudienceLimits limits_;
  std::shared_ptr<VODADatabase> shared_;
  std::unique_ptr<VODAAudience> audience_;
};

// The code in front of each message tells which level refused: 9 for the audience as a whole, 10
// for an event filter, 11 for a property filter.
TEST_F(VODAAudienceTest, ValidationRulesInTableOrder) {
  auto valid = [] { return eventFilter(1, "level_up"); };
  // The builders take an ID as an argument, so messages that lack one are put together by hand. An
  // absent ID is a different case from ID 0, which is valid.
  auto withoutID = VODAPBAudience::initWithMessageInfo();
  NANOSetArray(withoutID.get(), VODAPBAudience::event_filters, std::vector{valid()});
  auto eventWithoutID = VODAPBEventFilter::initWithMessageInfo();
  NANOSetString(eventWithoutID.get(), VODAPBEventFilter::event_name, "level_up");
  auto propertyWithoutID = VODAPBPropertyFilter::initWithMessageInfo();
  NANOSetString(propertyWithoutID.get(), VODAPBPropertyFilter::property_name, "favorite");
  // The comparison type and value are fine by themselves; only the float flag makes this filter
  // unfit for an event count.
  auto floatCount = numberFilter(T::kVODAPBNumberComparisonTypeGreaterThan, "1");
  NANOSetBool(floatCount.get(), VODAPBNumberFilter::match_as_float, true);
  std::vector<std::shared_ptr<VODAPBFilter>> tooManyParameters;
  for (int i = 0; i < 26; ++i) tooManyParameters.push_back(numberParameter("p" + std::to_string(i), 1, "1"));
  // Ten event filters plus one property filter make 11, which shows that the limit counts both
  // kinds together. The property filter's ID 10 would be out of range too, but the count is
  // reported first.
  std::vector<std::shared_ptr<VODAPBEventFilter>> tenEvents;
  for (int i = 0; i < 10; ++i) tenEvents.push_back(eventFilter(i, "level_up"));
  // Has no parameter name, which is fine inside a property filter, as the last row of the table
  // shows. Inside an event filter the same shape is refused for its missing name.
  auto numberProperty = filterOf(numberFilter(T::kVODAPBNumberComparisonTypeGreaterThan, "1"), nullptr);
  // Carries a name so that the check for a parameter name passes and the rule of exactly one
  // filter kind is the one that fails.
  auto both = filterOf(numberFilter(T::kVODAPBNumberComparisonTypeGreaterThan, "1"),
                       stringFilter(M::kVODAPBStringMatchTypeExact, "a"), "p");

  // Expected texts are compared whole. A property filter with the unusable number "two" gets the
  // "exactly one of" message, while an event filter with the bad number "x" gets "invalid number
  // filter".
  const struct {
    std::shared_ptr<VODAPBAudience> audience;
    std::string expected;
  } cases[] = {
      {withoutID, "9 Missing audience ID"},
      {audience(-1, {valid()}), "9 Audience ID is negative"},
      {audience(3, {valid()}), "9 Duplicate audience ID"},
      {audience(4, {}), "9 Audience missing filters arrays"},
      {audience(4, tenEvents, {propertyFilter(10, "favorite", numberProperty)}),
       "9 Audience filter count out of range"},
      {audience(4, {eventFilter(1, "")}), "10 Event filter missing event name"},
      {audience(4, {eventWithoutID}), "10 Missing event filter ID"},
      {audience(4, {eventFilter(10, "level_up")}), "10 Event filter ID is out of range"},
      {audience(4, {eventFilter(-1, "level_up")}), "10 Event filter ID is out of range"},
      {audience(4, {valid(), valid()}), "10 Duplicate event filter ID"},
      {audience(4, {eventFilter(1, "level_up", {}, floatCount)}),
       "10 Event filter has float event count filter"},
      {audience(4,
                {eventFilter(1, "level_up", {}, numberFilter(T::kVODAPBNumberComparisonTypeUnknown, "1"))}),
       "10 Event filter has invalid event count filter"},
      {audience(4, {eventFilter(1, "level_up", tooManyParameters)}),
       "10 Event filter parameters filters count out of range"},
      {audience(4, {eventFilter(1, "level_up", {filterOf(numberFilter(1, "1"), nullptr)})}),
       "10 Event filter missing parameter name"},
      {audience(4, {eventFilter(1, "level_up", {filterOf(nullptr, nullptr, "p")})}),
       "10 Event filter must have exactly one of number or string filter"},
      {audience(4, {eventFilter(1, "level_up", {both})}),
       "10 Event filter must have exactly one of number or string filter"},
      {audience(4, {eventFilter(1, "level_up",
                                {numberParameter("p", T::kVODAPBNumberComparisonTypeLessThan, "x")})}),
       "10 Event filter has invalid number filter"},
      {audience(4,
                {eventFilter(1, "level_up", {stringParameter("p", M::kVODAPBStringMatchTypeRegexp, "(")})}),
       "10 Event filter has invalid string filter"},
      {audience(4, {}, {propertyFilter(1, "", numberProperty)}), "11 Property filter missing property name"},
      {audience(4, {}, {propertyWithoutID}), "11 Missing property filter ID"},
      {audience(4, {}, {propertyFilter(10, "favorite", numberProperty)}),
       "11 Property filter ID is out of range"},
      {audience(4, {valid()}, {propertyFilter(1, "favorite", numberProperty)}),
       "11 Duplicate property filter ID"},
      {audience(4, {}, {propertyFilter(1, "favorite", nullptr)}), "11 Property filter has no filter"},
      {audience(4, {}, {propertyFilter(1, "favorite", filterOf(nullptr, nullptr))}),
       "11 Property filter must have exactly one of number or string filter"},
      {audience(4, {}, {propertyFilter(1, "favorite", filterOf(numberFilter(2, "two"), nullptr))}),
       "11 Property filter must have exactly one of number or string filter"},
      {audience(
           4, {},
           {propertyFilter(1, "favorite",
                           filterOf(nullptr, stringFilter(M::kVODAPBStringMatchTypeExact, std::nullopt)))}),
       "11 Property filter has invalid string filter"},
      {audience(4, {valid()}, {propertyFilter(2, "favorite", numberProperty)}), "valid"},
  };
  // ID 3 counts as already used in every case, so only the row with audience 3 is a duplicate.
  for (const auto& c : cases) EXPECT_EQ(validationError(c.audience, {3}), c.expected);

  // Filter IDs share no bit: 64 is refused whatever the configured limit allows.
  limits_.maxFiltersPerAudience = 100;
  // With the default limits ID 10 was refused; with the limit at 100 even 63 passes. The ID range
  // therefore follows maxFiltersPerAudience until it reaches the last bit of a 64-bit word.
  EXPECT_EQ(validationError(audience(4, {eventFilter(63, "level_up")})), "valid");
  EXPECT_EQ(validationError(audience(4, {eventFilter(64, "level_up")})),
            "10 Event filter ID is out of range");
  // Property filters have the same cap, because they share one ID range, and so one word of bits,
  // with the event filters of their audience.
  EXPECT_EQ(validationError(audience(4, {}, {propertyFilter(64, "favorite", numberProperty)})),
            "11 Property filter ID is out of range");
}

TEST_F(VODAAudienceTest, UpdateStoresValidDefinitionsUnderShortNames) {
  std::vector<std::shared_ptr<VODAPBEventFilter>> tenEvents;
  for (int i = 0; i < 10; ++i) tenEvents.push_back(eventFilter(i, "level_up"));
  // 11 filters in all, so this definition is invalid while the one after it is valid.
  auto tooMany =
      audience(2, tenEvents, {propertyFilter(10, "favorite", filterOf(numberFilter(2, "1"), nullptr))});
  // Uses the long names on purpose: the checks below look the filters up by the short ones.
  auto firstOpen =
      audience(1, {eventFilter(0, "first_open", {numberParameter("rivudiza_event_origin", 3, "1")})},
               {propertyFilter(1, "first_open_time", filterOf(numberFilter(2, "1"), nullptr))});
  // One invalid audience doesn't fail the update: it is logged and skipped, and the rest of the
  // list is stored.
  ASSERT_TRUE(audience_->updateAudiences({tooMany, firstOpen}));
  EXPECT_TRUE(logged("I-ACS006009"));
  EXPECT_EQ(database_->allAudienceIDs(nullptr), std::vector<int32_t>{1});
  // The short name must be both the lookup key of the row and the name inside the stored message,
  // so the test decodes the data and checks that too.
  auto rows = database_->eventFiltersForEventName("_f", nullptr);
  ASSERT_TRUE(rows && rows->size() == 1);
  auto stored = VODAPBEventFilter::initWithBuffer((*rows)[0].data);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(NANOGetString(stored.get(), VODAPBEventFilter::event_name), "_f");
  auto parameters = NANOGetArray<VODAPBFilter>(stored.get(), VODAPBEventFilter::filters);
  ASSERT_TRUE(parameters && parameters->size() == 1);
  EXPECT_EQ(NANOGetString((*parameters)[0].get(), VODAPBFilter::param_name), "_o");
  auto properties = database_->propertyFiltersForPropertyName("_fot", nullptr);
  EXPECT_TRUE(properties && properties->size() == 1);

  // 51 definitions: answered YES, nothing changes.
  std::vector<std::shared_ptr<VODAPBAudience>> many;
  // Each definition would be valid alone, with IDs 100 to 150, so only the length of the list can
  // be the reason for refusing it.
  for (int i = 0; i < 51; ++i) many.push_back(audience(100 + i, {eventFilter(0, "level_up")}));
  EXPECT_TRUE(audience_->updateAudiences(many));
  EXPECT_TRUE(logged("I-ACS006008"));
  // The list is refused whole, not cut to an allowed length, and audience 1 from the earlier
  // update stays in force.
  EXPECT_EQ(database_->allAudienceIDs(nullptr), std::vector<int32_t>{1});

  // A new list replaces the filters.
  EXPECT_TRUE(audience_->updateAudiences({audience(7, {eventFilter(0, "level_up")})}));
  EXPECT_EQ(database_->allAudienceIDs(nullptr), std::vector<int32_t>{7});
}

TEST_F(VODAAudienceTest, EventEvaluationSetsBitsAndTrueIsFinal) {
  auto highScore = eventFilter(0, "level_up",
                               {numberParameter("score", T::kVODAPBNumberComparisonTypeGreaterThan, "100")});
  // A runaway pattern answers nothing; the filter after it is still evaluated.
  auto runaway =
      eventFilter(1, "level_up",
                  {filterOf(nullptr, stringFilter(M::kVODAPBStringMatchTypeRegexp, "(a+)+$", true), "name")});
  // The capital "A" has to match lower-case text, so this filter also shows that case is ignored
  // when the filter doesn't ask otherwise.
  auto named = eventFilter(2, "level_up", {stringParameter("name", M::kVODAPBStringMatchTypePartial, "A")});
  // Uses filter ID 0 again, which is allowed because IDs need to be unique only within one
  // audience.
  auto other = eventFilter(0, "level_down");
  ASSERT_TRUE(audience_->updateAudiences({audience(5, {highScore, runaway, named}), audience(6, {other})}));

  // The final "!" keeps the pattern's end anchor from matching, so a backtracking matcher would
  // try the huge number of ways to split 30 letters into groups before it could say no.
  const std::string longName = std::string(30, 'a') + "!";
  ASSERT_TRUE(evaluate(event(
      "level_up", {{"score", VODAObject(Value(int64_t{150}))}, {"name", VODAObject(Value(longName))}})));
  EXPECT_TRUE(logged("I-ACS009009"));
  // Filter 0 is true since 150 > 100, and filter 2 since the name contains an "a". Bit 1 is clear
  // in the status word as well, which marks filter 1 as not evaluated rather than false.
  EXPECT_EQ(stored(5), std::make_pair(uint64_t{0b101}, uint64_t{0b101}));
  EXPECT_FALSE(database_->filterResultForAudienceID(6, nullptr)) << "no event of its name";

  // A later event that would fail the filters leaves the true bits as they are; the unevaluated
  // filter gets its first result, false.
  ASSERT_TRUE(evaluate(
      event("level_up", {{"score", VODAObject(Value(int64_t{5}))}, {"name", VODAObject(Value("zzz"))}})));
  // Score 5 fails filter 0 and "zzz" fails filter 2, yet bits 0 and 2 stay set. Filter 1 now gets
  // an answer, so the status goes from 0b101 to 0b111 while the results stay at 0b101.
  EXPECT_EQ(stored(5), std::make_pair(uint64_t{0b111}, uint64_t{0b101}));
  // An event that cannot be evaluated (no parameters) changes nothing.
  ASSERT_TRUE(evaluate(event("level_up")));
  EXPECT_EQ(stored(5), std::make_pair(uint64_t{0b111}, uint64_t{0b101}));
  // The runaway filter on a short matching name becomes true.
  ASSERT_TRUE(evaluate(event("level_up", {{"name", VODAObject(Value("aaa"))}})));
  // A false result may still turn true: bit 1 joins 0b101 to give 0b111. The missing score does no
  // harm to bit 0.
  EXPECT_EQ(stored(5), std::make_pair(uint64_t{0b111}, uint64_t{0b111}));

  // False first, true later.
  ASSERT_TRUE(audience_->updateAudiences({audience(8, {highScore})}));
  ASSERT_TRUE(evaluate(event("level_up", {{"score", VODAObject(Value(int64_t{5}))}})));
  // Status 1 with result 0 means evaluated and false, since 5 is not above 100.
  EXPECT_EQ(stored(8), std::make_pair(uint64_t{1}, uint64_t{0}));
  ASSERT_TRUE(evaluate(event("level_up", {{"score", VODAObject(Value(int64_t{500}))}})));
  EXPECT_EQ(stored(8), std::make_pair(uint64_t{1}, uint64_t{1}));
  EXPECT_EQ(stored(5), std::make_pair(uint64_t{0b111}, uint64_t{0b111})) << "results carry over an update";
}

// Within a bundle the evaluator keeps the filter rows and results it read; what it keeps must never
// outlive the bundle's transaction nor a change of the definitions.
TEST_F(VODAAudienceTest, ABundleKeepsNothingPastARollbackOrAnUpdateOfTheDefinitions) {
  auto highScore = eventFilter(0, "level_up",
                               {numberParameter("score", T::kVODAPBNumberComparisonTypeGreaterThan, "100")});
  // The two ranges leave a gap: 500 makes only filter 0 true, 5 only filter 1, and 50 neither. The
  // bits therefore tell which scores were counted.
  auto lowScore =
      eventFilter(1, "level_up", {numberParameter("score", T::kVODAPBNumberComparisonTypeLessThan, "10")});
  ASSERT_TRUE(audience_->updateAudiences({audience(5, {highScore, lowScore})}));
  auto score = [&](int64_t value) { return event("level_up", {{"score", VODAObject(Value(value))}}); };
  // endBundle comes after the transaction has ended, and runs on commit and rollback alike. The
  // work's return value decides between the two.
  auto inBundle = [&](const std::function<bool()>& work) {
    audience_->beginBundle();
    bool committed = database_->performTransaction(work);
    audience_->endBundle();
    return committed;
  };

  // A bundle that found the high-score filter true and then rolled back leaves no trace: the next
  // bundle evaluates it again.
  EXPECT_FALSE(inBundle([&] { return evaluate(score(500)) && evaluate(score(600)) && false; }));
  EXPECT_FALSE(database_->filterResultForAudienceID(5, nullptr));
  ASSERT_TRUE(inBundle([&] { return evaluate(score(50)) && evaluate(score(60)); }));
  // 50 and 60 match neither filter, so both are evaluated and false. A true result kept from the
  // bundle that was rolled back would show up here as bit 0.
  EXPECT_EQ(stored(5), std::make_pair(uint64_t{0b11}, uint64_t{0}));

  // New definitions inside a bundle: later events of the bundle meet the new filters.
  ASSERT_TRUE(inBundle([&] {
    return evaluate(score(5)) && audience_->updateAudiences({audience(8, {highScore})}) &&
           evaluate(score(500));
  }));
  // If the old filters were still in use, 500 would have set bit 0 as well and the results would
  // be 0b11.
  EXPECT_EQ(stored(5), std::make_pair(uint64_t{0b11}, uint64_t{0b10}));
  EXPECT_EQ(stored(8), std::make_pair(uint64_t{1}, uint64_t{1}));

  // Results sent with a bundle are marked as sent; an evaluation after that starts from the row.
  ASSERT_TRUE(inBundle([&] {
    auto sent = audience_->resultsForBundling();
    return sent && evaluate(score(700)) && audience_->updateAudiences({audience(5, {highScore, lowScore})}) &&
           evaluate(score(800));
  }));
  auto five = database_->filterResultForAudienceID(5, nullptr);
  ASSERT_TRUE(five);
  EXPECT_EQ(words(five->currentResults), std::make_pair(uint64_t{0b11}, uint64_t{0b11}));
  // The previous results are those taken by resultsForBundling, 0b10. The bit set by 800 came
  // later and appears only in the current ones.
  EXPECT_EQ(words(five->previousResults), std::make_pair(uint64_t{0b11}, uint64_t{0b10}));
}

TEST_F(VODAAudienceTest, UpdateAndUserPropertiesEvaluatePropertyFilters) {
  // Stored before the definitions arrive, so that updateAudiences finds a value to evaluate. The
  // value is text, which the number filters must read as 12.
  auto attribute = VODAUserAttribute::initWithOrigin("app", "favorite", VODAValue(std::string("12")), 1000);
  ASSERT_TRUE(database_->updateUserAttribute(attribute.get(), nullptr));
  auto above3 = propertyFilter(
      3, "favorite", filterOf(numberFilter(T::kVODAPBNumberComparisonTypeGreaterThan, "3"), nullptr));
  auto below3 = propertyFilter(4, "favorite",
                               filterOf(numberFilter(T::kVODAPBNumberComparisonTypeLessThan, "3"), nullptr));
  ASSERT_TRUE(audience_->updateAudiences({audience(9, {}, {above3, below3})}));
  // Filters 3 and 4 own bits 3 and 4, so both evaluated gives 0b11000. Only 12 > 3 holds, which is
  // bit 3, 0b01000.
  EXPECT_EQ(stored(9), std::make_pair(uint64_t{0b11000}, uint64_t{0b01000}));
  auto changed = VODAUserAttribute::initWithOrigin("app", "favorite", VODAValue(int64_t{1}), 1000);
  // The test passes the new value without storing it, so the evaluation has to work from the
  // argument. 1 < 3 sets bit 4, and bit 3 stays true although 1 > 3 fails.
  ASSERT_TRUE(audience_->evaluateFiltersForUserProperty(*changed));
  EXPECT_EQ(stored(9), std::make_pair(uint64_t{0b11000}, uint64_t{0b11000}));
}

TEST_F(VODAAudienceTest, BundlesCarryNewAudiencesThenOnlyChangedPreviousResults) {
  auto highScore = eventFilter(0, "level_up",
                               {numberParameter("score", T::kVODAPBNumberComparisonTypeGreaterThan, "100")});
  auto lowScore =
      eventFilter(1, "level_up", {numberParameter("score", T::kVODAPBNumberComparisonTypeLessThan, "10")});
  ASSERT_TRUE(audience_->updateAudiences({audience(5, {highScore, lowScore})}));
  // An audience whose status word is 0 stays out and keeps its row.
  auto empty = VODAPBResultData::initWithMessageInfo();
  NANOSetArray(empty.get(), VODAPBResultData::status, Array{Value(uint64_t{0})});
  NANOSetArray(empty.get(), VODAPBResultData::results, Array{Value(uint64_t{0})});
  // Written straight to the database, because evaluating a filter would set its status bit and the
  // word would no longer be 0.
  ASSERT_TRUE(database_->updateFilterResults({VODAFilterResult{6, *empty->protoBuffer(), {}}}, nullptr));
  auto results = audience_->resultsForBundling();
  // An empty list is a successful answer, distinct from the empty optional.
  ASSERT_TRUE(results);
  EXPECT_TRUE(results->empty());
  EXPECT_TRUE(logged("I-ACS006021"));

  ASSERT_TRUE(evaluate(event("level_up", {{"score", VODAObject(Value(int64_t{50}))}})));
  // This call also changes state: it records the current results as the previous ones, which the
  // next two calls depend on. 50 matches neither filter, but the audience is reported because its
  // filters have been evaluated.
  results = audience_->resultsForBundling();
  ASSERT_TRUE(results && results->size() == 1);
  const auto& first = (*results)[0];
  EXPECT_EQ(NANOGetInt32(first.get(), VODAPBAudienceLeafFilterResult::audience_id), 5);
  EXPECT_TRUE(NANOGetBool(first.get(), VODAPBAudienceLeafFilterResult::new_audience));
  // A new audience has nothing sent before it to compare with, so the field is left out
  // altogether.
  EXPECT_FALSE(NANOHasField(first.get(), VODAPBAudienceLeafFilterResult::previous_data));
  auto current = NANOGetMessage<VODAPBResultData>(first.get(), VODAPBAudienceLeafFilterResult::current_data);
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(words(*current->protoBuffer()), std::make_pair(uint64_t{0b11}, uint64_t{0}));

  // Unchanged: no longer new, no previous data.
  results = audience_->resultsForBundling();
  ASSERT_TRUE(results && results->size() == 1);
  // The flag must be present and false, not just absent, so presence and value are checked
  // separately.
  EXPECT_TRUE(NANOHasField((*results)[0].get(), VODAPBAudienceLeafFilterResult::new_audience));
  EXPECT_FALSE(NANOGetBool((*results)[0].get(), VODAPBAudienceLeafFilterResult::new_audience));
  EXPECT_FALSE(NANOHasField((*results)[0].get(), VODAPBAudienceLeafFilterResult::previous_data));

  // Changed: the previous data is the one of the last bundle.
  ASSERT_TRUE(evaluate(event("level_up", {{"score", VODAObject(Value(int64_t{500}))}})));
  results = audience_->resultsForBundling();
  ASSERT_TRUE(results && results->size() == 1);
  auto previous =
      NANOGetMessage<VODAPBResultData>((*results)[0].get(), VODAPBAudienceLeafFilterResult::previous_data);
  ASSERT_NE(previous, nullptr);
  EXPECT_EQ(words(*previous->protoBuffer()), std::make_pair(uint64_t{0b11}, uint64_t{0}));
  current =
      NANOGetMessage<VODAPBResultData>((*results)[0].get(), VODAPBAudienceLeafFilterResult::current_data);
  EXPECT_EQ(words(*current->protoBuffer()), std::make_pair(uint64_t{0b11}, uint64_t{0b01}));
  // Skipping audience 6 also means not marking it as sent, so its previous results are still empty
  // after three calls.
  EXPECT_EQ(database_->filterResultForAudienceID(6, nullptr)->previousResults, Bytes()) << "left unchanged";
}

TEST_F(VODAAudienceTest, VanishedAudiencesLoseTheirResultsOnlyOverTheLimit) {
  ASSERT_TRUE(
      audience_->updateAudiences({audience(1, {eventFilter(0, "a")}), audience(2, {eventFilter(0, "b")})}));
  // These filters have no parameter conditions, so an event of the right name is enough to create
  // a result row.
  ASSERT_TRUE(evaluate(event("a")));
  ASSERT_TRUE(evaluate(event("b")));
  ASSERT_TRUE(audience_->updateAudiences({audience(3, {eventFilter(0, "c")})}));
  ASSERT_TRUE(evaluate(event("c")));
  EXPECT_EQ(database_->allFilterResults(nullptr)->size(), 3u) << "under the limit nothing is pruned";

  // Three rows now exceed the limit of two, so the next update has to prune.
  limits_.maxFilterResultCount = 2;
  // Kept: the audiences in force before this update (3) and those of the update (4).
  ASSERT_TRUE(audience_->updateAudiences({audience(4, {eventFilter(0, "d")})}));
  EXPECT_TRUE(logged("I-ACS006016"));
  auto remaining = database_->allFilterResults(nullptr);
  ASSERT_TRUE(remaining);
  // Removing one row would have met the limit, but both vanished audiences, 1 and 2, go. Audience
  // 4 has no row yet because no "d" event has been evaluated.
  EXPECT_EQ(remaining->size(), 1u);
  EXPECT_TRUE(remaining->count(3));
}

TEST_F(VODAAudienceTest, FilterResultBitHelpers) {
  EXPECT_FALSE(VODAAudience::isFilterResultTrueForFilterID(std::nullopt, 0));
  // Starting without an earlier row, the helper builds one for audience 1 with only bit 5 set in
  // both words.
  VODAFilterResult result = VODAAudience::updatedFilterResult(5, 1, std::nullopt, true);
  EXPECT_TRUE(VODAAudience::isFilterResultTrueForFilterID(result, 5));
  EXPECT_FALSE(VODAAudience::isFilterResultTrueForFilterID(result, 4));
  result = VODAAudience::updatedFilterResult(4, 1, result, false);
  // Filter 4 is false, so it adds its bit to the status word only: 0b100000 becomes 0b110000, and
  // the results keep bit 5.
  EXPECT_EQ(words(result.currentResults), std::make_pair(uint64_t{0b110000}, uint64_t{0b100000}));
  // The highest ID that fits the word; the mask has to be built in 64 bits for this bit to land.
  result = VODAAudience::updatedFilterResult(63, 1, result, true);
  EXPECT_EQ(words(result.currentResults).first >> 63, 1u);
  // Data without a results list is not true (reported at a silent level).
  auto statusOnly = VODAPBResultData::initWithMessageInfo();
  // The status says that filter 0 was evaluated, but no list holds its answer.
  NANOSetArray(statusOnly.get(), VODAPBResultData::status, Array{Value(uint64_t{1})});
  EXPECT_FALSE(
      VODAAudience::isFilterResultTrueForFilterID(VODAFilterResult{1, *statusOnly->protoBuffer(), {}}, 0));
}

using VODAAudienceEngineTest = analyticstest::EngineTest;

// Both halves rest on one rule: the property and the filter results it causes are saved together
// or not at all.
TEST_F(VODAAudienceEngineTest, SettingAUserPropertyEvaluatesItsFiltersInTheSameTransaction) {
  start("1:1234:ios:abcd");
  ASSERT_NE(engine_->audience(), nullptr);
  auto gold =
      propertyFilter(0, "tier", filterOf(nullptr, stringFilter(M::kVODAPBStringMatchTypeExact, "gold")));
  bool updated = false;
  // The flag is written by reference from the worker queue, so the queue must be drained before it
  // is read.
  engine_->scheduleOnWorkerQueue(
      [&] { updated = engine_->audience()->updateAudiences({audience(12, {}, {gold})}); });
  drain();
  ASSERT_TRUE(updated);
  // Reads go through the worker queue as well, so they run after the work scheduled before them.
  // The captured locals stay valid because drain comes before the return.
  auto stored = [&] {
    std::optional<VODAFilterResult> result;
    engine_->scheduleOnWorkerQueue(
        [&] { result = engine_->database()->filterResultForAudienceID(12, nullptr); });
    drain();
    return result ? words(result->currentResults) : std::make_pair(uint64_t{0}, uint64_t{0});
  };
  engine_->setUserAttribute(
      VODAUserAttribute::initWithOrigin("app", "tier", VODAValue(std::string("silver")), 1));
  drain();
  EXPECT_EQ(stored(), std::make_pair(uint64_t{1}, uint64_t{0}));
  // "GOLD" satisfies the filter for "gold", so an exact match ignores case here.
  engine_->setUserAttribute(
      VODAUserAttribute::initWithOrigin("app", "tier", VODAValue(std::string("GOLD")), 2));
  drain();
  EXPECT_EQ(stored(), std::make_pair(uint64_t{1}, uint64_t{1}));

  // A result that cannot be saved rolls the property back with it.
  engine_->scheduleOnWorkerQueue([&] {
    // The trigger aborts every insert into the results table, which makes saving a result fail
    // while other tables still accept writes. A failed ASSERT returns only from this lambda, not
    // from the test.
    ASSERT_TRUE(
        engine_->database()->store()->executeSQL("CREATE TEMP TRIGGER fail_results BEFORE INSERT ON "
                                                 "audience_filter_values BEGIN SELECT RAISE(ABORT, 'x'); END",
                                                 nullptr));
    // A property filter on a new name, so that the next set has a result to save.
    auto level = propertyFilter(
        1, "level", filterOf(numberFilter(T::kVODAPBNumberComparisonTypeGreaterThan, "3"), nullptr));
    // No "level" property exists yet, so the new filter has nothing to evaluate until the set
    // below.
    engine_->audience()->updateAudiences({audience(12, {}, {gold, level})});
  });
  drain();
  // 5 > 3 gives filter 1 a first result, and saving it hits the trigger.
  engine_->setUserAttribute(VODAUserAttribute::initWithOrigin("app", "level", VODAValue(int64_t{5}), 3));
  drain();
  EXPECT_EQ(loggedCount("I-ACS023086"), 1);
  std::shared_ptr<VODAUserAttribute> level;
  engine_->scheduleOnWorkerQueue(
      [&] { level = engine_->database()->userAttributeWithName("level", nullptr); });
  drain();
  // The property was written in the transaction that failed, so it must be gone too.
  EXPECT_EQ(level, nullptr);
}

} // namespace
} // namespace vod
