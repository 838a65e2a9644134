/*
 * Checks how indexes order children and how an indexed node builds, reuses and hands out that
 * order. An index compares two children by key, value, priority or the value at a path, and
 * supplies posts that stand for positions in that order. An indexed node pairs data with an index
 * and reads children in key order as long as that is enough, otherwise from a sorted set that is
 * built when first needed and carried through updates. Several tests read posts and enumerators
 * after their source is gone; others compare built orders with a plain sort or scan that uses the
 * index's own comparison.
 */
#include "database/model/FIndex.h"

#include "database/model/FChildrenNode.h"
#include "database/model/FIndexedNode.h"
#include "database/model/FLeafNode.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/model/FUtilities.h"
#include "platform/text/Error.h"
#include "platform/text/Json.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vod {
namespace f_index_test {

FNodePtr leaf(Value v, FNodePtr priority = nullptr) {
  return FLeafNode::make(std::move(v), std::move(priority));
}
FNodePtr json(std::string_view text) {
  return FSnapshotUtilities::nodeFrom(parseJson(text, {.allowFragments = true}).value());
}
const FNodePtr& empty() {
  return FEmptyNode::emptyNode();
}

// Every key is followed by a space, so expected strings end in one too.
std::string orderOf(const FIndexedNode& node, bool reverse = false) {
  std::string keys;
  node.enumerateChildrenReverse(reverse,
                                [&](const std::string& key, const FNodePtr&, bool*) { keys += key + " "; });
  return keys;
}

TEST(FIndexTest, ComparisonsBreakTiesByKey) {
  const FIndexPtr& value = FValueIndex::valueIndex();
  const FIndexPtr& priority = FPriorityIndex::priorityIndex();
  const FIndexPtr& key = FKeyIndex::keyIndex();
  FIndexPtr path = FPathIndex::make(FPath("a/b"));
  // The expected field holds the forward result as exactly -1 or 1. The loop also compares with
  // the reverse flag, which negates it: equal values under "b" and "a" give 1 forward and -1
  // reversed.
  struct Case {
    const char* label;
    const FIndexPtr* index;
    std::string key1;
    FNodePtr node1;
    std::string key2;
    FNodePtr node2;
    int expected;
  } cases[] = {
      {"value: equal values by key", &value, "b", leaf(1), "a", leaf(1), 1},
      {"value: by value first", &value, "b", leaf(1), "a", leaf(2), -1},
      {"value: boolean before number", &value, "z", leaf(true), "a", leaf(0), -1},
      {"priority: equal priorities by key", &priority, "2", leaf("x", leaf(1)), "10", leaf("y", leaf(1)), -1},
      {"priority: none first", &priority, "z", leaf(1), "a", leaf(1, leaf(0)), -1},
      {"priority: number before string", &priority, "z", leaf(1, leaf(9)), "a", leaf(1, leaf("0")), -1},
      {"key: nodes ignored", &key, "a", leaf(9), "b", leaf(1), -1},
      {"path: present after missing", &path, "a", json(R"({"a":{"b":1}})"), "b", json(R"({"x":1})"), 1},
      {"path: both missing by key", &path, "b", leaf(1), "a", json(R"({"x":1})"), 1},
      {"path: equal values by key", &path, "a", json(R"({"a":{"b":"s"}})"), "b", json(R"({"a":{"b":"s"}})"),
       -1},
      {"path: by value", &path, "a", json(R"({"a":{"b":"t"}})"), "b", json(R"({"a":{"b":"s"}})"), 1},
  };
  for (const Case& c : cases) {
    const FIndex& index = **c.index;
    EXPECT_EQ(index.compareKey(c.key1, *c.node1, c.key2, *c.node2), c.expected) << c.label;
    EXPECT_EQ(index.compareKey(c.key1, *c.node1, c.key2, *c.node2, true), -c.expected) << c.label;
    EXPECT_EQ(index.compareNamedNode(FNamedNode(c.key1, c.node1), FNamedNode(c.key2, c.node2)), c.expected)
        << c.label;
  }
}

TEST(FIndexTest, QueryDefinitionsRoundTrip) {
  // The three fixed definitions answer shared instances and can be compared by pointer. A path
  // index is compared by isEqual and hash instead, and extra slashes around its path make no
  // difference.
  EXPECT_EQ(FIndex::indexFromQueryDefinition(".key").get(), FKeyIndex::keyIndex().get());
  EXPECT_EQ(FIndex::indexFromQueryDefinition(".value").get(), FValueIndex::valueIndex().get());
  EXPECT_EQ(FIndex::indexFromQueryDefinition(".priority").get(), FPriorityIndex::priorityIndex().get());
  FIndexPtr path = FIndex::indexFromQueryDefinition("a/b");
  EXPECT_EQ(path->queryDefinition(), "a/b");
  EXPECT_EQ(path->description(), "FPathIndex(/a/b)");
  EXPECT_TRUE(path->isEqual(*FPathIndex::make(FPath("/a/b/"))));
  EXPECT_EQ(path->hash(), FPathIndex::make(FPath("a/b"))->hash());
  EXPECT_FALSE(path->isEqual(*FPathIndex::make(FPath("a"))));
  for (const FIndexPtr& index :
       {FKeyIndex::keyIndex(), FValueIndex::valueIndex(), FPriorityIndex::priorityIndex(), path}) {
    EXPECT_TRUE(FIndex::indexFromQueryDefinition(index->queryDefinition())->isEqual(*index));
  }
  EXPECT_EQ(FPriorityIndex::priorityIndex()->hash(), 3155577u);
  EXPECT_EQ(FKeyIndex::keyIndex()->description(), "FKeyIndex");
  // Text with nothing but slashes leaves no path to index, and .priority cannot begin a longer
  // path; both are refused with the same kind of message, of which only the prefix is compared.
  for (const char* bad : {"", "/", "//", ".priority/x"}) {
    try {
      FIndex::indexFromQueryDefinition(bad);
      FAIL() << "expected an exception for " << bad;
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), "NSInvalidArgumentException");
      EXPECT_EQ(e.reason().rfind("Invalid path for PathIndex: ", 0), 0u) << e.reason();
    }
  }
}

