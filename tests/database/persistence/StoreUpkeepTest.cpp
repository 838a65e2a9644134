// The server cache's upkeep on disk: writes remove only the records above them that exist, a cache
// keeps its size limit across short runs, a prune leaves nothing of the pruned range in the files,
// and damage met after opening is repaired where it is met, leaving no list stored as whole.
#include "database/model/FChildrenNode.h"
#include "database/model/FCompoundWrite.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/persistence/APLevelDB.h"
#include "database/persistence/FCachePolicy.h"
#include "database/persistence/FLevelDBStorageEngine.h"
#include "database/persistence/FPersistenceManager.h"
#include "database/persistence/FPruneForest.h"
#include "database/persistence/FStorageLayout.h"
#include "platform/text/Json.h"
#include "tests/database/persistence/StorageTestSupport.h"

#include <chrono>
#include <fstream>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/table.h>
#include <random>
#include <thread>

namespace vod {
namespace store_upkeep_test {

namespace fs = std::filesystem;

Value json(const char* text) {
  return parseJson(text, JsonReadOptions{.allowFragments = true}).value();
}
FNodePtr node(const char* text) {
  return FSnapshotUtilities::nodeFrom(json(text));
}
std::string text(const FNodePtr& n) {
  return writeJson(n->valForExport(true), JsonWriteOptions{.sortedKeys = true}).value();
}

// One record of a table file: its user key and whether it is a deletion (a tombstone).
struct TableRecord {
  std::string key;
  bool deletion = false;
};

// Every record (values and tombstones, every version) of the table files in `dir`.
std::vector<TableRecord> tableRecords(const fs::path& dir) {
  std::vector<TableRecord> records;
  leveldb::Env* env = leveldb::Env::Default();
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".ldb") continue;
    leveldb::RandomAccessFile* file = nullptr;
    uint64_t size = 0;
    if (!env->NewRandomAccessFile(entry.path().string(), &file).ok()) continue;
    std::unique_ptr<leveldb::RandomAccessFile> owned(file);
    if (!env->GetFileSize(entry.path().string(), &size).ok()) continue;
    leveldb::Table* opened = nullptr;
    if (!leveldb::Table::Open(leveldb::Options(), file, size, &opened).ok()) continue;
    std::unique_ptr<leveldb::Table> table(opened);
    std::unique_ptr<leveldb::Iterator> iter(table->NewIterator(leveldb::ReadOptions()));
    for (iter->SeekToFirst(); iter->Valid(); iter->Next()) {
      leveldb::Slice internalKey = iter->key();
      // The user key followed by 8 bytes of sequence number and type (0: deletion, 1: value).
      if (internalKey.size() < 8) continue;
      records.push_back({std::string(internalKey.data(), internalKey.size() - 8),
                         static_cast<uint8_t>(internalKey[internalKey.size() - 8]) == 0});
    }
  }
  return records;
}

// The bytes of every file of a folder.
uint64_t folderBytes(const fs::path& dir) {
  uint64_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return bytes;
}

// The bytes of the files of the closed LevelDB database in `dir` once LevelDB has caught up with
// its own upkeep: a close can come in the middle of a compaction (its part-written output is left
// for the next open to delete) or before one is due (four level-0 files wait for it). It is opened
// as the next run would open it, which deletes what is obsolete, its compactions are waited for
// (at most 20 s, then a failure naming the level-0 count), and it is closed again.
uint64_t settledFolderBytes(const fs::path& dir) {
  leveldb::Options options;
  options.create_if_missing = false;
  leveldb::DB* opened = nullptr;
  leveldb::Status status = leveldb::DB::Open(options, dir.string(), &opened);
  if (!status.ok()) {
    ADD_FAILURE() << "cannot open " << dir << ": " << status.ToString();
    return 0;
  }
  std::unique_ptr<leveldb::DB> db(opened);
  // Level 0 holds fewer files than start a compaction, and no compaction is running (it would have
  // moved them): what LevelDB keeps until more is written.
  constexpr int kLevel0CompactionTrigger = 4;
  std::string level0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (db->GetProperty("leveldb.num-files-at-level0", &level0) &&
         std::stoi(level0) >= kLevel0CompactionTrigger && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_LT(std::stoi(level0), kLevel0CompactionTrigger) << "LevelDB's compaction of level 0 did not end";
  db.reset();
  return folderBytes(dir);
}

// Text that does not compress, so that what is on disk is what was written.
std::string noise(std::mt19937& random, size_t length) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string text(length, ' ');
  for (char& c : text) c = kLetters[random() % (sizeof(kLetters) - 1)];
  return text;
}

