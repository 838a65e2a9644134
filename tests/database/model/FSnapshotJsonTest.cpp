// nodeFromJson builds from the JSON text exactly the node (or the exception) that parseJson
// followed by nodeFrom gives.

#include "database/model/FChildrenNode.h"
#include "database/model/FLeafNode.h"
#include "database/model/FPath.h"
#include "database/model/FSnapshotUtilities.h"
#include "platform/text/Error.h"
#include "platform/text/Json.h"

#include <functional>
#include <gtest/gtest.h>
#include <malloc.h>
#include <string>
#include <vector>

namespace vod {
namespace f_snapshot_json_test {

// Same shape, same leaf values of the same representation (Int, UInt, Double), same priorities,
// and the shared empty node where the other has it.
void expectSameNode(const FNode& a, const FNode& b, const std::string& where) {
  ASSERT_EQ(a.isLeafNode(), b.isLeafNode()) << where;
  ASSERT_EQ(&a == FEmptyNode::emptyNode().get(), &b == FEmptyNode::emptyNode().get()) << where;
  if (&a == FEmptyNode::emptyNode().get()) return; // its own priority
  if (const FLeafNode* leaf = a.asLeafNode()) {
    const FLeafNode* other = b.asLeafNode();
    EXPECT_EQ(leaf->value().type(), other->value().type()) << where;
    EXPECT_EQ(leaf->value(), other->value()) << where;
    EXPECT_EQ(leaf->value().description(), other->value().description()) << where;
    expectSameNode(*leaf->priorityNode(), *other->priorityNode(), where + "/.priority");
    return;
  }
  ASSERT_EQ(a.numChildren(), b.numChildren()) << where;
  expectSameNode(*a.getPriority(), *b.getPriority(), where + "/.priority");
  std::vector<std::string> keys, otherKeys;
  a.enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr&, bool*) { keys.push_back(key); });
  b.enumerateChildrenUsingBlock(
      [&](const std::string& key, const FNodePtr&, bool*) { otherKeys.push_back(key); });
  ASSERT_EQ(keys, otherKeys) << where;
  for (const std::string& key : keys) expectSameNode(a.childRef(key), b.childRef(key), where + "/" + key);
}

struct Outcome {
  FNodePtr node;
  std::string exception; // "name: reason"
};

Outcome viaValue(const std::string& text) {
  try {
    Result<Value> parsed = parseJson(text, {.allowFragments = true});
    if (!parsed.ok()) return {nullptr, "not JSON"};
    return {FSnapshotUtilities::nodeFromWithValidationFrom(parsed.value(), "setValue:"), ""};
  } catch (const Exception& e) {
    return {nullptr, e.name() + ": " + e.reason()};
  }
}

Outcome viaDocument(const std::string& text) {
  try {
    return {FSnapshotUtilities::nodeFromJson(text, "setValue:"), ""};
  } catch (const Exception& e) {
    std::string what = e.name() + ": " + e.reason();
    // Text parseJson refuses: the reason is ours, the name the conversion's.
    if (what.rfind("InvalidRivudizaData: (setValue:) Invalid JSON: ", 0) == 0) what = "not JSON";
    return {nullptr, what};
  }
}

// Whether converting `text` directly gives what parsing then converting gives: the same exception,
// or the same node (compared member by member, reported by expectSameNode) with the same data hash.
testing::AssertionResult sameOutcome(const std::string& text) {
  Outcome expected = viaValue(text);
  Outcome actual = viaDocument(text);
  if (actual.exception != expected.exception) {
    return testing::AssertionFailure()
           << "exception \"" << actual.exception << "\", expected \"" << expected.exception << "\"";
  }
  if ((actual.node == nullptr) != (expected.node == nullptr))
    return testing::AssertionFailure() << "a node from one way only";
  if (!expected.node) return testing::AssertionSuccess();
  const testing::TestResult& result = *testing::UnitTest::GetInstance()->current_test_info()->result();
  const int reported = result.total_part_count();
  expectSameNode(*actual.node, *expected.node, text.size() > 120 ? text.substr(0, 120) : text);
  if (result.total_part_count() != reported) return testing::AssertionFailure() << "the nodes differ";
  if (actual.node->dataHash() != expected.node->dataHash())
    return testing::AssertionFailure()
           << "data hash " << actual.node->dataHash() << ", expected " << expected.node->dataHash();
  return testing::AssertionSuccess();
}

std::string deep(int depth, const std::string& leaf) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"k\":";
  text += leaf;
  text += std::string(static_cast<size_t>(depth), '}');
  return text;
}

