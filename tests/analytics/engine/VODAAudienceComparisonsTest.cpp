/*
 * Checks how audience filters are evaluated against single values, events and user attributes, and
 * which message code each refusal logs. Evaluation has three outcomes: true, false, or nothing
 * when the filter or value cannot be judged. Most tests run a table of filters made by the
 * builders, clear the log cursor, evaluate, and compare both the answer and the codes logged
 * since. The last test evaluates the same filters in three ways, alone, prepared, and prepared
 * with value forms kept for the event, and requires equal answers and equal codes.
 */
#include "analytics/engine/VODAAudienceComparisons.h"

#include "analytics/model/VODAEvent.h"
#include "analytics/storage/VODAEventAggregates.h"
#include "tests/analytics/MonitorTestSupport.h"
#include "tests/analytics/engine/AudienceFilterBuilders.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace vod {
namespace {

using namespace audiencetest;

// The third outcome, distinct from false: complementing a filter turns false into true but leaves
// this as it is.
constexpr std::optional<bool> kNothing = std::nullopt;

// Puts the three outcomes into words, so a failed check prints something readable.
std::string show(std::optional<bool> result) {
  return result ? (*result ? "true" : "false") : "nothing";
}

// Keeps a cursor, `seen_`, into the lines captured during the test. Reading codes moves the
// cursor, so each check sees only what was logged after the previous read.
class VODAAudienceComparisonsTest : public analyticstest::MonitorTest {
 protected:
  // The message codes ("I-ACS007002") logged since the last call.
  std::vector<std::string> newCodes() {
    std::vector<std::string> all = lines(*VODAMeasurement::monitor());
    std::vector<std::string> codes;
    // Starts at the cursor, not at the first line. This relies on the captured lines only growing
    // during a test.
    for (size_t i = seen_; i < all.size(); ++i) {
      size_t at = all[i].find("I-ACS");
      // Eleven characters are "I-ACS" and its six digits. Lines without a code are skipped.
      if (at != std::string::npos) codes.push_back(all[i].substr(at, 11));
    }
    // Moves past the lines without a code too, so they are not scanned again.
    seen_ = all.size();
    return codes;
  }
  // Consumes the new codes while looking for one of them. Asking for two codes after a single
  // evaluation would need one newCodes() call, because a second loggedNow() would find nothing
  // left.
  bool loggedNow(const std::string& code) {
    std::vector<std::string> codes = newCodes();
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  }
  size_t seen_ = 0;
};

// Walks to neighbouring representable doubles, upwards for positive `steps` and downwards for
// negative ones; 0 returns the value itself. This reaches distances far too small to write as
// decimal literals.
double stepsFrom(double value, int steps) {
  double out = value;
  for (int i = 0; i < std::abs(steps); ++i)
    out = std::nextafter(out, steps > 0 ? std::numeric_limits<double>::infinity()
                                        : -std::numeric_limits<double>::infinity());
  return out;
}

// One row of the number table. An empty `code` means that logging is not checked for the row, not
// that the row must be silent.
struct NumberCase {
  const char* label;
  std::shared_ptr<VODAPBNumberFilter> filter;
  VODAValue value;
  std::optional<bool> expected;
  const char* code; // logged when not empty
};

// Integers and decimal texts must not pass through double on the way. As doubles,
// 4.99999999999999999999 would round to 5 and "5 > 4.99..." would turn false; likewise the largest
// int64 and the number before it would become equal. Decimal text may have a sign, a trailing
// point or a leading point, but exponents such as "1e3" are refused both as value and as
// comparison value. Ranges include both ends.
TEST_F(VODAAudienceComparisonsTest, NumberComparisonsByValueKind) {
  using T = VODAPBNumberComparisonType;
  const double tenth = 0.1;
  // Equality of doubles allows for rounding: the value one representable step above or below 0.1
  // still equals "0.1", while two steps away does not. NaN and infinity answer nothing, even for
  // "greater than 1". In the rows with a faulty filter the value itself would be acceptable, so
  // the code logged comes from the check of the filter: a missing or malformed comparison value, a
  // missing maximum, or a type that is 0 or unknown.
  const NumberCase cases[] = {
      // Integers and decimal text compare exactly.
      {"int 5 < 5", numberFilter(T::kVODAPBNumberComparisonTypeLessThan, "5"), VODAValue(int64_t{5}), false,
       ""},
      {"int 5 < 5.0000000001", numberFilter(T::kVODAPBNumberComparisonTypeLessThan, "5.0000000001"),
       VODAValue(int64_t{5}), true, ""},
      {"int 5 > 4.99999999999999999999",
       numberFilter(T::kVODAPBNumberComparisonTypeGreaterThan, "4.99999999999999999999"),
       VODAValue(int64_t{5}), true, ""},
      {"int 5 == 5.000", numberFilter(T::kVODAPBNumberComparisonTypeEqual, "5.000"), VODAValue(int64_t{5}),
       true, ""},
      {"int 5 == +5.", numberFilter(T::kVODAPBNumberComparisonTypeEqual, "+5."), VODAValue(int64_t{5}), true,
       ""},
      {"int -1 == -1", numberFilter(T::kVODAPBNumberComparisonTypeEqual, "-1"), VODAValue(int64_t{-1}), true,
       ""},
      {"int max > 9223372036854775806",
       numberFilter(T::kVODAPBNumberComparisonTypeGreaterThan, "9223372036854775806"),
       VODAValue(std::numeric_limits<int64_t>::max()), true, ""},
      {"int 5 in 2..5", between("2", "5"), VODAValue(int64_t{5}), true, ""},
      {"int 2 in 2..5", between("2", "5"), VODAValue(int64_t{2}), true, ""},
      {"int 6 in 2..5", between("2", "5"), VODAValue(int64_t{6}), false, ""},
      {"string 12 > 3", numberFilter(T::kVODAPBNumberComparisonTypeGreaterThan, "3"),
       VODAValue(std::string("12")), true, ""},
      {"string .5 < 0.6", numberFilter(T::kVODAPBNumberComparisonTypeLessThan, "0.6"),
       VODAValue(std::string(".5")), true, ""},
      {"string 12ab > 3", numberFilter(T::kVODAPBNumberComparisonTypeGreaterThan, "3"),
       VODAValue(std::string("12ab")), kNothing, "I-ACS007001"},
      {"string 1e3 > 3", numberFilter(T::kVODAPBNumberComparisonTypeGreaterThan, "3"),
       VODAValue(std::string("1e3")), kNothing, "I-ACS007001"},
      {"string of 40 digits", numberFilter(T::kVODAPBNumberComparisonTypeGreaterThan, "3"),
       VODAValue(std::string(40, '7')), kNothing, "I-ACS026003"},
      // Doubles: the comparison value and its two neighbours on each side... exclusive.
      {"double 0.1 == 0.1", numberFilter(T::kVODAPBNumberComparisonTypeEqual, "0.1"), VODAValue(tenth), true,
       ""},
      {"double one step above", numberFilter(T::kVODAPBNumberComparisonTypeEqual, "0.1"),
       VODAValue(stepsFrom(tenth, 1)), true, ""},
      {"double one step below", numberFilter(T::kVODAPBNumberComparisonTypeEqual, "0.1"),
       VODAValue(stepsFrom(tenth, -1)), true, ""},
      {"double two steps above", numberFilter(T::kVODAPBNumberComparisonTypeEqual, "0.1"),
       VODAValue(stepsFrom(tenth, 2)), false, ""},
      {"double three steps above", numberFilter(T::kVODAPBNumberComparisonTypeEqual, "0.1"),
       VODAValue(stepsFrom(tenth, 3)), false, ""},
      {"double 4.9 < 5", numberFilter(T::kVODAPBNumberComparisonTypeLessThan, "5"), VODAValue(4.9), true, ""},
      {"double 5.5 > +5.", numberFilter(T::kVODAPBNumberComparisonTypeGreaterThan, "+5."), VODAValue(5.5),
       true, ""},
      {"double 2.5 in 2..2.5", between("2", "2.5"), VODAValue(2.5), true, ""},
      {"double 2.6 in 2..2.5", between("2", "2.5"), VODAValue(2.6), false, ""},
      {"double NaN", numberFilter(T::kVODAPBNumberComparisonTypeEqual, "1"),
       VODAValue(std::numeric_limits<double>::quiet_NaN()), kNothing, "I-ACS007002"},
      {"double infinity", numberFilter(T::kVODAPBNumberComparisonTypeGreaterThan, "1"),
       VODAValue(std::numeric_limits<double>::infinity()), kNothing, "I-ACS007002"},
      // Filters that do not pass the check answer nothing whatever the value.
      {"no comparison value", numberFilter(T::kVODAPBNumberComparisonTypeEqual, std::nullopt),
       VODAValue(int64_t{1}), kNothing, "I-ACS008008"},
      {"comparison value 1e3", numberFilter(T::kVODAPBNumberComparisonTypeEqual, "1e3"), VODAValue(1.0),
       kNothing, "I-ACS008008"},
      {"between without maximum", numberFilter(T::kVODAPBNumberComparisonTypeBetween, std::nullopt, "1"),
       VODAValue(int64_t{1}), kNothing, "I-ACS008010"},
      {"type 0", numberFilter(T::kVODAPBNumberComparisonTypeUnknown, "1"), VODAValue(int64_t{1}), kNothing,
       "I-ACS008007"},
      {"type 9", numberFilter(9, "1"), VODAValue(int64_t{1}), kNothing, "I-ACS008011"},
  };
  for (const NumberCase& c : cases) {
    // Drops codes left by the previous row, so a code found below belongs to this evaluation.
    newCodes();
    std::optional<bool> result = VODAEvaluateFilter(*filterOf(c.filter, nullptr), c.value);
    EXPECT_EQ(result, c.expected) << c.label << ": " << show(result);
    // Tests the first character, which is the terminator when the row names no code.
    if (*c.code) {
      EXPECT_TRUE(loggedNow(c.code)) << c.label;
    }
  }
}

// One row of a string table, also used for the reused regular expressions. It has no code column,
// since these filters are all well formed enough to be evaluated.
struct StringCase {
  const char* label;
  std::shared_ptr<VODAPBStringFilter> filter;
  std::string value;
  std::optional<bool> expected;
};

// Case is ignored unless the filter asks otherwise, and this goes beyond ASCII: "émi" begins
// "ÉMILE". An in-list filter compares whole elements, so "ab" is not found in the list a, b.
TEST_F(VODAAudienceComparisonsTest, StringMatchesByType) {
  using M = VODAPBStringMatchType;
  // Regular expressions search within the value: "b" is found in "abc", and only the anchors make
  // "^a.c$" refuse "xabc". The dot takes a whole code point, so four UTF-8 bytes forming one
  // character match "^.$". An empty expression for "begins" or "contains" answers false although
  // an empty text is part of any text, and match type 8 answers false, not nothing.
  const StringCase cases[] = {
      {"begins abc / ABCdef", stringFilter(M::kVODAPBStringMatchTypeBeginsWith, "abc"), "ABCdef", true},
      {"begins abc / ABCdef, case-sensitive", stringFilter(M::kVODAPBStringMatchTypeBeginsWith, "abc", true),
       "ABCdef", false},
      {"begins abc / xabc", stringFilter(M::kVODAPBStringMatchTypeBeginsWith, "abc"), "xabc", false},
      {"begins émi / ÉMILE", stringFilter(M::kVODAPBStringMatchTypeBeginsWith, "émi"), "ÉMILE", true},
      {"ends def / abcDEF", stringFilter(M::kVODAPBStringMatchTypeEndsWith, "def"), "abcDEF", true},
      {"ends def / abcDEF, case-sensitive", stringFilter(M::kVODAPBStringMatchTypeEndsWith, "def", true),
       "abcDEF", false},
      {"ends longer than value", stringFilter(M::kVODAPBStringMatchTypeEndsWith, "xabc"), "abc", false},
      {"contains BC / abcd", stringFilter(M::kVODAPBStringMatchTypePartial, "BC"), "abcd", true},
      {"contains BC / abcd, case-sensitive", stringFilter(M::kVODAPBStringMatchTypePartial, "BC", true),
       "abcd", false},
      {"exact Abc / aBC", stringFilter(M::kVODAPBStringMatchTypeExact, "Abc"), "aBC", true},
      {"exact abc / abcd", stringFilter(M::kVODAPBStringMatchTypeExact, "abc"), "abcd", false},
      {"exact Abc / aBC, case-sensitive", stringFilter(M::kVODAPBStringMatchTypeExact, "Abc", true), "aBC",
       false},
      {"in list a,b / B", stringFilter(M::kVODAPBStringMatchTypeInList, std::nullopt, false, {"a", "b"}), "B",
       true},
      {"in list a,b / ab", stringFilter(M::kVODAPBStringMatchTypeInList, std::nullopt, false, {"a", "b"}),
       "ab", false},
      {"in list a,b / B, case-sensitive",
       stringFilter(M::kVODAPBStringMatchTypeInList, std::nullopt, true, {"a", "b"}), "B", false},
      {"regexp ^a.c$ / xabc", stringFilter(M::kVODAPBStringMatchTypeRegexp, "^a.c$"), "xabc", false},
      {"regexp b / abc", stringFilter(M::kVODAPBStringMatchTypeRegexp, "b"), "abc", true},
      {"regexp B / abc", stringFilter(M::kVODAPBStringMatchTypeRegexp, "B"), "abc", true},
      {"regexp B / abc, case-sensitive", stringFilter(M::kVODAPBStringMatchTypeRegexp, "B", true), "abc",
       false},
      {"regexp ^.$ / one astral character", stringFilter(M::kVODAPBStringMatchTypeRegexp, "^.$"),
       "\xF0\x9F\x98\x80", true},
      {"begins with nothing", stringFilter(M::kVODAPBStringMatchTypeBeginsWith, ""), "abc", false},
      {"contains nothing", stringFilter(M::kVODAPBStringMatchTypePartial, ""), "abc", false},
      {"unknown match type 8", stringFilter(8, "abc"), "abc", false},
  };
  for (const StringCase& c : cases) {
    std::optional<bool> result = VODAEvaluateFilter(*filterOf(nullptr, c.filter), VODAValue(c.value));
    EXPECT_EQ(result, c.expected) << c.label << ": " << show(result);
  }
}

// A regular expression is compiled once and reused: the same expression, evaluated against one
// value after another and with either case rule, answers for each value alone.
TEST_F(VODAAudienceComparisonsTest, RegularExpressionReusedAcrossEvaluations) {
  using M = VODAPBStringMatchType;
  // The two filters share their expression and differ only in the case rule. If a compiled
  // expression were looked up by its text alone, one filter would answer with the other's rule,
  // and "sku-95" would show it: true when folded, false when exact.
  auto folded = stringFilter(M::kVODAPBStringMatchTypeRegexp, "^SKU-9[0-9]$");
  auto exact = stringFilter(M::kVODAPBStringMatchTypeRegexp, "^SKU-9[0-9]$", true);
  // Hits and misses alternate, and so do the two case rules, so that anything carried over from
  // the previous value would change an answer. "SKU-950" fails on the end anchor, "SKU-9" on the
  // missing digit.
  const StringCase cases[] = {
      {"folded / SKU-91", folded, "SKU-91", true}, {"folded / SKU-1", folded, "SKU-1", false},
      {"folded / sku-95", folded, "sku-95", true}, {"exact / sku-95", exact, "sku-95", false},
      {"exact / SKU-95", exact, "SKU-95", true},   {"folded / SKU-950", folded, "SKU-950", false},
      {"folded / SKU-90", folded, "SKU-90", true}, {"exact / SKU-9", exact, "SKU-9", false},
  };
  // In the second round both expressions have been used before, so it covers reuse from the first
  // row on.
  for (int round = 0; round < 2; ++round) {
    for (const StringCase& c : cases) {
      std::optional<bool> result = VODAEvaluateFilter(*filterOf(nullptr, c.filter), VODAValue(c.value));
      EXPECT_EQ(result, c.expected) << c.label << " (round " << round << "): " << show(result);
    }
  }
}

// An invalid filter is reported twice: the validity check logs the specific reason, and evaluating
// the filter logs I-ACS009006 and answers nothing.
TEST_F(VODAAudienceComparisonsTest, InvalidStringFiltersAnswerNothingWithTheirCode) {
  using M = VODAPBStringMatchType;
  // Built by hand because stringFilter() writes the type in each case. A type never set
  // (I-ACS009000) is told apart from a type set to unknown (I-ACS009001).
  auto noType = VODAPBStringFilter::initWithMessageInfo();
  NANOSetString(noType.get(), VODAPBStringFilter::expression, "a");
  // The last row has 1001 characters, one more than the longest accepted expression; the check
  // after the loop accepts 1000.
  const std::pair<std::shared_ptr<VODAPBStringFilter>, const char*> cases[] = {
      {noType, "I-ACS009000"},
      {stringFilter(M::kVODAPBStringMatchTypeUnknown, "a"), "I-ACS009001"},
      {stringFilter(M::kVODAPBStringMatchTypeExact, std::nullopt), "I-ACS009002"},
      {stringFilter(M::kVODAPBStringMatchTypeInList, std::nullopt), "I-ACS009003"},
      {stringFilter(M::kVODAPBStringMatchTypeRegexp, "(unclosed"), "I-ACS009004"},
      {stringFilter(M::kVODAPBStringMatchTypeRegexp, std::string(1001, 'a')), "I-ACS009009"},
  };
  for (const auto& [filter, code] : cases) {
    newCodes();
    EXPECT_FALSE(VODAIsValidStringFilter(*filter)) << code;
    EXPECT_TRUE(loggedNow(code)) << code;
    // A null value also answers nothing. No codes are read between this call and the next, so the
    // I-ACS009006 looked for below may come from either of them.
    EXPECT_EQ(VODAEvaluateStringFilter(*filter, nullptr), kNothing);
    std::string value = "abc";
    EXPECT_EQ(VODAEvaluateStringFilter(*filter, &value), kNothing) << code;
    EXPECT_TRUE(loggedNow("I-ACS009006")) << code;
  }
  EXPECT_TRUE(
      VODAIsValidStringFilter(*stringFilter(M::kVODAPBStringMatchTypeRegexp, std::string(1000, 'a'))));
}

TEST_F(VODAAudienceComparisonsTest, ARunawayRegularExpressionIsStoppedAndAnswersNothing) {
  // The nested repetition can split a run of 30 letters in 2^29 ways. With "!" at the end each
  // split fails at the anchor, so a backtracking matcher would try them all before giving up.
  auto filter = stringFilter(VODAPBStringMatchType::kVODAPBStringMatchTypeRegexp, "(a+)+$", true);
  newCodes();
  std::string value = std::string(30, 'a') + "!";
  EXPECT_EQ(VODAEvaluateStringFilter(*filter, &value), kNothing);
  // The same code as for an expression that is too long; here the expression is accepted and it is
  // the match that is abandoned.
  EXPECT_TRUE(loggedNow("I-ACS009009"));
  // The same pattern on text it matches quickly still works.
  std::string matching = std::string(30, 'a');
  // Without the "!" the first greedy attempt reaches the end, so the same filter answers at once.
  // One abandoned match does not spoil the filter for other values.
  EXPECT_EQ(VODAEvaluateStringFilter(*filter, &matching), true);
}

// An event's kept forms keep what a regular expression found, never a match abandoned at a limit:
// that one is tried and reported again by the next filter of the same event.
TEST_F(VODAAudienceComparisonsTest, ARunawayMatchIsNotKeptForTheEventsNextFilter) {
  // The parameter name is needed here, because an event filter looks its value up in the event by
  // name.
  auto runaway = filterOf(
      nullptr, stringFilter(VODAPBStringMatchType::kVODAPBStringMatchTypeRegexp, "(a+)+$", true), "p");
  VODAPreparedEventFilter prepared = VODAPreparedEventFilter::prepare(eventFilter(1, "e", {runaway}));
  auto aggregates = VODAEventAggregates::initWithName("e", 1, 1, 1.0);
  auto event =
      VODAEvent::initWithOrigin("app", false, "e", 1.0, 0, {{"p", VODAObject(std::string(30, 'a') + "!")}});
  ASSERT_NE(event, nullptr);
  // Shared by both evaluations on purpose. Had the abandoned match been stored as a result, the
  // second round would take it from here and log no I-ACS009009.
  VODAEventValueForms forms;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    newCodes();
    EXPECT_EQ(VODAEvaluateEventFilter(prepared, event.get(), aggregates.get(), &forms), kNothing);
    EXPECT_TRUE(loggedNow("I-ACS009009"));
  }
}

