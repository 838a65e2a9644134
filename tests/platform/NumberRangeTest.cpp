/*
 * Runs exactInt64 over a table of values and expects an integer only for numbers that are whole
 * and fit int64_t, and nullopt for fractions, infinities, NaN, booleans, strings and null.
 */
#include "platform/text/NumberRange.h"

#include <gtest/gtest.h>
#include <limits>

namespace vod {
namespace {

TEST(NumberRangeTest, OnlyWholeNumbersWithinRangeBecomeIntegers) {
  const double inf = std::numeric_limits<double>::infinity();
  // The double limits are not symmetric: -2^63 is exactly INT64_MIN, but 2^63 is one more than
  // INT64_MAX, so the upper bound has to be exclusive.
  const struct {
    Value value;
    std::optional<int64_t> expected;
  } cases[] = {
      {Value(42), 42},
      {Value(-7.0), -7},
      {Value(uint64_t{INT64_MAX}), INT64_MAX},
      {Value(uint64_t{INT64_MAX} + 1), std::nullopt},
      {Value(-9223372036854775808.0), INT64_MIN},
      {Value(9223372036854775808.0), std::nullopt}, // 2^63
      {Value(1e19), std::nullopt},
      {Value(-1e19), std::nullopt},
      {Value(1.5), std::nullopt},
      {Value(inf), std::nullopt},
      {Value(-inf), std::nullopt},
      {Value(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {Value(true), std::nullopt},
      {Value("1"), std::nullopt},
      {Value(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(exactInt64(c.value), c.expected) << c.value.description();
}

} // namespace
} // namespace vod
