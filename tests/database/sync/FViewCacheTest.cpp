/*
 * Checks the value types that views are built from: cache nodes with their completeness flags, the
 * event and server cache pair, child changes and the accumulator that merges them, and the sources
 * that supply a complete child. The flags decide whether a missing child means "empty" or
 * "unknown", and the child sources rely on that difference when they choose between event cache,
 * server cache, pending writes and a node handed in. The accumulator tests feed two changes to one
 * key and compare the outcome with the net effect. No sync tree or listen is involved; each test
 * builds its inputs directly.
 */
#include "database/sync/FViewCache.h"

#include "SyncTestUtil.h"
#include "database/sync/FChildChangeAccumulator.h"
#include "database/sync/FCompleteChildSource.h"
#include "database/sync/FWriteTree.h"
#include "database/sync_types/FCacheNode.h"
#include "platform/text/Error.h"

#include <gtest/gtest.h>

namespace vod {
namespace f_view_cache_test {

using synctest::cacheNode;
using synctest::json;
using synctest::node;
using synctest::viewCache;

// The two flags given to `cacheNode` are whether the data is fully loaded and whether it is
// filtered. A filtered or partial node can vouch only for children it contains.
TEST(FCacheNodeTest, Completeness) {
  auto filtered = cacheNode(node(R"({"a":1})"), true, true);
  EXPECT_FALSE(filtered->isCompleteForPath(FPath()));
  EXPECT_TRUE(filtered->isCompleteForChild("a"));
  // A deeper path is judged by its first key: "a" is present, so everything below it is known,
  // even that the leaf 1 has no child "b".
  EXPECT_TRUE(filtered->isCompleteForPath(FPath("a/b")));
  // "b" may exist on the server and just be filtered out, so its absence proves nothing.
  EXPECT_FALSE(filtered->isCompleteForChild("b"));

  auto partial = cacheNode(node(R"({"a":1})"), false, false);
  EXPECT_FALSE(partial->isCompleteForPath(FPath()));
  EXPECT_TRUE(partial->isCompleteForChild("a"));
  EXPECT_FALSE(partial->isCompleteForChild("b"));

  auto complete = cacheNode(node(R"({"a":1})"), true, false);
  EXPECT_TRUE(complete->isCompleteForPath(FPath()));
  // With all data loaded and unfiltered, a missing key is known to be empty, so the answer is true
  // for a child that does not exist.
  EXPECT_TRUE(complete->isCompleteForChild("zzz"));
}

// The event cache comes first in the pair and the server cache second. Here only the server side
// is complete, so only it yields a snapshot.
TEST(FViewCacheTest, CompleteSnapsAndUpdates) {
  auto partial = cacheNode(node(R"({"a":1})"), false, false);
  auto complete = cacheNode(node(R"({"b":2})"), true, false);
  auto cache = viewCache(partial, complete);
  EXPECT_EQ(cache->completeEventSnap(), nullptr);
  EXPECT_EQ(json(cache->completeServerSnap()), R"({"b":2})");
  auto updated = cache->updateEventSnap(FIndexedNode::indexedNodeWithNode(node("5")), true, false);
  EXPECT_EQ(json(updated->completeEventSnap()), "5");
  // Comparing addresses shows that the untouched half is shared with the old pair and not rebuilt.
  EXPECT_EQ(updated->cachedServerSnap().get(), cache->cachedServerSnap().get());
  EXPECT_EQ(cache->completeEventSnap(), nullptr); // the old one is untouched
  // The flags now say not fully loaded but filtered, so 6 is stored without being offered as a
  // complete snapshot.
  auto server = cache->updateServerSnap(FIndexedNode::indexedNodeWithNode(node("6")), false, true);
  EXPECT_EQ(server->completeServerSnap(), nullptr);
  EXPECT_TRUE(server->cachedServerSnap()->isFiltered());
  EXPECT_EQ(server->cachedEventSnap().get(), cache->cachedEventSnap().get());
}

// Builds a change from JSON text. For a removal `value` is the value that was removed; `old` is
// given only for changes of an existing child.
FChange change(int type, const char* key, const char* value, const char* old = nullptr) {
  return FChange(type, FIndexedNode::indexedNodeWithNode(node(value)), std::string(key),
                 old ? FIndexedNode::indexedNodeWithNode(node(old)) : nullptr);
}

TEST(FChangeTest, PrevKeyAndDescription) {
  FChange added = change(FChange::ChildAdded, "a", R"({"x":1})");
  // Returns a new change with the previous key set; the one it is called on keeps having none.
  FChange withPrev = added.changeWithPrevKey(std::string("z"));
  EXPECT_EQ(withPrev.prevKey(), "z");
  EXPECT_EQ(added.prevKey(), std::nullopt);
  EXPECT_EQ(withPrev.childKey(), "a");
  EXPECT_EQ(withPrev.type(), FChange::ChildAdded);
  EXPECT_EQ(added.description(), "event: 0, data: " + node(R"({"x":1})")->val().description());
  EXPECT_EQ(change(FChange::ChildRemoved, "a", "5").description(), "event: 1, data: 5");
}

// Two changes to one key and what the accumulator keeps (type, new value, old value).
struct AccumulateCase {
  const char* name;
  FChange first;
  FChange second;
  int type; // -1: nothing kept
  // Null together with type -1, where there is no change left to compare.
  const char* value;
  // Null means the kept change must carry no old value, which is checked as well.
  const char* old;
};

TEST(FChildChangeAccumulatorTest, Transitions) {
  // The kept change leads from the state before the first change to the state after the second.
  // Changed from 1 to 2 and then removed is a removal of 1, since observers never heard of 2;
  // added as 1 and then changed to 2 is an addition of 2. When both ends are equal, as in 1 to 2
  // and back to 1, nothing remains.
  const AccumulateCase cases[] = {
      {"added then removed", change(0, "k", "1"), change(1, "k", "1"), -1, nullptr, nullptr},
      {"removed then added", change(1, "k", "1"), change(0, "k", "2"), 2, "2", "1"},
      {"changed then removed", change(2, "k", "2", "1"), change(1, "k", "2"), 1, "1", nullptr},
      {"added then changed", change(0, "k", "1"), change(2, "k", "2", "1"), 0, "2", nullptr},
      {"changed then changed", change(2, "k", "2", "1"), change(2, "k", "3", "2"), 2, "3", "1"},
      {"removed then added back unchanged", change(1, "k", "1"), change(0, "k", "1"), -1, nullptr, nullptr},
      {"changed and changed back", change(2, "k", "2", "1"), change(2, "k", "1", "2"), -1, nullptr, nullptr},
  };
  for (const AccumulateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty accumulator, because they share the key "k" and would otherwise be
    // combined with one another.
    FChildChangeAccumulator accumulator;
    accumulator.trackChildChange(c.first);
    accumulator.trackChildChange(c.second);
    auto changes = accumulator.changes();
    if (c.type < 0) {
      EXPECT_TRUE(changes.empty());
      continue;
    }
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].type(), c.type);
    EXPECT_EQ(changes[0].childKey(), "k");
    EXPECT_EQ(json(changes[0].indexedNode()->node()), c.value);
    if (c.old) {
      ASSERT_NE(changes[0].oldIndexedNode(), nullptr);
      EXPECT_EQ(json(changes[0].oldIndexedNode()->node()), c.old);
    } else {
      EXPECT_EQ(changes[0].oldIndexedNode(), nullptr);
    }
  }
}