// With "greater than 3" complemented, 4 gives false and 2 gives true. The text "x" is not a
// number, so there is no result to flip and the answer stays nothing.
TEST_F(VODAAudienceComparisonsTest, ComplementFlipsDecidedResultsOnly) {
  using T = VODAPBNumberComparisonType;
  auto greaterThan3 = numberFilter(T::kVODAPBNumberComparisonTypeGreaterThan, "3");
  auto complemented = filterOf(greaterThan3, nullptr, std::nullopt, true);
  EXPECT_EQ(VODAEvaluateFilter(*complemented, VODAValue(int64_t{4})), false);
  EXPECT_EQ(VODAEvaluateFilter(*complemented, VODAValue(int64_t{2})), true);
  EXPECT_EQ(VODAEvaluateFilter(*complemented, VODAValue(std::string("x"))), kNothing);
  // A number filter takes precedence over a string filter; a string filter wants a string.
  auto both = filterOf(greaterThan3, stringFilter(VODAPBStringMatchType::kVODAPBStringMatchTypeExact, "2"));
  // The two parts disagree about "2": the exact match would say true, but 2 > 3 is false. The
  // answer false shows that the number part decided.
  EXPECT_EQ(VODAEvaluateFilter(*both, VODAValue(std::string("2"))), false);
  newCodes();
  auto onlyString = filterOf(nullptr, stringFilter(VODAPBStringMatchType::kVODAPBStringMatchTypeExact, "2"));
  // The integer is not turned into text for the string filter; it is refused with its own code. A
  // filter with neither part gets another code, checked below.
  EXPECT_EQ(VODAEvaluateFilter(*onlyString, VODAValue(int64_t{2})), kNothing);
  EXPECT_TRUE(loggedNow("I-ACS007003"));
  EXPECT_EQ(VODAEvaluateFilter(*filterOf(nullptr, nullptr), VODAValue(int64_t{2})), kNothing);
  EXPECT_TRUE(loggedNow("I-ACS007000"));
}

