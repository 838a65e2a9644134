/*
 * Drives FPersistenceManager through its public calls and checks what reaches the storage engine,
 * the tracked queries and the log. Up to the last test the store is an in-memory engine that
 * counts size measurements and prunes, and the tests share it with the manager so they can seed or
 * read it directly. Server data goes through the manager into the store and counts towards the
 * next size check, while acknowledged user writes do not count. A query must be tracked, here
 * through setQueryActive, before keys can be recorded for it. The last test runs the prune path on
 * a LevelDB store, where real file sizes decide how much is dropped.
 */
#include "database/persistence/FPersistenceManager.h"

#include "core/VODLogger.h"
#include "database/model/FChildrenNode.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/model/FUtilities.h"
#include "database/persistence/FInMemoryStorageEngine.h"
#include "database/persistence/FLevelDBStorageEngine.h"
#include "platform/text/Json.h"
#include "platform/threads/Clock.h"
#include "tests/database/persistence/StorageTestSupport.h"

#include <memory>
#include <random>

namespace vod {
namespace f_persistence_manager_test {

// Fragments are allowed because many tests store a bare scalar: node("2") parses a document that
// is neither object nor array.
Value json(const char* text) {
  return parseJson(text, JsonReadOptions{.allowFragments = true}).value();
}
FNodePtr node(const char* text) {
  return FSnapshotUtilities::nodeFrom(json(text));
}
FPath P(const char* path) {
  return FPath(path);
}
// Sorted keys make the result comparable with a literal, whatever order the node keeps its
// children in.
std::string text(const FNodePtr& n) {
  return writeJson(n->valForExport(true), JsonWriteOptions{.sortedKeys = true}).value();
}
// The text must be a JSON object. Its keys may be paths: {"x":1,"y/z":2} applied at "m" ends up
// stored as {"x":1,"y":{"z":2}}.
FCompoundWrite merge(const char* text) {
  return FCompoundWrite::compoundWriteWithValueDictionary(json(text).asDictionary());
}
FQuerySpec defaultAt(const std::string& path) {
  return FQuerySpec::defaultQueryAtPath(FPath(path));
}
// The filtered counterpart of defaultAt: with a limit of 2 the query speaks for some children
// only, so its data cannot stand for the whole node.
FQuerySpec limitedAt(const char* path) {
  return FQuerySpec(P(path), FQueryParams::defaultInstance()->limitToLast(2));
}

// The in-memory engine, counting size measurements and prunes.
class CountingEngine : public FInMemoryStorageEngine {
 public:
  uint64_t serverCacheEstimatedSizeInBytes() const override {
    ++sizeChecks;
    return sizeOverride ? *sizeOverride : FInMemoryStorageEngine::serverCacheEstimatedSizeInBytes();
  }
  // Counts the call and still prunes, so a test sees both that the engine was asked and the real
  // effect.
  bool pruneCache(const FPruneForest& forest, const FPath& path) override {
    ++prunes;
    return FInMemoryStorageEngine::pruneCache(forest, path);
  }
  // Mutable because the size method that raises it is const.
  mutable int sizeChecks = 0;
  int prunes = 0;
  // While empty, the real estimate is returned. Once set, the reported size stays the same
  // whatever is pruned, which imitates a cache that cannot shrink.
  std::optional<uint64_t> sizeOverride;
};

class FPersistenceManagerTest : public testing_support::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // The fixture keeps its own reference, so the engine can still be inspected after the manager
    // has closed and let go of it. The limit is 10 * 1024 * 1024 bytes, far more than the
    // in-memory tests store.
    engine_ = std::make_shared<CountingEngine>();
    manager_ = std::make_unique<FPersistenceManager>(engine_, std::make_shared<FLRUCachePolicy>(10485760));
  }
  // Needed before any test that counts debug lines.
  void enableDebugLog() {
    FUtilities::setLoggingEnabled(true);
    VODLoggerSetLevel(7);
    VODLoggerFlushForTesting(); // the level change is queued
  }
  // Logging settings are reached through static and free functions and so outlive the fixture.
  // They are put back after each test, also after those that never raised them.
  void TearDown() override {
    FUtilities::setLoggingEnabled(false);
    VODLoggerSetLevel(5);
    VODLoggerFlushForTesting();
    SandboxTest::TearDown();
  }
  // Each merge is one server update. It writes the same value every time, so the update count
  // grows while the cache does not.
  void serverMerges(int count) {
    for (int i = 0; i < count; ++i) manager_->updateServerCacheWithMerge(merge(R"({"n":1})"), P("counter"));
  }

