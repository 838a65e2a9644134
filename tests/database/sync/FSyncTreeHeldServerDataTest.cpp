// A sync tree that stores server data after its events: whatever uses the store before the held
// write is made (a new observer's cached read, an acknowledged write, later server data) finds the
// data there, and the write is made at the latest in the queue's next turn. A filtered query's
// tracked keys reach the store only with or after the data they name.
#include "EventTestUtil.h"
#include "database/persistence/FInMemoryStorageEngine.h"
#include "database/persistence/FLevelDBStorageEngine.h"
#include "database/persistence/FPersistenceManager.h"
#include "database/sync/FSyncTree.h"
#include "database/sync_types/FClock.h"
#include "platform/stores/Sandbox.h"
#include "platform/threads/DispatchQueue.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace vod {
namespace f_sync_tree_held_server_data_test {

using synctest::defaultQuery;
using synctest::describe;
using synctest::json;
using synctest::limitedQuery;
using synctest::node;
using synctest::valueRegistration;
using synctest::writes;

class FixedClock : public FClock {
 public:
  double currentTime() const override { return 1000.0; }
};

// A server tree over an in-memory store that holds its server data writes, with listens that
// complete when asked.
struct HeldTree {
  HeldTree() : HeldTree(std::make_shared<FInMemoryStorageEngine>()) {}
  explicit HeldTree(std::shared_ptr<FStorageEngine> storageEngine)
      : engine(std::move(storageEngine)),
        persistence(std::make_shared<FPersistenceManager>(engine, std::make_shared<FNoCachePolicy>())) {
    tree = FSyncTree::make(persistence, synctest::listensCompletedOnRequest(completions));
    tree->setStoresServerDataAfterEvents(true);
  }
  std::string stored(std::string_view path) { return json(engine->serverCacheAtPath(FPath(path))); }

