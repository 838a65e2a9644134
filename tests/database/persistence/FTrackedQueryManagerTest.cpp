/*
 * Exercises FTrackedQueryManager, which keeps a record for each tracked query and mirrors those
 * records in a storage engine. The tests plant or change records in the engine, move a hand-set
 * clock, call the manager, and then read the result back through both the manager and the engine.
 * Stored records and the clock must be in place before a manager is built, because construction
 * loads the records and stamps the ones left active. Many tests end with verifyCache, which throws
 * when memory and store disagree. The last tests use an engine that repairs itself, to check that
 * completeness is withdrawn when stored data may have been lost.
 */
#include "database/persistence/FTrackedQueryManager.h"

#include "database/persistence/FInMemoryStorageEngine.h"
#include "database/persistence/FLevelDBStorageEngine.h"
#include "platform/text/Error.h"
#include "tests/database/persistence/StorageTestSupport.h"

#include <memory>

namespace vod {
namespace f_tracked_query_manager_test {

FPath P(const char* path) {
  return FPath(path);
}

// Time stands still until a test assigns `now`. The manager shares this object, so an assignment
// made after the manager was built still decides the last use it records next.
class TestClock : public FClock {
 public:
  double currentTime() const override { return now; }
  double now = 1000;
};

FQuerySpec defaultAt(const char* path) {
  return FQuerySpec::defaultQueryAtPath(P(path));
}
// The limit is part of a query's identity: two calls with the same path and different limits give
// two separately tracked queries. Tests that need several filtered queries at one path rely on
// this.
FQuerySpec limitedAt(const char* path, int64_t limit = 5) {
  return FQuerySpec(P(path), FQueryParams::defaultInstance()->limitToLast(limit));
}
// Orders by a child but sets no limit, so the query still loads all the data at its path. That is
// what lets the manager treat it as the default query there.
FQuerySpec orderedAt(const char* path) {
  return FQuerySpec(P(path), FQueryParams::defaultInstance()->orderBy(FPathIndex::make(P("TimeStamp"))));
}

class FTrackedQueryManagerTest : public testing_support::SandboxTest {
 protected:
  // The base SetUp runs first so that the sandbox exists before anything of this fixture is made.
  // Each test then starts with an empty engine and a clock at 1000.
  void SetUp() override {
    SandboxTest::SetUp();
    engine_ = std::make_shared<FInMemoryStorageEngine>();
    clock_ = std::make_shared<TestClock>();
  }
  // The new manager reads what engine_ holds at this moment, so a test that wants stored records
  // reloaded saves them before this call. Calling it on an empty engine gives a manager whose next
  // id is 0.
  std::unique_ptr<FTrackedQueryManager> makeManager() {
    return std::make_unique<FTrackedQueryManager>(engine_, clock_);
  }

