/*
 * Exercises the plain, ranged and limiting node filters with a single child write, a full node
 * replacement or a priority change, and checks which filter a set of query parameters yields. A
 * test builds an indexed snapshot from JSON, passes it to a filter, usually with a source of
 * complete data and an accumulator, then compares the snapshot that comes back and the changes
 * collected. Where a filter has nothing to do, the tests demand the same snapshot pointer, not
 * merely an equal one. An accumulator keeps its changes from call to call, so an expected text
 * covers everything recorded since it was created.
 */
#include "SyncTestUtil.h"
#include "database/model/FUtilities.h"
#include "database/sync/FChildChangeAccumulator.h"
#include "database/sync/FCompleteChildSource.h"
#include "database/sync/FIndexedFilter.h"
#include "database/sync/FLimitedFilter.h"
#include "database/sync/FRangedFilter.h"

#include <gtest/gtest.h>

namespace vod {
namespace f_node_filter_test {

using synctest::json;
using synctest::node;

// Answers from one complete node, as the write-tree source does without writes.
class NodeSource final : public FCompleteChildSource {
 public:
  explicit NodeSource(FNodePtr data) : data_(std::move(data)) {}
  FNodePtr completeChild(const std::string& key) const override { return data_->getImmediateChild(key); }
  std::optional<FNamedNode> childByIndex(const FIndex& index, const FNamedNode& post,
                                         bool reverse) const override {
    // Counts index lookups alone; completeChild leaves it untouched, so a test can tell how often
    // a filter asked for a next child.
    ++calls;
    std::optional<FNamedNode> best;
    // Scans all children for the nearest one strictly beyond post, so the result does not depend
    // on enumeration order. By value, with post b=2 over {"a":9,"b":2,"c":3}, b is dropped, a and
    // c qualify, and c=3 wins.
    data_->enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr& child, bool*) {
      // Zero is rejected too, so post itself is not offered; a filter stepping from child to child
      // would otherwise get the same one again.
      if (index.compareKey(key, *child, post.name, *post.node, reverse) <= 0) return;
      // Must use the same reverse flag as the test above, so that "smaller" means nearer to post
      // in the direction being walked.
      if (!best || index.compareKey(key, *child, best->name, *best->node, reverse) < 0)
        best = FNamedNode(key, child);
    });
    // Stays empty when no child lies beyond post.
    return best;
  }
  // Mutable because childByIndex is const.
  mutable int calls = 0;

 private:
  FNodePtr data_;
};

// "type:key" of every kept change, sorted by key.
std::string changesText(const FChildChangeAccumulator& accumulator) {
  std::string text;
  for (const FChange& change : accumulator.changes()) {
    if (!text.empty()) text += " ";
    // The type appears as its number: 0 for added, 1 for removed, 2 for changed. childKey is
    // dereferenced unchecked, so only changes that name a child may be in the accumulator.
    text += std::to_string(change.type()) + ":" + *change.childKey();
  }
  return text;
}

// Child keys of an indexed node in index order.
std::string order(const FIndexedNode::Ptr& indexed) {
  std::string text;
  // False asks for a forward walk. Keys are joined without a separator, which stays readable only
  // with one-letter keys: {"a":9,"c":0} by value gives "ca".
  indexed->enumerateChildrenReverse(false,
                                    [&](const std::string& key, const FNodePtr&, bool*) { text += key; });
  return text;
}

// Sorts by value unless told otherwise. The key-limit tests build their snapshots directly with
// the key index, so that snapshot and filter agree on the order.
FIndexedNode::Ptr indexed(const char* json, const FIndexPtr& index = FValueIndex::valueIndex()) {
  return FIndexedNode::indexedNodeWithNode(node(json), index);
}