// Adds events to the fixture of the value tests, whose log cursor and helpers are used unchanged.
class VODAAudienceEventFilterTest : public VODAAudienceComparisonsTest {
 protected:
  // The name is fixed to "level_up", so an event filter must carry that name to get as far as its
  // count or parameters. The tests vary only the parameters.
  std::shared_ptr<VODAEvent> event(const VODAObjectParameters& parameters) {
    return VODAEvent::initWithOrigin("app", false, "level_up", 1000, 0, parameters);
  }
};

// The count range is 2 to 5. With a count of 6 the filter is false at once and the parameter
// filter is not reached. With 5 the count passes, evaluation goes on to the parameter the event
// lacks, and the answer becomes nothing.
TEST_F(VODAAudienceEventFilterTest, CountFilterDecidesBeforeParameters) {
  using T = VODAPBNumberComparisonType;
  setArguments({"-VODDebugEnabled"}); // 7009 is a debug line
  auto e = event({{"score", VODAObject(Value(int64_t{7}))}});
  // A parameter filter on a parameter the event lacks: evaluating it would log 7009.
  auto filter =
      eventFilter(0, "level_up",
                  {filterOf(numberFilter(T::kVODAPBNumberComparisonTypeLessThan, "5"), nullptr, "missing")},
                  between("2", "5"));
  auto atFive = VODAEventAggregates::initWithName("level_up", 5, 1, 0);
  auto atSix = VODAEventAggregates::initWithName("level_up", 6, 1, 0);
  newCodes();
  EXPECT_EQ(VODAEvaluateEventFilter(filter.get(), e.get(), atSix.get()), false);
  EXPECT_FALSE(loggedNow("I-ACS007009"));
  // The level is raised to 7 so that the debug line is logged, and put back afterwards because the
  // monitor is reached through a static call and does not belong to this test.
  const int64_t level = VODAMeasurement::monitor()->logLevel();
  VODAMeasurement::monitor()->setLogLevel(7);
  EXPECT_EQ(VODAEvaluateEventFilter(filter.get(), e.get(), atFive.get()), kNothing);
  EXPECT_TRUE(loggedNow("I-ACS007009"));
  VODAMeasurement::monitor()->setLogLevel(level);

  // Without parameter filters a passing count is enough for true.
  auto countOnly = eventFilter(0, "level_up", {}, between("2", "5"));
  EXPECT_EQ(VODAEvaluateEventFilter(countOnly.get(), e.get(), atFive.get()), true);
  // The count is right but belongs to another event's name, so it must not be used: the answer is
  // nothing, not false.
  auto otherAggregates = VODAEventAggregates::initWithName("other", 5, 1, 0);
  newCodes();
  EXPECT_EQ(VODAEvaluateEventFilter(countOnly.get(), e.get(), otherAggregates.get()), kNothing);
  EXPECT_TRUE(loggedNow("I-ACS007007"));
}