// An object of `count` members whose keys `keyOf(i)` and values `valueOf(i)` make, in a shuffled
// order (by default every third value null, the others numbers).
template <typename KeyOf>
std::string shuffledObject(
    size_t count, KeyOf keyOf, std::string (*valueOf)(size_t) = [](size_t i) {
      return i % 3 == 0 ? std::string("null") : std::to_string(i);
    }) {
  std::string text = "{";
  for (size_t n = 0; n < count; ++n) {
    size_t i = n * 7919 % count; // a permutation while count is not a multiple of 7919
    if (n > 0) text += ",";
    text += "\"" + keyOf(i) + "\":" + valueOf(i);
  }
  return text + "}";
}

TEST(FSnapshotJsonTest, SameNodeOrExceptionAsParsingThenConverting) {
  std::string wide = "{";
  for (int i = 60; i > 0; --i)
    wide += "\"key" + std::to_string(i * 7919 % 61) + "\":" + std::to_string(i) + ",";
  wide += "\"last\":{\"x\":[1,2]}}";
  const std::vector<std::string> cases = {
      // Fragments and plain data.
      "5", "-12", "1.5", "18446744073709551615", "18446744073709551616", "1e300", "true", "false", "null",
      R"("text")", R"("")", "{}", "[]", R"({"a":1,"b":"two","c":true,"d":2.5,"e":null})",
      R"({"b":{"y":1,"x":2},"a":[1,null,3,[],{}]})", R"([null,null])", R"([[["deep"]]])",
      R"({"10":1,"9":2,"-1":3,"01":4,"a":5,"-0":6,"00":7,"A":8,"_":9})", wide,
      R"({"ключ":"значение","😀":"\ud83d\ude00","\u00e9":"é","\uE000":1,"\ud800\udc00":2})",
      R"({"s":"a\"b\\c\n\u0001"})", "  {\"a\" : 1 }  ",
      // Long and short texts, around the 15 bytes a string holds without a block of its own.
      R"({"long":"a string longer than fifteen bytes","p":{".value":"a long explicit value text",)"
      R"(".priority":"a long priority text here"}})",
      R"(["exactly 15 byte", "exactly 16 bytes", "ñandú con acentos áéíóú"])",
      // Priorities and explicit values.
      R"({".priority":"p","a":1})", R"({".priority":5,"a":{".priority":1.5,"b":2}})",
      R"({".priority":null,"a":1})", R"({".value":"v",".priority":3})", R"({".value":null,".priority":3})",
      R"({".value":7})", R"({"a":1,".value":2,"b/c":3})", R"({".value":{"x":1}})", R"({".value":[1]})",
      R"({".priority":true,"a":1})", R"({".priority":{"x":1},"a":1})", R"({".priority":[1],"a":1})",
      R"({".priority":1})",
      // Placeholders.
      R"({".sv":"timestamp"})", R"({"a":{".sv":"timestamp"}})", R"({"a":{".sv":"timestamp","b":1}})",
      // Keys that conversion refuses.
      R"({"a/b":1})", R"({"":1})", R"({"a.b":1})", R"({"$x":1})", R"({"[":1})", R"({".other":1})",
      R"({"ok":{"bad#":null}})",
      // Repeated keys: the first position, the last value.
      R"({"a":1,"a":null})", R"({"a":null,"a":1})", R"({"b":1,"a":2,"b":3})", R"({"a":{"x":1},"a":{"y":2}})",
      R"({".priority":1,".priority":2,"a":1})", R"({".value":1,".value":2})", R"({"a":"x/y","a":1})",
      // Negative zero and numbers the document parser refuses.
      "-0", "[-0]", R"({"a":-0})", R"({"a":-0.0,"b":0})", R"({"a":-0e1})",
      R"({"a":123456789012345678901234567890})", R"({"a":1e999})",
      // Not JSON.
      "", "{", "[1,]", R"({"a":1} x)", R"({"a":"\ud800"})", "NaN", "{\"a\":\"\xff\"}",
      // Nesting around the limits.
      deep(899, "1"), deep(950, "1"), deep(999, "1"), deep(1000, "1"), deep(1001, "1"),
      // Large objects, sorted by their keys' first bytes and then whole: push ids (sharing their
      // first eight bytes in runs), keys shorter than eight bytes and their extensions, integer keys
      // (with "-0", "00" and "01" beside 0 and 1), and keys beyond ASCII.
      shuffledObject(
          300, [](size_t i) { return "-Nx" + std::to_string(100000 + i / 4) + "kLm" + std::to_string(i); }),
      shuffledObject(200,
                     [](size_t i) { return std::string(1 + i % 9, static_cast<char>('a' + i / 9 % 26)); }),
      shuffledObject(200, [](size_t i) { return std::to_string(static_cast<int>(i) - 100); }),
      shuffledObject(203,
                     [](size_t i) {
                       return i == 200   ? std::string("-0")
                              : i == 201 ? std::string("00")
                              : i == 202 ? "01"
                                         : std::to_string(i);
                     }),
      shuffledObject(200, [](size_t i) { return std::to_string(i) + (i % 2 ? "x" : ""); }),
      shuffledObject(200,
                     [](size_t i) {
                       const char* starts[] = {"é", "\\uE000", "\\ud83d\\ude00", "\\uFFFF", "z", "ab"};
                       return std::string(starts[i % 6]) + "-" + std::to_string(i);
                     }),
      shuffledObject(100, [](size_t i) { return "k" + std::to_string(i % 99); }),
      // Objects large enough to be sorted on the bits their keys' first bytes differ in: push ids
      // (differing in a few bits of a few bytes), integer keys of both signs, and keys that differ
      // in every bit of their first eight bytes.
      shuffledObject(
          3001,
          [](size_t i) { return "-N" + std::to_string(100000000 + i * 2654435761u % 1000000007u) + "xQ7k"; }),
      shuffledObject(2500, [](size_t i) { return std::to_string(static_cast<int64_t>(i * 7) - 9000); }),
      shuffledObject(2100,
                     [](size_t i) {
                       std::string key;
                       for (size_t n = 0; n < 8; ++n) {
                         char c = static_cast<char>(' ' + (i * 2654435761u >> (3 * n)) % 95);
                         key += std::string_view("[].#$/\\\"").find(c) == std::string_view::npos ? c : 'q';
                       }
                       return "k" + key + std::to_string(i);
                     }),
      // Large and small objects whose members leave no child (null, and objects or arrays without
      // children, at any place in key order) among those that do, with keys beyond the 23 bytes a
      // key holds in place.
      shuffledObject(
          250,
          [](size_t i) {
            return (i % 4 == 0 ? "a key longer than twenty-three bytes " : "-Nq") + std::to_string(1000 + i);
          },
          [](size_t i) {
            const char* values[] = {"{}",        "[]",    R"({"a":null})", "[null,{}]", "null",
                                    "{\"x\":1}", "\"s\"", "[1,[]]",        "7",         R"({"b":{}})"};
            return std::string(values[i % 10]);
          }),
      shuffledObject(
          40, [](size_t i) { return std::string(40 - i, 'k'); },
          [](size_t i) { return std::string(i % 2 ? "{}" : "[true]"); })};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_TRUE(sameOutcome(text));
  }
}

