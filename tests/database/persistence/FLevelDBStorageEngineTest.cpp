#include "database/persistence/FLevelDBStorageEngine.h"

#include "database/model/FRepoInfo.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/persistence/FStorageLayout.h"
#include "platform/Json.h"
#include "tests/database/persistence/StorageTestSupport.h"

#include <fstream>
#include <sys/stat.h>

namespace vod {
namespace {

namespace fs = std::filesystem;
using testing_support::dump;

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
    ASSERT_TRUE(engine.writeServerCacheValues(P(path), {{FPath(), json(value)}}, false));
  }
  std::string cacheAt(FLevelDBStorageEngine& engine, const char* path) {
    std::optional<Value> value = engine.serverCacheValueAtPath(P(path));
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
  ASSERT_TRUE(engine->updateServerCache(node(R"("abc")"), P(""), false));
  ASSERT_TRUE(engine->updateServerCache(
      node(R"({"Title":"x","n":2.5,".priority":"p","done":{".value":false,".priority":3}})"), P("tasks/t1"),
      false));
  FTrackedQuery tracked(
      4,
      FQuerySpec(P("tasks"),
                 FQueryParams::defaultInstance()->orderBy(FPathIndex::make(P("TimeStamp")))->limitToLast(5)),
      1712345678.5, false, true);
  ASSERT_TRUE(engine->saveTrackedQuery(tracked));
  ASSERT_TRUE(engine->setTrackedQueryKeys({"k1"}, 4));

  EXPECT_EQ(dump(*engine->writesDB()),
            (std::map<std::string, std::string>{
                {"7", R"({"id":7,"path":"/users/ann/","o":{"name":"Ann",".priority":1}})"},
                {"12", R"({"id":12,"path":"/","m":{"a/b":true,"c":null}})"},
            }));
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

  overwrite(*engine, "", R"("abc")");
  EXPECT_EQ(engine->serverCacheDB()->dataForKey("/server_cache//"), R"("abc")");
  EXPECT_EQ(engine->serverCacheDB()->dataForKey("/server_cache//")->size(), 5u);
  EXPECT_EQ(cacheAt(*engine, ""), R"("abc")");

  std::ifstream version(base / "version", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(version)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "1");
  EXPECT_TRUE(fs::is_directory(base / "server_data"));
  EXPECT_TRUE(fs::is_directory(base / "writes"));
}

TEST_F(FLevelDBStorageEngineTest, PersistenceFoldersAreOwnerOnly) {
  auto engine = open();
  for (fs::path dir : {FLevelDBStorageEngine::rivudizaDir(), FLevelDBStorageEngine::rivudizaDir() / "session",
                       engine->basePath()}) {
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0) << dir;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << dir;
  }
}

TEST_F(FLevelDBStorageEngineTest, PathsThatLeaveTheFolderAreRefused) {
  for (const char* path : {"../escape", "a/../../b", "", "/", "./x"}) {
    auto result = FLevelDBStorageEngine::initWithPath(path);
    EXPECT_FALSE(result.ok()) << path;
  }
  EXPECT_FALSE(fs::exists(root_ / "escape"));
}

TEST_F(FLevelDBStorageEngineTest, WritesLoadInIdOrder) {
  auto engine = open();
  for (uint64_t id : {7, 12, 100})
    ASSERT_TRUE(engine->saveUserOverwriteValue(Value(int64_t(id)), P("a"), id));
  EXPECT_EQ(engine->writesDB()->allKeys(), (std::vector<std::string>{"100", "12", "7"}));
  auto writes = engine->storedUserWrites();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].writeId, 7u);
  EXPECT_EQ(writes[1].writeId, 12u);
  EXPECT_EQ(writes[2].writeId, 100u);
  EXPECT_EQ(writes[2].path, P("a"));
  EXPECT_FALSE(writes[2].isMerge);
  EXPECT_EQ(writes[2].data, Value(100));

  ASSERT_TRUE(engine->removeUserWrite(12));
  EXPECT_EQ(engine->storedUserWrites().size(), 2u);
  ASSERT_TRUE(engine->removeAllUserWrites());
  EXPECT_TRUE(engine->storedUserWrites().empty());
}