// Null for either bound leaves that side open by using the index's own first or last post.
FRangedFilter valueRange(const char* start, const char* end) {
  const FIndexPtr& index = FValueIndex::valueIndex();
  // Pairing the start value with the smallest name and the end value with the largest makes both
  // bounds inclusive whatever the key: with "2" and "5", children equal to 2 or 5 are inside.
  return FRangedFilter(index, start ? index->makePost(node(start), FUtilities::minName()) : index->minPost(),
                       end ? index->makePost(node(end), FUtilities::maxName()) : index->maxPost());
}

TEST(FIndexedFilterTest, EqualWriteAtTheAffectedPathReportsNothing) {
  FIndexedFilter filter(FValueIndex::valueIndex());
  auto snap = indexed(R"({"a":{"x":1,"y":2},"b":3})");
  FChildChangeAccumulator accumulator;
  // The new child differs at y (2 against 5), but the affected path is x, where both hold 1. Only
  // the value at that path is compared, so the write counts as no change.
  auto result = filter.updateChildIn(snap, "a", node(R"({"x":1,"y":5})"), FPath("x"),
                                     FNoCompleteChildSource::instance(), &accumulator);
  EXPECT_EQ(result.get(), snap.get());
  EXPECT_EQ(changesText(accumulator), "");
  // Deleting a child the node lacks.
  result = filter.updateChildIn(snap, "zz", FEmptyNode::emptyNode(), FPath(),
                                FNoCompleteChildSource::instance(), &accumulator);
  EXPECT_EQ(result.get(), snap.get());
  EXPECT_EQ(changesText(accumulator), "");
}

TEST(FIndexedFilterTest, AddChangeRemoveAndLeaves) {
  FIndexedFilter filter(FValueIndex::valueIndex());
  auto snap = indexed(R"({"a":1,"b":2})");
  FChildChangeAccumulator accumulator;
  // Each result becomes the input of the next call; the updates build on one another while one
  // accumulator gathers all three changes.
  snap =
      filter.updateChildIn(snap, "c", node("0"), FPath(), FNoCompleteChildSource::instance(), &accumulator);
  snap =
      filter.updateChildIn(snap, "a", node("9"), FPath(), FNoCompleteChildSource::instance(), &accumulator);
  snap = filter.updateChildIn(snap, "b", FEmptyNode::emptyNode(), FPath(), FNoCompleteChildSource::instance(),
                              &accumulator);
  // The text follows key order, not write order: c was added first yet comes last.
  EXPECT_EQ(changesText(accumulator), "2:a 1:b 0:c");
  // After the three writes the node is {"a":9,"c":0}, and 0 sorts before 9.
  EXPECT_EQ(order(snap), "ca");

  auto leaf = indexed("5");
  // A leaf has no child to delete, so it comes back untouched. The null accumulator shows that a
  // caller may decline change reports.
  EXPECT_EQ(filter
                .updateChildIn(leaf, "a", FEmptyNode::emptyNode(), FPath(),
                               FNoCompleteChildSource::instance(), nullptr)
                .get(),
            leaf.get());
  // Adding a child to the leaf 5 discards the leaf value and leaves a node with just that child.
  auto replaced =
      filter.updateChildIn(leaf, "a", node("1"), FPath(), FNoCompleteChildSource::instance(), nullptr);
  EXPECT_EQ(json(replaced->node()), R"({"a":1})");
}

TEST(FIndexedFilterTest, FullUpdateAndPriority) {
  FIndexedFilter filter(FValueIndex::valueIndex());
  FChildChangeAccumulator accumulator;
  auto newSnap = indexed(R"({"b":3,"c":1,"d":4})");
  // a exists only in the old node, d only in the new one, and b went from 2 to 3. c is 1 in both
  // and is not reported.
  auto result = filter.updateFullNode(indexed(R"({"a":1,"b":2,"c":1})"), newSnap, &accumulator);
  EXPECT_EQ(result.get(), newSnap.get());
  EXPECT_EQ(changesText(accumulator), "1:a 2:b 0:d");
  auto empty = indexed("null");
  // An empty node takes no priority, so the very same snapshot is expected back.
  EXPECT_EQ(filter.updatePriority(node("3"), empty).get(), empty.get());
  EXPECT_EQ(json(filter.updatePriority(node("3"), indexed(R"({"a":1})"))->node()),
            R"({".priority":3,"a":1})");
  EXPECT_FALSE(filter.filtersNodes());
  // The plain filter is its own indexed filter; there is nothing wrapped inside it.
  EXPECT_EQ(&filter.indexedFilter(), &filter);
}

