/*
 * Exercises leaf, children, empty and max nodes through their hashes, exported JSON, ordering,
 * equality, child differences, updates, enumerations and pointer holds. Small helpers build nodes
 * from bare values or JSON text, and most tests run a table of cases against literal answers, with
 * a label or the input to name the one that fails. Behaviour that depends on the number of
 * children is tried on both sides of the small form's limit of 25. Nodes are never changed in
 * place here: an update answers a node, so one base node can serve many cases. Address comparisons
 * with get() are deliberate wherever sharing, not just equal content, is required.
 */
#include "database/model/FChildrenNode.h"
#include "database/model/FLeafNode.h"
#include "database/model/FPath.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/model/FStringUtilities.h"
#include "database/model/FUtilities.h"
#include "platform/text/Error.h"
#include "platform/text/Json.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace vod {
namespace f_node_test {

// A null priority gives a leaf without one. The value can be anything Value holds, including a
// dictionary such as {".sv": "timestamp"}, which stays one leaf instead of being taken apart into
// children.
FNodePtr leaf(Value v, FNodePtr priority = nullptr) {
  return FLeafNode::make(std::move(v), std::move(priority));
}
// Fragments are allowed so that a table can write a lone value such as 5, "x" or null, not just an
// object. The text goes through a Value first; nodeFromJson, used elsewhere in these tests, is the
// way that builds from the text directly.
FNodePtr json(std::string_view text) {
  return FSnapshotUtilities::nodeFrom(parseJson(text, {.allowFragments = true}).value());
}
const FNodePtr& empty() {
  return FEmptyNode::emptyNode();
}
// Sorted keys make the text independent of the order in which the dictionary holds its entries, so
// it can be compared with a literal. ".priority" therefore comes before digits and letters in the
// expected texts.
std::string exported(const FNodePtr& node, bool exportFormat) {
  return writeJson(node->valForExport(exportFormat), {.sortedKeys = true}).value();
}

TEST(FNodeHashTest, FixturesMatchTheHashTexts) {
  // An integer and a double of the same value must give one hash, because a number is hashed by
  // the bits of its double: both 1 and 1.0 are written as 3ff0000000000000.
  EXPECT_EQ(leaf(1)->dataHash(), "YPVfR2bXt/lcDjiQZ8pOkAd3qkQ=");
  EXPECT_EQ(leaf(1.0)->dataHash(), "YPVfR2bXt/lcDjiQZ8pOkAd3qkQ=");
  EXPECT_EQ(leaf("x")->dataHash(), "OJSeRnP1mf0vTrhq7izmWGPiNx4=");
  EXPECT_EQ(json(R"({"a":1,"b":"x"})")->dataHash(), "jRI9dwRS9sb4SWm8uuoN7+xBk4g=");
  // The empty node answers an empty text, not the SHA-1 of an empty text, so a hash of length zero
  // means that there is no data.
  EXPECT_EQ(empty()->dataHash(), "");
  // Asking again answers the cached text.
  FNodePtr node = json(R"({"a":1,"b":"x"})");
  EXPECT_EQ(node->dataHash(), node->dataHash());
}

TEST(FNodeHashTest, KnownHashesOfEveryKindOfNode) {
  // Each expected text is the base64 SHA-1 of a hash text written out by hand from the format
  // (for instance "priority:number:3ff8000000000000:string:x"), computed outside this code.
  Dictionary thirty;
  // The padding gives k00 to k29, so that text order is also number order. Thirty children are
  // enough to leave the small form.
  for (int i = 0; i < 30; ++i) thirty.set((i < 10 ? "k0" : "k") + std::to_string(i), Value(i));
  // The hashes are fixed texts, so a change to the hash format shows up even if the code stays
  // consistent with itself. The integer 9007199254740993 has no exact double and rounds to
  // 9007199254740992, which is the value its hash is made from.
  struct Case {
    const char* label;
    FNodePtr node;
    const char* hash;
  } cases[] = {
      {"true", leaf(true), "E5z61QM0lN/U2WsOnusszCTkR8M="},
      {"false", leaf(false), "aSSNoqcS4oQwJ2xxH20rvpp3zP0="},
      {"-2.5", leaf(-2.5), "eBj7htp2uFU6m+ykmQDcicyETbY="},
      {"2^53 + 1 (as the double 2^53)", leaf(Value(int64_t{9007199254740993})),
       "m4qsp/5BbIWTdjthNlnOX+WCTB0="},
      {"-0.0", leaf(-0.0), "m/gA365Q5OBo06Bg8wdybAAiMSQ="},
      {"empty string", leaf(""), "Ki0Xy0V6morg0TO3Sxi/jwugYDQ="},
      {"unicode string", leaf("héllo 日本 😀"), "mCA+QI4SO0EPoNnF9WO6LXp2RDM="},
      {"number priority", leaf("x", leaf(1.5)), "uACkusfhFFgblVrK0KpY9Z6GmY4="},
      {"string priority", leaf(true, leaf("p")), "aXbuDzH1wxTMyJ+tAfCwhYftzws="},
      {"placeholder", leaf(Value(Dictionary{{".sv", Value("timestamp")}})), "Fs3XInFlkvM439TVwvhsC3Fk43U="},
      {"nested, integer and unicode keys", json(R"({"é":{"b":true},"日本":1,"10":"x","9":false})"),
       "enazOrHSfD0gArD6Z1WkVhO4wfg="},
      {"node priority", json(R"({".priority":2,"a":"x"})"), "P+iijeY05YCex0NGji7xyRjM2FQ="},
      {"thirty children (the large form)", FSnapshotUtilities::nodeFrom(Value(thirty)),
       "yLk6J1Uv5rb+i56w/8l5CCG3guA="},
      {"built from JSON text, a long string in the arena",
       FSnapshotUtilities::nodeFromJson(R"({"n":-7,"a":"a string longer than fifteen bytes, ünïcode"})"),
       "JjZyBYevClTvn8mMxk2oM5fDEuw="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.node->dataHash(), c.hash) << c.label;
    EXPECT_EQ(c.node->dataHash(), c.hash) << c.label << " (cached)";
    // Starting from a text that isn't empty shows that appendDataHash adds to its output and
    // doesn't replace it. Callers can then build a longer text in one string.
    std::string appended = "prefix";
    c.node->appendDataHash(appended);
    EXPECT_EQ(appended, std::string("prefix") + c.hash) << c.label;
  }
}

// The two versions differ in how strings are written. Version 0 puts the raw characters after
// "string:", while version 1 quotes them and escapes quotes and backslashes, so a"b\c becomes
// "a\"b\\c". A priority's text comes before the value's and follows the same version. Numbers are
// the sixteen hex digits of the double: -2.5 is -1.25 * 2, giving c004000000000000.
TEST(FNodeHashTest, HashTextsOfLeaves) {
  struct Case {
    FNodePtr leaf;
    int version;
    std::string text;
  } cases[] = {
      {leaf("x"), 0, "string:x"},
      {leaf(1, leaf("p")), 0, "priority:string:p:number:3ff0000000000000"},
      {leaf(true), 0, "boolean:true"},
      {leaf(false), 1, "boolean:false"},
      {leaf(-2.5), 0, "number:c004000000000000"},
      {leaf("a\"b\\c"), 0, "string:a\"b\\c"},
      {leaf("a\"b\\c"), 1, "string:\"a\\\"b\\\\c\""},
      {leaf("x", leaf("p")), 1, "priority:string:\"p\":string:\"x\""},
      {leaf(Value(Dictionary{{".sv", Value("timestamp")}})), 0, "object:{\".sv\":\"timestamp\"}"},
  };
  for (const Case& c : cases) {
    std::string text;
    FSnapshotUtilities::appendHashRepresentationForLeafNode(*c.leaf->asLeafNode(), text, c.version);
    EXPECT_EQ(text, c.text);
  }
}

TEST(FNodeHashTest, PlaceholdersHashDeterministicallyAndArraysInLeavesRaise) {
  FNodePtr a = leaf(Value(Dictionary{{".sv", Value("timestamp")}}));
  FNodePtr b = leaf(Value(Dictionary{{".sv", Value("timestamp")}}));
  // A SHA-1 is 20 bytes, and base64 turns each started group of three bytes into four characters:
  // seven groups make 28. The length check shows that a real hash was made without fixing its
  // text.
  EXPECT_EQ(a->dataHash().size(), 28u);
  EXPECT_EQ(a->dataHash(), b->dataHash());
  // A placeholder can also stand as a priority, where its text becomes part of the hash of the
  // leaf that carries it.
  FNodePtr withPlaceholderPriority = leaf(1, a);
  EXPECT_EQ(withPlaceholderPriority->dataHash().size(), 28u);
  FNodePtr tree = FSnapshotUtilities::nodeFrom(
      Value(Dictionary{{"t", Value(Dictionary{{".sv", Value("timestamp")}})}, {"n", Value(1)}}));
  EXPECT_EQ(tree->dataHash().size(), 28u);
  EXPECT_GT(FSnapshotUtilities::estimateSerializedNodeSize(*tree), 0u);
  try {
    // Without an exception the next line fails the test and leaves it, so the checks in the
    // handler can't be skipped unnoticed.
    leaf(Value(Array{Value(1)}))->dataHash();
    FAIL() << "expected an exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "NSInvalidArgumentException");
    // rfind with position 0 can match just at the start, so this tests the prefix and leaves the
    // rest of the reason, which follows the value, open.
    EXPECT_EQ(e.reason().rfind("Unknown value for hashing: ", 0), 0u);
  }
}

TEST(FNodeHashTest, ChildOrderOfTheHashText) {
  // Rebuilds the hash from the children's own hashes, written as ":key:hash" in the order given.
  // The result equals the node's hash only if the node visited its children in that same order,
  // which is how the order becomes visible from outside.
  auto childText = [](const FNodePtr& node, std::vector<std::string> keys) {
    std::string text;
    for (const std::string& key : keys) text += ":" + key + ":" + node->getImmediateChild(key)->dataHash();
    return FStringUtilities::base64EncodedSha1(text);
  };
  // Every child has a priority: key order, although priority order would put b first.
  FNodePtr allWith = json(R"({"a":{".value":1,".priority":2},"b":{".value":2,".priority":1}})");
  EXPECT_EQ(allWith->dataHash(), childText(allWith, {"a", "b"}));
  // One child without a priority: priority order (no priority first, then by priority, ties by key).
  FNodePtr mixed = json(R"({"a":{".value":1,".priority":2},"b":{".value":2,".priority":1},"c":3})");
  EXPECT_EQ(mixed->dataHash(), childText(mixed, {"c", "b", "a"}));
  // No priorities at all: key order (integer keys by value).
  FNodePtr none = json(R"({"10":1,"9":2,"x":3})");
  EXPECT_EQ(none->dataHash(), childText(none, {"9", "10", "x"}));
  // A node's own priority comes first, and two colons meet at the first child.
  FNodePtr withPriority = json(R"({".priority":"p","a":1})");
  // The priority part ends with a colon and each child part begins with one, which gives "p::a:".
  // Dropping either colon would change the hash of every node that has both a priority and
  // children.
  EXPECT_EQ(withPriority->dataHash(),
            FStringUtilities::base64EncodedSha1("priority:string:p::a:" + leaf(1)->dataHash()));
}

TEST(FNodeHashTest, ChildOrderOfTheHashTextOfManyChildren) {
  // Past the small form (more than 25 children), the same three orders.
  auto childText = [](const FNodePtr& node, const std::vector<std::string>& keys) {
    std::string text;
    for (const std::string& key : keys) text += ":" + key + ":" + node->getImmediateChild(key)->dataHash();
    return FStringUtilities::base64EncodedSha1(text);
  };
  // One value for each rule. AllButFirst leaves out a single priority, the least that switches the
  // hash from key order to priority order.
  enum class Priorities { None, All, AllButFirst };
  for (Priorities priorities : {Priorities::None, Priorities::All, Priorities::AllButFirst}) {
    Dictionary children;
    std::vector<std::string> keyOrder, priorityOrder;
    for (int i = 0; i < 40; ++i) {
      // The first ten keys are 0, 7, 14 up to 63, which sort by value: 7 comes before 14, though
      // as text "14" is less than "7". The others have three digits after the k, so their text
      // order is the order of i.
      std::string key =
          i < 10 ? std::to_string(i * 7) : "k" + std::to_string(100 + i); // "0".."63", then "k110".."k139"
      keyOrder.push_back(key);
      bool withPriority = priorities == Priorities::All || (priorities == Priorities::AllButFirst && i > 0);
      // The priority 39 - i falls as i rises, so priority order runs against key order: i = 39 has
      // priority 0 and i = 1 has 38. With the orders opposed, a hash taken in the wrong one can't
      // match.
      children.set(key, withPriority ? Value(Dictionary{{".value", Value(i)}, {".priority", Value(39 - i)}})
                                     : Value(i));
    }
    // Integer keys by value come first in key order; they were made in ascending order already.
    std::stable_sort(keyOrder.begin(), keyOrder.begin() + 10,
                     [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
    // Mixed: the one child without a priority, then descending i (ascending priority).
    priorityOrder.push_back(keyOrder[0]);
    for (int i = 39; i > 0; --i) priorityOrder.push_back(keyOrder[static_cast<size_t>(i)]);
    FNodePtr node = FSnapshotUtilities::nodeFrom(Value(std::move(children)));
    EXPECT_EQ(node->dataHash(),
              childText(node, priorities == Priorities::AllButFirst ? priorityOrder : keyOrder))
        << static_cast<int>(priorities);
  }
}

TEST(FNodeHashTest, ConcurrentFirstHashesAgree) {
  // A fresh tree per round, hashed from eight threads at once (run under the thread sanitizer).
  for (int round = 0; round < 20; ++round) {
    // The tree has to be new in each round, since a node keeps its hash once it is computed.
    // Threads that met an already hashed tree would only read it and would not race to fill it in.
    Dictionary tasks;
    for (int i = 0; i < 50; ++i) {
      tasks.set(
          "task" + std::to_string(i),
          Value(Dictionary{{"Title", Value("t" + std::to_string(i + round))}, {"Status", Value(i % 2)}}));
    }
    FNodePtr tree = FSnapshotUtilities::nodeFrom(Value(tasks));
    std::vector<std::string> hashes(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        // The vector has its eight slots before the threads start and each thread writes its own,
        // so the results need no lock. They are read only after the joins.
        hashes[t] = tree->dataHash();
        // Asks a child directly while other threads may be reaching the same child through the
        // root, so the first computation of one node can come from two directions at once.
        tree->getImmediateChild("task7")->dataHash();
      });
    }
    for (auto& thread : threads) thread.join();
    for (const std::string& hash : hashes) EXPECT_EQ(hash, hashes[0]);
    EXPECT_EQ(hashes[0].size(), 28u);
  }
}

TEST(FNodeExportTest, ArraysAndDictionaries) {
  // Without the export format, a node whose keys are all plain non-negative integers can become an
  // array, with null for a gap: keys 1 and 2 give [null,"a","b"]. Keys 0 and 5 are too sparse and
  // stay a dictionary, as do "01" and "-1". With the export format it stays a dictionary and
  // priorities are kept, a leaf with a priority being wrapped in ".value"; without it priorities
  // are dropped at every depth.
  struct Case {
    std::string input;
    bool exportFormat;
    std::string output;
  } cases[] = {
      {R"({"0":"a","1":"b","2":"c"})", false, R"(["a","b","c"])"},
      {R"({"1":"a","2":"b"})", false, R"([null,"a","b"])"},
      {R"({"0":"a","5":"b"})", false, R"({"0":"a","5":"b"})"},
      {R"({"01":"a","1":"b"})", false, R"({"01":"a","1":"b"})"},
      {R"({"0":"a"})", false, R"(["a"])"},
      {R"({"0":"a","1":"b"})", true, R"({"0":"a","1":"b"})"},
      {R"({"0":"a","1":"b",".priority":3})", true, R"({".priority":3,"0":"a","1":"b"})"},
      {R"({"0":"a","1":"b",".priority":3})", false, R"(["a","b"])"},
      {R"({"a":1,".priority":1})", true, R"({".priority":1,"a":1})"},
      {R"({"a":1,".priority":1})", false, R"({"a":1})"},
      {R"({"a":{".value":"x",".priority":5}})", true, R"({"a":{".priority":5,".value":"x"}})"},
      {R"({"a":{".value":"x",".priority":5}})", false, R"({"a":"x"})"},
      {R"({"a":{"0":1,"1":2,".priority":"p"}})", false, R"({"a":[1,2]})"},
      {R"({"a":{"0":1,"1":2,".priority":"p"}})", true, R"({"a":{".priority":"p","0":1,"1":2}})"},
      {R"({"-1":"a","0":"b"})", false, R"({"-1":"a","0":"b"})"},
      {R"("x")", true, R"("x")"},
      {R"(null)", true, R"(null)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exported(json(c.input), c.exportFormat), c.output) << c.input << " export " << c.exportFormat;
  }
  EXPECT_EQ(exported(leaf("x", leaf(5)), true), R"({".priority":5,".value":"x"})");
  EXPECT_EQ(exported(leaf("x", leaf(5)), false), R"("x")");
}

// Kinds of node rank first: empty, then leaves, then children, then max. Among leaves the type
// decides before the value: placeholder, boolean, number, string, which is why true is less than
// -100 and "1" is greater than 100. A result of 0 doesn't mean equal content, since two children
// nodes or two placeholders compare as 0 whatever they hold. Use isEqual for that.
TEST(FNodeCompareTest, OrderOfNodes) {
  FNodePtr children = json(R"({"a":1})");
  FNodePtr otherChildren = json(R"({"b":2})");
  FNodePtr placeholder = leaf(Value(Dictionary{{".sv", Value("timestamp")}}));
  FNodePtr placeholder2 = leaf(Value(Dictionary{{".sv", Value("other")}}));
  const FNodePtr& max = FMaxNode::maxNode();
  // The unsigned case sets 2^64 - 1 against 2^63 - 1. Reading the first as a signed 64-bit number
  // would make it -1 and turn the answer round.
  struct Case {
    const char* label;
    FNodePtr a, b;
    int expected;
  } cases[] = {
      {"boolean < number", leaf(true), leaf(-100), -1},
      {"number 2 < 10", leaf(2), leaf(10), -1},
      {"number 2.5 > 2", leaf(2.5), leaf(2), 1},
      {"int and double equal", leaf(1), leaf(1.0), 0},
      {"big unsigned", leaf(Value(uint64_t{18446744073709551615u})),
       leaf(Value(int64_t{9223372036854775807})), 1},
      {"string 10 < 9", leaf("10"), leaf("9"), -1},
      {"string vs number", leaf("1"), leaf(100), 1},
      {"false < true", leaf(false), leaf(true), -1},
      {"placeholders equal", placeholder, placeholder2, 0},
      {"placeholder < boolean", placeholder, leaf(false), -1},
      {"leaf > empty", leaf(1), empty(), 1},
      {"leaf < children", leaf("zzz"), children, -1},
      {"leaf < max", leaf("zzz"), max, -1},
      {"empty == empty", empty(), empty(), 0},
      {"empty < leaf", empty(), leaf(false), -1},
      {"empty < max", empty(), max, -1},
      {"children > leaf", children, leaf(1), 1},
      {"children > empty", children, empty(), 1},
      {"children < max", children, max, -1},
      {"children == children", children, otherChildren, 0},
      {"max == max", max, max, 0},
      {"max > children", max, children, 1},
      {"max > empty", max, empty(), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.a->compare(*c.b), c.expected) << c.label;
}

// Numbers are equal by value, so 1 matches 1.0 at any depth, but a boolean never matches a number,
// and a priority counts as part of the node.
TEST(FNodeEqualityTest, EqualityTable) {
  struct Case {
    const char* label;
    FNodePtr a, b;
    bool expected;
  } cases[] = {
      {"1 and 1.0", leaf(1), leaf(1.0), true},
      {"true and 1", leaf(true), leaf(1), false},
      {"different priorities", leaf(1, leaf(1)), leaf(1, leaf(2)), false},
      {"same priorities", leaf("x", leaf("p")), leaf("x", leaf("p")), true},
      {"leaf and children", leaf(1), json(R"({"a":1})"), false},
      {"equal trees", json(R"({"a":{"b":1},"c":"x"})"), json(R"({"c":"x","a":{"b":1.0}})"), true},
      {"different child", json(R"({"a":{"b":1},"c":"x"})"), json(R"({"a":{"b":2},"c":"x"})"), false},
      {"extra child", json(R"({"a":1})"), json(R"({"a":1,"b":2})"), false},
      {"tree priorities", json(R"({"a":1,".priority":1})"), json(R"({"a":1})"), false},
      {"empty and empty", empty(), empty(), true},
      {"empty and max", empty(), FMaxNode::maxNode(), false},
      {"max and empty", FMaxNode::maxNode(), empty(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a->isEqual(*c.b), c.expected) << c.label;
    EXPECT_EQ(c.b->isEqual(*c.a), c.expected) << c.label << " (swapped)";
    if (c.expected) {
      // Equal nodes must have equal hashes or hashed containers would lose them. So hash() may not
      // depend on whether a number is stored as an integer or a double. The reverse isn't asked
      // for, as unequal nodes may collide.
      EXPECT_EQ(c.a->hash(), c.b->hash()) << c.label;
    }
  }
}

// Children nodes past the small form (more than 25 children): keys "k10".."k<9 + count>" and
// "0".."count-1" alternately, values from `value`.
FNodePtr manyChildren(int count, const std::function<Value(int)>& value) {
  Dictionary children;
  // For example, i = 0 gives "0", 1 gives "k11", 2 gives "2" and 39 gives "k49". No key occurs
  // twice, so the node has exactly `count` children, and the count must be above 25 to reach the
  // large form.
  for (int i = 0; i < count; ++i)
    children.set(i % 2 ? "k" + std::to_string(10 + i) : std::to_string(i), value(i));
  return FSnapshotUtilities::nodeFrom(Value(std::move(children)));
}

TEST(FNodeEqualityTest, EqualityOfManyChildren) {
  auto plain = [](int i) { return Value(i); };
  FNodePtr base = manyChildren(40, plain);
  // The changes sit at the first and last index, so a comparison that stops early or skips an end
  // is caught. The swapped key keeps the count at 40, so counting children can't be enough to tell
  // the two apart.
  struct Case {
    const char* label;
    FNodePtr other;
    bool expected;
  } cases[] = {
      {"same data, built again", manyChildren(40, plain), true},
      {"1.0 for 1", manyChildren(40, [](int i) { return i == 39 ? Value(39.0) : Value(i); }), true},
      {"last child differs", manyChildren(40, [](int i) { return Value(i == 39 ? -1 : i); }), false},
      {"first child differs", manyChildren(40, [](int i) { return Value(i == 0 ? -1 : i); }), false},
      {"one child fewer", manyChildren(39, plain), false},
      {"same count, one key swapped",
       base->updateImmediateChild("0", empty())->updateImmediateChild("zz", leaf(0)), false},
      {"one child more", base->updateImmediateChild("zz", leaf(0)), false},
      {"grown to the large form from the small one",
       [&] {
         // Adds the children one at a time from nothing, so the node passes the limit of the small
         // form by updates instead of being built large. The way a node was made must not affect
         // equality or its hash.
         FNodePtr grown = json("{}");
         base->enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr& child, bool*) {
           grown = grown->updateImmediateChild(key, child);
         });
         return grown;
       }(),
       true},
      {"a priority", base->updatePriority(leaf(1)), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base->isEqual(*c.other), c.expected) << c.label;
    EXPECT_EQ(c.other->isEqual(*base), c.expected) << c.label << " (swapped)";
    if (c.expected) {
      EXPECT_EQ(base->hash(), c.other->hash()) << c.label;
    }
  }
  // A small node against a large one with the same first children.
  EXPECT_FALSE(json(R"({"0":0,"k11":1})")->isEqual(*base));
  EXPECT_FALSE(base->isEqual(*json(R"({"0":0,"k11":1})")));
}

// "-key" removed, "+key" added, "~key" changed, in the order enumerateChildDifferences gives them.
std::string differences(const FNodePtr& from, const FNodePtr& to) {
  // The result is one mark and key per difference, separated by spaces, so a single text
  // comparison checks the set, the kind and the order of the calls. No difference gives an empty
  // text.
  std::string text;
  FChildrenNode::enumerateChildDifferences(
      *from, *to, [&](const std::string& key, const FNodePtr* oldChild, const FNodePtr* newChild) {
        EXPECT_TRUE(oldChild || newChild) << key;
        if (oldChild) {
          // Compares addresses: the callback must be given the child that the node itself stores,
          // not an equal copy. A null old child means added, a null new child means removed, and
          // both null must not happen.
          EXPECT_EQ(oldChild->get(), &from->childRef(key)) << key;
        }
        if (newChild) {
          EXPECT_EQ(newChild->get(), &to->childRef(key)) << key;
        }
        if (!text.empty()) text += ' ';
        text += (!oldChild ? "+" : !newChild ? "-" : "~") + key;
      });
  return text;
}

TEST(FChildrenNodeTest, ChildDifferencesInKeyOrder) {
  // A leaf or null counts as a node without children, so "5" to {"a":1} only adds a, and "5" to
  // "6" reports nothing although the values differ. In the last case the emoji comes before ｚ
  // because keys compare by UTF-16 units: its first unit 0xD83D is below 0xFF5A, though its code
  // point is higher.
  struct Case {
    const char* from;
    const char* to;
    const char* expected;
  } cases[] = {
      {R"({"a":1,"b":2,"c":1})", R"({"b":3,"c":1,"d":4})", "-a ~b +d"},
      {R"({"a":1})", R"({"a":1.0})", ""},
      {"null", R"({"a":1,"b":2})", "+a +b"},
      {R"({"a":1,"b":2})", "null", "-a -b"},
      {"5", R"({"a":1})", "+a"},
      {R"({"a":1,".priority":3})", "5", "-a"},
      {"5", "6", ""},
      // Integer keys by value before all others.
      {R"({"9":1,"10":1,"x":1})", R"({"2":1,"10":2,"11":1,"x":1,"y":1})", "+2 -9 ~10 +11 +y"},
      // A child's priority is part of it; the parent's is not a child.
      {R"({"a":{".value":1,".priority":1},".priority":5})", R"({"a":{".value":1,".priority":2}})", "~a"},
      {R"({"a":{"b":{"c":1}},"d":1})", R"({"a":{"b":{"c":2}},"d":1})", "~a"},
      {R"({"é":1,"日本":1,"ｚ":1})", R"({"é":1,"日本":2,"😀":1})", "~日本 +😀 -ｚ"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(differences(json(c.from), json(c.to)), c.expected) << c.from << " -> " << c.to;
  }
}

TEST(FChildrenNodeTest, ChildDifferencesAgreeWithLookupsInBothForms) {
  // Pseudo-random pairs of nodes from 0 to 60 children over one key pool (integer and other keys,
  // so both forms and every interleaving occur), checked against the answer of one lookup per key.
  std::vector<std::string> pool;
  for (int i = 0; i < 50; ++i) pool.push_back(std::to_string(i * 3));
  // As 7 and 50 share no factor, i * 7 % 50 takes each value from 0 to 49 once, in shuffled order:
  // k0, k7, k14 and so on. With the multiples of 3 above, the pool has 100 different keys.
  for (int i = 0; i < 50; ++i) pool.push_back("k" + std::to_string(i * 7 % 50));
  uint32_t seed = 12345;
  auto random = [&](uint32_t below) {
    // The unsigned product wraps round by rule, and the fixed seed repeats the same pairs on each
    // run, so a failing round can be found again. The low eight bits are dropped because they
    // repeat after short cycles. `below` must not be 0.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % below;
  };
  auto randomNode = [&] {
    Dictionary children;
    uint32_t count = random(61);
    // A key drawn twice overwrites its earlier value, so a node may have fewer than `count`
    // children. With just three possible values, keys found in both nodes are often equal, which
    // tests that equal children are passed over.
    for (uint32_t i = 0; i < count; ++i) children.set(pool[random(100)], Value(static_cast<int>(random(3))));
    return FSnapshotUtilities::nodeFrom(Value(std::move(children)));
  };
  for (int round = 0; round < 300; ++round) {
    FNodePtr from = randomNode();
    // Two random nodes are seldom alike, so about one pair in four differs by a single child. The
    // value 7 lies outside the random 0 to 2, so the update is a real change: "~" if the key was
    // there, "+" if not.
    FNodePtr to = random(4) == 0 ? from->updateImmediateChild(pool[random(100)], leaf(7)) : randomNode();
    std::vector<std::string> keys;
    for (const FNodePtr& node : {from, to}) {
      node->enumerateChildrenUsingBlock(
          [&](const std::string& key, const FNodePtr&, bool*) { keys.push_back(key); });
    }
    std::sort(keys.begin(), keys.end(),
              [](const std::string& a, const std::string& b) { return FUtilities::compareKey(a, b) < 0; });
    // unique removes only neighbours that are equal, so the sort has to come first. It must use
    // compareKey, since that is the order in which the differences are expected.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::string expected;
    for (const std::string& key : keys) {
      // Presence is settled before equality, so isEqual is asked only about a key that both nodes
      // have.
      const char* mark = !from->hasChild(key)                                                  ? "+"
                         : !to->hasChild(key)                                                  ? "-"
                         : !from->getImmediateChild(key)->isEqual(*to->getImmediateChild(key)) ? "~"
                                                                                               : nullptr;
      if (!mark) continue;
      if (!expected.empty()) expected += ' ';
      expected += mark + key;
    }
    ASSERT_EQ(differences(from, to), expected) << "round " << round;
    // No differences means equal here only because these nodes have no priorities of their own.
    // Two nodes with the same children and different priorities would have no child differences
    // and still be unequal.
    EXPECT_EQ(from->isEqual(*to), expected.empty()) << "round " << round;
  }
}

TEST(FChildrenNodeTest, UpdatesKeepTheInvariants) {
  FNodePtr node = json(R"({"a":1,".priority":7})");
  // Removing the last child answers the shared empty node, priority and all.
  EXPECT_EQ(node->updateImmediateChild("a", empty()).get(), empty().get());
  // The empty node can't carry a priority: setting one answers the same shared node, so code may
  // recognise emptiness by address.
  EXPECT_EQ(empty()->updatePriority(leaf(1)).get(), empty().get());
  EXPECT_EQ(empty()->getImmediateChild(".priority").get(), empty().get());
  EXPECT_FALSE(empty()->hasChild(".priority"));
  EXPECT_TRUE(node->hasChild(".priority"));
  EXPECT_TRUE(node->getImmediateChild(".priority")->isEqual(*leaf(7)));
  // Deep updates build the path and share siblings.
  FNodePtr deep = node->updateChild(FPath("b/c/d"), leaf("x"));
  EXPECT_EQ(exported(deep, true), R"({".priority":7,"a":1,"b":{"c":{"d":"x"}}})");
  // The same address shows that the update rebuilt only the nodes along b/c/d and took the sibling
  // over as it was.
  EXPECT_EQ(deep->getImmediateChild("a").get(), node->getImmediateChild("a").get());
  EXPECT_TRUE(deep->getChild(FPath("b/c/d"))->isEqual(*leaf("x")));
  EXPECT_EQ(deep->getChild(FPath("b/x/y")).get(), empty().get());
  EXPECT_EQ(deep->getChild(FPath()).get(), deep.get());
  // Removing the only leaf of a branch removes the branch.
  EXPECT_EQ(exported(deep->updateChild(FPath("b/c/d"), empty()), true), R"({".priority":7,"a":1})");
  // ".priority" as a path sets the node's priority and adds no child, which is also why the count
  // below is 1 and not 2.
  EXPECT_EQ(exported(node->updateChild(FPath(".priority"), leaf(9)), true), R"({".priority":9,"a":1})");
  EXPECT_EQ(node->numChildren(), 1u);
  try {
    FChildrenNode::make(leaf(1), FChildrenNode::emptyChildren());
    FAIL() << "expected an exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "NSInvalidArgumentException");
    EXPECT_EQ(e.reason(), "Can't create empty node with priority!");
  }
  // Without a priority, no children is allowed and answers the shared empty node; with one, as
  // above, it raises.
  EXPECT_EQ(FChildrenNode::make(FChildrenNode::emptyChildren()).get(), empty().get());
}

TEST(FChildrenNodeTest, EnumerationsAndNeighbours) {
  auto keysOf = [](const FNodePtr& node, bool withPriority) {
    std::string keys;
    auto block = [&](const std::string& key, const FNodePtr&, bool*) { keys += key + " "; };
    if (withPriority) {
      // The priority is reported just before the first key that sorts after ".priority". Integer
      // keys come earlier, hence "1 .priority z". So does "-Nabc", as "-" is below "." in the
      // character order. When no later key exists the priority isn't reported, as in "1 2".
      node->asChildrenNode()->enumerateChildrenAndPriorityUsingBlock(block);
    } else {
      node->enumerateChildrenUsingBlock(block);
    }
    return keys;
  };
  EXPECT_EQ(keysOf(json(R"({"b":1,"a":2,".priority":1})"), true), ".priority a b ");
  EXPECT_EQ(keysOf(json(R"({"2":1,"1":2,".priority":1})"), true), "1 2 ");
  EXPECT_EQ(keysOf(json(R"({"-Nabc":1,".priority":1})"), true), "-Nabc ");
  EXPECT_EQ(keysOf(json(R"({"1":1,"z":2,".priority":1})"), true), "1 .priority z ");
  EXPECT_EQ(keysOf(json(R"({"b":1,"a":2})"), true), "a b ");
  EXPECT_EQ(keysOf(json(R"({"b":1,"a":2,"10":3,"9":4})"), false), "9 10 a b ");

  FNodePtr node = json(R"({"b":1,"a":2,"c":3})");
  std::string reversed;
  node->enumerateChildrenReverse(true, [&](const std::string& key, const FNodePtr&, bool* stop) {
    reversed += key;
    // The block still sees the key at which it asks to stop, so b is in the result and a is not.
    if (key == "b") *stop = true;
  });
  EXPECT_EQ(reversed, "cb");
  FNamedNodeEnumerator e = node->childEnumerator();
  std::string walked;
  while (auto post = e.nextObject()) walked += post->name + post->node->val().description();
  EXPECT_EQ(walked, "a2b1c3");
  EXPECT_EQ(node->predecessorChildKey("b"), std::optional<std::string>("a"));
  EXPECT_EQ(node->predecessorChildKey("a"), std::nullopt);
  EXPECT_EQ(node->asChildrenNode()->firstChild()->name, "a");
  EXPECT_EQ(node->asChildrenNode()->lastChild()->name, "c");
  EXPECT_FALSE(empty()->asChildrenNode()->firstChild());
}

// A borrowed pointer takes no hold; a copy of it is a real hold that keeps its node after every
// other hold is gone; a move carries the borrow.
TEST(FNodePtrTest, BorrowsTakeNoHoldAndCopiesOfThemDo) {
  const std::string longText(300, 'y');
  // Both are declared outside the block so that they live on when parent, the only owner of the
  // tree, is destroyed at its end.
  FNodePtr copied;
  FNodePtr moved;
  {
    FNodePtr parent = json(R"({"a":")" + longText + R"(","b":2})");
    // A plain pointer into the parent, valid only as long as something holds the child. The block
    // keeps parent alive for as long as this pointer and the borrow are used.
    const FNode* child = &parent->childRef("a");
    FNodePtr borrowed = FNodePtr::borrowing(child);
    EXPECT_TRUE(borrowed.isBorrowed());
    EXPECT_EQ(borrowed.get(), child);
    EXPECT_TRUE(borrowed == parent->getImmediateChild("a"));
    EXPECT_EQ(borrowed->val().asString(), longText);
    // Copying is where a borrow becomes a hold, so `copied` may safely outlive the parent; initial
    // assignment and assignment to an empty pointer must both do so. The move further down takes
    // no hold and leaves its source null.
    copied = borrowed;
    EXPECT_FALSE(copied.isBorrowed());
    EXPECT_EQ(copied.get(), child);
    FNodePtr assigned;
    assigned = borrowed;
    EXPECT_FALSE(assigned.isBorrowed());
    moved = std::move(borrowed);
    EXPECT_TRUE(moved.isBorrowed());
    EXPECT_FALSE(borrowed);
    moved.reset(); // dropping a borrow gives back nothing: the parent and the copies still hold it
    EXPECT_FALSE(moved);
    EXPECT_EQ(parent->getImmediateChild("a")->val().asString(), longText);
    EXPECT_EQ(FNodePtr::borrowing(nullptr), nullptr);
  }
  // Memory of the same sizes taken again, so a copy left pointing at a freed node reads garbage.
  std::vector<std::string> reuse(200, std::string(longText.size(), '?'));
  // The parent and the borrow are gone, so this text can only be read because the copy took its
  // own hold.
  EXPECT_EQ(copied->val().asString(), longText);
  EXPECT_EQ(copied->dataHash(), leaf(longText)->dataHash());
}

TEST(FLeafNodeTest, LeafOperations) {
  FNodePtr withPriority = leaf("x", leaf(3));
  // A child added to a leaf turns it into a children node: the value "x" is lost but the priority
  // 3 stays. Removing a child that a leaf doesn't have changes nothing and answers the very same
  // leaf.
  FNodePtr child = withPriority->updateImmediateChild("a", leaf(1));
  EXPECT_FALSE(child->isLeafNode());
  EXPECT_EQ(exported(child, true), R"({".priority":3,"a":1})");
  EXPECT_EQ(withPriority->updateImmediateChild("a", empty()).get(), withPriority.get());
  EXPECT_EQ(withPriority->updateChild(FPath("a/b"), empty()).get(), withPriority.get());
  EXPECT_EQ(exported(withPriority->updateChild(FPath(".priority"), empty()), true), R"("x")");
  EXPECT_TRUE(withPriority->getChild(FPath(".priority"))->isEqual(*leaf(3)));
  EXPECT_EQ(withPriority->getChild(FPath("a")).get(), empty().get());
  EXPECT_FALSE(withPriority->hasChild("a"));
  EXPECT_TRUE(withPriority->hasChild(".priority"));
  EXPECT_EQ(withPriority->numChildren(), 0u);
  EXPECT_EQ(withPriority->predecessorChildKey("a"), std::nullopt);
  EXPECT_FALSE(withPriority->childEnumerator().nextObject());
  EXPECT_EQ(FLeafNode::valueTypeOrder(), (std::vector<std::string>{"object", "boolean", "number", "string"}));
}

// A leaf holds its value in place or its text in its own block, made on the heap from a Value or in
// a tree's arena from JSON: every way gives back the very value, and leaves of one value agree on
// equality, order and hashes whichever way they were made.
TEST(FLeafNodeTest, EveryValueReadsBackTheSameWhereverItsLeafWasMade) {
  const std::string longText(1000, 'x');
  // The length is given because a string made from the literal alone would end at the NUL and hold
  // just "a".
  const std::string withNul("a\0b", 3);
  struct Case {
    const char* label;
    Value value;
    std::string json; // the same value as JSON
  } cases[] = {
      {"empty string", Value(""), R"("")"},
      {"short string", Value("Pan"), R"("Pan")"},
      {"23 bytes", Value(std::string(23, 'k')), '"' + std::string(23, 'k') + '"'},
      {"24 bytes", Value(std::string(24, 'k')), '"' + std::string(24, 'k') + '"'},
      {"1000 bytes", Value(longText), '"' + longText + '"'},
      {"inner NUL", Value(withNul), R"("a\u0000b")"},
      {"UTF-8",
       Value("se\xC3\xB1"
             "al \xF0\x9F\x98\x80"),
       R"("se\u00f1al \ud83d\ude00")"},
      {"true", Value(true), "true"},
      {"false", Value(false), "false"},
      {"zero", Value(int64_t{0}), "0"},
      {"negative", Value(int64_t{-42}), "-42"},
      {"largest int64", Value(int64_t{INT64_MAX}), "9223372036854775807"},
      {"largest uint64", Value(uint64_t{UINT64_MAX}), "18446744073709551615"},
      {"fraction", Value(2.5), "2.5"},
      {"tiny double", Value(5e-324), "5e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The same value is made four ways: on the heap or from JSON text, each with and without a
    // priority. The JSON value is put under "a" so that the leaf is made as part of a larger tree.
    FNodePtr onHeap = leaf(c.value);
    FNodePtr inArena = FSnapshotUtilities::nodeFromJson(R"({"a":)" + c.json + "}")->getImmediateChild("a");
    FNodePtr withPriority = leaf(c.value, leaf("p"));
    FNodePtr inArenaWithPriority =
        FSnapshotUtilities::nodeFromJson(R"({"a":{".value":)" + c.json + R"(,".priority":"p"}})")
            ->getImmediateChild("a");
    for (const FNodePtr& node : {onHeap, inArena, withPriority, inArenaWithPriority}) {
      const FLeafNode* made = node->asLeafNode();
      ASSERT_NE(made, nullptr);
      EXPECT_EQ(made->value(), c.value);
      EXPECT_EQ(made->valueType(), c.value.type());
      // A value that isn't a string answers an empty text here, so the type must be asked to tell
      // it from an empty string.
      EXPECT_EQ(made->stringValue(), c.value.isString() ? std::string_view(c.value.asString()) : "");
      EXPECT_EQ(node->compare(*onHeap), 0);
      EXPECT_TRUE(node->val() == c.value);
    }
    EXPECT_TRUE(onHeap->isEqual(*inArena));
    EXPECT_EQ(onHeap->hash(), inArena->hash());
    EXPECT_EQ(onHeap->dataHash(), inArena->dataHash());
    EXPECT_FALSE(onHeap->isEqual(*withPriority));
    EXPECT_TRUE(withPriority->isEqual(*inArenaWithPriority));
    EXPECT_EQ(withPriority->dataHash(), inArenaWithPriority->dataHash());
    for (const FNodePtr& node : {withPriority, inArenaWithPriority}) {
      EXPECT_TRUE(node->valForExport(true) ==
                  Value(Dictionary{{".value", c.value}, {".priority", Value("p")}}));
      EXPECT_TRUE(node->getPriority()->isEqual(*leaf("p")));
      EXPECT_TRUE(node->updatePriority(empty())->isEqual(*onHeap));
    }
    EXPECT_TRUE(onHeap->updatePriority(leaf("p"))->isEqual(*withPriority));
    // The empty node given as a priority means the same as none: reading it back answers the
    // shared empty node.
    EXPECT_EQ(leaf(c.value, empty())->getPriority().get(), empty().get());
  }
}

// A leaf's priority lies in its block beside a value held in place, a text, or a value kept on its
// own (a placeholder): each reads back, and a leaf released with its priority gives back its hold
// (the priority outlives it only through holds of its own).
TEST(FLeafNodeTest, PriorityBesideEveryFormOfValue) {
  const Value placeholder(Dictionary{{".sv", Value("timestamp")}});
  for (const Value& value : {Value("texto"), Value(int64_t{7}), Value(true), placeholder}) {
    SCOPED_TRACE(value.description());
    FNodePtr priority = leaf(2.5);
    FNodePtr node = leaf(value, priority);
    // The same address shows that the leaf holds the priority node it was given and doesn't copy
    // it.
    EXPECT_EQ(node->getPriority().get(), priority.get());
    EXPECT_TRUE(node->asLeafNode()->value() == value);
    EXPECT_FALSE(node->asLeafNode()->holdsNothingElse());
    FNodePtr copy = node;
    node.reset();
    EXPECT_EQ(copy->getPriority().get(), priority.get()); // still held by the copy
    FNodePtr priorityNow = copy->getPriority();
    // `node` and `copy` shared one leaf, so this drops its last hold and makes it give up its hold
    // on the priority. The priority stays readable because `priority` has held it since the start
    // of the round.
    copy.reset();
    EXPECT_TRUE(priorityNow->isEqual(*leaf(2.5)));
  }
  EXPECT_TRUE(leaf("x")->asLeafNode()->holdsNothingElse());
}

} // namespace f_node_test
} // namespace vod
