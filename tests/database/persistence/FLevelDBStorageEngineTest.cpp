/*
 * Checks what the storage engine puts on disk and how it behaves at its edges. The layout test
 * saves user writes, cached values and a tracked query, compares the raw rows of both databases,
 * and then reads the same data back through the engine. The other tests cover folder permissions,
 * refused paths, the version file, locking, calls after close and a legacy database that cannot be
 * read. Where a test needs two opens of one path, the first engine must be closed before the
 * second can succeed.
 */
#include "database/persistence/FLevelDBStorageEngine.h"

#include "database/model/FRepoInfo.h"
#include "database/model/FSnapshotUtilities.h"
#include "platform/text/Json.h"
#include "tests/database/persistence/StorageTestSupport.h"

#include <fstream>
#include <sys/stat.h>

namespace vod {
namespace f_level_db_storage_engine_test {

namespace fs = std::filesystem;
using testing_support::dump;

// Fragments are allowed so that a bare value such as "abc" or 1 parses without an enclosing object
// or array.
Value json(const char* text) {
  return parseJson(text, JsonReadOptions{.allowFragments = true}).value();
}
FNodePtr node(const char* text) {
  return FSnapshotUtilities::nodeFrom(json(text));
}
FPath P(const char* path) {
  return FPath(path);
}

class FLevelDBStorageEngineTest : public testing_support::SandboxTest {
 protected:
  std::shared_ptr<FLevelDBStorageEngine> open(const char* path = "session/host_ns") {
    auto result = FLevelDBStorageEngine::initWithPath(path);
    EXPECT_TRUE(result.ok()) << result.error().description();
    return result.ok() ? result.value() : nullptr;
  }
  void overwrite(FLevelDBStorageEngine& engine, const char* path, const char* value) {
    // The one entry has an empty relative path, so the value lands at `path` itself. A failed
    // ASSERT leaves this helper but not the calling test.
    ASSERT_TRUE(engine.records().writeServerCacheValues(P(path), {{FPath(), json(value)}}, false));
  }
  std::string cacheAt(FLevelDBStorageEngine& engine, const char* path) {
    std::optional<Value> value = engine.records().serverCacheValueAtPath(P(path));
    // Sorted keys give the same text for equal values, so results can be compared as strings. A
    // missing value has its own marker, distinct from a stored null.
    return value ? writeJson(*value, JsonWriteOptions{.sortedKeys = true}).value() : "<none>";
  }
};

TEST_F(FLevelDBStorageEngineTest, GoldenOnDiskLayout) {
  auto engine = open();
  fs::path base = FLevelDBStorageEngine::rivudizaDir() / "session" / "host_ns";
  EXPECT_EQ(engine->basePath(), base);
  ASSERT_TRUE(engine->saveUserOverwrite(node(R"({"name":"Ann",".priority":1})"), P("users/ann"), 7));
  ASSERT_TRUE(engine->saveUserMerge(
      FCompoundWrite::compoundWriteWithValueDictionary(json(R"({"a/b":true,"c":null})").asDictionary()),
      P(""), 12));
  // The root leaf goes in first so that the next write has something to displace: a node cannot be
  // a plain value and have children as well.
  ASSERT_TRUE(engine->updateServerCache(node(R"("abc")"), P(""), false));
  ASSERT_TRUE(engine->updateServerCache(
      node(R"({"Title":"x","n":2.5,".priority":"p","done":{".value":false,".priority":3}})"), P("tasks/t1"),
      false));
  // The two flags have opposite values, so mixing up "a" and "c" in the stored JSON would show.
  // limitToLast(5) appears there as "l":5 with "vf":"r", and the ordering path as "i".
  FTrackedQuery tracked(
      4,
      FQuerySpec(P("tasks"),
                 FQueryParams::defaultInstance()->orderBy(FPathIndex::make(P("TimeStamp")))->limitToLast(5)),
      1712345678.5, false, true);
  ASSERT_TRUE(engine->saveTrackedQuery(tracked));
  ASSERT_TRUE(engine->setTrackedQueryKeys({"k1"}, 4));

  // Rows are keyed by the decimal id. An overwrite keeps its value under "o" and a merge its
  // children under "m", where the path "a/b" stays one key and null is kept.
  EXPECT_EQ(dump(*engine->writesDB()),
            (std::map<std::string, std::string>{
                {"7", R"({"id":7,"path":"/users/ann/","o":{"name":"Ann",".priority":1}})"},
                {"12", R"({"id":12,"path":"/","m":{"a/b":true,"c":null}})"},
            }));
  // Each leaf has its own row with a trailing slash in the key. A leaf with a priority is split,
  // as "done" is into false and 3, while "n" has none and is stored directly under its path.
  EXPECT_EQ(
      dump(*engine->serverCacheDB()),
      (std::map<std::string, std::string>{
          // The root leaf was replaced by the overwrite below it.
          {"/server_cache//tasks/t1/.priority/", R"("p")"},
          {"/server_cache//tasks/t1/Title/", R"("x")"},
          {"/server_cache//tasks/t1/done/.priority/", "3"},
          {"/server_cache//tasks/t1/done/.value/", "false"},
          {"/server_cache//tasks/t1/n/", "2.5"},
          {"/tracked_queries/4",
           R"({"id":4,"path":"/tasks/","p":{"l":5,"vf":"r","i":"TimeStamp"},"lu":1712345678.5,"c":true,"a":false})"},
          {"/tracked_query_keys/4/k1", "k1"},
      }));

  // The root leaf on its own: five bytes, the JSON string with its quotes.
  // Read back through the engine: the same writes, the same tracked query.
  std::vector<FWriteRecord> writes = engine->userWrites();
  // The order is part of the check: write 7 comes back before 12, although "12" sorts first as
  // text.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], FWriteRecord(P("users/ann"), node(R"({"name":"Ann",".priority":1})"), 7, true));
  EXPECT_EQ(writes[1], FWriteRecord(P(""),
                                    FCompoundWrite::compoundWriteWithValueDictionary(
                                        json(R"({"a/b":true,"c":null})").asDictionary()),
                                    12));
  std::vector<FTrackedQuery> queries = engine->loadTrackedQueries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0], tracked);
  EXPECT_TRUE(
      engine->serverCacheAtPath(P("tasks/t1"))
          ->isEqual(*node(R"({"Title":"x","n":2.5,".priority":"p","done":{".value":false,".priority":3}})")));