// Text read value by value is only known to be JSON once all of it has been read: a fault after
// many good members, after the value, or deep inside, and every number and string form, give what
// parsing then converting gives.
TEST(FSnapshotJsonTest, FaultsAnywhereAndEveryScalarFormAsParsingThenConverting) {
  std::string many = "{";
  for (int i = 0; i < 200; ++i) many += "\"k" + std::to_string(i) + "\":{\"n\":" + std::to_string(i) + "},";
  auto deepArray = [](int depth, const std::string& inner) {
    return std::string(static_cast<size_t>(depth), '[') + inner +
           std::string(static_cast<size_t>(depth), ']');
  };
  const std::vector<std::string> cases = {
      // Faults after many good members.
      many + R"("bad":tru})", many + R"("bad":nul})", many + R"("bad":[1,2,]})", many + R"("a":1 "b":2})",
      many + R"("a":1,})", many + R"("a" 1})", many + R"("a":1])", many + R"("a":01})", many + R"("a":1.})",
      many + R"("a":.5})", many + R"("a":+1})", many + R"("a":1x})", many + R"("a":truex})",
      many + R"("a":"x\q"})", many + R"("a\q":1})", many + R"("a":"\u12"})", many + R"("a":"\udc00"})",
      many + "\"a\":\"x\ty\"}", many + R"("a":{"b":1})", many + R"("z":1})",
      // Faults after the value.
      R"({"a":1}})", R"({"a":1} {"b":2})", R"({"a":1},)", "[1] 2", "[1]]", R"("a" "b")", "5 6", "5x",
      "true false", "null x", "nullx", "tru", R"({"a":{"b":1}}})", deep(300, "1") + "x",
      // Faults deep inside.
      R"({"a":[[[[1,2,,3]]]]})", deepArray(500, "1,]"), deepArray(500, "1,2"), deep(500, "[1,}"),
      deep(400, R"({"a":1,"a":2})"), deep(400, R"("\x")"),
      // Members beside ".value" and ".priority" that are not JSON or not allowed.
      R"({".value":1,"a":[1,,2]})", R"({".value":1,"a":1})", R"({"a":1,".value":{"x":1}})",
      R"({".priority":nul,"a":1})", R"({".priority":"p",".value":"v"})",
      R"({".value":"v",".priority":"p","x":1})",
      // Keys and strings with escapes.
      R"({"a\u0062":1,"ab":2})", R"({"\u0061":1,"b\n":2})", R"({"a\/b":1})", R"({"x\"y":1})",
      R"({"a":"line\nnext and a tail long enough to leave the leaf","b":"\u00e9\t\\\/"})",
      R"({"\ud83d\ude00":"\ud83d\ude00 smile","\\":"back"})",
      // Numbers.
      "-9223372036854775808", "-9223372036854775809", "9223372036854775807", "9223372036854775808",
      "12345678901234567890", "-12345678901234567890", "1E5", "1e-400", "0.1e1", "-1.5e-3",
      "2.2250738585072014e-308", "4.9e-324", "1.7976931348623157e308", "[1.0,10,1e1,-0.5]",
      R"({"a":1e2,"b":-1E-2,"c":100000000000000000000000,"d":0.30000000000000004})",
      // Decimals of more than nineteen digits.
      "[1.00000000000000000001,-12.18446744073709551615,0.1000000000000000055511151231257827]",
      "1.00000000000000000001",
      // Whitespace everywhere and empty members.
      "\n{\n\"a\" :\t1 ,\"b\":[ 1 , 2 ] ,\r\"c\" : { } , \"d\":[ ]}\n", R"({"a":{},"a":1})",
      R"({"a":[],"b":{"c":{}}})"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.size() > 120 ? text.substr(text.size() - 60) : text);
    EXPECT_TRUE(sameOutcome(text));
  }
}