TEST(FIndexTest, PostsAndDefinitions) {
  const FIndex& key = *FKeyIndex::keyIndex();
  const FIndex& priority = *FPriorityIndex::priorityIndex();
  const FIndex& value = *FValueIndex::valueIndex();
  FIndexPtr path = FPathIndex::make(FPath("a"));
  // The key index's post is named by the value and ignores the name.
  FNamedNode post = key.makePost(leaf("k"), "ignored");
  EXPECT_EQ(post.name, "k");
  EXPECT_EQ(post.node.get(), empty().get());
  EXPECT_EQ(key.maxPost().name, FUtilities::maxName());
  EXPECT_TRUE(value.maxPost().isEqual(FNamedNode::max()));
  EXPECT_TRUE(value.minPost().isEqual(FNamedNode::min()));
  // Every child sorts inside the extreme posts of every index.
  FNamedNode child("k", json(R"({"a":"zzz"})"));
  // The extreme posts bracket the child strictly, so a range from minPost to maxPost does not
  // leave it out under any of these four indexes.
  for (const FIndex* index : {&key, &priority, &value, path.get()}) {
    EXPECT_EQ(index->compareNamedNode(index->minPost(), child), -1) << index->description();
    EXPECT_EQ(index->compareNamedNode(child, index->maxPost()), -1) << index->description();
  }
  FNamedNode priorityPost = priority.makePost(leaf(5), "n");
  // The value of a priority post is only a placeholder; its priority is what gets compared.
  EXPECT_EQ(priorityPost.node->val(), Value("[PRIORITY-POST]"));
  EXPECT_TRUE(priorityPost.node->getPriority()->isEqual(*leaf(5)));
  // A path post wraps the value so that it sits where the index looks: 5 under path a becomes
  // {"a":5}.
  EXPECT_EQ(path->makePost(leaf(5), "n").node->val(), parseJson(R"({"a":5})").value());
  // The key and value indexes are defined on the nodes tried here, even on an empty one; the
  // priority index needs a priority and the path index a child at its path.
  EXPECT_TRUE(key.isDefinedOn(*leaf(1)));
  EXPECT_TRUE(value.isDefinedOn(*empty()));
  EXPECT_FALSE(priority.isDefinedOn(*leaf(1)));
  EXPECT_TRUE(priority.isDefinedOn(*leaf(1, leaf(1))));
  EXPECT_TRUE(path->isDefinedOn(*json(R"({"a":1})")));
  EXPECT_FALSE(path->isDefinedOn(*json(R"({"b":1})")));
  // A change counts only if it touches what the index reads, so losing "b" leaves an index on "a"
  // unaffected, and the key index sees no change between two values.
  EXPECT_FALSE(key.indexedValueChangedBetween(*leaf(1), *leaf(2)));
  EXPECT_TRUE(value.indexedValueChangedBetween(*leaf(1), *leaf(2)));
  EXPECT_FALSE(priority.indexedValueChangedBetween(*leaf(1), *leaf(2)));
  EXPECT_TRUE(path->indexedValueChangedBetween(*json(R"({"a":1})"), *json(R"({"a":2})")));
  EXPECT_FALSE(path->indexedValueChangedBetween(*json(R"({"a":1,"b":1})"), *json(R"({"a":1})")));
}