class StoreUpkeepTest : public testing_support::SandboxTest {
 protected:
  std::shared_ptr<FLevelDBStorageEngine> open() {
    auto result = FLevelDBStorageEngine::initWithPath("session/host_ns");
    EXPECT_TRUE(result.ok()) << result.error().description();
    return result.ok() ? result.value() : nullptr;
  }
  fs::path cacheDir() const { return FLevelDBStorageEngine::rivudizaDir() / "session/host_ns/server_data"; }
};

// ---- writes over stored leaves and ancestors

// One step: an overwrite of `value` at `path`, a merge of the object `value` at `path`, or a leaf
// stored straight into the database (`raw`, as damage or another writer could leave it).
struct Step {
  enum Kind { kSet, kMerge, kRaw } kind;
  const char* path;
  const char* value;
};

struct ShadowCase {
  const char* name;
  std::vector<Step> steps;
  // The cache at the root at the end; nullptr: what the data model makes of the steps.
  const char* expected = nullptr;
};

TEST_F(StoreUpkeepTest, NoStoredLeafAtOrAboveAWriteShadowsIt) {
  const std::vector<ShadowCase> cases = {
      {"leaf at the parent", {{Step::kSet, "a", "1"}, {Step::kSet, "a/b", R"({"c":1})"}}},
      {"leaf at the root", {{Step::kSet, "", "5"}, {Step::kSet, "a/b", "1"}}},
      {"leaf at the grandparent, children one by one",
       {{Step::kSet, "a", "\"x\""},
        {Step::kSet, "a/b/c1", "1"},
        {Step::kSet, "a/b/c2", "2"},
        {Step::kSet, "a/b/c3", R"({"d":3})"}}},
      {"leaf with a priority above",
       {{Step::kSet, "a", R"({".value":1,".priority":2})"}, {Step::kSet, "a/b", "3"}}},
      {"leaf with a priority at the root",
       {{Step::kSet, "", R"({".value":"r",".priority":9})"}, {Step::kSet, "a", "3"}}},
      {"children, then a leaf over their parent, then a child again",
       {{Step::kSet, "p/c1", "1"},
        {Step::kSet, "p/c2", "2"},
        {Step::kSet, "p", "7"},
        {Step::kSet, "p/c3", "3"}}},
      {"children, then a leaf over the grandparent, then a child again",
       {{Step::kSet, "g/p/c1", "1"}, {Step::kSet, "g", "7"}, {Step::kSet, "g/p/c2", "2"}}},
      {"children, then a merge storing a leaf at their parent, then a child again",
       {{Step::kSet, "g/p/c1", "1"}, {Step::kMerge, "g", R"({"p":4,"q":5})"}, {Step::kSet, "g/p/c2", "2"}}},
      {"null below a leaf leaves it, data below it then replaces it",
       {{Step::kSet, "a", "1"}, {Step::kSet, "a/b", "null"}, {Step::kSet, "a/b", "2"}}},
      {"merge of several children over a leaf",
       {{Step::kSet, "a", "1"}, {Step::kMerge, "a", R"({"b":1,"c":{"d":2}})"}}},
      {"merge of deep paths over leaves at two depths",
       {{Step::kSet, "a", "1"}, {Step::kSet, "b/x", "2"}, {Step::kMerge, "", R"({"a/y/z":3,"b/x/w":4})"}}},
      {"merge of a priority and a child over a leaf",
       {{Step::kSet, "a", "1"}, {Step::kMerge, "", R"({"a/.priority":3,"a/b":2})"}}},
      {"merge after children one by one",
       {{Step::kSet, "p/c1", "1"},
        {Step::kSet, "p/c2", "2"},
        {Step::kMerge, "", R"({"p":8})"},
        {Step::kSet, "p/c3", "3"}}},
      {"a leaf stored by another writer above children written one by one",
       {{Step::kSet, "p/c1", "1"},
        {Step::kSet, "p/c2", "2"},
        {Step::kRaw, "p", "9"},
        {Step::kSet, "p/c3", "3"}},
       R"({"p":{"c1":1,"c2":2,"c3":3}})"},
      {"a child written again after later ones",
       {{Step::kSet, "p/c2", R"({"x":1})"},
        {Step::kSet, "p/c3", "3"},
        {Step::kSet, "p/c2", R"({"y":2})"},
        {Step::kSet, "p/c4", "4"},
        {Step::kSet, "p/c3", R"({"z":5})"}}},
      {"children one by one after a deeper write under a later one",
       {{Step::kSet, "p/c1", "1"},
        {Step::kSet, "p/c9/d", R"({"e":1})"},
        {Step::kSet, "p/c5", "5"},
        {Step::kSet, "p/c9", "9"}}},
      {"a child stored by another writer after the ones written one by one",
       {{Step::kSet, "p/c1", "1"},
        {Step::kSet, "p/c2", "2"},
        {Step::kRaw, "p/c4/x", "7"},
        {Step::kSet, "p/c4", "4"}},
       R"({"p":{"c1":1,"c2":2,"c4":4}})"},
      {"a leaf stored by another writer at the root",
       {{Step::kSet, "p/c1", "1"}, {Step::kRaw, "", "9"}, {Step::kSet, "p/c2", "2"}},
       R"({"p":{"c1":1,"c2":2}})"},
  };
  for (const ShadowCase& shadow : cases) {
    SCOPED_TRACE(shadow.name);
    auto engine = open();
    ASSERT_NE(engine, nullptr);
    FNodePtr model = FEmptyNode::emptyNode();
    for (const Step& step : shadow.steps) {
      const FPath path(step.path);
      if (step.kind == Step::kSet) {
        ASSERT_TRUE(engine->updateServerCache(node(step.value), path, false));
        model = model->updateChild(path, node(step.value));
      } else if (step.kind == Step::kMerge) {
        FCompoundWrite merge =
            FCompoundWrite::compoundWriteWithValueDictionary(json(step.value).asDictionary());
        ASSERT_TRUE(engine->updateServerCacheWithMerge(merge, path));
        merge.enumerateWrites([&](const FPath& relative, const FNodePtr& written, bool*) {
          model = model->updateChild(path.child(relative), written);
        });
      } else {
        ASSERT_TRUE(engine->serverCacheDB()->setData(step.value, FStorageLayout::serverCacheKey(path)));
      }
    }
    const std::string expected = shadow.expected ? shadow.expected : text(model);
    EXPECT_EQ(text(engine->serverCacheAtPath(FPath())), expected);
    // The records agree with the node read: no leaf is left at or above another record.
    std::vector<std::string> keys;
    engine->serverCacheDB()->enumerateKeysWithPrefix(
        kFServerCachePrefix, [&](std::string_view key, bool*) { keys.emplace_back(key); });
    for (size_t i = 0; i + 1 < keys.size(); ++i) {
      EXPECT_FALSE(keys[i + 1].starts_with(keys[i])) << keys[i] << " shadows " << keys[i + 1];
    }
    engine->close();
    fs::remove_all(FLevelDBStorageEngine::rivudizaDir());
  }
}