  // Time stands still unless a test moves it. As a member it is constructed before SetUp runs, so
  // the manager is already created under the fake time.
  ScopedFakeClock clock_{1712345678.0};
  std::shared_ptr<CountingEngine> engine_;
  std::unique_ptr<FPersistenceManager> manager_;
};

TEST_F(FPersistenceManagerTest, TheSizeIsCheckedAtARunsFirstServerUpdateThenOnEvery1001st) {
  manager_->setQueryActive(defaultAt("a"));
  manager_->applyUserWrite(node("2"), P("b")); // not a server update
  EXPECT_EQ(engine_->sizeChecks, 0);
  manager_->updateServerCacheWithNode(node("1"), defaultAt("a"));
  EXPECT_EQ(engine_->sizeChecks, 1) << "a run's first server update measures the cache";
  EXPECT_EQ(manager_->serverCacheUpdatesSinceLastPruneCheck(), 0u);
  // Node updates and merges share one counter: 500 + 500 gives 1000, which is still one short of a
  // check. The user write that follows leaves it at 1000.
  for (int i = 0; i < 500; ++i) manager_->updateServerCacheWithNode(node("1"), defaultAt("a"));
  serverMerges(500);
  manager_->applyUserWrite(node("2"), P("b")); // not a server update
  EXPECT_EQ(engine_->sizeChecks, 1);
  EXPECT_EQ(manager_->serverCacheUpdatesSinceLastPruneCheck(), 1000u);
  // Update 1001 crosses the threshold, and the check sets the counter back to 0.
  serverMerges(1);
  EXPECT_EQ(engine_->sizeChecks, 2);
  EXPECT_EQ(manager_->serverCacheUpdatesSinceLastPruneCheck(), 0u);
  serverMerges(1000);
  EXPECT_EQ(engine_->sizeChecks, 2) << "the count starts again from 0";
  serverMerges(1);
  EXPECT_EQ(engine_->sizeChecks, 3);
  EXPECT_EQ(engine_->prunes, 0) << "a small cache is not pruned";

  // A policy that never measures does not measure at the start either.
  auto engine = std::make_shared<CountingEngine>();
  FPersistenceManager unbounded(engine, FNoCachePolicy::noCachePolicy());
  unbounded.updateServerCacheWithNode(node("1"), defaultAt("a"));
  EXPECT_EQ(engine->sizeChecks, 0);
}

TEST_F(FPersistenceManagerTest, FilteredServerDataReplacesOnlyItsChildren) {
  // Seeded straight into the engine, so the manager has tracked no query for this data and counted
  // no update.
  engine_->updateServerCache(node(R"({"x":0,"y":2})"), P("a"), false);
  manager_->setQueryActive(limitedAt("a"));
  manager_->updateServerCacheWithNode(node(R"({"x":1})"), limitedAt("a"));
  // x goes from 0 to 1, but y stays: a limited result that lacks y does not say that y is gone
  // from the server.
  EXPECT_EQ(text(engine_->serverCacheAtPath(P("a"))), R"({"x":1,"y":2})");
  EXPECT_TRUE(manager_->trackedQueryManager()->findTrackedQuery(limitedAt("a"))->isComplete());
}