TEST(FNamedNodeTest, EqualityHashAndDescription) {
  FNamedNode a("x", leaf(1));
  // An integer 1 and a double 1.0 make equal nodes, so their hashes have to agree as well.
  FNamedNode b("x", leaf(1.0));
  EXPECT_TRUE(a.isEqual(b));
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_FALSE(a.isEqual(FNamedNode("y", leaf(1))));
  EXPECT_FALSE(a.isEqual(FNamedNode("x", leaf(2))));
  EXPECT_EQ(a.description(), "NamedNode[x] 1");
  EXPECT_EQ(&FNamedNode::min(), &FNamedNode::min());
  EXPECT_EQ(FNamedNode::max().node.get(), FMaxNode::maxNode().get());
}

TEST(FIndexedNodeTest, KeyIndexNeverBuildsASet) {
  auto indexed = FIndexedNode::indexedNodeWithNode(json(R"({"b":1,"a":2,"10":3})"), FKeyIndex::keyIndex());
  EXPECT_EQ(orderOf(*indexed), "10 a b ");
  // indexed() answers the address of a shared marker when key order serves and no set was built.
  EXPECT_EQ(indexed->indexed(), &FIndexedNode::fallbackIndex());
  FNamedNodeEnumerator e = indexed->childEnumerator();
  EXPECT_EQ(e.nextObject()->name, "10");
}

// The set pointer has three states: null before it is settled, the fallback marker while no child
// is defined on the index, and otherwise a built set. The checks follow a chain of updates through
// all three.
TEST(FIndexedNodeTest, FallbackUntilAChildIsDefinedOnTheIndex) {
  auto indexed = FIndexedNode::indexedNodeWithNode(json(R"({"b":1,"a":2})"));
  EXPECT_EQ(orderOf(*indexed), "a b ");
  EXPECT_EQ(indexed->indexed(), &FIndexedNode::fallbackIndex());
  // A child without a priority keeps the fallback.
  auto same = indexed->updateChild("c", leaf(0));
  EXPECT_EQ(same->indexed(), &FIndexedNode::fallbackIndex());
  // A child with a priority drops it; the next read builds the set.
  auto withPriority = same->updateChild("0", leaf(0, leaf(1)));
  EXPECT_EQ(withPriority->indexed(), nullptr);
  EXPECT_EQ(orderOf(*withPriority), "a b c 0 ");
  EXPECT_NE(withPriority->indexed(), nullptr);
  EXPECT_NE(withPriority->indexed(), &FIndexedNode::fallbackIndex());
}