TEST(FIndexedFilterTest, FullUpdateOfManyChildrenReportsEachDifferenceWithItsNodes) {
  // 60 children on each side (the large form), integer and other keys interleaved: some kept, some
  // changed, some removed, some added.
  Dictionary before, after;
  // The remainder of i by 5 decides the fate of a key: 0 and 4 are kept equal, 1 is added, 2 is
  // removed, 3 is changed. Each remainder occurs 12 times in 60, which gives the totals at the
  // end. Even numbers give keys such as "4", odd ones such as "k7".
  for (int i = 0; i < 60; ++i) {
    std::string key = i % 2 ? "k" + std::to_string(i) : std::to_string(i);
    if (i % 5 != 1) before.set(key, Value(i));
    if (i % 5 == 2) continue; // removed (or never there)
    // For i=3 the old value is 3 and the new one 1003; adding 1000 guarantees a difference.
    after.set(key, Value(i % 5 == 3 ? i + 1000 : i));
  }
  FNodePtr oldNode = FSnapshotUtilities::nodeFrom(Value(before));
  FNodePtr newNode = FSnapshotUtilities::nodeFrom(Value(after));
  FIndexedFilter filter(FValueIndex::valueIndex());
  FChildChangeAccumulator accumulator;
  filter.updateFullNode(FIndexedNode::indexedNodeWithNode(oldNode, FValueIndex::valueIndex()),
                        FIndexedNode::indexedNodeWithNode(newNode, FValueIndex::valueIndex()), &accumulator);
  size_t removed = 0, added = 0, changed = 0;
  // Checks every reported change against both inputs. Kept keys would fail here or upset the
  // totals, since no branch accepts an equal child.
  for (const auto& [key, change] : accumulator.changeMap()) {
    const FNode& oldChild = oldNode->childRef(key);
    const FNode& newChild = newNode->childRef(key);
    switch (change.type()) {
    case FChange::ChildRemoved:
      ++removed;
      EXPECT_TRUE(newChild.isEmpty()) << key;
      // Compares addresses: the change must carry the node object held by the old tree, not an
      // equal copy. Both trees stay alive through the loop, so the references remain valid.
      EXPECT_EQ(change.indexedNode()->node().get(), &oldChild) << key;
      break;
    case FChange::ChildAdded:
      ++added;
      EXPECT_TRUE(oldChild.isEmpty()) << key;
      EXPECT_EQ(change.indexedNode()->node().get(), &newChild) << key;
      break;
    case FChange::ChildChanged:
      ++changed;
      EXPECT_FALSE(oldChild.isEqual(newChild)) << key;
      EXPECT_EQ(change.indexedNode()->node().get(), &newChild) << key;
      // Asserted rather than expected, because the next check dereferences it.
      ASSERT_TRUE(change.oldIndexedNode()) << key;
      EXPECT_EQ(change.oldIndexedNode()->node().get(), &oldChild) << key;
      break;
    default:
      ADD_FAILURE() << "unexpected change type " << change.type();
    }
  }
  EXPECT_EQ(removed, 12u); // i % 5 == 2
  EXPECT_EQ(added, 12u);   // i % 5 == 1
  EXPECT_EQ(changed, 12u); // i % 5 == 3
}

