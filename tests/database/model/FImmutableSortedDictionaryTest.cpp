#include "database/model/FImmutableSortedDictionary.h"

#include "platform/text/Error.h"
#include "platform/text/Strings.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vod {
namespace f_immutable_sorted_dictionary_test {

int compareStrings(const std::string& a, const std::string& b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Orders "a" and "A" the same, so that distinct key objects can compare equal.
int compareIgnoringCase(const std::string& a, const std::string& b) {
  return compareStrings(toLower(a), toLower(b));
}

int compareInts(const int& a, const int& b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

using Dict = FImmutableSortedDictionary<std::string, int>;
using IntDict = FImmutableSortedDictionary<int, int>;

std::string key(int i) {
  char buf[16];
  snprintf(buf, sizeof buf, "k%03d", i);
  return buf;
}

std::vector<std::pair<std::string, int>> entries(int n) {
  std::vector<std::pair<std::string, int>> out;
  for (int i = n - 1; i >= 0; --i) out.emplace_back(key(i), i); // unsorted on purpose
  return out;
}

std::vector<int> keysOfInts(const FImmutableSortedDictionary<int, int>& d) {
  std::vector<int> out;
  d.enumerateKeysAndObjectsUsingBlock([&](const int& k, const int&, bool*) { out.push_back(k); });
  return out;
}

std::vector<std::string> keysOf(const Dict& d) {
  std::vector<std::string> out;
  d.enumerateKeysAndObjectsUsingBlock([&](const std::string& k, const int&, bool*) { out.push_back(k); });
  return out;
}

template <typename E> std::vector<std::string> drain(E e) {
  std::vector<std::string> out;
  while (const std::string* k = e.nextObject()) out.push_back(*k);
  return out;
}

void expectThrows(const std::function<void()>& f, const std::string& name, const std::string& reason) {
  try {
    f();
    ADD_FAILURE() << "expected " << name;
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), name);
    EXPECT_EQ(e.reason(), reason);
  }
}

Dict arrayOf(int n) {
  return Dict::arrayFromDictionary(entries(n), compareStrings);
}
Dict treeOf(int n) {
  return Dict::treeFromDictionary(entries(n), compareStrings);
}

TEST(FImmutableSortedDictionaryForm, FactoryChoosesArrayUpTo25AndTreeAbove) {
  struct Case {
    int size;
    Dict::Form form;
  };
  for (Case c : {Case{0, Dict::Form::Array}, Case{1, Dict::Form::Array}, Case{25, Dict::Form::Array},
                 Case{26, Dict::Form::Tree}, Case{1000, Dict::Form::Tree}}) {
    Dict d = Dict::fromDictionary(entries(c.size), compareStrings);
    EXPECT_EQ(d.form(), c.form) << c.size;
    EXPECT_EQ(d.count(), static_cast<size_t>(c.size));
    EXPECT_EQ(d.isEmpty(), c.size == 0);
  }
  EXPECT_EQ(Dict::dictionaryWithComparator(compareStrings).form(), Dict::Form::Array);
}

TEST(FImmutableSortedDictionaryForm, TwentySixthKeyTurnsArrayIntoTree) {
  Dict d = Dict::fromDictionary(entries(25), compareStrings);
  ASSERT_EQ(d.form(), Dict::Form::Array);

  Dict replaced = d.insertKey(key(3), 99);
  EXPECT_EQ(replaced.form(), Dict::Form::Array);
  EXPECT_EQ(replaced.count(), 25u);
  EXPECT_EQ(*replaced.get(key(3)), 99);

  Dict grown = d.insertKey("zzz", 7);
  EXPECT_EQ(grown.form(), Dict::Form::Tree);
  EXPECT_EQ(grown.count(), 26u);
  EXPECT_EQ(Dict::Node::check(grown.root().get()), Dict::Node::check(grown.root().get()));
  EXPECT_NO_THROW(Dict::Node::check(grown.root().get()));
  EXPECT_FALSE(Dict::Node::isRed(grown.root()));
  EXPECT_EQ(*grown.get("zzz"), 7);
  EXPECT_EQ(*grown.maxKey(), "zzz");
  // The receiver is untouched.
  EXPECT_EQ(d.count(), 25u);
  EXPECT_EQ(d.get("zzz"), nullptr);
  EXPECT_EQ(*d.get(key(3)), 3);
}

TEST(FImmutableSortedDictionaryForm, TreeStaysTreeWhenShrinking) {
  Dict d = Dict::fromDictionary(entries(30), compareStrings);
  for (int i = 0; i < 30; ++i) {
    d = d.removeKey(key(i));
    EXPECT_EQ(d.form(), Dict::Form::Tree);
    EXPECT_NO_THROW(Dict::Node::check(d.root().get()));
  }
  EXPECT_TRUE(d.isEmpty());
  EXPECT_EQ(d.root(), nullptr);
  EXPECT_EQ(d.minKey(), nullptr);
  EXPECT_EQ(d.maxKey(), nullptr);
}

TEST(FImmutableSortedDictionaryForm, SecondInsertAfterConversionGoesToTree) {
  Dict d(compareStrings);
  for (int i = 0; i < 40; ++i) {
    d = d.insertKey(key(i * 7 % 40), i);
    EXPECT_EQ(d.form(), i < 25 ? Dict::Form::Array : Dict::Form::Tree) << i;
    EXPECT_EQ(d.count(), static_cast<size_t>(i + 1));
  }
}

class BothForms : public ::testing::TestWithParam<bool> {
 protected:
  Dict make(int n) const { return GetParam() ? treeOf(n) : arrayOf(n); }
};

TEST_P(BothForms, RemovingAbsentKeyAnswersSameDictionary) {
  Dict d = make(10);
  EXPECT_TRUE(d.removeKey("absent").isSameObject(d));
  EXPECT_TRUE(d.removeObjectForKey("k000x").isSameObject(d));
  EXPECT_FALSE(d.removeKey(key(4)).isSameObject(d));
  Dict empty = make(0);
  EXPECT_TRUE(empty.removeKey("x").isSameObject(empty));
}

TEST_P(BothForms, InsertingPresentKeyAnswersNewDictionary) {
  Dict d = make(10);
  Dict again = d.insertKey(key(2), 2);
  EXPECT_FALSE(again.isSameObject(d));
  EXPECT_TRUE(again.isEqual(d));
}

TEST_P(BothForms, RemovingOnlyKeyGivesEmpty) {
  Dict d = make(1).removeKey(key(0));
  EXPECT_TRUE(d.isEmpty());
  EXPECT_EQ(d.count(), 0u);
  EXPECT_EQ(d.get(key(0)), nullptr);
  EXPECT_TRUE(keysOf(d).empty());
}

TEST_P(BothForms, PredecessorOfSmallestIsNullAndOfAbsentThrows) {
  Dict d = make(10);
  EXPECT_EQ(d.getPredecessorKey(key(0)), nullptr);
  EXPECT_EQ(*d.getPredecessorKey(key(5)), key(4));
  if (GetParam()) {
    try {
      d.getPredecessorKey("nope");
      ADD_FAILURE();
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), "NonexistentKey");
      EXPECT_EQ(e.reason(), "getPredecessorKey called with nonexistent key.");
      ASSERT_NE(e.userInfo().find("key"), nullptr);
      EXPECT_EQ(e.userInfo().find("key")->asString(), "nope");
    }
  } else {
    expectThrows([&] { d.getPredecessorKey("nope"); }, "NSInternalInconsistencyException",
                 "Can't get predecessor key for non-existent key");
  }
  expectThrows([&] { make(0).getPredecessorKey("nope"); },
               GetParam() ? "NonexistentKey" : "NSInternalInconsistencyException",
               GetParam() ? "getPredecessorKey called with nonexistent key."
                          : "Can't get predecessor key for non-existent key");
}

