// The storage engine against bare LevelDB doing the same work: what the engine's layout, checks,
// JSON and node conversion cost on top of the store itself. An overwrite with the data already
// stored writes only what changed; the changing overwrite shows the cost when every leaf changes. The
// node-typed operations are what the persistence manager calls; the export-form lines show how much of that
// is the conversion. The comment lines use the shape of a review's thread: keys made the way
// childByAutoId makes them, five leaves a comment; children arriving one by one are each beside a raw
// batch per child of the same pairs, one answer of a whole thread beside one raw batch, and opening a
// store of 30 threads beside LevelDB opening the same two databases.
#include "database/model/FSnapshotUtilities.h"
#include "database/persistence/FLevelDBStorageEngine.h"
#include "database/persistence/FStorageLayout.h"
#include "platform/stores/Sandbox.h"
#include "platform/text/Json.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vod {
namespace {

namespace fs = std::filesystem;
constexpr int kTasks = 10000;

// Every field of a task differs between versions 0 and 1.
Value makeTask(int i, int version = 0) {
  std::string mark = version == 0 ? "" : " (v" + std::to_string(version) + ")";
  Dictionary task{{"Owner", Value("owner" + std::to_string(i % 50) + mark)},
                  {"Title", Value("Task number " + std::to_string(i) + mark)},
                  {"Details", Value("Restock the shelves of aisle " + std::to_string(i % 40) + mark)},
                  {"Status", Value(int64_t((i + version) % 2))},
                  {"TimeStamp", Value(1712345678.5 + i + version)}};
  return Value(std::move(task));
}

Value makeTasksNode(int version = 0) {
  Dictionary tasks;
  for (int i = 0; i < kTasks; ++i) tasks.set("task" + std::to_string(i), makeTask(i, version));
  return Value(std::move(tasks));
}

// The flattened key/value pairs the engine stores for the node at /tasks/global.
std::vector<std::pair<std::string, std::string>> flatten(const Value& node, const std::string& key) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [name, task] : node.asDictionary()) {
    for (const auto& [field, value] : task.asDictionary()) {
      pairs.emplace_back(key + name + "/" + field + "/", *FStorageLayout::serializePrimitive(value));
    }
  }
  return pairs;
}

struct TempDir {
  fs::path path = Sandbox::makeTemporaryRoot();
  ~TempDir() { fs::remove_all(path); }
};

std::unique_ptr<leveldb::DB> openRaw(const fs::path& path) {
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  leveldb::DB::Open(options, path.string(), &db);
  return std::unique_ptr<leveldb::DB>(db);
}

const FPath kPath("tasks/global");

void BM_EngineServerCacheOverwrite(benchmark::State& state) {
  TempDir dir;
  auto engine = FLevelDBStorageEngine::initWithDirectory(dir.path).value();
  FNodePtr node = FSnapshotUtilities::nodeFrom(makeTasksNode());
  for (auto _ : state) engine->updateServerCache(node, kPath, false);
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_EngineServerCacheOverwrite)->Unit(benchmark::kMillisecond);

// Each overwrite changes every stored leaf (two versions of the tasks in turn).
void BM_EngineServerCacheOverwriteEveryValueChanged(benchmark::State& state) {
  TempDir dir;
  auto engine = FLevelDBStorageEngine::initWithDirectory(dir.path).value();
  FNodePtr nodes[2] = {FSnapshotUtilities::nodeFrom(makeTasksNode(0)),
                       FSnapshotUtilities::nodeFrom(makeTasksNode(1))};
  size_t turn = 0;
  for (auto _ : state) engine->updateServerCache(nodes[turn++ % 2], kPath, false);
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_EngineServerCacheOverwriteEveryValueChanged)->Unit(benchmark::kMillisecond);

void BM_EngineServerCacheOverwriteExportForm(benchmark::State& state) {
  TempDir dir;
  auto engine = FLevelDBStorageEngine::initWithDirectory(dir.path).value();
  Value node = makeTasksNode();
  for (auto _ : state) engine->records().writeServerCacheValues(kPath, {{FPath(), node}}, false);
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_EngineServerCacheOverwriteExportForm)->Unit(benchmark::kMillisecond);

