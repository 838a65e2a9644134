// The repo's small value holders: the sparse snapshot tree of on-disconnect values, the snapshot
// holder, the offset clock and server-value resolution of a whole tree; and the public snapshot and
// mutable data views.
#include "database/sync/FSparseSnapshotTree.h"

#include "RepoTestSupport.h"
#include "database/model/FChildrenNode.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/sync/FOffsetClock.h"
#include "database/sync/FServerValues.h"
#include "database/sync/FSnapshotHolder.h"
#include "database/sync/VODMutableData.h"
#include "database/sync/VODServerValue.h"

#include <gtest/gtest.h>

namespace vod::repotest {
namespace f_sparse_snapshot_tree_test {

// Builds small trees, applies writes, removals or views to them, and compares the results mostly
// as JSON text. Test input passes through parse and node to become a node, and val() with json
// turns it back into text for the comparison. Steps within a test block share one object, so each
// expectation depends on the writes above it and reordering them changes the expected text. The
// snapshot tests read fixed nodes through a reference, while the mutable data test writes through
// several views of one value.
FNodePtr node(const Value& value) {
  return FSnapshotUtilities::nodeFrom(value);
}
Value parse(const std::string& text) {
  return parseJson(text).value();
}

// Joins the remembered values as path=json with spaces, in the order the tree visits them, so the
// expected strings pin that order too. A tree with nothing remembered gives an empty string.
std::string remembered(const FSparseSnapshotTree& tree) {
  std::string text;
  tree.forEachTreeAtPath(FPath::empty(), [&](const FPath& path, const FNodePtr& value) {
    if (!text.empty()) text += " ";
    text += path.toString() + "=" + json(value->val());
  });
  return text;
}

// The result of forgetPath tells whether the tree is left empty: true lets a caller drop it, false
// means something is still remembered.
TEST(FSparseSnapshotTreeTest, RememberAndForget) {
  {
    FSparseSnapshotTree tree;
    tree.rememberData(node(Value(1)), FPath("a/b"));
    // A write higher up replaces what was remembered below it, so a/b=1 disappears.
    tree.rememberData(node(Value(2)), FPath("a"));
    EXPECT_EQ(remembered(tree), "/a=2");
  }
  {
    FSparseSnapshotTree tree;
    tree.rememberData(node(parse(R"({"b":1,"c":2})")), FPath("a"));
    // The tree already holds a value at a, so this write goes into that value, changing b from 1
    // to 9 without adding an entry for /a/b.
    tree.rememberData(node(Value(9)), FPath("a/b"));
    EXPECT_EQ(remembered(tree), R"(/a={"b":9,"c":2})");
    // Forgetting part of a value splits it: the entry at /a goes, and its remaining child becomes
    // its own entry, /a/c=2.
    EXPECT_FALSE(tree.forgetPath(FPath("a/b")));
    EXPECT_EQ(remembered(tree), "/a/c=2");
    EXPECT_TRUE(tree.forgetPath(FPath("a/c")));
    EXPECT_EQ(remembered(tree), "");
  }
  {
    FSparseSnapshotTree tree;
    tree.rememberData(node(Value("leaf")), FPath("a"));
    // A leaf has no child b, so there is nothing to forget and the leaf stays.
    EXPECT_FALSE(tree.forgetPath(FPath("a/b")));
    EXPECT_EQ(remembered(tree), "/a=\"leaf\"");
    tree.rememberData(node(Value(1)), FPath("x/y"));
    std::vector<std::string> keys;
    // Only direct children are visited: the value at x/y shows up as x.
    tree.forEachChild([&](const std::string& key, const FSparseSnapshotTree&) { keys.push_back(key); });
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "x"}));
    EXPECT_TRUE(tree.forgetPath(FPath::empty()));
    EXPECT_TRUE(tree.isEmpty());
  }
}

TEST(FSparseSnapshotTreeTest, ResolvesServerValuesOfEveryRememberedValue) {
  FSparseSnapshotTree tree;
  tree.rememberData(node(Value(VODServerValue::timestamp())), FPath("a"));
  tree.rememberData(node(parse(R"({"at":{".sv":"timestamp"},"n":1})")), FPath("b"));
  FOffsetClock clock(std::make_shared<FOffsetClock>(FSystemClock::clock(), 0.0), 0.0);
  struct Fixed : FClock {
    double currentTime() const override { return 1000.0001; }
  };
  FOffsetClock ahead(std::make_shared<Fixed>(), 2.5);
  Dictionary serverValues = FServerValues::generateServerValues(ahead);
  // The clock counts seconds and the timestamp whole milliseconds: 1000.0001 + 2.5 = 1002.5001 s,
  // which gives 1002500.
  EXPECT_EQ(json(Value(serverValues)), R"({"timestamp":1002500})");
  auto resolved = FSparseSnapshotTree::resolveDeferredValueTree(tree, serverValues);
  EXPECT_EQ(remembered(*resolved), R"(/a=1002500 /b={"at":1002500,"n":1})");
  // Resolving builds a separate tree; the source keeps its placeholders and can be resolved again
  // with later values.
  EXPECT_EQ(remembered(tree), R"(/a={".sv":"timestamp"} /b={"at":{".sv":"timestamp"},"n":1})");
}

