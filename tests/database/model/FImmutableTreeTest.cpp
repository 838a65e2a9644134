/*
 * Exercises an immutable tree that holds an optional value at each path. Writes go through
 * setValue, removeValueAtPath and setTree, which answer a tree and share the branches off the
 * written path, so many checks compare raw pointers to see what was shared and what was rebuilt. A
 * static setTree that consumes its tree may change it in place, and it is compared with the
 * copying one under several ways of sharing. The remaining tests cover searches along a path,
 * visits of the whole tree, folding from the leaves up, equality, hash and description.
 */
#include "database/model/FImmutableTree.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vod {
namespace f_immutable_tree_test {

using Tree = FImmutableTree<std::string>;
using Ptr = Tree::Ptr;

FPath p(const char* s) {
  return FPath(s);
}

// Values at /, /a and /a/b.
Ptr threeLevels() {
  return Tree::empty()->setValue("root", p("/"))->setValue("A", p("/a"))->setValue("AB", p("/a/b"));
}

// One shared instance stands for the empty tree, so pointers can be compared. Looking up a path
// that leads nowhere answers that instance instead of null, which lets calls be chained on the
// result.
TEST(FImmutableTreeTest, EmptyTree) {
  const Ptr& e = Tree::empty();
  EXPECT_TRUE(e->isEmpty());
  EXPECT_EQ(e.get(), Tree::empty().get());
  EXPECT_EQ(e->subtreeAtPath(p("/a/b")).get(), e.get());
  EXPECT_EQ(e->subtreeAtPath(p("/")).get(), e.get());
  EXPECT_EQ(e->valueAtPath(p("/")), std::nullopt);
  EXPECT_FALSE(Tree::make("x")->isEmpty());
}

// Setting /a/b also creates /a, a node with no value of its own. Removing /a/b must drop both
// nodes, or an empty /a would remain and the result would differ from the empty tree.
TEST(FImmutableTreeTest, SetThenRemoveIsPrunedBackToEmpty) {
  Ptr t = Tree::empty()->setValue("x", p("/a/b"));
  EXPECT_EQ(t->valueAtPath(p("/a/b")), "x");
  EXPECT_EQ(t->valueAtPath(p("/a")), std::nullopt);
  Ptr back = t->removeValueAtPath(p("/a/b"));
  EXPECT_TRUE(back->isEqual(*Tree::empty()));
  EXPECT_TRUE(back->isEmpty());
  EXPECT_TRUE(back->children().isEmpty());
  // The original tree is untouched.
  EXPECT_EQ(t->valueAtPath(p("/a/b")), "x");
}

TEST(FImmutableTreeTest, RemovingAbsentPathAnswersSameTree) {
  Ptr t = threeLevels();
  EXPECT_EQ(t->removeValueAtPath(p("/z")).get(), t.get());
  EXPECT_EQ(t->removeValueAtPath(p("/a/z/y")).get(), t.get());
}

// Removing a value takes its node away only when no children are left; /a loses "A" but stays as
// the way to /a/b.
TEST(FImmutableTreeTest, RemoveKeepsBranchesThatStillHoldSomething) {
  Ptr t = threeLevels();
  Ptr noA = t->removeValueAtPath(p("/a"));
  EXPECT_EQ(noA->valueAtPath(p("/a")), std::nullopt);
  EXPECT_EQ(noA->valueAtPath(p("/a/b")), "AB");
  Ptr noRoot = t->removeValueAtPath(p("/"));
  EXPECT_EQ(noRoot->value(), std::nullopt);
  EXPECT_EQ(noRoot->valueAtPath(p("/a")), "A");
  // A leaf without children disappears entirely.
  EXPECT_TRUE(Tree::make("x")->removeValueAtPath(p("/"))->isEmpty());
}

// A write rebuilds the nodes on its own path and shares the rest: writing /a/z gives new nodes for
// the root and /a, while /b and /a/x stay the same objects.
TEST(FImmutableTreeTest, WritesShareUntouchedSubtrees) {
  Ptr t = Tree::empty()->setValue("1", p("/a/x"))->setValue("2", p("/b/y"));
  Ptr u = t->setValue("3", p("/a/z"));
  EXPECT_EQ(t->subtreeAtPath(p("/b")).get(), u->subtreeAtPath(p("/b")).get());
  EXPECT_NE(t->subtreeAtPath(p("/a")).get(), u->subtreeAtPath(p("/a")).get());
  EXPECT_EQ(t->subtreeAtPath(p("/a/x")).get(), u->subtreeAtPath(p("/a/x")).get());
}

// Storing nullopt is not a removal: the node /a is created and kept. It counts as empty itself,
// yet the root still has a child, which removeValueAtPath would have pruned.
TEST(FImmutableTreeTest, SettingNullDoesNotPrune) {
  Ptr t = Tree::empty()->setValue(std::nullopt, p("/a"));
  EXPECT_FALSE(t->children().isEmpty());
  EXPECT_TRUE(t->subtreeAtPath(p("/a"))->isEmpty());
}

TEST(FImmutableTreeTest, SetTree) {
  Ptr t = threeLevels();
  Ptr cleared = t->setTree(Tree::empty(), p("/a"));
  EXPECT_FALSE(cleared->children().contains("a"));
  EXPECT_EQ(cleared->value(), "root");

  Ptr sub = Tree::make("S")->setValue("T", p("/t"));
  Ptr grafted = t->setTree(sub, p("/q/r"));
  EXPECT_EQ(grafted->valueAtPath(p("/q/r")), "S");
  EXPECT_EQ(grafted->valueAtPath(p("/q/r/t")), "T");
  // The subtree is attached by pointer, not copied; at the empty path the answer is the subtree
  // itself.
  EXPECT_EQ(grafted->subtreeAtPath(p("/q/r")).get(), sub.get());
  EXPECT_EQ(t->setTree(sub, p("/")).get(), sub.get());
  // No collapse: a node left without value and children is kept as a new node.
  Ptr only = Tree::empty()->setValue("x", p("/a"));
  Ptr none = only->setTree(Tree::empty(), p("/a"));
  EXPECT_TRUE(none->isEmpty());
  EXPECT_NE(none.get(), Tree::empty().get());
}

// Every value of a tree by path, copied out of it.
std::map<std::string, std::string> valuesOf(const Ptr& tree) {
  std::map<std::string, std::string> values;
  tree->forEach([&](const FPath& path, const std::string& value) { values[path.toString()] = value; });
  return values;
}

// A tree at /a/k00 .. /a/k39 (children enough for the large form of the children), /a/k05/x and /b.
Ptr manyChildren() {
  Ptr t = Tree::empty()->setValue("B", p("/b"));
  for (int i = 0; i < 40; ++i) {
    std::string key = (i < 10 ? "k0" : "k") + std::to_string(i);
    t = t->setValue("v" + key, p(("/a/" + key).c_str()));
  }
  return t->setValue("X", p("/a/k05/x"));
}

// The consuming setTree answers what setTree answers; it changes in place only what the tree it was
// given alone holds, and whatever another holder shares keeps its values.
TEST(FImmutableTreeTest, ConsumingSetTreeLeavesWhatOthersHoldUnchanged) {
  struct Holder {
    const char* name;
    std::function<Ptr(const Ptr&)> take; // what another holder keeps of the tree (nullptr: nothing)
  };
  // Each entry but the first shares the tree at another level: the root, an inner node, a node
  // further down, or just the children of a node under a different owner. A write may change in
  // place only what lies outside the shared part.
  const std::vector<Holder> holders = {
      {"nothing", [](const Ptr&) { return Ptr(); }},
      {"the whole tree", [](const Ptr& t) { return t; }},
      {"the subtree /a", [](const Ptr& t) { return t->subtreeAtPath(p("/a")); }},
      {"the subtree /a/k05", [](const Ptr& t) { return t->subtreeAtPath(p("/a/k05")); }},
      {"the children of /a",
       [](const Ptr& t) { return Tree::make("other", t->subtreeAtPath(p("/a"))->children()); }},
      {"the children of the root", [](const Ptr& t) { return Tree::make(std::nullopt, t->children()); }},
  };
  struct Change {
    const char* path;
    Ptr newTree;
  };
  // The changes cover removing a leaf, a node with a child and a whole branch, replacing a value,
  // adding below missing nodes, and removing at paths that do not exist.
  const std::vector<Change> changes = {
      {"/a/k07", Tree::empty()},   {"/a/k05", Tree::empty()},     {"/a/k05/x", Tree::empty()},
      {"/a/k39", Tree::make("n")}, {"/a/k50/y", Tree::make("n")}, {"/b", Tree::empty()},
      {"/a", Tree::empty()},       {"/c/d", Tree::make("n")},     {"/a/k00", Tree::make("n")},
      {"/z", Tree::empty()},       {"/a/k20/q", Tree::empty()},
  };
  for (const Holder& holder : holders) {
    for (const Change& change : changes) {
      SCOPED_TRACE(::testing::Message() << holder.name << ", " << change.path);
      Ptr t = manyChildren();
      Ptr held = holder.take(t);
      const auto heldValues = held ? valuesOf(held) : std::map<std::string, std::string>{};
      // The copying setTree supplies the expected values and has to run while t still owns the
      // tree. Its result is a temporary, gone at the end of this statement, so it does not count
      // as another holder.
      const auto expected = valuesOf(t->setTree(change.newTree, p(change.path)));
      const Tree* root = t.get();
      // Only a hold on the root itself stops the root from being reused; a holder of a subtree or
      // of children leaves it solely owned.
      const bool alone = !held || held.get() != root;
      // Moving t hands over its hold. Passing a copy would leave t as a second holder, and the
      // root could not be reused.
      Ptr result = Tree::setTree(std::move(t), change.newTree, p(change.path));
      EXPECT_EQ(valuesOf(result), expected);
      if (held) {
        EXPECT_EQ(valuesOf(held), heldValues);
      }
      // Held once, the root itself is changed and answered.
      EXPECT_EQ(result.get() == root, alone);
    }
  }
  // The new tree may be one the tree itself holds.
  Ptr t = manyChildren();
  const auto before = valuesOf(t);
  // This reference points into the tree being consumed, so the call has to keep that subtree alive
  // and unchanged while it rewrites the node that holds it.
  const Ptr& inside = *t->children().get("a");
  Ptr grafted = Tree::setTree(std::move(t), inside, p("/a/k05"));
  auto expected = before;
  expected.erase("/a/k05");
  expected.erase("/a/k05/x");
  for (const auto& [path, value] : before) {
    // Everything under /a reappears below /a/k05 with the leading "/a" cut off: /a/k00 becomes
    // /a/k05/k00, and /a/k05/x becomes /a/k05/k05/x. The value at /b stays where it was.
    if (path.rfind("/a/", 0) == 0) expected["/a/k05" + path.substr(2)] = value;
  }
  EXPECT_EQ(valuesOf(grafted), expected);
  // The empty path answers the new tree; the shared empty tree is never changed.
  Ptr sub = Tree::make("S");
  EXPECT_EQ(Tree::setTree(manyChildren(), sub, p("/")).get(), sub.get());
  Ptr fromEmpty = Tree::setTree(Tree::empty(), Tree::make("n"), p("/a"));
  EXPECT_EQ(fromEmpty->valueAtPath(p("/a")), "n");
  EXPECT_TRUE(Tree::empty()->isEmpty());
}

TEST(FImmutableTreeTest, RootMostAndLeafMostValues) {
  Ptr t = threeLevels();
  EXPECT_EQ(t->rootMostValueOnPath(p("/a/b/c")), "root");
  EXPECT_EQ(t->leafMostValueOnPath(p("/a/b/c")), "AB");
  auto found = t->findRootMostValueAndPath(p("/a/b/c"));
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->path.isEmpty());
  EXPECT_EQ(found->value, "root");

