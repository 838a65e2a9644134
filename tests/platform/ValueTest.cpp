/*
 * Checks the dynamic value type: equality and hashing, dictionary order and lookup, independent
 * copies and the text form. Each test builds its own values and shares no state, so order between
 * tests does not matter. Equality and hash are tested side by side because hashed containers need
 * equal values to hash alike.
 */
#include "platform/text/Value.h"

#include <gtest/gtest.h>
#include <unordered_set>

namespace vod {
namespace {

// The large numbers catch lossy comparisons. 9007199254740993 is 2^53 + 1, which rounds to
// 9007199254740992 as a double, so comparing as doubles would call that pair equal. -1 and
// 18446744073709551615 share the same 64 bits.
TEST(ValueTest, NumberEqualityAndHashFollowMathematicalValue) {
  struct Case {
    Value a, b;
    bool equal;
  } cases[] = {
      {Value(1), Value(1.0), true},
      {Value(1), Value(1ull), true},
      {Value(-1), Value(18446744073709551615ull), false},
      {Value(1.5), Value(1), false},
      {Value(true), Value(1), false}, // a bool is never a number
      {Value(false), Value(0.0), false},
      {Value(9007199254740993ll), Value(9007199254740992.0), false},
      {Value(18446744073709551615ull), Value(18446744073709551615ull), true},
      {Value("1"), Value(1), false},
      {Value(), Value(nullptr), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.description() << " vs " << c.b.description();
    // Unequal values may collide, so their hashes are left unchecked.
    if (c.equal) {
      EXPECT_EQ(c.a.hash(), c.b.hash()) << c.a.description();
    }
  }
}

TEST(ValueTest, DictionaryKeepsInsertionOrderAndComparesAsAMap) {
  Dictionary a{{"b", 1}, {"a", 2}};
  Dictionary b{{"a", 2}, {"b", 1}};
  EXPECT_EQ(a.entries().front().first, "b");
  EXPECT_EQ(Value(a), Value(b));
  EXPECT_EQ(Value(a).hash(), Value(b).hash());
  a.set("b", 3);
  // Overwriting an existing key must keep its position as well as replace its value.
  EXPECT_EQ(a.entries().front().first, "b");
  EXPECT_EQ(a.find("b")->asInt64(), 3);
}

TEST(ValueTest, LargeDictionaryLookupSurvivesGrowthAndErase) {
  Dictionary d;
  for (int i = 0; i < 1000; ++i) d.set("k" + std::to_string(i), i);
  for (int i = 0; i < 1000; i += 7) ASSERT_EQ(d.find("k" + std::to_string(i))->asInt64(), i);
  EXPECT_TRUE(d.erase("k500"));
  EXPECT_EQ(d.find("k500"), nullptr);
  EXPECT_EQ(d.find("k999")->asInt64(), 999);
  EXPECT_EQ(d.size(), 999u);
}

TEST(ValueTest, CopiesAreIndependentAfterWrite) {
  Value a(Array{1, 2});
  Value b = a;
  b.mutableArray().push_back(3);
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(b.size(), 3u);
  Value d(Dictionary{{"x", 1}});
  Value e = d;
  e.mutableDictionary().set("y", 2);
  EXPECT_EQ(d.size(), 1u);
  EXPECT_EQ(e["y"].asInt64(), 2);
  EXPECT_TRUE(d["missing"].isNull());
}

TEST(ValueTest, DescriptionIsReadable) {
  EXPECT_EQ(Value("text").description(), "text");
  EXPECT_EQ(Value(2.5).description(), "2.5");
  EXPECT_EQ(Value(3.0).description(), "3");
  EXPECT_EQ(Value(Array{1, "a"}).description(), "[1, \"a\"]");
  EXPECT_EQ(Value(Bytes{0xab, 0x01}).description(), "<ab01>");
}

} // namespace
} // namespace vod
