// The offline store after damage in its files: a repair (at opening, or when a read meets the damage
// later) may drop records of any list, so no list read from the repaired store is taken as whole. A
// reader offline gets no value event for it; once the server sends the list again, it is whole, in
// the views and in the store.
#include "EventTestUtil.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/persistence/FLevelDBStorageEngine.h"
#include "database/persistence/FPersistenceManager.h"
#include "database/sync/FSyncTree.h"
#include "platform/stores/Sandbox.h"
#include "platform/text/Value.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>

namespace vod {
namespace f_sync_tree_repaired_store_test {

namespace fs = std::filesystem;
using synctest::defaultQuery;
using synctest::limitedQuery;
using synctest::valueRegistration;

constexpr int kTasks = 3000;
// The newest tasks a limited list shows: enough to reach into the damaged stretch of the files.
constexpr int kWindow = 2500;

// The list of tasks, as the server sends it.
FNodePtr taskList() {
  Dictionary tasks;
  for (int i = 0; i < kTasks; ++i) {
    Dictionary task;
    task.set("Title", "Reponer el pasillo " + std::to_string(i % 40));
    task.set("Owner", "owner" + std::to_string(i % 50));
    task.set("TimeStamp", Value(static_cast<int64_t>(1712345678 + i)));
    tasks.set("task" + std::to_string(100000 + i), Value(std::move(task)));
  }
  return FSnapshotUtilities::nodeFrom(Value(std::move(tasks)));
}

// The number of rows of the value events among `events` (one entry per value event).
std::vector<size_t> valueEventRows(const FEventList& events) {
  std::vector<size_t> rows;
  for (const FEventPtr& event : events) {
    if (event->isCancelEvent()) continue;
    const auto& data = static_cast<const FDataEvent&>(*event);
    if (data.eventType() == FChange::ValueChange)
      rows.push_back(data.snapshot().node()->node()->numChildren());
  }
  return rows;
}

// One run of the app over the store in `dir`: a sync tree over the LevelDB engine, with listens
// that complete when asked.
struct AppRun {
  explicit AppRun(const fs::path& dir) {
    auto opened = FLevelDBStorageEngine::initWithDirectory(dir);
    EXPECT_TRUE(opened.ok()) << opened.error().description();
    if (!opened.ok()) return;
    engine = opened.value();
    persistence = std::make_shared<FPersistenceManager>(engine, std::make_shared<FNoCachePolicy>());
    tree = FSyncTree::make(persistence, synctest::listensCompletedOnRequest(completions));
  }
  // The server sends the whole list and answers the listen.
  FEventList serverSendsTheList() {
    FEventList events = tree->applyServerOverwriteAtPath(FPath("tasks"), taskList());
    for (auto& complete : completions) complete("ok");
    completions.clear();
    return events;
  }

  std::shared_ptr<FLevelDBStorageEngine> engine;
  std::shared_ptr<FPersistenceManager> persistence;
  std::vector<FListenCompletion> completions;
  std::shared_ptr<FSyncTree> tree;
};

// Writes garbage over a stretch in the middle of the largest table file of `dir`.
void damageLargestTable(const fs::path& dir) {
  fs::path table;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".ldb" && (table.empty() || entry.file_size() > fs::file_size(table)))
      table = entry.path();
  }
  ASSERT_FALSE(table.empty()) << "no table file in " << dir;
  std::fstream file(table, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(fs::file_size(table) / 3));
  std::string garbage(64, '\x5a');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

struct DamageCase {
  const char* name;
  // The query the person had open and reads offline after the damage.
  FQuerySpec query;
  // When the damage is found: true, at opening (the database does not open until repaired); false,
  // by the offline reader's read after opening.
  bool foundAtOpening;
};

void PrintTo(const DamageCase& c, std::ostream* os) {
  *os << c.name;
}

class FSyncTreeRepairedStoreTest : public ::testing::TestWithParam<DamageCase> {
 protected:
  void SetUp() override { root_ = Sandbox::makeTemporaryRoot(); }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_P(FSyncTreeRepairedStoreTest, NoListReadFromARepairedStoreIsTakenAsWhole) {
  const DamageCase& c = GetParam();
  const fs::path dir = root_ / "store";
  const FQuerySpec whole = defaultQuery("tasks");
  // Online: the list is received whole and kept.
  {
    AppRun run(dir);
    ASSERT_NE(run.tree, nullptr);
    run.tree->addEventRegistration(valueRegistration(1), whole);
    if (!(c.query == whole)) run.tree->addEventRegistration(valueRegistration(2), c.query);
    run.serverSendsTheList();
    ASSERT_TRUE(run.persistence->trackedQueryManager()->isQueryComplete(c.query));
  }
  // Opening again moves the log into a table file; that one is damaged.
  { ASSERT_NE(AppRun(dir).tree, nullptr); }
  std::optional<AppRun> offline;
  if (!c.foundAtOpening) offline.emplace(dir);
  ASSERT_NO_FATAL_FAILURE(damageLargestTable(dir / "server_data"));
  if (c.foundAtOpening) {
    std::ofstream(dir / "server_data" / "CURRENT", std::ios::trunc) << "MANIFEST-damaged";
    offline.emplace(dir);
  }
  ASSERT_NE(offline->tree, nullptr);

  // Offline: the reader is not told the list is whole.
  FEventList events = offline->tree->addEventRegistration(valueRegistration(1), c.query);
  EXPECT_EQ(offline->engine->serverCacheRepairCount(), 1u) << "the damage was repaired";
  size_t fields = 0;
  offline->engine->serverCacheAtPath(FPath("tasks"))
      ->enumerateChildrenUsingBlock(
          [&](const std::string&, const FNodePtr& task, bool*) { fields += task->numChildren(); });
  ASSERT_LT(fields, static_cast<size_t>(kTasks * 3)) << "the repair dropped no record of the list";
  EXPECT_EQ(valueEventRows(events), std::vector<size_t>{}) << "a list short of rows was raised as whole";
  EXPECT_FALSE(offline->persistence->trackedQueryManager()->isQueryComplete(c.query));

  // Online again: the server's list fills it in, whole.
  const size_t rows = c.query == whole ? kTasks : kWindow;
  EXPECT_EQ(valueEventRows(offline->serverSendsTheList()), std::vector<size_t>{rows});
  EXPECT_TRUE(offline->persistence->trackedQueryManager()->isQueryComplete(c.query));
  offline.reset();

  // And the next launch, offline, reads it whole from the store.
  AppRun next(dir);
  ASSERT_NE(next.tree, nullptr);
  EXPECT_EQ(valueEventRows(next.tree->addEventRegistration(valueRegistration(1), c.query)),
            std::vector<size_t>{rows});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FSyncTreeRepairedStoreTest,
    ::testing::Values(DamageCase{"WholeListFoundAtOpening", defaultQuery("tasks"), true},
                      DamageCase{"WholeListMetByARead", defaultQuery("tasks"), false},
                      DamageCase{"LimitedListFoundAtOpening", limitedQuery("tasks", kWindow), true},
                      DamageCase{"LimitedListMetByARead", limitedQuery("tasks", kWindow), false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace f_sync_tree_repaired_store_test
} // namespace vod
