/*
 * Checks how storage metadata is read from a service dictionary, held as typed values and written
 * back. The fixture sets the storage host first, because the download URLs are built from it. Each
 * test makes metadata from a dictionary, reads its getters, then looks at one of two outputs: the
 * full dictionary, or the smaller one that an update sends. The difference in the second output is
 * taken against the values the metadata was first read with, so setters have to be called on an
 * object built from a read.
 */
#include "storage/VODStorageMetadata.h"

#include "platform/text/Json.h"
#include "storage/VODStorageUtils.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

class VODStorageMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override { VODStorageUtils::setStorageHost("storage.localhost:4443"); }
};

TEST_F(VODStorageMetadataTest, ReadsNumbersFromTextAndWritesThemBackInTheirForms) {
  // Text and integer inputs are mixed on purpose: generation comes as text and metageneration as
  // an integer, yet both have to read as integers.
  VODStorageMetadata metadata(Dictionary{
      {"name", Value("tasks/1/2/3.jpg")},
      {"bucket", Value("b")},
      {"size", Value("2048")},
      {"generation", Value("12")},
      {"metageneration", Value(3)},
      {"timeCreated", Value("2016-05-04T03:02:01.123Z")},
      {"updated", Value("2016-05-04T05:02:01.500+02:00")},
  });
  EXPECT_EQ(metadata.path(), std::optional<std::string>("tasks/1/2/3.jpg"));
  // The path is the whole object name; name() is only the part after its last slash.
  EXPECT_EQ(metadata.name(), std::optional<std::string>("3.jpg"));
  EXPECT_EQ(metadata.size(), 2048);
  EXPECT_EQ(metadata.generation(), 12);
  EXPECT_EQ(metadata.metageneration(), 3);
  ASSERT_TRUE(metadata.timeCreated());
  EXPECT_DOUBLE_EQ(*metadata.timeCreated(), 1462330921.123);
  // The offset is applied on reading: 05:02:01.500 at +02:00 is 03:02:01.500 UTC, which is
  // 1462330921.5 seconds since 1970. It is written back below in UTC with a Z, so the offset
  // itself is not kept.
  EXPECT_DOUBLE_EQ(*metadata.updated(), 1462330921.5);

  Dictionary written = metadata.dictionaryRepresentation();
  // The written forms differ by field and do not follow the input: size came as text and leaves as
  // an integer, while metageneration came as an integer and leaves as text.
  EXPECT_EQ(*written.find("size"), Value(2048));
  EXPECT_TRUE(written.find("size")->isInteger());
  EXPECT_EQ(*written.find("generation"), Value("12"));
  EXPECT_EQ(*written.find("metageneration"), Value("3"));
  EXPECT_EQ(*written.find("timeCreated"), Value("2016-05-04T03:02:01.123Z"));
  EXPECT_EQ(*written.find("updated"), Value("2016-05-04T03:02:01.500Z"));
  EXPECT_EQ(*written.find("name"), Value("tasks/1/2/3.jpg"));
  EXPECT_EQ(metadata.copy(), metadata);
}

// 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold, so a step through a
// double anywhere would give ...992. Text above the 64-bit range stops at INT64_MAX, leading
// digits are taken from " 42abc", and text without digits or a boolean gives 0.
TEST_F(VODStorageMetadataTest, SixtyFourBitFieldsStayExact) {
  struct Case {
    Value in;
    int64_t value;
  } cases[] = {
      {Value("9007199254740993"), 9007199254740993},
      {Value(int64_t{9007199254740993}), 9007199254740993},
      {Value("9223372036854775807"), INT64_MAX},
      {Value("99999999999999999999"), INT64_MAX},
      {Value(" 42abc"), 42},
      {Value("abc"), 0},
      {Value(true), 0},
  };
  for (const Case& c : cases) {
    VODStorageMetadata metadata(Dictionary{{"generation", c.in}, {"size", c.in}});
    EXPECT_EQ(metadata.generation(), c.value) << c.in.description();
    EXPECT_EQ(metadata.size(), c.value) << c.in.description();
  }
  // The same number has to survive the JSON writer too, as plain digits without an exponent or
  // quotes.
  Result<std::string> json = writeJson(
      Value(VODStorageMetadata(Dictionary{{"size", Value("9007199254740993")}}).dictionaryRepresentation()));
  EXPECT_EQ(json.value(), "{\"size\":9007199254740993}");
}