TEST_F(FPersistenceManagerTest, UnfilteredServerDataReplacesEverythingAndCompletesQueriesBelow) {
  engine_->updateServerCache(node(R"({"old":1,"c":{"d":1}})"), P("b"), false);
  manager_->setQueryActive(limitedAt("b/c"));
  manager_->setQueryActive(defaultAt("b"));
  manager_->setQueryActive(limitedAt("elsewhere"));
  // Data of a default query is the whole node, so "old" and "c" must vanish from the store. It
  // also settles the limited query at b/c, since everything below b is now known, while the one at
  // "elsewhere" gains nothing.
  manager_->updateServerCacheWithNode(node(R"({"z":1})"), defaultAt("b"));
  EXPECT_EQ(text(engine_->serverCacheAtPath(P("b"))), R"({"z":1})");
  auto& tracked = *manager_->trackedQueryManager();
  EXPECT_TRUE(tracked.findTrackedQuery(defaultAt("b"))->isComplete());
  EXPECT_TRUE(tracked.findTrackedQuery(limitedAt("b/c"))->isComplete());
  EXPECT_FALSE(tracked.findTrackedQuery(limitedAt("elsewhere"))->isComplete());
}

TEST_F(FPersistenceManagerTest, AnIncompleteQueryReadsOnlyChildrenKnownComplete) {
  engine_->updateServerCache(node(R"({"x":{"v":1},"y":2,"z":3})"), P("a"), false);
  // The three children differ in what is known of them: x has a complete default query of its own,
  // y is a tracked key of the limited query, and z is merely in the store.
  manager_->setQueryActive(defaultAt("a/x"));
  manager_->setQueryComplete(defaultAt("a/x"));
  manager_->setQueryActive(limitedAt("a"));
  manager_->setTrackedQueryKeys({"y"}, limitedAt("a"));

  FCacheNode::Ptr cache = manager_->serverCacheForQuery(limitedAt("a"));
  EXPECT_FALSE(cache->isFullyInitialized());
  EXPECT_TRUE(cache->isFiltered());
  // z is left out although the engine holds it, because nothing vouches for it. The cache
  // therefore reports itself filtered and not initialized.
  EXPECT_EQ(text(cache->node()), R"({"x":{"v":1},"y":2})");

  // Nothing known: an empty, filtered, not initialized cache.
  FCacheNode::Ptr none = manager_->serverCacheForQuery(defaultAt("elsewhere"));
  EXPECT_FALSE(none->isFullyInitialized());
  EXPECT_TRUE(none->isFiltered());
  EXPECT_TRUE(none->node()->isEmpty());
}

TEST_F(FPersistenceManagerTest, ACompleteQueryReadsItsData) {
  manager_->setQueryActive(defaultAt("a"));
  manager_->updateServerCacheWithNode(node(R"({"x":1,"y":{"TimeStamp":2}})"), defaultAt("a"));

  FCacheNode::Ptr cache = manager_->serverCacheForQuery(defaultAt("a"));
  EXPECT_TRUE(cache->isFullyInitialized());
  EXPECT_FALSE(cache->isFiltered());
  EXPECT_EQ(text(cache->node()), R"({"x":1,"y":{"TimeStamp":2}})");

  // Another ordering of the same data: complete through the default query, indexed its own way.
  FQuerySpec ordered(P("a"), FQueryParams::defaultInstance()->orderBy(FPathIndex::make(P("TimeStamp"))));
  FCacheNode::Ptr orderedCache = manager_->serverCacheForQuery(ordered);
  EXPECT_TRUE(orderedCache->isFullyInitialized());
  // The node must arrive with the index of the asking query, not just that of the default query
  // whose completeness it borrows.
  EXPECT_TRUE(orderedCache->indexedNode()->hasIndex(*ordered.index()));

  // A complete filtered query reads the keys it tracks.
  manager_->setQueryActive(limitedAt("b"));
  manager_->updateServerCacheWithNode(node(R"({"k1":1,"k2":2})"), limitedAt("b"));
  // k3 is slipped into the store without the manager. The query tracks only k1 and k2, so the read
  // below must not return it even though it lies under the same path.
  engine_->updateServerCache(node("3"), P("b/k3"), false);
  manager_->setTrackedQueryKeys({"k1", "k2"}, limitedAt("b"));
  FCacheNode::Ptr filtered = manager_->serverCacheForQuery(limitedAt("b"));
  EXPECT_TRUE(filtered->isFullyInitialized());
  EXPECT_TRUE(filtered->isFiltered());
  EXPECT_EQ(text(filtered->node()), R"({"k1":1,"k2":2})");
}

