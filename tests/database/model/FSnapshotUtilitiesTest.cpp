/*
 * Turns JSON text and hand-built values into node trees and compound writes, and checks the
 * results against exact text, sizes and errors. Text passes through parseJson and nodeFrom, and
 * the tree is written back as JSON with sorted keys so that a plain string comparison is enough.
 * Rejected input is checked by exception name and full reason, which makes the wording part of the
 * contract.
 */
#include "database/model/FSnapshotUtilities.h"

#include "database/model/FChildrenNode.h"
#include "database/model/FCompoundWrite.h"
#include "database/model/FLeafNode.h"
#include "platform/text/Error.h"
#include "platform/text/Json.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace vod {
namespace f_snapshot_utilities_test {

// Fragments are allowed so that a bare `null`, `true` or `1.5` parses as a whole document. The
// result is unwrapped unchecked, so the text must be well-formed JSON.
Value parse(std::string_view text) {
  return parseJson(text, {.allowFragments = true}).value();
}
FNodePtr json(std::string_view text) {
  return FSnapshotUtilities::nodeFrom(parse(text));
}
FNodePtr leaf(Value v, FNodePtr priority = nullptr) {
  return FLeafNode::make(std::move(v), std::move(priority));
}
const FNodePtr& empty() {
  return FEmptyNode::emptyNode();
}
std::string exported(const FNodePtr& node) {
  return writeJson(node->valForExport(true), {.sortedKeys = true}).value();
}

// Nests `leafValue` `depth` levels below the root, under keys k0, k1, ...
Value nested(int depth, Value leafValue) {
  Value value = std::move(leafValue);
  // Wraps from the innermost level outwards, so k0 ends up at the root: depth 2 gives {"k1":v}
  // first and then {"k0":{"k1":v}}. Depth 0 returns the leaf value itself.
  for (int i = depth - 1; i >= 0; --i) value = Value(Dictionary{{"k" + std::to_string(i), std::move(value)}});
  return value;
}

void expectThrows(const std::function<void()>& call, const std::string& name, const std::string& reason) {
  try {
    call();
    ADD_FAILURE() << "expected " << name << ": " << reason;
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), name);
    EXPECT_EQ(e.reason(), reason);
  }
}

// Pointers are compared, not contents, so each form of no data must collapse to the one shared
// object. Children are dropped first: in {"a":{},"b":[null]} both become empty, which leaves the
// parent empty too. A priority without a value or child is not kept.
TEST(FSnapshotUtilitiesTest, NoDataIsTheSharedEmptyNode) {
  for (const char* text : {"null", "{}", "[]", R"({"a":null,"b":null})", R"({"a":{},"b":[null]})",
                           R"({".priority":1})", R"({".value":null})", R"({".value":null,".priority":1})"}) {
    EXPECT_EQ(json(text).get(), empty().get()) << text;
  }
  EXPECT_EQ(FSnapshotUtilities::nodeFrom(Value()).get(), empty().get());
  EXPECT_EQ(FSnapshotUtilities::nodeFrom(Value(), Value(true)).get(), empty().get()); // priority not checked
}