TEST_F(VODStorageMetadataTest, DownloadTokensBecomeURLsInOrderAndBack) {
  // Bucket, name and tokens are all given here, as each of them is a part of the URLs expected
  // below.
  VODStorageMetadata metadata(
      Dictionary{{"bucket", Value("b")}, {"name", Value("tasks/a b.jpg")}, {"downloadTokens", Value("a,b")}});
  ASSERT_TRUE(metadata.downloadURLs());
  // The name is one escaped segment, so its slash becomes %2F and its space %20. "a,b" gives two
  // URLs that differ only in the token.
  std::vector<std::string> expected{
      "https://storage.localhost:4443/v0/b/b/o/tasks%2Fa%20b.jpg?alt=media&token=a",
      "https://storage.localhost:4443/v0/b/b/o/tasks%2Fa%20b.jpg?alt=media&token=b",
  };
  EXPECT_EQ(*metadata.downloadURLs(), expected);
  // The single URL is the first of the list, so the order of the tokens matters.
  EXPECT_EQ(metadata.downloadURL(), std::optional<std::string>(expected[0]));
  EXPECT_EQ(*metadata.dictionaryRepresentation().find("downloadTokens"), Value("a,b"));
}

TEST_F(VODStorageMetadataTest, DatesOfAnotherFormAreNotRead) {
  // One departure each: no fraction, a space in place of the T, a thirteenth month, no zone, and
  // no date at all.
  for (const char* text : {"2016-05-04T03:02:01Z", "2016-05-04 03:02:01.000Z", "2016-13-04T03:02:01.000Z",
                           "2016-05-04T03:02:01.000", "yesterday"}) {
    EXPECT_FALSE(VODStorageMetadata::dateFromRFC3339String(text)) << text;
  }
  EXPECT_EQ(VODStorageMetadata::RFC3339StringFromDate(0.25), "1970-01-01T00:00:00.250Z");
}

TEST_F(VODStorageMetadataTest, UpdatesSendOnlyWhatChanged) {
  Dictionary read{
      {"name", Value("tasks/1.jpg")},
      {"bucket", Value("b")},
      {"contentType", Value("image/jpeg")},
      {"cacheControl", Value("no-cache")},
      {"generation", Value("12")},
      {"metadata",
       Value(Dictionary{{"kept", Value("1")}, {"changed", Value("old")}, {"dropped", Value("x")}})},
  };
  // `diff` is the exact dictionary to send: an untouched field is absent, and a cleared one is
  // present as null, which tells it apart from one that did not change.
  struct Case {
    const char* what;
    std::function<void(VODStorageMetadata&)> change;
    Dictionary diff;
  } cases[] = {
      {"nothing", [](VODStorageMetadata&) {}, {}},
      {"content type", [](VODStorageMetadata& m) { m.setContentType(std::string("image/png")); },
       Dictionary{{"contentType", Value("image/png")}}},
      {"cache control cleared", [](VODStorageMetadata& m) { m.setCacheControl(std::nullopt); },
       Dictionary{{"cacheControl", Value(nullptr)}}},
      {"custom metadata",
       [](VODStorageMetadata& m) {
         // Custom metadata is compared key by key: "kept" has the same value and is left out,
         // "changed" and "added" are sent with their new values, and "dropped", missing from the
         // new dictionary, is sent as null.
         m.setCustomMetadata(
             Dictionary{{"kept", Value("1")}, {"changed", Value("new")}, {"added", Value("y")}});
       },
       Dictionary{{"metadata",
                   Value(Dictionary{
                       {"changed", Value("new")}, {"added", Value("y")}, {"dropped", Value(nullptr)}})}}},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one case's change cannot appear in the next one's difference.
    VODStorageMetadata metadata(read);
    c.change(metadata);
    Dictionary diff = metadata.updatedMetadata();
    EXPECT_EQ(Value(diff), Value(c.diff)) << c.what << ": " << Value(diff).description();
  }
}

} // namespace
} // namespace vod