TEST(FIndexedNodeTest, BuiltSetsAreCarriedThroughUpdates) {
  FIndexPtr byTime = FPathIndex::make(FPath("TimeStamp"));
  auto indexed = FIndexedNode::indexedNodeWithNode(
      json(R"({"a":{"TimeStamp":30},"b":{"TimeStamp":10},"c":{"TimeStamp":20},"d":{"x":1}})"), byTime);
  // d has no TimeStamp and so sorts before the others, which follow by 10, 20 and 30. Reading the
  // order builds the set that the update below carries on.
  EXPECT_EQ(orderOf(*indexed), "d b c a ");
  EXPECT_EQ(orderOf(*indexed, true), "a c b d ");
  EXPECT_EQ(indexed->firstChild()->name, "d");
  EXPECT_EQ(indexed->lastChild()->name, "a");
  auto moved = indexed->updateChild("b", json(R"({"TimeStamp":40})"));
  // The set is there right after the update, without a read. The count stays 4, which shows that
  // the old post of b at 10 was taken out when the one at 40 went in.
  ASSERT_NE(moved->indexed(), nullptr);
  EXPECT_EQ(moved->indexed()->count(), 4);
  EXPECT_EQ(orderOf(*moved), "d c a b ");
  auto removed = moved->updateChild("b", empty());
  EXPECT_EQ(removed->indexed()->count(), 3);
  EXPECT_EQ(removed->lastChild()->name, "a");
  EXPECT_EQ(orderOf(*removed), "d c a ");
  EXPECT_EQ(orderOf(*indexed), "d b c a "); // the original is unchanged
  // Predecessors in index order.
  EXPECT_EQ(removed->predecessorForChildKey("a", removed->node()->getImmediateChild("a"), *byTime),
            std::optional<std::string>("c"));
  // A separate but equal index is accepted, so the check is on equality rather than identity. d is
  // first in order and has no predecessor.
  EXPECT_EQ(removed->predecessorForChildKey("d", removed->node()->getImmediateChild("d"),
                                            *FPathIndex::make(FPath("TimeStamp"))),
            std::nullopt);
  // The node is indexed by TimeStamp only; asking in terms of the key index throws instead of
  // answering from the wrong order.
  try {
    removed->predecessorForChildKey("a", removed->node()->getImmediateChild("a"), *FKeyIndex::keyIndex());
    FAIL() << "expected an exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "NSInvalidArgumentException");
    EXPECT_EQ(e.reason(), "Index not available in IndexedNode!");
  }
  // The priority moves nothing and keeps the set.
  auto prioritised = removed->updatePriority(leaf(1));
  EXPECT_EQ(orderOf(*prioritised), "d c a ");
  EXPECT_TRUE(prioritised->node()->getPriority()->isEqual(*leaf(1)));
  std::string walked;
  FNamedNodeEnumerator e = prioritised->childEnumerator();
  while (auto post = e.nextObject()) walked += post->name;
  EXPECT_EQ(walked, "dca");
}

// A set carried forward outlives the indexed node and the data it was built from: its posts still
// read their children after both are dropped.
TEST(FIndexedNodeTest, CarriedSetOutlivesTheNodeItWasBuiltFrom) {
  FIndexPtr byTime = FPathIndex::make(FPath("TimeStamp"));
  FIndexedNode::Ptr updated;
  {
    auto indexed = FIndexedNode::indexedNodeWithNode(
        json(R"({"a":{"TimeStamp":30},"b":{"TimeStamp":10},"c":{"TimeStamp":20}})"), byTime);
    // Without this the set might not exist yet, and the update would have nothing built from the
    // first node to carry forward.
    indexed->ensureIndexed();
    updated = indexed->updateChild("b", json(R"({"TimeStamp":40})"));
  }
  EXPECT_EQ(orderOf(*updated), "c a b ");
  std::string values;
  updated->enumerateChildrenReverse(false, [&](const std::string&, const FNodePtr& child, bool*) {
    values += writeJson(child->valForExport(false)).value();
  });
  EXPECT_EQ(values, R"({"TimeStamp":20}{"TimeStamp":30}{"TimeStamp":40})");
  EXPECT_EQ(updated->firstChild()->node->getImmediateChild("TimeStamp")->val().asInt64(), 20);
}