TEST_F(FPersistenceManagerTest, AcknowledgedUserSets) {
  // An active listen at or above: the server's data will come; the cache is left alone.
  manager_->setQueryActive(defaultAt("a"));
  manager_->applyUserWrite(node(R"({"v":1})"), P("a/b"));
  EXPECT_TRUE(engine_->serverCacheAtPath(P("a/b"))->isEmpty());
  // The skipped write leaves no tracked query either; one marked complete here would vouch for
  // data that was never stored.
  EXPECT_FALSE(manager_->trackedQueryManager()->findTrackedQuery(defaultAt("a/b")));

  // No such listen: written, and a complete default query made for it.
  manager_->applyUserWrite(node(R"({"v":1})"), P("c/d"));
  EXPECT_EQ(text(engine_->serverCacheAtPath(P("c/d"))), R"({"v":1})");
  std::optional<FTrackedQuery> made = manager_->trackedQueryManager()->findTrackedQuery(defaultAt("c/d"));
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->isComplete());
  // The query exists only to vouch for the stored data. Nobody listens to it, so it must not look
  // active.
  EXPECT_FALSE(made->isActive());
  EXPECT_TRUE(manager_->serverCacheForQuery(defaultAt("c/d"))->isFullyInitialized());

  // An update applies each of its writes that way.
  manager_->applyUserMerge(merge(R"({"x":1,"y/z":2})"), P("m"));
  EXPECT_EQ(text(engine_->serverCacheAtPath(P("m"))), R"({"x":1,"y":{"z":2}})");
  EXPECT_TRUE(manager_->trackedQueryManager()->findTrackedQuery(defaultAt("m/y/z")));
  EXPECT_EQ(engine_->sizeChecks, 0) << "no prune check after user writes";
}

TEST_F(FPersistenceManagerTest, APassThatPrunesNothingEndsTheLoop) {
  enableDebugLog();
  manager_->setQueryActive(defaultAt("a"));
  manager_->setQueryActive(limitedAt("b"));
  // Both queries are active and so cannot be pruned, and the fixed size never satisfies the
  // policy. Without a stop on an empty pass, the loop would run forever.
  engine_->sizeOverride = 100 * 1024 * 1024; // far over the limit, and it stays so
  // The first merge triggers the only check and the other 1000 stay below the next one, so a
  // single logged pass means that one check looped once.
  serverMerges(1001);
  auto passes = logLines("I-RDB078003");
  EXPECT_EQ(passes.size(), 1u);
  EXPECT_EQ(engine_->prunes, 0);
  EXPECT_EQ(logLines("I-RDB078004").size(), 1u);
  EXPECT_EQ(manager_->trackedQueryManager()->numberOfPrunableQueries(), 0u);
}

TEST_F(FPersistenceManagerTest, UntrackedQueriesNeverGetAnotherQuerysKeys) {
  // Ids start at 0, so a lookup that fell back to 0 for an unknown query would overwrite the keys
  // of this one. The two calls for "never-tracked" must leave {"mine"} alone and log one line
  // each.
  manager_->setQueryActive(limitedAt("first")); // id 0
  manager_->setTrackedQueryKeys({"mine"}, limitedAt("first"));
  manager_->setTrackedQueryKeys({"stranger"}, limitedAt("never-tracked"));
  manager_->updateTrackedQueryKeysWithAddedKeys({"stranger"}, {"mine"}, limitedAt("never-tracked"));
  EXPECT_EQ(engine_->trackedQueryKeysForQuery(0), (std::set<std::string>{"mine"}));
  EXPECT_EQ(logLines("I-RDB078005").size(), 1u);
  EXPECT_EQ(logLines("I-RDB078006").size(), 1u);

  // The first set is added and the second removed: {"mine"} plus "more" minus "mine" leaves
  // {"more"}.
  manager_->updateTrackedQueryKeysWithAddedKeys({"more"}, {"mine"}, limitedAt("first"));
  EXPECT_EQ(engine_->trackedQueryKeysForQuery(0), (std::set<std::string>{"more"}));
}

