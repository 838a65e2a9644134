/*
 * Runs FStorageRecords over two real LevelDB databases, one for user writes and one for the server
 * cache and the tracked queries. The tests write through the records object and read back through
 * it, and also go underneath, through writesDB, serverCacheDB and dump, to see the exact keys and
 * texts or to plant damaged ones. The cache holds one record for each leaf, with a key such as
 * /server_cache//n/whole/ and the leaf's JSON text as its value; most expectations rest on that.
 * The databases are closed before their directories are deleted.
 */
#include "database/persistence/FStorageRecords.h"

#include "database/model/FSnapshotUtilities.h"
#include "database/model/FUtilities.h"
#include "database/persistence/APLevelDB.h"
#include "database/persistence/FPruneForest.h"
#include "database/persistence/FStorageLayout.h"
#include "platform/text/Json.h"
#include "tests/database/persistence/StorageTestSupport.h"

#include <climits>
#include <cmath>
#include <filesystem>

namespace vod {
namespace f_storage_records_test {

using testing_support::dump;

// Bare leaves have to parse too, since many cache values here are a single number or string.
Value json(const char* text) {
  return parseJson(text, JsonReadOptions{.allowFragments = true}).value();
}
FPath P(const char* path) {
  return FPath(path);
}

// The records over two fresh databases in the test's sandbox.
class FStorageRecordsTest : public testing_support::SandboxTest {
 protected:
  // Each database gets its own directory under the sandbox root. Both results are checked before
  // value() is taken, and the finished object then replaces the default-made one in records_.
  void SetUp() override {
    SandboxTest::SetUp();
    auto writes = APLevelDB::levelDBWithPath((root_ / "writes").string());
    auto serverCache = APLevelDB::levelDBWithPath((root_ / "server_data").string());
    ASSERT_TRUE(writes.ok()) << writes.error().description();
    ASSERT_TRUE(serverCache.ok()) << serverCache.error().description();
    records_ = FStorageRecords(writes.value(), serverCache.value());
  }
  // The databases have to be closed while their directories still exist, so this comes before the
  // sandbox goes away.
  void TearDown() override {
    records_.close();
    SandboxTest::TearDown();
  }
  // The single entry has an empty relative path, so the value lands at path itself. The fatal
  // assertion inside returns from this helper alone; after a failure the calling test carries on.
  void overwrite(FStorageRecords& records, const char* path, const char* value) {
    ASSERT_TRUE(records.writeServerCacheValues(P(path), {{FPath(), json(value)}}, false));
  }
  std::string cacheAt(FStorageRecords& records, const char* path) {
    std::optional<Value> value = records.serverCacheValueAtPath(P(path));
    return value ? writeJson(*value, JsonWriteOptions{.sortedKeys = true}).value() : "<none>";
  }

  FStorageRecords records_;
};

// Each write carries its own id as its data, so a record that came back under the wrong id would
// show.
TEST_F(FStorageRecordsTest, WritesLoadInIdOrder) {
  for (uint64_t id : {7, 12, 100})
    ASSERT_TRUE(records_.saveUserOverwriteValue(Value(int64_t(id)), P("a"), id));
  // LevelDB orders keys by bytes, and the ids are stored as plain decimal text, so 100 comes first
  // and 7 last. The ascending order expected from storedUserWrites therefore cannot come from
  // walking the database.
  EXPECT_EQ(records_.writesDB()->allKeys(), (std::vector<std::string>{"100", "12", "7"}));
  auto writes = records_.storedUserWrites();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].writeId, 7u);
  EXPECT_EQ(writes[1].writeId, 12u);
  EXPECT_EQ(writes[2].writeId, 100u);
  EXPECT_EQ(writes[2].path, P("a"));
  EXPECT_FALSE(writes[2].isMerge);
  EXPECT_EQ(writes[2].data, Value(100));

  ASSERT_TRUE(records_.removeUserWrite(12));
  EXPECT_EQ(records_.storedUserWrites().size(), 2u);
  ASSERT_TRUE(records_.removeAllUserWrites());
  EXPECT_TRUE(records_.storedUserWrites().empty());
}

