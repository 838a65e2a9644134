/*
 * Checks three value types: a range merge applied to a node, a record of a pending write, and a
 * cached node that knows how complete it is. Nodes are written as JSON text on the way in and
 * compared as sorted JSON text on the way out, so the tables stay readable. Where a result must
 * share its input and not merely equal it, pointers are compared instead.
 */
#include "database/model/FChildrenNode.h"
#include "database/model/FIndex.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/sync_types/FCacheNode.h"
#include "database/sync_types/FRangeMerge.h"
#include "database/sync_types/FWriteRecord.h"
#include "platform/text/Error.h"
#include "platform/text/Json.h"

#include <gtest/gtest.h>
#include <optional>

namespace vod {
namespace sync_records_test {

// Fragments are needed for the bare values used below, such as null and 1.
Value json(const char* text) {
  return parseJson(text, JsonReadOptions{.allowFragments = true}).value();
}
FNodePtr node(const char* text) {
  return FSnapshotUtilities::nodeFrom(json(text));
}
// Sorted keys make the text independent of the order of children in the node. Exporting with true
// keeps priorities, which the ".priority" row depends on.
std::string text(const FNodePtr& n) {
  return writeJson(n->valForExport(true), JsonWriteOptions{.sortedKeys = true}).value();
}
// A null pointer means that the range is open on that side. An empty string would be a different
// thing: a bound that is present and names the root.
std::optional<FPath> P(const char* path) {
  return path ? std::optional<FPath>(FPath(path)) : std::nullopt;
}

// The start is exclusive and the end inclusive. With start "a", end "b", existing
// {"a":1,"b":2,"c":3} and update {"b":20}, a sits on the start and keeps 1, b becomes 20, and c
// lies past the end and keeps 3. Inside the range the update decides, so a child it lacks is
// removed.
TEST(FRangeMergeTest, ApplyToNode) {
  struct Case {
    const char* name;
    const char* start;
    const char* end;
    const char* existing;
    const char* updates;
    const char* expected;
  } cases[] = {
      {"no bounds takes the update whole", nullptr, nullptr, R"({"a":1,"b":2,"c":3})", R"({"x":9})",
       R"({"x":9})"},
      {"covered children replaced, others kept", "a", "b", R"({"a":1,"b":2,"c":3})", R"({"b":20})",
       R"({"a":1,"b":20,"c":3})"},
      {"a leaf at the end is deleted when the update has none", nullptr, "b", R"({"a":1,"b":2,"c":3})",
       R"({"a":10})", R"({"a":10,"c":3})"},
      {"start lies inside a child", "a/x", nullptr, R"({"a":{"x":1,"y":2},"b":3})",
       R"({"a":{"y":20},"b":30})", R"({"a":{"x":1,"y":20},"b":30})"},
      {"range removes children the update lacks", "a", "c", R"({"a":1,"b":2,"c":3,"d":4})", R"({"c":30})",
       R"({"a":1,"c":30,"d":4})"},
      {"priority outside the range survives", "a", nullptr, R"({".priority":"p","a":1,"b":2})", R"({"b":5})",
       R"({".priority":"p","a":1,"b":5})"},
      {"merge into an empty location", nullptr, "m", "null", R"({"a":1,"z":2})", R"({"a":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FRangeMerge merge(P(c.start), P(c.end), node(c.updates));
    EXPECT_EQ(text(merge.applyToNode(node(c.existing))), c.expected);
  }
}

TEST(FRangeMergeTest, UntouchedNodeIsReturnedItself) {
  FNodePtr existing = node(R"({"a":1,"b":2})");
  FRangeMerge merge(P("x"), P("y"), node(R"({"x1":1})"));
  // Only x1 lies in the range; a and b do not, so the result shares them.
  FNodePtr result = merge.applyToNode(existing);
  EXPECT_EQ(result->getImmediateChild("a"), existing->getImmediateChild("a"));
  // An empty update normally deletes what the range covers, but nothing existing lies between c
  // and d, so the same node pointer must come back.
  FRangeMerge outside(P("c"), P("d"), FEmptyNode::emptyNode());
  EXPECT_EQ(outside.applyToNode(existing), existing);
}

TEST(FWriteRecordTest, SetAndUpdate) {
  // The last argument makes the write invisible, which the description prints as visible = 0.
  FWriteRecord set(FPath("a/b"), node(R"({"x":1})"), 7, false);
  EXPECT_TRUE(set.isOverwrite());
  EXPECT_FALSE(set.isMerge());
  EXPECT_FALSE(set.visible());
  EXPECT_EQ(set.writeId(), 7);
  EXPECT_EQ(text(set.overwrite()), R"({"x":1})");
  EXPECT_EQ(set.description(), "FWriteRecord { writeId = 7, path = /a/b, overwrite = {x = 1}, visible = 0 }");

  // This constructor takes no visibility: an update is visible from the start.
  FWriteRecord update(
      FPath("a"), FCompoundWrite::compoundWriteWithValueDictionary(json(R"({"b/c":1})").asDictionary()), 8);
  EXPECT_TRUE(update.isMerge());
  EXPECT_FALSE(update.isOverwrite());
  EXPECT_TRUE(update.visible());
  // A record holds either a node or a compound write, and asking for the one it does not hold
  // throws instead of returning null.
  try {
    update.overwrite();
    ADD_FAILURE() << "an update has no overwrite";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "NSInvalidArgumentException");
    EXPECT_EQ(e.reason(), "Can't get overwrite for merge write record!");
  }
  try {
    // A null node is refused on construction, so an overwrite record cannot exist without its
    // data.
    FWriteRecord(FPath("a"), FNodePtr(), 1, true);
    ADD_FAILURE() << "a set needs a node";
  } catch (const Exception& e) {
    EXPECT_EQ(e.reason(), "Can't pass nil as overwrite parameter to an overwrite write record");
  }
}

// Paths are compared after their outer slashes are dropped, and 1 equals 1.0. The unequal cases
// then change the id, the visibility and the path one at a time.
TEST(FWriteRecordTest, EqualityAndHash) {
  FWriteRecord a(FPath("a"), node("1"), 1, true);
  FWriteRecord same(FPath("/a/"), node("1.0"), 1, true);
  EXPECT_EQ(a, same);
  EXPECT_EQ(a.hash(), same.hash());
  EXPECT_FALSE(a == FWriteRecord(FPath("a"), node("1"), 2, true));
  EXPECT_FALSE(a == FWriteRecord(FPath("a"), node("1"), 1, false));
  EXPECT_FALSE(a == FWriteRecord(FPath("b"), node("1"), 1, true));
  // Sets the same value at the same place, but as an update, so the kind of write is part of
  // equality too.
  EXPECT_FALSE(a == FWriteRecord(FPath("a"), FCompoundWrite::emptyWrite().addWrite(node("1"), FPath()), 1));
}

// The node holds a and lacks b. A full, unfiltered cache is complete everywhere, because even a
// missing child is known to be missing. Once it is filtered or not full, the root is no longer
// complete and a child counts only if it is present: a does, b does not.
TEST(FCacheNodeTest, Completeness) {
  auto indexed = FIndexedNode::indexedNodeWithNode(node(R"({"a":1})"));
  struct Case {
    bool full, filtered;
    bool root, childA, childB;
  } cases[] = {
      {true, false, true, true, true},
      {true, true, false, true, false},
      {false, false, false, true, false},
  };
  for (const Case& c : cases) {
    FCacheNode cache(indexed, c.full, c.filtered);
    EXPECT_EQ(cache.isCompleteForPath(FPath()), c.root);
    // The first step of the path decides: a is a leaf with nothing below it, yet the deeper path
    // is complete because a itself is.
    EXPECT_EQ(cache.isCompleteForPath(FPath("a/deeper")), c.childA);
    EXPECT_EQ(cache.isCompleteForChild("b"), c.childB);
    EXPECT_EQ(cache.node(), indexed->node());
  }
}

} // namespace sync_records_test
} // namespace vod