// Pairs that cannot follow each other must raise, such as adding a child that is already there, or
// removing or changing one that is already gone. Types 3 and 4 are not accepted as a second change
// either.
TEST(FChildChangeAccumulatorTest, IllegalCombinationsRaise) {
  struct Illegal {
    FChange first;
    FChange second;
  };
  const Illegal cases[] = {
      {change(0, "k", "1"), change(0, "k", "2")},      {change(1, "k", "1"), change(1, "k", "1")},
      {change(1, "k", "1"), change(2, "k", "2", "1")}, {change(2, "k", "2", "1"), change(0, "k", "3")},
      {change(0, "k", "1"), change(3, "k", "1")},      {change(2, "k", "2", "1"), change(4, "k", "1")},
  };
  for (const Illegal& c : cases) {
    FChildChangeAccumulator accumulator;
    accumulator.trackChildChange(c.first);
    try {
      accumulator.trackChildChange(c.second);
      // Reached only if the second change was accepted, so a missing exception fails the test.
      ADD_FAILURE() << "no exception for " << c.second.description();
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), "RivudizaDatabaseInternalError");
      // The text names the later change first and the earlier one after it.
      EXPECT_EQ(e.reason(), "Illegal combination of changes: " + c.second.description() + " occurred after " +
                                c.first.description());
    }
  }
  FChildChangeAccumulator accumulator;
  accumulator.trackChildChange(change(0, "k", "1"));
  try {
    accumulator.trackChildChange(change(0, "k", "2"));
  } catch (const Exception& e) {
    // Written out literally, since the loop builds its expected text with `description()` and
    // would follow a change in that format.
    EXPECT_EQ(e.reason(),
              "Illegal combination of changes: event: 0, data: 2 occurred after event: 0, data: 1");
  }
}

