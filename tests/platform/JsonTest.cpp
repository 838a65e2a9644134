/*
 * Checks parseJson and writeJson against each other and against fixed texts. Parsing yields a
 * Value whose number type depends on the digits, and whose dictionaries keep the order of the
 * text; writing turns it back into compact text, with sorted keys on request. Most tests go
 * through parseOk and writeOk, which report a failure and carry on, while those for bad input call
 * the functions directly to look at the error. Options decide whether a lone scalar is accepted as
 * a whole text.
 */
#include "platform/text/Json.h"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>

namespace vod {
namespace {

// On failure this returns a null Value, so the caller's own checks go on and fail too instead of
// reading a missing result.
Value parseOk(std::string_view text, bool fragments = true) {
  auto r = parseJson(text, JsonReadOptions{.allowFragments = fragments});
  // gtest evaluates the streamed message only when the check fails, so the error is not asked for
  // after a good parse.
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().description() << " "
                      << (r.ok() ? "" : r.error().userInfo.find(kDebugDescriptionKey)->asString());
  return r.ok() ? r.value() : Value();
}

std::string writeOk(const Value& v, JsonWriteOptions options = {}) {
  auto r = writeJson(v, options);
  EXPECT_TRUE(r.ok()) << r.error().description();
  return r.ok() ? r.value() : std::string();
}

// Text as this writer produces it; parsing it and writing again gives the same text and value.
TEST(JsonTest, RoundTripsCanonicalTexts) {
  const char* texts[] = {
      R"({"b":1,"a":[true,false,null],"c":{"z":"x","y":[]}})",
      R"([1,-1,0,-0,2.5,1e+300,-1e-300,0.1])",
      R"([-9223372036854775808,9223372036854775807,18446744073709551615])",
      R"(["h\u00e9llo","\u00e9","日本語","😀","a\"b\\c","a/b","\b\f\n\r\t","\u0001\u001f","\u007f"])",
      R"({"z":1,"a":2,"m":3,"é":4,"":5})",
      R"([[[[[]]]],{},[{}],{"a":{"b":{"c":null}}}])",
      R"("just a string")",
      R"(12)",
      R"(true)",
      R"(null)",
  };
  for (const char* text : texts) {
    Value v = parseOk(text);
    std::string written = writeOk(v);
    // Escapes in the inputs above that the writer does not use are only \u00e9; compare values.
    EXPECT_EQ(parseOk(written), v) << text;
    // Compared with the first written text, not with the input, because an input may spell a
    // character as an escape that the writer puts out as plain UTF-8.
    EXPECT_EQ(writeOk(parseOk(written)), written) << text;
  }
}

TEST(JsonTest, ReadsNumbersExactly) {
  // The type follows from the range: Int as far as int64_t reaches, UInt above that up to the
  // uint64_t maximum, and Double beyond either end. A fraction or an exponent also gives Double,
  // so 1.0 is not an Int.
  struct Case {
    const char* text;
    Value::Type type;
    Value expected;
  } cases[] = {
      {"0", Value::Type::Int, Value(0)},
      {"-9223372036854775808", Value::Type::Int, Value(std::numeric_limits<int64_t>::min())},
      {"9223372036854775807", Value::Type::Int, Value(std::numeric_limits<int64_t>::max())},
      {"9223372036854775808", Value::Type::UInt, Value(uint64_t{9223372036854775808ull})},
      {"18446744073709551615", Value::Type::UInt, Value(std::numeric_limits<uint64_t>::max())},
      {"18446744073709551616", Value::Type::Double, Value(18446744073709551616.0)},
      {"-9223372036854775809", Value::Type::Double, Value(-9223372036854775809.0)},
      {"123456789012345678901234567890", Value::Type::Double, Value(1.2345678901234568e29)},
      {"1.0", Value::Type::Double, Value(1.0)},
      {"1e300", Value::Type::Double, Value(1e300)},
      {"-1.5E-3", Value::Type::Double, Value(-0.0015)},
      {"0.1", Value::Type::Double, Value(0.1)},
  };
  for (const auto& c : cases) {
    Value v = parseOk(c.text);
    // The type is checked apart from the value, since numbers of different types can compare
    // equal.
    EXPECT_EQ(v.type(), c.type) << c.text;
    EXPECT_EQ(v, c.expected) << c.text;
  }
  Value negativeZero = parseOk("-0");
  ASSERT_TRUE(negativeZero.isDouble());
  // Negative zero equals zero, so a comparison could not tell them apart; the sign bit can.
  EXPECT_TRUE(std::signbit(negativeZero.asDouble()));
  Value inArray = parseOk("[-0]").asArray()[0];
  ASSERT_TRUE(inArray.isDouble());
  EXPECT_TRUE(std::signbit(inArray.asDouble()));
  EXPECT_EQ(parseOk("[12345678901234567890123]").asArray()[0], Value(1.2345678901234568e22));
}