TEST_P(BothForms, KeyEnumeratorsStartWhereAsked) {
  // Keys k000, k002, ..., k018 (even numbers only).
  std::vector<std::pair<std::string, int>> even;
  for (int i = 0; i < 20; i += 2) even.emplace_back(key(i), i);
  Dict d = GetParam() ? Dict::treeFromDictionary(even, compareStrings)
                      : Dict::arrayFromDictionary(even, compareStrings);
  ASSERT_EQ(d.form(), GetParam() ? Dict::Form::Tree : Dict::Form::Array);

  struct Case {
    std::string from;
    std::vector<std::string> forward; // first three
    std::vector<std::string> reverse; // first three
  };
  const std::vector<Case> cases = {
      {"k005", {"k006", "k008", "k010"}, {"k004", "k002", "k000"}}, // absent, between two keys
      {"k006", {"k006", "k008", "k010"}, {"k006", "k004", "k002"}}, // present
      {"k000", {"k000", "k002", "k004"}, {"k000"}},                 // smallest
      {"k018", {"k018"}, {"k018", "k016", "k014"}},                 // largest
      {"a", {"k000", "k002", "k004"}, {}},                          // before every key
      {"z", {}, {"k018", "k016", "k014"}},                          // after every key
  };
  auto firstThree = [](auto e) {
    std::vector<std::string> out;
    while (const std::string* k = e.nextObject()) {
      if (out.size() == 3) break;
      out.push_back(*k);
    }
    return out;
  };
  for (const Case& c : cases) {
    EXPECT_EQ(firstThree(d.keyEnumeratorFrom(c.from)), c.forward) << c.from;
    EXPECT_EQ(firstThree(d.reverseKeyEnumeratorFrom(c.from)), c.reverse) << c.from;
  }
  std::vector<std::string> all = drain(d.keyEnumerator());
  std::vector<std::string> back = drain(d.reverseKeyEnumerator());
  EXPECT_EQ(all.size(), 10u);
  EXPECT_EQ(all, keysOf(d));
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, all);
  EXPECT_TRUE(drain(make(0).keyEnumerator()).empty());
  EXPECT_TRUE(drain(make(0).reverseKeyEnumeratorFrom("x")).empty());
}

TEST_P(BothForms, EnumerationStopsWhenFlagIsSet) {
  Dict d = make(30);
  for (bool reverse : {false, true}) {
    int calls = 0;
    std::string seen;
    d.enumerateKeysAndObjectsReverse(reverse, [&](const std::string& k, const int&, bool* stop) {
      ++calls;
      seen = k;
      *stop = true;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, reverse ? key(29) : key(0));
  }
  int calls = 0;
  d.enumerateKeysAndObjectsUsingBlock(
      [&](const std::string&, const int&, bool* stop) { *stop = ++calls == 5; });
  EXPECT_EQ(calls, 5);
}

TEST_P(BothForms, EqualKeyReplacesValue) {
  using CiDict = FImmutableSortedDictionary<std::string, int>;
  std::vector<std::pair<std::string, int>> source = {{"a", 1}, {"b", 2}, {"c", 3}};
  CiDict d = GetParam() ? CiDict::treeFromDictionary(source, compareIgnoringCase)
                        : CiDict::arrayFromDictionary(source, compareIgnoringCase);
  CiDict e = d.insertKey("B", 20);
  EXPECT_EQ(e.count(), 3u);
  EXPECT_EQ(*e.get("b"), 20);
  // The array form stores the new key object; the tree form keeps the stored one.
  EXPECT_EQ(*e.getPredecessorKey("c"), GetParam() ? "b" : "B");
  EXPECT_EQ(*d.get("B"), 2);
}

INSTANTIATE_TEST_SUITE_P(Forms, BothForms, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? std::string("Tree") : std::string("Array");
});