// Keys of every length up to 40 bytes, each byte that a plain key never holds put at each place in
// them, in a small and in a large object, and the key itself repeated, give what parsing then
// converting gives: keys are looked at in pieces of several bytes.
TEST(FSnapshotJsonTest, KeysOfEveryLengthWithAnyByteNotInAPlainKeyAsParsingThenConverting) {
  std::string many;
  for (int i = 0; i < 80; ++i) many += ",\"-Nk" + std::to_string(i * 37 % 80) + "\":" + std::to_string(i);
  size_t compared = 0;
  for (size_t length = 1; length <= 40; ++length) {
    std::string plain;
    for (size_t i = 0; i < length; ++i) plain += static_cast<char>('a' + i % 26);
    std::vector<std::string> keys = {plain};
    for (char c : std::string("[].#$/")) {
      for (size_t at = 0; at < length; ++at) {
        std::string key = plain;
        key[at] = c;
        keys.push_back(key);
      }
    }
    for (const std::string& key : keys) {
      for (const std::string& text : {"{\"" + key + "\":1}", "{\"z\":2" + many + ",\"" + key + "\":\"v\"}",
                                      "{\"" + key + "\":1,\"" + key + "\":{\"x\":2}}"}) {
        ++compared;
        ASSERT_TRUE(sameOutcome(text)) << text.substr(0, 60);
      }
    }
  }
  EXPECT_EQ(compared, 3 * (40 + 6 * 40 * 41 / 2));
}

// A large object's members with every length of key and string up to and past what a member's
// record holds whole, and every scalar form beside keys of every length, give what parsing then
// converting gives.
TEST(FSnapshotJsonTest, LargeObjectsOfScalarsOfEveryKeyAndTextLengthAsParsingThenConverting) {
  const std::vector<std::string> scalars = {
      "true", "false", "-7", "1.5", "18446744073709551615", "-9223372036854775808", "1e300", "null"};
  std::string text = "{";
  size_t members = 0;
  auto add = [&](const std::string& key, const std::string& value) {
    text += (members++ ? ",\"" : "\"") + key + "\":" + value;
  };
  for (size_t keySize = 1; keySize <= 34; ++keySize) {
    const std::string stem = "-N" + std::to_string(keySize % 10) + std::string(keySize, 'q');
    for (size_t textSize = 0; textSize + keySize <= 34; ++textSize) {
      std::string key = (stem + std::to_string(textSize) + "zzzz").substr(0, keySize);
      if (textSize > 0 && key.size() == keySize) key.back() = static_cast<char>('A' + textSize % 26);
      std::string value;
      for (size_t i = 0; i < textSize; ++i) value += static_cast<char>('a' + (i * 7 + keySize) % 26);
      add(key + "s" + std::to_string(textSize), "\"" + value + "\"");
    }
    for (size_t i = 0; i < scalars.size(); ++i)
      add(std::string(keySize, 'k') + "v" + std::to_string(i), scalars[i]);
  }
  text += "}";
  EXPECT_GT(members, 64u);
  EXPECT_TRUE(sameOutcome(text));
  // And with a character of two bytes ("é") in place of one in keys and texts.
  std::string wider;
  for (char c : text) wider += c == 'q' ? std::string("\xc3\xa9") : std::string(1, c);
  EXPECT_TRUE(sameOutcome(wider));
}