// Forty children k0..k39, ordered by "n" in the reverse of their keys, each with a text "t" of
// `longText` and its number: large enough that memory freed under a post is soon taken again.
std::string fortyChildren(const std::string& longText) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) text += ",";
    // n falls from 100 for k0 to 61 for k39, so in index order k39 comes first.
    text += R"("k)" + std::to_string(i) + R"(":{"n":)" + std::to_string(100 - i) + R"(,"t":")" + longText +
            std::to_string(i) + R"("})";
  }
  text += "}";
  return text;
}

// Posts taken out of a built set own their children: they stay readable after the indexed node,
// its set and its data are dropped, and the set's own posts are copied into holds, not borrows.
TEST(FIndexedNodeTest, PostsTakenOutOfASetOutliveIt) {
  // Text this long lives in its own heap block rather than inside the string object, so reading it
  // after a release can show.
  const std::string longText(200, 'x');
  std::optional<FNamedNode> first;
  std::optional<FNamedNode> last;
  std::vector<FNamedNode> walked;
  {
    auto indexed =
        FIndexedNode::indexedNodeWithNode(json(fortyChildren(longText)), FPathIndex::make(FPath("n")));
    first = indexed->firstChild();
    last = indexed->lastChild();
    FNamedNodeEnumerator e = indexed->childEnumerator();
    while (auto post = e.nextObject()) walked.push_back(*post);
  }
  // Memory of the same sizes taken again, so a post left pointing at a freed node reads garbage.
  std::vector<std::string> reuse(200, std::string(longText.size() + 2, '?'));
  ASSERT_TRUE(first && last);
  EXPECT_FALSE(first->node.isBorrowed());
  EXPECT_EQ(first->name, "k39");
  EXPECT_EQ(first->node->getImmediateChild("t")->val().asString(), longText + "39");
  EXPECT_EQ(last->name, "k0");
  EXPECT_EQ(last->node->getImmediateChild("t")->val().asString(), longText + "0");
  ASSERT_EQ(walked.size(), 40u);
  for (size_t i = 0; i < walked.size(); ++i) {
    SCOPED_TRACE(walked[i].name);
    EXPECT_FALSE(walked[i].node.isBorrowed());
    EXPECT_EQ(walked[i].node->getImmediateChild("t")->val().asString(), longText + std::to_string(39 - i));
  }
}