TEST(JsonTest, KeepsKeyOrderAndLastDuplicate) {
  Value v = parseOk(R"({"z":1,"a":2,"z":3})");
  ASSERT_TRUE(v.isDictionary());
  const auto& entries = v.asDictionary().entries();
  // A repeated key keeps the place of its first appearance and takes the last value, so "z" stays
  // in front of "a" and holds 3.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "z");
  EXPECT_EQ(entries[0].second, Value(3));
  EXPECT_EQ(entries[1].first, "a");
}

TEST(JsonTest, KeepsOrderInLargeObjects) {
  std::string text = "{";
  // Keys run down while values run up: i = 0 writes "k99":0 and i = 99 writes "k0":99. The "k50"
  // added after the loop repeats the one from i = 49, so the size stays 100 and its value 49 gives
  // way to "last".
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(99 - i) + "\":" + std::to_string(i) + ",";
  text += "\"k50\":\"last\"}";
  Value v = parseOk(text);
  ASSERT_EQ(v.size(), 100u);
  const auto& entries = v.asDictionary().entries();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(entries[i].first, "k" + std::to_string(99 - i));
  EXPECT_EQ(v["k50"], Value("last"));
  EXPECT_EQ(v["k0"], Value(99));
  EXPECT_EQ(writeOk(v).substr(0, 15), R"({"k99":0,"k98":)");
}

TEST(JsonTest, DecodesEscapes) {
  Value v = parseOk(R"(["\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t\u0000"])");
  // The length is given because the text ends in a NUL byte, which a plain C string would lose: 2
  // bytes for the accented letter, 4 for the emoji, 3 for the slash, quote and backslash, 5
  // control characters and the NUL make 15.
  EXPECT_EQ(v.asArray()[0].asString(), std::string("\xc3\xa9\xf0\x9f\x98\x80/\"\\\b\f\n\r\t\0", 15));
}