// Filters are taken in order and the first one that is not true settles the answer. In "false
// before nothing" the score, 7, is not below 5, so the filter is false before the level filter,
// which would answer nothing, can matter.
TEST_F(VODAAudienceEventFilterTest, ParameterFiltersAreAConjunction) {
  using T = VODAPBNumberComparisonType;
  using M = VODAPBStringMatchType;
  // The level is the text "12", not a number. On the event road a number filter refuses a text
  // parameter (I-ACS007010), although the same filter evaluated directly would read the text as
  // 12.
  auto e = event({{"score", VODAObject(Value(int64_t{7}))}, {"level", VODAObject(Value("12"))}});
  auto scoreAbove5 = filterOf(numberFilter(T::kVODAPBNumberComparisonTypeGreaterThan, "5"), nullptr, "score");
  auto scoreBelow5 = filterOf(numberFilter(T::kVODAPBNumberComparisonTypeLessThan, "5"), nullptr, "score");
  auto levelIs12 = filterOf(nullptr, stringFilter(M::kVODAPBStringMatchTypeExact, "12"), "level");
  auto levelAbove3 = filterOf(numberFilter(T::kVODAPBNumberComparisonTypeGreaterThan, "3"), nullptr, "level");
  const struct {
    const char* label;
    std::shared_ptr<VODAPBEventFilter> filter;
    std::optional<bool> expected;
    const char* code;
  } cases[] = {
      {"no parameter filters", eventFilter(0, "level_up"), true, ""},
      {"both true", eventFilter(0, "level_up", {scoreAbove5, levelIs12}), true, ""},
      {"second false", eventFilter(0, "level_up", {levelIs12, scoreBelow5}), false, ""},
      {"false before nothing", eventFilter(0, "level_up", {scoreBelow5, levelAbove3}), false, ""},
      {"string parameter, number filter", eventFilter(0, "level_up", {levelAbove3}), kNothing, "I-ACS007010"},
      {"other event name", eventFilter(0, "level_down", {scoreAbove5}), kNothing, "I-ACS007006"},
      {"no parameter name",
       eventFilter(0, "level_up",
                   {filterOf(numberFilter(T::kVODAPBNumberComparisonTypeGreaterThan, "5"), nullptr)}),
       kNothing, "I-ACS007008"},
  };
  for (const auto& c : cases) {
    newCodes();
    // Null aggregates are fine here, since none of these filters has a count filter.
    std::optional<bool> result = VODAEvaluateEventFilter(c.filter.get(), e.get(), nullptr);
    EXPECT_EQ(result, c.expected) << c.label << ": " << show(result);
    if (*c.code) {
      EXPECT_TRUE(loggedNow(c.code)) << c.label;
    }
  }
  // A missing filter or a missing event answers nothing.
  EXPECT_EQ(VODAEvaluateEventFilter(nullptr, e.get(), nullptr), kNothing);
  EXPECT_EQ(VODAEvaluateEventFilter(eventFilter(0, "level_up").get(), nullptr, nullptr), kNothing);
}