// Array entries become children named by index, and null entries leave a gap instead of shifting
// the rest, so ["x",null,"z"] has keys 0 and 2. In [[1,2],[]] the second array is empty and
// disappears.
TEST(FSnapshotUtilitiesTest, ConversionTable) {
  struct Case {
    std::string input;
    std::string output;
  } cases[] = {
      {R"(["x",null,"z"])", R"({"0":"x","2":"z"})"},
      {R"({".value":5,".priority":1})", R"({".priority":1,".value":5})"},
      {R"({".priority":1,"a":2})", R"({".priority":1,"a":2})"},
      {R"({".sv":"timestamp"})", R"({".sv":"timestamp"})"},
      {R"({".value":{".sv":"timestamp"}})", R"({".sv":"timestamp"})"},
      {R"({"a":{".sv":"timestamp"},".priority":{".sv":"timestamp"}})",
       R"({".priority":{".sv":"timestamp"},"a":{".sv":"timestamp"}})"},
      {R"({"a":{"b":null,"c":1}})", R"({"a":{"c":1}})"},
      {R"([[1,2],[]])", R"({"0":{"0":1,"1":2}})"},
      {R"(true)", R"(true)"},
      {R"(1.5)", R"(1.5)"},
      {R"("s")", R"("s")"},
  };
  for (const Case& c : cases) EXPECT_EQ(exported(json(c.input)), c.output) << c.input;
  FNodePtr array = json(R"(["x",null,"z"])");
  EXPECT_EQ(array->numChildren(), 2u);
  EXPECT_TRUE(array->hasChild("0"));
  EXPECT_TRUE(array->hasChild("2"));
  EXPECT_EQ(exported(FSnapshotUtilities::nodeFrom(Value(1), Value("p"))), R"({".priority":"p",".value":1})");
  // The placeholder dictionary is kept whole as a leaf's value; it does not become a node with a
  // child called `.sv`.
  EXPECT_TRUE(json(R"({".sv":"timestamp"})")->isLeafNode());
}

TEST(FSnapshotUtilitiesTest, DepthLimit) {
  EXPECT_TRUE(
      FSnapshotUtilities::nodeFrom(nested(1000, Value(1)))->getChild(FPath("k0/k1/k2"))->numChildren() == 1);
  std::string keys;
  // The depth message lists the first 100 keys, k0 to k99, joined by dots and followed by an
  // ellipsis.
  for (int i = 0; i < 100; ++i) keys += (i ? "." : "") + std::string("k") + std::to_string(i);
  expectThrows([] { FSnapshotUtilities::nodeFromWithValidationFrom(nested(1001, Value(1)), "setValue:"); },
               "InvalidRivudizaData", "(setValue:) Max object depth exceeded: " + keys + "...");
  // Nulls count too: the depth is checked before anything else.
  expectThrows([] { FSnapshotUtilities::nodeFrom(nested(1001, Value())); }, "InvalidRivudizaData",
               "(nodeFrom:priority:) Max object depth exceeded: " + keys + "...");
}

TEST(FSnapshotUtilitiesTest, InvalidDataRaisesNamedExceptions) {
  expectThrows(
      [] {
        FSnapshotUtilities::nodeFromWithValidationFrom(parse(R"({"a":{"b":{".value":[1]}}})"), "setValue:");
      },
      "InvalidLeafValueType",
      "(setValue:) Invalid data type used with .value. Can only use NSString and NSNumber or be null. Found "
      "NSArray instead.");
  expectThrows(
      [] {
        FSnapshotUtilities::nodeFromWithValidationFrom(Value(Dictionary{{"a", Value(Bytes{1, 2})}}),
                                                       "setValue:");
      },
      "InvalidRivudizaData",
      "(setValue:) Cannot store object of type NSData at a. Can only store objects of type NSNumber, "
      "NSString, "
      "NSDictionary, and NSArray.");
  // The path sits between the two final dots; at the root it is empty, so the reason ends in `..`.
  // A rejected root priority ends in `at path: .` for the same cause.
  expectThrows([] { json(R"({".sv":"timestamp","x":1})"); }, "InvalidRivudizaData",
               "(nodeFrom:priority:) Cannot store other keys with server value keys..");
  expectThrows(
      [] { json(R"({"a":{"b/c":1}})"); }, "InvalidRivudizaData",
      "(nodeFrom:priority:) Invalid key in object at path: a. Keys must be non-empty and cannot contain '/' "
      "'.' '#' '$' '[' or ']'");
  expectThrows([] { json(R"({"a":{".priority":true,"b":1}})"); }, "InvalidRivudizaData",
               "(nodeFrom:priority:) Cannot store true/false as priority at path: a.");
  expectThrows([] { FSnapshotUtilities::nodeFrom(Value(1), Value(Array{})); }, "InvalidRivudizaData",
               "(nodeFrom:priority:) Cannot store an NSArray as priority at path: .");
  expectThrows(
      [] {
        FSnapshotUtilities::nodeFrom(Value(Dictionary{{"a", Value(std::string("\xff"))}}));
      },
      "InvalidRivudizaData", "(nodeFrom:priority:) String is not valid UTF-8 at path: a.");
}

