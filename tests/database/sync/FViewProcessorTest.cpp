/*
 * Runs single operations through a view processor and checks both the changes it reports and the
 * caches it leaves behind. A test seeds an event cache (what observers see) and a server cache,
 * applies operations one after another, and compares the results. Pending local writes live in a
 * separate write tree, so a test that imitates one adds it to the tree first and then applies the
 * matching user operation. Acknowledging follows the same order: the write leaves the tree, then
 * the ack operation is applied. Comparing cache pointers tells an untouched cache from an equal
 * one that was rebuilt.
 */
#include "database/sync/FViewProcessor.h"

#include "SyncTestUtil.h"
#include "database/sync/FIndexedFilter.h"
#include "database/sync/FLimitedFilter.h"
#include "database/sync/FWriteTree.h"
#include "platform/text/Error.h"

#include <gtest/gtest.h>

namespace vod {
namespace f_view_processor_test {

using synctest::cacheNode;
using synctest::json;
using synctest::node;
using synctest::viewCache;
using synctest::writes;
using Tree = FAckUserWrite::AffectedTree;

const FOperationSourcePtr& user() {
  return FOperationSource::userInstance();
}
const FOperationSourcePtr& server() {
  return FOperationSource::serverInstance();
}

// One view at the root over a write tree.
class ViewFixture {
 public:
  // In the initializers the parameter hides the member of the same name, so the inner cache is the
  // argument being moved in.
  explicit ViewFixture(FNodeFilterPtr filter, FViewCachePtr cache)
      : processor(std::move(filter)), cache(std::move(cache)) {}

  // Applies the operation; answers "type:key" of the changes in order, values as "4".
  std::string apply(const FOperation& op, const FNodePtr& completeCache = nullptr) {
    // The write reference is taken anew on each call at the root, so the processor works with the
    // writes pending at that moment. If the processor throws, the fixture keeps its old cache,
    // because the assignment below is not reached.
    FViewProcessorResult result =
        processor.applyOperationOn(cache, op, tree->childWritesForPath(FPath()), completeCache);
    // Storing the new cache makes successive calls build on each other, like a stream of
    // operations on one view.
    cache = result.viewCache;
    std::string text;
    for (const FChange& change : result.changes) {
      if (!text.empty()) text += " ";
      // The numbers are change types: 0 is a child added, 1 a child removed, 2 a child changed and
      // 4 a change of the whole value. A value change has no child key and shows as a bare number,
      // so a view that loses "c" reads "1:c 4".
      text += std::to_string(change.type());
      if (change.childKey()) text += ":" + *change.childKey();
    }
    return text;
  }
  std::string event() const { return json(cache->cachedEventSnap()->node()); }
  std::string serverData() const { return json(cache->cachedServerSnap()->node()); }

