/*
 * Table-driven checks of hashing, URL coding and user-agent cleaning, each comparing a call's
 * result with a fixed string.
 */
#include "database/model/FStringUtilities.h"

#include <gtest/gtest.h>

namespace vod {
namespace f_string_utilities_test {

TEST(FStringUtilitiesTest, Base64Sha1) {
  struct Case {
    std::string text, digest;
  } cases[] = {
      {"", "2jmj7l5rSw0yVb/vlWAYkK/YBwk="},
      {"abc", "qZk+NkcGgWq6PiVxeFDCbJzQ2J0="},
      // Zero bytes are hashed like any other byte.
      {std::string("a\0b", 3), "Sj3sLR+CRSgIVcQtsO5COfkX/bg="},
  };
  for (const auto& c : cases) EXPECT_EQ(FStringUtilities::base64EncodedSha1(c.text), c.digest);
  // The explicit length of 3 keeps the zero byte and the b; hashing that stopped at the zero would
  // give the digest of `a`.
  EXPECT_NE(FStringUtilities::base64EncodedSha1(std::string("a\0b", 3)),
            FStringUtilities::base64EncodedSha1("a"));
}

// Malformed or cut-off escapes stay as written while the rest is still decoded, so `%zz+x` becomes
// `%zz x`.
TEST(FStringUtilitiesTest, UrlDecoded) {
  struct Case {
    std::string input, output;
  } cases[] = {
      {"a+b%20c", "a b c"},   {"%zz+x", "%zz x"},
      {"abc%", "abc%"},       {"abc%4", "abc%4"},
      {"%C3%B1", "\xc3\xb1"}, {"%c3%b1", "\xc3\xb1"},
      {"%FF+", "%FF "}, // not UTF-8 once decoded
      {"%2B", "+"},           {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FStringUtilities::urlDecoded(c.input), c.output) << c.input;
}

// A dot is escaped although `-`, `_` and `~` are not, and escaping works byte by byte with
// uppercase hex digits.
TEST(FStringUtilitiesTest, UrlEncoded) {
  struct Case {
    std::string input, output;
  } cases[] = {
      {"a.b c", "a%2Eb%20c"}, {"-_~", "-_~"},         {"AZaz09", "AZaz09"},
      {"/+%", "%2F%2B%25"},   {"\xc3\xb1", "%C3%B1"},
  };
  for (const auto& c : cases) EXPECT_EQ(FStringUtilities::urlEncoded(c.input), c.output) << c.input;
}

TEST(FStringUtilitiesTest, SanitizedForUserAgent) {
  EXPECT_EQ(FStringUtilities::sanitizedForUserAgent("Linux/6.1_x86_64"), "Linux|6.1|x86|64");
  EXPECT_EQ(FStringUtilities::sanitizedForUserAgent("plain"), "plain");
}

} // namespace f_string_utilities_test
} // namespace vod