  auto notRoot = [](const std::string& v) { return v != "root"; };
  EXPECT_EQ(t->rootMostValueOnPath(p("/a/b"), notRoot), "A");
  auto match = t->findRootMostMatchingPath(p("/a/b/c"), [](const std::string& v) { return v == "AB"; });
  ASSERT_TRUE(match);
  EXPECT_EQ(match->path.toString(), "/a/b");
  EXPECT_EQ(match->value, "AB");
  EXPECT_FALSE(t->findRootMostMatchingPath(p("/a/b"), [](const std::string&) { return false; }));
  EXPECT_EQ(t->rootMostValueOnPath(p("/z"), notRoot), std::nullopt);
  // The leaf-most answer starts as this node's own value even when the predicate rejects it.
  EXPECT_EQ(t->leafMostValueOnPath(p("/a/b"), [](const std::string& v) { return v == "nothing"; }), "root");
  EXPECT_EQ(t->leafMostValueOnPath(p("/a/x"), [](const std::string& v) { return v == "A"; }), "A");
}

TEST(FImmutableTreeTest, ContainsValueMatching) {
  Ptr t = threeLevels()->setValue("deep", p("/m/n/o"));
  EXPECT_TRUE(t->containsValueMatching([](const std::string& v) { return v == "deep"; }));
  EXPECT_FALSE(t->containsValueMatching([](const std::string& v) { return v == "none"; }));
  EXPECT_FALSE(Tree::empty()->containsValueMatching([](const std::string&) { return true; }));
}

