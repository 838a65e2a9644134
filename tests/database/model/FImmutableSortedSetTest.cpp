/*
 * Exercises a sorted set whose operations answer new sets, and an enumerator that maps the items
 * of another one on demand. Sets come from chained addObject calls or from the keys of a std::map,
 * and are read back as plain vectors for comparison. Some tests run on both sides of the size at
 * which the set's dictionary goes from array to tree form, so that both forms must give the same
 * answers. The enumerator tests count transform calls to pin down when they happen.
 */
#include "database/model/FImmutableSortedSet.h"

#include "database/model/FTransformedEnumerator.h"
#include "platform/text/Error.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace vod {
namespace f_immutable_sorted_set_test {

// Folds the result of compare into -1, 0 or 1, because std::string::compare promises only a sign.
int compareStrings(const std::string& a, const std::string& b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

using Set = FImmutableSortedSet<std::string>;

std::vector<std::string> elements(const Set& s, bool reverse = false) {
  std::vector<std::string> out;
  s.enumerateObjectsReverse(reverse, [&](const std::string& e, bool*) { out.push_back(e); });
  return out;
}

// Starting at 100 keeps every key at three digits for n up to 900, so text order matches insertion
// order; counting from 0 would put "e10" before "e9".
std::map<std::string, int> plain(int n) {
  std::map<std::string, int> out;
  for (int i = 0; i < n; ++i) out["e" + std::to_string(100 + i)] = i;
  return out;
}

TEST(FImmutableSortedSetTest, AddRemoveAndContains) {
  Set s(compareStrings);
  Set one = s.addObject("b").addObject("a").addObject("c");
  EXPECT_EQ(elements(one), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(elements(one, true), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_TRUE(one.contains("b"));
  EXPECT_TRUE(one.containsObject("c"));
  EXPECT_FALSE(one.contains("d"));
  EXPECT_EQ(one.count(), 3);
  EXPECT_TRUE(s.isEmpty()); // the receiver is untouched

  Set fewer = one.removeObject("b");
  EXPECT_EQ(elements(fewer), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(elements(one).size(), 3u);
}

// Removing an absent element must answer the receiver itself rather than an equal copy. Forty keys
// repeat the check on a set in tree form.
TEST(FImmutableSortedSetTest, RemovingAbsentElementAnswersSameSet) {
  Set s = Set(compareStrings).addObject("a");
  EXPECT_TRUE(s.removeObject("zz").isSameObject(s));
  EXPECT_FALSE(s.removeObject("a").isSameObject(s));
  Set big = Set::setWithKeysFromDictionary(plain(40), compareStrings);
  EXPECT_TRUE(big.removeObject("zz").isSameObject(big));
}

TEST(FImmutableSortedSetTest, FirstLastAndPredecessor) {
  Set empty(compareStrings);
  EXPECT_EQ(empty.firstObject(), nullptr);
  EXPECT_EQ(empty.lastObject(), nullptr);
  // Three keys give the array form and thirty the tree form. The last key is 99 + n, so e102 for 3
  // and e129 for 30.
  for (int n : {3, 30}) {
    Set s = Set::setWithKeysFromDictionary(plain(n), compareStrings);
    EXPECT_EQ(*s.firstObject(), "e100");
    EXPECT_EQ(*s.lastObject(), "e" + std::to_string(99 + n));
    // The first element has no predecessor and answers null, whereas asking about an element the
    // set lacks throws.
    EXPECT_EQ(s.predecessorEntry("e100"), nullptr);
    EXPECT_EQ(*s.predecessorEntry("e102"), "e101");
    EXPECT_THROW(s.predecessorEntry("nope"), Exception);
  }
}

TEST(FImmutableSortedSetTest, BuiltFromManyKeysUsesTreeAndOrder) {
  // 25 keys still make an array; one more switches to the tree.
  Set small = Set::setWithKeysFromDictionary(plain(25), compareStrings);
  EXPECT_EQ(small.dictionary().form(), Set::Dictionary::Form::Array);
  Set s = Set::setWithKeysFromDictionary(plain(26), compareStrings);
  EXPECT_EQ(s.dictionary().form(), Set::Dictionary::Form::Tree);
  EXPECT_EQ(s.count(), 26);
  std::vector<std::string> expected;
  for (const auto& [k, v] : plain(26)) expected.push_back(k);
  EXPECT_EQ(elements(s), expected);
  std::vector<std::string> viaEnumerator;
  auto e = s.objectEnumerator();
  while (const std::string* k = e.nextObject()) viaEnumerator.push_back(*k);
  EXPECT_EQ(viaEnumerator, expected);
}

TEST(FImmutableSortedSetTest, SameOrderingKeysAreRefused) {
  auto ignoreCase = [](const std::string& a, const std::string& b) {
    return compareStrings(std::string(1, static_cast<char>(tolower(a[0]))),
                          std::string(1, static_cast<char>(tolower(b[0]))));
  };
  using CiSet = FImmutableSortedSet<std::string, decltype(ignoreCase)>;
  // The std::map tells "a" and "A" apart, but ignoreCase lowers the first character and finds them
  // equal, so the two keys collide only when the set is built.
  std::map<std::string, int> source = {{"a", 1}, {"A", 2}};
  try {
    CiSet::setWithKeysFromDictionary(source, ignoreCase);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "NSInvalidArgumentException");
    EXPECT_EQ(e.reason(), "Can't create FImmutableSortedDictionary with keys with same ordering!");
  }
}

TEST(FImmutableSortedSetTest, EnumerationStops) {
  Set s = Set::setWithKeysFromDictionary(plain(30), compareStrings);
  int calls = 0;
  s.enumerateObjectsUsingBlock([&](const std::string&, bool* stop) {
    ++calls;
    *stop = true;
  });
  EXPECT_EQ(calls, 1);
}

TEST(FImmutableSortedSetTest, Description) {
  Set s = Set(compareStrings).addObject("b").addObject("a");
  EXPECT_EQ(s.description(), "FImmutableSortedSet ( a, b )");
  EXPECT_EQ(Set(compareStrings).description(), "FImmutableSortedSet (  )");
}

// Building the enumerator runs no transform; each item costs one call when it is asked for. The
// third nextObject finds the inner enumerator finished and leaves the count at 2.
TEST(FTransformedEnumeratorTest, MapsLazilyAndEndsWithInner) {
  Set s = Set(compareStrings).addObject("x").addObject("yy");
  int calls = 0;
  FTransformedEnumerator e(s.objectEnumerator(), [&](const std::string& k) {
    ++calls;
    return k.size();
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(e.nextObject(), std::optional<size_t>(1));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(e.nextObject(), std::optional<size_t>(2));
  EXPECT_EQ(e.nextObject(), std::nullopt);
  EXPECT_EQ(calls, 2);
}

TEST(FTransformedEnumeratorTest, EmptyInnerNeverCallsTransform) {
  Set empty(compareStrings);
  bool called = false;
  FTransformedEnumerator e(empty.objectEnumerator(), [&](const std::string& k) {
    called = true;
    return k;
  });
  EXPECT_EQ(e.nextObject(), std::nullopt);
  EXPECT_FALSE(called);
}

TEST(FTransformedEnumeratorTest, ChainsOverAnotherTransformedEnumerator) {
  Set s = Set::setWithKeysFromDictionary(plain(3), compareStrings);
  FTransformedEnumerator inner(s.objectEnumerator(), [](const std::string& k) { return k + "!"; });
  // The inner enumerator is moved into the outer one and must not be used afterwards. Transforms
  // apply from the inside out: e100 becomes e100! and then <e100!>.
  FTransformedEnumerator outer(std::move(inner), [](const std::string& k) { return "<" + k + ">"; });
  EXPECT_EQ(outer.nextObject(), std::optional<std::string>("<e100!>"));
  EXPECT_EQ(outer.nextObject(), std::optional<std::string>("<e101!>"));
  EXPECT_EQ(outer.nextObject(), std::optional<std::string>("<e102!>"));
  EXPECT_EQ(outer.nextObject(), std::nullopt);
}

} // namespace f_immutable_sorted_set_test
} // namespace vod