// Objects whose members' records pass 2 MiB (65,536 members), whose scratch is then mapped on its
// own: as parsing then converting gives, while the scratch grows twice and is then reused by a small
// object.
TEST(FSnapshotJsonTest, ObjectsLargeEnoughForScratchOfTheirOwnAsParsingThenConverting) {
  for (size_t count : {70001u, 150001u, 10u}) {
    SCOPED_TRACE(count);
    EXPECT_TRUE(sameOutcome(shuffledObject(
        count,
        [](size_t i) { return "-N" + std::to_string(100000000 + i * 2654435761u % 1000000007u) + "xQ7k"; },
        [](size_t i) { return i % 3 == 0 ? std::to_string(i) : "\"v" + std::to_string(i) + "\""; })));
  }
}

// Records of one kind one after another, with their keys in one order, then of as many keys in
// another order, repeated, with ".priority" or ".value" among them, or other keys: each in key
// order, as parsing then converting gives.
TEST(FSnapshotJsonTest, RecordsWithTheirKeysInOneOrderThenAnotherAsParsingThenConverting) {
  for (const std::string record :
       {R"({"c":1,"a":"x","b":[{"z":1},2],"10":3,"9":4})", R"({"c":1,"a":"x","b":[1,2],"9":3,"10":4})"}) {
    const std::vector<std::string> others = {
        R"({"a":1,"c":2,"b":3,"9":4,"10":5})",       R"({"c":1,"a":2,"b":3,"10":4,"10":5})",
        R"({"c":1,"a":2,"b":3,"10":4,"c":5})",       R"({"c":1,".priority":2,"a":2,"b":3,"10":4,"9":5})",
        R"({"c":1,"a":2,".value":3,"b":3,"10":4})",  R"({"c":1,"a":2,"b":3,"11":4,"8":5})",
        R"({"c":null,"a":2,"b":null,"10":4,"9":5})", R"({"cc":1,"a":2,"b":3,"10":4,"9":5})",
        R"({"c":1,"a":2,"bb":3,"10":4,"09":5})",     R"({"e":1,"d":2,"c":3,"b":4,"a":5})",
        R"({"c":{},"a":2,"b":[],"10":4,"9":5})",     R"({"c":1,"a":2,"b":3,"10":4,"9":{"c":1}})"};
    for (const std::string& other : others) {
      const std::string text =
          "{\"r1\":" + record + ",\"r2\":" + record + ",\"r3\":" + other + ",\"r4\":" + record + "}";
      EXPECT_TRUE(sameOutcome(text)) << text;
      EXPECT_TRUE(sameOutcome("[" + record + "," + other + "," + other + "," + record + "]")) << other;
    }
  }
}

// Lists of records whose members are records too: each depth's objects of one kind follow each
// other, some with a member null, empty or of a value the exact way must judge (a repeated key
// deep inside). Converted one after the other on one thread, so that what one conversion leaves
// behind meets the next: a conversion given up halfway (its records on the way to their parent)
// leaves nothing to the one after it.
TEST(FSnapshotJsonTest, RecordsOfOneKindAtEachDepthOneConversionAfterAnotherAsParsingThenConverting) {
  const std::vector<std::string> texts = {
      R"([{"a":1,"b":{"x":1,"y":2}},{"a":2,"b":{"x":3,"y":4}},{"a":3,"b":{"x":5,"y":{}}},)"
      R"({"a":4,"b":{"x":5,"y":[]}},{"a":5,"b":{"x":null,"y":1}},{"a":6,"b":{"x":6,"y":7}},)"
      R"({"a":7,"b":{"y":8,"x":9}},{"a":8,"b":{"x":{"x":1,"y":2},"y":[{"x":1,"y":2}]}}])",
      R"({"r1":{"a":1,"b":[{"z":1},2]},"r2":{"a":1,"b":[{"z":1},2]},"r3":{"a":1,"b":[{"z":1,"z":2},2]}})",
      R"({"r1":{"a":1,"b":[{"z":1},2]},"r2":{"a":1,"b":[{"z":1},2]}})",
      R"([{"a":1,"b":[3,4]},{"a":2,"b":[5,6]},{"a":1,"a":2}])",
      R"([{"a":1,"b":[{"z":1},2]},{"a":1,"b":[{"z":1},2]}])",
      R"({"r1":{"a":1,"b":{"c":{"d":1}}},"r2":{"a":1,"b":{"c":{"d":-0}}}})",
      R"({"r1":{"a":1,"b":{"c":{"d":1}}},"r2":{"a":1,"b":{"c":{"d":2}}},"r3":{"a":1,"b":{"c":{"e":2}}}})",
  };
  for (int round = 0; round < 2; ++round) {
    for (const std::string& text : texts) EXPECT_TRUE(sameOutcome(text)) << text;
  }
}