TEST(FImmutableTreeTest, ForEachOnPathWhileStopsWhereBlockSaysNo) {
  Ptr t = Tree::empty()->setValue("A", p("/a"));
  std::vector<std::string> visited;
  // The root has no value, so the block is first called at /a. Its false ends the walk there, and
  // the answer is that path rather than the full one.
  FPath stopped = t->forEachOnPathWhileBlock(p("/a/b/c"), [&](const FPath& path, const std::string& v) {
    visited.push_back(path.toString() + "=" + v);
    return false;
  });
  EXPECT_EQ(stopped.toString(), "/a");
  EXPECT_EQ(visited, std::vector<std::string>{"/a=A"});

  Ptr u = threeLevels();
  visited.clear();
  FPath end = u->forEachOnPathWhileBlock(p("/a/b"), [&](const FPath& path, const std::string& v) {
    visited.push_back(path.toString());
    return true;
  });
  EXPECT_EQ(end.toString(), "/a/b");
  EXPECT_EQ(visited, (std::vector<std::string>{"/", "/a", "/a/b"}));
  // Running out of children answers the deepest path reached.
  EXPECT_EQ(u->forEachOnPathWhileBlock(p("/a/x/y"), [](const FPath&, const std::string&) { return true; })
                .toString(),
            "/a");
}

