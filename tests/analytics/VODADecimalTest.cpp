/*
 * Checks the decimal numbers that are read from text: which texts are accepted, how a number is
 * written back, and how two compare without going through a double. A refused text gives an empty
 * result and a line in the process monitor's log, so one test captures that log too. The last test
 * covers the error objects and the helpers that fill them.
 */
#include "analytics/model/VODADecimal.h"

#include "analytics/engine/VODAMeasurement.h"
#include "analytics/model/VODAErrors.h"
#include "tests/analytics/MonitorTestSupport.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

using analyticstest::MonitorTest;

TEST(VODADecimal, RecognisesOnlyPlainDecimalText) {
  // At least one digit is needed, on either side of the point, with at most one sign before it.
  // Leading zeros are allowed.
  for (const char* text : {"+.5", "-.5", ".5", "5.", "0005", "-0", "12.75", "+7", "0", "00.50"}) {
    EXPECT_TRUE(VODAIsDecimalNumberString(text)) << text;
  }
  // Exponents, commas, spaces, hexadecimal and bytes outside ASCII are refused, even where a
  // general number parser might take them.
  for (const char* text :
       {"1e5", "1,5", " 5", "5 ", "+-5", ".", "", "-", "5..0", "0x10", "1.2.3", "\xD9\xA3"}) {
    EXPECT_FALSE(VODAIsDecimalNumberString(text)) << text;
  }
}

TEST_F(MonitorTest, DecimalConversion) {
  struct Row {
    const char* text;
    const char* description;
  };
  // The description is a normal form: no plus sign, no needless zeros at either end, and a zero
  // before a bare point. "1.50" becomes "1.5" and "-0" loses its sign.
  const Row rows[] = {
      {"-.5", "-0.5"},
      {"+.5", "0.5"},
      {".5", "0.5"},
      {"5.", "5"},
      {"0005", "5"},
      {"-0", "0"},
      {"1.50", "1.5"},
      {"007", "7"},
      {"100", "100"},
      {"-0.0025", "-0.0025"},
      {"12.340", "12.34"},
      {"100000000000000000000000000000000000000",
       "100000000000000000000000000000000000000"}, // 39 digits, one significant
      {"12345678901234567890123456789012345678",
       "12345678901234567890123456789012345678"}, // 38 significant digits
  };
  for (const auto& row : rows) {
    auto number = VODADecimalNumberFromString(row.text);
    ASSERT_TRUE(number.has_value()) << row.text;
    EXPECT_EQ(number->description(), row.description) << row.text;
  }
  EXPECT_EQ(VODADecimalNumberFromString("-.5")->doubleValue(), -0.5);
  EXPECT_FALSE(VODADecimalNumberFromString("-0")->isNegative());

  VODAMonitor& monitor = *VODAMeasurement::monitor(); // the decimal functions report through it
  lines(monitor);
  LogSink::startCapture();
  // With 39 significant digits this is one beyond the longest row above, and it is refused, not
  // rounded. The two calls are made in the order in which the lines are expected.
  EXPECT_EQ(VODADecimalNumberFromString("123456789012345678901234567890123456789"), std::nullopt);
  EXPECT_EQ(VODADecimalNumberFromString("1e5"), std::nullopt);
  // Only the decimal lines: the process monitor, made in an earlier test's sandbox, may report on
  // its own files too.
  std::vector<std::string> printed;
  for (const auto& line : lines(monitor)) {
    if (line.find("[I-ACS0260") != std::string::npos) printed.push_back(line);
  }
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[0],
            "[Rivudiza/Analytics][I-ACS026003] Unable to create a NSDecimalNumber from string value: loss "
            "of precision. Value: 123456789012345678901234567890123456789");
  EXPECT_EQ(printed[1],
            "[Rivudiza/Analytics][I-ACS026001] String value does not represent a numeric value. Value: 1e5");
}

TEST(VODADecimal, ComparesExactly) {
  // Dereferences at once, so each text in the table has to be a valid decimal.
  auto d = [](const char* text) { return *VODADecimal::fromString(text); };
  struct Row {
    const char* a;
    const char* b;
    int expected;
  };
  // The rows fail under shortcuts: 2 against 10 as text, 0.5 against 0.45 by digits after the
  // point, and the two 38-digit numbers as doubles, which cannot hold the last digit.
  const Row rows[] = {
      {"1", "1.0", 0},
      {"0.1", "0.10", 0},
      {"-0", "0", 0},
      {"2", "10", -1},
      {"0.5", "0.45", 1},
      {"-1", "0", -1},
      {"-2", "-10", 1},
      {"100", "99.999", 1},
      {"0.000001", "0", 1},
      {"123.456", "123.4567", -1},
      {"99999999999999999999999999999999999999", "99999999999999999999999999999999999998", 1},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(d(row.a).compare(d(row.b)), row.expected) << row.a << " vs " << row.b;
    EXPECT_EQ(d(row.b).compare(d(row.a)), -row.expected) << row.b << " vs " << row.a;
  }
}

TEST(VODAErrors, ErrorObjectsOfTheMeasurementDomain) {
  Error full = voda_errorWithCode(3, "SQLite failure", "table=events");
  EXPECT_EQ(full.domain, "com.duzive.dmp.measurement.ErrorDomain");
  EXPECT_EQ(full.code, 3);
  EXPECT_EQ(full.userInfo.find(kLocalizedDescriptionKey)->asString(), "SQLite failure");
  EXPECT_EQ(full.userInfo.find("VODAMonitorContext")->asString(), "table=events");
  // An empty description or context adds no entry, so the dictionary stays empty.
  Error bare = voda_errorWithCode(1, "", "");
  EXPECT_EQ(bare.userInfo.size(), 0u);

  Error out;
  // A condition that holds leaves the error as it was. One that fails sets it and returns false,
  // and a null error pointer is accepted.
  EXPECT_TRUE(VODACheckOrSetError(true, &out, 2, "wrong state"));
  EXPECT_EQ(out.code, 0);
  EXPECT_FALSE(VODACheckOrSetError(false, &out, 2, "wrong state"));
  EXPECT_EQ(out.code, 2);
  EXPECT_FALSE(VODACheckOrSetError(false, nullptr, 2, "wrong state"));
  VODASetErrorWithContext(&out, 1, "invalid argument", "column=name");
  // An error given as a context is printed as the context text it carries, not as its description.
  EXPECT_EQ(VODAMonitor::VODAMonitorContextsString(std::vector<VODAMonitorContext>{out}), "column=name");
}

} // namespace
} // namespace vod
