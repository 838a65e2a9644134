// Random server and user operations applied to views of every filter kind, checked after every
// step against a reference computed directly from the server data and the pending writes.
#include "SyncTestUtil.h"
#include "database/model/FLeafNode.h"
#include "database/model/FUtilities.h"
#include "database/sync/FIndexedFilter.h"
#include "database/sync/FLimitedFilter.h"
#include "database/sync/FViewProcessor.h"
#include "database/sync/FWriteTree.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <random>

namespace vod {
namespace sync_model_test {

using Tree = FAckUserWrite::AffectedTree;

// Six keys are few enough that random writes often hit the same child, yet enough for a full
// object to overflow the limits of 3 and 2.
const std::vector<std::string> kKeys = {"a", "b", "c", "d", "e", "f"};

// A non-null `set` marks an overwrite and a null one marks an update, in which case `merge` must
// hold a value. A deletion still counts as a set, because it carries the empty node and not a null
// pointer.
struct Pending {
  int64_t id;
  FPath path;
  FNodePtr set;                        // a set, or
  std::optional<FCompoundWrite> merge; // an update
};

// The kept children of one view: an optional value range [low, high] on leaf values and an optional
// limit counted from the start or the end.
struct Window {
  const char* name;
  std::optional<std::pair<int, int>> range;
  int64_t limit = 0; // 0: no limit
  bool fromEnd = false;
};

FNodePtr makeFilterless(const std::map<std::string, FNodePtr>& children) {
  FNodePtr result = FEmptyNode::emptyNode();
  for (const auto& [key, child] : children) result = result->updateImmediateChild(key, child);
  return result;
}

// Gives a mutable copy of the child list, on which applyToViews can replay the reported changes.
std::map<std::string, FNodePtr> childrenOf(const FNodePtr& node) {
  std::map<std::string, FNodePtr> children;
  node->enumerateChildrenUsingBlock(
      [&](const std::string& key, const FNodePtr& child, bool*) { children[key] = child; });
  return children;
}

// The window of `full` as a node: sorted by value (then key), cut by range and limit.
FNodePtr expectedWindow(const FNodePtr& full, const Window& window) {
  const FIndex& index = *FValueIndex::valueIndex();
  std::vector<FNamedNode> sorted;
  full->enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr& child, bool*) {
    if (window.range) {
      // Only leaves with a number in range; objects sort after every number.
      if (!child->isLeafNode()) return;
      // Both bounds are inclusive. With the range 2 to 6 the leaves 2, 4.5 and 6 stay, while 1 and
      // 7 go.
      double value = child->val().asDouble();
      if (value < window.range->first || value > window.range->second) return;
    }
    sorted.emplace_back(key, child);
  });
  std::sort(sorted.begin(), sorted.end(),
            [&](const FNamedNode& a, const FNamedNode& b) { return index.compareNamedNode(a, b) < 0; });
  // The limit counts what the range left over, so the range has to be cut first. With five sorted
  // children and a limit of 3, `fromEnd` erases the first two; otherwise the last two are dropped.
  if (window.limit > 0 && static_cast<int64_t>(sorted.size()) > window.limit) {
    if (window.fromEnd) {
      sorted.erase(sorted.begin(), sorted.end() - window.limit);
    } else {
      sorted.resize(static_cast<size_t>(window.limit));
    }
  }
  std::map<std::string, FNodePtr> kept;
  for (const FNamedNode& post : sorted) kept[post.name] = post.node;
  return makeFilterless(kept);
}

FNodeFilterPtr filterFor(const Window& window) {
  const FIndexPtr& index = FValueIndex::valueIndex();
  FNamedNode start = index->minPost();
  FNamedNode end = index->maxPost();
  // The lowest possible key goes with the start value and the highest with the end value, so a
  // child whose value equals a bound is inside whatever its key is.
  if (window.range) {
    start = index->makePost(FLeafNode::make(Value(int64_t{window.range->first})), FUtilities::minName());
    end = index->makePost(FLeafNode::make(Value(int64_t{window.range->second})), FUtilities::maxName());
  }
  if (window.limit > 0) {
    return std::make_shared<const FLimitedFilter>(FRangedFilter(index, start, end), window.limit,
                                                  window.fromEnd);
  }
  if (window.range) return std::make_shared<const FRangedFilter>(index, start, end);
  return std::make_shared<const FIndexedFilter>(index);
}