void BM_BaselineRawBatchOfSamePairs(benchmark::State& state) {
  TempDir dir;
  auto db = openRaw(dir.path / "raw");
  auto pairs = flatten(makeTasksNode(), FStorageLayout::serverCacheKey(kPath));
  for (auto _ : state) {
    leveldb::WriteBatch batch;
    for (const auto& [key, value] : pairs) batch.Put(key, value);
    db->Write(leveldb::WriteOptions(), &batch);
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_BaselineRawBatchOfSamePairs)->Unit(benchmark::kMillisecond);

// The baseline of the changing overwrite: the same two versions of the pairs in turn.
void BM_BaselineRawBatchOfChangingPairs(benchmark::State& state) {
  TempDir dir;
  auto db = openRaw(dir.path / "raw");
  std::string prefix = FStorageLayout::serverCacheKey(kPath);
  std::vector<std::pair<std::string, std::string>> pairs[2] = {flatten(makeTasksNode(0), prefix),
                                                               flatten(makeTasksNode(1), prefix)};
  size_t turn = 0;
  for (auto _ : state) {
    leveldb::WriteBatch batch;
    for (const auto& [key, value] : pairs[turn++ % 2]) batch.Put(key, value);
    db->Write(leveldb::WriteOptions(), &batch);
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_BaselineRawBatchOfChangingPairs)->Unit(benchmark::kMillisecond);

// The same batches, each after one pass over the keys stored under the prefix: the pass an
// overwrite needs to find the stored keys it does not write again. While the writes outrun
// LevelDB's compaction, that pass also steps over every older version not yet compacted away.
void BM_BaselineRawKeyPassThenBatchOfChangingPairs(benchmark::State& state) {
  TempDir dir;
  auto db = openRaw(dir.path / "raw");
  std::string prefix = FStorageLayout::serverCacheKey(kPath);
  std::vector<std::pair<std::string, std::string>> pairs[2] = {flatten(makeTasksNode(0), prefix),
                                                               flatten(makeTasksNode(1), prefix)};
  size_t turn = 0;
  for (auto _ : state) {
    size_t stored = 0;
    std::unique_ptr<leveldb::Iterator> iter(db->NewIterator(leveldb::ReadOptions()));
    for (iter->Seek(prefix); iter->Valid() && iter->key().starts_with(prefix); iter->Next()) ++stored;
    benchmark::DoNotOptimize(stored);
    leveldb::WriteBatch batch;
    for (const auto& [key, value] : pairs[turn++ % 2]) batch.Put(key, value);
    db->Write(leveldb::WriteOptions(), &batch);
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_BaselineRawKeyPassThenBatchOfChangingPairs)->Unit(benchmark::kMillisecond);

void BM_EngineServerCacheRead(benchmark::State& state) {
  TempDir dir;
  auto engine = FLevelDBStorageEngine::initWithDirectory(dir.path).value();
  engine->updateServerCache(FSnapshotUtilities::nodeFrom(makeTasksNode()), kPath, false);
  for (auto _ : state) benchmark::DoNotOptimize(engine->serverCacheAtPath(kPath));
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_EngineServerCacheRead)->Unit(benchmark::kMillisecond);

void BM_EngineServerCacheReadExportForm(benchmark::State& state) {
  TempDir dir;
  auto engine = FLevelDBStorageEngine::initWithDirectory(dir.path).value();
  engine->records().writeServerCacheValues(kPath, {{FPath(), makeTasksNode()}}, false);
  for (auto _ : state) benchmark::DoNotOptimize(engine->records().serverCacheValueAtPath(kPath));
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_EngineServerCacheReadExportForm)->Unit(benchmark::kMillisecond);

void BM_BaselineRawPrefixScan(benchmark::State& state) {
  TempDir dir;
  auto db = openRaw(dir.path / "raw");
  std::string prefix = FStorageLayout::serverCacheKey(kPath);
  {
    leveldb::WriteBatch batch;
    for (const auto& [key, value] : flatten(makeTasksNode(), prefix)) batch.Put(key, value);
    db->Write(leveldb::WriteOptions(), &batch);
  }
  for (auto _ : state) {
    std::vector<std::pair<std::string, std::string>> rows;
    std::unique_ptr<leveldb::Iterator> iter(db->NewIterator(leveldb::ReadOptions()));
    for (iter->Seek(prefix); iter->Valid() && iter->key().starts_with(prefix); iter->Next()) {
      rows.emplace_back(iter->key().ToString(), iter->value().ToString());
    }
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_BaselineRawPrefixScan)->Unit(benchmark::kMillisecond);

void BM_EngineLoadPendingWrites(benchmark::State& state) {
  TempDir dir;
  auto engine = FLevelDBStorageEngine::initWithDirectory(dir.path).value();
  for (int i = 0; i < kTasks; ++i) {
    engine->saveUserOverwrite(FSnapshotUtilities::nodeFrom(makeTask(i)),
                              FPath("tasks/global/task" + std::to_string(i)), i + 1);
  }
  for (auto _ : state) benchmark::DoNotOptimize(engine->userWrites());
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_EngineLoadPendingWrites)->Unit(benchmark::kMillisecond);

void BM_EngineLoadPendingWritesExportForm(benchmark::State& state) {
  TempDir dir;
  auto engine = FLevelDBStorageEngine::initWithDirectory(dir.path).value();
  for (int i = 0; i < kTasks; ++i) {
    engine->records().saveUserOverwriteValue(makeTask(i), FPath("tasks/global/task" + std::to_string(i)),
                                             i + 1);
  }
  for (auto _ : state) benchmark::DoNotOptimize(engine->records().storedUserWrites());
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_EngineLoadPendingWritesExportForm)->Unit(benchmark::kMillisecond);

void BM_BaselineRawIterationAndJsonParse(benchmark::State& state) {
  TempDir dir;
  auto db = openRaw(dir.path / "raw");
  for (int i = 0; i < kTasks; ++i) {
    Dictionary record{{"id", Value(i + 1)},
                      {"path", Value("/tasks/global/task" + std::to_string(i) + "/")},
                      {"o", makeTask(i)}};
    db->Put(leveldb::WriteOptions(), std::to_string(i + 1), writeJson(Value(std::move(record))).value());
  }
  for (auto _ : state) {
    std::vector<Value> records;
    std::unique_ptr<leveldb::Iterator> iter(db->NewIterator(leveldb::ReadOptions()));
    for (iter->SeekToFirst(); iter->Valid(); iter->Next()) {
      records.push_back(parseJson(std::string_view(iter->value().data(), iter->value().size())).value());
    }
    benchmark::DoNotOptimize(records);
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_BaselineRawIterationAndJsonParse)->Unit(benchmark::kMillisecond);

// ---- a review's comments

// Keys the way childByAutoId makes them: "-" and a time part that grows, then a random part.
std::vector<std::string> commentKeys(int count, uint32_t seed) {
  static const char kChars[] = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
  std::mt19937 random(seed);
  std::vector<std::string> keys;
  keys.reserve(count);
  uint64_t time = 1712345678000;
  for (int i = 0; i < count; ++i) {
    time += 1 + random() % 50;
    std::string key(20, '-');
    uint64_t t = time;
    for (int c = 7; c >= 0; --c) {
      key[c] = kChars[t % 64];
      t /= 64;
    }
    key[0] = '-';
    for (int c = 8; c < 20; ++c) key[c] = kChars[random() % 64];
    keys.push_back(std::move(key));
  }
  return keys;
}

Value makeComment(int i) {
  Dictionary comment{{"Text", Value("Se repuso el pasillo " + std::to_string(i % 40) + " antes de abrir")},
                     {"UserId", Value("uid" + std::to_string(i % 25))},
                     {"UserName", Value("Vendedor " + std::to_string(i % 25))},
                     {"TimeStamp", Value(1712345678.25 + i)},
                     {"Photos", Value(int64_t(i % 3))}};
  return Value(std::move(comment));
}

FPath threadPath(int thread) {
  return FPath("comments/task" + std::to_string(thread));
}

// One thread's comments: (key, comment node), in key order.
struct Thread {
  std::vector<std::string> keys;
  std::vector<FNodePtr> comments;
  FNodePtr node;
  // The records the engine stores for it, in key order.
  std::vector<std::pair<std::string, std::string>> pairs;
};

Thread makeThread(int count, int thread) {
  Thread t;
  t.keys = commentKeys(count, 17 + thread);
  Dictionary all;
  std::string prefix = FStorageLayout::serverCacheKey(threadPath(thread));
  for (int i = 0; i < count; ++i) {
    Value comment = makeComment(i);
    t.comments.push_back(FSnapshotUtilities::nodeFrom(comment));
    for (const auto& [field, value] : comment.asDictionary()) {
      t.pairs.emplace_back(prefix + t.keys[i] + "/" + field + "/",
                           *FStorageLayout::serializePrimitive(value));
    }
    all.set(t.keys[i], std::move(comment));
  }
  t.node = FSnapshotUtilities::nodeFrom(Value(std::move(all)));
  return t;
}

const Thread& threadOf(int count) {
  static std::map<int, Thread> threads;
  auto found = threads.find(count);
  if (found == threads.end()) found = threads.emplace(count, makeThread(count, 0)).first;
  return found->second;
}

// Each child of a thread written as the server sends it while the review is open: one by one. Each
// iteration takes a thread of its own into the same store, which grows as it does over a session.
void BM_EngineCommentsOneByOne(benchmark::State& state) {
  const Thread& thread = threadOf(static_cast<int>(state.range(0)));
  TempDir dir;
  auto engine = FLevelDBStorageEngine::initWithDirectory(dir.path).value();
  int task = 0;
  for (auto _ : state) {
    const FPath path = threadPath(task++);
    for (size_t i = 0; i < thread.keys.size(); ++i) {
      engine->updateServerCache(thread.comments[i], path.child(FPath(thread.keys[i])), false);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EngineCommentsOneByOne)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_BaselineRawBatchPerComment(benchmark::State& state) {
  const Thread& thread = threadOf(static_cast<int>(state.range(0)));
  const size_t prefixLength = FStorageLayout::serverCacheKey(threadPath(0)).size();
  TempDir dir;
  auto db = openRaw(dir.path / "raw");
  int task = 0;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto _ : state) {
    state.PauseTiming();
    // The same pairs under this iteration's thread.
    const std::string prefix = FStorageLayout::serverCacheKey(threadPath(task++));
    pairs.clear();
    for (const auto& [key, value] : thread.pairs)
      pairs.emplace_back(prefix + key.substr(prefixLength), value);
    state.ResumeTiming();
    for (size_t i = 0; i < pairs.size(); i += 5) {
      leveldb::WriteBatch batch;
      for (size_t f = i; f < i + 5; ++f) batch.Put(pairs[f].first, pairs[f].second);
      db->Write(leveldb::WriteOptions(), &batch);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BaselineRawBatchPerComment)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A whole thread in one answer, into a store that does not hold it yet.
void BM_EngineCommentsOneAnswer(benchmark::State& state) {
  const Thread& thread = threadOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<TempDir>();
    auto engine = FLevelDBStorageEngine::initWithDirectory(dir->path).value();
    state.ResumeTiming();
    engine->updateServerCache(thread.node, threadPath(0), false);
    state.PauseTiming();
    engine.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EngineCommentsOneAnswer)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_BaselineRawOneBatchOfComments(benchmark::State& state) {
  const Thread& thread = threadOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<TempDir>();
    auto db = openRaw(dir->path / "raw");
    state.ResumeTiming();
    leveldb::WriteBatch batch;
    for (const auto& [key, value] : thread.pairs) batch.Put(key, value);
    db->Write(leveldb::WriteOptions(), &batch);
    state.PauseTiming();
    db.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BaselineRawOneBatchOfComments)->Arg(10000)->Unit(benchmark::kMillisecond);

// A store holding 30 threads of 10k comments (written in the engine's layout, settled by a
// compaction as a store used over many runs is), made once for both lines.
const fs::path& storeOf30Threads() {
  static TempDir dir;
  static bool made = false;
  if (!made) {
    made = true;
    { FLevelDBStorageEngine::initWithDirectory(dir.path).value()->close(); }
    auto db = openRaw(dir.path / kFServerCacheDatabase);
    for (int thread = 0; thread < 30; ++thread) {
      Thread t = makeThread(10000, thread);
      leveldb::WriteBatch batch;
      for (const auto& [key, value] : t.pairs) batch.Put(key, value);
      db->Write(leveldb::WriteOptions(), &batch);
    }
    db->CompactRange(nullptr, nullptr);
  }
  return dir.path;
}

void BM_EngineOpenStoreOf30Threads(benchmark::State& state) {
  const fs::path& path = storeOf30Threads();
  for (auto _ : state) {
    auto engine = FLevelDBStorageEngine::initWithDirectory(path);
    benchmark::DoNotOptimize(engine.ok());
  }
}
BENCHMARK(BM_EngineOpenStoreOf30Threads)->Unit(benchmark::kMillisecond);

void BM_BaselineRawOpenStoreOf30Threads(benchmark::State& state) {
  const fs::path& path = storeOf30Threads();
  for (auto _ : state) {
    auto cache = openRaw(path / kFServerCacheDatabase);
    auto writes = openRaw(path / kFWritesDatabase);
    benchmark::DoNotOptimize(cache.get());
    benchmark::DoNotOptimize(writes.get());
  }
}
BENCHMARK(BM_BaselineRawOpenStoreOf30Threads)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vod
