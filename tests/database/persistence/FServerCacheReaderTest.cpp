#include "database/persistence/FServerCacheReader.h"

#include "database/model/FChildrenNode.h"
#include "database/model/FLeafNode.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/persistence/APLevelDB.h"
#include "database/persistence/FStorageLayout.h"
#include "database/persistence/FStorageRecords.h"
#include "platform/text/Error.h"
#include "platform/text/Json.h"
#include "tests/database/persistence/StorageTestSupport.h"

#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vod {
namespace f_server_cache_reader_test {

using testing_support::dump;

// What reading a node gives: its export form as sorted JSON text, or the exception's name and reason.
std::string outcome(const std::function<FNodePtr()>& read) {
  try {
    FNodePtr node = read();
    return writeJson(node->valForExport(true), JsonWriteOptions{.sortedKeys = true}).value();
  } catch (const Exception& e) {
    return "throws " + e.name() + ": " + e.reason();
  }
}

class FServerCacheReaderTest : public testing_support::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    records_ = open("store");
  }
  void TearDown() override {
    records_.close();
    SandboxTest::TearDown();
  }
  FStorageRecords open(const char* name) {
    std::filesystem::create_directories(root_ / name);
    auto writes = APLevelDB::levelDBWithPath((root_ / name / "writes").string());
    auto serverCache = APLevelDB::levelDBWithPath((root_ / name / "server_data").string());
    EXPECT_TRUE(writes.ok() && serverCache.ok());
    return FStorageRecords(writes.value(), serverCache.value());
  }

  // The node read straight from the records (nullopt when they need the export form's way).
  std::optional<FNodePtr> quickNode(FStorageRecords& records, const FPath& path) {
    std::string key = FStorageLayout::serverCacheKey(path);
    auto iter = APLevelDBIterator::iteratorWithLevelDB(records.serverCacheDB());
    if (!iter || !iter->seekToKey(key) || !iter->keyView().starts_with(key)) return std::nullopt;
    return FServerCacheReader::nodeFromRecords(*iter, key);
  }
  // The node the export form converts to, the way the engine always read it.
  static FNodePtr exportFormNode(FStorageRecords& records, const FPath& path) {
    std::optional<Value> value = records.serverCacheValueAtPath(path);
    return value ? FSnapshotUtilities::nodeFrom(*value) : FEmptyNode::emptyNode();
  }

  FStorageRecords records_;
};

// Hand-made record sets, the engine's own and damaged ones: the node read from the records is the
// node of the export form, or the same exception, and damage is logged once, as before.
TEST_F(FServerCacheReaderTest, RecordsReadAsTheirExportFormConverts) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> records; // key below "/server_cache//n/", bytes
    bool quick;                                               // read without the export form
  };
  const std::vector<Case> cases = {
      {"leaf at the path", {{"", "\"text\""}}, true},
      {"leaf at the path and stray records below", {{"", "1"}, {"a/", "2"}}, true},
      {"nested", {{"a/x/", "1"}, {"a/y/", "\"two\""}, {"b/", "true"}, {"c/", "2.5"}}, true},
      {"integer keys out of byte order", {{"1/", "1"}, {"10/", "10"}, {"2/", "2"}, {"b/", "0"}}, true},
      {"priorities",
       {{".priority/", "\"p\""}, {"a/.priority/", "3"}, {"a/.value/", "\"v\""}, {"b/", "1"}},
       true},
      {"escapes, non-ASCII, long integers",
       {{"a/", R"("q\"uote\n")"},
        {"b/", "\"\xC3\xB1"
               "and\xC3\xBA\""},
        {"c/", "18446744073709551615"}},
       true},
      {"a priority alone is no data", {{"a/.priority/", "1"}, {"b/", "1"}}, true},
      {"children before .value", {{"-a/", "1"}, {".value/", "2"}}, false},
      {"a leaf and a node of one name", {{"a/", "1"}, {"a/b/", "2"}}, false},
      {"a key without its slash", {{"a", "1"}, {"b/", "2"}}, false},
      {"an unreadable leaf", {{"a/", "{bad"}, {"b/", "2"}}, false},
      {"a key that is no child key", {{"a.b/", "1"}}, false},
      {"a boolean priority", {{".priority/", "true"}, {"a/", "1"}}, false},
      {"a placeholder", {{"a/.sv/", "\"timestamp\""}}, false},
      {"a priority that is a node", {{".priority/x/", "1"}, {"a/", "1"}}, false},
      {"a .value that is a node", {{".value/x/", "1"}}, false},
      {"a null leaf", {{"a/", "null"}, {"b/", "1"}}, false},
  };
  const FPath path("n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(records_.writeServerCacheValues(FPath(), {{FPath(), Value()}}, false));
    for (const auto& [key, bytes] : c.records) {
      ASSERT_TRUE(records_.serverCacheDB()->setData(bytes, std::string("/server_cache//n/") + key));
    }
    const size_t loggedBefore = logLines("I-RDB0760").size();
    std::string expected = outcome([&] { return exportFormNode(records_, path); });
    const size_t loggedByExportForm = logLines("I-RDB0760").size() - loggedBefore;
    std::string read = outcome([&] { return records_.serverCacheNodeAtPath(path); });
    EXPECT_EQ(read, expected);
    EXPECT_EQ(logLines("I-RDB0760").size() - loggedBefore, 2 * loggedByExportForm);
    EXPECT_EQ(quickNode(records_, path).has_value(), c.quick);
  }
}