TEST_F(StoreUpkeepTest, ChildrenOneByOneLeaveNoTombstonesAboveThem) {
  constexpr int kChildren = 200;
  {
    auto engine = open();
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(engine->updateServerCache(node(R"({"title":"t"})"), FPath("tasks/t1"), false));
    for (int i = 0; i < kChildren; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "-N%05d", i);
      ASSERT_TRUE(engine->updateServerCache(node(R"({"Text":"hola","By":"u1","At":1})"),
                                            FPath("comments/t1").child(FPath(key)), false));
    }
    EXPECT_EQ(engine->serverCacheAtPath(FPath("comments/t1"))->numChildren(), static_cast<size_t>(kChildren));
  }
  // Opening again moves the log, every record of it, into a table file.
  { ASSERT_NE(open(), nullptr); }
  size_t tombstones = 0;
  size_t values = 0;
  for (const TableRecord& record : tableRecords(cacheDir())) {
    if (!record.key.starts_with(kFServerCachePrefix)) continue;
    (record.deletion ? tombstones : values) += 1;
  }
  EXPECT_EQ(values, static_cast<size_t>(kChildren * 3 + 1));
  EXPECT_EQ(tombstones, 0u) << "a removal of a record that was not there";
}

// ---- size and pruning

TEST_F(StoreUpkeepTest, APrunedRangeLeavesNothingInTheFiles) {
  auto engine = open();
  ASSERT_NE(engine, nullptr);
  std::mt19937 random(7);
  for (int q = 0; q < 4; ++q) {
    Dictionary data;
    for (int i = 0; i < 200; ++i) data.set("item" + std::to_string(i), noise(random, 100));
    ASSERT_TRUE(engine->updateServerCache(FSnapshotUtilities::nodeFrom(Value(std::move(data))),
                                          FPath("q" + std::to_string(q)), false));
  }
  ASSERT_TRUE(
      engine->pruneCache(*FPruneForest::empty()->prunePath(FPath("q1"))->prunePath(FPath("q2")), FPath()));
  EXPECT_TRUE(engine->serverCacheAtPath(FPath("q1"))->isEmpty());
  EXPECT_EQ(engine->serverCacheAtPath(FPath("q3"))->numChildren(), 200u);
  // Neither the values nor tombstones over them stay for later seeks to step over.
  size_t left = 0;
  for (const TableRecord& record : tableRecords(cacheDir())) {
    if (record.key.starts_with("/server_cache//q1/") || record.key.starts_with("/server_cache//q2/")) ++left;
  }
  EXPECT_EQ(left, 0u);
  // Nor does the log: the prune's records went into tables that the compaction dropped.
  uint64_t logBytes = 0;
  for (const auto& entry : fs::directory_iterator(cacheDir())) {
    if (entry.path().extension() == ".log") logBytes += entry.file_size();
  }
  EXPECT_LT(logBytes, 4096u);
}