// Seven bad records are planted around two good ones. In key order "10" falls between "1" and "2",
// so the load has to carry on past a bad record to reach a good one.
TEST_F(FStorageRecordsTest, DamagedWriteRecordsAreDroppedAndLogged) {
  ASSERT_TRUE(records_.saveUserOverwriteValue(Value("ok"), P("a"), 1));
  ASSERT_TRUE(records_.saveUserMergeValue(json(R"({"b":1})"), P("a"), 2));
  // Each entry breaks one thing: text that is not JSON, an array in place of an object, a negative
  // id, a path that is a number, merge data that is a string, a record with neither o nor m, and
  // bytes that are not UTF-8.
  const std::pair<const char*, const char*> damaged[] = {
      {"3", "{not json"},
      {"4", R"([1,2])"},
      {"5", R"({"id":-5,"path":"/a/","o":1})"},
      {"6", R"({"id":6,"path":7,"o":1})"},
      {"8", R"({"id":8,"path":"/a/","m":"text"})"},
      {"9", R"({"id":9,"path":"/a/"})"},
      {"10", "\xff\xfe"},
  };
  for (const auto& [key, value] : damaged) ASSERT_TRUE(records_.writesDB()->setString(value, key));

  auto writes = records_.storedUserWrites();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].data, Value("ok"));
  EXPECT_TRUE(writes[1].isMerge);
  // Loading deletes the damaged records as it meets them, so just the keys of the two good writes
  // remain.
  EXPECT_EQ(records_.writesDB()->allKeys(), (std::vector<std::string>{"1", "2"}));
  // Each of the seven records gives one line under each of the two codes.
  EXPECT_EQ(logLines("I-RDB076013").size(), std::size(damaged));
  EXPECT_EQ(logLines("I-RDB076012").size(), std::size(damaged));
}

TEST_F(FStorageRecordsTest, NumbersReadBackAsStored) {
  overwrite(records_, "n", R"({"whole":2.0,"half":2.5,"big":1e300,"neg":-7,"huge":18446744073709551615})");
  // The whole number 2.0 is stored as the text 2, which is why it reads back with an integer type
  // below.
  EXPECT_EQ(records_.serverCacheDB()->dataForKey("/server_cache//n/whole/"), "2");
  std::optional<Value> value = records_.serverCacheValueAtPath(P("n"));
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["whole"].type(), Value::Type::Int);
  EXPECT_EQ((*value)["whole"], Value(2));
  EXPECT_EQ((*value)["half"].type(), Value::Type::Double);
  EXPECT_EQ((*value)["half"], Value(2.5));
  EXPECT_EQ((*value)["big"], Value(1e300));
  EXPECT_EQ((*value)["neg"], Value(-7));
  // 2^64-1 does not fit a signed 64-bit integer, and a double would round it up to 2^64, so it has
  // to be held as an unsigned integer.
  EXPECT_EQ((*value)["huge"], Value(18446744073709551615ull));

  // Written by another writer as 2.0 text: still the integer 2.
  EXPECT_EQ(FStorageLayout::deserializePrimitive("2.0"), Value(int64_t{2}));
  EXPECT_EQ(FStorageLayout::deserializePrimitive("2.0")->type(), Value::Type::Int);
  EXPECT_EQ(FStorageLayout::deserializePrimitive("\"q\\\"uote\""), Value("q\"uote"));
  // An array is valid JSON but not a leaf, and the leaf reader returns nothing for it.
  EXPECT_EQ(FStorageLayout::deserializePrimitive("[1]"), std::nullopt);
  // Every leaf text reads as the JSON reader reads it (doubles holding whole numbers as integers),
  // and a text that is not a JSON leaf reads as nothing.
  for (const char* text : {"0",
                           "-0",
                           "7",
                           "-12",
                           "123456789012345678",
                           "9223372036854775807",
                           "-9223372036854775808",
                           "18446744073709551616",
                           "1.5",
                           "1e2",
                           "1712345678.5",
                           "-2.5e-3",
                           "0.1",
                           "1E+2",
                           "-0.0",
                           "123456789012345678901234567890",
                           "true",
                           "false",
                           "\"\"",
                           "\"plain\"",
                           "\"tab\\t\"",
                           "\"\u00e9\"",
                           "\"\xC3\xA9\""}) {
    // The general JSON reader serves as the reference. The texts cover the edges where a special
    // reader for leaves could differ: both ends of the signed 64-bit range, 2^64 as the first
    // value past the unsigned range, negative zero, exponents, escapes and raw UTF-8.
    Result<Value> reference = parseJson(text, JsonReadOptions{.allowFragments = true});
    ASSERT_TRUE(reference.ok()) << text;
    // The reference goes through the same adjustment as stored numbers. For 1e2 the expected value
    // is therefore the integer 100 and not a double.
    Value expected = FStorageLayout::fixDoubleParsing(reference.value());
    std::optional<Value> read = FStorageLayout::deserializePrimitive(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, expected) << text;
    // The type is checked apart from the value, so that a number of the right size but the wrong
    // kind does not pass.
    EXPECT_EQ(read->type(), expected.type()) << text;
  }
  // These must all be refused, not read in part: "01" is not 0 followed by 1, and "1 2" is not 1.
  // 1e400 is beyond the range of a double. The text null is valid JSON, but a null is no leaf to
  // store.
  for (const char* text : {"", "01", "-", "+1", "tru", "\"open", "\"bad\\q\"", "\"\xff\"", "null", "{}",
                           "1 2", "1e400", "1.", ".5", "-x"}) {
    EXPECT_EQ(FStorageLayout::deserializePrimitive(text), std::nullopt) << text;
  }
  EXPECT_EQ(FStorageLayout::serializePrimitive(Value("abc")), "\"abc\"");
  EXPECT_EQ(FStorageLayout::serializePrimitive(Value(true)), "true");
}