TEST(FRangedFilterTest, OutsideTheRangeIsADelete) {
  FRangedFilter filter = valueRange("2", "5");
  EXPECT_TRUE(filter.filtersNodes());
  EXPECT_TRUE(filter.matchesKey("a", *node("2")));
  EXPECT_TRUE(filter.matchesKey("a", *node("5")));
  EXPECT_FALSE(filter.matchesKey("a", *node("6")));
  EXPECT_FALSE(filter.matchesKey("a", *node("1")));
  auto snap = indexed(R"({"a":3,"b":4})");
  FChildChangeAccumulator accumulator;
  // a moves from 3 to 7, beyond the end of the range, so the filter treats the write as a deletion
  // of a.
  snap =
      filter.updateChildIn(snap, "a", node("7"), FPath(), FNoCompleteChildSource::instance(), &accumulator);
  snap =
      filter.updateChildIn(snap, "c", node("1"), FPath(), FNoCompleteChildSource::instance(), &accumulator);
  // Writing c=1 also becomes a deletion, but c was never in the snapshot, so only a is reported.
  EXPECT_EQ(changesText(accumulator), "1:a");
  EXPECT_EQ(json(snap->node()), R"({"b":4})");
}

TEST(FRangedFilterTest, FullUpdateKeepsTheRangeAndDropsThePriority) {
  FRangedFilter filter = valueRange("2", "5");
  FChildChangeAccumulator accumulator;
  // a=1 and d=6 fall outside 2 to 5, while b and c sit exactly on the bounds and stay. The
  // priority of the incoming node is not carried over.
  auto result = filter.updateFullNode(indexed("null"), indexed(R"({".priority":1,"a":1,"b":2,"c":5,"d":6})"),
                                      &accumulator);
  EXPECT_EQ(json(result->node()), R"({"b":2,"c":5})");
  EXPECT_EQ(changesText(accumulator), "0:b 0:c");
  auto snap = indexed(R"({"b":2})");
  // A ranged result holds no priority, so setting one leaves the snapshot as it is.
  EXPECT_EQ(filter.updatePriority(node("9"), snap).get(), snap.get());
  // A leaf has no children to select from and therefore filters to the empty node, even though 4
  // is within the range.
  EXPECT_EQ(json(filter.updateFullNode(snap, indexed("4"), nullptr)->node()), "null");
}

// Leaves the key range open on both sides, so the limit alone decides what stays.
FLimitedFilter keyLimit(int64_t limit, bool reverse) {
  const FIndexPtr& index = FKeyIndex::keyIndex();
  return FLimitedFilter(FRangedFilter(index, index->minPost(), index->maxPost()), limit, reverse);
}

TEST(FLimitedFilterTest, NewChildAfterOrBeforeAFullWindow) {
  FLimitedFilter filter = keyLimit(2, false);
  auto snap = FIndexedNode::indexedNodeWithNode(node(R"({"a":1,"b":2})"), FKeyIndex::keyIndex());
  FChildChangeAccumulator accumulator;
  NodeSource source(node(R"({"a":1,"b":2,"c":3})"));
  // The window already holds its two children and c sorts after b, so the write falls outside it.
  EXPECT_EQ(filter.updateChildIn(snap, "c", node("3"), FPath(), source, &accumulator).get(), snap.get());
  EXPECT_EQ(changesText(accumulator), "");
  // "aa" sorts between a and b. It enters, and b, now third, is pushed out to keep the limit of
  // two. The result is kept apart, so the last check below still starts from the original a and b.
  auto result = filter.updateChildIn(snap, "aa", node("9"), FPath(), source, &accumulator);
  EXPECT_EQ(changesText(accumulator), "0:aa 1:b");
  EXPECT_EQ(json(result->node()), R"({"a":1,"aa":9})");
  // A child outside the window deleted.
  EXPECT_EQ(filter.updateChildIn(snap, "c", FEmptyNode::emptyNode(), FPath(), source, nullptr).get(),
            snap.get());
}