TEST_F(FPersistenceManagerTest, UserWritesPassThrough) {
  manager_->saveUserOverwrite(node(R"({"a":1})"), P("x"), 3);
  manager_->saveUserMerge(merge(R"({"b":2})"), P("y"), 1);
  std::vector<FWriteRecord> writes = manager_->userWrites();
  ASSERT_EQ(writes.size(), 2u);
  // Write 3 was saved before write 1, yet 1 comes first: the records come back by write id, not in
  // the order of saving.
  EXPECT_EQ(writes[0].writeId(), 1);
  EXPECT_EQ(writes[1], FWriteRecord(P("x"), node(R"({"a":1})"), 3, true));
  manager_->removeUserWrite(1);
  EXPECT_EQ(manager_->userWrites().size(), 1u);
  manager_->removeAllUserWrites();
  EXPECT_TRUE(manager_->userWrites().empty());
}

TEST_F(FPersistenceManagerTest, AfterCloseEveryCallDoesNothing) {
  manager_->setQueryActive(defaultAt("a"));
  manager_->saveUserOverwrite(node("1"), P("a"), 1);
  manager_->close();
  EXPECT_TRUE(engine_->isClosed());
  // Both accessors give null after close, so code that keeps using the manager has to check them.
  EXPECT_EQ(manager_->storageEngine(), nullptr);
  EXPECT_EQ(manager_->trackedQueryManager(), nullptr);

  manager_->saveUserOverwrite(node("2"), P("a"), 2);
  manager_->saveUserMerge(merge(R"({"b":1})"), P("a"), 3);
  manager_->removeUserWrite(1);
  manager_->removeAllUserWrites();
  EXPECT_TRUE(manager_->userWrites().empty());
  FCacheNode::Ptr cache = manager_->serverCacheForQuery(defaultAt("a"));
  // Even a closed manager returns a cache node, an empty and uninitialized one, so a caller can
  // use the result without a null check.
  ASSERT_NE(cache, nullptr);
  EXPECT_TRUE(cache->node()->isEmpty());
  EXPECT_FALSE(cache->isFullyInitialized());
  manager_->updateServerCacheWithNode(node("1"), defaultAt("a"));
  manager_->updateServerCacheWithMerge(merge(R"({"b":1})"), P("a"));
  manager_->applyUserWrite(node("1"), P("a"));
  manager_->applyUserMerge(merge(R"({"b":1})"), P("a"));
  manager_->setQueryComplete(defaultAt("a"));
  manager_->setQueryActive(defaultAt("b"));
  manager_->setQueryInactive(defaultAt("a"));
  manager_->setTrackedQueryKeys({"k"}, defaultAt("a"));
  manager_->updateTrackedQueryKeysWithAddedKeys({"k"}, {}, defaultAt("a"));
  // Closing twice is allowed; the second call does nothing.
  manager_->close();
  EXPECT_EQ(manager_->serverCacheUpdatesSinceLastPruneCheck(), 0u);
}

// ---- a real cache on disk, filled past its limit

