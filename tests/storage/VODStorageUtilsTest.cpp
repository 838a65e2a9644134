/*
 * Checks the stateless-looking calls of VODStorageUtils against literal results: percent-escaping,
 * query strings, MIME lookup and JSON conversion, with absent or unusable input expected to give
 * an empty string or nullopt.
 */
#include "storage/VODStorageUtils.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

// Escaping works on UTF-8 bytes, so ñ becomes the two escapes %C3%B1; a literal % becomes %25,
// which keeps it distinct from an escape.
TEST(VODStorageUtilsTest, EscapingLeavesOnlyTheAllowedSet) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ABCxyz019-._~!$'()*,;=:@", "ABCxyz019-._~!$'()*,;=:@"},
      {"a/b", "a%2Fb"},
      {"a b?c&d+e#f%g", "a%20b%3Fc%26d%2Be%23f%25g"},
      {"foto ñ.jpg", "foto%20%C3%B1.jpg"},
      {"..", ".."},
  };
  // The input is printed on failure because all rows share this one assertion.
  for (const Case& c : cases) EXPECT_EQ(VODStorageUtils::DCSEscapedString(c.in), c.out) << c.in;
}

TEST(VODStorageUtilsTest, QueryStringsEscapeWholePairsInOrder) {
  EXPECT_EQ(VODStorageUtils::queryStringForDictionary(std::nullopt), "");
  // Neither sorted order nor its reverse, so the expected string proves that insertion order is
  // kept.
  Dictionary query{{"uploadType", Value("resumable")}, {"name", Value("a/b c")}, {"n", Value(3)}};
  EXPECT_EQ(VODStorageUtils::queryStringForDictionary(query), "uploadType=resumable&name=a%2Fb%20c&n=3");
}

TEST(VODStorageUtilsTest, MIMETypesComeFromTheBuiltInTable) {
  EXPECT_EQ(VODStorageUtils::MIMETypeForExtension(std::string("jpg")),
            std::optional<std::string>("image/jpeg"));
  EXPECT_EQ(VODStorageUtils::MIMETypeForExtension(std::string("JPEG")),
            std::optional<std::string>("image/jpeg"));
  EXPECT_EQ(VODStorageUtils::MIMETypeForExtension(std::string("png")),
            std::optional<std::string>("image/png"));
  EXPECT_EQ(VODStorageUtils::MIMETypeForExtension(std::string("unknownext")), std::nullopt);
  EXPECT_EQ(VODStorageUtils::MIMETypeForExtension(std::nullopt), std::nullopt);
}

TEST(VODStorageUtilsTest, JsonConversions) {
  auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  EXPECT_EQ(VODStorageUtils::dictionaryFromJSONData(std::nullopt), std::nullopt);
  EXPECT_EQ(VODStorageUtils::dictionaryFromJSONData(bytes("not json")), std::nullopt);
  // Valid JSON, but its top level is an array, so there is no dictionary to return.
  EXPECT_EQ(VODStorageUtils::dictionaryFromJSONData(bytes("[1]")), std::nullopt);
  // The number is 2^53 + 1, which a double would round to 9007199254740992; the exact match shows
  // integers keep 64-bit precision.
  auto parsed = VODStorageUtils::dictionaryFromJSONData(bytes("{\"size\":9007199254740993}"));
  // Stops the test here on nullopt, before the next line dereferences it.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->find("size")->asInt64(), 9007199254740993);
  EXPECT_EQ(VODStorageUtils::dataFromJSONDictionary(std::nullopt), std::nullopt);
  EXPECT_EQ(VODStorageUtils::dataFromJSONDictionary(Dictionary{{"a", Value("b")}}), bytes("{\"a\":\"b\"}"));
}

} // namespace
} // namespace vod