// An enumerator outlives the indexed node it came from and the data it was built from: it holds
// the children it hands out, whether they were built on the heap or in a tree's arena, and whether
// the children are read from a built set, from one carried through an update, or in key order.
TEST(FIndexedNodeTest, EnumeratorOutlivesItsIndexedNode) {
  const std::string longText(200, 'x');
  const std::string text = fortyChildren(longText);
  struct Case {
    const char* name;
    bool inArena;
    FIndexPtr index;
    bool update; // the enumerator comes from an indexed node made by updateChild
    bool byKey;  // the children are read in key order (no set is built)
  };
  const Case cases[] = {
      {"built set, heap", false, FPathIndex::make(FPath("n")), false, false},
      {"built set, arena", true, FPathIndex::make(FPath("n")), false, false},
      {"carried set, heap", false, FPathIndex::make(FPath("n")), true, false},
      {"carried set, arena", true, FPathIndex::make(FPath("n")), true, false},
      {"key order, heap", false, FKeyIndex::keyIndex(), false, true},
      {"key order, arena", true, FKeyIndex::keyIndex(), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the block so that it outlives the node and the indexed node inside.
    FNamedNodeEnumerator e;
    {
      // The two ways of parsing place the children differently, in a tree's arena or on the heap,
      // so dropping the data releases memory in different ways.
      FNodePtr node = c.inArena ? FSnapshotUtilities::nodeFromJson(text) : json(text);
      auto indexed = FIndexedNode::indexedNodeWithNode(node, c.index);
      // Builds the set before the update, so that the carried cases do carry one. The replacement
      // for k5 keeps n at 100 - 5 = 95.
      indexed->ensureIndexed();
      // The update replaces a child with an equal one, so the order stays as it was.
      if (c.update) indexed = indexed->updateChild("k5", json(R"({"n":95,"t":")" + longText + R"(5"})"));
      e = indexed->childEnumerator();
    }
    // Memory of the same sizes taken again, so a post read from a freed node reads garbage.
    std::vector<std::string> reuse(200, std::string(longText.size() + 2, '?'));
    std::vector<std::string> names;
    std::vector<std::string> texts;
    while (auto post = e.nextObject()) {
      names.push_back(post->name);
      texts.push_back(post->node->getImmediateChild("t")->val().asString());
    }
    // Index order: "n" falls as the key's number rises. Key order: the keys as FUtilities orders them.
    std::vector<int> numbers;
    // With the index on n the walk runs from 39 down to 0. For key order the numbers are first
    // listed upward and then sorted by the comparison of the keys themselves.
    for (int i = 0; i < 40; ++i) numbers.push_back(c.byKey ? i : 39 - i);
    if (c.byKey) {
      std::sort(numbers.begin(), numbers.end(), [](int a, int b) {
        return FUtilities::compareKey("k" + std::to_string(a), "k" + std::to_string(b)) < 0;
      });
    }
    std::vector<std::string> expectedNames;
    std::vector<std::string> expectedTexts;
    for (int number : numbers) {
      expectedNames.push_back("k" + std::to_string(number));
      expectedTexts.push_back(longText + std::to_string(number));
    }
    EXPECT_EQ(names, expectedNames);
    EXPECT_EQ(texts, expectedTexts);
  }
}

TEST(FIndexedNodeTest, LeavesHaveNoChildren) {
  auto indexed = FIndexedNode::indexedNodeWithNode(leaf(1), FValueIndex::valueIndex());
  // A leaf yields empty optionals rather than an error, and still knows which index it was made
  // with.
  EXPECT_FALSE(indexed->firstChild());
  EXPECT_FALSE(indexed->lastChild());
  EXPECT_EQ(orderOf(*indexed), "");
  EXPECT_TRUE(indexed->hasIndex(*FValueIndex::valueIndex()));
  EXPECT_FALSE(indexed->hasIndex(*FKeyIndex::keyIndex()));
}

TEST(FIndexedNodeTest, ChildAfterPost) {
  // The order by value is b (1), c (2), d (2), a (3). A post need not be a child: it is placed by
  // value and then key, so "bb" with 2 falls just before c, and going backwards from there gives
  // b.
  auto indexed =
      FIndexedNode::indexedNodeWithNode(json(R"({"a":3,"b":1,"c":2,"d":2})"), FValueIndex::valueIndex());
  auto after = [&](const char* key, Value value, bool reverse) {
    std::optional<FNamedNode> next =
        indexed->childAfterPost(FNamedNode(key, leaf(std::move(value))), reverse);
    return next ? next->name : std::string("-");
  };
  EXPECT_EQ(after("b", 1, false), "c");
  EXPECT_EQ(after("c", 2, false), "d");
  EXPECT_EQ(after("a", 3, false), "-");
  EXPECT_EQ(after("a", 3, true), "d");
  EXPECT_EQ(after("b", 1, true), "-");
  EXPECT_EQ(after("e", 2, false), "a"); // not a child: after "d" (2), before "a" (3)
  EXPECT_EQ(after("bb", 2, true), "b");
  EXPECT_EQ(after("z", 0, false), "b");
}

// The linear scan is the reference for childAfterPost, tried in both directions with posts that
// are children, fall between them or lie beyond them.
TEST(FIndexedNodeTest, ChildAfterPostAgreesWithAScanUnderEveryIndex) {
  // Tree-form (60 children) and array-form (9) data with ties, mixed types and nested values.
  auto make = [](int count) {
    Dictionary children;
    for (int i = 0; i < count; ++i) {
      Value value;
      switch (i % 4) {
      case 0:
        value = Value(Dictionary{{"v", Value(i % 7)}, {".priority", Value(i % 5)}});
        break;
      case 1:
        value = Value(Dictionary{{"v", Value("s" + std::to_string(i % 3))}});
        break;
      case 2:
        value = Value(i % 6);
        break;
      default:
        value = Value(i % 2 == 0);
      }
      // 101 is prime, so i * 37 % 101 gives distinct keys for up to 101 children, in scrambled
      // order: 0, 37, 74, 10 and so on. A repeated key would overwrite a child and lower the
      // count.
      children.set("k" + std::to_string(i * 37 % 101), std::move(value));
    }
    return FSnapshotUtilities::nodeFrom(Value(std::move(children)));
  };
  // No child has anything at the path absent, so the last index covers the case where none is
  // defined on it.
  const std::vector<FIndexPtr> indexes = {FValueIndex::valueIndex(), FPriorityIndex::priorityIndex(),
                                          FPathIndex::make(FPath("v")), FKeyIndex::keyIndex(),
                                          FPathIndex::make(FPath("absent"))};
  for (int count : {60, 9}) {
    FNodePtr node = make(count);
    std::vector<FNamedNode> posts;
    node->enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr& child, bool*) {
      posts.emplace_back(key, child);
      // Besides the child itself, each key gives a post with a value the child does not have and
      // one under a longer key, neither of which is a child.
      posts.emplace_back(key, leaf(3));
      posts.emplace_back(key + "x", child);
    });
    posts.emplace_back("zz", json(R"({"v":100})"));
    posts.emplace_back("0", leaf(-1));
    for (const FIndexPtr& index : indexes) {
      auto indexed = FIndexedNode::indexedNodeWithNode(node, index);
      for (const FNamedNode& post : posts) {
        for (bool reverse : {false, true}) {
          std::optional<FNamedNode> expected =
              FIndexedNode::childAfterPostByScan(*node, *index, post, reverse);
          std::optional<FNamedNode> actual = indexed->childAfterPost(post, reverse);
          ASSERT_EQ(actual.has_value(), expected.has_value())
              << index->queryDefinition() << " " << post.name << " " << reverse;
          if (expected) {
            EXPECT_EQ(actual->name, expected->name) << index->queryDefinition() << " " << post.name;
          }
        }
      }
    }
  }
}

