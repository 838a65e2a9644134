#include "database/model/FUtilities.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace vod {
namespace f_key_order_test {

TEST(FKeyOrderTest, SortedOrder) {
  // Listed in their order; every pair is checked in both directions.
  std::vector<std::string> ordered = {
      FUtilities::minName(),
      "-2147483648",
      "-5",
      "-01",
      "0",
      "-0",
      "00",
      "1",
      "01",
      "001",
      "2",
      "9",
      "10",
      "2147483647",
      "00000000000001",
      "2147483648",
      "A",
      "Z",
      "[MAX_NAMEX",
      "a",
      "a b",
      "b",
      "ba",
      "\xc3\xa9",         // U+00E9
      "\xf0\x9f\x98\x80", // U+1F600: first unit 0xD83D
      "\xee\x80\x80",     // U+E000
      "\xef\xbd\x9e",     // U+FF5E
      FUtilities::maxName(),
  };
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(FUtilities::compareKey(ordered[i], ordered[j]), expected)
          << ordered[i] << " vs " << ordered[j];
      EXPECT_EQ(FUtilities::compareSortKeys(FUtilities::sortKey(ordered[i]), FUtilities::sortKey(ordered[j])),
                expected)
          << ordered[i] << " vs " << ordered[j];
    }
  }
}

TEST(FKeyOrderTest, LongAndNearlyEqualKeysOrderAsTheirTexts) {
  // Keys that share their first eight bytes or end inside them, hold NUL bytes, or differ in a
  // character at or above U+E000 within the first eight bytes: compared as UTF-16 code units.
  std::vector<std::string> ordered = {
      std::string("ab"),
      std::string("ab\0", 3),
      std::string("ab\0\0", 4),
      std::string("ab\0c", 4),
      "abc",
      "abcdefg",
      "abcdefgh",
      std::string("abcdefgh\0", 9),
      "abcdefghi",
      "abcdefghij",
      "abcdefgi",
      "abcdef\xf0\x9f\x98\x80", // U+1F600 in bytes 6 to 9
      "abcdef\xee\x80\x80",     // U+E000
      "abcdef\xef\xbf\xbf",     // U+FFFF
      "abcdef\xef\xbf\xbfz",
      "\xf0\x9f\x98\x80", // U+1F600
      "\xf0\x9f\x98\x81",
      "\xf0\x9f\x98\x81\xf0\x9f\x98\x80",
      "\xee\x80\x80", // U+E000
      "\xee\x80\x80"
      "a",
  };
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(FUtilities::compareKey(ordered[i], ordered[j]), expected) << i << " vs " << j;
      EXPECT_EQ(FUtilities::compareSortKeys(FUtilities::sortKey(ordered[i]), FUtilities::sortKey(ordered[j])),
                expected)
          << i << " vs " << j;
    }
  }
}

TEST(FKeyOrderTest, IntegerKeyRecognition) {
  // The empty key is the least plain string, so only an integer key sorts before it.
  struct Case {
    std::string key;
    bool integer;
  } cases[] = {
      {"0", true},           {"-0", true},           {"2147483647", true},
      {"-2147483648", true}, {"00000000001", true},  {"-0000000001", true},
      {"2147483648", false}, {"-2147483649", false}, {"000000000001", false},
      {"-", false},          {"+1", false},          {" 1", false},
      {"1.0", false},        {"1a", false},          {"", false},
      {"\xd9\xa1", false}, // Arabic-Indic one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FUtilities::compareKey(c.key, "") < 0, c.integer) << c.key;
  }
}

TEST(FKeyOrderTest, SentinelsAndIdentity) {
  const std::string& min = FUtilities::minName();
  const std::string& max = FUtilities::maxName();
  EXPECT_EQ(min, "[MIN_NAME]");
  EXPECT_EQ(max, "[MAX_NAME]");
  EXPECT_EQ(&min, &FUtilities::minName());
  EXPECT_EQ(FUtilities::compareKey(min, min), 0);
  EXPECT_EQ(FUtilities::compareKey(max, max), 0);
  EXPECT_EQ(FUtilities::compareKey(min, max), -1);
  EXPECT_EQ(FUtilities::compareKey(max, min), 1);
  EXPECT_EQ(FUtilities::compareKey(min, "-2147483648"), -1);
  EXPECT_EQ(FUtilities::compareKey("zzzz", max), -1);
  EXPECT_EQ(FUtilities::compareKey("", min), 1);
  std::string key = "key";
  EXPECT_EQ(FUtilities::compareKey(key, key), 0);
}

TEST(FKeyOrderTest, ComparatorsUseUtf16CodeUnits) {
  // U+1F600 is above U+FF5E as a code point (and in UTF-8 bytes) but below it in UTF-16 units.
  std::string emoji = "\xf0\x9f\x98\x80", fullwidth = "\xef\xbd\x9e";
  EXPECT_EQ(FUtilities::compareKey(emoji, fullwidth), -1);
  EXPECT_EQ(FUtilities::stringComparator()(emoji, fullwidth), -1);
  EXPECT_EQ(FUtilities::keyComparator()(emoji, fullwidth), -1);
  // The string comparator is literal: integer keys compare as text.
  EXPECT_EQ(FUtilities::stringComparator()("10", "9"), -1);
  EXPECT_EQ(FUtilities::keyComparator()("10", "9"), 1);
  EXPECT_EQ(FUtilities::stringComparator()("B", "a"), -1);
  EXPECT_EQ(FUtilities::stringComparator()("a", "a"), 0);
}

} // namespace f_key_order_test
} // namespace vod
