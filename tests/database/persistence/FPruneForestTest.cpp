/*
 * Checks how prune and keep marks combine in an FPruneForest and at which numbers the cache
 * policies ask for a check or a prune. Forests are built by chained calls, each returning the
 * forest to go on with, so a result has to be taken from the return value. Prune marks must be set
 * before keep marks on the same path, since pruning a kept path throws.
 */
#include "database/persistence/FPruneForest.h"

#include "database/persistence/FCachePolicy.h"
#include "platform/text/Error.h"

#include <gtest/gtest.h>
#include <vector>

namespace vod {
namespace f_prune_forest_test {

FPath P(const char* path) {
  return FPath(path);
}

TEST(FPruneForestTest, EmptyForestPrunesNothing) {
  const auto& forest = FPruneForest::empty();
  EXPECT_FALSE(forest->prunesAnything());
  for (const char* path : {"", "a", "a/b/c"}) {
    EXPECT_FALSE(forest->shouldPruneUnkeptDescendantsAtPath(P(path))) << path;
    EXPECT_FALSE(forest->shouldKeepPath(P(path))) << path;
    EXPECT_FALSE(forest->affectsPath(P(path))) << path;
  }
}

TEST(FPruneForestTest, DeepestMarkDecides) {
  // a/b/c takes the keep mark of a/b, its nearest marked ancestor, while a/x falls back to the
  // prune mark of a. With no mark on the way, as for z, both answers are false.
  auto forest = FPruneForest::empty()->prunePath(P("a"))->keepPath(P("a/b"));
  EXPECT_TRUE(forest->prunesAnything());
  struct Case {
    const char* path;
    bool prune;
    bool keep;
  } cases[] = {{"a/b/c", false, true}, {"a/b", false, true}, {"a/x", true, false},
               {"a", true, false},     {"z", false, false},  {"", false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(forest->shouldPruneUnkeptDescendantsAtPath(P(c.path)), c.prune) << c.path;
    EXPECT_EQ(forest->shouldKeepPath(P(c.path)), c.keep) << c.path;
  }
  // A path is affected by marks below it, as the root is here, or above it, as a/q is. z has
  // neither.
  EXPECT_TRUE(forest->affectsPath(P("")));
  EXPECT_TRUE(forest->affectsPath(P("a/q")));
  EXPECT_FALSE(forest->affectsPath(P("z")));
}

TEST(FPruneForestTest, PruningUnderAPrunedPathReturnsTheSameForest) {
  auto forest = FPruneForest::empty()->prunePath(P("a"));
  EXPECT_EQ(forest->prunePath(P("a/b")), forest);
  EXPECT_EQ(forest->prunePath(P("a")), forest);
}

TEST(FPruneForestTest, KeepReplacesPruneMarksBelow) {
  // The keep mark on a has to remove the older mark at a/b. If that stayed, the deepest mark would
  // still prune a/b/c.
  auto forest = FPruneForest::empty()->prunePath(P("a/b"))->keepPath(P("a"));
  EXPECT_FALSE(forest->prunesAnything());
  EXPECT_FALSE(forest->shouldPruneUnkeptDescendantsAtPath(P("a/b/c")));
  EXPECT_EQ(forest->keepPath(P("a/c")), forest);
}

TEST(FPruneForestTest, PruningAKeptPathThrows) {
  auto forest = FPruneForest::empty()->keepPath(P("a"));
  for (const char* path : {"a/b", "a"}) {
    try {
      forest->prunePath(P(path));
      ADD_FAILURE() << "no exception for " << path;
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), "NSInvalidArgumentException");
      EXPECT_EQ(e.reason(), "Can't prune path that was kept previously!");
    }
  }
  // pruneAll obeys the same rule: its target a/x lies below the kept a.
  EXPECT_THROW(forest->pruneAll({"x"}, P("a")), Exception);
}

TEST(FPruneForestTest, ChildInheritsTheRootMark) {
  auto pruneAll = FPruneForest::empty()->prunePath(P(""));
  auto child = pruneAll->child("anything");
  EXPECT_TRUE(child->shouldPruneUnkeptDescendantsAtPath(P("")));
  EXPECT_TRUE(child->shouldPruneUnkeptDescendantsAtPath(P("x/y")));
  // A child with nothing but the inherited mark gets the shared prune tree.
  EXPECT_EQ(child->pruneForest(), FPruneForest::pruneTree());

  auto mixed = FPruneForest::empty()->prunePath(P(""))->keepPath(P("a/b"));
  auto a = mixed->child("a");
  EXPECT_TRUE(a->shouldPruneUnkeptDescendantsAtPath(P("x"))) << "the root's prune mark moves down";
  EXPECT_TRUE(a->shouldKeepPath(P("b/c")));
  EXPECT_TRUE(mixed->childAtPath(P("a/b"))->shouldKeepPath(P("")));
  EXPECT_EQ(mixed->childAtPath(P("")), mixed);
  EXPECT_TRUE(FPruneForest::empty()->child("a")->pruneForest()->isEmpty());
}

TEST(FPruneForestTest, KeepAllAndPruneAllMarkChildren) {
  auto forest = FPruneForest::empty()->pruneAll({"x", "y"}, P("a"));
  EXPECT_TRUE(forest->shouldPruneUnkeptDescendantsAtPath(P("a/x/1")));
  EXPECT_TRUE(forest->shouldPruneUnkeptDescendantsAtPath(P("a/y")));
  // Only the named children are marked, not a itself, so its other children stay untouched.
  EXPECT_FALSE(forest->shouldPruneUnkeptDescendantsAtPath(P("a/z")));
  // Keeping may follow pruning on the same path: y changes from pruned to kept.
  forest = forest->keepAll({"y"}, P("a"));
  EXPECT_TRUE(forest->shouldKeepPath(P("a/y")));

  std::vector<std::string> kept;
  FPruneForest::empty()
      ->keepPath(P("b"))
      ->keepPath(P("a/c"))
      ->prunePath(P("d"))
      ->enumarateKeptNodesUsingBlock([&](const FPath& path) { kept.push_back(path.toString()); });
  // Kept paths come in key order, not in the order they were added, and the pruned d is not
  // reported.
  EXPECT_EQ(kept, (std::vector<std::string>{"/a/c", "/b"}));
}

TEST(FCachePolicyTest, LruThresholdsAreStrict) {
  FLRUCachePolicy policy(100);
  // A cache exactly at both limits passes. One more byte, or one more query even when the size
  // fits, asks for a prune.
  EXPECT_FALSE(policy.shouldPruneCacheWithSize(100, 1000));
  EXPECT_TRUE(policy.shouldPruneCacheWithSize(101, 1000));
  EXPECT_TRUE(policy.shouldPruneCacheWithSize(100, 1001));
  EXPECT_FALSE(policy.shouldCheckCacheSize(1000));
  // This is why a size check comes on the 1001st server update and not on the 1000th.
  EXPECT_TRUE(policy.shouldCheckCacheSize(1001));
  EXPECT_FLOAT_EQ(policy.percentOfQueriesToPruneAtOnce(), 0.2f);
  EXPECT_EQ(policy.maxNumberOfQueriesToKeep(), 1000u);
  policy.setMaxSize(5);
  EXPECT_TRUE(policy.shouldPruneCacheWithSize(6, 0));
}

TEST(FCachePolicyTest, NoCachePolicyNeverPrunes) {
  auto policy = FNoCachePolicy::noCachePolicy();
  EXPECT_FALSE(policy->shouldPruneCacheWithSize(UINT64_MAX, UINT64_MAX));
  EXPECT_FALSE(policy->shouldCheckCacheSize(UINT64_MAX));
  EXPECT_EQ(policy->percentOfQueriesToPruneAtOnce(), 0.0f);
  EXPECT_EQ(policy->maxNumberOfQueriesToKeep(), UINT64_MAX);
}

} // namespace f_prune_forest_test
} // namespace vod