TEST_F(FLevelDBStorageEngineTest, DamagedWriteRecordsAreDroppedAndLogged) {
  auto engine = open();
  ASSERT_TRUE(engine->saveUserOverwriteValue(Value("ok"), P("a"), 1));
  ASSERT_TRUE(engine->saveUserMergeValue(json(R"({"b":1})"), P("a"), 2));
  const std::pair<const char*, const char*> damaged[] = {
      {"3", "{not json"},
      {"4", R"([1,2])"},
      {"5", R"({"id":-5,"path":"/a/","o":1})"},
      {"6", R"({"id":6,"path":7,"o":1})"},
      {"8", R"({"id":8,"path":"/a/","m":"text"})"},
      {"9", R"({"id":9,"path":"/a/"})"},
      {"10", "\xff\xfe"},
  };
  for (const auto& [key, value] : damaged) ASSERT_TRUE(engine->writesDB()->setString(value, key));

  auto writes = engine->storedUserWrites();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].data, Value("ok"));
  EXPECT_TRUE(writes[1].isMerge);
  EXPECT_EQ(engine->writesDB()->allKeys(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(logLines("I-RDB076013").size(), std::size(damaged));
  EXPECT_EQ(logLines("I-RDB076012").size(), std::size(damaged));
}

TEST_F(FLevelDBStorageEngineTest, NumbersReadBackAsStored) {
  auto engine = open();
  overwrite(*engine, "n", R"({"whole":2.0,"half":2.5,"big":1e300,"neg":-7,"huge":18446744073709551615})");
  EXPECT_EQ(engine->serverCacheDB()->dataForKey("/server_cache//n/whole/"), "2");
  std::optional<Value> value = engine->serverCacheValueAtPath(P("n"));
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["whole"].type(), Value::Type::Int);
  EXPECT_EQ((*value)["whole"], Value(2));
  EXPECT_EQ((*value)["half"].type(), Value::Type::Double);
  EXPECT_EQ((*value)["half"], Value(2.5));
  EXPECT_EQ((*value)["big"], Value(1e300));
  EXPECT_EQ((*value)["neg"], Value(-7));
  EXPECT_EQ((*value)["huge"], Value(18446744073709551615ull));

  // Written by another writer as 2.0 text: still the integer 2.
  EXPECT_EQ(FStorageLayout::deserializePrimitive("2.0"), Value(int64_t{2}));
  EXPECT_EQ(FStorageLayout::deserializePrimitive("2.0")->type(), Value::Type::Int);
  EXPECT_EQ(FStorageLayout::deserializePrimitive("\"q\\\"uote\""), Value("q\"uote"));
  EXPECT_EQ(FStorageLayout::deserializePrimitive("[1]"), std::nullopt);
  // Every leaf text reads as the JSON reader reads it (doubles holding whole numbers as integers),
  // and a text that is not a JSON leaf reads as nothing.
  for (const char* text : {"0", "-0", "7", "-12", "123456789012345678", "9223372036854775807",
                           "-9223372036854775808", "18446744073709551616", "1.5", "1e2", "true", "false",
                           "\"\"", "\"plain\"", "\"tab\\t\"", "\"\u00e9\"", "\"\xC3\xA9\""}) {
    Result<Value> reference = parseJson(text, JsonReadOptions{.allowFragments = true});
    ASSERT_TRUE(reference.ok()) << text;
    Value expected = FStorageLayout::fixDoubleParsing(reference.value());
    std::optional<Value> read = FStorageLayout::deserializePrimitive(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, expected) << text;
    EXPECT_EQ(read->type(), expected.type()) << text;
  }
  for (const char* text :
       {"", "01", "-", "+1", "tru", "\"open", "\"bad\\q\"", "\"\xff\"", "null", "{}", "1 2"}) {
    EXPECT_EQ(FStorageLayout::deserializePrimitive(text), std::nullopt) << text;
  }
  EXPECT_EQ(FStorageLayout::serializePrimitive(Value("abc")), "\"abc\"");
  EXPECT_EQ(FStorageLayout::serializePrimitive(Value(true)), "true");
}

TEST_F(FLevelDBStorageEngineTest, ALeafAboveANewNodeIsRemoved) {
  auto engine = open();
  overwrite(*engine, "", R"("root leaf")");
  overwrite(*engine, "users", R"("leaf")");
  EXPECT_EQ(engine->serverCacheDB()->dataForKey("/server_cache//users/"), R"("leaf")");
  overwrite(*engine, "users/ann", R"({"age":3})");
  auto all = dump(*engine->serverCacheDB());
  EXPECT_EQ(all, (std::map<std::string, std::string>{{"/server_cache//users/ann/age/", "3"}}));
  EXPECT_EQ(cacheAt(*engine, "users"), R"({"ann":{"age":3}})");
  EXPECT_EQ(cacheAt(*engine, ""), R"({"users":{"ann":{"age":3}}})");
  EXPECT_EQ(cacheAt(*engine, "users/ann/age"), "3");
  EXPECT_EQ(cacheAt(*engine, "users/bob"), "<none>");
}

