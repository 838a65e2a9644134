/*
 * Checks how writes at different paths are combined, read back, applied to a node and stored. The
 * helpers turn JSON text into nodes on the way in and export writes and nodes as sorted JSON on
 * the way out, so most results are compared as text. Tests build their writes by chaining calls
 * from the empty write; each call answers a new value and leaves its receiver as it was, so
 * earlier writes can be used again. In an exported write the outer keys are the paths written,
 * with "/" for the root.
 */
#include "database/model/FCompoundWrite.h"

#include "database/model/FChildrenNode.h"
#include "database/model/FLeafNode.h"
#include "database/model/FSnapshotUtilities.h"
#include "platform/text/Json.h"

#include <gtest/gtest.h>
#include <string>

namespace vod {
namespace f_compound_write_test {

Value parse(std::string_view text) {
  // Fragments are allowed because many tests write a bare value such as 3 or null.
  return parseJson(text, {.allowFragments = true}).value();
}
FNodePtr json(std::string_view text) {
  return FSnapshotUtilities::nodeFrom(parse(text));
}
// The shared empty node, which lets tests compare by address.
const FNodePtr& empty() {
  return FEmptyNode::emptyNode();
}
std::string text(const Value& value) {
  // Sorted keys make the text independent of the order in which entries were added.
  return writeJson(value, {.sortedKeys = true}).value();
}
std::string text(const FCompoundWrite& write) {
  return text(write.valForExport(true));
}
std::string text(const FNodePtr& node) {
  return text(node->valForExport(true));
}
const FCompoundWrite& none() {
  return FCompoundWrite::emptyWrite();
}

TEST(FCompoundWriteTest, WritesFoldIntoTheirAncestor) {
  // The write at a already covers a/b, so the second write changes b from 2 to 3 inside that node
  // and no separate entry appears.
  FCompoundWrite below =
      none().addWrite(json(R"({"x":1,"b":2})"), FPath("a")).addWrite(json("3"), FPath("a/b"));
  EXPECT_EQ(text(below), R"({"a":{"b":3,"x":1}})");
  // In the other order the later write at a replaces everything below it, and the 3 at a/b is
  // gone.
  FCompoundWrite above = none().addWrite(json("3"), FPath("a/b")).addWrite(json(R"({"x":1})"), FPath("a"));
  EXPECT_EQ(text(above), R"({"a":{"x":1}})");
  FCompoundWrite root = below.addWrite(json(R"({"r":1})"), FPath());
  EXPECT_EQ(text(root), R"({"/":{"r":1}})");
  // Nothing covers b as a whole, so the second write keeps its full path as its key.
  EXPECT_EQ(text(none().addWrite(json("1"), FPath("a")).addWrite(json("2"), FPath("b/c"))),
            R"({"a":1,"b/c":2})");
  EXPECT_EQ(text(none().addWriteAtKey(json("1"), "k")), R"({"k":1})");
  EXPECT_TRUE(none().isEmpty());
  EXPECT_FALSE(below.isEmpty());
  EXPECT_EQ(root.rootWrite()->val(), parse(R"({"r":1})"));
  // Only a write at the root itself counts, not one at a child.
  EXPECT_EQ(below.rootWrite(), nullptr);
}

TEST(FCompoundWriteTest, RemovingAndCompleteness) {
  FCompoundWrite write = none().addWrite(json(R"({"b":{"c":5}})"), FPath("a"));
  // The value at a/b is part of the node written at a, not a write of its own, so there is nothing
  // to remove.
  EXPECT_EQ(text(write.removeWriteAtPath(FPath("a/b"))), text(write));
  EXPECT_TRUE(write.removeWriteAtPath(FPath()).isEmpty());
  EXPECT_TRUE(write.removeWriteAtPath(FPath("a")).isEmpty());
  EXPECT_EQ(write.completeNodeAtPath(FPath("a/b/c"))->val(), Value(5));
  // The write at a settles everything below it, so a path missing there is known to be empty. A
  // null answer, as for z, means that the writes do not tell the value.
  EXPECT_EQ(write.completeNodeAtPath(FPath("a/x/y")).get(), empty().get());
  EXPECT_TRUE(write.hasCompleteWriteAtPath(FPath("a/x")));
  EXPECT_EQ(write.completeNodeAtPath(FPath("z")), nullptr);
  // The root is not complete although a is written, since its other children are unknown.
  EXPECT_EQ(write.completeNodeAtPath(FPath()), nullptr);
  // Seen from a/b, the covered part of the node becomes a write at the root; below, the paths
  // under x lose their first step.
  EXPECT_EQ(text(write.childCompoundWriteAtPath(FPath("a/b"))), R"({"/":{"c":5}})");
  FCompoundWrite two = none().addWrite(json("1"), FPath("x/y")).addWrite(json("2"), FPath("x/z/w"));
  EXPECT_EQ(text(two.childCompoundWriteAtPath(FPath("x"))), R"({"y":1,"z/w":2})");
  EXPECT_EQ(text(two.childCompoundWriteAtPath(FPath())), text(two));
}

TEST(FCompoundWriteTest, ChildrenOfWrites) {
  FCompoundWrite root = none().addWrite(json(R"({"b":1,"a":2})"), FPath());
  std::string names;
  for (const FNamedNode& post : root.completeChildren()) names += post.name;
  EXPECT_EQ(names, "ab");
  FCompoundWrite partial = none().addWrite(json("1"), FPath("k")).addWrite(json("2"), FPath("m/n"));
  names.clear();
  // Only n is known under m, so m has no complete value to list, while childCompoundWrites still
  // answers a write for it.
  for (const FNamedNode& post : partial.completeChildren()) names += post.name;
  EXPECT_EQ(names, "k");
  auto children = partial.childCompoundWrites();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(text(children.at("k")), R"({"/":1})");
  EXPECT_EQ(text(children.at("m")), R"({"n":2})");
}

TEST(FCompoundWriteTest, ApplyToNodeWithPriorities) {
  FCompoundWrite priorityOnly = none().addWrite(json("5"), FPath(".priority"));
  // A priority cannot stand on an empty node, so it is dropped.
  EXPECT_EQ(priorityOnly.applyToNode(empty()).get(), empty().get());
  EXPECT_EQ(text(priorityOnly.applyToNode(json(R"({"a":1})"))), R"({".priority":5,"a":1})");
  // One write of each kind: a is replaced, b/c is merged beside the existing x, the null removes
  // d, and the priority goes on the result.
  FCompoundWrite merge = none()
                             .addWrite(json(R"("new")"), FPath("a"))
                             .addWrite(json("7"), FPath("b/c"))
                             .addWrite(json("null"), FPath("d"))
                             .addWrite(json(R"("p")"), FPath(".priority"));
  EXPECT_EQ(text(merge.applyToNode(json(R"({"a":"old","b":{"x":1},"d":4})"))),
            R"({".priority":"p","a":"new","b":{"c":7,"x":1}})");
  // A priority written where everything else is removed is dropped with the location.
  FCompoundWrite clearing = none().addWrite(json("null"), FPath("a")).addWrite(json("1"), FPath(".priority"));
  EXPECT_EQ(clearing.applyToNode(json(R"({"a":1})")).get(), empty().get());
  // A write at the root ignores the node it is applied to.
  EXPECT_EQ(text(none().addWrite(json("1"), FPath()).applyToNode(json(R"({"a":1})"))), "1");
}

TEST(FCompoundWriteTest, AddingCompoundWritesAndEnumerating) {
  FCompoundWrite inner = none().addWrite(json("1"), FPath("a")).addWrite(json("2"), FPath("b/c"));
  // Each path of the inner write is placed under x/y. As x is already written whole, they fold
  // into its node; under z, where nothing is written, they stay separate as z/a and z/b/c.
  FCompoundWrite outer =
      none().addWrite(json(R"({"q":0})"), FPath("x")).addCompoundWrite(inner, FPath("x/y"));
  EXPECT_EQ(text(outer), R"({"x":{"q":0,"y":{"a":1,"b":{"c":2}}}})");
  EXPECT_EQ(text(none().addCompoundWrite(inner, FPath("z"))), R"({"z/a":1,"z/b/c":2})");
  std::string paths;
  inner.enumerateWrites([&](const FPath& path, const FNodePtr&, bool* stop) {
    paths += path.wireFormat() + " ";
    *stop = true;
  });
  // The stop flag ends the enumeration after a, so b/c is not visited.
  EXPECT_EQ(paths, "a ");
}

TEST(FCompoundWriteTest, StoredFormRoundTripsAndEquality) {
  // The priority inside the node at a must survive the stored form as well.
  FCompoundWrite write =
      none().addWrite(json(R"({"v":1,".priority":2})"), FPath("a")).addWrite(json("3"), FPath("b/c"));
  FCompoundWrite read =
      FCompoundWrite::compoundWriteWithValueDictionary(write.valForExport(true).asDictionary());
  EXPECT_TRUE(read.isEqual(write));
  // Writes that are equal must also have equal hashes.
  EXPECT_EQ(read.hash(), write.hash());
  EXPECT_FALSE(read.isEqual(none()));
  // Equal when the exported forms are equal, whatever the tree shapes.
  FCompoundWrite deep = none().addWrite(json(R"({"c":1})"), FPath("b"));
  FCompoundWrite flat = FCompoundWrite::compoundWriteWithNodeDictionary({{"b", json(R"({"c":1})")}});
  EXPECT_TRUE(deep.isEqual(flat));
  // The stored form is placed without folding: a write at a and one at a/b both stay.
  FCompoundWrite unfolded =
      FCompoundWrite::compoundWriteWithValueDictionary(parse(R"({"a/b":1,"c":2})").asDictionary());
  EXPECT_EQ(text(unfolded), R"({"a/b":1,"c":2})");
}

} // namespace f_compound_write_test
} // namespace vod
