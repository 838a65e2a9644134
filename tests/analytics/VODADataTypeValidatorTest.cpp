/*
 * Runs the validators for event names, parameters, user properties, origins and screen values
 * through one table, then checks how loose objects become typed values. Each table row names a
 * check, its input and the expected result, code and console line. The loop runs the check inside
 * a log capture, so a wrong, extra or absent line fails the row. The second test uses the same
 * capture to count the refusals of the conversion functions.
 */
#include "analytics/model/VODADataTypeValidator.h"

#include "analytics/engine/VODAMeasurement.h"
#include "tests/analytics/MonitorTestSupport.h"

#include <functional>
#include <gtest/gtest.h>

namespace vod {
namespace {

using analyticstest::MonitorTest;
using V = VODADataTypeValidator;
using Check = std::function<bool(const VODAObject&, int64_t*)>;

// The count is of pieces, not bytes: a four-byte emoji repeated 36 times gives 144 bytes.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The check is held as a std::function so that validators for names, values and origins fit in one
// table. The code is compared for passing rows too, where it must be 0.
struct Row {
  const char* what;
  Check check;
  VODAObject object;
  bool passes;
  int64_t code;
  std::string line; // the console line, "" for none
};

class ValidatorTest : public MonitorTest {
 protected:
  // The lines the process monitor printed while `work` ran.
  std::vector<std::string> linesOf(const std::function<void()>& work) {
    VODAMonitor& monitor = *VODAMeasurement::monitor();
    // Lines left over from earlier work are taken and dropped before the capture starts, so the
    // returned list holds just what the work printed.
    lines(monitor);
    LogSink::startCapture();
    work();
    return lines(monitor);
  }
};

TEST_F(ValidatorTest, RulesCodesAndMessages) {
  const std::string forty = repeat("a", 40);
  const std::string fortyOne = repeat("a", 41);
  // Together with the 37 emoji below, this pins the unit of the length limit. These 36 characters
  // take 144 bytes in UTF-8 and 72 units in UTF-16 yet pass a limit of 36, so the limit counts
  // whole characters.
  const std::string emoji36 = repeat("\xF0\x9F\x98\x80", 36);
  const std::string emoji37 = repeat("\xF0\x9F\x98\x80", 37);
  const std::string prefix = "[Rivudiza/Analytics]";
  // The codes in the table follow the reason for refusal: 1 for nil or empty, 2 for too long, 3
  // for a bad first letter or character, 4 for reserved, 5 for the wrong type and 6 for an origin
  // without its suffix. Some refusals print nothing: an empty user property value, an empty origin
  // and an origin without the suffix have an empty line here. The same text can pass one check and
  // fail another, as "_vs" does as an internal and a public name.
  const Row rows[] = {
      {"40 letters", V::isValidPublicEventName, forty, true, 0, ""},
      {"41 letters", V::isValidPublicEventName, fortyOne, false, 2,
       prefix + "[I-ACS013000] Event name is too long. The maximum supported length is 40: " + fortyOne},
      {"reserved", V::isValidPublicEventName, "screen_view", false, 4,
       prefix + "[I-ACS013006] Event name is reserved. Ignoring event: screen_view"},
      {"reserved prefix", V::isValidPublicEventName, "rivudiza_thing", false, 4,
       prefix + "[I-ACS013007] Event name uses reserved prefix. Ignoring event: rivudiza_thing"},
      {"_vs internal", V::isValidInternalEventName, "_vs", true, 0, ""},
      {"_vs public", V::isValidPublicEventName, "_vs", false, 3,
       prefix + "[I-ACS013003] Event name must start with a letter: _vs"},
      {"digit first", V::isValidPublicEventParameterName, "1abc", false, 3,
       prefix + "[I-ACS013003] Event parameter name must start with a letter: 1abc"},
      {"hyphen", V::isValidInternalEventName, "a-b", false, 3,
       prefix + "[I-ACS013002] Event name must contain only letters, numbers, or underscores: a-b"},
      {"precomposed", V::isValidPublicEventName, "\xC3\xA9", true, 0, ""},
      {"combining mark", V::isValidPublicEventName, "e\xCC\x81", false, 3,
       prefix + "[I-ACS013002] Event name must contain only letters, numbers, or underscores: e\xCC\x81"},
      {"letter outside the BMP", V::isValidPublicEventName, "\xF0\x9D\x90\x80x", true, 0, ""},
      {"Arabic-Indic digits", V::isValidInternalEventName, "a\xD9\xA3", true, 0, ""},
      {"parameter name not reserved", V::isValidPublicEventParameterName, "engagement_time_msec", true, 0,
       ""},
      {"parameter prefix", V::isValidPublicEventParameterName, "rivudiza_p", false, 4,
       prefix + "[I-ACS013008] Parameter name uses reserved prefix. Ignoring parameter: rivudiza_p"},
      {"user property reserved", V::isValidPublicUserAttributeName, "user_id", false, 4,
       prefix + "[I-ACS013009] User property name is reserved. Ignoring user property: user_id"},
      {"user property prefix", V::isValidPublicUserAttributeName, "rivudiza_u", false, 4,
       prefix + "[I-ACS013010] User property name uses reserved prefix. Ignoring user property: rivudiza_u"},
      {"empty parameter value", V::isValidPublicEventParameterValue, VODAValue(std::string()), true, 0, ""},
      {"empty user property value", V::isValidPublicUserAttributeValue, VODAValue(std::string()), false, 1,
       ""},
      {"36 emoji", V::isValidPublicUserAttributeValue, VODAValue(emoji36), true, 0, ""},
      {"37 emoji", V::isValidPublicUserAttributeValue, VODAValue(emoji37), false, 2,
       prefix +
           "[I-ACS013000] User property value is too long. The maximum supported length is 36: " + emoji37},
      {"number value", V::isValidInternalUserAttributeValue, VODAValue(INT64_MIN), true, 0, ""},
      {"double value", V::isValidPublicEventParameterValue, VODAValue(1e300), true, 0, ""},
      {"plain string as value", V::isValidPublicEventParameterValue, "text", false, 5,
       prefix + "[I-ACS013005] Event parameter value must be a VODAValue instance. value: NSString"},
      {"nil value", V::isValidInternalEventParameterValue, nullptr, false, 1,
       prefix + "[I-ACS013004] Event parameter value cannot be nil"},
      {"nil name", V::isValidInternalEventName, nullptr, false, 1,
       prefix + "[I-ACS013001] Event name is required and can't be nil"},
      {"empty name", V::isValidInternalEventName, "", false, 1,
       prefix + "[I-ACS013001] Event name is required and can't be empty"},
      {"number as name", V::isValidInternalEventName, Value(5), false, 5,
       prefix + "[I-ACS013000] Event name must be of type NSString: 5"},
      {"forwarded origin", V::isValidForwardedEventOrigin, "app+dtm", true, 0, ""},
      {"origin without suffix", V::isValidForwardedEventOrigin, "app", false, 6, ""},
      {"origin internal", V::isValidInternalEventOrigin, "app", true, 0, ""},
      {"suffix alone", V::isValidForwardedEventOrigin, "+dtm", false, 1,
       prefix + "[I-ACS013001] Event origin is required and can't be empty"},
      {"empty origin", V::isValidForwardedEventOrigin, "", false, 1, ""},
      {"screen class as value", V::isValidScreenParameterValue, VODAValue(std::string("Main")), false, 5,
       prefix + "[I-ACS013000] Screen parameter value must be of type NSString: Main"},
      {"screen class", V::isValidScreenParameterValue, "MainViewController", true, 0, ""},
      {"conditional origin", V::isValidConditionalUserPropertyOrigin, repeat("o", 33), false, 2,
       prefix +
           "[I-ACS013000] Conditional user property origin is too long. The maximum supported length is "
           "32: " +
           repeat("o", 33)},
      {"conditional name", V::isValidConditionalUserPropertyName, "_ln", true, 0, ""},
      {"conditional value", V::isValidConditionalUserPropertyValue, VODAValue(int64_t{3}), true, 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Starting from -1 catches a check that never writes the code, even on success, where 0 is
    // expected.
    int64_t code = -1;
    bool passed = false;
    // The lambda stores the result and code in the locals around it, because linesOf returns only
    // the printed lines.
    auto printed = linesOf([&] { passed = row.check(row.object, &code); });
    EXPECT_EQ(passed, row.passes);
    EXPECT_EQ(code, row.code);
    if (row.line.empty()) {
      // The message calls front() only when the expectation fails, which means the list has at
      // least one line, so it never reads from an empty vector.
      EXPECT_TRUE(printed.empty()) << printed.front();
    } else {
      EXPECT_EQ(printed, std::vector<std::string>{row.line});
    }
    // This second call runs after the printed lines were taken, so what it logs isn't compared;
    // the next row's linesOf drops it.
    EXPECT_EQ(row.check(row.object, nullptr), row.passes); // the code pointer may be null
  }
}

TEST_F(ValidatorTest, ValuesFromObjects) {
  EXPECT_EQ(VODAValue::valueFromObject(Value(7)), VODAValue(int64_t{7}));
  EXPECT_EQ(VODAValue::valueFromObject(Value(3.0)), VODAValue(3.0));
  // A double stays a double even when it is whole: 3.0 and the integer 3 are different values,
  // because the kind takes part in the comparison.
  EXPECT_FALSE(*VODAValue::valueFromObject(Value(3.0)) == VODAValue(int64_t{3}));
  // There is no separate boolean kind; true is stored as the integer 1.
  EXPECT_EQ(VODAValue::valueFromObject(Value(true)), VODAValue(int64_t{1}));
  EXPECT_EQ(VODAValue::valueFromObject(Value("x")), VODAValue(std::string("x")));
  // The largest signed number still fits when it arrives unsigned. One more, tested below, gives
  // no value instead of wrapping round to a negative number.
  EXPECT_EQ(VODAValue::valueFromObject(Value(uint64_t{INT64_MAX})), VODAValue(int64_t{INT64_MAX}));
  // Four refusals follow, and each prints one line in the order of the calls. That order lets the
  // indexes below pick them out: 0 is the oversized number, 2 the nil value and 3 the string made
  // from a number.
  std::vector<std::string> printed = linesOf([] {
    EXPECT_EQ(VODAValue::valueFromObject(Value(uint64_t{INT64_MAX} + 1)), std::nullopt);
    EXPECT_EQ(VODAValue::valueFromObject(Value(Bytes{1})), std::nullopt);
    EXPECT_EQ(VODAValue::valueFromObject(Value()), std::nullopt);
    EXPECT_EQ(VODAValue::initWithString(Value(5)), std::nullopt);
  });
  ASSERT_EQ(printed.size(), 4u);
  // The first 34 characters are the 20 of the subsystem tag, the 13 of the bracketed code and one
  // space. The rest of the message is left open here.
  EXPECT_EQ(printed[0].substr(0, 34), "[Rivudiza/Analytics][I-ACS035001] ");
  EXPECT_EQ(printed[2], "[Rivudiza/Analytics][I-ACS035000] Cannot create Value type with nil value");
  EXPECT_EQ(printed[3].substr(0, 34), "[Rivudiza/Analytics][I-ACS035003] ");
  VODAValue text(std::string("abc"));
  // Reading text as a number gives 0 and no failure, while reading a number as text gives no value
  // at all. A caller who needs to know the kind can't rely on a zero.
  EXPECT_EQ(text.doubleValue(), 0.0);
  EXPECT_EQ(text.int64Value(), 0);
  EXPECT_EQ(VODAValue(2.5).stringValue(), std::nullopt);
}

} // namespace
} // namespace vod