TEST_F(FServerCacheReaderTest, DeepNestingTakesTheExportFormsWay) {
  // Deep enough for nodeFrom to refuse it: the same refusal; shallower: the same node.
  for (int depth : {950, 1005}) {
    std::string key = "/server_cache//n/";
    for (int i = 0; i < depth; ++i) key += "k/";
    ASSERT_TRUE(records_.writeServerCacheValues(FPath(), {{FPath(), Value()}}, false));
    ASSERT_TRUE(records_.serverCacheDB()->setData("1", key));
    EXPECT_EQ(outcome([&] { return records_.serverCacheNodeAtPath(FPath("n")); }),
              outcome([&] { return exportFormNode(records_, FPath("n")); }))
        << depth;
  }
}

// Random trees written as the engine writes them (as nodes built from JSON, and as export values):
// the records of both are the same, and every path reads straight from them as the export form
// converts.
TEST_F(FServerCacheReaderTest, RandomTreesReadAsTheirExportForms) {
  std::mt19937 random(20261213);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const char* keys[] = {"a", "b", "1", "2", "10", "-Nx", "ñ", "task 7", "Z", "007"};
  const char* leaves[] = {"1",
                          "-3",
                          "2.5",
                          "1e300",
                          "true",
                          "false",
                          "\"s\"",
                          "\"q\\\"u\"",
                          "\"ü\"",
                          "\"a long string that does not fit in place, not at all\"",
                          "9007199254740993"};
  std::function<std::string(int)> tree = [&](int depth) -> std::string {
    int kind = pick(depth > 3 ? 2 : 5);
    if (kind == 0) return leaves[pick(std::size(leaves))];
    if (kind == 1)
      return std::string(R"({".value":)") + leaves[pick(6)] + R"(,".priority":)" + (pick(2) ? "\"p\"" : "4") +
             "}";
    std::string text = "{";
    int children = 1 + pick(4);
    for (int i = 0; i < children; ++i)
      text += "\"" + std::string(keys[pick(std::size(keys))]) + "\":" + tree(depth + 1) + ",";
    if (pick(3) == 0) text += R"(".priority":"pr",)";
    text.back() = '}';
    return text;
  };
  FStorageRecords asValues = open("values");
  for (int round = 0; round < 60; ++round) {
    std::string text = tree(0);
    std::string where = pick(3) ? "" : std::string(keys[pick(std::size(keys))]);
    FNodePtr node = FSnapshotUtilities::nodeFromJson(text);
    ASSERT_TRUE(records_.writeServerCacheNodes(FPath(where), {{FPath(), node}}, false)) << text;
    ASSERT_TRUE(asValues.writeServerCacheValues(FPath(where), {{FPath(), node->valForExport(true)}}, false));
    ASSERT_EQ(dump(*records_.serverCacheDB()), dump(*asValues.serverCacheDB())) << text;
    for (const std::string& at : {std::string(), where, where + "/" + keys[pick(std::size(keys))]}) {
      FPath path(at);
      std::string expected = outcome([&] { return exportFormNode(records_, path); });
      EXPECT_EQ(outcome([&] { return records_.serverCacheNodeAtPath(path); }), expected)
          << text << " at " << at;
      if (std::optional<FNodePtr> quick = quickNode(records_, path)) {
        EXPECT_EQ(outcome([&] { return *quick; }), expected) << text << " at " << at;
      } else {
        EXPECT_EQ(expected, "null") << "the engine's own records need the export form: " << text << " at "
                                    << at;
      }
    }
  }
  asValues.close();
}