TEST_F(FLevelDBStorageEngineTest, OverwriteWithNothingClearsThePath) {
  auto engine = open();
  overwrite(*engine, "users/ann", R"({"a":1,"b":{"c":2}})");
  overwrite(*engine, "users/annex", R"(1)");
  overwrite(*engine, "users/ann", "null");
  EXPECT_EQ(cacheAt(*engine, "users/ann"), "<none>");
  EXPECT_EQ(cacheAt(*engine, "users"), R"({"annex":1})") << "a sibling sharing the name's start survives";
}

TEST_F(FLevelDBStorageEngineTest, MergeRewritesOnlyTheChildrenItCarries) {
  auto engine = open();
  overwrite(*engine, "a", R"({"b":{"x":1,"y":2},"c":3,"d":{"z":4}})");
  ASSERT_TRUE(
      engine->writeServerCacheValues(P("a"), {{P("b"), json(R"({"x":9})")}, {P("c"), json("5")}}, true));
  EXPECT_EQ(cacheAt(*engine, "a"), R"({"b":{"x":9},"c":5,"d":{"z":4}})");
}

TEST_F(FLevelDBStorageEngineTest, PruneAndSize) {
  auto engine = open();
  overwrite(*engine, "a", R"({"keep":{"v":"12345"},"drop":{"v":"1234567"},"x":1})");
  EXPECT_EQ(engine->serverCacheEstimatedSizeInBytes(), 7u + 9u + 1u);
  auto forest = FPruneForest::empty()->prunePath(P("a"))->keepPath(P("a/keep"));
  ASSERT_TRUE(engine->pruneCache(*forest, P("")));
  EXPECT_EQ(cacheAt(*engine, "a"), R"({"keep":{"v":"12345"}})");
  EXPECT_EQ(engine->serverCacheEstimatedSizeInBytes(), 7u);

  // Forest paths are relative to the path given.
  ASSERT_TRUE(engine->pruneCache(*FPruneForest::empty()->prunePath(P("keep")), P("a")));
  EXPECT_EQ(cacheAt(*engine, "a"), "<none>");
}

TEST_F(FLevelDBStorageEngineTest, TrackedQueryKeyPrefixesDoNotCollide) {
  auto engine = open();
  ASSERT_TRUE(engine->setTrackedQueryKeys({"a", "b"}, 1));
  ASSERT_TRUE(engine->setTrackedQueryKeys({"c"}, 10));
  EXPECT_EQ(engine->trackedQueryKeysForQuery(1), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(engine->trackedQueryKeysForQuery(10), (std::set<std::string>{"c"}));
  ASSERT_TRUE(engine->removeTrackedQuery(1));
  EXPECT_TRUE(engine->trackedQueryKeysForQuery(1).empty());
  EXPECT_EQ(engine->trackedQueryKeysForQuery(10), (std::set<std::string>{"c"}));
}

TEST_F(FLevelDBStorageEngineTest, SettingTrackedKeysAddsAndRemovesOnlyTheDifference) {
  auto engine = open();
  // The counts are in a debug line.
  FUtilities::setLoggingEnabled(true);
  VODLoggerSetLevel(7);
  VODLoggerFlushForTesting();
  ASSERT_TRUE(engine->setTrackedQueryKeys({"y", "z"}, 3));
  ASSERT_TRUE(engine->setTrackedQueryKeys({"x", "y"}, 3));
  EXPECT_EQ(engine->trackedQueryKeysForQuery(3), (std::set<std::string>{"x", "y"}));
  auto lines = logLines("I-RDB076030");
  FUtilities::setLoggingEnabled(false);
  VODLoggerSetLevel(5);
  VODLoggerFlushForTesting();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("Set 2 tracked keys (1 added, 1 removed) for query 3"), std::string::npos)
      << lines[1];

  ASSERT_TRUE(engine->updateTrackedQueryKeysWithAddedKeys({"w", "x"}, {"x", "y"}, 3));
  EXPECT_EQ(engine->trackedQueryKeysForQuery(3), (std::set<std::string>{"w", "x"}))
      << "a key in both sets stays";
}