TEST(FIndexedNodeTest, BuiltOrderIsTheIndexOrder) {
  // Built sets against a plain sort of the posts by the index's own comparison. Integer values with
  // ties (broken by key, integer keys first), children whose keys differ in number and order around
  // the indexed one, and then values of every type.
  auto make = [](int count, bool integersOnly) {
    Dictionary children;
    for (int i = 0; i < count; ++i) {
      // Seven distinct integers from -3000 to 3000 guarantee ties in the integer run, even with
      // nine children. In the mixed run every third value is a string instead.
      Value t =
          integersOnly || i % 3 ? Value(int64_t{1000} * (i % 7) - 3000) : Value("s" + std::to_string(i % 4));
      Dictionary child;
      // The optional keys before and after t shift its position within the child, so a build
      // cannot rely on finding it at one place.
      if (i % 2) child.set("a" + std::to_string(i % 5), Value(i));
      child.set("t", t);
      if (i % 4 == 1) child.set("z", Value(true));
      // Both moduli are prime and larger than the 60 children, so no key repeats within either
      // kind. Integer and k keys are mixed because ties are broken by key.
      std::string key = i % 5 == 0 ? std::to_string(i * 13 % 97) : "k" + std::to_string(i * 37 % 101);
      if (integersOnly) {
        children.set(key, Value(std::move(child)));
      } else {
        // In the mixed run some children are t itself: for i = 5 that is the integer 2000, which
        // has nothing at path t.
        children.set(key, i % 6 == 5 ? t : Value(std::move(child)));
      }
    }
    return FSnapshotUtilities::nodeFrom(Value(std::move(children)));
  };
  for (bool integersOnly : {true, false}) {
    for (int count : {9, 60}) {
      FNodePtr node = make(count, integersOnly);
      for (const FIndexPtr& index : {FPathIndex::make(FPath("t")), FValueIndex::valueIndex()}) {
        std::vector<FNamedNode> posts;
        node->enumerateChildrenUsingBlock(
            [&](const std::string& key, const FNodePtr& child, bool*) { posts.emplace_back(key, child); });
        // std::sort is not stable, but the index breaks ties by key, so distinct keys never
        // compare equal and the result is unique.
        std::sort(posts.begin(), posts.end(), [&](const FNamedNode& a, const FNamedNode& b) {
          return index->compareNamedNode(a, b) < 0;
        });
        std::string expected;
        for (const FNamedNode& post : posts) expected += post.name + " ";
        auto indexed = FIndexedNode::indexedNodeWithNode(node, index);
        EXPECT_EQ(orderOf(*indexed), expected)
            << index->queryDefinition() << " " << count << " " << integersOnly;
      }
    }
  }
}