TEST(FImmutableSortedDictionaryEquality, ArrayAndTreeWithSameEntriesAreEqualAndHashAlike) {
  for (int n : {0, 1, 5, 25}) {
    Dict a = arrayOf(n);
    Dict t = treeOf(n);
    EXPECT_TRUE(a.isEqual(t)) << n;
    EXPECT_TRUE(t.isEqual(a)) << n;
    EXPECT_EQ(a.hash(), t.hash()) << n;
    EXPECT_EQ(a.description(), t.description()) << n;
  }
  Dict a = arrayOf(5);
  EXPECT_FALSE(a.isEqual(treeOf(5).insertKey(key(2), 100)));
  EXPECT_NE(a.hash(), treeOf(5).insertKey(key(2), 100).hash());
  EXPECT_FALSE(a.isEqual(treeOf(6)));
  EXPECT_FALSE(a.isEqual(treeOf(6).removeKey(key(0)))); // same count, other keys
}

TEST(FImmutableSortedDictionaryEquality, HashFollowsTheFormula) {
  Dict d = arrayOf(2);
  uint64_t h = 0;
  for (int i = 0; i < 2; ++i) {
    h = (h * 31 + std::hash<std::string>{}(key(i))) * 17 + std::hash<int>{}(i);
  }
  EXPECT_EQ(d.hash(), h);
  EXPECT_EQ(arrayOf(0).hash(), 0u);
}

TEST(FImmutableSortedDictionaryEquality, SharedPointerValuesMatchByObjectOrEquality) {
  using PtrDict = FImmutableSortedDictionary<std::string, std::shared_ptr<const std::string>>;
  auto v = std::make_shared<const std::string>("v");
  PtrDict a = PtrDict(compareStrings).insertKey("k", v);
  PtrDict b = PtrDict(compareStrings).insertKey("k", std::make_shared<const std::string>("v"));
  PtrDict c = PtrDict(compareStrings).insertKey("k", std::make_shared<const std::string>("w"));
  EXPECT_TRUE(a.isEqual(b));
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_FALSE(a.isEqual(c));
}

TEST(FImmutableSortedDictionaryDescription, Texts) {
  EXPECT_EQ(arrayOf(0).description(), "{  }");
  EXPECT_EQ(treeOf(0).description(), "{  }");
  EXPECT_EQ(arrayOf(2).description(), "{ k000: 0, k001: 1 }");
  EXPECT_EQ(treeOf(2).description(), "{ k000: 0, k001: 1 }");
}

TEST(FImmutableSortedDictionaryBuild, SameOrderingKeysAreRefused) {
  std::vector<std::pair<std::string, int>> source = {{"a", 1}, {"B", 2}, {"A", 3}};
  for (auto build : {&Dict::fromDictionary<std::vector<std::pair<std::string, int>>>,
                     &Dict::arrayFromDictionary<std::vector<std::pair<std::string, int>>>,
                     &Dict::treeFromDictionary<std::vector<std::pair<std::string, int>>>}) {
    expectThrows([&] { build(source, compareIgnoringCase); }, "NSInvalidArgumentException",
                 "Can't create FImmutableSortedDictionary with keys with same ordering!");
  }
}

TEST(FImmutableSortedDictionaryBuild, TwentySixKeysPutIndex18AtTheRoot) {
  Dict d = Dict::fromDictionary(entries(26), compareStrings);
  ASSERT_EQ(d.form(), Dict::Form::Tree);
  ASSERT_NE(d.root(), nullptr);
  EXPECT_EQ(d.root()->key, key(18));
  EXPECT_FALSE(d.root()->color);
  EXPECT_EQ(Dict::Node::check(d.root().get()), 4);
  EXPECT_TRUE(Dict::Node::checkMaxDepth(d.root().get()));
  EXPECT_EQ(Dict::Node::count(d.root().get()), 26);
  EXPECT_EQ(d.root()->left->key, key(10));
  EXPECT_TRUE(d.root()->left->color);
}

// A tree built from sorted keys makes its nodes in key order (in a monotonic buffer their addresses
// ascend with their keys), and the last dictionary holding a tree releases its values in key order.
TEST(FImmutableSortedDictionaryBuild, TreeNodesAreMadeAndReleasedInKeyOrder) {
  struct Recorder {
    int key;
    std::vector<int>* released;
    ~Recorder() { released->push_back(key); }
  };
  using RecordDict = FImmutableSortedDictionary<int, std::shared_ptr<Recorder>>;
  for (int n : {26, 27, 100, 257, 1000}) {
    SCOPED_TRACE(n);
    std::vector<int> released;
    {
      std::vector<std::byte> storage(1 << 20); // room for every node: one block, taken front to back
      std::pmr::monotonic_buffer_resource buffer(storage.data(), storage.size(),
                                                 std::pmr::null_memory_resource());
      {
        std::vector<int> keys;
        std::vector<std::shared_ptr<Recorder>> values;
        for (int i = 0; i < n; ++i) {
          keys.push_back(i);
          values.push_back(std::shared_ptr<Recorder>(new Recorder{i, &released}));
        }
        RecordDict d =
            RecordDict::fromStrictlyAscendingKeys(std::move(keys), std::move(values), compareInts, &buffer);
        ASSERT_EQ(d.form(), RecordDict::Form::Tree);
        std::vector<const RecordDict::Node*> nodes;
        std::vector<const RecordDict::Node*> stack;
        for (const RecordDict::Node* node = d.root().get(); node || !stack.empty();) {
          for (; node; node = node->left.get()) stack.push_back(node);
          node = stack.back();
          stack.pop_back();
          nodes.push_back(node);
          node = node->right.get();
        }
        ASSERT_EQ(nodes.size(), static_cast<size_t>(n));
        for (size_t i = 1; i < nodes.size(); ++i) {
          ASSERT_EQ(nodes[i]->key, static_cast<int>(i));
          ASSERT_LT(reinterpret_cast<uintptr_t>(nodes[i - 1]), reinterpret_cast<uintptr_t>(nodes[i])) << i;
        }
        RecordDict copy = d; // released only when the last holder goes
        d = RecordDict(compareInts);
        EXPECT_TRUE(released.empty());
      }
    }
    std::vector<int> expected(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) expected[static_cast<size_t>(i)] = i;
    EXPECT_EQ(released, expected);
  }
}