// Large nodes read from disk take the form the same JSON reads into: each large child list paged,
// the same children in the same order, the same hash. Integer keys are stored out of key order
// ("10" before "2") and keys sort around ".priority".
TEST_F(FServerCacheReaderTest, LargeNodesReadPagedAsFromJson) {
  std::string text = R"({".priority":"p","list":{)";
  for (int i = 0; i < 700; ++i) {
    text += "\"" + std::to_string(i * 3) + "\":{\"n\":" + std::to_string(i) + ",\"s\":\"v" +
            std::to_string(i) + "\"},";
    text += "\"-Nk" + std::to_string(100000 + i) + "\":" + std::to_string(i) + ",";
  }
  text.back() = '}';
  text += R"(,"a":1,"-b":"x","~z":true})";
  const FNodePtr fromJson = FSnapshotUtilities::nodeFromJson(text);
  ASSERT_TRUE(records_.writeServerCacheNodes(FPath("n"), {{FPath(), fromJson}}, false));
  std::optional<FNodePtr> read = quickNode(records_, FPath("n"));
  ASSERT_TRUE(read.has_value());
  const FNodePtr& node = *read;
  EXPECT_TRUE(node->isEqual(*fromJson));
  EXPECT_EQ(node->dataHash(), fromJson->dataHash());
  EXPECT_EQ(node->getPriority()->val(), Value("p"));
  const auto* list = node->getImmediateChild("list")->asChildrenNode();
  const auto* listFromJson = fromJson->getImmediateChild("list")->asChildrenNode();
  ASSERT_TRUE(list && listFromJson);
  EXPECT_EQ(list->children().form(), FChildrenNode::Children::Form::Paged);
  EXPECT_EQ(listFromJson->children().form(), FChildrenNode::Children::Form::Paged);
  std::vector<std::string> keys, keysFromJson;
  list->enumerateChildrenReverse(
      false, [&](const FChildKey& key, const FNodePtr&, bool*) { keys.push_back(key.str()); });
  listFromJson->enumerateChildrenReverse(
      false, [&](const FChildKey& key, const FNodePtr&, bool*) { keysFromJson.push_back(key.str()); });
  ASSERT_EQ(keys.size(), 1400u);
  EXPECT_EQ(keys, keysFromJson);
  EXPECT_EQ(keys.front(), "0");
  EXPECT_EQ(keys[699], "2097");
  // Each page's keys are found again, and an update keeps the two equal.
  for (const std::string& key : {std::string("0"), std::string("1500"), std::string("-Nk100699")}) {
    EXPECT_TRUE(list->hasChild(key)) << key;
    FNodePtr leaf = FLeafNode::make(Value(key));
    EXPECT_TRUE(
        list->updateImmediateChild(key, leaf)->isEqual(*listFromJson->updateImmediateChild(key, leaf)));
  }
  EXPECT_EQ(outcome([&] { return records_.serverCacheNodeAtPath(FPath("n")); }),
            outcome([&] { return fromJson; }));
}

} // namespace f_server_cache_reader_test
} // namespace vod
