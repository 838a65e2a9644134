/*
 * Exercises the tree of pending local writes: how writes stack up, what removing one uncovers, and
 * how they are laid over server data to give what observers see. Writes are kept as records in the
 * order they were made, next to a merged form of the visible ones; removals must keep the two in
 * step, and several tests check this by rebuilding the merged form from the records. Reads take a
 * path and, where needed, the server's data at that path. Throughout, a null pointer means not
 * known or not affected, while an empty node means known to be absent.
 */
#include "database/sync/FWriteTree.h"

#include "SyncTestUtil.h"
#include "database/sync/FWriteTreeRef.h"
#include "database/sync_types/FCacheNode.h"
#include "platform/text/Error.h"

#include <gtest/gtest.h>

namespace vod {
namespace f_write_tree_test {

using synctest::cacheNode;
using synctest::json;
using synctest::node;
using synctest::writes;

// The keys of the text are the paths of the writes, so it shows where a write sits as well as its
// value: a write at "a/b" gives {"a/b":1}, while a set of "a" gives {"a":{"b":1}}.
std::string visible(const FWriteTree& tree) {
  return writeJson(tree.visibleWrites().valForExport(true), JsonWriteOptions{true}).value();
}

// Keeps the two kinds of nothing apart: a null pointer gives the nil marker, an empty node gives
// "null".
std::string text(const FNodePtr& n) {
  return n ? json(n) : "<nil>";
}

std::shared_ptr<FWriteTree> makeTree() {
  return std::make_shared<FWriteTree>();
}

// Removing writes: shadowing, overlap rebuilds, hidden writes, unknown ids.
TEST(FWriteTreeTest, RemovingAShadowedSetChangesNothing) {
  auto tree = makeTree();
  tree->addOverwriteAtPath(FPath("a/b"), node("1"), 1, true);
  tree->addOverwriteAtPath(FPath("a"), node(R"({"c":2})"), 2, true);
  const std::string before = visible(*tree);
  // The later set of "a" has replaced everything below it, so dropping the older "a/b" changes
  // nothing visible. The answer is false, yet the record itself goes away, as the size check
  // shows.
  EXPECT_FALSE(tree->removeWriteId(1));
  EXPECT_EQ(visible(*tree), before);
  EXPECT_EQ(tree->allWrites().size(), 1u);
}

// The set of "a" hid the earlier "a/b" from the visible writes. Removing the set must bring it
// back, which is possible because the record of write 1 is still kept.
TEST(FWriteTreeTest, RemovingASetBelowWhichAnEarlierWriteLiesRebuilds) {
  auto tree = makeTree();
  tree->addOverwriteAtPath(FPath("a/b"), node("1"), 1, true);
  tree->addOverwriteAtPath(FPath("a"), node(R"({"c":2})"), 2, true);
  EXPECT_EQ(visible(*tree), R"({"a":{"c":2}})");
  EXPECT_TRUE(tree->removeWriteId(2));
  EXPECT_EQ(visible(*tree), R"({"a/b":1})");
}

// No server data is passed, so both answers come from the writes alone. After write 2 is gone,
// "a/b" must fall back to the 1 inside the set of "a", not to nothing.
TEST(FWriteTreeTest, RevertingAWriteBelowAPendingAncestorShowsTheAncestorAgain) {
  auto tree = makeTree();
  tree->addOverwriteAtPath(FPath("a"), node(R"({"b":1})"), 1, true);
  tree->addOverwriteAtPath(FPath("a/b"), node("2"), 2, true);
  EXPECT_EQ(text(tree->calculateCompleteEventCacheAtPath(FPath("a/b"), nullptr, std::nullopt, false)), "2");
  EXPECT_TRUE(tree->removeWriteId(2));
  EXPECT_EQ(text(tree->calculateCompleteEventCacheAtPath(FPath("a/b"), nullptr, std::nullopt, false)), "1");
  EXPECT_EQ(visible(*tree), R"({"a":{"b":1}})");
}

// A write added with false as its last argument is recorded but not shown. Removing it uncovers
// nothing, so the answer is false although the record is dropped.
TEST(FWriteTreeTest, RemovingAHiddenSetReturnsNo) {
  auto tree = makeTree();
  tree->addOverwriteAtPath(FPath("a"), node("1"), 1, false);
  EXPECT_EQ(visible(*tree), "{}");
  EXPECT_FALSE(tree->removeWriteId(1));
  EXPECT_TRUE(tree->allWrites().empty());
}

// The update spans "u/k/m" and "u/n", and both must go. "u2" only shares its first letter with "u"
// and is a separate key, so it has to survive.
TEST(FWriteTreeTest, RemovingAnUpdateRemovesExactlyItsWrites) {
  auto tree = makeTree();
  tree->addOverwriteAtPath(FPath("x"), node("9"), 1, true);
  tree->addMergeAtPath(FPath("u"), writes(R"({"k/m":1,"n":2})"), 2);
  tree->addOverwriteAtPath(FPath("u2"), node("3"), 3, true);
  EXPECT_TRUE(tree->removeWriteId(2));
  EXPECT_EQ(visible(*tree), R"({"u2":3,"x":9})");
}

// An id that was never used and one already removed behave alike: false, with no effect on the
// other writes.
TEST(FWriteTreeTest, UnknownWriteIdChangesNothing) {
  auto tree = makeTree();
  tree->addOverwriteAtPath(FPath("a"), node("1"), 1, true);
  EXPECT_FALSE(tree->removeWriteId(7));
  EXPECT_EQ(tree->allWrites().size(), 1u);
  EXPECT_EQ(visible(*tree), R"({"a":1})");
  EXPECT_EQ(tree->writeForId(7), nullptr);
  EXPECT_NE(tree->writeForId(1), nullptr);
  EXPECT_TRUE(tree->removeWriteId(1));
  EXPECT_FALSE(tree->removeWriteId(1)); // a second acknowledgement of the same id
}

// The purged records come back in the order they were made, and both the record list and the
// visible writes end up empty.
TEST(FWriteTreeTest, RemoveAllWritesAnswersThePendingRecords) {
  auto tree = makeTree();
  tree->addOverwriteAtPath(FPath("a"), node("1"), 1, true);
  tree->addMergeAtPath(FPath("b"), writes(R"({"c":1})"), 2);
  auto purged = tree->removeAllWrites();
  ASSERT_EQ(purged.size(), 2u);
  EXPECT_EQ(purged[0]->writeId(), 1);
  EXPECT_EQ(purged[1]->writeId(), 2);
  EXPECT_TRUE(tree->allWrites().empty());
  EXPECT_EQ(visible(*tree), "{}");
}

// Removing writes one by one, in a given order, from lists where writes lie beside, above and
// below one another: after every removal the visible writes are the layering of those left, and
// the answer is yes exactly when the removed write was visible and no later visible write covers it.
struct RemovalCase {
  const char* name;
  // Each write: "set PATH JSON", "hidden PATH JSON" or "update PATH JSON"; ids 1, 2, ...
  std::vector<std::string> writes;
  // Ids follow the position in the list above, starting at 1. An id may be unknown or repeated, in
  // which case that removal must do nothing.
  std::vector<int64_t> removalOrder;
};

// Replays each list of writes, removes them in the given order, and checks each removal in two
// ways: the boolean answer against a direct scan of the records, and the visible writes against a
// full rebuild.
TEST(FWriteTreeTest, RemovalsKeepTheVisibleWritesOfThoseLeft) {
  std::vector<RemovalCase> cases = {
      {"siblings in order", {"set a 1", "set b 2", "set c 3"}, {1, 2, 3}},
      {"siblings out of order", {"set a 1", "set b 2", "set c 3"}, {2, 3, 1}},
      {"the same path twice", {"set a 1", "set a 2", "set b 3"}, {1, 2, 3}},
      {"the same path twice, later first", {"set a 1", "set a 2"}, {2, 1}},
      {"a child then its parent", {"set a/b 1", R"(set a {"c":2})", "set d 4"}, {1, 2, 3}},
      {"a parent then its child", {R"(set a {"b":1})", "set a/b 2", "set a/c 3"}, {1, 3, 2}},
      {"the root above everything", {"set a/b 1", R"(set / {"x":1})", "set a/c 3"}, {1, 3, 2}},
      {"updates beside and over sets",
       {"set u/k 1", R"(update u {"k":2,"n":3})", "set v 4", "set u/n 5"},
       {1, 2, 4, 3}},
      {"updates below a set",
       {R"(set u {"k":0})", R"(update u/k {"m":1})", R"(update w {"a/b":2})"},
       {3, 2, 1}},
      {"hidden writes in between",
       {"set a 1", "hidden a 2", "set a/b 3", "hidden b 4", "set b 5"},
       {2, 1, 4, 3, 5}},
      {"unknown and repeated ids", {"set a 1", "set b 2"}, {3, 1, 1, 2}},
  };
  // Siblings enough for the large form of the children, acknowledged in order, in reverse, and
  // around a write above them.
  std::vector<RemovalCase> many(3, RemovalCase{"", {}, {}});
  many[0].name = "many siblings in order";
  many[1].name = "many siblings in reverse";
  many[2].name = "many siblings below a later parent";
  // The three-digit keys k100 to k139 have equal length, so their key order is also their numeric
  // order.
  for (int i = 0; i < 40; ++i) {
    for (RemovalCase& c : many)
      c.writes.push_back("set t/k" + std::to_string(100 + i) + " " + std::to_string(i));
    many[0].removalOrder.push_back(i + 1);
    many[1].removalOrder.push_back(40 - i);
    // The parent set inserted below takes id 21, so siblings 0 to 19 keep the ids 1 to 20 and
    // siblings 20 to 39 move up to 22 to 41.
    many[2].removalOrder.push_back(i + 1 + (i >= 20 ? 1 : 0));
  }
  // At index 20 the set lies over the first twenty siblings and under the last twenty. Removing
  // one of the first group must therefore answer false, and one of the second group true.
  many[2].writes.insert(many[2].writes.begin() + 20, R"(set t {"k100":"x"})");
  // The parent goes last, after the siblings on both sides of it.
  many[2].removalOrder.push_back(21);
  cases.insert(cases.end(), many.begin(), many.end());
  for (const RemovalCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = makeTree();
    int64_t id = 0;
    for (const std::string& write : c.writes) {
      // Only the first two spaces separate fields, so the JSON part may contain spaces of its own.
      size_t space = write.find(' '), second = write.find(' ', space + 1);
      std::string kind = write.substr(0, space);
      std::string path = write.substr(space + 1, second - space - 1);
      std::string data = write.substr(second + 1);
      // A lone slash stands for the root, since an empty path could not be written between two
      // spaces.
      FPath at(path == "/" ? "" : path);
      if (kind == "update") {
        tree->addMergeAtPath(at, writes(data), ++id);
      } else {
        tree->addOverwriteAtPath(at, node(data), ++id, kind == "set");
      }
    }
    for (int64_t removing : c.removalOrder) {
      SCOPED_TRACE("removing " + std::to_string(removing));
      // Null for unknown or already removed ids. The record has to be fetched before the removal,
      // and so does the scan below have to run, because afterwards the tree no longer lists it.
      FWriteRecordPtr removed = tree->writeForId(removing);
      bool covered = false, later = false;
      // The records are in write order, so only those after the removed one can cover it. With
      // "set u/k 1" followed by an update of "u" that writes "k", the update contains the path
      // "u/k", so removing the set must answer false.
      for (const FWriteRecordPtr& other : tree->allWrites()) {
        if (other == removed)
          later = true;
        else if (later && removed && other->visible() && FWriteTree::record(*other, removed->path()))
          covered = true;
      }
      EXPECT_EQ(tree->removeWriteId(removing), removed && removed->visible() && !covered);
      const std::string incremental = visible(*tree);
      // Rebuilds the visible writes from the remaining records. The text taken just before came
      // from the removal itself, so a difference means that the removal missed something or took
      // away too much.
      tree->resetTree();
      EXPECT_EQ(incremental, visible(*tree));
    }
    EXPECT_TRUE(tree->allWrites().empty());
    EXPECT_EQ(visible(*tree), "{}");
  }
}

// Removals change the visible writes in place where nothing else holds them: a copy of the visible
// writes taken earlier keeps the writes it had.
TEST(FWriteTreeTest, VisibleWritesTakenBeforeRemovalsKeepTheirWrites) {
  // Forty siblings and one update are removed in mixed order without a rebuild in between, so an
  // error made by one removal would carry over into the next.
  auto tree = makeTree();
  for (int i = 0; i < 40; ++i) {
    tree->addOverwriteAtPath(FPath("t/k" + std::to_string(100 + i)), node(std::to_string(i)), i + 1, true);
  }
  tree->addMergeAtPath(FPath("u"), writes(R"({"a":1,"b/c":2})"), 41);
  std::vector<std::pair<FCompoundWrite, std::string>> taken;
  for (int64_t id : {5, 1, 41, 40, 20, 2, 3, 4, 39, 21, 6}) {
    // Copies are taken before odd ids only. The tree thus runs both right after being copied and
    // through stretches such as 40, 20, 2, where no new copy is made.
    if (id % 2 == 1) taken.emplace_back(tree->visibleWrites(), visible(*tree));
    SCOPED_TRACE(id);
    // None of these writes covers another, so each removal uncovers something and answers true.
    EXPECT_TRUE(tree->removeWriteId(id));
    // The expected text is layered from the remaining records alone, independently of what the
    // removals did to the tree.
    EXPECT_EQ(visible(*tree), writeJson(FWriteTree::layerTreeFromWrites(tree->allWrites(),
                                                                        FWriteTree::defaultFilter(), FPath())
                                            .valForExport(true),
                                        JsonWriteOptions{true})
                                  .value());
  }
  for (const auto& [write, text] : taken) {
    // Each copy must still read as it did when taken, although the tree has since lost further
    // writes.
    EXPECT_EQ(writeJson(write.valForExport(true), JsonWriteOptions{true}).value(), text);
  }
}

// The purged set of "a" must leave no trace: removing the new "a/b" may not bring its 1 back, so
// only "c" remains.
TEST(FWriteTreeTest, RemovalsAfterRemovingAllWritesSeeOnlyTheNewWrites) {
  auto tree = makeTree();
  tree->addOverwriteAtPath(FPath("a"), node(R"({"b":1})"), 1, true);
  tree->removeAllWrites();
  tree->addOverwriteAtPath(FPath("a/b"), node("2"), 2, true);
  tree->addOverwriteAtPath(FPath("c"), node("3"), 3, true);
  EXPECT_TRUE(tree->removeWriteId(2));
  EXPECT_EQ(visible(*tree), R"({"c":3})");
}

// The rebuild has to skip the hidden record without losing it. By default "a" still shows the
// server's 0, and asking for hidden writes gives 1.
TEST(FWriteTreeTest, HiddenSetsStayHiddenAfterARebuild) {
  auto tree = makeTree();
  tree->addOverwriteAtPath(FPath("a"), node("1"), 1, false);
  tree->addOverwriteAtPath(FPath("b"), node("2"), 2, true);
  tree->resetTree();
  EXPECT_EQ(visible(*tree), R"({"b":2})");
  EXPECT_EQ(text(tree->calculateCompleteEventCacheAtPath(FPath("a"), node("0"), std::nullopt, false)), "0");
  EXPECT_EQ(text(tree->calculateCompleteEventCacheAtPath(FPath("a"), node("0"), std::nullopt, true)), "1");
}

// Complete event data, with and without exclusions.
struct EventCacheCase {
  const char* name;
  const char* path;
  const char* server; // nullptr: incomplete
  // Ids of writes to leave out of the result, as if they had not been made.
  std::optional<std::vector<int64_t>> exclude;
  // Whether writes recorded as not visible take part as well.
  bool hidden;
  const char* expected;
};

// The fixed writes are a set of "p", a child set inside it, a partial update of "q" and a hidden
// set of "r". Leaving out write 1 at "p" lets the server's "z" return while "a" stays 10 from
// write 2. The update of "q" alone cannot give a complete value, because the rest of "q" is
// unknown without server data.
TEST(FWriteTreeTest, CompleteEventCacheTable) {
  auto tree = makeTree();
  tree->addOverwriteAtPath(FPath("p"), node(R"({"a":1,"b":2})"), 1, true);
  tree->addOverwriteAtPath(FPath("p/a"), node("10"), 2, true);
  tree->addMergeAtPath(FPath("q"), writes(R"({"x/y":1})"), 3);
  tree->addOverwriteAtPath(FPath("r"), node("5"), 4, false);
  const EventCacheCase cases[] = {
      {"set covers the location", "p", R"({"z":1})", std::nullopt, false, R"({"a":10,"b":2})"},
      {"set above the location", "p/b", nullptr, std::nullopt, false, "2"},
      {"no write: the server data", "s", R"({"k":1})", std::nullopt, false, R"({"k":1})"},
      {"no write and no server data", "s", nullptr, std::nullopt, false, "<nil>"},
      {"partial update over unknown data", "q", nullptr, std::nullopt, false, "<nil>"},
      {"partial update over server data", "q", R"({"x":{"z":2},"w":3})", std::nullopt, false,
       R"({"w":3,"x":{"y":1,"z":2}})"},
      {"excluding the set at the location", "p", R"({"z":1})", std::vector<int64_t>{1}, false,
       R"({"a":10,"z":1})"},
      {"excluding both writes", "p", R"({"z":1})", std::vector<int64_t>{1, 2}, false, R"({"z":1})"},
      {"hidden write excluded from view", "r", "1", std::nullopt, false, "1"},
      {"hidden write included", "r", "1", std::vector<int64_t>{}, true, "5"},
      {"hidden write included and excluded", "r", "1", std::vector<int64_t>{4}, true, "1"},
  };
  for (const EventCacheCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer tells the tree that the server data is incomplete, which differs from passing
    // an empty node.
    FNodePtr server = c.server ? node(c.server) : nullptr;
    EXPECT_EQ(text(tree->calculateCompleteEventCacheAtPath(FPath(c.path), server, c.exclude, c.hidden)),
              c.expected);
  }
}

// This call gathers only children: a priority is dropped, whether it comes from a write or from
// the server.
TEST(FWriteTreeTest, CompleteEventChildren) {
  auto tree = makeTree();
  tree->addOverwriteAtPath(FPath("leaf"), node("1"), 1, true);
  tree->addOverwriteAtPath(FPath("obj"), node(R"({".priority":3,"a":1})"), 2, true);
  tree->addMergeAtPath(FPath("m"), writes(R"({"a":5,"b/c":6})"), 3);
  // The set replaces the location with a leaf, so the server's "x" is hidden and no children are
  // left.
  EXPECT_EQ(json(tree->calculateCompleteEventChildrenAtPath(FPath("leaf"), node(R"({"x":1})"))), "null");
  EXPECT_EQ(json(tree->calculateCompleteEventChildrenAtPath(FPath("obj"), node(R"({"x":1})"))), R"({"a":1})");
  // Server children with the writes applied; "a" is written completely, "b" only partly.
  EXPECT_EQ(json(tree->calculateCompleteEventChildrenAtPath(FPath("m"), node(R"({"b":{"d":1},"z":2})"))),
            R"({"a":5,"b":{"c":6,"d":1},"z":2})");
  EXPECT_EQ(json(tree->calculateCompleteEventChildrenAtPath(FPath("none"), node(R"({".priority":1,"z":2})"))),
            R"({"z":2})");
}

// The answer tells what to show after the server has written a child. Null means that a pending
// write shadows the child completely, so the server's 9 at "a" must not be shown. For "b" the
// local x is laid over the server's y, and "c" passes through as 3.
TEST(FWriteTreeTest, EventCacheAfterServerOverwrite) {
  auto tree = makeTree();
  tree->addOverwriteAtPath(FPath("v/a"), node("1"), 1, true);
  tree->addMergeAtPath(FPath("v/b"), writes(R"({"x":1})"), 2);
  FNodePtr server = node(R"({"a":9,"b":{"y":2},"c":3})");
  EXPECT_EQ(tree->calculateEventCacheAfterServerOverwriteAtPath(FPath("v"), FPath("a"), nullptr, server),
            nullptr);
  EXPECT_EQ(
      text(tree->calculateEventCacheAfterServerOverwriteAtPath(FPath("v"), FPath("b"), nullptr, server)),
      R"({"x":1,"y":2})");
  EXPECT_EQ(
      text(tree->calculateEventCacheAfterServerOverwriteAtPath(FPath("v"), FPath("c"), nullptr, server)),
      "3");
}

// The view's path and the child path are walked without being joined: a write found in either part
// (at, above or below the end) must give what the joined path gives.
TEST(FWriteTreeTest, EventCacheAfterServerOverwriteAcrossBothPaths) {
  auto tree = makeTree();
  tree->addOverwriteAtPath(FPath("u"), node(R"({"a":{"b":1}})"), 1, true);
  tree->addOverwriteAtPath(FPath("v/w/a/b"), node("2"), 2, true);
  tree->addMergeAtPath(FPath("v/w/c"), writes(R"({"d/e":3})"), 3);
  FNodePtr server = node(R"({"u":{"a":7},"v":{"w":{"a":{"b":9,"z":8},"c":{"d":{"f":4}},"g":5}}})");
  struct Case {
    const char* path;
    const char* childPath;
    const char* expected; // "<nil>": a write shadows the location
  };
  const Case cases[] = {
      {"u", "a", "<nil>"},                    // write above the view's path
      {"", "u/a", "<nil>"},                   // ... above the child path
      {"v/w", "a/b", "<nil>"},                // write exactly at the end
      {"v/w/a", "b", "<nil>"},                // ... split differently
      {"v/w", "a", R"({"b":2,"z":8})"},       // a write below the child
      {"v", "w/c", R"({"d":{"e":3,"f":4}})"}, // a merge below, across both parts
      {"v/w", "g", "5"},                      // no write near
      {"v/w", "", R"({"a":{"b":2,"z":8},"c":{"d":{"e":3,"f":4}},"g":5})"},
  };
  for (const Case& c : cases) {
    FPath path(c.path);
    FPath childPath(c.childPath);
    // The server node has to be the data at the view's path, not at the root, so it is looked up
    // for each case.
    EXPECT_EQ(text(tree->calculateEventCacheAfterServerOverwriteAtPath(path, childPath, nullptr,
                                                                       server->getChild(path))),
              c.expected)
        << c.path << " + " << c.childPath;
    // Splitting the location in two must make no difference, so the joined path serves as the
    // reference.
    EXPECT_EQ(text(tree->shadowingWriteAtPath(path, childPath)),
              text(tree->shadowingWriteAtPath(path.child(childPath))))
        << c.path << " + " << c.childPath;
  }
  // A write above the end answers its child there, whichever part the remaining keys come from.
  EXPECT_EQ(text(tree->shadowingWriteAtPath(FPath("u"), FPath("a/b"))), "1");
  EXPECT_EQ(text(tree->shadowingWriteAtPath(FPath(""), FPath("u/a"))), R"({"b":1})");
  EXPECT_EQ(text(tree->shadowingWriteAtPath(FPath("u/a/b"), FPath(""))), "1");
  // The set of "u" covers this place without holding a value there. The answer is an empty node,
  // since the write does say that nothing is there.
  EXPECT_EQ(text(tree->shadowingWriteAtPath(FPath("u/x"), FPath("y"))), "null");
  EXPECT_EQ(text(tree->shadowingWriteAtPath(FPath("v/w"), FPath("c/d/e"))), "3"); // set by the merge
  EXPECT_EQ(tree->shadowingWriteAtPath(FPath("v/w"), FPath("c/d")), nullptr);     // only below it
}

// A child is complete if a write sets it whole or the server cache holds it. "a" comes from the
// write alone, "b" combines the update with the server's y, and "c" is unknown in a partial cache
// but known to be absent in a complete one.
TEST(FWriteTreeTest, CompleteChild) {
  auto tree = makeTree();
  tree->addOverwriteAtPath(FPath("v/a"), node("1"), 1, true);
  tree->addMergeAtPath(FPath("v/b"), writes(R"({"x":1})"), 2);
  auto partial = cacheNode(node(R"({"b":{"y":2}})"), false, false);
  EXPECT_EQ(text(tree->calculateCompleteChildAtPath(FPath("v"), "a", *partial)), "1");
  EXPECT_EQ(text(tree->calculateCompleteChildAtPath(FPath("v"), "b", *partial)), R"({"x":1,"y":2})");
  EXPECT_EQ(text(tree->calculateCompleteChildAtPath(FPath("v"), "c", *partial)), "<nil>");
  auto complete = cacheNode(node(R"({"b":{"y":2}})"), true, false);
  EXPECT_EQ(text(tree->calculateCompleteChildAtPath(FPath("v"), "c", *complete)), "null");
}

// A set contains its own path and everything below it. An update contains only what its single
// writes cover: "a/b/z" lies below the written "b", but "a/c" is written only in part through
// "c/d", and "a" itself is not replaced.
TEST(FWriteTreeTest, RecordContainsPath) {
  FWriteRecord set(FPath("a"), node("1"), 1, true);
  FWriteRecord update(FPath("a"), writes(R"({"b":1,"c/d":2})"), 2);
  EXPECT_TRUE(FWriteTree::record(set, FPath("a")));
  EXPECT_TRUE(FWriteTree::record(set, FPath("a/x")));
  EXPECT_FALSE(FWriteTree::record(set, FPath("")));
  EXPECT_TRUE(FWriteTree::record(update, FPath("a/b/z")));
  EXPECT_TRUE(FWriteTree::record(update, FPath("a/c/d")));
  EXPECT_FALSE(FWriteTree::record(update, FPath("a/c")));
  EXPECT_FALSE(FWriteTree::record(update, FPath("a")));
}

// Layers records as seen from a root below where they were written. An update counts there once
// one of its values reaches the root: "k/m" gives no value at "u/k", while {"k":{"m":7}} gives 7
// at "u/k/m". The last check filters out record 2, because a set of the database root would cover
// "z" too.
TEST(FWriteTreeTest, LayeringUpdatesAboveTheRoot) {
  std::vector<FWriteRecordPtr> records = {
      std::make_shared<const FWriteRecord>(FPath("u"), writes(R"({"k/m":1})"), 1)};
  auto all = [](const FWriteRecord&) { return true; };
  EXPECT_TRUE(FWriteTree::layerTreeFromWrites(records, all, FPath("u/k")).isEmpty());
  records = {std::make_shared<const FWriteRecord>(FPath("u"), writes(R"({"k":{"m":7}})"), 1)};
  FCompoundWrite layered = FWriteTree::layerTreeFromWrites(records, all, FPath("u/k/m"));
  EXPECT_EQ(text(layered.rootWrite()), "7");
  // A set above the root contributes its child there; a later write wins.
  records.push_back(std::make_shared<const FWriteRecord>(FPath(""), node(R"({"u":{"k":{"m":8}}})"), 2, true));
  EXPECT_EQ(text(FWriteTree::layerTreeFromWrites(records, all, FPath("u/k/m")).rootWrite()), "8");
  // Unrelated paths contribute nothing.
  EXPECT_TRUE(FWriteTree::layerTreeFromWrites(
                  records, [](const FWriteRecord& r) { return r.writeId() == 1; }, FPath("z"))
                  .isEmpty());
}

// The neighbour is searched in the merged data, not in the server's: the server has b at 2, but
// the pending 5 moves it behind c. Stepping past either end gives no result rather than wrapping
// around.
TEST(FWriteTreeTest, NextNodeAfterPostAtBothEnds) {
  auto tree = makeTree();
  tree->addOverwriteAtPath(FPath("v/b"), node("5"), 1, true);
  FNodePtr server = node(R"({"a":1,"b":2,"c":3})");
  const FIndex& value = *FValueIndex::valueIndex();
  // With the write, the order by value is a:1, c:3, b:5.
  auto next = [&](const char* name, const char* val, bool reverse) {
    // The post carries its value as well as its name, because the index sorts by value and needs
    // both to find the position.
    auto found =
        tree->calculateNextNodeAfterPost(FNamedNode(name, node(val)), FPath("v"), server, reverse, value);
    return found ? found->name : std::string("<nil>");
  };
  EXPECT_EQ(next("a", "1", false), "c");
  EXPECT_EQ(next("c", "3", false), "b");
  EXPECT_EQ(next("b", "5", false), "<nil>");
  EXPECT_EQ(next("b", "5", true), "c");
  EXPECT_EQ(next("a", "1", true), "<nil>");
  // Without a write or server data at "w" there is nothing to step through, so the answer is also
  // empty.
  EXPECT_EQ(tree->calculateNextNodeAfterPost(FNamedNode("a", node("1")), FPath("w"), nullptr, false, value),
            std::nullopt);
  // A set covering the location is iterated without server data.
  tree->addOverwriteAtPath(FPath("w"), node(R"({"x":1,"y":2})"), 2, true);
  auto found =
      tree->calculateNextNodeAfterPost(FNamedNode("x", node("1")), FPath("w"), nullptr, false, value);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "y");
}

// A reference binds the tree to one path, so its calls take paths relative to that path: "b" here
// means "a/b".
TEST(FWriteTreeRefTest, ForwardsAtItsPath) {
  auto tree = makeTree();
  tree->addOverwriteAtPath(FPath("a/b"), node("1"), 1, true);
  FWriteTreeRef ref = tree->childWritesForPath(FPath("a"));
  EXPECT_EQ(text(ref.shadowingWriteAtPath(FPath("b"))), "1");
  EXPECT_EQ(ref.shadowingWriteAtPath(FPath("c")), nullptr);
  EXPECT_EQ(text(ref.calculateCompleteEventCacheWithCompleteServerCache(node(R"({"c":2})"))),
            R"({"b":1,"c":2})");
  // Going down a key gives a reference to the deeper path. The set lies exactly there, so its
  // value is complete without server data.
  FWriteTreeRef child = ref.childWriteTreeRef("b");
  EXPECT_EQ(child.path().toString(), "/a/b");
  EXPECT_EQ(text(child.calculateCompleteEventCacheWithCompleteServerCache(nullptr)), "1");
  // The reference sees writes made after it was created.
  tree->addOverwriteAtPath(FPath("a/c"), node("3"), 2, true);
  EXPECT_EQ(text(ref.shadowingWriteAtPath(FPath("c"))), "3");
}

} // namespace f_write_tree_test
} // namespace vod