  // Shared with the manager, so that a test can look at the stored records, or change them behind
  // the manager's back.
  std::shared_ptr<FInMemoryStorageEngine> engine_;
  std::shared_ptr<TestClock> clock_;
};

TEST_F(FTrackedQueryManagerTest, NextIdFollowsTheLargestStoredId) {
  // The largest id sits in the middle, so neither the last record nor the number of records gives
  // the right answer: ids 0, 5 and 3 must lead to 6, not 4 or 3. The limits 1, 6 and 4 keep the
  // three queries distinct.
  for (uint64_t id : {0, 5, 3}) {
    engine_->saveTrackedQuery(FTrackedQuery(id, limitedAt("q", int64_t(id) + 1), 1, false));
  }
  auto manager = makeManager();
  EXPECT_EQ(manager->currentQueryId(), 6u);
  manager->setQueryActive(defaultAt("new"));
  EXPECT_EQ(manager->findTrackedQuery(defaultAt("new"))->queryId(), 6u);
  // The id is used up by the new query, so the counter moves from 6 to 7.
  EXPECT_EQ(manager->currentQueryId(), 7u);
  manager->verifyCache();
}

TEST_F(FTrackedQueryManagerTest, AQueryLeftActiveIsReloadedInactive) {
  // The last two arguments are the active and the complete flag. This is the state a process
  // leaves behind when it ends without setting its queries inactive.
  engine_->saveTrackedQuery(FTrackedQuery(2, limitedAt("a"), 50, true, true));
  engine_->saveTrackedQuery(FTrackedQuery(3, limitedAt("b"), 60, false));
  // Set before the manager is built, since loading gives the formerly active query the current
  // time as its last use: 50 becomes 777, while the complete flag is kept.
  clock_->now = 777;
  auto manager = makeManager();
  FTrackedQuery reloaded = *manager->findTrackedQuery(limitedAt("a"));
  EXPECT_FALSE(reloaded.isActive());
  EXPECT_TRUE(reloaded.isComplete());
  EXPECT_EQ(reloaded.lastUse(), 777);
  EXPECT_EQ(manager->findTrackedQuery(limitedAt("b"))->lastUse(), 60) << "inactive ones keep their time";
  manager->verifyCache(); // saved back
  // Both count as prunable: `b` was stored inactive, and `a` became inactive on loading.
  EXPECT_EQ(manager->numberOfPrunableQueries(), 2u);
}

TEST_F(FTrackedQueryManagerTest, QueriesThatLoadAllDataAreTrackedAsTheDefaultQuery) {
  auto manager = makeManager();
  manager->setQueryActive(orderedAt("tasks"));
  // Looking up by either spec must reach the same record, so the lookup has to map the ordered
  // query to the default one just as the tracking call did.
  std::optional<FTrackedQuery> byOrdered = manager->findTrackedQuery(orderedAt("tasks"));
  std::optional<FTrackedQuery> byDefault = manager->findTrackedQuery(defaultAt("tasks"));
  ASSERT_TRUE(byOrdered && byDefault);
  EXPECT_EQ(*byOrdered, *byDefault);
  EXPECT_TRUE(byDefault->query().isDefault());
  // The question is also answered from ancestors: the active default query at tasks covers
  // tasks/t1.
  EXPECT_TRUE(manager->hasActiveDefaultQueryAtPath(P("tasks/t1")));
  EXPECT_FALSE(manager->hasActiveDefaultQueryAtPath(P("other")));
}

TEST_F(FTrackedQueryManagerTest, ActiveAndInactiveRefreshTheLastUse) {
  auto manager = makeManager();
  clock_->now = 10;
  manager->setQueryInactive(limitedAt("a")); // untracked: tracked inactive
  FTrackedQuery first = *manager->findTrackedQuery(limitedAt("a"));
  EXPECT_FALSE(first.isActive());
  EXPECT_FALSE(first.isComplete());
  EXPECT_EQ(first.lastUse(), 10);
  clock_->now = 20;
  manager->setQueryActive(limitedAt("a"));
  FTrackedQuery second = *manager->findTrackedQuery(limitedAt("a"));
  // Activation must reuse the record made by setQueryInactive. A fresh id would cut the query off
  // from the keys stored under the old one.
  EXPECT_EQ(second.queryId(), first.queryId());
  EXPECT_TRUE(second.isActive());
  EXPECT_EQ(second.lastUse(), 20);
  manager->verifyCache();
}

// Completion never starts tracking. The call leaves one log line, stores nothing and uses up no
// id, so the counter is still 0.
TEST_F(FTrackedQueryManagerTest, CompletingAnUntrackedQueryChangesNothing) {
  auto manager = makeManager();
  manager->setQueryComplete(limitedAt("a"));
  EXPECT_EQ(logLines("I-RDB081002").size(), 1u);
  EXPECT_FALSE(manager->findTrackedQuery(limitedAt("a")));
  EXPECT_TRUE(engine_->loadTrackedQueries().empty());
  EXPECT_EQ(manager->currentQueryId(), 0u);
}

TEST_F(FTrackedQueryManagerTest, RemovingAnUntrackedQueryNeverTouchesAnotherQuery) {
  auto manager = makeManager();
  manager->setQueryActive(limitedAt("first")); // gets id 0
  ASSERT_EQ(manager->findTrackedQuery(limitedAt("first"))->queryId(), 0u);
  // Id 0 is a real id, and also what a default-made record could carry. With keys stored under it,
  // a removal that went ahead for a query it had not found would show up as lost keys of `first`.
  engine_->setTrackedQueryKeys({"k"}, 0);
  manager->removeTrackedQuery(limitedAt("never-tracked"));
  EXPECT_EQ(logLines("I-RDB081003").size(), 1u);
  EXPECT_TRUE(manager->findTrackedQuery(limitedAt("first")));
  EXPECT_EQ(engine_->loadTrackedQueries().size(), 1u);
  EXPECT_EQ(engine_->trackedQueryKeysForQuery(0), (std::set<std::string>{"k"}));

  // Removing a tracked query takes its record from memory and store, and its stored keys as well.
  manager->removeTrackedQuery(limitedAt("first"));
  EXPECT_FALSE(manager->findTrackedQuery(limitedAt("first")));
  EXPECT_TRUE(engine_->loadTrackedQueries().empty());
  EXPECT_TRUE(engine_->trackedQueryKeysForQuery(0).empty());
}

TEST_F(FTrackedQueryManagerTest, Completeness) {
  auto manager = makeManager();
  manager->setQueryActive(limitedAt("a/b"));
  // Being active is not being complete: completeness needs its own call.
  EXPECT_FALSE(manager->isQueryComplete(limitedAt("a/b")));
  manager->setQueryComplete(limitedAt("a/b"));
  EXPECT_TRUE(manager->isQueryComplete(limitedAt("a/b")));
  EXPECT_FALSE(manager->isQueryComplete(limitedAt("a/b", 6))) << "other parameters, other query";
  EXPECT_FALSE(manager->isQueryComplete(defaultAt("a/b")))
      << "a filtered query does not complete the default";

  // A complete default query above covers every query below it.
  EXPECT_FALSE(manager->isQueryComplete(limitedAt("a/c")));
  manager->setQueryActive(defaultAt("a"));
  manager->setQueryComplete(defaultAt("a"));
  EXPECT_TRUE(manager->isQueryComplete(limitedAt("a/c")));
  // The cover reaches any depth and any parameters: `a` is complete, so an ordered query two
  // levels down at a/c/d is too, although nothing was ever tracked there.
  EXPECT_TRUE(manager->isQueryComplete(orderedAt("a/c/d")));
  EXPECT_TRUE(manager->isIncludedInDefaultCompleteQuery(limitedAt("a/c")));
  EXPECT_FALSE(manager->isQueryComplete(defaultAt("b")));
  manager->verifyCache();
}

// Five queries surround the path `a`: one at it, two below it, one at `ab`, which shares its first
// letter but is a sibling, and one at the root above it. The match must go by path components,
// since comparing strings would wrongly take in `ab`.
TEST_F(FTrackedQueryManagerTest, SetQueriesCompleteAtPathCoversDescendantsOnly) {
  auto manager = makeManager();
  manager->setQueryActive(limitedAt("a"));
  manager->setQueryActive(limitedAt("a/b"));
  manager->setQueryActive(defaultAt("a/b/c"));
  manager->setQueryActive(limitedAt("ab"));
  manager->setQueryActive(defaultAt(""));
  manager->setQueriesCompleteAtPath(P("a"));
  EXPECT_TRUE(manager->findTrackedQuery(limitedAt("a"))->isComplete());
  EXPECT_TRUE(manager->findTrackedQuery(limitedAt("a/b"))->isComplete());
  EXPECT_TRUE(manager->findTrackedQuery(defaultAt("a/b/c"))->isComplete());
  EXPECT_FALSE(manager->findTrackedQuery(limitedAt("ab"))->isComplete());
  EXPECT_FALSE(manager->findTrackedQuery(defaultAt(""))->isComplete());
  manager->verifyCache();
}

TEST_F(FTrackedQueryManagerTest, EnsureCompleteTrackedQuery) {
  auto manager = makeManager();
  clock_->now = 42;
  // With no query tracked at the path, one is made: complete, but inactive, because nobody is
  // listening. It can therefore be pruned later like other inactive queries.
  manager->ensureCompleteTrackedQueryAtPath(P("a/b"));
  FTrackedQuery made = *manager->findTrackedQuery(defaultAt("a/b"));
  EXPECT_TRUE(made.isComplete());
  EXPECT_FALSE(made.isActive());
  EXPECT_EQ(made.lastUse(), 42);

  // Covered already: nothing new.
  manager->ensureCompleteTrackedQueryAtPath(P("a/b/c"));
  EXPECT_FALSE(manager->findTrackedQuery(defaultAt("a/b/c")));

  // An incomplete tracked default query is completed, its last use kept.
  clock_->now = 50;
  manager->setQueryActive(defaultAt("x"));
  clock_->now = 60;
  manager->ensureCompleteTrackedQueryAtPath(P("x"));
  FTrackedQuery completed = *manager->findTrackedQuery(defaultAt("x"));
  EXPECT_TRUE(completed.isComplete());
  EXPECT_TRUE(completed.isActive());
  // Still 50, not 60: completing a query is not a use of it, so its place in the pruning order
  // stays the same.
  EXPECT_EQ(completed.lastUse(), 50);
  manager->verifyCache();
}

// The known children of `a` come from two sources. `x` has a complete default query of its own,
// and `y` is a stored key of the filtered query at `a`, which counts although that query was never
// completed. `z` is left out because its default query is not complete.
TEST_F(FTrackedQueryManagerTest, KnownCompleteChildren) {
  auto manager = makeManager();
  manager->setQueryActive(defaultAt("a/x"));
  manager->setQueryComplete(defaultAt("a/x"));
  manager->setQueryActive(defaultAt("a/z")); // not complete
  manager->setQueryActive(limitedAt("a"));
  uint64_t filteredId = manager->findTrackedQuery(limitedAt("a"))->queryId();
  engine_->setTrackedQueryKeys({"y"}, filteredId);
  EXPECT_EQ(manager->filteredQueryIdsAtPath(P("a")), (std::set<uint64_t>{filteredId}));
  // The default query at a/x is not a filtered one, so its id is not returned.
  EXPECT_TRUE(manager->filteredQueryIdsAtPath(P("a/x")).empty());
  EXPECT_EQ(manager->knownCompleteChildrenAtPath(P("a")), (std::set<std::string>{"x", "y"}));
  EXPECT_TRUE(manager->knownCompleteChildrenAtPath(P("nothing")).empty());
}

TEST_F(FTrackedQueryManagerTest, NumberOfQueriesToPrune) {
  FLRUCachePolicy policy(100);
  // The expected numbers fit the larger of two amounts: a fifth of the prunable queries, rounded
  // up, and whatever exceeds 1000. So 6 gives 1.2, rounded up to 2; 1001 gives 201, as the excess
  // is just 1; and 1500 gives 500, as a fifth would be 300. Rounding up means that even a single
  // prunable query is pruned.
  const std::pair<uint64_t, uint64_t> cases[] = {{10, 2}, {1500, 500}, {0, 0},     {1, 1},
                                                 {5, 1},  {6, 2},      {1001, 201}};
  for (const auto& [prunable, expected] : cases) {
    EXPECT_EQ(FTrackedQueryManager::numberOfQueriesToPrune(policy, prunable), expected) << prunable;
  }
  EXPECT_EQ(FTrackedQueryManager::numberOfQueriesToPrune(FNoCachePolicy(), 5000), 0u);
}

TEST_F(FTrackedQueryManagerTest, PruningDropsTheLeastRecentlyUsedInactiveQueries) {
  auto manager = makeManager();
  // Ten inactive queries used at times 10..1 (q9 oldest), one active one used longest ago.
  clock_->now = 0;
  // Last used at time 0, before all the others, so it would be the first to go if the choice
  // looked at the time alone. Being active protects it.
  manager->setQueryActive(limitedAt("active"));
  for (int i = 0; i < 10; ++i) {
    // Times fall as i rises, so the order of creation and the ids run against the order of use. A
    // choice made by id would drop q0 and q1 and fail the checks below.
    clock_->now = 10 - i;
    std::string path = "q" + std::to_string(i);
    manager->setQueryInactive(limitedAt(path.c_str()));
  }
  FLRUCachePolicy policy(100);
  // Ten queries are prunable, and a fifth of them is 2.
  FPruneForest::Ptr forest = manager->pruneOldQueries(policy);
  EXPECT_TRUE(forest->prunesAnything());
  // The two oldest are gone, in memory and on disk.
  EXPECT_FALSE(manager->findTrackedQuery(limitedAt("q9")));
  EXPECT_FALSE(manager->findTrackedQuery(limitedAt("q8")));
  EXPECT_TRUE(manager->findTrackedQuery(limitedAt("q7")));
  EXPECT_TRUE(manager->findTrackedQuery(limitedAt("active")));
  // Eleven were stored, two were removed: eight inactive ones and the active one remain.
  EXPECT_EQ(engine_->loadTrackedQueries().size(), 9u);
  manager->verifyCache();
  // The forest prunes their paths and keeps every other query's path.
  EXPECT_TRUE(forest->shouldPruneUnkeptDescendantsAtPath(P("q9/x")));
  EXPECT_TRUE(forest->shouldPruneUnkeptDescendantsAtPath(P("q8")));
  for (const char* kept : {"q0", "q7", "active"}) EXPECT_TRUE(forest->shouldKeepPath(P(kept))) << kept;
  EXPECT_EQ(manager->numberOfPrunableQueries(), 8u);
}

TEST_F(FTrackedQueryManagerTest, AKeptQueryBelowAPrunedOneSurvives) {
  auto manager = makeManager();
  clock_->now = 1;
  manager->setQueryInactive(defaultAt("a"));
  clock_->now = 2;
  manager->setQueryActive(limitedAt("a/b"));
  // One prunable query is enough to prune one, so the query at `a` goes. The forest must still
  // hold a/b back: data at a/c may be dropped, while data at a/b/c belongs to the active query.
  FPruneForest::Ptr forest = manager->pruneOldQueries(FLRUCachePolicy(100));
  EXPECT_TRUE(forest->shouldPruneUnkeptDescendantsAtPath(P("a/c")));
  EXPECT_FALSE(forest->shouldPruneUnkeptDescendantsAtPath(P("a/b/c")));
}

// Active queries are not candidates, so even the smallest policy here removes no record. The
// forest is still a real object that marks their paths as kept, so callers can use it without a
// special case.
TEST_F(FTrackedQueryManagerTest, NothingPrunableGivesAForestThatPrunesNothing) {
  auto manager = makeManager();
  manager->setQueryActive(limitedAt("a"));
  manager->setQueryActive(defaultAt("b"));
  FPruneForest::Ptr forest = manager->pruneOldQueries(FLRUCachePolicy(1));
  EXPECT_FALSE(forest->prunesAnything());
  EXPECT_TRUE(forest->shouldKeepPath(P("a")));
  EXPECT_EQ(engine_->loadTrackedQueries().size(), 2u);
}

TEST_F(FTrackedQueryManagerTest, VerifyCacheNoticesADifference) {
  auto manager = makeManager();
  manager->setQueryActive(limitedAt("a"));
  manager->verifyCache();
  // Written straight to the engine, so the manager has no record of it and the two sides differ.
  engine_->saveTrackedQuery(FTrackedQuery(99, limitedAt("stray"), 1, false));
  try {
    manager->verifyCache();
    // Reached only if verifyCache returns normally, so a missing exception fails the test instead
    // of passing unnoticed.
    ADD_FAILURE() << "the difference went unnoticed";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "NSInternalInconsistencyException");
    EXPECT_EQ(e.reason(), "Tracked queries and queries stored on disk don't match");
  }
}

TEST_F(FTrackedQueryManagerTest, StateSurvivesAReopenOfTheLevelDBEngine) {
  std::shared_ptr<FLevelDBStorageEngine> disk = FLevelDBStorageEngine::initWithPath("s/h_n").value();
  {
    // The manager lives in its own block and is gone before the database is closed. Query `a` is
    // left active on purpose, to be reloaded as inactive below.
    FTrackedQueryManager manager(disk, clock_);
    manager.setQueryActive(limitedAt("a"));
    manager.setQueryComplete(limitedAt("a"));
    manager.ensureCompleteTrackedQueryAtPath(P("b"));
    disk->setTrackedQueryKeys({"k"}, manager.findTrackedQuery(limitedAt("a"))->queryId());
  }
  // LevelDB lets a database be open just once at a time. The old engine is still held by `disk`
  // while the next line opens the new one, so it has to be closed explicitly first.
  disk->close();
  disk = FLevelDBStorageEngine::initWithPath("s/h_n").value();
  clock_->now = 5000;
  FTrackedQueryManager reloaded(disk, clock_);
  FTrackedQuery a = *reloaded.findTrackedQuery(limitedAt("a"));
  EXPECT_TRUE(a.isComplete());
  EXPECT_FALSE(a.isActive());
  EXPECT_EQ(a.lastUse(), 5000);
  EXPECT_TRUE(reloaded.isQueryComplete(limitedAt("b/c")));
  EXPECT_EQ(reloaded.knownCompleteChildrenAtPath(P("a")), (std::set<std::string>{"k"}));
  // `a` got id 0 and `b` got id 1, so the next is 2. This shows that the query made by
  // ensureCompleteTrackedQueryAtPath was stored as well.
  EXPECT_EQ(reloaded.currentQueryId(), 2u);
  reloaded.verifyCache();
}

// ---- repairs of the stored server data

// An in-memory engine that repairs when told, as the LevelDB engine does: the count moves and every
// stored query is made not complete. `repairDuringNextSave` repairs in the middle of the next save
// of a tracked query, which then runs again on the repaired store (as a write refused for damage
// does).
class RepairingEngine : public FInMemoryStorageEngine {
 public:
  void repair() {
    ++repairs_;
    for (const FTrackedQuery& q : loadTrackedQueries()) {
      // Calls the base class by name to get past the override below, so a repair cannot start
      // another repair. The constructor without a fifth argument leaves the query not complete;
      // id, last use and active flag are carried over, so the queries stay tracked.
      FInMemoryStorageEngine::saveTrackedQuery(
          FTrackedQuery(q.queryId(), q.query(), q.lastUse(), q.isActive()));
    }
  }
  bool saveTrackedQuery(const FTrackedQuery& query) override {
    if (repairDuringNextSave) {
      // Cleared before repairing, so one request causes exactly one repair and later saves go
      // straight through.
      repairDuringNextSave = false;
      repair();
    }
    // Runs after the repair, so the record is stored as the caller passed it, including a complete
    // flag the repair has just made doubtful. The manager has to notice the moved count and
    // correct that itself.
    return FInMemoryStorageEngine::saveTrackedQuery(query);
  }
  uint64_t serverCacheRepairCount() const override { return repairs_; }