TEST(FImmutableSortedDictionaryBuild, EverySizeBuildsAValidTree) {
  for (int n = 0; n <= 600; ++n) {
    std::vector<std::pair<int, int>> source;
    for (int i = 0; i < n; ++i) source.emplace_back((i * 7919) % 100003, i);
    IntDict d = IntDict::treeFromDictionary(source, compareInts);
    ASSERT_EQ(d.count(), static_cast<size_t>(n));
    ASSERT_EQ(IntDict::Node::count(d.root().get()), n);
    ASSERT_NO_THROW(IntDict::Node::check(d.root().get())) << n;
    ASSERT_TRUE(IntDict::Node::checkMaxDepth(d.root().get())) << n;
    int previous = -1;
    bool ascending = true;
    d.enumerateKeysAndObjectsUsingBlock([&](const int& k, const int& v, bool*) {
      ascending = ascending && k > previous && (v * 7919) % 100003 == k;
      previous = k;
    });
    ASSERT_TRUE(ascending) << n;
  }
}

TEST(FLLRBValueNodeTest, CheckReportsBrokenTrees) {
  using Node = Dict::Node;
  auto leaf = [](const char* k, bool red) {
    return std::make_shared<const Node>(k, 1, red, nullptr, nullptr);
  };
  auto redRed = std::make_shared<const Node>("b", 2, Node::kRed, leaf("a", Node::kRed), nullptr);
  expectThrows([&] { Node::check(redRed.get()); }, "check", "Red node has a red child");
  auto redRight = std::make_shared<const Node>("a", 2, Node::kBlack, nullptr, leaf("b", Node::kRed));
  expectThrows([&] { Node::check(redRight.get()); }, "check", "Right child is red");
  auto uneven = std::make_shared<const Node>("b", 7, Node::kBlack, leaf("a", Node::kBlack), nullptr);
  expectThrows([&] { Node::check(uneven.get()); }, "check",
               "(7 -> black)blackDepth: 1 ; self.right check: 0");
  EXPECT_EQ(Node::check(nullptr), 0);
  EXPECT_EQ(leaf("a", Node::kRed)->description(), "[key=a val=1 color=true]");
  EXPECT_EQ(leaf("a", Node::kBlack)->description(), "[key=a val=1 color=false]");
}

TEST(FLLRBValueNodeTest, TraversalStopsOnFirstTrue) {
  Dict d = treeOf(40);
  int calls = 0;
  auto stopAtOnce = [&](const std::string&, const int&) {
    ++calls;
    return true;
  };
  EXPECT_TRUE(Dict::Node::inorderTraversal(d.root().get(), stopAtOnce));
  EXPECT_EQ(calls, 1);
  calls = 0;
  EXPECT_TRUE(Dict::Node::reverseTraversal(d.root().get(), stopAtOnce));
  EXPECT_EQ(calls, 1);
  auto never = [&](const std::string&, const int&) { return false; };
  EXPECT_FALSE(Dict::Node::inorderTraversal(nullptr, never));
}

// Keys given as views of their texts (texts longer than a std::string holds in place too) make the
// same dictionary as the keys themselves, in either form, in memory given for it or on the heap; the
// dictionary owns its keys once the texts are gone.
TEST(FImmutableSortedDictionaryForm, KeysGivenAsViewsAreCopiedIn) {
  for (int n : {1, 25, 26, 300}) {
    for (bool inArena : {false, true}) {
      SCOPED_TRACE(::testing::Message() << n << (inArena ? " in given memory" : " on the heap"));
      std::pmr::monotonic_buffer_resource buffer;
      std::vector<std::string> texts;
      for (int i = 0; i < n; ++i) texts.push_back(key(i) + "-a key past the in-place length");
      std::vector<std::string_view> views(texts.begin(), texts.end());
      std::vector<int> values;
      for (int i = 0; i < n; ++i) values.push_back(i);
      Dict d = Dict::fromStrictlyAscendingRange(views.data(), values.data(), views.size(), compareStrings,
                                                inArena ? &buffer : nullptr);
      std::vector<std::string> expected = texts;
      for (std::string& text : texts) text.assign(text.size(), '?'); // the viewed texts change
      EXPECT_EQ(d.form(), n > 25 ? Dict::Form::Paged : Dict::Form::Array);
      EXPECT_EQ(keysOf(d), expected);
      for (int i = 0; i < n; ++i) {
        const int* value = d.get(expected[static_cast<size_t>(i)]);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(*value, i);
      }
    }
  }
}