TEST(FIndexedNodeTest, ManyIntegerValuesOrderAsTheIndexCompares) {
  // Enough children for the sort that goes a byte at a time: values spread over the whole 64-bit
  // range, over one byte, all equal, and negative with ties, each against a plain sort by the
  // index's own comparison.
  struct Case {
    const char* name;
    int64_t (*value)(int i);
  };
  const Case cases[] = {
      {"extremes",
       [](int i) -> int64_t {
         // The extremes and values on both sides of zero are where an order taken byte by byte
         // goes wrong if the sign is mishandled.
         const int64_t table[] = {INT64_MIN,           INT64_MAX,     -1,  0,  1, int64_t{1} << 40,
                                  -(int64_t{1} << 40), INT64_MIN + 1, 255, 256};
         // 7 and 10 share no factor, so ten successive i reach every entry, and 1500 children put
         // 150 on each value.
         return table[(i * 7) % 10];
       }},
      {"one byte", [](int i) -> int64_t { return 1000 + (i * 37) % 200; }},
      {"all equal", [](int) -> int64_t { return 42; }},
      {"negative timestamps",
       [](int i) -> int64_t { return -1715000000000 + int64_t{(i * 7919) % 500} * 1000; }},
  };
  for (const Case& c : cases) {
    Dictionary children;
    for (int i = 0; i < 1500; ++i) {
      // 31 shares no factor with 1500, so the task keys are distinct; with the 500 integer keys
      // there are 1500 children.
      std::string key = i % 3 ? "task" + std::to_string(i * 31 % 1500) : std::to_string(i);
      children.set(key, Value(Dictionary{{"TimeStamp", Value(c.value(i))}, {"n", Value(i)}}));
    }
    FNodePtr node = FSnapshotUtilities::nodeFrom(Value(std::move(children)));
    FIndexPtr index = FPathIndex::make(FPath("TimeStamp"));
    std::vector<FNamedNode> posts;
    node->enumerateChildrenUsingBlock(
        [&](const std::string& key, const FNodePtr& child, bool*) { posts.emplace_back(key, child); });
    std::sort(posts.begin(), posts.end(),
              [&](const FNamedNode& a, const FNamedNode& b) { return index->compareNamedNode(a, b) < 0; });
    std::string expected;
    for (const FNamedNode& post : posts) expected += post.name + " ";
    EXPECT_EQ(orderOf(*FIndexedNode::indexedNodeWithNode(node, index)), expected) << c.name;
  }
}

TEST(FIndexedNodeTest, ConcurrentFirstBuildsAgree) {
  Dictionary children;
  for (int i = 0; i < 200; ++i)
    children.set("k" + std::to_string(i), Value(Dictionary{{"v", Value(i % 17)}}));
  FNodePtr node = FSnapshotUtilities::nodeFrom(Value(children));
  for (int round = 0; round < 10; ++round) {
    // A new indexed node each round puts the first build back into play for all four threads.
    auto indexed = FIndexedNode::indexedNodeWithNode(node, FPathIndex::make(FPath("v")));
    // Sized before the threads start: each writes its own slot, so they share no string and the
    // vector does not reallocate. The results are read after every thread has been joined.
    std::vector<std::string> orders(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { orders[t] = orderOf(*indexed); });
    for (auto& thread : threads) thread.join();
    for (const std::string& order : orders) EXPECT_EQ(order, orders[0]);
  }
}

} // namespace f_index_test
} // namespace vod