// Records whose keys of every length up to 18 bytes are those of the record before but for one
// byte (first, middle or last: the key then sorts after the others), or one byte longer or shorter:
// each is its own kind, in its own key order, as parsing then converting gives.
TEST(FSnapshotJsonTest, RecordsWithKeysDifferingInOneByteFromTheLastAsParsingThenConverting) {
  for (size_t size = 1; size <= 18; ++size) {
    const std::string key(size, 'k');
    auto record = [&](const std::string& changed) {
      return "{\"" + key + "z\":1,\"" + changed + "\":2,\"" + key + "a\":3}";
    };
    std::vector<std::string> changes = {key + "k", key.substr(1)};
    for (size_t at : {size_t{0}, size / 2, size - 1}) {
      std::string changed = key;
      changed[at] = 'l'; // after every other key from there on
      changes.push_back(changed);
    }
    for (const std::string& changed : changes) {
      const std::string text = "[" + record(key) + "," + record(changed) + "," + record(key) + "]";
      EXPECT_TRUE(sameOutcome(text)) << text;
    }
  }
}

// "-0" (which parseJson keeps a Double of negative zero) and its look-alikes at every place in the
// first 40 bytes of a text, after each byte that may come before a value and with each that may
// follow: the text is searched for it several bytes at a time.
TEST(FSnapshotJsonTest, NegativeZeroAnywhereAsParsingThenConverting) {
  const std::vector<std::string> numbers = {"-0", "-0.0", "-0e1", "-0E1", "-0.5", "-01", "-10", "0"};
  const std::vector<std::string> befores = {",[", ",", ", ", ",\t", ",\n", ",\r", ":"};
  size_t compared = 0;
  for (size_t pad = 0; pad <= 40; ++pad) {
    for (const std::string& number : numbers) {
      std::vector<std::string> texts = {number, "[" + std::string(pad, ' ') + number + "]",
                                        "{\"-0\":" + number + "}",
                                        "{\"k\":\"" + std::string(pad, 'x') + "-0\",\"n\":" + number + "}",
                                        "{\"" + std::string(pad, 'k') + "\":" + number + ",\"-0a\":[-1]}"};
      for (const std::string& before : befores) {
        if (before == ":") {
          texts.push_back("{\"" + std::string(pad, 'k') + "\"" + before + number + "}");
        } else {
          texts.push_back("[" + std::string(pad, ' ') + "1" + before + number +
                          (before == ",[" ? "]]" : "]"));
        }
      }
      for (const std::string& text : texts) {
        ++compared;
        ASSERT_TRUE(sameOutcome(text)) << text;
      }
    }
  }
  EXPECT_EQ(compared, 41 * numbers.size() * (5 + befores.size()));
}

// Every one-byte change of a document (each byte replaced by a delimiter, a space, a letter, a digit,
// a sign, a point or a backslash, or removed) gives what parsing then converting gives.
TEST(FSnapshotJsonTest, EveryOneByteChangeAsParsingThenConverting) {
  const std::string document =
      R"({"-Nb":{"Title":"Revisar inventario","N":5,"Tags":["a",null,{"x":1.5e3}],".priority":2},)"
      R"("-Na":{".value":"v\u00e9",".priority":"p"},"k\n":[true,false,-12,18446744073709551615]})";
  const std::string replacements = "\"{}[],: x0-.e\\/tn";
  size_t compared = 0;
  for (size_t at = 0; at < document.size(); ++at) {
    std::vector<std::string> variants;
    variants.push_back(document.substr(0, at) + document.substr(at + 1));
    for (char c : replacements) {
      if (c == document[at]) continue;
      std::string changed = document;
      changed[at] = c;
      variants.push_back(std::move(changed));
    }
    for (const std::string& text : variants) {
      ++compared;
      ASSERT_TRUE(sameOutcome(text)) << text;
    }
  }
  EXPECT_GT(compared, document.size() * replacements.size() / 2);
}