TEST(FLimitedFilterTest, WindowNotFullDelegates) {
  FLimitedFilter filter = keyLimit(3, false);
  auto snap = FIndexedNode::indexedNodeWithNode(node(R"({"a":1,"b":2})"), FKeyIndex::keyIndex());
  FChildChangeAccumulator accumulator;
  // With two children and a limit of three there is room for z, so nothing is evicted and no
  // complete source is needed.
  auto result =
      filter.updateChildIn(snap, "z", node("1"), FPath(), FNoCompleteChildSource::instance(), &accumulator);
  EXPECT_EQ(changesText(accumulator), "0:z");
  EXPECT_EQ(json(result->node()), R"({"a":1,"b":2,"z":1})");
}

TEST(FLimitedFilterTest, ChangedChildLeavesForTheNextOne) {
  const FIndexPtr& index = FValueIndex::valueIndex();
  FLimitedFilter filter(FRangedFilter(index, index->minPost(), index->maxPost()), 2, false);
  auto snap = indexed(R"({"a":1,"b":2})");
  // The complete data already holds a's new value.
  NodeSource source(node(R"({"a":9,"b":2,"c":3})"));
  FChildChangeAccumulator accumulator;
  // With a at 9, the window's last child is b=2 and the source offers c=3 as the next one. c sorts
  // before 9, so a gives up its place to c.
  auto result = filter.updateChildIn(snap, "a", node("9"), FPath(), source, &accumulator);
  EXPECT_EQ(changesText(accumulator), "1:a 0:c");
  EXPECT_EQ(order(result), "bc");
  // Without a source the changed child stays.
  FChildChangeAccumulator alone;
  // Starts again from the untouched snap. The source knows no next child, so a remains in the
  // window and is reported as changed, now after b.
  result = filter.updateChildIn(snap, "a", node("9"), FPath(), FNoCompleteChildSource::instance(), &alone);
  EXPECT_EQ(changesText(alone), "2:a");
  EXPECT_EQ(order(result), "ba");
}

TEST(FLimitedFilterTest, NextChildSkipsTheChangedChildAndTheWindow) {
  const FIndexPtr& index = FValueIndex::valueIndex();
  FLimitedFilter filter(FRangedFilter(index, index->minPost(), index->maxPost()), 2, false);
  auto snap = indexed(R"({"a":1,"b":2})");
  // After b the source offers a (the changed child), then d.
  NodeSource source(node(R"({"a":3,"b":2,"d":4})"));
  FChildChangeAccumulator accumulator;
  // The first lookup after b=2 returns a=3, which is the changed child itself and cannot replace
  // itself. The second returns d=4, which sorts after 3, so a keeps its place.
  auto result = filter.updateChildIn(snap, "a", node("3"), FPath(), source, &accumulator);
  EXPECT_EQ(changesText(accumulator), "2:a");
  EXPECT_EQ(order(result), "ba");
  EXPECT_EQ(source.calls, 2);
}

TEST(FLimitedFilterTest, ReverseWindowFromTheEnd) {
  FLimitedFilter filter = keyLimit(2, true);
  auto snap = FIndexedNode::indexedNodeWithNode(node(R"({"b":2,"c":3})"), FKeyIndex::keyIndex());
  FChildChangeAccumulator accumulator;
  NodeSource source(node(R"({"a":1,"b":2,"c":3,"d":4})"));
  // Counting from the end, the window holds the last two keys. a sorts before b, so it lies
  // outside.
  EXPECT_EQ(filter.updateChildIn(snap, "a", node("1"), FPath(), source, &accumulator).get(), snap.get());
  // d becomes the last key, and b, the one farthest from the end, is evicted.
  auto result = filter.updateChildIn(snap, "d", node("4"), FPath(), source, &accumulator);
  EXPECT_EQ(changesText(accumulator), "1:b 0:d");
  EXPECT_EQ(json(result->node()), R"({"c":3,"d":4})");
  // A full node keeps the last two.
  FChildChangeAccumulator full;
  auto window =
      filter.updateFullNode(FIndexedNode::indexedNodeWithNode(FEmptyNode::emptyNode(), FKeyIndex::keyIndex()),
                            FIndexedNode::indexedNodeWithNode(
                                node(R"({".priority":5,"a":1,"b":2,"c":3,"d":4})"), FKeyIndex::keyIndex()),
                            &full);
  EXPECT_EQ(json(window->node()), R"({"c":3,"d":4})");
  EXPECT_EQ(changesText(full), "0:c 0:d");
  // A limited window carries no priority either, so the update returns the same pointer.
  EXPECT_EQ(filter.updatePriority(node("1"), window).get(), window.get());
}