TEST(FImmutableTreeTest, ForEachOnPathPerformCallsAboveTheEnd) {
  Ptr t = threeLevels();
  std::vector<std::string> visited;
  // The block sees values strictly above the end of the path; the node at the end is answered
  // instead of being visited. When the path is missing, the shared empty tree comes back.
  Ptr at = t->forEachOnPathPerformBlock(p("/a/b"), [&](const FPath& path, const std::string& v) {
    visited.push_back(path.toString() + "=" + v);
  });
  EXPECT_EQ(visited, (std::vector<std::string>{"/=root", "/a=A"}));
  EXPECT_EQ(at->value(), "AB");
  EXPECT_EQ(t->forEachOnPathPerformBlock(p("/a/z"), [](const FPath&, const std::string&) {}).get(),
            Tree::empty().get());
}

TEST(FImmutableTreeTest, FindOnPath) {
  Ptr t = threeLevels();
  // The search stops at the first block result that is not null, so "A" at /a wins although "AB"
  // further down starts with the same letter.
  auto firstA =
      t->findOnPath(p("/a/b"), [](const FPath& path, const std::string& v) -> std::optional<std::string> {
        if (v.front() == 'A') return path.toString() + ":" + v;
        return std::nullopt;
      });
  EXPECT_EQ(firstA, "/a:A");
  auto none = t->findOnPath(
      p("/a/b"), [](const FPath&, const std::string&) -> std::optional<int> { return std::nullopt; });
  EXPECT_EQ(none, std::nullopt);
}