  // Writing a leaf at the root also clears what was cached below it, so reading the root
  // afterwards gives just the string.
  overwrite(*engine, "", R"("abc")");
  EXPECT_EQ(engine->serverCacheDB()->dataForKey("/server_cache//"), R"("abc")");
  EXPECT_EQ(engine->serverCacheDB()->dataForKey("/server_cache//")->size(), 5u);
  EXPECT_EQ(cacheAt(*engine, ""), R"("abc")");

  // Read as raw bytes, so even a trailing newline after the version would fail the comparison.
  std::ifstream version(base / "version", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(version)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "1");
  EXPECT_TRUE(fs::is_directory(base / "server_data"));
  EXPECT_TRUE(fs::is_directory(base / "writes"));
}

TEST_F(FLevelDBStorageEngineTest, PersistenceFoldersAreOwnerOnly) {
  auto engine = open();
  // Lists each level from the top folder down to the engine's own, since a parent folder could
  // otherwise end up with wider permissions.
  for (fs::path dir : {FLevelDBStorageEngine::rivudizaDir(), FLevelDBStorageEngine::rivudizaDir() / "session",
                       engine->basePath()}) {
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0) << dir;
    // The mask drops the file type bits; 0700 leaves group and others without access.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << dir;
  }
}

TEST_F(FLevelDBStorageEngineTest, PathsThatLeaveTheFolderAreRefused) {
  // The first two climb out of the folder, the second of them midway, while "" and "/" name no
  // folder below it. "./x" would stay inside but is refused as well, so a dot component is enough
  // for refusal.
  for (const char* path : {"../escape", "a/../../b", "", "/", "./x"}) {
    auto result = FLevelDBStorageEngine::initWithPath(path);
    EXPECT_FALSE(result.ok()) << path;
  }
  // The refusal must come before a folder is created.
  EXPECT_FALSE(fs::exists(root_ / "escape"));
}