// Dictionaries sharing one key array (not copied in): each reads its own values through it, and
// every dictionary derived from one (a replaced, added or removed entry) has keys of its own, which
// stay whole once the shared array is gone.
TEST(FImmutableSortedDictionaryForm, SharedKeysAreReadInPlaceAndCopiedOnChange) {
  for (int n : {1, 5, 25}) {
    SCOPED_TRACE(n);
    std::pmr::monotonic_buffer_resource buffer;
    auto shared = std::make_unique<std::vector<std::string>>();
    for (int i = 0; i < n; ++i) shared->push_back(key(i) + "-a key past the in-place length");
    const std::vector<std::string> expected = *shared;
    auto made = [&](int base, std::pmr::memory_resource* memory) {
      Dict::ValueArray values;
      for (int i = 0; i < n; ++i) values.push_back(base + i);
      return Dict::fromStrictlyAscendingSharedKeys(shared->data(), std::move(values), compareStrings, memory);
    };
    Dict first = made(0, &buffer);
    Dict second = made(100, nullptr);
    EXPECT_EQ(first.keys().data(), second.keys().data());
    EXPECT_EQ(keysOf(first), expected);
    EXPECT_EQ(*second.get(expected.back()), 100 + n - 1);
    const std::string middle = expected[static_cast<size_t>(n / 2)];
    Dict replaced = first.insertKey(middle, -1);
    Dict added = first.insertKey("zz", -2);
    Dict removed = second.removeKey(middle);
    for (std::string& text : *shared) text.assign(text.size(), '?');
    shared.reset();
    EXPECT_EQ(keysOf(replaced), expected);
    EXPECT_EQ(*replaced.get(middle), -1);
    std::vector<std::string> withAdded = expected;
    withAdded.push_back("zz");
    EXPECT_EQ(keysOf(added), withAdded);
    std::vector<std::string> withoutMiddle = expected;
    withoutMiddle.erase(withoutMiddle.begin() + n / 2);
    EXPECT_EQ(keysOf(removed), withoutMiddle);
    EXPECT_EQ(removed.get(middle), nullptr);
  }
}

TEST(FImmutableSortedDictionaryPersistence, OldVersionsStayIntact) {
  std::vector<IntDict> versions;
  std::vector<std::map<int, int>> expected;
  IntDict d(compareInts);
  std::map<int, int> m;
  std::mt19937 rng(7);
  for (int step = 0; step < 400; ++step) {
    int k = static_cast<int>(rng() % 120);
    if (rng() % 3 == 0) {
      d = d.removeKey(k);
      m.erase(k);
    } else {
      d = d.insertKey(k, step);
      m[k] = step;
    }
    versions.push_back(d);
    expected.push_back(m);
  }
  for (size_t i = 0; i < versions.size(); ++i) {
    std::vector<std::pair<int, int>> got;
    versions[i].enumerateKeysAndObjectsUsingBlock(
        [&](const int& k, const int& v, bool*) { got.emplace_back(k, v); });
    std::vector<std::pair<int, int>> want(expected[i].begin(), expected[i].end());
    ASSERT_EQ(got, want) << i;
    // Updates finish the nodes they make in place; nodes an older version holds are never touched.
    if (versions[i].form() == IntDict::Form::Tree) {
      ASSERT_NO_THROW(IntDict::Node::check(versions[i].root().get())) << i;
      ASSERT_FALSE(IntDict::Node::isRed(versions[i].root())) << i;
    }
  }
}

// Differential test: random insert/remove sequences against std::map, checking every read.
void checkAgainstMap(const IntDict& d, const std::map<int, int>& m, int probeLimit) {
  ASSERT_EQ(d.count(), m.size());
  ASSERT_EQ(d.isEmpty(), m.empty());
  if (d.form() == IntDict::Form::Tree) {
    ASSERT_NO_THROW(IntDict::Node::check(d.root().get()));
    ASSERT_FALSE(IntDict::Node::isRed(d.root()));
    ASSERT_EQ(IntDict::Node::count(d.root().get()), static_cast<int>(m.size()));
  }
  std::vector<int> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  if (m.empty()) {
    ASSERT_EQ(d.minKey(), nullptr);
    ASSERT_EQ(d.maxKey(), nullptr);
  } else {
    ASSERT_EQ(*d.minKey(), keys.front());
    ASSERT_EQ(*d.maxKey(), keys.back());
  }
  // Block enumeration, both ways.
  std::vector<int> forward, backward;
  d.enumerateKeysAndObjectsUsingBlock([&](const int& k, const int& v, bool*) {
    forward.push_back(k);
    EXPECT_EQ(m.at(k), v);
  });
  d.enumerateKeysAndObjectsReverse(true, [&](const int& k, const int&, bool*) { backward.push_back(k); });
  ASSERT_EQ(forward, keys);
  std::reverse(backward.begin(), backward.end());
  ASSERT_EQ(backward, keys);
  // Key enumerators.
  auto drainInts = [](auto e) {
    std::vector<int> out;
    while (const int* k = e.nextObject()) out.push_back(*k);
    return out;
  };
  ASSERT_EQ(drainInts(d.keyEnumerator()), keys);
  std::vector<int> rev(keys.rbegin(), keys.rend());
  ASSERT_EQ(drainInts(d.reverseKeyEnumerator()), rev);
  for (int probe = -1; probe <= probeLimit; ++probe) {
    auto it = m.find(probe);
    const int* got = d.get(probe);
    ASSERT_EQ(got != nullptr, it != m.end()) << probe;
    ASSERT_EQ(d.contains(probe), it != m.end());
    if (got) {
      ASSERT_EQ(*got, it->second);
    }
    // Predecessor of present keys.
    if (it != m.end()) {
      const int* pred = d.getPredecessorKey(probe);
      if (it == m.begin()) {
        ASSERT_EQ(pred, nullptr);
      } else {
        ASSERT_NE(pred, nullptr);
        ASSERT_EQ(*pred, std::prev(it)->first);
      }
    }
    // Enumerators from any key, present or absent.
    std::vector<int> from(m.lower_bound(probe) == m.end()
                              ? keys.end()
                              : keys.begin() + std::distance(m.begin(), m.lower_bound(probe)),
                          keys.end());
    ASSERT_EQ(drainInts(d.keyEnumeratorFrom(probe)), from) << probe;
    std::vector<int> upTo;
    for (auto r = m.rbegin(); r != m.rend(); ++r) {
      if (r->first <= probe) upTo.push_back(r->first);
    }
    ASSERT_EQ(drainInts(d.reverseKeyEnumeratorFrom(probe)), upTo) << probe;
  }
}

