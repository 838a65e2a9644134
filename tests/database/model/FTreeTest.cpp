/*
 * Exercises a mutable tree through views that share nodes. Asking for a missing path gives a
 * detached view; storing a value links it and its missing ancestors into the tree, and clearing it
 * unlinks whatever became empty. The walks are checked by recording paths or names from a
 * callback, and those lists are sorted where sibling order is not part of the expectation.
 */
#include "database/model/FTree.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vod {
namespace f_tree_test {

using Tree = FTree<int>;

TEST(FTreeTest, SubTreeOfMissingLocationIsDetached) {
  Tree root;
  Tree ab = root.subTree(FPath("a/b"));
  EXPECT_EQ(ab.getValue(), std::nullopt);
  EXPECT_FALSE(root.hasChildren());
  EXPECT_TRUE(root.isEmpty());
  EXPECT_EQ(root.node()->childCount, 0);
  EXPECT_EQ(root.subTree(FPath("")).node().get(), root.node().get());
}

TEST(FTreeTest, SettingValueAttachesAndNullDetachesTheChain) {
  Tree root;
  Tree ab = root.subTree(FPath("a/b"));
  // Storing 5 links b under a and a under the root. The root counts direct children, so its count
  // is 1.
  ab.setValue(5);
  EXPECT_EQ(root.node()->childCount, 1);
  EXPECT_TRUE(root.hasChildren());
  Tree a = root.subTree(FPath("a"));
  EXPECT_TRUE(a.hasChildren());
  EXPECT_EQ(root.subTree(FPath("a/b")).getValue(), 5);
  // Views over the same attached location share the node.
  EXPECT_EQ(root.subTree(FPath("a/b")).node().get(), ab.node().get());

  // With b emptied, a holds neither a value nor a child, so the unlinking goes on up to the root.
  ab.setValue(std::nullopt);
  EXPECT_TRUE(root.isEmpty());
  EXPECT_EQ(root.node()->childCount, 0);
  EXPECT_TRUE(root.node()->children.empty());
}

TEST(FTreeTest, DetachStopsAtFirstAncestorHoldingSomething) {
  Tree root;
  root.subTree(FPath("a")).setValue(1);
  Tree abc = root.subTree(FPath("a/b/c"));
  abc.setValue(3);
  EXPECT_EQ(root.subTree(FPath("a")).node()->childCount, 1);
  // c and then b are unlinked, but a still holds 1, so it stays in the root.
  abc.setValue(std::nullopt);
  Tree a = root.subTree(FPath("a"));
  EXPECT_EQ(a.getValue(), 1);
  EXPECT_FALSE(a.hasChildren());
  EXPECT_EQ(root.node()->childCount, 1);
}

TEST(FTreeTest, ClearRemovesValueAndChildren) {
  Tree root;
  root.subTree(FPath("a")).setValue(1);
  root.subTree(FPath("a/b")).setValue(2);
  root.subTree(FPath("c")).setValue(3);
  // Clearing a also drops a/b, and the emptied a leaves the root, where c alone remains.
  root.subTree(FPath("a")).clear();
  EXPECT_EQ(root.node()->childCount, 1);
  EXPECT_EQ(root.subTree(FPath("c")).getValue(), 3);
  EXPECT_EQ(root.subTree(FPath("a/b")).getValue(), std::nullopt);
}

TEST(FTreeTest, Paths) {
  Tree root;
  EXPECT_TRUE(root.path().isEmpty());
  EXPECT_EQ(root.subTree(FPath("a/b")).path().toString(), "/a/b");
  EXPECT_EQ(root.subTree(FPath("a/b")).name(), "b");
  EXPECT_EQ(Tree(std::nullopt, nullptr, nullptr).name(), "");
}

TEST(FTreeTest, AncestorsFromParentToRoot) {
  Tree root;
  Tree ab = root.subTree(FPath("a/b"));
  std::vector<std::string> seen;
  // Returning false continues the walk, and the overall result is true when a callback stopped it.
  // With the extra flag used further down, the walk begins at the node itself; stopping at a means
  // the root is not reached.
  bool stopped = ab.forEachAncestor([&](const Tree& t) {
    seen.push_back(t.path().toString());
    return false;
  });
  EXPECT_FALSE(stopped);
  EXPECT_EQ(seen, (std::vector<std::string>{"/a", "/"}));
  seen.clear();
  EXPECT_TRUE(ab.forEachAncestor(
      [&](const Tree& t) {
        seen.push_back(t.path().toString());
        return t.name() == "a";
      },
      true));
  EXPECT_EQ(seen, (std::vector<std::string>{"/a/b", "/a"}));
}

TEST(FTreeTest, DescendantOrders) {
  Tree root;
  root.subTree(FPath("a/b")).setValue(1);
  std::vector<std::string> seen;
  // With both flags set the start node is included and children come before their parents; by
  // default it is left out and parents come first.
  root.forEachDescendant([&](const Tree& t) { seen.push_back(t.path().toString()); }, true, true);
  EXPECT_EQ(seen, (std::vector<std::string>{"/a/b", "/a", "/"}));
  seen.clear();
  root.forEachDescendant([&](const Tree& t) { seen.push_back(t.path().toString()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"/a", "/a/b"}));
}

TEST(FTreeTest, ImmediateDescendantsWithValue) {
  Tree root;
  root.subTree(FPath("a")).setValue(1);
  root.subTree(FPath("a/x")).setValue(9); // hidden below a
  // b has no value, so the search goes through it and reports the first value on each branch.
  root.subTree(FPath("b/c")).setValue(2);
  root.subTree(FPath("b/d/e")).setValue(3);
  std::vector<std::string> seen;
  root.forEachImmediateDescendantWithValue([&](const Tree& t) { seen.push_back(t.path().toString()); });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"/a", "/b/c", "/b/d/e"}));
}