TEST_F(FLevelDBStorageEngineTest, TrackedQueryRecordsAreShapeChecked) {
  auto engine = open();
  Dictionary good{{"id", Value(5)},   {"path", Value("/a/")}, {"p", Value(Dictionary())},
                  {"lu", Value(1.0)}, {"c", Value(false)},    {"a", Value(true)}};
  ASSERT_TRUE(engine->saveTrackedQueryRecord(5, Value(good)));
  ASSERT_TRUE(engine->serverCacheDB()->setString("{broken", "/tracked_queries/6"));
  ASSERT_TRUE(engine->serverCacheDB()->setString(R"({"id":7,"path":"/a/","p":{},"lu":"x","c":1,"a":0})",
                                                 "/tracked_queries/7"));
  auto records = engine->loadTrackedQueryRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], Value(good));
  EXPECT_EQ(engine->serverCacheDB()->dataForKey("/tracked_queries/6"), std::nullopt);
  EXPECT_EQ(engine->serverCacheDB()->dataForKey("/tracked_queries/7"), std::nullopt);
  EXPECT_EQ(logLines("I-RDB076024").size(), 2u);
}

TEST_F(FLevelDBStorageEngineTest, VersionFile) {
  auto engine = open();
  fs::path base = engine->basePath();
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
  ASSERT_TRUE(first->saveUserOverwriteValue(Value(1), P("a"), 1));
  auto second = FLevelDBStorageEngine::initWithPath("session/host_ns");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().domain, "RivudizaDatabasePersistenceFailure");
  EXPECT_EQ(first->storedUserWrites().size(), 1u);
  first->close();
  auto reopened = open();
  EXPECT_EQ(reopened->storedUserWrites().size(), 1u);
}

TEST_F(FLevelDBStorageEngineTest, OperationsAfterCloseDoNothing) {
  auto engine = open();
  ASSERT_TRUE(engine->saveUserOverwriteValue(Value(1), P("a"), 1));
  overwrite(*engine, "a", "1");
  engine->close();
  EXPECT_TRUE(engine->isClosed());
  EXPECT_EQ(engine->writesDB(), nullptr);
  EXPECT_EQ(engine->serverCacheDB(), nullptr);
  EXPECT_FALSE(engine->saveUserOverwriteValue(Value(2), P("a"), 2));
  EXPECT_FALSE(engine->removeUserWrite(1));
  EXPECT_FALSE(engine->removeAllUserWrites());
  EXPECT_TRUE(engine->storedUserWrites().empty());
  EXPECT_EQ(engine->serverCacheValueAtPath(P("a")), std::nullopt);
  EXPECT_FALSE(engine->writeServerCacheValues(P("a"), {{FPath(), Value(2)}}, false));
  EXPECT_EQ(engine->serverCacheEstimatedSizeInBytes(), 0u);
  EXPECT_FALSE(engine->pruneCache(*FPruneForest::empty(), P("")));
  EXPECT_TRUE(engine->loadTrackedQueryRecords().empty());
  EXPECT_FALSE(engine->setTrackedQueryKeys({"a"}, 1));
  EXPECT_TRUE(engine->trackedQueryKeysForQuery(1).empty());
  engine->close();

  auto reopened = open();
  EXPECT_EQ(reopened->storedUserWrites().size(), 1u) << "nothing changed after close";
}

TEST_F(FLevelDBStorageEngineTest, LegacyFolderIsLoggedAndLeftAlone) {
  auto engine = open();
  FRepoInfo info("mine.example.com", true, "mine");
  engine->runLegacyMigration(info);
  EXPECT_TRUE(logLines("I-RDB076002").empty()) << "no legacy folder, nothing to say";
  fs::path legacy = FLevelDBStorageEngine::rivudizaDir() / "1" / "mine.example.com_mine" / "v1";
  fs::create_directories(legacy / "outstanding_puts");
  engine->runLegacyMigration(info);
  EXPECT_EQ(logLines("I-RDB076002").size(), 1u);
  EXPECT_EQ(logLines("I-RDB076008").size(), 1u);
  EXPECT_TRUE(fs::exists(legacy / "outstanding_puts"));
}

} // namespace
} // namespace vod