TEST(FImmutableTreeTest, ForEachVisitsChildrenFirstInLiteralOrder) {
  Ptr t = threeLevels()->setValue("two", p("/2"))->setValue("ten", p("/10"));
  std::vector<std::string> visited;
  t->forEach([&](const FPath& path, const std::string&) { visited.push_back(path.toString()); });
  // A node comes after its children, and sibling keys are ordered as text, so "10" precedes "2".
  EXPECT_EQ(visited, (std::vector<std::string>{"/10", "/2", "/a/b", "/a", "/"}));
  std::vector<std::string> children;
  t->forEachChild([&](const std::string& key, const std::string& v) { children.push_back(key + "=" + v); });
  EXPECT_EQ(children, (std::vector<std::string>{"10=ten", "2=two", "a=A"}));
}

TEST(FImmutableTreeTest, Fold) {
  int calls = 0;
  auto single = Tree::make("v")->foldWithBlock<std::string>(
      [&](const FPath& path, const std::optional<std::string>& value,
          const std::map<std::string, std::string>& children) {
        ++calls;
        EXPECT_TRUE(path.isEmpty());
        EXPECT_EQ(value, "v");
        EXPECT_TRUE(children.empty());
        return std::optional<std::string>("done");
      });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(single, "done");

  // Count values in the tree; a subtree without values answers nothing and is left out.
  Ptr t = threeLevels()->setValue(std::nullopt, p("/n/m"))->setValue("X", p("/x"));
  // The fold works from the leaves up and passes each node the results of its children by key.
  // /a/b gives 1, /a gives 1 + 1 = 2, /x gives 1, and the root 1 + 2 + 1 = 4; /n/m and /n have sum
  // 0 and answer nullopt.
  auto total = t->foldWithBlock<int>([](const FPath&, const std::optional<std::string>& value,
                                        const std::map<std::string, int>& children) -> std::optional<int> {
    int sum = value ? 1 : 0;
    for (const auto& [k, v] : children) sum += v;
    if (sum == 0) return std::nullopt;
    EXPECT_EQ(children.count("n"), 0u);
    return sum;
  });
  EXPECT_EQ(total, 4);
}

// Equality and hash depend on content, not identity; a difference deep in the tree or a missing
// root value is enough to make two trees unequal.
TEST(FImmutableTreeTest, EqualityHashAndDescription) {
  Ptr a = threeLevels();
  Ptr b = threeLevels();
  EXPECT_NE(a.get(), b.get());
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_FALSE(a->isEqual(*b->setValue("other", p("/a/b"))));
  EXPECT_FALSE(a->isEqual(*b->removeValueAtPath(p("/"))));
  EXPECT_EQ(Tree::empty()->hash(), 0u);
  EXPECT_EQ(Tree::make("v")->hash(), std::hash<std::string>{}("v"));

  EXPECT_EQ(Tree::empty()->description(), "FImmutableTree { value=<nil>, children={ } }");
  Ptr d = Tree::make("r")->setValue("1", p("/x"))->setValue("2", p("/y/z"));
  // The description goes one level deep: y shows <nil> because its own value is missing, though
  // /y/z holds "2".
  EXPECT_EQ(d->description(), "FImmutableTree { value=r, children={ x=1 y=<nil> } }");
  EXPECT_EQ(d->debugDescription(), d->description());
}

TEST(FImmutableTreeTest, SharedPointerValues) {
  using NodeTree = FImmutableTree<std::shared_ptr<const int>>;
  auto one = std::make_shared<const int>(1);
  auto t = NodeTree::empty()->setValue(one, p("/a"));
  // A second allocation with the same number checks that shared pointers are compared by what they
  // point to, while the stored pointer itself is kept as given.
  auto u = NodeTree::empty()->setValue(std::make_shared<const int>(1), p("/a"));
  EXPECT_EQ(t->valueAtPath(p("/a"))->get(), one.get());
  EXPECT_TRUE(t->isEqual(*u));
}

} // namespace f_immutable_tree_test
} // namespace vod