// The same leaf is turned into text in two ways, appended to an existing buffer and returned as a
// new string, and the two must agree both on the bytes and on which values have no text.
TEST_F(FStorageRecordsTest, AppendedLeafBytesAreTheLeafsJsonText) {
  const Value leaves[] = {Value(true),
                          Value(false),
                          Value(0),
                          Value(-7),
                          Value(int64_t(INT64_MIN)),
                          Value(18446744073709551615ull),
                          Value(2.5),
                          Value(1e300),
                          Value(-0.0),
                          Value(""),
                          Value("plain ~ text"),
                          Value("q\"uote"),
                          Value("back\\slash"),
                          Value("tab\t"),
                          Value("del\x7f"),
                          Value("\xC3\xA9"),
                          Value("\x01"),
                          Value("\xff"),
                          Value(std::nan("")),
                          Value(Bytes{1, 2}),
                          Value()};
  for (const Value& leaf : leaves) {
    // The buffer starts with other content, because appending must leave what is already there
    // untouched.
    std::string out = "key/";
    bool appended = FStorageLayout::appendSerializedPrimitive(leaf, out);
    std::optional<std::string> expected = FStorageLayout::serializePrimitive(leaf);
    EXPECT_EQ(appended, expected.has_value()) << writeJson(leaf).valueOr("?");
    // When there is no text for the value, the buffer must still be exactly key/. A failed call
    // may not leave half a leaf behind.
    EXPECT_EQ(out, "key/" + expected.value_or("")) << writeJson(leaf).valueOr("?");
  }
}

