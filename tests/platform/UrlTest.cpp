#include "platform/network/Url.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

TEST(UrlTest, ParsesComponents) {
  auto url = Url::parse("HTTPS://User:Secret@Example.LOCALHOST:8443/a/b%20c?x=1&y=2#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->user(), "User");
  EXPECT_EQ(url->password(), "Secret");
  EXPECT_EQ(url->host(), "example.localhost");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a/b%20c");
  EXPECT_EQ(url->query(), "x=1&y=2");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_EQ(url->toString(), "https://User:Secret@example.localhost:8443/a/b%20c?x=1&y=2#frag");
  EXPECT_EQ(url->redacted(), "https://example.localhost:8443/a/b%20c");
  EXPECT_EQ(url->origin(), "https://example.localhost:8443");
}

TEST(UrlTest, Ipv6AndDefaults) {
  auto url = Url::parse("http://[::1]/x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host(), "[::1]");
  EXPECT_EQ(url->hostWithoutBrackets(), "::1");
  EXPECT_FALSE(url->port());
  EXPECT_EQ(url->effectivePort(), 80);
  EXPECT_EQ(url->origin(), "http://[::1]:80");
  auto bare = Url::parse("https://localhost");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path(), "");
  EXPECT_FALSE(bare->query());
  EXPECT_EQ(bare->origin(), Url::parse("https://LOCALHOST:443/other")->origin());
}

TEST(UrlTest, RefusesMalformedText) {
  for (const char* text : {"", "localhost/x", "://x", "1http://x", "http:/x", "http://", "http://a b/",
                           "http://host:99999/", "http://host:12a/", "http://[::1/", "http://[zz]/",
                           "http://host/\x01", "http://host/\xc3\xa9", "http://ho\\st/", "http://a^b/"}) {
    EXPECT_FALSE(Url::parse(text)) << text;
  }
}

TEST(UrlTest, RedactedForLogNeverKeepsTheQuery) {
  EXPECT_EQ(redactedUrlForLog("https://h/p?token=secret"), "https://h/p");
  EXPECT_EQ(redactedUrlForLog("not a url?token=secret#x"), "not a url");
  EXPECT_EQ(redactedUrlForLog("https://u:p@h/p#f"), "https://h/p");
}

TEST(UrlTest, PercentEncodingBySet) {
  struct Case {
    const char* text;
    UrlCharacterSet set;
    const char* expected;
  };
  const Case cases[] = {
      {"a b&c=d/e?f", UrlCharacterSet::kUnreserved, "a%20b%26c%3Dd%2Fe%3Ff"},
      {"a b&c=d/e?f", UrlCharacterSet::kPathSegment, "a%20b&c=d%2Fe%3Ff"},
      {"a b&c=d/e?f", UrlCharacterSet::kPath, "a%20b&c=d/e%3Ff"},
      {"a b&c=d/e?f", UrlCharacterSet::kQuery, "a%20b&c=d/e?f"},
      {"\xc3\xa9~%", UrlCharacterSet::kUnreserved, "%C3%A9~%25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentEncode(c.text, c.set), c.expected) << c.text;
    EXPECT_EQ(percentDecode(c.expected), c.text);
  }
}

TEST(UrlTest, PercentDecoding) {
  EXPECT_EQ(percentDecode("a+b%2B"), "a+b+");
  EXPECT_EQ(percentDecode("a+b%2B", true), "a b+");
  EXPECT_FALSE(percentDecode("%4"));
  EXPECT_FALSE(percentDecode("%zz"));
  EXPECT_FALSE(percentDecode("abc%"));
}

TEST(UrlTest, HttpArgumentsRoundTrip) {
  Dictionary arguments{{"providerId", Value("oidc.example")},
                       {"id_token", Value("a b&c=d+e/é")},
                       {"identifier", Value("x@y.z")}};
  std::string encoded = httpArgumentsString(arguments);
  EXPECT_EQ(encoded, "providerId=oidc.example&id_token=a%20b%26c%3Dd%2Be%2F%C3%A9&identifier=x%40y.z");
  Dictionary decoded = dictionaryWithHttpArgumentsString(encoded);
  EXPECT_EQ(decoded, arguments);
  EXPECT_EQ(decoded.entries().front().first, "providerId"); // the encoder's order is kept
  EXPECT_EQ(httpArgumentsString(Dictionary()), "");
}

TEST(UrlTest, HttpArgumentsReadingSkipsWhatItCannotRead) {
  struct Case {
    const char* text;
    Dictionary expected;
  };
  const Case cases[] = {
      {"", {}},
      {"a=1&&b=2&", {{"a", Value("1")}, {"b", Value("2")}}},
      {"flag&a=x+y", {{"a", Value("x y")}}},
      {"bad=%4&good=%41", {{"good", Value("A")}}},
      {"k=1&k=2", {{"k", Value("2")}}},
      {"eq=a=b", {{"eq", Value("a=b")}}},
      {"empty=", {{"empty", Value("")}}},
  };
  for (const Case& c : cases) EXPECT_EQ(dictionaryWithHttpArgumentsString(c.text), c.expected) << c.text;
}

} // namespace
} // namespace vod