TEST_F(StoreUpkeepTest, ACacheKeepsItsSizeOverManyShortRuns) {
  constexpr uint64_t kMaxSize = 256 * 1024;
  constexpr int kRuns = 60;
  constexpr int kItems = 200; // about 25 KB a run, keys and values
  std::mt19937 random(11);
  uint64_t written = 0;
  uint64_t largest = 0;
  for (int run = 0; run < kRuns; ++run) {
    auto engine = open();
    ASSERT_NE(engine, nullptr);
    FPersistenceManager manager(engine, std::make_shared<FLRUCachePolicy>(kMaxSize));
    // One review opened and answered in each run, far fewer updates than a check interval.
    FQuerySpec query = FQuerySpec::defaultQueryAtPath(FPath("comments/t" + std::to_string(run)));
    manager.setQueryActive(query);
    Dictionary data;
    for (int i = 0; i < kItems; ++i) {
      std::string value = noise(random, 80);
      written += value.size() + 40;
      data.set("-N" + std::to_string(100000 + i), std::move(value));
    }
    manager.updateServerCacheWithNode(FSnapshotUtilities::nodeFrom(Value(std::move(data))), query);
    for (int i = 0; i < 5; ++i) {
      manager.updateServerCacheWithMerge(FCompoundWrite::compoundWriteWithValueDictionary(
                                             Dictionary{{"-N" + std::to_string(200000 + i), Value("más")}}),
                                         query.path());
    }
    manager.setQueryInactive(query);
    manager.close();
    const uint64_t bytes = settledFolderBytes(cacheDir());
    largest = std::max(largest, bytes);
    EXPECT_LE(bytes, kMaxSize + kMaxSize / 2) << "after run " << run;
  }
  EXPECT_GT(written, 4 * kMaxSize) << "the runs wrote far more than the limit";
  // The newest review is still there.
  auto engine = open();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->serverCacheAtPath(FPath("comments/t" + std::to_string(kRuns - 1)))->numChildren(),
            static_cast<size_t>(kItems + 5));
  RecordProperty("largest_bytes", std::to_string(largest));
}