  std::shared_ptr<FStorageEngine> engine;
  std::shared_ptr<FPersistenceManager> persistence;
  std::vector<FListenCompletion> completions;
  std::shared_ptr<FSyncTree> tree;
};

TEST(FSyncTreeHeldServerDataTest, EventsComeBeforeTheStoreWrite) {
  HeldTree f;
  f.tree->addEventRegistration(valueRegistration(1), defaultQuery("a"));
  EXPECT_EQ(describe(f.tree->applyServerOverwriteAtPath(FPath("a"), node(R"({"x":1})"))),
            R"(h1 value /a {"x":1})");
  EXPECT_EQ(f.stored("a"), "null");
  f.tree->storeHeldServerData();
  EXPECT_EQ(f.stored("a"), R"({"x":1})");
  f.tree->storeHeldServerData(); // nothing held: nothing written again
  EXPECT_EQ(f.stored("a"), R"({"x":1})");
}

// Each case holds server data, then uses the store through the tree before anything stores it.
struct BetweenCase {
  const char* name;
  std::function<void(HeldTree&)> between;
  const char* path;
  const char* stored;
};

void PrintTo(const BetweenCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<BetweenCase> betweenCases() {
  return {
      {"NewObserverReadsTheHeldData",
       [](HeldTree& f) {
         // The location's only observer is gone: a new one starts from the store alone.
         EXPECT_EQ(describe(f.tree->addEventRegistration(valueRegistration(2), defaultQuery("a"))),
                   R"(h2 value /a {"x":2})");
       },
       "a", R"({"x":2})"},
      {"AcknowledgedWriteBelowLandsOnTheHeldData",
       [](HeldTree& f) {
         f.tree->applyUserOverwriteAtPath(FPath("a/y"), node("5"), 1, true);
         f.tree->ackUserWriteWithWriteId(1, false, true, FixedClock());
       },
       "a", R"({"x":2,"y":5})"},
      {"AcknowledgedMergeBelowLandsOnTheHeldData",
       [](HeldTree& f) {
         f.tree->applyUserMergeAtPath(FPath("a"), writes(R"({"y":6})"), 1);
         f.tree->ackUserWriteWithWriteId(1, false, true, FixedClock());
       },
       "a", R"({"x":2,"y":6})"},
      {"LaterServerDataInOrder",
       [](HeldTree& f) {
         f.tree->applyServerMergeAtPath(FPath("a"), writes(R"({"z":3})"));
         f.tree->applyServerOverwriteAtPath(FPath("a/x"), node("4"));
         f.tree->storeHeldServerData();
       },
       "a", R"({"x":4,"z":3})"},
  };
}

class FSyncTreeHeldBetweenTest : public ::testing::TestWithParam<BetweenCase> {};

TEST_P(FSyncTreeHeldBetweenTest, TheStoreHasTheHeldDataFirst) {
  const BetweenCase& c = GetParam();
  HeldTree f;
  // Data the store holds complete, then no observer at the location.
  f.tree->addEventRegistration(valueRegistration(1), defaultQuery("a"));
  f.tree->applyServerOverwriteAtPath(FPath("a"), node(R"({"x":1})"));
  ASSERT_EQ(f.completions.size(), 1u);
  f.completions[0]("ok");
  f.tree->removeEventRegistration(nullptr, defaultQuery("a"), std::nullopt);
  f.tree->storeHeldServerData();
  ASSERT_EQ(f.stored("a"), R"({"x":1})");

  // Newer server data, held: nobody observes the location, so no events.
  EXPECT_EQ(describe(f.tree->applyServerOverwriteAtPath(FPath("a"), node(R"({"x":2})"))), "");
  c.between(f);
  f.tree->storeHeldServerData();
  EXPECT_EQ(f.stored(c.path), c.stored);
}

INSTANTIATE_TEST_SUITE_P(Cases, FSyncTreeHeldBetweenTest, ::testing::ValuesIn(betweenCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FSyncTreeHeldServerDataTest, HeldDataIsStoredInTheQueuesNextTurn) {
  auto queue = DispatchQueue::serial("test.sync.held");
  auto engine = std::make_shared<FInMemoryStorageEngine>();
  std::shared_ptr<FSyncTree> tree;
  queue->sync([&] {
    auto persistence =
        std::make_shared<FPersistenceManager>(engine, std::make_shared<FNoCachePolicy>(), queue);
    tree = FSyncTree::make(persistence, FListenProvider{}, queue);
    tree->setStoresServerDataAfterEvents(true);
    tree->applyServerOverwriteAtPath(FPath("a"), node(R"({"x":1})"));
    tree->applyTaggedQueryOverwriteAtPath(FPath("b"), node("1"), 7); // an unknown tag: nothing held
  });
  queue->sync([] {});
  queue->sync([&] {
    EXPECT_EQ(json(engine->serverCacheAtPath(FPath("a"))), R"({"x":1})");
    EXPECT_EQ(json(engine->serverCacheAtPath(FPath("b"))), "null");
    tree.reset();
  });
}

// The process ends while server data that moves a limited query's window is held (after its events,
// before the store write): at the next launch, offline, the query read from the store lists every
// row of the window it had, as whole, never a row short.
TEST(FSyncTreeHeldServerDataTest, AProcessEndedWhileDataIsHeldLeavesALimitedQueryWithEveryRow) {
  const std::filesystem::path root = Sandbox::makeTemporaryRoot();
  const std::filesystem::path dir = root / "store";
  const FQuerySpec lastThree = limitedQuery("tasks", 3);
  const char* window = R"({"t1":{"TimeStamp":1},"t2":{"TimeStamp":2},"t3":{"TimeStamp":3}})";
  {
    auto engine = FLevelDBStorageEngine::initWithDirectory(dir);
    ASSERT_TRUE(engine.ok()) << engine.error().description();
    HeldTree f(engine.value());
    f.tree->addEventRegistration(valueRegistration(1), lastThree);
    ASSERT_EQ(f.tree->tagForQuery(lastThree), 1);
    f.tree->applyTaggedQueryOverwriteAtPath(FPath("tasks"), node(window), 1);
    f.tree->storeHeldServerData();
    ASSERT_EQ(f.completions.size(), 1u);
    f.completions[0]("ok");
    // A newer task enters the window and the oldest leaves it; its events are raised, and the
    // process ends before the held write is made.
    EXPECT_EQ(
        describe(f.tree->applyTaggedQueryOverwriteAtPath(FPath("tasks/t4"), node(R"({"TimeStamp":4})"), 1)),
        R"(h1 value /tasks {"t2":{"TimeStamp":2},"t3":{"TimeStamp":3},"t4":{"TimeStamp":4}})");
  }
  {
    auto engine = FLevelDBStorageEngine::initWithDirectory(dir);
    ASSERT_TRUE(engine.ok()) << engine.error().description();
    HeldTree f(engine.value());
    EXPECT_EQ(describe(f.tree->addEventRegistration(valueRegistration(1), lastThree)),
              std::string("h1 value /tasks ") + window)
        << "the list read offline is whole only with every row of its window";
  }
  std::filesystem::remove_all(root);
}

} // namespace f_sync_tree_held_server_data_test
} // namespace vod