  bool repairDuringNextSave = false;

 private:
  uint64_t repairs_ = 0;
};

TEST_F(FTrackedQueryManagerTest,
       ARepairLeavesEveryQueryTrackedButNotCompleteAndFilteredOnesWaitForTheirKeys) {
  auto engine = std::make_shared<RepairingEngine>();
  FTrackedQueryManager manager(engine, clock_);
  // One default query and two filtered ones at the same path, so the test can tell the two kinds
  // apart and also show that the wait for keys is kept per query.
  for (const FQuerySpec& query : {defaultAt("a"), limitedAt("b"), limitedAt("b", 7)}) {
    manager.setQueryActive(query);
    manager.setQueryComplete(query);
    ASSERT_TRUE(manager.isQueryComplete(query)) << query.description();
  }
  // Changes the store without telling the manager, which still believes all three complete until
  // it catches up.
  engine->repair();
  EXPECT_TRUE(manager.catchUpWithRepairs());
  EXPECT_FALSE(manager.catchUpWithRepairs()) << "nothing new to catch up with";
  for (const FQuerySpec& query : {defaultAt("a"), limitedAt("b"), limitedAt("b", 7)}) {
    ASSERT_TRUE(manager.findTrackedQuery(query)) << query.description() << " is still tracked";
    EXPECT_FALSE(manager.isQueryComplete(query)) << query.description();
  }
  manager.verifyCache(); // the store says the same

  // The default query is complete again once the server sent it.
  manager.setQueryComplete(defaultAt("a"));
  EXPECT_TRUE(manager.isQueryComplete(defaultAt("a")));
  // A filtered one, whose stored keys may have lost records, only once its keys were set whole.
  manager.setQueryComplete(limitedAt("b"));
  // Neither way of completing may get round the wait: not the call for the single query, nor the
  // one for all queries at the path.
  manager.setQueriesCompleteAtPath(P("b"));
  EXPECT_FALSE(manager.isQueryComplete(limitedAt("b")));
  EXPECT_FALSE(manager.isQueryComplete(limitedAt("b", 7)));
  // Lifts the wait for this one id. Completion is then asked for again, and the query with limit
  // 7, whose keys were not set, stays incomplete although it lies at the same path.
  manager.trackedKeysWereSet(manager.findTrackedQuery(limitedAt("b"))->queryId());
  manager.setQueriesCompleteAtPath(P("b"));
  EXPECT_TRUE(manager.isQueryComplete(limitedAt("b")));
  EXPECT_FALSE(manager.isQueryComplete(limitedAt("b", 7)));
  manager.verifyCache();
}

TEST_F(FTrackedQueryManagerTest, AQueryCompletedWhileTheStoreIsRepairedIsNotComplete) {
  auto engine = std::make_shared<RepairingEngine>();
  FTrackedQueryManager manager(engine, clock_);
  manager.setQueryActive(defaultAt("a"));
  manager.setQueryActive(defaultAt("b"));
  manager.setQueryComplete(defaultAt("b"));
  // The save of the completion meets damage: the data it vouches for may be gone.
  engine->repairDuringNextSave = true;
  // The repair happens inside this call, and the test makes no catchUpWithRepairs call of its own.
  // Both `a`, which was being completed, and `b`, completed earlier, must end up incomplete, and
  // verifyCache then requires the stored records to agree.
  manager.setQueryComplete(defaultAt("a"));
  EXPECT_FALSE(manager.isQueryComplete(defaultAt("a")));
  EXPECT_FALSE(manager.isQueryComplete(defaultAt("b")));
  manager.verifyCache();
}

TEST_F(FTrackedQueryManagerTest, AfterARepairAtOpeningFilteredQueriesWaitForTheirKeys) {
  auto engine = std::make_shared<RepairingEngine>();
  {
    FTrackedQueryManager earlier(engine, clock_);
    for (const FQuerySpec& query : {defaultAt("b"), limitedAt("b")}) {
      earlier.setQueryActive(query);
      earlier.setQueryComplete(query);
    }
    earlier.setQueryInactive(defaultAt("b"));
    earlier.setQueryInactive(limitedAt("b"));
  }
  engine->repair(); // as the engine's opening does
  // Built after the repair, so the count does not move during this manager's life. The wait for
  // keys has to follow from what it finds when it loads.
  FTrackedQueryManager manager(engine, clock_);
  EXPECT_FALSE(manager.isQueryComplete(defaultAt("b")));
  EXPECT_FALSE(manager.isQueryComplete(limitedAt("b")));
  // The whole list at b is sent again: what lies below it is complete, but the limited list's kept
  // keys are not known whole until a view of it sets them.
  manager.setQueriesCompleteAtPath(P("b"));
  // The flags of the records are read directly, because isQueryComplete also counts a query as
  // complete when a complete default query covers it, which would hide the state of the filtered
  // one.
  EXPECT_TRUE(manager.findTrackedQuery(defaultAt("b"))->isComplete());
  EXPECT_FALSE(manager.findTrackedQuery(limitedAt("b"))->isComplete());
  manager.verifyCache();
}

} // namespace f_tracked_query_manager_test
} // namespace vod