// Drives every view with the same operations and keeps a second, simpler account of the state in
// `server_` and `pending_`. Each operation must update that account, and for user writes `tree_`
// as well, before it calls applyToViews, because the expected result is computed there from the
// account.
class SyncModel {
 public:
  SyncModel(uint32_t seed, bool passCompleteCache) : random_(seed), passCompleteCache_(passCompleteCache) {
    // "complete" must stay first, since applyToViews takes the complete server cache from
    // views_[0]. Views are built in this order, so windows_[i] always describes views_[i].
    windows_ = {
        {"complete", std::nullopt, 0, false},
        {"ranged", std::make_pair(2, 6), 0, false},
        {"limited-first", std::nullopt, 3, false},
        {"limited-last", std::nullopt, 3, true},
        {"ranged-limited", std::make_pair(1, 7), 2, true},
    };
    for (const Window& window : windows_) {
      views_.push_back(
          View{FViewProcessor(filterFor(window)), synctest::emptyViewCache(FValueIndex::valueIndex())});
    }
    server_ = randomObject();
  }

  void run(int steps) {
    // A root overwrite comes first so that every view is fully initialized, which applyToViews
    // asserts after each operation.
    applyToViews(FOverwrite(FOperationSource::serverInstance(), FPath(), server_), "initial data");
    // A failed ASSERT only leaves applyToViews, so the loop itself has to look for failures to
    // stop at the first broken step.
    for (int step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
      // Of the 100 values, 34 add a user write (30 to 63) and 36 confirm or revert one (64 to 99),
      // which keeps the pending list from growing steadily. A confirm or revert drawn while
      // nothing is pending does nothing.
      const int choice = uniform(0, 99);
      if (choice < 14) {
        serverSet(FPath(key()), randomChild());
      } else if (choice < 20) {
        serverSet(FPath(key() + "/x"), leaf());
      } else if (choice < 28) {
        FCompoundWrite merge = randomMerge();
        server_ = merge.applyToNode(server_);
        applyToViews(FMerge(FOperationSource::serverInstance(), FPath(), merge), "server merge");
      } else if (choice < 30) {
        serverSet(FPath(), randomObject());
      } else if (choice < 46) {
        userSet(FPath(key()), randomChild());
      } else if (choice < 52) {
        userSet(FPath(key() + "/x"), leaf());
      } else if (choice < 62) {
        userMerge(randomMerge());
      } else if (choice < 64) {
        userSet(FPath(), randomObject());
      } else if (choice < 84) {
        if (!pending_.empty()) confirmOldest();
      } else {
        if (!pending_.empty())
          revert(pending_[static_cast<size_t>(uniform(0, static_cast<int>(pending_.size()) - 1))].id);
      }
    }
  }

 private:
  struct View {
    FViewProcessor processor;
    FViewCachePtr cache;
  };

  int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  std::string key() { return kKeys[static_cast<size_t>(uniform(0, static_cast<int>(kKeys.size()) - 1))]; }
  FNodePtr leaf() { return FLeafNode::make(Value(int64_t{uniform(0, 9)})); }
  // Two draws in ten give a deletion, one an object, one a fraction from 4.5 to 5.4 and six an
  // integer from 0 to 9. Repeated integers create ties that only the key can order.
  FNodePtr randomChild() {
    const int kind = uniform(0, 9);
    if (kind < 2) return FEmptyNode::emptyNode();
    if (kind < 3) return FEmptyNode::emptyNode()->updateImmediateChild("x", leaf());
    if (kind < 4) return FLeafNode::make(Value(4.5 + uniform(0, 9) / 10.0));
    return leaf();
  }
  FNodePtr randomObject() {
    FNodePtr node = FEmptyNode::emptyNode();
    for (const std::string& k : kKeys) {
      if (uniform(0, 2) > 0) node = node->updateImmediateChild(k, randomChild());
    }
    return node;
  }
  FCompoundWrite randomMerge() {
    FCompoundWrite merge = FCompoundWrite::emptyWrite();
    const int count = uniform(1, 3);
    std::vector<std::string> keys = kKeys;
    // Taking the first keys of a shuffled copy makes them distinct, so one merge never writes both
    // "a" and "a/x" and its result does not depend on the order of its writes.
    std::shuffle(keys.begin(), keys.end(), random_);
    for (int i = 0; i < count; ++i) {
      if (uniform(0, 4) == 0) {
        merge = merge.addWrite(leaf(), FPath(keys[static_cast<size_t>(i)] + "/x"));
      } else {
        merge = merge.addWrite(randomChild(), FPath(keys[static_cast<size_t>(i)]));
      }
    }
    return merge;
  }