TEST(JsonTest, RefusesBadText) {
  // The flag is passed on as allowFragments. Where it is true the text itself is at fault; the
  // last four are good JSON, refused because they are scalars and fragments are off.
  struct Case {
    std::string text;
    bool fragments;
  } cases[] = {
      {"", true},
      {"   ", true},
      {"[1] x", true},
      {"[1]]", true},
      {"{} {}", true},
      {"1 2", true},
      {"\"a\" b", true},
      {"[NaN]", true},
      {"NaN", true},
      {"[Infinity]", true},
      {"-Infinity", true},
      {"[1e400]", true},
      {"[-1e400]", true},
      {"[01]", true},
      {"[1.]", true},
      {"[.5]", true},
      {"[+1]", true},
      {"[1e]", true},
      {"[0x10]", true},
      {"[\"\xff\"]", true},
      {"[\"\xc0\xaf\"]", true},
      {"[\"\xed\xa0\x80\"]", true}, // encoded surrogate
      {"[\"\\ud800\"]", true},      // lone surrogate escape
      {"[\"a\nb\"]", true},         // raw control character
      {"[\"\\x\"]", true},
      {"{\"a\":1,}", true},
      {"[1,]", true},
      {"{a:1}", true},
      {"[tru]", true},
      {"[nul]", true},
      {"[\"abc]", true},
      {"{\"a\" 1}", true},
      {"\"fragment\"", false},
      {"1", false},
      {"null", false},
      {"true", false},
  };
  for (const auto& c : cases) {
    auto r = parseJson(c.text, JsonReadOptions{.allowFragments = c.fragments});
    EXPECT_FALSE(r.ok()) << "accepted: " << c.text;
    if (!r.ok()) {
      EXPECT_EQ(r.error().domain, kCocoaErrorDomain);
      EXPECT_EQ(r.error().code, kCorruptDataErrorCode);
    }
  }
  // An empty view with no storage behind it (a default std::string_view, data() null) is refused
  // like any empty text; the sanitizer build stops here if that null reaches the C library.
  auto empty = parseJson(std::string_view(), JsonReadOptions{.allowFragments = true});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().code, kCorruptDataErrorCode);
}

// Texts holding "-0" or integers beyond 64 bits take the token-by-token path; it must accept and
// refuse exactly what the fast path does.
TEST(JsonTest, ExactPathAgreesWithFastPath) {
  const char* texts[] = {
      R"({"b":1,"a":[true,false,null],"c":{"z":"x","y":[]},"z":2})",
      R"(["h\u00e9llo","\ud83d\ude00","a\"b\\c\/",1.5,-3,18446744073709551615,{}])",
  };
  for (const char* text : texts) {
    Value fast = parseOk(text);
    // The leading -0 sends the whole text down the other path, so the second item is the same text
    // read that way and can be compared with the fast result.
    Value exact = parseOk(std::string("[-0,") + text + "]");
    ASSERT_TRUE(exact.isArray());
    ASSERT_EQ(exact.size(), 2u);
    EXPECT_EQ(exact.asArray()[1], fast) << text;
    EXPECT_EQ(writeOk(exact.asArray()[1]), writeOk(fast)) << text;
  }
  // Having met a -0 or an oversized integer, the parser must still notice bad tokens, bad strings,
  // missing separators and text left over after the value.
  const char* bad[] = {
      "[-0,NaN]",
      "[-0] x",
      "[-0,\"\xff\"]",
      "[-0,01]",
      "{\"a\":-0,}",
      "-0 1",
      "[-0",
      "[-0,\"\\ud800\"]",
      "[-0,\"a\nb\"]",
      "[99999999999999999999,1.]",
      "99999999999999999999 x",
      "[1e400]",
      "-0x",
      "[-0,tru]",
      "{\"a\":-0 \"b\":1}",
      "[-0]]",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(parseJson(text, JsonReadOptions{.allowFragments = true}).ok()) << "accepted: " << text;
  }
  // Twenty nines are above 18446744073709551615, the largest uint64_t, so the number becomes a
  // Double; the blanks around it are allowed.
  EXPECT_EQ(parseOk("  99999999999999999999 ").type(), Value::Type::Double);
}

TEST(JsonTest, ContainerModeAcceptsObjectsAndArrays) {
  EXPECT_TRUE(parseJson(" {\"a\":[1]} ").ok());
  EXPECT_TRUE(parseJson("\n[1,2]\t").ok());
}

TEST(JsonTest, RefusesTooDeepNesting) {
  // The limit lies somewhere between the two depths tried: 5000 nested arrays are refused and 500
  // are accepted.
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  EXPECT_FALSE(parseJson(deep).ok());
  std::string fine(500, '[');
  fine += std::string(500, ']');
  EXPECT_TRUE(parseJson(fine).ok());
}

