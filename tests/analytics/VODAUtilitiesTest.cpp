/*
 * Pins the analytics helpers for byte packing, MD5, query strings, URL arguments, UTF-32 output
 * and random numbers to fixed results. The tests share no state and call the helpers directly, so
 * they may run in any order. Unusual input matters as much as normal input here: empty data,
 * invalid UTF-8, broken percent escapes and buffers too small for the text.
 */
#include "analytics/model/VODAUtilities.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

TEST(VODAUtilities, LeastSignificantBitsAndFingerprint) {
  // Bytes are read most significant first, so a short input counts as a small number: 1*65536 +
  // 2*256 + 3 = 66051.
  EXPECT_EQ(voda_64LeastSignificantBits(Bytes{0x01, 0x02, 0x03}), 66051);
  Bytes sixteen;
  for (uint8_t b = 0; b < 16; ++b) sixteen.push_back(b);
  // Of sixteen bytes only the last eight count, here 08 to 0F.
  EXPECT_EQ(voda_64LeastSignificantBits(sixteen), 0x08090A0B0C0D0E0FLL);
  EXPECT_EQ(voda_64LeastSignificantBits(Bytes{}), 0);
  // With eight bytes the top bit of the first becomes the sign, so 0x80 in front gives a negative
  // number.
  EXPECT_LT(voda_64LeastSignificantBits(Bytes{0x80, 0, 0, 0, 0, 0, 0, 1}), 0);

  EXPECT_EQ(hexEncode(voda_MD5Data("abc")), "900150983cd24fb0d6963f7d28e17f72");
  // The last eight digest bytes, d6963f7d28e17f72, read as a signed number; the leading d6 has its
  // top bit set, hence the minus.
  EXPECT_EQ(voda_64LSBMD5("abc"), -2984127896297046158LL);
  EXPECT_EQ(voda_MD5String("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(voda_MD5String(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(voda_MD5String("\xFF\xFE"), std::nullopt);
}

TEST(VODAUtilities, QueryStringEscaping) {
  EXPECT_EQ(voda_queryString(Dictionary{{"id", Value(7)}}), "id=7");
  EXPECT_EQ(voda_queryString(Dictionary{}), "");
  EXPECT_EQ(voda_queryString(Dictionary{{"app_instance_id", Value("a b")},
                                        {"platform", Value("ios")},
                                        {"dmp_version", Value(40003)}}),
            "app_instance_id=a%20b&platform=ios&dmp_version=40003");
  struct Row {
    std::string text;
    std::string escaped;
  };
  // The characters & = + / pass through unchanged, while percent signs, control characters, quotes
  // and angle brackets are escaped. Non-ASCII text is escaped byte by byte, so é (C3 A9) becomes
  // two escapes.
  const Row rows[] = {
      {"Az09", "Az09"},
      {"a&b=c+d/e", "a&b=c+d/e"},
      {"100%", "100%25"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"tab\tnew\nline", "tab%09new%0Aline"},
      {"\x7F", "%7F"},
      {"\"<>", "%22%3C%3E"},
  };
  for (const auto& row : rows) EXPECT_EQ(VODAEscapedQueryComponent(Value(row.text)), row.escaped) << row.text;
}

TEST(VODAUtilities, HttpArgumentsFirstOccurrenceWins) {
  Dictionary args = voda_dictionaryWithHttpArgumentsString("a=1&b&a=2&&c=x+y%20z");
  // Five pieces leave three keys: the second "a" is ignored and the empty piece between the two
  // ampersands adds nothing.
  EXPECT_EQ(args.size(), 3u);
  EXPECT_EQ(args.find("a")->asString(), "1");
  EXPECT_EQ(args.find("b")->asString(), "");
  EXPECT_EQ(args.find("c")->asString(), "x y z");

  Dictionary malformed = voda_dictionaryWithHttpArgumentsString("k=%zz&e=a=b&u=%C3%A9");
  // A broken escape keeps the key with an empty value. Only the first equals sign splits a piece,
  // so "e" keeps "a=b".
  EXPECT_EQ(malformed.find("k")->asString(), "");
  EXPECT_EQ(malformed.find("e")->asString(), "a=b");
  EXPECT_EQ(malformed.find("u")->asString(), "\xC3\xA9");
  EXPECT_EQ(voda_dictionaryWithHttpArgumentsString("").size(), 0u);
  EXPECT_EQ(voda_stringByUnescapingFromURLArgument("%FF"), std::nullopt); // not UTF-8
  EXPECT_EQ(voda_stringByUnescapingFromURLArgument("a+b%2B"), "a b+");
}

TEST(VODAUtilities, UTF32LengthAndBytes) {
  const std::string grin = "a\xF0\x9F\x98\x80"
                           "b"; // a, U+1F600, b
  EXPECT_EQ(voda_UTF32Length(grin), 3u);
  EXPECT_EQ(voda_UTF32Length(""), 0u);
  EXPECT_EQ(voda_UTF32Length("caf\xC3\xA9"), 4u);

  uint8_t buffer[12];
  // The 0xEE filler makes bytes that were not written visible.
  std::fill(std::begin(buffer), std::end(buffer), 0xEE);
  voda_getUTF32Bytes(grin, buffer, sizeof buffer);
  // Code points are stored low byte first: 0x1F600 becomes 00 F6 01 00.
  const uint8_t expected[] = {'a', 0, 0, 0, 0x00, 0xF6, 0x01, 0x00, 'b', 0, 0, 0};
  EXPECT_TRUE(std::equal(std::begin(buffer), std::end(buffer), std::begin(expected)));

  uint8_t two[12];
  std::fill(std::begin(two), std::end(two), 0xEE);
  voda_getUTF32Bytes("abc", two, 8); // room for whole code points only
  const uint8_t expectedTwo[] = {'a', 0, 0, 0, 'b', 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_TRUE(std::equal(std::begin(two), std::end(two), std::begin(expectedTwo)));
  std::fill(std::begin(two), std::end(two), 0xEE);
  voda_getUTF32Bytes("abc", two, 7); // a partial code point is not written
  EXPECT_EQ(two[0], 'a');
  EXPECT_EQ(two[4], 0xEE);
}

TEST(VODAUtilities, RandomInt64Varies) {
  int64_t first = VODANumericUtil::randomInt64();
  bool differs = false;
  // One repeated draw is legal, so up to eight more are compared before the test fails.
  for (int i = 0; i < 8 && !differs; ++i) differs = VODANumericUtil::randomInt64() != first;
  EXPECT_TRUE(differs);
}

} // namespace
} // namespace vod