// One random step of the differential tests, on the dictionary and on the map alike: `key` set to
// `value`, or removed (a removal of an absent key must answer the very same dictionary).
void insertOrRemove(IntDict& d, std::map<int, int>& m, bool insert, int key, int value) {
  if (insert) {
    d = d.insertKey(key, value);
    m[key] = value;
    return;
  }
  IntDict next = d.removeKey(key);
  ASSERT_EQ(next.isSameObject(d), m.count(key) == 0) << "removing " << key;
  d = next;
  m.erase(key);
}

TEST(FImmutableSortedDictionaryDifferential, RandomSequencesMatchStdMap) {
  for (uint32_t seed : {1u, 2u, 3u, 42u, 2024u}) {
    std::mt19937 rng(seed);
    const int keySpace = 20 + static_cast<int>(seed % 5) * 15; // from below to well above 25 keys
    IntDict d(compareInts);
    std::map<int, int> m;
    for (int step = 0; step < 600; ++step) {
      int k = static_cast<int>(rng() % keySpace);
      // Grow in the first half, shrink in the second, with mixed operations throughout.
      bool insert = (rng() % 100) < (step < 300 ? 75u : 30u);
      insertOrRemove(d, m, insert, k, step);
      if (HasFatalFailure()) return;
      if (step % 7 == 0 || step > 590) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " step " << step);
        checkAgainstMap(d, m, keySpace);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// A dictionary built at once from sorted keys, in the paged form.
IntDict pagedOf(const std::map<int, int>& m) {
  std::vector<int> keys, values;
  for (const auto& [k, v] : m) {
    keys.push_back(k);
    values.push_back(v);
  }
  return IntDict::fromStrictlyAscendingRange(keys.data(), values.data(), keys.size(), compareInts, nullptr);
}

// The paged form against std::map: built at sizes around a page, then changed at random (pages
// filled past the largest size and split, pages emptied and dropped), every earlier version kept
// and checked again at the end.
TEST(FImmutableSortedDictionaryDifferential, PagedFormMatchesStdMapAndKeepsOldVersions) {
  for (int size : {26, 64, 65, 129, 1000}) {
    for (uint32_t seed : {1u, 7u}) {
      SCOPED_TRACE(::testing::Message() << "size " << size << " seed " << seed);
      std::mt19937 rng(seed);
      std::map<int, int> m;
      for (int i = 0; i < size; ++i) m[i * 4] = i; // room between the keys for insertions
      const int keySpace = size * 4 + 8;
      IntDict d = pagedOf(m);
      ASSERT_EQ(d.form(), IntDict::Form::Paged);
      checkAgainstMap(d, m, keySpace);
      if (HasFatalFailure()) return;
      std::vector<std::pair<IntDict, std::map<int, int>>> versions;
      for (int step = 0; step < 800; ++step) {
        // Crowd one stretch of keys in the first part (splitting its page), then remove at random
        // until the dictionary is nearly empty.
        int k = step < 300 ? static_cast<int>(rng() % 200) : static_cast<int>(rng() % keySpace);
        bool insert = step < 300 ? rng() % 100 < 80 : rng() % 100 < 15;
        insertOrRemove(d, m, insert, k, step);
        if (HasFatalFailure()) return;
        if (m.empty()) {
          ASSERT_TRUE(d.isEmpty());
          break;
        }
        ASSERT_EQ(d.form(), IntDict::Form::Paged);
        if (step % 50 == 0) versions.emplace_back(d, m);
        if (step % 9 == 0) {
          SCOPED_TRACE(step);
          checkAgainstMap(d, m, keySpace);
          if (HasFatalFailure()) return;
        }
      }
      for (const auto& [version, expected] : versions) {
        checkAgainstMap(version, expected, keySpace);
        if (HasFatalFailure()) return;
      }
      // Emptied, it is the empty dictionary of the array form.
      for (const auto& [k, v] : std::map<int, int>(m)) {
        d = d.removeKey(k);
        m.erase(k);
      }
      EXPECT_TRUE(d.isEmpty());
      EXPECT_EQ(d.form(), IntDict::Form::Array);
      checkAgainstMap(d, m, keySpace);
    }
  }
}

TEST(FImmutableSortedDictionaryPaged, ReadsAndChangesAsTheTreeFormDoes) {
  std::map<int, int> m;
  for (int i = 0; i < 300; ++i) m[i * 2] = i;
  IntDict d = pagedOf(m);
  ASSERT_EQ(d.form(), IntDict::Form::Paged);
  EXPECT_TRUE(d.removeKey(3).isSameObject(d)); // absent
  EXPECT_TRUE(d.removeKey(-1).isSameObject(d));
  EXPECT_TRUE(d.removeKey(10000).isSameObject(d));
  IntDict again = d.insertKey(4, 2);
  EXPECT_FALSE(again.isSameObject(d));
  EXPECT_TRUE(again.isEqual(d));
  EXPECT_EQ(again.hash(), d.hash());
  EXPECT_TRUE(d.isEqual(IntDict::fromDictionary(m, compareInts))); // the same entries as a tree
  EXPECT_EQ(d.hash(), IntDict::fromDictionary(m, compareInts).hash());
  // A missing key's predecessor throws as the tree form does (large nodes were trees before).
  for (int absent : {3, -1, 10000}) {
    try {
      d.getPredecessorKey(absent);
      ADD_FAILURE() << absent;
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), "NonexistentKey");
      EXPECT_EQ(e.reason(), "getPredecessorKey called with nonexistent key.");
    }
  }
  // The first key of every page has the last key of the page before as predecessor.
  for (int k = 2; k < 600; k += 2) {
    ASSERT_NE(d.getPredecessorKey(k), nullptr) << k;
    EXPECT_EQ(*d.getPredecessorKey(k), k - 2);
  }
  // A consuming removal leaves a copy's entries alone.
  IntDict copy = d;
  IntDict removed = std::move(d).removeKey(100);
  EXPECT_EQ(removed.count(), 299u);
  EXPECT_EQ(removed.get(100), nullptr);
  EXPECT_EQ(copy.count(), 300u);
  ASSERT_NE(copy.get(100), nullptr);
  EXPECT_EQ(*copy.get(100), 50);
}