// An overwrite removes old leaves and stores new ones. A leaf that is in both sets has to survive,
// whatever order the removing and storing happen in.
TEST_F(FStorageRecordsTest, RewritingWhatIsStoredKeepsEveryLeaf) {
  // The leaf at the written path itself, a node's leaves, and a node losing some of them.
  overwrite(records_, "a", R"("same")");
  overwrite(records_, "a", R"("same")");
  EXPECT_EQ(cacheAt(records_, "a"), R"("same")");
  overwrite(records_, "b", R"({"x":1,"y":{"z":"q"}})");
  overwrite(records_, "b", R"({"x":1,"y":{"z":"q"}})");
  EXPECT_EQ(cacheAt(records_, "b"), R"({"x":1,"y":{"z":"q"}})");
  // Three outcomes in one write: x is unchanged and stays, w is new, and y/z is no longer carried
  // and goes. In storage that is the removal of the record for b/y/z.
  overwrite(records_, "b", R"({"x":1,"w":2})");
  EXPECT_EQ(cacheAt(records_, "b"), R"({"w":2,"x":1})");
  // A merge of several children, one of them unchanged.
  ASSERT_TRUE(records_.writeServerCacheValues(P("b"), {{P("x"), json("1")}, {P("w"), json("3")}}, true));
  EXPECT_EQ(cacheAt(records_, "b"), R"({"w":3,"x":1})");
  // The same rewrite through nodes.
  FNodePtr node = FSnapshotUtilities::nodeFrom(json(R"({"x":1,"w":3})"));
  ASSERT_TRUE(records_.writeServerCacheNodes(P("b"), {{FPath(), node}}, false));
  EXPECT_EQ(cacheAt(records_, "b"), R"({"w":3,"x":1})");
  // A read from the root makes sure that the rewrites of b left the neighbour a alone and no stray
  // records elsewhere.
  EXPECT_EQ(cacheAt(records_, ""), R"({"a":"same","b":{"w":3,"x":1}})");
}