// ---- damage met after opening

TEST_F(StoreUpkeepTest, DamageMetAfterOpeningIsRepairedAndWritesGoOn) {
  constexpr int kTasks = 3000;
  auto task = [](int i) {
    return "{\"Title\":\"Reponer el pasillo " + std::to_string(i % 40) + "\",\"Owner\":\"owner" +
           std::to_string(i % 50) + "\",\"TimeStamp\":" + std::to_string(1712345678 + i) + "}";
  };
  {
    auto engine = open();
    ASSERT_NE(engine, nullptr);
    for (int i = 0; i < kTasks; i += 100) {
      Dictionary batch;
      for (int j = i; j < i + 100; ++j) batch.set("task" + std::to_string(100000 + j), json(task(j).c_str()));
      ASSERT_TRUE(engine->updateServerCacheWithMerge(
          FCompoundWrite::compoundWriteWithValueDictionary(std::move(batch)), FPath("tasks")));
    }
    ASSERT_TRUE(engine->saveTrackedQuery(
        FTrackedQuery(0, FQuerySpec::defaultQueryAtPath(FPath("tasks")), 1, false, true)));
  }
  // Opening again moves the log into a table file.
  { ASSERT_NE(open(), nullptr); }
  fs::path table;
  for (const auto& entry : fs::directory_iterator(cacheDir())) {
    if (entry.path().extension() == ".ldb" && (table.empty() || entry.file_size() > fs::file_size(table)))
      table = entry.path();
  }
  ASSERT_FALSE(table.empty());

  auto engine = open();
  ASSERT_NE(engine, nullptr);
  // Damage in the middle of the data blocks, after the engine opened.
  {
    std::fstream file(table, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(fs::file_size(table) / 3));
    std::string garbage(64, '\x5a');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  FNodePtr tasks = engine->serverCacheAtPath(FPath("tasks"));
  EXPECT_EQ(logLines("I-RDB076047").size(), 1u) << "the damage met is told";
  EXPECT_EQ(logLines("I-RDB076048").size(), 1u) << "the repair is told";
  // The list the records belonged to is no longer stored as whole.
  EXPECT_EQ(engine->serverCacheRepairCount(), 1u);
  std::vector<FTrackedQuery> queries = engine->loadTrackedQueries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_FALSE(queries[0].isComplete()) << "a list the repair may have cut is still stored as whole";
  EXPECT_EQ(logLines("I-RDB076049").size(), 1u) << "what the repair meant for the lists is told";
  EXPECT_GT(tasks->numChildren(), static_cast<size_t>(kTasks / 2)) << "the intact records are kept";
  size_t fields = 0;
  tasks->enumerateChildrenUsingBlock(
      [&](const std::string&, const FNodePtr& child, bool*) { fields += child->numChildren(); });
  EXPECT_LT(fields, static_cast<size_t>(kTasks * 3)) << "the damaged block's records are dropped";
  // What was kept is what was written (a task cut by the damaged block keeps its intact fields).
  tasks->enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr& child, bool*) {
    FNodePtr written = node(task(std::stoi(key.substr(4)) - 100000).c_str());
    child->enumerateChildrenUsingBlock([&](const std::string& field, const FNodePtr& value, bool*) {
      EXPECT_EQ(text(value), text(written->getImmediateChild(field))) << key << "/" << field;
    });
  });
  // The repaired store takes writes and compactions, and keeps them.
  ASSERT_TRUE(engine->updateServerCache(node(R"({"Title":"nueva"})"), FPath("tasks/new"), false));
  ASSERT_TRUE(engine->serverCacheDB()->compactRange("/server_cache/", "/server_cache~"));
  EXPECT_EQ(text(engine->serverCacheAtPath(FPath("tasks/new"))), R"({"Title":"nueva"})");
  EXPECT_FALSE(engine->serverCacheDB()->foundDamage());
}

} // namespace store_upkeep_test
} // namespace vod