TEST_F(FPersistenceManagerTest, AFullCacheShrinksBelowItsLimitDroppingTheOldestQueriesFirst) {
  enableDebugLog();
  constexpr uint64_t kMaxSize = 1048576;
  constexpr int kQueries = 40;
  // Uses its own engine and manager, since the fixture's pair works in memory with a larger limit.
  std::shared_ptr<FLevelDBStorageEngine> disk = FLevelDBStorageEngine::initWithPath("s/h_n").value();
  FPersistenceManager manager(disk, std::make_shared<FLRUCachePolicy>(kMaxSize));

  // 40 finished queries of about 40 KB each, the first one used longest ago; one active listen.
  // The size is what the files take, so the payload is text that does not compress.
  std::mt19937 random(5);
  // The fixed seed gives the same text in every run, and random letters keep the file size close
  // to the payload size.
  auto payload = [&] {
    std::string text(400, ' ');
    for (char& c : text) c = static_cast<char>('a' + random() % 26);
    return text;
  };
  for (int q = 0; q < kQueries; ++q) {
    Dictionary data;
    for (int i = 0; i < 100; ++i) data.set("item" + std::to_string(i), payload());
    FQuerySpec query = defaultAt("cache/q" + std::to_string(q));
    // One second apart, so each query has its own time of last use and q0 is the oldest.
    clock_->setNow(1712345678.0 + q);
    manager.setQueryActive(query);
    manager.updateServerCacheWithNode(FSnapshotUtilities::nodeFrom(Value(std::move(data))), query);
    // Only an inactive query may be pruned. It is released after its data has arrived, so the
    // update still finds it active.
    manager.setQueryInactive(query);
  }
  manager.setQueryActive(defaultAt("live"));
  manager.updateServerCacheWithNode(node(R"({"keep":"me"})"), defaultAt("live"));
  uint64_t before = disk->serverCacheEstimatedSizeInBytes();
  // 40 queries * 100 items * 400 bytes are 1,600,000 bytes of payload, just over the 1,572,864
  // asked for here. Fewer or shorter items would break this precondition.
  ASSERT_GT(before, kMaxSize * 3 / 2);
  EXPECT_EQ(logLines("I-RDB078001").size(), 1u) << "only the run's first server update checked";

  // Small server updates until the 1001st triggers the check.
  for (uint64_t i = manager.serverCacheUpdatesSinceLastPruneCheck(); i < 1001; ++i) {
    manager.updateServerCacheWithMerge(merge(R"({"n":1})"), P("live/counter"));
  }
  EXPECT_EQ(logLines("I-RDB078001").size(), 2u);
  uint64_t after = disk->serverCacheEstimatedSizeInBytes();
  EXPECT_LE(after, kMaxSize);
  // A first pass over 40 prunable queries drops about 8, leaving some 32 * 40,000 = 1,280,000
  // bytes, still above the limit of 1,048,576.
  EXPECT_GE(logLines("I-RDB078003").size(), 2u) << "each pass drops 20 %, so one pass is not enough";

  // The oldest queries went first, data and records together; the newest and the live one stayed.
  auto& tracked = *manager.trackedQueryManager();
  // The cut-off is searched for rather than fixed, as it depends on the size of the files. The
  // asserts after the search require that some queries went and some stayed.
  int firstKept = 0;
  while (firstKept < kQueries &&
         !tracked.findTrackedQuery(defaultAt("cache/q" + std::to_string(firstKept)))) {
    ++firstKept;
  }
  ASSERT_GT(firstKept, 0);
  ASSERT_LT(firstKept, kQueries);
  for (int q = 0; q < kQueries; ++q) {
    std::string path = "cache/q" + std::to_string(q);
    // From the cut-off on, every query must be there, and before it none. A gap would mean that
    // pruning did not follow the time of last use.
    bool kept = q >= firstKept;
    EXPECT_EQ(tracked.findTrackedQuery(defaultAt(path)).has_value(), kept) << path;
    EXPECT_EQ(disk->serverCacheAtPath(FPath(path))->isEmpty(), !kept) << path;
  }
  EXPECT_EQ(text(disk->serverCacheAtPath(P("live/keep"))), R"("me")");
  tracked.verifyCache();
  manager.close();
}

} // namespace f_persistence_manager_test
} // namespace vod