TEST(FSnapshotUtilitiesTest, UpdateDictionariesBecomeCompoundWrites) {
  FCompoundWrite write = FSnapshotUtilities::compoundWriteFromDictionary(
      parse(R"({"a/b":1,"a/c":{"d":"x"}})").asDictionary(), "updateChildValues:");
  EXPECT_EQ(writeJson(write.valForExport(true), {.sortedKeys = true}).value(),
            R"({"a/b":1,"a/c":{"d":"x"}})");
  expectThrows(
      [] {
        // One update may not write both a location and something beneath it, even when the deeper
        // path is listed first.
        FSnapshotUtilities::compoundWriteFromDictionary(parse(R"({"a/b":1,"a":2})").asDictionary(),
                                                        "update:");
      },
      "InvalidRivudizaData", "(update:) Invalid path in object. Path (/a) is an ancestor of (/a/b).");
  expectThrows(
      [] {
        // `a` and `/a/` name the same location once split into keys, and equal paths are refused
        // with the same ancestor wording.
        FSnapshotUtilities::compoundWriteFromDictionary(parse(R"({"a":1,"/a/":2})").asDictionary(),
                                                        "update:");
      },
      "InvalidRivudizaData", "(update:) Invalid path in object. Path (/a) is an ancestor of (/a).");
}

TEST(FSnapshotUtilitiesTest, SizeEstimates) {
  // The empty node counts 4, the length of `null`. A node with children starts at 1 and adds key
  // length plus 4 plus the child's size; a string costs its UTF-16 length plus 2. So {"a":"xy"}
  // gives 1 + (1 + 4 + 4) = 10.
  EXPECT_EQ(FSnapshotUtilities::estimateSerializedNodeSize(*empty()), 4u);
  EXPECT_EQ(FSnapshotUtilities::estimateSerializedNodeSize(*json(R"({"a":"xy"})")), 10u);
  // The number counts 8 and the priority string 1 + 2 = 3, which leaves 24 for holding a priority
  // next to a leaf value.
  EXPECT_EQ(FSnapshotUtilities::estimateSerializedNodeSize(*leaf(1, leaf("p"))), 35u);
  EXPECT_EQ(FSnapshotUtilities::estimateSerializedNodeSize(*leaf(true)), 4u);
  EXPECT_EQ(FSnapshotUtilities::estimateSerializedNodeSize(*leaf("\xC3\xA9\xF0\x9F\x98\x80")),
            5u); // 3 UTF-16 units
  // The priority counts when the enumeration delivers it ("a" sorts after ".priority"; "1" before).
  EXPECT_EQ(FSnapshotUtilities::estimateSerializedNodeSize(*json(R"({"a":1,".priority":2})")),
            1u + (1 + 4 + 8) + (9 + 4 + 8));
  EXPECT_EQ(FSnapshotUtilities::estimateSerializedNodeSize(*json(R"({"1":1,".priority":2})")),
            1u + (1 + 4 + 8));
  // A placeholder counts as its JSON text.
  EXPECT_EQ(FSnapshotUtilities::estimateSerializedNodeSize(*json(R"({".sv":"timestamp"})")),
            std::string(R"({".sv":"timestamp"})").size());
  expectThrows([] { FSnapshotUtilities::estimateSerializedNodeSize(*leaf(Value(Array{}))); },
               "NSInvalidArgumentException", "Unknown leaf type: []");
}

} // namespace f_snapshot_utilities_test
} // namespace vod