  // Each fixture has its own tree, so write ids can start at 1 in every test.
  std::shared_ptr<FWriteTree> tree = std::make_shared<FWriteTree>();
  FViewProcessor processor;
  FViewCachePtr cache;
};

FNodeFilterPtr indexedFilter() {
  return std::make_shared<const FIndexedFilter>(FPriorityIndex::priorityIndex());
}

// Both caches start from the same data and count as complete, so a visible change also brings a
// value change (4). Tests on partial caches expect the child changes alone.
ViewFixture completeView(const char* data) {
  return ViewFixture(indexedFilter(), synctest::completeViewCache(node(data)));
}

// While write 1 holds 5 at "a", the server's 7 goes into the server cache only. Observers keep
// seeing 5, so no change may be reported even though the stored server data moved.
TEST(FViewProcessorTest, ShadowedServerOverwriteReportsNothing) {
  ViewFixture view = completeView(R"({"a":1,"b":2})");
  view.tree->addOverwriteAtPath(FPath("a"), node("5"), 1, true);
  EXPECT_EQ(view.apply(FOverwrite(user(), FPath("a"), node("5"))), "2:a 4");
  EXPECT_EQ(view.apply(FOverwrite(server(), FPath("a"), node("7"))), "");
  EXPECT_EQ(view.event(), R"({"a":5,"b":2})");
  EXPECT_EQ(view.serverData(), R"({"a":7,"b":2})");
}

// Writing "x/y" would show an "x" whose other children are unknown, so a partial cache that has no
// "x" must ignore it. The false flags mark both caches as not complete and not filtered.
TEST(FViewProcessorTest, DeepServerWriteIntoUnknownDataChangesNothing) {
  auto partial = cacheNode(node(R"({"a":1})"), false, false);
  ViewFixture view(indexedFilter(), viewCache(partial, partial));
  FViewCachePtr before = view.cache;
  EXPECT_EQ(view.apply(FOverwrite(server(), FPath("x/y"), node("1"))), "");
  // The same pointer, not merely equal content, shows that the operation was dropped before a new
  // cache was built.
  EXPECT_EQ(view.cache.get(), before.get());
  // One key deep is applied: the child's whole value is known.
  EXPECT_EQ(view.apply(FOverwrite(server(), FPath("x"), node("1"))), "0:x");
  EXPECT_EQ(view.event(), R"({"a":1,"x":1})");
}

// The written value 1 is what observers already see, so nothing is reported and the cache object
// itself is kept.
TEST(FViewProcessorTest, UserOverwriteEqualToTheEventCacheIsANoOp) {
  ViewFixture view = completeView(R"({"a":1})");
  FViewCachePtr before = view.cache;
  EXPECT_EQ(view.apply(FOverwrite(user(), FPath("a"), node("1"))), "");
  EXPECT_EQ(view.cache.get(), before.get());
}

// A priority needs a value to sit on. "a/y" does not exist, so its priority write is dropped,
// while "a/x" holds the leaf 1 and becomes a leaf with priority 3. The change is reported for "a",
// the direct child of the view, not for the deeper path.
TEST(FViewProcessorTest, DeepPriorityWriteOnMissingDataLeavesTheChild) {
  ViewFixture view = completeView(R"({"a":{"x":1}})");
  FViewCachePtr before = view.cache;
  EXPECT_EQ(view.apply(FOverwrite(user(), FPath("a/y/.priority"), node("3"))), "");
  EXPECT_EQ(view.cache.get(), before.get());
  EXPECT_EQ(view.apply(FOverwrite(user(), FPath("a/x/.priority"), node("3"))), "2:a 4");
  EXPECT_EQ(view.event(), R"({"a":{"x":{".priority":3,".value":1}}})");
}

// The data is empty before and after, yet the first overwrite must report a value: the view goes
// from unknown to known to be empty, and observers waiting for a first value depend on that.
TEST(FViewProcessorTest, FirstCompleteEventCarriesAValue) {
  ViewFixture view(indexedFilter(), synctest::emptyViewCache());
  EXPECT_EQ(view.apply(FOverwrite(server(), FPath(), FEmptyNode::emptyNode())), "4");
  EXPECT_TRUE(view.cache->cachedEventSnap()->isFullyInitialized());
  // An operation that changes nothing afterwards yields no value.
  EXPECT_EQ(view.apply(FOverwrite(server(), FPath(), FEmptyNode::emptyNode())), "");
  // The view is already complete at this point, so finishing the listen adds nothing. The next
  // test covers the case where this operation is the one that completes it.
  EXPECT_EQ(view.apply(FListenComplete(server(), FPath())), "");
}

// The server may finish a listen without having sent data, which means the location is empty. The
// content stays null, but the server cache becomes initialized and the value change fires.
TEST(FViewProcessorTest, ListenCompleteMakesAPartialViewComplete) {
  ViewFixture view(indexedFilter(), synctest::emptyViewCache());
  EXPECT_EQ(view.apply(FListenComplete(server(), FPath())), "4");
  EXPECT_EQ(view.event(), "null");
  EXPECT_TRUE(view.cache->cachedServerSnap()->isFullyInitialized());
}

// A leaf has no children, so its changes show as a bare 4. Repeating 5 reports nothing, the same 5
// with priority 1 counts as a change, and so does replacing it with 6.
TEST(FViewProcessorTest, LeafEventCacheAndPriorities) {
  ViewFixture view = completeView("5");
  EXPECT_EQ(view.apply(FOverwrite(server(), FPath(), node("5"))), "");
  EXPECT_EQ(view.apply(FOverwrite(server(), FPath(), node(R"({".value":5,".priority":1})"))), "4");
  EXPECT_EQ(view.apply(FOverwrite(server(), FPath(), node("6"))), "4");
  // A priority change of an object with unchanged children is a value change only.
  ViewFixture object = completeView(R"({"a":1})");
  EXPECT_EQ(object.apply(FOverwrite(server(), FPath(".priority"), node("2"))), "4");
  EXPECT_EQ(object.event(), R"({".priority":2,"a":1})");
}

// Nothing is known at the root yet, so showing only "a" would pass a fragment off as the data.
// Even this merge, just one key deep, is ignored and the cache object is kept.
TEST(FViewProcessorTest, ServerMergeIntoAnEmptyUninitializedCacheChangesNothing) {
  ViewFixture view(indexedFilter(), synctest::emptyViewCache());
  FViewCachePtr before = view.cache;
  EXPECT_EQ(view.apply(FMerge(server(), FPath(), writes(R"({"a":1})"))), "");
  EXPECT_EQ(view.cache.get(), before.get());
}

// Both caches are partial, so the expected text ends without a 4: the children are reported, but
// no whole value is announced.
TEST(FViewProcessorTest, ServerMergeAppliesKnownChildrenThenNewOnes) {
  auto partial = cacheNode(node(R"({"a":{"x":1}})"), false, false);
  ViewFixture view(indexedFilter(), viewCache(partial, partial));
  // "a" is known (deep merge applies), "b" is new with its whole value, "c" is a deep merge into
  // unknown data and is skipped.
  EXPECT_EQ(view.apply(FMerge(server(), FPath(), writes(R"({"a/y":2,"b":3,"c/z":4})"))), "2:a 0:b");
  EXPECT_EQ(view.event(), R"({"a":{"x":1,"y":2},"b":3})");
  EXPECT_EQ(view.serverData(), R"({"a":{"x":1,"y":2},"b":3})");
}

// The merge changes the existing "a" first and adds the new "b" second, and the value change comes
// last and only once. Being a user operation, it must leave the server cache at its old content.
TEST(FViewProcessorTest, UserMergeWithTwoPasses) {
  ViewFixture view = completeView(R"({"a":1})");
  view.tree->addMergeAtPath(FPath(), writes(R"({"a":2,"b":3})"), 1);
  EXPECT_EQ(view.apply(FMerge(user(), FPath(), writes(R"({"a":2,"b":3})"))), "2:a 0:b 4");
  EXPECT_EQ(view.event(), R"({"a":2,"b":3})");
  EXPECT_EQ(view.serverData(), R"({"a":1})");
}

// The event cache starts with a "b" that the partial server cache lacks, as if the local set had
// been applied already. The tree in the ack operation marks the affected paths: at the root it
// stands for the whole written location, while at "a" it limits the work to that child.
TEST(FViewProcessorTest, AckAtTheRootOfAnIncompleteServerCacheReappliesChildren) {
  auto partial = cacheNode(node(R"({"a":1})"), false, false);
  ViewFixture view(indexedFilter(), viewCache(cacheNode(node(R"({"a":1,"b":2})"), false, false), partial));
  view.tree->addOverwriteAtPath(FPath(), node(R"({"a":1,"b":2})"), 1, true);
  // The write must be gone from the tree before the ack is applied. Otherwise it would still
  // shadow the server data, and the ack could not bring out what lies under it.
  ASSERT_TRUE(view.tree->removeWriteId(1));
  // The acknowledged write no longer shows; the server's children are laid over again and "b",
  // which the server did not send, stays until the server says more.
  EXPECT_EQ(view.apply(FAckUserWrite(FPath(), Tree::empty()->setValue(true, FPath()), false)), "");
  EXPECT_EQ(view.event(), R"({"a":1,"b":2})");
  // An ack with markers re-reads the server data at the written paths.
  ViewFixture complete = completeView(R"({"a":1,"b":2})");
  complete.tree->addMergeAtPath(FPath(), writes(R"({"a":5})"), 1);
  EXPECT_EQ(complete.apply(FMerge(user(), FPath(), writes(R"({"a":5})"))), "2:a 4");
  ASSERT_TRUE(complete.tree->removeWriteId(1));
  // With the pending 5 gone, "a" falls back to the 1 in the server cache, and "b" is not reported
  // because no marker names it.
  EXPECT_EQ(complete.apply(FAckUserWrite(FPath(), Tree::empty()->setValue(true, FPath("a")), true)), "2:a 4");
  EXPECT_EQ(complete.event(), R"({"a":1,"b":2})");
}

// Each case makes a local write, optionally lets the server answer while the write is pending, and
// then acknowledges it. With "a" written as 2 and answered with 7, the answer reports nothing at
// first, and the ack then reports "2:a 4" and shows 7. If the server sent nothing, the old 1 comes
// back.
TEST(FViewProcessorTest, AckBelowTheRootShowsWhatTheServerHolds) {
  struct Case {
    const char* path;
    const char* written;
    const char* serverSent; // nullptr: the server sent nothing before the ack
    const char* changes;
    const char* event;
  };
  const Case cases[] = {
      {"a", "2", "2", "", R"({"a":2,"b":3})"},              // confirmed: nothing moves
      {"a", "2", "7", "2:a 4", R"({"a":7,"b":3})"},         // the server's value wins
      {"a", "2", nullptr, "2:a 4", R"({"a":1,"b":3})"},     // nothing sent: the old value again
      {"c", "5", nullptr, "1:c 4", R"({"a":1,"b":3})"},     // a new child the server never had
      {"b/x", "4", "4", "", R"({"a":1,"b":{"x":4}})"},      // deeper, confirmed
      {"b/x", "4", "6", "2:b 4", R"({"a":1,"b":{"x":6}})"}, // deeper, the server's value
  };
  for (const Case& c : cases) {
    ViewFixture view = completeView(R"({"a":1,"b":3})");
    view.tree->addOverwriteAtPath(FPath(c.path), node(c.written), 1, true);
    view.apply(FOverwrite(user(), FPath(c.path), node(c.written)));
    if (c.serverSent) {
      // The pending write still shadows the path, so even a differing server value must stay
      // silent until the ack.
      EXPECT_EQ(view.apply(FOverwrite(server(), FPath(c.path), node(c.serverSent))), "") << c.path;
    }
    // Taken after the server's answer, so the checks below measure the effect of the ack alone.
    const std::string serverBefore = view.serverData();
    const FViewCachePtr cacheBefore = view.cache;
    ASSERT_TRUE(view.tree->removeWriteId(1));
    EXPECT_EQ(view.apply(FAckUserWrite(FPath(c.path), Tree::empty()->setValue(true, FPath()), false)),
              c.changes)
        << c.path << " " << (c.serverSent ? c.serverSent : "-");
    EXPECT_EQ(view.event(), c.event) << c.path;
    EXPECT_EQ(view.serverData(), serverBefore) << c.path;
    // A confirmed write leaves the very same view cache (nothing rebuilt).
    EXPECT_EQ(view.cache == cacheBefore, std::string(c.changes).empty()) << c.path;
  }
}

// Write 2 covers write 1 at the same path, so removing write 1 uncovers nothing and answers false.
// The ack that follows must notice that "a" is still shadowed and keep showing 3.
TEST(FViewProcessorTest, AckBelowAShadowingWriteChangesNothing) {
  ViewFixture view = completeView(R"({"a":1})");
  view.tree->addOverwriteAtPath(FPath("a"), node("2"), 1, true);
  view.tree->addOverwriteAtPath(FPath("a"), node("3"), 2, true);
  view.apply(FOverwrite(user(), FPath("a"), node("3")));
  EXPECT_FALSE(view.tree->removeWriteId(1));
  FViewCachePtr before = view.cache;
  EXPECT_EQ(view.apply(FAckUserWrite(FPath("a"), Tree::empty()->setValue(true, FPath()), false)), "");
  EXPECT_EQ(view.cache.get(), before.get());
}

// Writing a child under the leaf 5 turns the visible value into an object, and the 5 survives only
// in the server cache. Reverting must remove "a" and restore the leaf itself, not leave an empty
// object.
TEST(FViewProcessorTest, RevertToALeaf) {
  ViewFixture view = completeView("5");
  view.tree->addOverwriteAtPath(FPath("a"), node("1"), 1, true);
  EXPECT_EQ(view.apply(FOverwrite(user(), FPath("a"), node("1"))), "0:a 4");
  EXPECT_EQ(view.event(), R"({"a":1})");
  ASSERT_TRUE(view.tree->removeWriteId(1));
  EXPECT_EQ(view.apply(FAckUserWrite(FPath("a"), Tree::empty()->setValue(true, FPath()), true)), "1:a 4");
  EXPECT_EQ(view.event(), "5");
}

// After write 2 is reverted, "a/b" must show 1 from the older pending write, not the server's 0.
// The fallback therefore goes through the remaining writes before it reaches the server data.
TEST(FViewProcessorTest, RevertBelowAPendingAncestorWriteShowsItAgain) {
  ViewFixture view = completeView(R"({"a":{"b":0}})");
  view.tree->addOverwriteAtPath(FPath("a"), node(R"({"b":1})"), 1, true);
  view.apply(FOverwrite(user(), FPath("a"), node(R"({"b":1})")));
  view.tree->addOverwriteAtPath(FPath("a/b"), node("2"), 2, true);
  view.apply(FOverwrite(user(), FPath("a/b"), node("2")));
  EXPECT_EQ(view.event(), R"({"a":{"b":2}})");
  ASSERT_TRUE(view.tree->removeWriteId(2));
  EXPECT_EQ(view.apply(FAckUserWrite(FPath("a/b"), Tree::empty()->setValue(true, FPath()), true)), "2:a 4");
  EXPECT_EQ(view.event(), R"({"a":{"b":1}})");
}

TEST(FViewProcessorTest, RevertBelowAnEarlierRootSetShowsItsValue) {
  ViewFixture view = completeView(R"({"f":8})");
  view.tree->addOverwriteAtPath(FPath(), node(R"({"e":7,"f":9})"), 1, true);
  view.apply(FOverwrite(user(), FPath(), node(R"({"e":7,"f":9})")));
  view.tree->addOverwriteAtPath(FPath("f"), node("5"), 2, true);
  view.apply(FOverwrite(user(), FPath("f"), node("5")));
  view.tree->addOverwriteAtPath(FPath("e"), node("4.7"), 3, true);
  view.apply(FOverwrite(user(), FPath("e"), node("4.7")));
  ASSERT_TRUE(view.tree->removeWriteId(2));
  EXPECT_EQ(view.apply(FAckUserWrite(FPath("f"), Tree::empty()->setValue(true, FPath()), true)), "2:f 4");
  EXPECT_EQ(view.event(), R"({"e":4.7,"f":9})");
}

// The window holds four children and all four stay in it, so no key may be reported as added or
// removed while the merge is applied key by key. The values end as e:4, b:4.6, c:4.7 and a:6,
// which gives the order "ebca".
TEST(FViewProcessorTest, LimitedWindowLocalUpdateMovesEveryChildOnce) {
  const FIndexPtr& index = FValueIndex::valueIndex();
  auto filter = std::make_shared<const FLimitedFilter>(
      FRangedFilter(index, index->minPost(), index->maxPost()), 4, false);
  FNodePtr data = node(R"({"a":1,"b":2,"c":3,"e":4})");
  // The event cache is flagged as filtered and the server cache is not, since only the former has
  // passed through the window.
  ViewFixture view(filter,
                   viewCache(cacheNode(data, true, true, index), cacheNode(data, true, false, index)));
  FCompoundWrite update = writes(R"({"a":6,"b":4.6,"c":4.7})");
  view.tree->addMergeAtPath(FPath(), update, 1);
  EXPECT_EQ(view.apply(FMerge(user(), FPath(), update)), "2:a 2:b 2:c 4");
  std::string order;
  view.cache->cachedEventSnap()->indexedNode()->enumerateChildrenReverse(
      false, [&](const std::string& key, const FNodePtr&, bool*) { order += key; });
  EXPECT_EQ(order, "ebca");
}

// A server overwrite that only repeats what observers see (a confirmed write) keeps the view cache as
// it is under every filter; a different value still reaches the observers.
TEST(FViewProcessorTest, ServerOverwriteRepeatingTheEventCacheKeepsItUnderEveryFilter) {
  const FIndexPtr& index = FValueIndex::valueIndex();
  const FRangedFilter ranged(index, index->minPost(), index->maxPost());
  struct Case {
    const char* name;
    FNodeFilterPtr filter;
    bool filtered;
    const char* shown;   // the event cache
    const char* changed; // ... after "b" changed
  };
  const Case cases[] = {
      {"indexed", std::make_shared<const FIndexedFilter>(index), false, R"({"a":1,"b":2,"c":3,"e":4})",
       R"({"a":1,"b":2.5,"c":3,"e":4})"},
      {"ranged", std::make_shared<const FRangedFilter>(ranged), true, R"({"a":1,"b":2,"c":3,"e":4})",
       R"({"a":1,"b":2.5,"c":3,"e":4})"},
      {"limited", std::make_shared<const FLimitedFilter>(ranged, 3, false), true, R"({"a":1,"b":2,"c":3})",
       R"({"a":1,"b":2.5,"c":3})"},
  };
  FNodePtr data = node(R"({"a":1,"b":2,"c":3,"e":4})");
  for (const Case& c : cases) {
    // The fixture does not run the filter over its seed, so the event cache is given its windowed
    // content directly. For the limited case that means leaving out "e".
    ViewFixture view(c.filter, viewCache(cacheNode(node(c.shown), true, c.filtered, index),
                                         cacheNode(data, true, false, index)));
    for (const char* key : {"a", "c"}) { // inside the window and at its edge
      FViewCachePtr before = view.cache;
      EXPECT_EQ(view.apply(FOverwrite(server(), FPath(key), data->getImmediateChild(key))), "")
          << c.name << " " << key;
      EXPECT_EQ(view.cache->cachedEventSnap(), before->cachedEventSnap()) << c.name << " " << key;
    }
    // 2.5 still sorts between a:1 and c:3, so "b" keeps its place and no child enters or leaves
    // the limited window.
    EXPECT_EQ(view.apply(FOverwrite(server(), FPath("b"), node("2.5"))), "2:b 4") << c.name;
    EXPECT_EQ(view.event(), c.changed) << c.name;
  }
}

// Carries type number 7, which the processor does not handle, to reach its error path. The path is
// the root and the child operation is null, as the type alone decides the outcome.
class UnknownOperation final : public FOperation {
 public:
  UnknownOperation() : FOperation(FOperationSource::serverInstance(), 7, FPath()) {}
  FOperationPtr operationForChild(const std::string&) const override { return nullptr; }
  std::string description() const override { return "unknown"; }
};

TEST(FViewProcessorTest, UnknownOperationTypeRaises) {
  ViewFixture view = completeView("1");
  try {
    view.apply(UnknownOperation());
    // Reached only if apply returns normally, so a silently ignored operation fails the test.
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "NSInternalInconsistencyException");
    EXPECT_EQ(e.reason(), "Unknown operation encountered 7.");
  }
}

} // namespace f_view_processor_test
} // namespace vod