// Unlike an event parameter, a text attribute is read as a number by a number filter: "12" is
// above 3, so the plain filter is true and its complement false.
TEST_F(VODAAudienceEventFilterTest, PropertyFilters) {
  using T = VODAPBNumberComparisonType;
  auto attribute = VODAUserAttribute::initWithOrigin("app", "favorite", VODAValue(std::string("12")), 1000);
  ASSERT_NE(attribute, nullptr);
  auto above3 = filterOf(numberFilter(T::kVODAPBNumberComparisonTypeGreaterThan, "3"), nullptr);
  EXPECT_EQ(VODAEvaluatePropertyFilter(propertyFilter(0, "favorite", above3).get(), attribute.get()), true);
  auto notAbove3 =
      filterOf(numberFilter(T::kVODAPBNumberComparisonTypeGreaterThan, "3"), nullptr, std::nullopt, true);
  EXPECT_EQ(VODAEvaluatePropertyFilter(propertyFilter(0, "favorite", notAbove3).get(), attribute.get()),
            false);
  newCodes();
  // A property filter applies only to the attribute it names. For another name it answers nothing,
  // so that a complement or a caller does not mistake it for a failed condition.
  EXPECT_EQ(VODAEvaluatePropertyFilter(propertyFilter(0, "other", above3).get(), attribute.get()), kNothing);
  EXPECT_TRUE(loggedNow("I-ACS007013"));
  // The name matches but there is no condition to evaluate, which has a code of its own.
  EXPECT_EQ(VODAEvaluatePropertyFilter(propertyFilter(0, "favorite", nullptr).get(), attribute.get()),
            kNothing);
  EXPECT_TRUE(loggedNow("I-ACS007014"));
  EXPECT_EQ(VODAEvaluatePropertyFilter(nullptr, attribute.get()), kNothing);
  EXPECT_EQ(VODAEvaluatePropertyFilter(propertyFilter(0, "favorite", above3).get(), nullptr), kNothing);
}

} // namespace
} // namespace vod