// A value is handed out for change in place only when neither the list of pages nor its page is
// shared: an update shares every page but the one it changed.
TEST(FImmutableSortedDictionaryPaged, ValueHeldOnlyHereOnlyWhenNothingElseHoldsIt) {
  std::map<int, int> m;
  for (int i = 0; i < 300; ++i) m[i] = i;
  IntDict d = pagedOf(m);
  int* slot = d.valueHeldOnlyHere(7);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot, d.get(7));
  *slot = 70;
  EXPECT_EQ(*d.get(7), 70);
  EXPECT_EQ(d.valueHeldOnlyHere(1000), nullptr);
  IntDict other = d.insertKey(299, 0); // a new list of pages and last page; the others shared
  EXPECT_EQ(other.valueHeldOnlyHere(7), nullptr);
  EXPECT_EQ(d.valueHeldOnlyHere(7), nullptr);
  EXPECT_NE(other.valueHeldOnlyHere(299), nullptr);
  EXPECT_NE(d.valueHeldOnlyHere(299), nullptr); // the old last page is d's alone
  IntDict copy = d;
  EXPECT_EQ(d.valueHeldOnlyHere(299), nullptr); // the list is shared
  copy = IntDict(compareInts);
  d = IntDict(compareInts);
  EXPECT_NE(other.valueHeldOnlyHere(7), nullptr);
  auto keys = other.keyEnumerator();
  EXPECT_EQ(other.valueHeldOnlyHere(7), nullptr); // the enumerator holds the pages
}

// Built in given memory, the pages are released with the last dictionary holding them, in key
// order.
TEST(FImmutableSortedDictionaryPaged, PagesInGivenMemoryAreReleasedInKeyOrder) {
  struct Recorder {
    int key;
    std::vector<int>* released;
    ~Recorder() { released->push_back(key); }
  };
  using RecordDict = FImmutableSortedDictionary<int, std::shared_ptr<Recorder>>;
  for (int n : {26, 200, 1000}) {
    SCOPED_TRACE(n);
    std::vector<int> released;
    {
      std::pmr::monotonic_buffer_resource buffer;
      std::vector<int> keys;
      std::vector<std::shared_ptr<Recorder>> values;
      for (int i = 0; i < n; ++i) {
        keys.push_back(i);
        values.push_back(std::shared_ptr<Recorder>(new Recorder{i, &released}));
      }
      RecordDict d = RecordDict::fromStrictlyAscendingRange(keys.data(), values.data(), keys.size(),
                                                            compareInts, &buffer);
      ASSERT_EQ(d.form(), RecordDict::Form::Paged);
      RecordDict copy = d;
      d = RecordDict(compareInts);
      EXPECT_TRUE(released.empty());
      copy = RecordDict(compareInts);
      std::vector<int> expected(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) expected[static_cast<size_t>(i)] = i;
      EXPECT_EQ(released, expected);
    }
  }
}

// Consuming removals change in place what the dictionary alone holds. Copies and enumerators taken
// along the way share part of the tree, which must be copied, not changed: each keeps its entries.
TEST(FImmutableSortedDictionaryPersistence, ConsumingRemovalLeavesWhatOthersHoldUnchanged) {
  for (int size : {20, 200}) { // the array form, the tree form
    SCOPED_TRACE(size);
    std::map<int, int> m;
    for (int i = 0; i < size; ++i) m[i] = i * 10;
    IntDict d = IntDict::fromDictionary(m, compareInts);
    struct Kept {
      std::optional<IntDict> copy;                // a copy of the dictionary, or
      std::optional<IntDict::KeyEnumerator> keys; // only an enumerator over it
      std::map<int, int> expected;
      const int* value = nullptr; // into the copy, for `valueKey`
      int valueKey = 0;
    };
    std::vector<Kept> kept;
    std::mt19937 rng(static_cast<uint32_t>(size));
    for (int step = 0; step < 3 * size; ++step) {
      if (step % 9 == 0) {
        Kept k;
        k.expected = m;
        if (kept.size() % 2 == 0) {
          k.copy = d;
          if (!m.empty()) {
            k.valueKey = m.begin()->first;
            k.value = k.copy->get(k.valueKey);
          }
        } else {
          k.keys = d.keyEnumerator();
        }
        kept.push_back(std::move(k));
      }
      int key = static_cast<int>(rng() % static_cast<uint32_t>(size + 10));
      if (rng() % 4 == 0) {
        d = d.insertKey(key, step);
        m[key] = step;
      } else {
        d = std::move(d).removeKey(key);
        m.erase(key);
      }
      if (step % 11 == 0) {
        SCOPED_TRACE(step);
        checkAgainstMap(d, m, size + 10);
        if (HasFatalFailure()) return;
      }
    }
    checkAgainstMap(d, m, size + 10);
    for (size_t i = 0; i < kept.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "kept " << i);
      Kept& k = kept[i];
      std::vector<int> keys;
      for (const auto& [key, value] : k.expected) keys.push_back(key);
      if (k.copy) {
        checkAgainstMap(*k.copy, k.expected, size + 10);
        if (k.value) {
          EXPECT_EQ(*k.value, k.expected.at(k.valueKey));
        }
      } else {
        std::vector<int> got;
        while (const int* key = k.keys->nextObject()) got.push_back(*key);
        EXPECT_EQ(got, keys);
      }
    }
  }
}