// Changes are combined per key only, so three keys with different types leave three entries, in
// both the list and the map.
TEST(FChildChangeAccumulatorTest, KeepsOneChangePerKey) {
  FChildChangeAccumulator accumulator;
  accumulator.trackChildChange(change(0, "a", "1"));
  accumulator.trackChildChange(change(1, "b", "2"));
  accumulator.trackChildChange(change(2, "c", "3", "2"));
  EXPECT_EQ(accumulator.changes().size(), 3u);
  EXPECT_EQ(accumulator.changeMap().size(), 3u);
}

// A null child means "not known", unlike an empty node, which means "known to be empty". This
// source is a shared single instance and gives the unknown answer to both kinds of question.
TEST(FCompleteChildSourceTest, NoSourceKnowsNothing) {
  const FNoCompleteChildSource& source = FNoCompleteChildSource::instance();
  EXPECT_EQ(&source, &FNoCompleteChildSource::instance());
  EXPECT_EQ(source.completeChild("a"), nullptr);
  EXPECT_EQ(source.childByIndex(*FKeyIndex::keyIndex(), FNamedNode("a", node("1")), false), std::nullopt);
}

TEST(FCompleteChildSourceTest, WriteTreeSource) {
  auto tree = std::make_shared<FWriteTree>();
  // The write is at v/w, while the source works relative to v, so it is asked for as "w".
  tree->addOverwriteAtPath(FPath("v/w"), node("7"), 1, true);
  FWriteTreeRef writes = tree->childWritesForPath(FPath("v"));
  auto event = cacheNode(node(R"({"a":1})"), false, false);
  auto server = cacheNode(node(R"({"a":2,"b":3})"), false, false);
  auto cache = viewCache(event, server);

  // The event cache wins when it is complete for the key, even over a complete server node.
  FWriteTreeCompleteChildSource withComplete(writes, cache, node(R"({"a":9,"c":4})"));
  // "a" is 1 in the event cache, 2 in the server cache and 9 in the node; the event cache is asked
  // first.
  EXPECT_EQ(json(withComplete.completeChild("a")), "1");
  EXPECT_EQ(json(withComplete.completeChild("c")), "4");
  EXPECT_EQ(json(withComplete.completeChild("w")), "7");
  // The node is complete and lacks "zz", so the result is an empty node and not a null pointer.
  EXPECT_EQ(json(withComplete.completeChild("zz")), "null");

  FWriteTreeCompleteChildSource withoutComplete(writes, cache, nullptr);
  // Without a node handed in, the partial server cache still answers for "b", which it contains,
  // but not for "c", about which it knows nothing.
  EXPECT_EQ(json(withoutComplete.completeChild("b")), "3");
  EXPECT_EQ(withoutComplete.completeChild("c"), nullptr);
  // No complete server data: the write tree gets none and cannot tell.
  EXPECT_EQ(withoutComplete.childByIndex(*FKeyIndex::keyIndex(), FNamedNode("a", node("1")), false),
            std::nullopt);
  auto next = withComplete.childByIndex(*FKeyIndex::keyIndex(), FNamedNode("a", node("1")), false);
  ASSERT_TRUE(next);
  // The search runs over the node {"a":9,"c":4} with the write "w" laid on top, so "c" follows
  // "a". The "b" of the server cache is not considered, as that cache is only partial.
  EXPECT_EQ(next->name, "c");
}

TEST(FCompleteChildSourceTest, OwnCompleteServerCacheWinsOverAnOlderCompleteNode) {
  auto tree = std::make_shared<FWriteTree>();
  // An empty write tree, so the results come from the caches and the node alone.
  FWriteTreeRef writes = tree->childWritesForPath(FPath());
  // The view's server cache already holds the operation's data ("b" is 5); the node handed in was
  // read before it ("b" is 2).
  auto cache =
      viewCache(cacheNode(node(R"({"a":1})"), true, true), cacheNode(node(R"({"a":1,"b":5})"), true, false));
  FWriteTreeCompleteChildSource source(writes, cache, node(R"({"a":1,"b":2})"));
  // "b" is missing from the filtered event cache, so the choice falls between the complete server
  // cache and the node.
  EXPECT_EQ(json(source.completeChild("b")), "5");
  auto next = source.childByIndex(*FValueIndex::valueIndex(), FNamedNode("a", node("1")), false);
  ASSERT_TRUE(next);
  // Both sources would give "b" as the next child after "a" by value; only its value, 5 or 2,
  // tells which one was used.
  EXPECT_EQ(json(next->node), "5");
  // A filtered server cache does not hold all data: the node handed in is used.
  auto filtered =
      viewCache(cacheNode(node(R"({"a":1})"), true, true), cacheNode(node(R"({"a":1})"), true, true));
  FWriteTreeCompleteChildSource fromNode(writes, filtered, node(R"({"a":1,"b":2})"));
  EXPECT_EQ(json(fromNode.completeChild("b")), "2");
}

} // namespace f_view_cache_test
} // namespace vod