TEST(FLimitedFilterTest, FullUpdateWithinARange) {
  const FIndexPtr& index = FValueIndex::valueIndex();
  // Both filters see the range 2 to 6, which admits b, c, d and e; they differ only in the end
  // from which two are taken.
  FLimitedFilter first(valueRange("2", "6"), 2, false);
  FLimitedFilter last(valueRange("2", "6"), 2, true);
  auto data = indexed(R"({"a":1,"b":2,"c":3,"d":5,"e":6,"f":7})");
  auto empty = FIndexedNode::indexedNodeWithNode(FEmptyNode::emptyNode(), index);
  EXPECT_EQ(order(first.updateFullNode(empty, data, nullptr)), "bc");
  // The reverse filter picks e and then d, but the resulting node is still listed in forward index
  // order.
  EXPECT_EQ(order(last.updateFullNode(empty, data, nullptr)), "de");
  EXPECT_EQ(json(first.updateFullNode(empty, indexed("5"), nullptr)->node()), "null");
}

TEST(NodeFilterForQueryParamsTest, PicksTheFilterOfTheParameters) {
  const FQueryParamsPtr& defaults = FQueryParams::defaultInstance();
  // With an order but neither bound nor limit, the parameters give the plain filter on the chosen
  // index.
  auto all = nodeFilterForQueryParams(*defaults->orderBy(FValueIndex::valueIndex()));
  ASSERT_NE(dynamic_cast<const FIndexedFilter*>(all.get()), nullptr);
  EXPECT_EQ(all->index().get(), FValueIndex::valueIndex().get());

  // A start without an end gives a ranged filter whose end post is the index's maximum.
  auto ranged =
      nodeFilterForQueryParams(*defaults->orderBy(FValueIndex::valueIndex())->startAt(node("2"), "b"));
  auto* range = dynamic_cast<const FRangedFilter*>(ranged.get());
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->startPost().name, "b");
  EXPECT_EQ(json(range->startPost().node), "2");
  EXPECT_TRUE(range->endPost().isEqual(FValueIndex::valueIndex()->maxPost()));
  // A start key breaks ties between equal values: all three children are 2, so a falls before b
  // and c after it.
  EXPECT_FALSE(range->matchesKey("a", *node("2")));
  EXPECT_TRUE(range->matchesKey("c", *node("2")));

  auto last = nodeFilterForQueryParams(*defaults->limitToLast(3));
  auto* limited = dynamic_cast<const FLimitedFilter*>(last.get());
  ASSERT_NE(limited, nullptr);
  EXPECT_EQ(limited->limit(), 3);
  EXPECT_TRUE(limited->reverse());
  // A bound together with a limit gives a limited filter around a ranged one, so 6 is refused by
  // the inner range ending at 5.
  auto first = nodeFilterForQueryParams(
      *defaults->orderBy(FValueIndex::valueIndex())->endAt(node("5"))->limitToFirst(2));
  ASSERT_NE(dynamic_cast<const FLimitedFilter*>(first.get()), nullptr);
  EXPECT_FALSE(dynamic_cast<const FLimitedFilter*>(first.get())->reverse());
  EXPECT_FALSE(dynamic_cast<const FLimitedFilter*>(first.get())->rangedFilter().matchesKey("a", *node("6")));
}

} // namespace f_node_filter_test
} // namespace vod