  void serverSet(const FPath& path, const FNodePtr& node) {
    server_ = server_->updateChild(path, node);
    applyToViews(FOverwrite(FOperationSource::serverInstance(), path, node), "server set " + path.toString());
  }
  void userSet(const FPath& path, const FNodePtr& node) {
    const int64_t id = nextId_++;
    // The write goes into both `tree_`, which the processors consult, and `pending_`, which the
    // reference uses. They must hold the same writes in the same order.
    tree_->addOverwriteAtPath(path, node, id, true);
    pending_.push_back(Pending{id, path, node, std::nullopt});
    applyToViews(FOverwrite(FOperationSource::userInstance(), path, node), "user set " + path.toString());
  }
  void userMerge(const FCompoundWrite& merge) {
    const int64_t id = nextId_++;
    tree_->addMergeAtPath(FPath(), merge, id);
    pending_.push_back(Pending{id, FPath(), nullptr, merge});
    applyToViews(FMerge(FOperationSource::userInstance(), FPath(), merge), "user merge");
  }
  // The server applies the oldest write (and sends it back), then acknowledges it.
  void confirmOldest() {
    // This is a copy because finish() erases the entry. Neither the echo nor the acknowledgement
    // should alter the expected data: with a=1 and then a=2 pending, the server's echo of a=1
    // leaves a=2 showing, and so does dropping the first write.
    Pending write = pending_.front();
    if (write.set) {
      serverSet(write.path, write.set);
    } else {
      // Applying the merge to the whole server tree is right only because userMerge always records
      // the root path.
      server_ = write.merge->applyToNode(server_);
      applyToViews(FMerge(FOperationSource::serverInstance(), write.path, *write.merge), "server echo");
    }
    finish(write.id, false);
  }
  void revert(int64_t id) { finish(id, true); }
  // The id must be in `pending_`, as the search result is used unchecked; both callers take it
  // from there.
  void finish(int64_t id, bool isRevert) {
    auto found = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.id == id; });
    Pending write = *found;
    pending_.erase(found);
    Tree::Ptr affected = Tree::empty();
    // The affected paths are relative to the path of the write: its root for a set, each written
    // path for a merge.
    if (write.set) {
      affected = affected->setValue(true, FPath());
    } else {
      write.merge->enumerateWrites(
          [&](const FPath& path, const FNodePtr&, bool*) { affected = affected->setValue(true, path); });
    }
    // When this returns false the views are not touched or checked here. The write has already
    // left `pending_`, so the next operation still compares them with a reference that lacks it.
    if (tree_->removeWriteId(id)) {
      applyToViews(FAckUserWrite(write.path, affected, isRevert), isRevert ? "revert" : "ack");
    }
  }

  // Lays the pending writes over the server data from oldest to newest, so a later write wins
  // where two overlap.
  FNodePtr fullData() const {
    FNodePtr full = server_;
    for (const Pending& write : pending_) {
      if (write.set) {
        full = full->updateChild(write.path, write.set);
      } else {
        write.merge->enumerateWrites([&](const FPath& path, const FNodePtr& node, bool*) {
          full = full->updateChild(write.path.child(path), node);
        });
      }
    }
    return full;
  }

  void applyToViews(const FOperation& operation, const std::string& what) {
    // Counts applied operations, not rounds of run(): a confirmation can apply two, and an idle
    // round none.
    ++step_;
    // Read before the loop, because the first pass replaces the cache of views_[0] and the other
    // views would then get the server data from after this operation.
    FNodePtr completeCache = passCompleteCache_ ? views_[0].cache->completeServerSnap() : nullptr;
    const FNodePtr full = fullData();
    for (size_t i = 0; i < views_.size(); ++i) {
      View& view = views_[i];
      SCOPED_TRACE(std::string(windows_[i].name) + " at step " + std::to_string(step_) + ": " + what);
      // The child list from before the operation, which the reported changes below must turn into
      // the expected one.
      std::map<std::string, FNodePtr> children = childrenOf(view.cache->cachedEventSnap()->node());
      FViewProcessorResult result = view.processor.applyOperationOn(
          view.cache, operation, tree_->childWritesForPath(FPath()), completeCache);
      view.cache = result.viewCache;
      const FNodePtr expected = expectedWindow(full, windows_[i]);
      ASSERT_TRUE(view.cache->cachedEventSnap()->isFullyInitialized());
      ASSERT_TRUE(view.cache->cachedEventSnap()->node()->isEqual(*expected))
          << synctest::json(view.cache->cachedEventSnap()->node()) << " expected " << synctest::json(expected)
          << " server " << synctest::json(server_) << " op " << operation.description() << " pending "
          << pendingText() << " old event " << synctest::json(makeFilterless(children));
      // The reported changes turn the old child list into the new one.
      bool childChanged = false;
      // For example, "limited-first" holds a=1, b=2, c=3 and the server sets d=0. Removing c and
      // adding d turns the list into a, b, d, which matches the expected window.
      for (const FChange& change : result.changes) {
        if (change.type() == FChange::ValueChange) {
          EXPECT_TRUE(change.indexedNode()->node()->isEqual(*expected));
          continue;
        }
        childChanged = true;
        const std::string& key = *change.childKey();
        const FNodePtr& node = change.indexedNode()->node();
        switch (change.type()) {
        case FChange::ChildAdded:
          EXPECT_EQ(children.count(key), 0u) << "added twice: " << key;
          children[key] = node;
          break;
        case FChange::ChildRemoved:
          ASSERT_EQ(children.count(key), 1u) << "removed a missing child: " << key;
          EXPECT_TRUE(children[key]->isEqual(*node));
          children.erase(key);
          break;
        case FChange::ChildChanged:
          ASSERT_EQ(children.count(key), 1u) << "changed a missing child: " << key;
          EXPECT_TRUE(children[key]->isEqual(*change.oldIndexedNode()->node()));
          // A change event between equal nodes counts as a failure, as it would report something
          // that did not happen.
          EXPECT_FALSE(node->isEqual(*change.oldIndexedNode()->node()));
          children[key] = node;
          break;
        default:
          ADD_FAILURE() << "unexpected change type " << change.type();
        }
      }
      // This also catches missing events: if no changes were reported, the old list must already
      // equal the expected one.
      EXPECT_TRUE(makeFilterless(children)->isEqual(*expected)) << "changes do not lead to the new children";
      if (childChanged) {
        // A value event has to close the list whenever any child event was reported.
        EXPECT_EQ(result.changes.back().type(), FChange::ValueChange);
      }
    }
  }

  std::string pendingText() const {
    std::string text;
    for (const Pending& write : pending_) {
      text += std::to_string(write.id) + "@" + write.path.toString() + "=" +
              (write.set ? synctest::json(write.set) : write.merge->description()) + "; ";
    }
    return text;
  }

  // The only source of randomness, so a seed repeats its run with the same standard library.
  // Adding or reordering a draw changes everything that follows it for every seed.
  std::mt19937 random_;
  bool passCompleteCache_;
  std::vector<Window> windows_;
  std::vector<View> views_;
  std::shared_ptr<FWriteTree> tree_ = std::make_shared<FWriteTree>();
  // Oldest first: writes are appended with rising ids, and erasing keeps the order. confirmOldest
  // and fullData rely on this.
  std::vector<Pending> pending_;
  FNodePtr server_;
  int64_t nextId_ = 0;
  int step_ = 0;
};

class SyncModelTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SyncModelTest, ViewsFollowTheReference) {
  SyncModel(GetParam(), false).run(400);
}

TEST_P(SyncModelTest, ViewsFollowTheReferenceWithACompleteCache) {
  SyncModel(GetParam(), true).run(400);
}

// The end of the range is exclusive, so the seeds are 1 to 20 and each runs both tests.
INSTANTIATE_TEST_SUITE_P(Seeds, SyncModelTest, ::testing::Range(1u, 21u));

} // namespace sync_model_test
} // namespace vod