TEST(JsonTest, WritesCompactly) {
  Dictionary d;
  d.set("b", Value(2.0));
  d.set("a", Value(Array{Value(1), Value("x/y"), Value(nullptr), Value(true)}));
  // Six bytes: q, quote, backslash, newline, 0x01 and 0x7f. Control characters are escaped, but
  // 0x7f is written as it is, and the expected text puts it in an ordinary literal because a raw
  // one would not read the escape.
  d.set("c", Value(std::string("q\"\\\n\x01\x7f", 6)));
  EXPECT_EQ(writeOk(Value(d)), R"({"b":2,"a":[1,"x/y",null,true],"c":"q\"\\\n\u0001)"
                               "\x7f\"}");
  EXPECT_EQ(writeOk(Value(d), JsonWriteOptions{.sortedKeys = true}),
            R"({"a":[1,"x/y",null,true],"b":2,"c":"q\"\\\n\u0001)"
            "\x7f\"}");
  EXPECT_EQ(writeOk(Value(-0.0)), "-0");
  EXPECT_EQ(writeOk(Value(1e300)), "1e+300");
  EXPECT_EQ(writeOk(Value(0.1)), "0.1");
  // A whole double is written without a fraction, so reading the text back gives an Int.
  EXPECT_EQ(writeOk(Value(100.0)), "100");
  EXPECT_EQ(writeOk(Value(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(writeOk(Value(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(writeOk(Value("\xf0\x9f\x98\x80")), "\"\xf0\x9f\x98\x80\"");
}

TEST(JsonTest, SortedKeysUseUtf16Order) {
  Dictionary d;
  // By bytes or code points U+FF61 would come first. In UTF-16 the emoji starts with D83D, which
  // is below FF61, so it sorts ahead.
  d.set("\xf0\x9f\x98\x80", Value(1)); // U+1F600, surrogates D83D DE00
  d.set("\xef\xbd\xa1", Value(2));     // U+FF61
  d.set("B", Value(3));
  d.set("a", Value(4));
  EXPECT_EQ(writeOk(Value(d), JsonWriteOptions{.sortedKeys = true}),
            "{\"B\":3,\"a\":4,\"\xf0\x9f\x98\x80\":1,\"\xef\xbd\xa1\":2}");
}

TEST(JsonTest, RefusesUnwritableValues) {
  // Neither a number that is not finite, nor Bytes, even empty, nor text that is not UTF-8 can be
  // written, whether it stands alone, inside a container or as a key.
  Value values[] = {
      Value(std::nan("")),
      Value(std::numeric_limits<double>::infinity()),
      Value(Array{Value(1), Value(-std::numeric_limits<double>::infinity())}),
      Value(Bytes{1, 2, 3}),
      Value(Dictionary{{"k", Value(Bytes{})}}),
      Value(std::string("\xff")),
      Value(Dictionary{{std::string("\xc3"), Value(1)}}),
  };
  for (const Value& v : values) {
    auto r = writeJson(v);
    EXPECT_FALSE(r.ok()) << v.description();
    if (!r.ok()) {
      EXPECT_EQ(r.error().code, kWriteInvalidErrorCode);
    }
  }
}

TEST(JsonTest, ParsesLargeDocument) {
  std::string text = "[";
  for (int i = 0; i < 100000; ++i) {
    if (i) text += ',';
    text += R"({"id":)" + std::to_string(i) + R"(,"name":"item \"quoted\" )" + std::to_string(i) +
            R"(","v":)" + std::to_string(i * 0.5) + "}";
  }
  text += "]";
  // Fragments are off, which is no obstacle to an array.
  Value v = parseOk(text, false);
  ASSERT_EQ(v.size(), 100000u);
  EXPECT_EQ(v.asArray()[99999]["id"], Value(99999));
  // Every second "v" is a whole number: i = 2 gives 1.000000, read as Double, written as 1 and
  // read back as Int. The comparison therefore relies on numbers being equal across types.
  EXPECT_EQ(parseOk(writeOk(v)), v);
}

} // namespace
} // namespace vod
