#include "platform/text/Strings.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

TEST(StringsTest, Utf8Validation) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"plain", true},
      {"ma\xc3\xb1"
       "ana",
       true},
      {"\xf0\x9f\x98\x80", true},  // U+1F600
      {"\xc0\xaf", false},         // overlong '/'
      {"\xed\xa0\x80", false},     // a surrogate
      {"\xf4\x90\x80\x80", false}, // above U+10FFFF
      {"\xff", false},
      {"\xe2\x82", false},            // truncated
      {std::string("a\0b", 3), true}, // NUL is a character
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.text;
  // Plain ASCII is skipped a word at a time: a bad byte is found at every offset of the word, and
  // a high bit set in the middle of a run is never missed.
  for (size_t run = 0; run <= 17; ++run) {
    std::string ascii(run, 'x');
    for (const auto& c : cases) {
      EXPECT_EQ(isValidUtf8(ascii + c.text + ascii), c.valid) << run << " " << c.text;
    }
    EXPECT_EQ(asciiPrefixLength((ascii + "\xc3\xb1" + ascii).data(), 2 * run + 2), run);
  }
}

TEST(StringsTest, Utf16LengthAndOrder) {
  EXPECT_EQ(utf16Length("abc"), 3u);
  EXPECT_EQ(utf16Length("\xc3\xb1"), 1u);
  EXPECT_EQ(utf16Length("\xf0\x9f\x98\x80"), 2u);
  // U+FF5E sorts after U+1F600 in bytes but before... no: in UTF-16 the emoji starts with 0xD83D,
  // which is below 0xFF5E, so the emoji sorts first.
  std::string emoji = "\xf0\x9f\x98\x80", fullwidth = "\xef\xbd\x9e";
  EXPECT_EQ(compareUtf16(emoji, fullwidth), -1);
  EXPECT_EQ(compareUtf16(fullwidth, emoji), 1);
  EXPECT_EQ(compareUtf16("a", "b"), -1);
  EXPECT_EQ(compareUtf16("ab", "a"), 1);
  EXPECT_EQ(compareUtf16("same", "same"), 0);
}

TEST(StringsTest, SplitNeverCutsASurrogatePair) {
  std::string s = "a" + std::string("\xf0\x9f\x98\x80") + "b"; // units: a, hi, lo, b
  auto pieces = splitUtf16(s, 2);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "a");
  EXPECT_EQ(pieces[1], "\xf0\x9f\x98\x80");
  EXPECT_EQ(pieces[2], "b");
  EXPECT_EQ(splitUtf16(std::string(40000, 'x'), 16384).back().size(), 7232u);
  EXPECT_EQ(fromUtf16(toUtf16(s)), s);
}

TEST(StringsTest, AppendUtf8WritesEachLengthOfCodePoint) {
  const std::pair<char32_t, std::string> cases[] = {
      {U'A', "A"},
      {U'\u00f1', "\xc3\xb1"},
      {U'\u20ac', "\xe2\x82\xac"},
      {U'\U0001F600', "\xf0\x9f\x98\x80"},
      {U'\U0010FFFF', "\xf4\x8f\xbf\xbf"},
  };
  std::string all;
  for (const auto& [cp, utf8] : cases) {
    std::string out = "x";
    appendUtf8(out, cp);
    EXPECT_EQ(out, "x" + utf8) << static_cast<uint32_t>(cp);
    all += utf8;
  }
  EXPECT_EQ(toUtf32(all).size(), std::size(cases));
}

} // namespace
} // namespace vod