// Held once, a dictionary loses the key in place: every other entry stays in its node, except the
// removed key's successor, whose entry moves into the removed key's node.
TEST(FImmutableSortedDictionaryPersistence, ConsumingRemovalOfADictionaryHeldOnceKeepsTheOtherNodes) {
  std::map<int, int> m;
  for (int i = 0; i < 100; ++i) m[i] = i;
  IntDict d = IntDict::treeFromDictionary(m, compareInts);
  for (int removing : {50, 0, 99, 31, 32, 75, 1}) {
    SCOPED_TRACE(removing);
    std::map<int, const int*> where;
    for (const auto& [key, value] : m) where[key] = d.get(key);
    auto successor = m.upper_bound(removing);
    d = std::move(d).removeKey(removing);
    m.erase(removing);
    for (const auto& [key, value] : m) {
      if (successor != m.end() && key == successor->first) continue;
      EXPECT_EQ(d.get(key), where[key]) << key;
    }
    ASSERT_NO_THROW(IntDict::Node::check(d.root().get()));
    ASSERT_EQ(IntDict::Node::count(d.root().get()), static_cast<int>(m.size()));
  }
  // The key may be one the dictionary itself holds.
  const std::vector<std::function<const int*(const IntDict&)>> heldKeys = {
      [](const IntDict& in) { return in.minKey(); },
      [](const IntDict& in) { return in.maxKey(); },
      [](const IntDict& in) { return in.getPredecessorKey(60); },
  };
  for (const auto& heldKey : heldKeys) {
    const int* held = heldKey(d);
    const int removing = *held;
    d = std::move(d).removeKey(*held);
    m.erase(removing);
    EXPECT_EQ(keysOfInts(d), keysOfInts(IntDict::fromDictionary(m, compareInts)));
  }
  // A key that is absent answers the same entries; the dictionary moved from is left empty.
  IntDict kept = d;
  IntDict same = std::move(d).removeKey(1000);
  EXPECT_EQ(keysOfInts(same), keysOfInts(kept));
  EXPECT_EQ(same.count(), kept.count());
  EXPECT_TRUE(d.isEmpty()); // NOLINT(bugprone-use-after-move): left empty on purpose
  EXPECT_EQ(d.root(), nullptr);
  IntDict arrayForm = IntDict::arrayFromDictionary(std::map<int, int>{{1, 1}, {2, 2}}, compareInts);
  IntDict smaller = std::move(arrayForm).removeKey(1);
  EXPECT_EQ(keysOfInts(smaller), std::vector<int>{2});
  EXPECT_TRUE(arrayForm.isEmpty()); // NOLINT(bugprone-use-after-move)
}

// The consuming removal looks for the key on the way down: an absent key still leaves a valid tree
// of the same entries, whatever the tree's shape (built at once, or grown and shrunk key by key).
TEST(FImmutableSortedDictionaryPersistence, ConsumingRemovalOfAnAbsentKeyKeepsAValidTree) {
  std::mt19937 rng(5);
  for (int size = 26; size <= 90; ++size) {
    std::map<int, int> m;
    for (int i = 0; i < size; ++i) m[2 * i + 1] = i; // odd keys only
    std::vector<int> keys;
    for (const auto& [key, value] : m) keys.push_back(key);
    IntDict built = IntDict::treeFromDictionary(m, compareInts);
    IntDict grown(compareInts);
    for (int i = 0; i < size + 20; ++i) grown = grown.insertKey(static_cast<int>(rng() % (2 * size + 40)), i);
    for (int key = 0; key < 2 * size + 40; ++key) {
      if (!m.count(key)) grown = std::move(grown).removeKey(key);
    }
    for (IntDict* d : {&built, &grown}) {
      const std::vector<int> before = keysOfInts(*d);
      for (int absent = 0; absent <= 2 * size + 2; absent += 2) {
        SCOPED_TRACE(::testing::Message() << "size " << size << " absent " << absent);
        *d = std::move(*d).removeKey(absent);
        ASSERT_NO_THROW(IntDict::Node::check(d->root().get()));
        ASSERT_FALSE(IntDict::Node::isRed(d->root()));
        ASSERT_EQ(keysOfInts(*d), before);
        ASSERT_EQ(d->count(), before.size());
      }
    }
  }
}

// The value slot handed out for change in place: only when no other holder shares the way to it.
TEST(FImmutableSortedDictionaryPersistence, ValueHeldOnlyHereOnlyWhenNothingElseHoldsIt) {
  for (int size : {20, 100}) {
    SCOPED_TRACE(size);
    std::map<int, int> m;
    for (int i = 0; i < size; ++i) m[i] = i;
    IntDict d = IntDict::fromDictionary(m, compareInts);
    EXPECT_EQ(d.valueHeldOnlyHere(size + 5), nullptr);
    int* slot = d.valueHeldOnlyHere(7);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot, d.get(7));
    *slot = 70;
    EXPECT_EQ(*d.get(7), 70);
    IntDict copy = d;
    EXPECT_EQ(d.valueHeldOnlyHere(7), nullptr);
    EXPECT_EQ(copy.valueHeldOnlyHere(7), nullptr);
    auto keys = copy.keyEnumerator();
    copy = IntDict(compareInts);
    EXPECT_EQ(d.valueHeldOnlyHere(7), nullptr); // the enumerator still holds the storage
  }
  // A node below the root that another tree shares is not handed out either.
  std::map<int, int> m;
  for (int i = 0; i < 100; ++i) m[i] = i;
  IntDict d = IntDict::treeFromDictionary(m, compareInts);
  IntDict other = d.insertKey(1000, 0); // a new right spine; the left subtree is shared
  const int smallest = *d.minKey();
  EXPECT_EQ(d.valueHeldOnlyHere(smallest), nullptr);
  d = IntDict(compareInts);
  EXPECT_NE(other.valueHeldOnlyHere(smallest), nullptr);
}

} // namespace f_immutable_sorted_dictionary_test
} // namespace vod
