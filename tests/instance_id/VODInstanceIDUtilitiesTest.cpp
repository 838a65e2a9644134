/*
 * Checks instance identity's text encoder and decoder, its small formatting helpers, its look-up
 * of messaging's version and locale, and its timestamps. The Base64 cases build their codec
 * through webSafe() and compare it with fixed strings or with the platform's own encoder. The
 * registry and clock tests replace process-wide state and put it back at their end, so tests that
 * run later do not see it.
 */
#include "instance_id/VODInstanceIDUtilities.h"

#include "core/VODComponentRegistry.h"
#include "instance_id/VODInstanceIDKeyPair.h"
#include "instance_id/VODInstanceIDStringEncoding.h"
#include "platform/crypto/Crypto.h"
#include "platform/threads/Clock.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

// Returns a new codec each time, so changing the padding in one case does not affect another. The
// flag matters for encoding; decoding takes padded and unpadded text alike.
VODInstanceIDStringEncoding webSafe(bool padded) {
  VODInstanceIDStringEncoding encoding = VODInstanceIDStringEncoding::rfc4648Base64WebsafeStringEncoding();
  encoding.setDoPad(padded);
  return encoding;
}

TEST(VODInstanceIDStringEncodingTest, EncodesTheInstanceIDBytes) {
  // Eight bytes are 64 bits, which need eleven 6-bit characters with two zero bits left to fill.
  // The top six bits of 0x70 are 28, which is "c". Padding adds one "=" to reach a multiple of
  // four.
  Bytes id{0x70, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(webSafe(false).encode(id), "cAAAAAAAAAA");
  EXPECT_EQ(webSafe(true).encode(id), "cAAAAAAAAAA=");
  EXPECT_EQ(webSafe(true).encode({}), "");
}

TEST(VODInstanceIDStringEncodingTest, RoundTripsEveryLengthLikeTheStandardCodec) {
  Bytes data;
  // A byte is added after each pass, so `n` is also the data's length. Lengths 0 to 39 cover all
  // three remainders of a division by three, where the padding differs.
  for (int n = 0; n < 40; ++n) {
    for (bool padded : {false, true}) {
      std::string text = webSafe(padded).encode(data);
      EXPECT_EQ(text, webSafeBase64Encode(data, padded)) << n;
      EXPECT_EQ(webSafe(padded).decode(text), data) << n;
    }
    // The cast keeps the low eight bits: for n = 7 the sum is 270 and the byte 14.
    data.push_back(static_cast<uint8_t>(n * 37 + 11));
  }
}

// In "cB" the two characters hold twelve bits: one byte, 0x70, and four spare bits. "B" is 000001,
// so the spare bits are 0001 and the text is refused.
TEST(VODInstanceIDStringEncodingTest, RefusesMalformedText) {
  struct Case {
    const char* text;
    bool decodes;
  } cases[] = {
      {"", true},           {"cAAAAAAAAAA", true}, {"cAAAAAAAAAA=", true},
      {"cB", false},        // leftover bits not zero
      {"cA=A", false},      // a character after padding
      {"cA+A", false},      // outside the web-safe alphabet
      {"c\xc3\xa9", false}, // not ASCII
  };
  for (const Case& c : cases) EXPECT_EQ(webSafe(false).decode(c.text).has_value(), c.decodes) << c.text;
}

// Each refused alphabet breaks one rule: "012" has three characters, and "0100" has four but
// repeats "0". Sixteen characters carry four bits each, so 0x0a becomes "0a".
TEST(VODInstanceIDStringEncodingTest, AlphabetsMustBeDistinctPowersOfTwo) {
  EXPECT_TRUE(VODInstanceIDStringEncoding::stringEncodingWithString("01"));
  EXPECT_FALSE(VODInstanceIDStringEncoding::stringEncodingWithString(""));
  EXPECT_FALSE(VODInstanceIDStringEncoding::stringEncodingWithString("012"));
  EXPECT_FALSE(VODInstanceIDStringEncoding::stringEncodingWithString("0100"));
  auto hex = VODInstanceIDStringEncoding::stringEncodingWithString("0123456789abcdef");
  ASSERT_TRUE(hex);
  EXPECT_EQ(hex->encode({0x0a, 0xff}), "0aff");
  EXPECT_EQ(hex->description(), "<Base16 StringEncoder: 0123456789abcdef>");
}

TEST(VODInstanceIDUtilitiesTest, FormatsCodesTokensAndForms) {
  // The number is filled with zeros to six digits.
  EXPECT_EQ(VODInstanceIDLogger::formatMessageCode(21002), "I-IID021002");
  EXPECT_EQ(VODInstanceIDLogger::formatMessageCode(9003), "I-IID009003");
  EXPECT_EQ(VODInstanceIDAPNSTupleStringForTokenAndServerType(Bytes{0x0a, 0xff}, true), "s_0aff");
  EXPECT_EQ(VODInstanceIDAPNSTupleStringForTokenAndServerType(Bytes{0x0a, 0xff}, false), "p_0aff");
  EXPECT_EQ(VODInstanceIDAPNSTupleStringForTokenAndServerType(std::nullopt, true), std::nullopt);
  // Case is ignored, but the whole scope must match.
  EXPECT_TRUE(VODInstanceIDIsRCMScope("RcM"));
  EXPECT_FALSE(VODInstanceIDIsRCMScope("rcm2"));
  // Values go in without percent-encoding. A missing value leaves just the name, while an empty
  // one keeps its equals sign.
  EXPECT_EQ(VODInstanceIDQueryFromQueryItems({{"a", "x+/="}, {"flag", std::nullopt}, {"b", ""}}),
            "a=x+/=&flag&b=");
  EXPECT_EQ(VODInstanceIDConcatenateStrings(std::string("a"), {"b", "c"}), "a\nb\nc");
  // A missing first string makes the whole result missing, even though there are more parts to
  // join.
  EXPECT_EQ(VODInstanceIDConcatenateStrings(std::nullopt, {"b"}), std::nullopt);
  EXPECT_EQ(VODInstanceIDErrorMissingCheckin().code, 501);
}

TEST(VODInstanceIDUtilitiesTest, MessagingIsAskedThroughTheComponentRegistry) {
  // The registry is shared by the process, so a messaging component left by another test would
  // spoil the check that no version is found.
  VODComponentRegistry::resetForTesting();
  EXPECT_EQ(VODInstanceIDCurrentDCMVersion(), std::nullopt);
  EXPECT_FALSE(VODInstanceIDCurrentLocale().empty()); // the first preferred language
  VODComponent messaging;
  messaging.messagingSDKVersion = [] { return std::optional<std::string>("9.9.9"); };
  messaging.messagingSDKCurrentLocale = [] { return std::optional<std::string>("es-ES"); };
  VODComponentRegistry::registerComponent(kVODComponentMessaging, messaging);
  EXPECT_EQ(VODInstanceIDCurrentDCMVersion(), "9.9.9");
  EXPECT_EQ(VODInstanceIDCurrentLocale(), "es-ES");
  VODComponentRegistry::resetForTesting();
}

TEST(VODInstanceIDUtilitiesTest, MillisecondsAreWholeSecondsOfTheSharedClock) {
  // The fraction is cut off, not rounded, and does not reach the milliseconds either: they end in
  // 000, not 987.
  auto clock = std::make_shared<FakeClock>(1'700'000'000.987);
  Clock::setForTesting(clock);
  EXPECT_EQ(VODInstanceIDCurrentTimestampInSeconds(), 1'700'000'000);
  EXPECT_EQ(VODInstanceIDCurrentTimestampInMilliseconds(), 1'700'000'000'000);
  Clock::setForTesting(nullptr);
}

} // namespace
} // namespace vod
