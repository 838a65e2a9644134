// The FStorageEngine contract, run over the LevelDB engine and the in-memory engine alike, so the
// tests that use the in-memory one see the behaviour of the real one.
#include "database/model/FChildrenNode.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/persistence/FInMemoryStorageEngine.h"
#include "database/persistence/FLevelDBStorageEngine.h"
#include "database/persistence/FStorageLayout.h"
#include "platform/text/Json.h"
#include "tests/database/persistence/StorageTestSupport.h"

#include <functional>
#include <map>
#include <memory>

namespace vod {
namespace f_storage_engine_contract_test {

// Fragments are allowed, so a bare leaf such as 5, "leaf" or null parses as well as an object
// does. The tests and the case table pass such texts as whole node values.
Value json(const char* text) {
  return parseJson(text, JsonReadOptions{.allowFragments = true}).value();
}
FNodePtr node(const char* text) {
  return FSnapshotUtilities::nodeFrom(json(text));
}
FPath P(const char* path) {
  return FPath(path);
}
// Turns a node into one comparable string. The export form keeps priorities, so a leaf with one
// comes out as {".priority":3,".value":5}, and sorted keys make the text independent of the order
// in which an engine hands back the children.
std::string text(const FNodePtr& n) {
  return writeJson(n->valForExport(true), JsonWriteOptions{.sortedKeys = true}).value();
}
// The keys of the object are paths relative to the place where the write is applied, so "b/c"
// reaches two levels down. A null value removes what is at its path.
FCompoundWrite merge(const char* text) {
  return FCompoundWrite::compoundWriteWithValueDictionary(json(text).asDictionary());
}
// The records of a database under `prefix`, in key order.
std::map<std::string, std::string> cacheRecords(const APLevelDB& db, const std::string& prefix) {
  std::map<std::string, std::string> records;
  for (auto& [key, value] : testing_support::dump(db)) {
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // starts-with test. A key holding the prefix further in is not taken.
    if (key.rfind(prefix, 0) == 0) records.emplace(key, value);
  }
  return records;
}

// The parameter of the suite. Tests below read it again where they look at raw LevelDB records,
// which the in-memory engine has no counterpart for.
enum class EngineKind { LevelDB, InMemory };

class FStorageEngineContractTest : public testing_support::SandboxTest,
                                   public ::testing::WithParamInterface<EngineKind> {
 protected:
  // The sandbox is set up first, since the LevelDB engine opens a relative path and creates its
  // files there. If opening fails, the fatal assertion ends the set-up and the test body does not
  // run, so engine_ is not used while null.
  void SetUp() override {
    SandboxTest::SetUp();
    if (GetParam() == EngineKind::LevelDB) {
      auto opened = FLevelDBStorageEngine::initWithPath("session/host_ns");
      ASSERT_TRUE(opened.ok()) << opened.error().description();
      engine_ = opened.value();
    } else {
      engine_ = std::make_shared<FInMemoryStorageEngine>();
    }
  }
  // The fixture's reference to the engine is dropped before the sandbox is torn down, so the
  // engine's databases are not left open over files that are going away.
  void TearDown() override {
    engine_.reset();
    SandboxTest::TearDown();
  }
  // Reads through the engine and gives text. Where nothing is stored the result is "null", the
  // export of the empty node.
  std::string cacheAt(const char* path) { return text(engine_->serverCacheAtPath(P(path))); }

  std::shared_ptr<FStorageEngine> engine_;
};

// The ids are saved as 12, 7, 100 and expected back as 7, 12, 100. Neither the order of saving nor
// that of the ids as text, where "100" comes before "12" and "12" before "7", gives this result,
// so an engine has to order them as numbers.
TEST_P(FStorageEngineContractTest, UserWritesComeBackInIdOrder) {
  ASSERT_TRUE(engine_->saveUserOverwrite(node(R"({"a":1,".priority":2})"), P("x/y"), 12));
  ASSERT_TRUE(engine_->saveUserMerge(merge(R"({"b/c":true,"d":null})"), P("x"), 7));
  ASSERT_TRUE(engine_->saveUserOverwrite(node("null"), P(""), 100));
  std::vector<FWriteRecord> writes = engine_->userWrites();
  ASSERT_EQ(writes.size(), 3u);
  // The null for "d" must survive storage. It is a removal still to be applied, and losing it
  // would turn the merge into one that touches b/c alone.
  EXPECT_EQ(writes[0], FWriteRecord(P("x"), merge(R"({"b/c":true,"d":null})"), 7));
  EXPECT_EQ(writes[1], FWriteRecord(P("x/y"), node(R"({"a":1,".priority":2})"), 12, true));
  // The overwrite saved from the text null comes back as the empty node: an overwrite that clears
  // its path is still a record of its own.
  EXPECT_EQ(writes[2], FWriteRecord(P(""), FEmptyNode::emptyNode(), 100, true));

  // Id 12 was first saved at x/y and is now saved at z. The id alone identifies a write, so the
  // path and data change while the count stays at three; removing id 7 afterwards leaves two.
  ASSERT_TRUE(engine_->saveUserOverwrite(node("5"), P("z"), 12));
  EXPECT_EQ(engine_->userWrites()[1], FWriteRecord(P("z"), node("5"), 12, true)) << "same id replaces";
  ASSERT_TRUE(engine_->removeUserWrite(7));
  EXPECT_EQ(engine_->userWrites().size(), 2u);
  ASSERT_TRUE(engine_->removeAllUserWrites());
  EXPECT_TRUE(engine_->userWrites().empty());
  EXPECT_FALSE(engine_->saveUserOverwrite(node("1"), P("a"), -1)) << "a negative id is refused";
  // The refused write must leave no trace either; the false result alone would not show that.
  EXPECT_TRUE(engine_->userWrites().empty());
}

// Walks one subtree through the three ways of writing the cache, each step starting from what the
// one before left. The last argument of updateServerCache chooses between a merge of children
// (true) and an overwrite (false).
TEST_P(FStorageEngineContractTest, ServerCacheOverwriteAndMerge) {
  EXPECT_EQ(cacheAt(""), "null");
  ASSERT_TRUE(engine_->updateServerCache(node(R"({"b":{"x":1,"y":2},"c":3,"d":{"z":4}})"), P("a"), false));
  EXPECT_EQ(cacheAt("a/b"), R"({"x":1,"y":2})");

  // merge: only the children carried are replaced, whole.
  ASSERT_TRUE(engine_->updateServerCache(node(R"({"b":{"x":9},"c":5})"), P("a"), true));
  // Child b loses y, because a merge replaces b as a unit and does not descend into it. Child d
  // was not carried and keeps its value.
  EXPECT_EQ(cacheAt("a"), R"({"b":{"x":9},"c":5,"d":{"z":4}})");

  // A compound write: each write replaces what is at its own path.
  ASSERT_TRUE(engine_->updateServerCacheWithMerge(merge(R"({"b/y":7,"d":null})"), P("a")));
  // In contrast to the merge above, the path b/y reaches inside b: y comes in beside x, which
  // stays 9. The null for d removes it.
  EXPECT_EQ(cacheAt("a"), R"({"b":{"x":9,"y":7},"c":5})");

  // overwrite: everything below is replaced; the empty node clears it.
  ASSERT_TRUE(engine_->updateServerCache(node(R"({"q":1})"), P("a"), false));
  EXPECT_EQ(cacheAt("a"), R"({"q":1})");
  ASSERT_TRUE(engine_->updateServerCache(FEmptyNode::emptyNode(), P("a"), false));
  EXPECT_EQ(cacheAt("a"), "null");
  // The root is read as well, to show that clearing a leaves no empty parent behind.
  EXPECT_EQ(cacheAt(""), "null");
}

// A place holds either a leaf or children, not both. Writing users/ann therefore has to remove the
// leaf at users, an ancestor outside the path written. Reading from the root as well shows that
// the outcome does not depend on where the read starts.
TEST_P(FStorageEngineContractTest, ALeafAboveNewDataIsReplaced) {
  ASSERT_TRUE(engine_->updateServerCache(node(R"("leaf")"), P("users"), false));
  ASSERT_TRUE(engine_->updateServerCache(node(R"({"age":3})"), P("users/ann"), false));
  EXPECT_EQ(cacheAt("users"), R"({"ann":{"age":3}})");
  EXPECT_EQ(cacheAt(""), R"({"users":{"ann":{"age":3}}})");
}

TEST_P(FStorageEngineContractTest, ALeafWithAPriorityAboveNewDataKeepsOnlyItsPriority) {
  // New data below a leaf with a priority, directly, deeper, and through a merge of deeper paths.
  ASSERT_TRUE(engine_->updateServerCache(node(R"({".value":"leaf",".priority":1})"), P("users"), false));
  ASSERT_TRUE(engine_->updateServerCache(node(R"({"age":3})"), P("users/ann"), false));
  // The value "leaf" is gone but priority 1 stays, since a priority can belong to a place with
  // children just as it can to a leaf.
  EXPECT_EQ(cacheAt("users"), R"({".priority":1,"ann":{"age":3}})");
  ASSERT_TRUE(engine_->updateServerCache(node(R"({".value":2,".priority":"p"})"), P("x"), false));
  // The new data lands two levels below the leaf, so looking at the direct parent x/a would not be
  // enough to find the leaf at x.
  ASSERT_TRUE(engine_->updateServerCache(node("1"), P("x/a/b"), false));
  EXPECT_EQ(cacheAt("x"), R"({".priority":"p","a":{"b":1}})");
  ASSERT_TRUE(engine_->updateServerCache(node(R"({".value":true,".priority":5})"), P("y"), false));
  // The merge is applied at the root while the leaf sits at y, between that root and the changed
  // path y/c/d. The search for leaves has to cover the ancestors of each path in the write, and
  // not just those of the place where it is applied.
  ASSERT_TRUE(engine_->updateServerCacheWithMerge(merge(R"({"y/c/d":4,"z":1})"), P("")));
  EXPECT_EQ(cacheAt(""), R"({"users":{".priority":1,"ann":{"age":3}},"x":{".priority":"p","a":{"b":1}},)"
                         R"("y":{".priority":5,"c":{"d":4}},"z":1})");
}

// One server-cache write of a table row: an overwrite, a merge of a node's children, or a
// compound write.
struct CacheWrite {
  // Set and MergeChildren go to updateServerCache with false and true; Compound goes to
  // updateServerCacheWithMerge, where the keys of data are paths.
  enum Kind { Set, MergeChildren, Compound };
  Kind kind;
  const char* path;
  const char* data;
};

// One row: the writes run in order against the same subtree, and then the whole subtree is
// compared with expected. The text in what names the row when a check fails.
struct CacheCase {
  const char* what;
  std::vector<CacheWrite> writes;
  // The whole cache afterwards.
  const char* expected;
};

// Priorities and nulls written at or below a stored leaf: the leaf stays unless data lands below
// it; a priority written onto it becomes its own; a priority below it or onto nothing stores nothing.
const CacheCase kLeafCases[] = {
    {"a priority onto a leaf",
     {{CacheWrite::Set, "a", "5"}, {CacheWrite::Set, "a/.priority", "3"}},
     R"({"a":{".priority":3,".value":5}})"},
    {"a priority onto a string leaf beside a sibling",
     {{CacheWrite::Set, "", R"({"a":"x","b":1})"}, {CacheWrite::Set, "a/.priority", R"("p")"}},
     R"({"a":{".priority":"p",".value":"x"},"b":1})"},
    {"a priority onto a leaf through a compound write at the leaf",
     {{CacheWrite::Set, "a", "5"}, {CacheWrite::Compound, "a", R"({".priority":3})"}},
     R"({"a":{".priority":3,".value":5}})"},
    {"a priority onto a leaf through a compound write at the parent",
     {{CacheWrite::Set, "", R"({"a":5,"b":1})"}, {CacheWrite::Compound, "", R"({"a/.priority":3})"}},
     R"({"a":{".priority":3,".value":5},"b":1})"},
    {"a priority onto a leaf through an overwrite of the parent",
     {{CacheWrite::Set, "", R"({"a":5,"b":1})"},
      {CacheWrite::Set, "", R"({"a":{".value":5,".priority":3},"b":1})"}},
     R"({"a":{".priority":3,".value":5},"b":1})"},
    {"a priority onto a leaf and a child below it in one compound write",
     {{CacheWrite::Set, "a", "5"}, {CacheWrite::Compound, "", R"({"a/.priority":3,"a/b":1})"}},
     R"({"a":{".priority":3,"b":1}})"},
    {"a priority onto a leaf and a null below it in one compound write",
     {{CacheWrite::Set, "a", "5"}, {CacheWrite::Compound, "a", R"({".priority":3,"b":null})"}},
     R"({"a":{".priority":3,".value":5}})"},
    {"a new priority onto a leaf stored with one",
     {{CacheWrite::Set, "a", R"({".value":5,".priority":1})"}, {CacheWrite::Set, "a/.priority", "2"}},
     R"({"a":{".priority":2,".value":5}})"},
    {"a null priority onto a leaf stored with one",
     {{CacheWrite::Set, "a", R"({".value":5,".priority":1})"}, {CacheWrite::Set, "a/.priority", "null"}},
     R"({"a":5})"},
    {"a null priority onto a leaf stored without one",
     {{CacheWrite::Set, "a", "5"}, {CacheWrite::Set, "a/.priority", "null"}},
     R"({"a":5})"},
    {"a priority below a leaf",
     {{CacheWrite::Set, "a", "5"}, {CacheWrite::Set, "a/b/.priority", "3"}},
     R"({"a":5})"},
    {"a priority onto nothing, then a child there",
     {{CacheWrite::Set, "a/.priority", "3"}, {CacheWrite::Set, "a/b", "1"}},
     R"({"a":{"b":1}})"},
    {"a priority onto children",
     {{CacheWrite::Set, "a", R"({"b":1})"}, {CacheWrite::Set, "a/.priority", "3"}},
     R"({"a":{".priority":3,"b":1}})"},
    {"a null below a leaf", {{CacheWrite::Set, "a", "5"}, {CacheWrite::Set, "a/b", "null"}}, R"({"a":5})"},
    {"a null deeper below a leaf",
     {{CacheWrite::Set, "", R"({"a":5,"b":1})"}, {CacheWrite::Set, "a/b/c", "null"}},
     R"({"a":5,"b":1})"},
    {"a null below a leaf with a priority",
     {{CacheWrite::Set, "a", R"({".value":5,".priority":1})"}, {CacheWrite::Set, "a/b", "null"}},
     R"({"a":{".priority":1,".value":5}})"},
    {"a null below a leaf through a compound write",
     {{CacheWrite::Set, "a", "5"}, {CacheWrite::Compound, "", R"({"a/b":null,"c":null})"}},
     R"({"a":5})"},
    {"a null below a leaf through a merge of children",
     {{CacheWrite::Set, "a", "5"}, {CacheWrite::MergeChildren, "a", R"({"b":null})"}},
     R"({"a":5})"},
    {"a leaf written again by a compound write of one deeper path",
     {{CacheWrite::Set, "a", R"({"b":{"c":1}})"}, {CacheWrite::Compound, "a", R"({"b/c":1})"}},
     R"({"a":{"b":{"c":1}}})"},
};

// Runs the table against one engine, so the records of earlier rows are still stored while later
// rows run. Each result is checked as read back and, for LevelDB, record by record.
TEST_P(FStorageEngineContractTest, WritesAtAndBelowALeaf) {
  int n = 0;
  for (const CacheCase& row : kLeafCases) {
    SCOPED_TRACE(row.what);
    // Each row in a subtree of its own.
    const std::string base = "row" + std::to_string(n++);
    for (const CacheWrite& write : row.writes) {
      // Row paths are relative to the row's own base. In the row with index 1 the path a/.priority
      // becomes row1/a/.priority, and an empty path means row1 itself, so rows that overwrite
      // their root do not clear the other rows.
      FPath path = P(base.c_str()).child(P(write.path));
      switch (write.kind) {
      case CacheWrite::Set:
        ASSERT_TRUE(engine_->updateServerCache(node(write.data), path, false));
        break;
      case CacheWrite::MergeChildren:
        ASSERT_TRUE(engine_->updateServerCache(node(write.data), path, true));
        break;
      case CacheWrite::Compound:
        // The keys inside data stay relative to path: "a/b" applied at the base row3 reaches
        // row3/a/b.
        ASSERT_TRUE(engine_->updateServerCacheWithMerge(merge(write.data), path));
        break;
      }
    }
    FNodePtr read = engine_->serverCacheAtPath(P(base.c_str()));
    EXPECT_EQ(text(read), row.expected);
    // Reading can hide differences in storage, such as a stale record that the read skips.
    // Comparing with a second engine that was given just the expected data shows whether the steps
    // left anything extra or stored a leaf in another form.
    if (GetParam() == EngineKind::LevelDB) {
      // Stored exactly as the same data written afresh.
      auto fresh = FLevelDBStorageEngine::initWithPath("session/fresh_" + base);
      ASSERT_TRUE(fresh.ok());
      ASSERT_TRUE(fresh.value()->updateServerCache(node(row.expected), P(base.c_str()), false));
      // The cast holds because of the GetParam check above: with that parameter SetUp made engine_
      // an FLevelDBStorageEngine.
      auto& leveldb = static_cast<FLevelDBStorageEngine&>(*engine_);
      // The engine under test still holds the other rows, so both sides are cut down to this row's
      // keys. Cache keys end each path part with a slash, which keeps row1 from also matching
      // row10.
      const std::string prefix = FStorageLayout::serverCacheKey(P(base.c_str()));
      EXPECT_EQ(cacheRecords(*leveldb.serverCacheDB(), prefix),
                cacheRecords(*fresh.value()->serverCacheDB(), prefix));
    }
  }
}

// One priority sits on a place with children and one on a leaf, where the value has to move under
// .value. The two are stored in different surroundings and both have to come back.
TEST_P(FStorageEngineContractTest, PrioritiesSurvive) {
  ASSERT_TRUE(engine_->updateServerCache(node(R"({".priority":1,"a":{".value":"v",".priority":"p"}})"),
                                         P("n"), false));
  FNodePtr read = engine_->serverCacheAtPath(P("n"));
  EXPECT_EQ(text(read), R"({".priority":1,"a":{".priority":"p",".value":"v"}})");
}

TEST_P(FStorageEngineContractTest, ServerCacheForKeysReadsOnlyThoseChildren) {
  ASSERT_TRUE(engine_->updateServerCache(node(R"({".priority":9,"a":1,"b":{"c":2},"d":3})"), P("p"), false));
  // Three things are left out of the result: the key that has no data, the sibling d that was not
  // asked for, and the parent's own priority 9.
  EXPECT_EQ(text(engine_->serverCacheForKeys({"a", "b", "missing"}, P("p"))), R"({"a":1,"b":{"c":2}})");
  // No keys means an empty result, not all the children.
  EXPECT_EQ(text(engine_->serverCacheForKeys({}, P("p"))), "null");
}

// Prunes three times with a new forest each time: first with a kept branch inside a pruned one,
// then with a path other than the root, then at the root to empty the cache.
TEST_P(FStorageEngineContractTest, PruneFollowsTheForestRelativeToThePath) {
  // The dropped value outweighs what a store file takes beyond its records, so that a size measured
  // on disk goes down too.
  const std::string dropped(1000, 'z');
  ASSERT_TRUE(engine_->updateServerCache(
      node((R"({"keep":{"v":"12345"},"drop":{"v":")" + dropped + R"("},"x":1})").c_str()), P("a"), false));
  ASSERT_TRUE(engine_->updateServerCache(node(R"({"v":1})"), P("other"), false));
  uint64_t before = engine_->serverCacheEstimatedSizeInBytes();
  EXPECT_GT(before, 0u);
  // The mark to keep lies below the mark to prune and wins for its own subtree. So a/drop and a/x
  // go, while a/keep stays.
  auto forest = FPruneForest::empty()->prunePath(P("a"))->keepPath(P("a/keep"));
  ASSERT_TRUE(engine_->pruneCache(*forest, P("")));
  EXPECT_EQ(cacheAt("a"), R"({"keep":{"v":"12345"}})");
  EXPECT_EQ(cacheAt("other"), R"({"v":1})") << "no mark: kept";
  EXPECT_LT(engine_->serverCacheEstimatedSizeInBytes(), before);

  // The forest names keep, and the path given is a, so it is a/keep that goes. Having been kept by
  // the earlier forest gives it no lasting protection.
  ASSERT_TRUE(engine_->pruneCache(*FPruneForest::empty()->prunePath(P("keep")), P("a")));
  EXPECT_EQ(cacheAt("a"), "null");
  // A prune mark at the root covers everything, other included, which the first prune had left
  // alone for want of a mark. The size has to come down to exactly 0.
  ASSERT_TRUE(engine_->pruneCache(*FPruneForest::empty()->prunePath(P("")), P("")));
  EXPECT_EQ(engine_->serverCacheEstimatedSizeInBytes(), 0u);
}

// Query records and their key sets are both found by query id. The ids 3 and 10 are used side by
// side so that a change to one can be seen not to touch the other.
TEST_P(FStorageEngineContractTest, TrackedQueriesAndKeys) {
  FTrackedQuery limited(3, FQuerySpec(P("tasks"), FQueryParams::defaultInstance()->limitToLast(2)), 10.5,
                        true);
  FTrackedQuery all(10, FQuerySpec::defaultQueryAtPath(P("users")), 11, false, true);
  ASSERT_TRUE(engine_->saveTrackedQuery(limited));
  ASSERT_TRUE(engine_->saveTrackedQuery(all));
  // Saved a second time under id 3, so it replaces the first record. Loading gives two queries,
  // not three.
  ASSERT_TRUE(engine_->saveTrackedQuery(limited.setComplete()));
  std::vector<FTrackedQuery> loaded = engine_->loadTrackedQueries();
  ASSERT_EQ(loaded.size(), 2u);
  // The order in which queries load is not part of the contract, so they are sorted by id before
  // being compared by position.
  std::sort(loaded.begin(), loaded.end(), [](auto& a, auto& b) { return a.queryId() < b.queryId(); });
  EXPECT_EQ(loaded[0], limited.setComplete());
  EXPECT_EQ(loaded[1], all);

  ASSERT_TRUE(engine_->setTrackedQueryKeys({"y", "z"}, 3));
  ASSERT_TRUE(engine_->setTrackedQueryKeys({"x", "y"}, 3));
  ASSERT_TRUE(engine_->setTrackedQueryKeys({"k"}, 10));
  // Setting keys replaces the earlier set: z, present in the first call alone, is gone.
  EXPECT_EQ(engine_->trackedQueryKeysForQuery(3), (std::set<std::string>{"x", "y"}));
  // The stored set is {x, y}. The key x is in both the added and the removed set and stays, y is
  // removed and w is added, which gives {w, x}.
  ASSERT_TRUE(engine_->updateTrackedQueryKeysWithAddedKeys({"w", "x"}, {"x", "y"}, 3));
  EXPECT_EQ(engine_->trackedQueryKeysForQuery(3), (std::set<std::string>{"w", "x"}));

  // Removing the query takes its keys with it; those of query 10 stay.
  ASSERT_TRUE(engine_->removeTrackedQuery(3));
  EXPECT_TRUE(engine_->trackedQueryKeysForQuery(3).empty());
  EXPECT_EQ(engine_->trackedQueryKeysForQuery(10), (std::set<std::string>{"k"}));
  ASSERT_EQ(engine_->loadTrackedQueries().size(), 1u);
}

// One record of each kind is stored first, so the empty results after close come from the closing
// and not from a lack of data. Then writing calls return false, and reading calls return an empty
// result or 0.
TEST_P(FStorageEngineContractTest, AfterCloseNothingHappens) {
  ASSERT_TRUE(engine_->saveUserOverwrite(node("1"), P("a"), 1));
  ASSERT_TRUE(engine_->updateServerCache(node("1"), P("a"), false));
  ASSERT_TRUE(engine_->saveTrackedQuery(FTrackedQuery(0, FQuerySpec::defaultQueryAtPath(P("a")), 1, false)));
  engine_->close();
  EXPECT_FALSE(engine_->saveUserOverwrite(node("2"), P("a"), 2));
  EXPECT_FALSE(engine_->saveUserMerge(merge(R"({"b":1})"), P("a"), 3));
  EXPECT_FALSE(engine_->removeUserWrite(1));
  EXPECT_TRUE(engine_->userWrites().empty());
  EXPECT_EQ(engine_->serverCacheAtPath(P("a")), FEmptyNode::emptyNode());
  EXPECT_EQ(engine_->serverCacheForKeys({"a"}, P("")), FEmptyNode::emptyNode());
  EXPECT_FALSE(engine_->updateServerCache(node("2"), P("a"), false));
  EXPECT_FALSE(engine_->updateServerCacheWithMerge(merge(R"({"b":1})"), P("a")));
  EXPECT_EQ(engine_->serverCacheEstimatedSizeInBytes(), 0u);
  EXPECT_TRUE(engine_->loadTrackedQueries().empty());
  EXPECT_FALSE(engine_->saveTrackedQuery(FTrackedQuery(1, FQuerySpec::defaultQueryAtPath(P("b")), 1, false)));
  EXPECT_FALSE(engine_->removeTrackedQuery(0));
  EXPECT_FALSE(engine_->updateTrackedQueryKeysWithAddedKeys({"a"}, {}, 0));
  EXPECT_TRUE(engine_->trackedQueryKeysForQuery(0).empty());
  // Closing twice has to be harmless, because more than one owner may reach the end of the
  // engine's use.
  engine_->close();
}

INSTANTIATE_TEST_SUITE_P(Engines, FStorageEngineContractTest,
                         ::testing::Values(EngineKind::LevelDB, EngineKind::InMemory),
                         [](const ::testing::TestParamInfo<EngineKind>& info) {
                           // The returned text becomes the end of the test name, as in
                           // Engines/FStorageEngineContractTest.PrioritiesSurvive/LevelDB. The
                           // names have to be unique, with letters, digits and underscores as
                           // their characters.
                           return info.param == EngineKind::LevelDB ? "LevelDB" : "InMemory";
                         });

// ---- stored data of the LevelDB engine that is not database data

class FLevelDBStoredDataTest : public testing_support::SandboxTest {
 protected:
  // Uses a non-fatal check because GoogleTest's fatal assertions return without a value and so
  // need a void function. On failure the caller gets a null pointer.
  std::shared_ptr<FLevelDBStorageEngine> open() {
    auto opened = FLevelDBStorageEngine::initWithPath("session/host_ns");
    EXPECT_TRUE(opened.ok());
    return opened.ok() ? opened.value() : nullptr;
  }
};

// Plants records straight into the writes database, past the checks of the saving calls, next to
// one sound write. Reading must give the sound one and clear the rest away.
TEST_F(FLevelDBStoredDataTest, WritesWhoseDataIsNotDatabaseDataAreDropped) {
  auto engine = open();
  ASSERT_TRUE(engine->saveUserOverwrite(node("1"), P("a"), 1));
  // Sound record shapes holding data no node can be made of.
  ASSERT_TRUE(engine->writesDB()->setString(R"({"id":2,"path":"/a/","o":{"bad$key":1}})", "2"));
  // Here the bad child name sits one level down inside a merge value, so looking at the merge's
  // own paths is not enough to find it.
  ASSERT_TRUE(engine->writesDB()->setString(R"({"id":3,"path":"/a/","m":{"x":{"bad[key":1}}})", "3"));
  // The data is a plain 1, but the id is 2^64-1, above the largest signed 64-bit value 2^63-1, so
  // the record is dropped for its id.
  ASSERT_TRUE(engine->writesDB()->setString(R"({"id":18446744073709551615,"path":"/a/","o":1})", "4"));
  std::vector<FWriteRecord> writes = engine->userWrites();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].writeId(), 1);
  // Reading has a lasting effect: the dropped records are deleted from the database, so a later
  // load does not meet them again. One log line is expected for each.
  EXPECT_EQ(engine->writesDB()->allKeys(), (std::vector<std::string>{"1"}));
  EXPECT_EQ(logLines("I-RDB076013").size(), 3u);
}

// Both planted records parse as JSON and have the outer fields of a query; it is the content of p
// that no parameters can be made from. Such a record has to be dropped without losing the good
// query beside it.
TEST_F(FLevelDBStoredDataTest, TrackedQueriesWithBadParametersAreDropped) {
  auto engine = open();
  FTrackedQuery good(1, FQuerySpec(P("a"), FQueryParams::defaultInstance()->limitToFirst(1)), 5, false);
  ASSERT_TRUE(engine->saveTrackedQuery(good));
  ASSERT_TRUE(engine->serverCacheDB()->setString(
      R"({"id":2,"path":"/a/","p":{"l":1,"vf":"x"},"lu":1,"c":false,"a":false})", "/tracked_queries/2"));
  ASSERT_TRUE(engine->serverCacheDB()->setString(
      R"({"id":3,"path":"/a/","p":{"i":7},"lu":1,"c":false,"a":false})", "/tracked_queries/3"));
  std::vector<FTrackedQuery> loaded = engine->loadTrackedQueries();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], good);
  // As with the writes, loading deletes what it could not use, so the key itself is gone.
  EXPECT_EQ(engine->serverCacheDB()->dataForKey("/tracked_queries/2"), std::nullopt);
  EXPECT_EQ(engine->serverCacheDB()->dataForKey("/tracked_queries/3"), std::nullopt);
  EXPECT_EQ(logLines("I-RDB076024").size(), 2u);
}

TEST_F(FLevelDBStoredDataTest, CachedDataThatIsNotANodeReadsAsEmpty) {
  auto engine = open();
  ASSERT_TRUE(engine->updateServerCache(node(R"({"ok":1})"), P("good"), false));
  // The value 1 is a sound leaf; the fault is in the key, whose child name x$y is not allowed in a
  // node. It is written directly because the engine's own calls take nodes.
  ASSERT_TRUE(engine->serverCacheDB()->setString("1", "/server_cache//bad/x$y/"));
  // The read gives an empty result and logs the problem once, and does not fail. The damage stays
  // confined to its own path, as the read of good shows.
  EXPECT_EQ(engine->serverCacheAtPath(P("bad")), FEmptyNode::emptyNode());
  EXPECT_EQ(logLines("I-RDB076044").size(), 1u);
  EXPECT_EQ(text(engine->serverCacheAtPath(P("good"))), R"({"ok":1})");
}

} // namespace f_storage_engine_contract_test
} // namespace vod