// A write of several hundred kilobytes of records: many records to a batch, a key longer than the
// room kept for one record, values longer than that room and some near the size of a whole batch.
TEST_F(FStorageRecordsTest, LargeWritesStoreAndRewriteEveryLeaf) {
  // Builds 3000 items whose title depends on the version and whose n does not. Going from one
  // version to the next thus changes one record of each item and leaves the other as it was.
  auto tree = [](int version) {
    Dictionary items;
    for (int i = 0; i < 3000; ++i) {
      std::string name = "item" + std::to_string(i);
      Dictionary item{{"title", Value("title " + std::to_string(i) + " v" + std::to_string(version))},
                      {"n", Value(int64_t(i))}};
      // Picks the six items 7, 507, 1007, 1507, 2007 and 2507. Their notes grow with the index,
      // from 300 + 7 * 20 = 440 bytes to 300 + 2507 * 20 = 50440 bytes.
      if (i % 500 == 7) item.set("note", Value(std::string(300 + i * 20, 'a' + static_cast<char>(i % 26))));
      items.set(name, Value(std::move(item)));
    }
    // A child name of 71680 bytes makes the key itself far longer than an ordinary record.
    items.set(std::string(70 * 1024, 'k'), Value("a leaf under a long key"));
    return Value(std::move(items));
  };
  auto text = [](const Value& value) {
    return writeJson(value, JsonWriteOptions{.sortedKeys = true}).value();
  };
  // The first round writes into an empty place, the second writes the same data again, and the
  // third changes the titles. Each is read back in full, because a record lost at the border
  // between two batches would show nowhere else.
  for (int version : {0, 0, 1}) {
    Value value = tree(version);
    ASSERT_TRUE(
        records_.writeServerCacheNodes(P("big"), {{FPath(), FSnapshotUtilities::nodeFrom(value)}}, false));
    std::optional<Value> stored = records_.serverCacheValueAtPath(P("big"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(text(*stored), text(value)) << "version " << version;
  }
  // The same through export forms, after a version that had fewer children.
  ASSERT_TRUE(records_.writeServerCacheValues(P("big"), {{FPath(), json(R"({"item1":{"n":1}})")}}, false));
  // The store now holds item1/n alone, with the value 1, which is also what this tree has there.
  // One unchanged record thus sits among thousands of new ones.
  Value value = tree(2);
  ASSERT_TRUE(records_.writeServerCacheValues(P("big"), {{FPath(), value}}, false));
  std::optional<Value> stored = records_.serverCacheValueAtPath(P("big"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(text(*stored), text(value));
}

// Leaves are placed at the root and then at users, and each is replaced by data written below it.
// Any ancestor of the written path can hold such a leaf, the root included.
TEST_F(FStorageRecordsTest, ALeafAboveANewNodeIsRemoved) {
  overwrite(records_, "", R"("root leaf")");
  overwrite(records_, "users", R"("leaf")");
  EXPECT_EQ(records_.serverCacheDB()->dataForKey("/server_cache//users/"), R"("leaf")");
  overwrite(records_, "users/ann", R"({"age":3})");
  // Compares the whole database and not just a read, which could pass over a leftover leaf record.
  // One record must remain.
  auto all = dump(*records_.serverCacheDB());
  EXPECT_EQ(all, (std::map<std::string, std::string>{{"/server_cache//users/ann/age/", "3"}}));
  EXPECT_EQ(cacheAt(records_, "users"), R"({"ann":{"age":3}})");
  EXPECT_EQ(cacheAt(records_, ""), R"({"users":{"ann":{"age":3}}})");
  EXPECT_EQ(cacheAt(records_, "users/ann/age"), "3");
  // A missing child beside an existing one reads as no value, not as an empty object.
  EXPECT_EQ(cacheAt(records_, "users/bob"), "<none>");
}

TEST_F(FStorageRecordsTest, OverwriteWithNothingClearsThePath) {
  overwrite(records_, "users/ann", R"({"a":1,"b":{"c":2}})");
  // The name annex begins with ann. The records stay apart because the key for ann ends in a
  // slash, so clearing everything under users/ann/ does not reach users/annex/.
  overwrite(records_, "users/annex", R"(1)");
  overwrite(records_, "users/ann", "null");
  EXPECT_EQ(cacheAt(records_, "users/ann"), "<none>");
  EXPECT_EQ(cacheAt(records_, "users"), R"({"annex":1})") << "a sibling sharing the name's start survives";
}

// The merge flag limits the removal to the children listed. Child b is replaced whole and loses y,
// c gets its new value, and the records below d are not touched.
TEST_F(FStorageRecordsTest, MergeRewritesOnlyTheChildrenItCarries) {
  overwrite(records_, "a", R"({"b":{"x":1,"y":2},"c":3,"d":{"z":4}})");
  ASSERT_TRUE(
      records_.writeServerCacheValues(P("a"), {{P("b"), json(R"({"x":9})")}, {P("c"), json("5")}}, true));
  EXPECT_EQ(cacheAt(records_, "a"), R"({"b":{"x":9},"c":5,"d":{"z":4}})");
}

TEST_F(FStorageRecordsTest, NodesAreStoredAsTheirExportForms) {
  // The same steps written as nodes and as export values leave the same records; an overwrite of
  // the root leaves what writing it into an empty store leaves.
  auto open = [&](const char* name) {
    // Makes a separate pair of databases under the sandbox for each name. The parent directory is
    // created first, and the two databases then go into subdirectories of it.
    std::filesystem::create_directories(root_ / name);
    auto writes = APLevelDB::levelDBWithPath((root_ / name / "writes").string());
    auto serverCache = APLevelDB::levelDBWithPath((root_ / name / "server_data").string());
    return FStorageRecords(writes.value(), serverCache.value());
  };
  FStorageRecords asValues = open("values");
  FStorageRecords fresh = open("fresh");
  auto node = [](const char* text) { return FSnapshotUtilities::nodeFrom(json(text)); };
  // One write to apply to both stores. An empty relative path means the value goes to path itself,
  // and merge is passed on unchanged.
  struct Step {
    const char* path;
    std::vector<std::pair<const char*, const char*>> writes; // relative path, JSON
    bool merge;
  };
  // The steps build on one another, so their order matters: a leaf with a priority replaces
  // children, children then replace that leaf, and the last step empties the store. Arrays, nulls,
  // priorities and quoted text are mixed in because their export forms differ from the plain
  // input.
  const std::vector<Step> steps = {
      {"", {{"", R"({"a":{"x":1,"y":"two"},"b":[1,2,{"c":true}],"d":{".priority":5,"e":2.5}})"}}, false},
      {"a", {{"", R"({".value":"leaf",".priority":"p"})"}}, false},
      {"", {{"", R"({"a":{"x":3},"z":{"q":{".sv":"timestamp"}},"d":{"e":2.5}})"}}, false},
      {"a", {{"x", "7"}, {"w", R"({"k":{".priority":1.5,"v":null,"u":"s"}})"}}, true},
      {"", {{"b", R"({"c":"\"quoted\""})"}, {"a", "null"}}, true},
      {"", {{"", R"({"only":{"one":1}})"}}, false},
      {"only/one", {{"", "2"}}, false},
      {"", {{"", "null"}}, false},
  };
  for (const Step& step : steps) {
    std::vector<std::pair<FPath, FNodePtr>> nodes;
    std::vector<std::pair<FPath, Value>> values;
    for (const auto& [relative, text] : step.writes) {
      nodes.emplace_back(P(relative), node(text));
      // The value is taken from the node and not from the parsed text, so both stores get the same
      // content after the node has dropped nulls and arranged priorities.
      values.emplace_back(P(relative), node(text)->valForExport(true));
    }
    ASSERT_TRUE(records_.writeServerCacheNodes(P(step.path), nodes, step.merge));
    ASSERT_TRUE(asValues.writeServerCacheValues(P(step.path), values, step.merge));
    // The whole databases are compared after each step, so a difference shows at the step that
    // caused it.
    EXPECT_EQ(dump(*records_.serverCacheDB()), dump(*asValues.serverCacheDB())) << step.path;
    // An overwrite of the root has to wipe out all history, so its result can be compared with a
    // store that has none. A merge at the root keeps the children it does not carry and is left
    // out.
    if (!step.merge && std::string(step.path).empty()) {
      // The database has to be closed before its directory is removed, and opened again afterwards
      // to start empty.
      fresh.close();
      std::filesystem::remove_all(root_ / "fresh");
      fresh = open("fresh");
      ASSERT_TRUE(fresh.writeServerCacheValues(FPath(), values, false));
      EXPECT_EQ(dump(*records_.serverCacheDB()), dump(*fresh.serverCacheDB()));
    }
  }
  // TearDown closes records_ alone, so the two extra stores are closed here, before the sandbox is
  // cleared.
  asValues.close();
  fresh.close();
}

TEST_F(FStorageRecordsTest, PruneAndSize) {
  overwrite(records_, "a", R"({"keep":{"v":"12345"},"drop":{"v":"1234567"},"x":1})");
  // The size is the sum of the stored leaf texts, without keys. The quotes count, so "12345" gives
  // 7 and "1234567" gives 9, and the number 1 gives 1, for 17 in all.
  EXPECT_EQ(records_.serverCacheEstimatedSizeInBytes(), 7u + 9u + 1u);
  auto forest = FPruneForest::empty()->prunePath(P("a"))->keepPath(P("a/keep"));
  ASSERT_TRUE(records_.pruneCache(*forest, P("")));
  EXPECT_EQ(cacheAt(records_, "a"), R"({"keep":{"v":"12345"}})");
  // After drop and x are pruned, the 7 bytes of the kept string remain.
  EXPECT_EQ(records_.serverCacheEstimatedSizeInBytes(), 7u);

  // Forest paths are relative to the path given.
  ASSERT_TRUE(records_.pruneCache(*FPruneForest::empty()->prunePath(P("keep")), P("a")));
  EXPECT_EQ(cacheAt(records_, "a"), "<none>");
}

// The ids 1 and 10 are chosen because the text of one begins the other. Finding the keys of query
// 1 by a prefix that did not end after the id would also pick up those of query 10, in reading and
// in removing.
TEST_F(FStorageRecordsTest, TrackedQueryKeyPrefixesDoNotCollide) {
  ASSERT_TRUE(records_.setTrackedQueryKeys({"a", "b"}, 1));
  ASSERT_TRUE(records_.setTrackedQueryKeys({"c"}, 10));
  EXPECT_EQ(records_.trackedQueryKeysForQuery(1), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(records_.trackedQueryKeysForQuery(10), (std::set<std::string>{"c"}));
  ASSERT_TRUE(records_.removeTrackedQuery(1));
  EXPECT_TRUE(records_.trackedQueryKeysForQuery(1).empty());
  EXPECT_EQ(records_.trackedQueryKeysForQuery(10), (std::set<std::string>{"c"}));
}

TEST_F(FStorageRecordsTest, SettingTrackedKeysAddsAndRemovesOnlyTheDifference) {
  // The counts are in a debug line.
  FUtilities::setLoggingEnabled(true);
  // The debug line is written at this level alone, so the level is raised and the log flushed
  // before the calls whose lines are collected.
  VODLoggerSetLevel(7);
  VODLoggerFlushForTesting();
  ASSERT_TRUE(records_.setTrackedQueryKeys({"y", "z"}, 3));
  ASSERT_TRUE(records_.setTrackedQueryKeys({"x", "y"}, 3));
  EXPECT_EQ(records_.trackedQueryKeysForQuery(3), (std::set<std::string>{"x", "y"}));
  auto lines = logLines("I-RDB076030");
  // Logging is put back before the fatal assertion below. If that assertion came first and failed,
  // it would leave the test with debug logging still on for the tests after it.
  FUtilities::setLoggingEnabled(false);
  VODLoggerSetLevel(5);
  VODLoggerFlushForTesting();
  ASSERT_EQ(lines.size(), 2u);
  // Going from {y, z} to {x, y} stores one key, x, and deletes one, z. The key y is in both sets
  // and is not written again, though the line still gives the size of the new set as 2.
  EXPECT_NE(lines[1].find("Set 2 tracked keys (1 added, 1 removed) for query 3"), std::string::npos)
      << lines[1];

  ASSERT_TRUE(records_.updateTrackedQueryKeysWithAddedKeys({"w", "x"}, {"x", "y"}, 3));
  EXPECT_EQ(records_.trackedQueryKeysForQuery(3), (std::set<std::string>{"w", "x"}))
      << "a key in both sets stays";
}

// Loads one good record next to two planted ones, the first not JSON and the second JSON with
// wrong types.
TEST_F(FStorageRecordsTest, TrackedQueryRecordsAreShapeChecked) {
  Dictionary good{{"id", Value(5)},   {"path", Value("/a/")}, {"p", Value(Dictionary())},
                  {"lu", Value(1.0)}, {"c", Value(false)},    {"a", Value(true)}};
  ASSERT_TRUE(records_.saveTrackedQueryRecord(5, Value(good)));
  ASSERT_TRUE(records_.serverCacheDB()->setString("{broken", "/tracked_queries/6"));
  // All the expected fields are present, but lu is a string where a number belongs, and c and a
  // are numbers where the good record has booleans.
  ASSERT_TRUE(records_.serverCacheDB()->setString(R"({"id":7,"path":"/a/","p":{},"lu":"x","c":1,"a":0})",
                                                  "/tracked_queries/7"));
  auto records = records_.loadTrackedQueryRecords();
  ASSERT_EQ(records.size(), 1u);
  // The good record has to come back equal to what was saved, which shows that the check leaves
  // the content as it is.
  EXPECT_EQ(records[0], Value(good));
  // Loading removes both bad records from the database and writes one log line for each, as it
  // does for damaged user writes.
  EXPECT_EQ(records_.serverCacheDB()->dataForKey("/tracked_queries/6"), std::nullopt);
  EXPECT_EQ(records_.serverCacheDB()->dataForKey("/tracked_queries/7"), std::nullopt);
  EXPECT_EQ(logLines("I-RDB076024").size(), 2u);
}

} // namespace f_storage_records_test
} // namespace vod