// A tree built from JSON shares its memory among its nodes: any node taken from it stays whole
// after the tree and every other reference to it are gone, and it behaves as the same node built
// from a Value (equality, order, hash, value, and updates through it).
TEST(FSnapshotJsonTest, NodesTakenFromATreeOutliveIt) {
  const std::string text =
      R"({"t1":{"Title":"Revisar inventario del pasillo 4","N":5},"t2":{"Title":"short","N":6}})";
  FNodePtr kept = FSnapshotUtilities::nodeFromJson(text)->getChild(FPath("t1"));
  FNodePtr title = kept->getImmediateChild("Title");
  const std::string expected = "Revisar inventario del pasillo 4";
  FNodePtr sameFromValue = FSnapshotUtilities::nodeFrom(parseJson(text).value())->getChild(FPath("t1"));
  EXPECT_EQ(title->val(), Value(expected));
  // Without a priority, both answer the shared empty node for it.
  EXPECT_EQ(title->getPriority().get(), FEmptyNode::emptyNode().get());
  EXPECT_EQ(sameFromValue->getImmediateChild("Title")->getPriority().get(), FEmptyNode::emptyNode().get());
  EXPECT_EQ(title->getImmediateChild(".priority").get(), FEmptyNode::emptyNode().get());
  EXPECT_TRUE(title->isEqual(*sameFromValue->getImmediateChild("Title")));
  EXPECT_TRUE(sameFromValue->getImmediateChild("Title")->isEqual(*title));
  EXPECT_EQ(title->hash(), sameFromValue->getImmediateChild("Title")->hash());
  EXPECT_EQ(title->compare(*FLeafNode::make(Value("Revisar inventario del pasillo 5"))), -1);
  EXPECT_EQ(title->compare(*FLeafNode::make(Value(expected))), 0);
  EXPECT_TRUE(kept->isEqual(*sameFromValue));
  EXPECT_EQ(kept->dataHash(), sameFromValue->dataHash());
  // A priority set on the kept leaf keeps its text; the tree is long gone.
  FNodePtr withPriority = title->updatePriority(FLeafNode::make(Value(1)));
  title.reset();
  kept = kept->updateImmediateChild("N", FEmptyNode::emptyNode());
  EXPECT_EQ(withPriority->valForExport(true),
            parseJson(R"({".value":"Revisar inventario del pasillo 4",".priority":1})").value());
  EXPECT_EQ(kept->val(), parseJson(R"({"Title":"Revisar inventario del pasillo 4"})").value());
}

// The children of a node read from JSON (keys and children of the small form, and those of the large
// form) stay whole in a copy of the children dictionary, and in a key enumerator over it, after the
// tree and the node are gone.
TEST(FSnapshotJsonTest, ChildrenTakenFromATreeOutliveIt) {
  struct Case {
    size_t count; // children of the kept node: up to 25 the small form, beyond the large one
  };
  for (Case c : {Case{3}, Case{25}, Case{40}}) {
    std::string inner = "{";
    Dictionary expected;
    for (size_t i = 0; i < c.count; ++i) {
      // Keys past the in-place length of a std::string, and texts past a leaf's in-place length.
      std::string key = "member-key-of-some-length-" + std::to_string(100 + (i * 7) % c.count);
      std::string text = "a text long enough to live in the arena " + std::to_string(i);
      inner += (i ? "," : "") + ("\"" + key + "\":\"" + text + "\"");
      expected.set(key, Value(text));
    }
    inner += "}";
    FNodePtr root = FSnapshotUtilities::nodeFromJson(R"({"a":1,"kept":)" + inner + R"(,"z":{"b":2}})");
    FNodePtr kept = root->getImmediateChild("kept");
    FChildrenNode::Children children = kept->asChildrenNode()->children();
    FChildrenNode::Children::KeyEnumerator keys = children.keyEnumerator();
    root.reset();
    kept.reset();
    ASSERT_EQ(children.count(), c.count);
    size_t seen = 0;
    for (const FChildKey* key = keys.nextObject(); key; key = keys.nextObject(), ++seen) {
      const FNodePtr* child = children.get(*key);
      ASSERT_NE(child, nullptr) << *key;
      const Value* value = expected.find(*key);
      ASSERT_NE(value, nullptr) << *key;
      EXPECT_EQ((*child)->val(), *value) << *key;
    }
    EXPECT_EQ(seen, c.count);
  }
}