TEST(FSnapshotHolderTest, ReadsAndReplacesAtPaths) {
  FSnapshotHolder holder;
  EXPECT_TRUE(holder.rootNode()->isEmpty());
  holder.updateSnapshot(FPath(".info/connected"), node(Value(false)));
  holder.updateSnapshot(FPath(".info/serverTimeOffset"), node(Value(5)));
  EXPECT_EQ(json(holder.getNode(FPath(".info"))->val()), R"({"connected":false,"serverTimeOffset":5})");
  // Writing the empty node removes the path, and the sibling stays.
  holder.updateSnapshot(FPath(".info/connected"), FEmptyNode::emptyNode());
  EXPECT_EQ(json(holder.rootNode()->val()), R"({".info":{"serverTimeOffset":5}})");
}

class SnapshotTest : public RepoTest {};

TEST_F(SnapshotTest, DataSnapshot) {
  VODDatabaseReference ref(makeRepo(), FPath("s"));
  VODDataSnapshot empty(ref, FIndexedNode::indexedNodeWithNode(FEmptyNode::emptyNode()));
  EXPECT_FALSE(empty.exists());
  EXPECT_FALSE(empty.hasChildren());
  EXPECT_EQ(empty.childrenCount(), 0u);
  EXPECT_FALSE(empty.children().nextObject());
  EXPECT_TRUE(empty.value().isNull());

  VODDataSnapshot leaf(ref,
                       FIndexedNode::indexedNodeWithNode(FSnapshotUtilities::nodeFrom(Value(3), Value("p"))));
  EXPECT_TRUE(leaf.exists());
  EXPECT_FALSE(leaf.hasChildren());
  EXPECT_EQ(json(leaf.priority()), "\"p\"");
  // The export format wraps a leaf in .value, since a bare 3 has no place for its priority.
  EXPECT_EQ(json(leaf.valueInExportFormat()), R"({".value":3,".priority":"p"})");

  VODDataSnapshot tree(ref, FIndexedNode::indexedNodeWithNode(node(parse(R"({"b":{"x":1},"a":2})"))));
  EXPECT_TRUE(tree.hasChild("b/x"));
  EXPECT_FALSE(tree.hasChild("c"));
  // A path with no data still yields a snapshot, with its key and reference taken from the path.
  VODDataSnapshot missing = tree.childSnapshotForPath("c/d");
  EXPECT_FALSE(missing.exists());
  EXPECT_EQ(*missing.key(), "d");
  EXPECT_EQ(missing.ref().path().toString(), "/s/c/d");
  std::vector<std::string> keys;
  auto children = tree.children();
  while (auto child = children.nextObject())
    keys.push_back(*child->key() + ":" + child->ref().path().toString());
  // Children come in key order, although the input names b first.
  EXPECT_EQ(keys, (std::vector<std::string>{"a:/s/a", "b:/s/b"}));
  EXPECT_EQ(tree.description(), "Snap (s) " + tree.node()->node()->description());
}

TEST(VODMutableDataTest, ViewsShareOneHolder) {
  VODMutableData data(node(parse(R"({"a":{"b":1},"c":2})")));
  EXPECT_FALSE(data.key());
  EXPECT_FALSE(data.parent());
  // The empty segment between the slashes is ignored, so this view is at a/b.
  VODMutableData child = data.childDataByAppendingPath("a//b");
  EXPECT_EQ(*child.key(), "b");
  child.setValue(Value(5));
  EXPECT_EQ(json(data.value()), R"({"a":{"b":5},"c":2})");
  child.parent()->setPriority(Value(7));
  EXPECT_EQ(json(data.childDataByAppendingPath("a").priority()), "7");
  EXPECT_TRUE(data.hasChildren());
  EXPECT_FALSE(child.hasChildren());
  EXPECT_TRUE(data.hasChildAtPath("a/b"));
  EXPECT_EQ(data.childrenCount(), 2u);
  std::vector<std::string> keys;
  auto children = data.children();
  while (auto view = children.nextObject()) keys.push_back(*view->key());
  // Priority order: "c" has no priority, "a" now has 7.
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "a"}));
  EXPECT_TRUE(data.childDataByAppendingPath("a").isEqualToData(child.parent().value()));
  VODMutableData other(node(parse(R"({"a":{"b":5},"c":2})")));
  // The plain values match, but a carries priority 7 in data only, so priorities count in the
  // comparison.
  EXPECT_FALSE(other.isEqualToData(data));
  // A key may not contain a dot, so the write is refused with an exception.
  EXPECT_THROW(child.setValue(Value(Dictionary{{"a.b", Value(1)}})), Exception);
  EXPECT_EQ(VODTransactionResult::successWithValue(data).update()->value(), data.value());
  EXPECT_FALSE(VODTransactionResult::abort().isSuccess());
  EXPECT_FALSE(VODTransactionResult::abort().update());
}

} // namespace f_sparse_snapshot_tree_test
} // namespace vod::repotest