TEST_F(FLevelDBStorageEngineTest, VersionFile) {
  auto engine = open();
  fs::path base = engine->basePath();
  // Closed and dropped first, so that the failure below is due to the version and not to the lock.
  engine->close();
  engine.reset();
  { std::ofstream(base / "version", std::ios::binary | std::ios::trunc) << "2"; }
  auto result = FLevelDBStorageEngine::initWithPath("session/host_ns");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().localizedDescription(), "Unrecognized database version: 2");
  EXPECT_TRUE(fs::exists(base / "writes")) << "nothing is deleted";
}

TEST_F(FLevelDBStorageEngineTest, ALockedDatabaseIsReportedAndNothingIsDeleted) {
  auto first = open();
  // Gives the database a write whose loss would show if the failed second open cleared anything.
  ASSERT_TRUE(first->records().saveUserOverwriteValue(Value(1), P("a"), 1));
  auto second = FLevelDBStorageEngine::initWithPath("session/host_ns");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().domain, "RivudizaDatabasePersistenceFailure");
  EXPECT_EQ(first->records().storedUserWrites().size(), 1u);
  // close() by itself must release the lock, as `first` is still alive when the path is opened
  // again.
  first->close();
  auto reopened = open();
  EXPECT_EQ(reopened->records().storedUserWrites().size(), 1u);
}

TEST_F(FLevelDBStorageEngineTest, OperationsAfterCloseDoNothing) {
  auto engine = open();
  // Stores a write and a cached value first, so the empty results after close cannot be explained
  // by an empty database.
  ASSERT_TRUE(engine->records().saveUserOverwriteValue(Value(1), P("a"), 1));
  overwrite(*engine, "a", "1");
  engine->close();
  EXPECT_TRUE(engine->isClosed());
  EXPECT_EQ(engine->writesDB(), nullptr);
  EXPECT_EQ(engine->serverCacheDB(), nullptr);
  EXPECT_FALSE(engine->records().saveUserOverwriteValue(Value(2), P("a"), 2));
  EXPECT_FALSE(engine->removeUserWrite(1));
  EXPECT_FALSE(engine->removeAllUserWrites());
  EXPECT_TRUE(engine->records().storedUserWrites().empty());
  EXPECT_EQ(engine->records().serverCacheValueAtPath(P("a")), std::nullopt);
  EXPECT_FALSE(engine->records().writeServerCacheValues(P("a"), {{FPath(), Value(2)}}, false));
  EXPECT_EQ(engine->serverCacheEstimatedSizeInBytes(), 0u);
  EXPECT_FALSE(engine->pruneCache(*FPruneForest::empty(), P("")));
  EXPECT_TRUE(engine->records().loadTrackedQueryRecords().empty());
  EXPECT_FALSE(engine->setTrackedQueryKeys({"a"}, 1));
  EXPECT_TRUE(engine->trackedQueryKeysForQuery(1).empty());
  // A repeated close must have no effect.
  engine->close();

  auto reopened = open();
  // A late write that got through would make this 2, and a late removeAllUserWrites() would make
  // it 0.
  EXPECT_EQ(reopened->records().storedUserWrites().size(), 1u) << "nothing changed after close";
}

TEST_F(FLevelDBStorageEngineTest, UnreadableLegacyDatabaseIsLoggedAndLeftAlone) {
  auto engine = open();
  FRepoInfo info("mine.example.com", true, "mine");
  // Runs before the legacy folder exists, so the single log lines counted further down must come
  // from the second run.
  engine->runLegacyMigration(info);
  EXPECT_TRUE(logLines("I-RDB076002").empty()) << "no legacy folder, nothing to say";
  // The folder name joins host and namespace with an underscore.
  fs::path legacy = FLevelDBStorageEngine::rivudizaDir() / "1" / "mine.example.com_mine" / "v1";
  fs::create_directories(legacy);
  // LevelDB keeps a database in a directory, so a plain file of this name makes the open fail.
  std::ofstream(legacy / "outstanding_puts") << "a file where the database should be";
  engine->runLegacyMigration(info);
  EXPECT_EQ(logLines("I-RDB076002").size(), 1u);
  EXPECT_EQ(logLines("I-RDB076008").size(), 1u);
  // The unreadable data stays where it was after the failed migration.
  EXPECT_TRUE(fs::exists(legacy / "outstanding_puts"));
}

} // namespace f_level_db_storage_engine_test
} // namespace vod