namespace vod {
namespace {

using namespace audiencetest;

// A parameter filter evaluated as a prepared event filter (its parts read once, as bundling does)
// answers as the filter evaluated on its own, with the same lines logged: valid and invalid number
// and string filters of every kind, complemented or not, against every kind of value.
TEST_F(VODAAudienceComparisonsTest, PreparedFiltersAnswerAndLogAsTheFilterAlone) {
  using T = VODAPBNumberComparisonType;
  using M = VODAPBStringMatchType;
  // All filters name the parameter "p", the only one the events below carry; without a name the
  // event road would stop with a code that the filter alone does not log. The broken filters
  // matter as much as the good ones, since preparing a filter must not swallow or repeat its
  // complaint. "Value too precise" has 45 digits after the point, and "both" holds a number and a
  // string part.
  const std::vector<std::pair<const char*, std::shared_ptr<VODAPBFilter>>> filters = {
      {"> 3", filterOf(numberFilter(T::kVODAPBNumberComparisonTypeGreaterThan, "3"), nullptr, "p")},
      {"< 5.5", filterOf(numberFilter(T::kVODAPBNumberComparisonTypeLessThan, "5.5"), nullptr, "p")},
      {"== 0.1", filterOf(numberFilter(T::kVODAPBNumberComparisonTypeEqual, "0.1"), nullptr, "p")},
      {"== +5.", filterOf(numberFilter(T::kVODAPBNumberComparisonTypeEqual, "+5."), nullptr, "p")},
      {"between", filterOf(between("-1", "12"), nullptr, "p")},
      {"not > 3", filterOf(numberFilter(T::kVODAPBNumberComparisonTypeGreaterThan, "3"), nullptr, "p", true)},
      {"no value",
       filterOf(numberFilter(T::kVODAPBNumberComparisonTypeGreaterThan, std::nullopt), nullptr, "p")},
      {"value not decimal",
       filterOf(numberFilter(T::kVODAPBNumberComparisonTypeGreaterThan, "x"), nullptr, "p")},
      {"value too precise",
       filterOf(numberFilter(T::kVODAPBNumberComparisonTypeLessThan, "1." + std::string(45, '1')), nullptr,
                "p")},
      {"type 0", filterOf(numberFilter(T::kVODAPBNumberComparisonTypeUnknown, "1"), nullptr, "p")},
      {"type 9", filterOf(numberFilter(9, "1"), nullptr, "p")},
      {"begins ÉM", filterOf(nullptr, stringFilter(M::kVODAPBStringMatchTypeBeginsWith, "ém"), "p")},
      {"ends C", filterOf(nullptr, stringFilter(M::kVODAPBStringMatchTypeEndsWith, "C", true), "p")},
      {"contains b", filterOf(nullptr, stringFilter(M::kVODAPBStringMatchTypePartial, "b"), "p", true)},
      {"exact abc", filterOf(nullptr, stringFilter(M::kVODAPBStringMatchTypeExact, "ABC"), "p")},
      {"in list",
       filterOf(nullptr, stringFilter(M::kVODAPBStringMatchTypeInList, std::nullopt, false, {"x", "12"}),
                "p")},
      {"regexp", filterOf(nullptr, stringFilter(M::kVODAPBStringMatchTypeRegexp, "^[a-c]+$"), "p")},
      {"regexp broken", filterOf(nullptr, stringFilter(M::kVODAPBStringMatchTypeRegexp, "(a"), "p")},
      {"no expression", filterOf(nullptr, stringFilter(M::kVODAPBStringMatchTypeExact, std::nullopt), "p")},
      {"empty list", filterOf(nullptr, stringFilter(M::kVODAPBStringMatchTypeInList, std::nullopt), "p")},
      {"match type 0", filterOf(nullptr, stringFilter(M::kVODAPBStringMatchTypeUnknown, "a"), "p")},
      {"match type 8", filterOf(nullptr, stringFilter(8, "a"), "p")},
      {"both", filterOf(numberFilter(T::kVODAPBNumberComparisonTypeGreaterThan, "3"),
                        stringFilter(M::kVODAPBStringMatchTypeExact, "abc"), "p")},
  };
  // The values cross the kinds on purpose. Integers and doubles also meet string filters, infinity
  // meets number filters, "12" is a text that looks like a number, and the empty text is a value,
  // not a missing one.
  const std::vector<std::pair<const char*, VODAValue>> values = {
      {"int 5", VODAValue(int64_t{5})},
      {"int -1", VODAValue(int64_t{-1})},
      {"double 0.1", VODAValue(0.1)},
      {"double 5.5", VODAValue(5.5)},
      {"double infinite", VODAValue(std::numeric_limits<double>::infinity())},
      {"text 12", VODAValue(std::string("12"))},
      {"text abc", VODAValue(std::string("abc"))},
      {"text Émile", VODAValue(std::string("Émile"))},
      {"text empty", VODAValue(std::string())},
  };
  // Carries the same name as the events and filters, so the name check on aggregates does not
  // interfere.
  auto aggregates = VODAEventAggregates::initWithName("e", 1, 1, 1.0);
  // Every filter, twice, against one event whose value forms are kept from filter to filter: the
  // same answers and the same log lines as each filter alone, in whatever order the forms were made.
  std::vector<VODAPreparedEventFilter> allPrepared;
  // The position in this vector is the position in `filters`; the loop below uses one index for
  // both.
  for (const auto& [filterLabel, filter] : filters)
    allPrepared.push_back(VODAPreparedEventFilter::prepare(eventFilter(1, "e", {filter})));
  for (const auto& [valueLabel, value] : values) {
    auto event = VODAEvent::initWithOrigin("app", false, "e", 1.0, 0, {{"p", VODAObject(value)}});
    ASSERT_NE(event, nullptr);
    // Made anew for each event, because it keeps forms derived from that event's values, and
    // shared by all filters evaluated against it.
    VODAEventValueForms forms;
    // The first pass creates forms as the filters ask for them; in the second they already exist,
    // whichever filter made them. An answer or code that changes between passes points to a kept
    // form.
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t i = 0; i < filters.size(); ++i) {
        const auto& [filterLabel, filter] = filters[i];
        SCOPED_TRACE(std::string(filterLabel) + " / " + valueLabel + " / pass " + std::to_string(pass));
        // For "12" against "> 3" the two roads differ by design: the filter alone reads the text
        // as a number, the event road refuses it.
        if (value.isString() && !NANOHasField(filter.get(), VODAPBFilter::string_filter)) continue;
        newCodes();
        std::optional<bool> alone = VODAEvaluateFilter(*filter, value);
        // Reading the codes here also moves the cursor, so the read after the second evaluation
        // holds only that evaluation's codes.
        std::vector<std::string> aloneCodes = newCodes();
        std::optional<bool> withForms =
            VODAEvaluateEventFilter(allPrepared[i], event.get(), aggregates.get(), &forms);
        EXPECT_EQ(show(withForms), show(alone));
        // Compares the full lists, so a missing, repeated or reordered code fails as well as a
        // wrong one.
        EXPECT_EQ(newCodes(), aloneCodes);
      }
    }
  }
  // The same comparison without kept forms. Each filter is prepared once and then meets value
  // after value, which would reveal a prepared filter that remembers something of an earlier
  // event.
  for (const auto& [filterLabel, filter] : filters) {
    VODAPreparedEventFilter prepared = VODAPreparedEventFilter::prepare(eventFilter(1, "e", {filter}));
    for (const auto& [valueLabel, value] : values) {
      SCOPED_TRACE(std::string(filterLabel) + " / " + valueLabel);
      // The event road refuses a text for a filter without a string filter before the filter (7010).
      if (value.isString() && !NANOHasField(filter.get(), VODAPBFilter::string_filter)) continue;
      auto event = VODAEvent::initWithOrigin("app", false, "e", 1.0, 0, {{"p", VODAObject(value)}});
      ASSERT_NE(event, nullptr);
      newCodes();
      // Evaluated first and on its own, this result and its codes are the reference for the
      // prepared filter.
      std::optional<bool> alone = VODAEvaluateFilter(*filter, value);
      std::vector<std::string> aloneCodes = newCodes();
      std::optional<bool> asPrepared = VODAEvaluateEventFilter(prepared, event.get(), aggregates.get());
      EXPECT_EQ(show(asPrepared), show(alone));
      EXPECT_EQ(newCodes(), aloneCodes);
    }
  }
}

} // namespace
} // namespace vod