// Records of one kind read from JSON share one array of keys in their tree's memory when every key
// is held in place (each has its own copy otherwise). A record kept, and records changed from one,
// stay whole after the tree and the other records are gone.
TEST(FSnapshotJsonTest, RecordsOfOneKindOutliveTheirTree) {
  for (const std::string longKey : {"Due", "Due date past the in-place length"}) {
    SCOPED_TRACE(longKey);
    std::string text = "{";
    for (int i = 0; i < 4; ++i) {
      const std::string n = std::to_string(i);
      text += (i ? ",\"t" : "\"t") + n + R"(":{"Title":"Task )" + n + R"(",")" + longKey + R"(":)" + n +
              R"(,"Area":"B"})";
    }
    text += "}";
    FNodePtr root = FSnapshotUtilities::nodeFromJson(text);
    const bool shared = longKey.size() <= FChildKey::kInlineCapacity;
    EXPECT_EQ(root->getImmediateChild("t1")->asChildrenNode()->children().keys().data() ==
                  root->getImmediateChild("t2")->asChildrenNode()->children().keys().data(),
              shared);
    FNodePtr kept = root->getImmediateChild("t2");
    FNodePtr replaced =
        root->getImmediateChild("t3")->updateImmediateChild("Area", FLeafNode::make(Value("C")));
    FNodePtr added = root->getImmediateChild("t1")->updateImmediateChild("Zone", FLeafNode::make(Value(7)));
    FNodePtr removed = root->getImmediateChild("t1")->updateImmediateChild("Title", FEmptyNode::emptyNode());
    root.reset();
    auto record = [&](const std::string& fields) { return parseJson("{" + fields + "}").value(); };
    const std::string due = "\"" + longKey + "\":";
    EXPECT_EQ(kept->val(), record(R"("Title":"Task 2","Area":"B",)" + due + "2"));
    EXPECT_EQ(replaced->val(), record(R"("Title":"Task 3","Area":"C",)" + due + "3"));
    EXPECT_EQ(added->val(), record(R"("Title":"Task 1","Area":"B","Zone":7,)" + due + "1"));
    EXPECT_EQ(removed->val(), record(R"("Area":"B",)" + due + "1"));
    EXPECT_TRUE(
        kept->isEqual(*FSnapshotUtilities::nodeFrom(record(R"("Title":"Task 2","Area":"B",)" + due + "2"))));
  }
}

// A tree read from JSON gives its memory back when its last node goes, however its nodes are
// shared: whole, with a subtree outliving it, and with subtrees of other trees put into it (nodes
// of several trees released together). A block never given back would keep its tree's memory.
TEST(FSnapshotJsonTest, ReleasedTreesGiveTheirMemoryBack) {
  auto bytesInUse = [] {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  auto tree = [](int seed) {
    std::string text = "{";
    for (int i = 0; i < 2000; ++i) {
      text += (i ? "," : "") + ("\"task-" + std::to_string(seed) + "-" + std::to_string(i) + "\":") +
              R"({"Title":"a title long enough for the arena )" + std::to_string(i) + R"(","N":)" +
              std::to_string(i) + "}";
    }
    return text + "}";
  };
  const std::string texts[2] = {tree(1), tree(2)};
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"whole", [&] { FNodePtr node = FSnapshotUtilities::nodeFromJson(texts[0]); }},
      {"a subtree kept past the tree",
       [&] {
         FNodePtr node = FSnapshotUtilities::nodeFromJson(texts[0]);
         FNodePtr kept = node->getImmediateChild("task-1-7");
         node.reset();
         EXPECT_EQ(kept->getImmediateChild("N")->val(), Value(int64_t{7}));
       }},
      {"subtrees of another tree put into it",
       [&] {
         FNodePtr first = FSnapshotUtilities::nodeFromJson(texts[0]);
         FNodePtr second = FSnapshotUtilities::nodeFromJson(texts[1]);
         FNodePtr mixed = first->updateImmediateChild("task-1-3", second->getImmediateChild("task-2-5"));
         mixed = mixed->updateImmediateChild("other", second);
         first.reset();
         second.reset();
         EXPECT_EQ(mixed->getChild(FPath("other/task-2-9/N"))->val(), Value(int64_t{9}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run(); // warms what conversion keeps from call to call
    const size_t before = bytesInUse();
    for (int round = 0; round < 20; ++round) c.run();
    // Each round's trees hold well over a megabyte; twenty rounds kept would hold tens.
    EXPECT_LT(bytesInUse(), before + 1024 * 1024);
  }
}

TEST(FSnapshotJsonTest, UsesTheDefaultCallerInItsMessages) {
  try {
    FSnapshotUtilities::nodeFromJson(R"({"a/b":1})");
    ADD_FAILURE() << "a refused key was accepted";
  } catch (const Exception& e) {
    EXPECT_NE(e.reason().find("(nodeFrom:priority:)"), std::string::npos) << e.reason();
  }
}

} // namespace f_snapshot_json_test
} // namespace vod