TEST(FTreeTest, RemovingChildrenDuringMutationSafeWalk) {
  Tree root;
  for (const char* k : {"a", "b", "c", "d"}) root.subTree(FPath(k)).setValue(1);
  std::vector<std::string> seen;
  // All four children are visited even though one is removed before its turn. That child is then
  // cleared a second time, so a repeated removal must not lower childCount again.
  root.forEachChildMutationSafe([&](const Tree& child) {
    seen.push_back(child.name());
    // Remove this child and, the first time, one that has not been visited yet.
    child.setValue(std::nullopt);
    if (seen.size() == 1) {
      for (const char* k : {"a", "b", "c", "d"}) {
        if (std::find(seen.begin(), seen.end(), k) == seen.end()) {
          root.subTree(FPath(k)).setValue(std::nullopt);
          break;
        }
      }
    }
  });
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_TRUE(root.isEmpty());
  EXPECT_EQ(root.node()->childCount, 0);
}

// A value below the asked path does not count: a/b holds one, yet a itself gives false.
TEST(FTreeTest, ValueExistsAtOrAbove) {
  Tree root;
  root.subTree(FPath("a/b")).setValue(1);
  EXPECT_TRUE(root.valueExistsAtOrAbove(FPath("a/b/c")));
  EXPECT_TRUE(root.valueExistsAtOrAbove(FPath("a/b")));
  EXPECT_FALSE(root.valueExistsAtOrAbove(FPath("a")));
  EXPECT_FALSE(root.valueExistsAtOrAbove(FPath("x/y")));
}

// y is visited too, although it has a child and no value of its own.
TEST(FTreeTest, ForEachChildSeesEveryChild) {
  Tree root;
  root.subTree(FPath("x")).setValue(1);
  root.subTree(FPath("y/z")).setValue(2);
  std::vector<std::string> seen;
  root.forEachChild([&](const Tree& child) { seen.push_back(child.name()); });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "y"}));
}

} // namespace f_tree_test
} // namespace vod
