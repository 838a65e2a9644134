/*
 * Runs the LevelDB wrapper against real database files, with a new directory for each test. The
 * fixture makes that directory before a test and removes it afterwards, and open() gives a shared
 * handle on a database inside it. The tests go from opening and its errors through single values,
 * enumeration, sizes, batches and iterators to calls made after close. Order matters in several of
 * them: a database stays locked while a handle or an iterator still holds it, so a second open
 * succeeds or fails according to what was closed or dropped before.
 */
#include "database/persistence/APLevelDB.h"

#include "platform/stores/Sandbox.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <vector>

namespace vod {
namespace ap_level_db_test {

namespace fs = std::filesystem;

class APLevelDBTest : public testing::Test {
 protected:
  void SetUp() override { root_ = Sandbox::makeTemporaryRoot(); }
  void TearDown() override { fs::remove_all(root_); }

  std::shared_ptr<APLevelDB> open(const std::string& name = "db") {
    auto result = APLevelDB::levelDBWithPath((root_ / name).string());
    // The message is built only when the check fails, so error() is not asked of a successful
    // result.
    EXPECT_TRUE(result.ok()) << result.error().description();
    // EXPECT_TRUE records a failure but carries on, so a failed open comes back as null instead of
    // reading value() from an error.
    return result.ok() ? result.value() : nullptr;
  }

  fs::path root_;
};

TEST_F(APLevelDBTest, OpeningAMissingPathCreatesTheDatabase) {
  fs::path path = root_ / "nested" / "db";
  // Just the parent is made here; the last component is left for the open call to create.
  fs::create_directories(path.parent_path());
  ASSERT_FALSE(fs::exists(path));
  auto db = APLevelDB::levelDBWithPath(path.string());
  ASSERT_TRUE(db.ok());
  // CURRENT is the file in which LevelDB names its live manifest, so finding it shows that a
  // database was set up and not merely a folder.
  EXPECT_TRUE(fs::exists(path / "CURRENT"));
  EXPECT_EQ(db.value()->path(), path.string());
}

TEST_F(APLevelDBTest, OpenFailureCarriesDomainCodeAndKind) {
  // Looks unused, but this handle holds the lock that the second open must run into.
  auto first = open();
  // A second open of the same directory finds the lock taken.
  auto second = APLevelDB::levelDBWithPath((root_ / "db").string());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().domain, "APLevelDBErrorDomain");
  EXPECT_EQ(second.error().code, 0);
  EXPECT_FALSE(second.error().localizedDescription().empty());
  // Stops the test if the entry is absent, since the next line dereferences the pointer.
  ASSERT_NE(second.error().userInfo.find(kAPLevelDBStatusKindKey), nullptr);
  EXPECT_EQ(*second.error().userInfo.find(kAPLevelDBStatusKindKey), Value("IOError"));
}

TEST_F(APLevelDBTest, SingleValues) {
  auto db = open();
  EXPECT_EQ(db->dataForKey("missing"), std::nullopt);
  // Removing an absent key counts as success, because a LevelDB delete does not report whether the
  // key existed.
  EXPECT_TRUE(db->removeKey("missing"));
  EXPECT_TRUE(db->setString("value", "k"));
  EXPECT_EQ(db->stringForKey("k"), "value");
  // The explicit length keeps the leading zero byte; taken from the literal alone, the string
  // would end there and be empty. The 0xff byte cannot occur in UTF-8.
  std::string bytes("\x00\xff\x01", 3);
  EXPECT_TRUE(db->setData(bytes, "bin"));
  EXPECT_EQ(db->dataForKey("bin"), bytes);
  EXPECT_EQ(db->stringForKey("bin"), std::nullopt) << "bytes that are not UTF-8 give no string";
  EXPECT_TRUE(db->removeKey("k"));
  EXPECT_EQ(db->dataForKey("k"), std::nullopt);
}

TEST_F(APLevelDBTest, NonAsciiKeysAreStoredAsTheirUtf8Bytes) {
  auto db = open();
  // Holds two-byte and four-byte UTF-8 sequences. The same bytes must come back from allKeys(), so
  // keys may not be escaped or normalised on the way.
  const std::string key = "usuarios/\xC3\xB1o\xC3\xB1o/\xF0\x9F\x98\x80";
  ASSERT_TRUE(db->setString("x", key));
  EXPECT_EQ(db->stringForKey(key), "x");
  EXPECT_EQ(db->allKeys(), std::vector<std::string>{key});
}

TEST_F(APLevelDBTest, PrefixEnumerationVisitsOnlyThePrefixInKeyOrder) {
  auto db = open();
  // Inserted out of order so that the sorted results below come from the database. The key "ab"
  // shares the first letter with the prefix "a/" but not the slash, and sorts after "a/2" because
  // '/' is a lower byte than 'b'.
  for (const char* key : {"b", "ab", "a/2", "a/1"}) ASSERT_TRUE(db->setString(std::string("v") + key, key));

  std::vector<std::string> seen;
  db->enumerateKeysWithPrefix("a/", [&](std::string_view key, bool*) { seen.emplace_back(key); });
  EXPECT_EQ(seen, (std::vector<std::string>{"a/1", "a/2"}));

  seen.clear();
  db->enumerateKeys([&](std::string_view key, bool*) { seen.emplace_back(key); });
  EXPECT_EQ(seen, (std::vector<std::string>{"a/1", "a/2", "ab", "b"}));
  // seen still holds the full walk from above, which ties allKeys() to the same order.
  EXPECT_EQ(db->allKeys(), seen);

  std::vector<std::pair<std::string, std::string>> pairs;
  db->enumerateKeysWithPrefixAsStrings(
      "a/", [&](std::string_view key, std::optional<std::string_view> value, bool*) {
        // A value without a string form is noted as a marker, which makes the comparison fail
        // readably instead of dereferencing an empty optional.
        pairs.emplace_back(key, value ? std::string(*value) : "<none>");
      });
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"a/1", "va/1"}, {"a/2", "va/2"}}));

  pairs.clear();
  db->enumerateKeysAndValuesAsData(
      [&](std::string_view key, std::string_view value, bool*) { pairs.emplace_back(key, value); });
  EXPECT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs.back(), (std::pair<std::string, std::string>{"b", "vb"}));
}

TEST_F(APLevelDBTest, StopFlagEndsTheEnumeration) {
  auto db = open();
  for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(db->setString("v", key));
  int calls = 0;
  // The flag is set during the first call, so "b" and "c" must not be visited.
  db->enumerateKeysAndValuesAsStrings([&](std::string_view, std::optional<std::string_view>, bool* stop) {
    ++calls;
    *stop = true;
  });
  EXPECT_EQ(calls, 1);
}

TEST_F(APLevelDBTest, ExactSizeCountsValueBytesOfTheClosedRange) {
  auto db = open();
  ASSERT_TRUE(db->setString("12345", "a/1"));
  ASSERT_TRUE(db->setString("123", "a/2"));
  ASSERT_TRUE(db->setString("1234567", "a/3"));
  ASSERT_TRUE(db->setString("1", "a/"));
  // Both ends count: 5 bytes for a/1 plus 3 for a/2 make 8, where an open end would give 5. Key
  // lengths are left out.
  EXPECT_EQ(db->exactSizeFrom("a/1", "a/2"), 8u);
  // '~' sorts after the digits and the range starts at the key "a/" itself, so the sum is 1 + 5 +
  // 3 + 7 = 16.
  EXPECT_EQ(db->exactSizeFrom("a/", "a/~"), 16u);
  EXPECT_EQ(db->exactSizeFrom("b", "c"), 0u);
  EXPECT_GE(db->approximateSizeFrom("a", "b"), 0u);
}

TEST_F(APLevelDBTest, WriteBatches) {
  auto db = open();
  auto batch = db->beginWriteBatch();
  // Operations in a batch apply in the order they were added, so this set followed by a remove
  // must leave "k" absent.
  batch->setString("v", "k");
  batch->removeKey("k");
  batch->setString("w", "other");
  EXPECT_EQ(db->dataForKey("other"), std::nullopt) << "nothing is written before commit";
  EXPECT_TRUE(batch->commit());
  EXPECT_EQ(db->dataForKey("k"), std::nullopt);
  EXPECT_EQ(db->stringForKey("other"), "w");

  auto neverCommitted = db->beginWriteBatch();
  neverCommitted->setString("v", "ghost");
  // Dropping a batch without a commit discards what it collected.
  neverCommitted.reset();
  EXPECT_EQ(db->dataForKey("ghost"), std::nullopt);

  auto cleared = db->beginWriteBatch();
  cleared->setString("v", "cleared");
  cleared->clear();
  // An emptied batch still commits successfully; it just has nothing to write.
  EXPECT_TRUE(cleared->commit());
  EXPECT_EQ(db->dataForKey("cleared"), std::nullopt);
  EXPECT_FALSE(db->commitWriteBatch(nullptr));
}

TEST_F(APLevelDBTest, Iterator) {
  auto db = open();
  EXPECT_EQ(APLevelDBIterator::iteratorWithLevelDB(db), nullptr) << "an empty database gives no iterator";
  for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(db->setString(std::string("v") + key, key));

  auto iter = APLevelDBIterator::iteratorWithLevelDB(db);
  ASSERT_NE(iter, nullptr);
  EXPECT_EQ(iter->key(), "a");
  // nextKey() moves first and then returns the key it reached, so the value calls below read "b"
  // and not "a".
  EXPECT_EQ(iter->nextKey(), "b");
  EXPECT_EQ(iter->valueAsString(), "vb");
  EXPECT_EQ(iter->valueAsData(), "vb");
  // A seek lands on the first key not less than its target: "bb" is absent, so it stops at "c".
  EXPECT_TRUE(iter->seekToKey("bb"));
  EXPECT_EQ(iter->key(), "c");
  // Stepping past the last key leaves the iterator without a position. Key and value then read as
  // nothing until a later seek finds a record again.
  EXPECT_EQ(iter->nextKey(), std::nullopt);
  EXPECT_EQ(iter->key(), std::nullopt);
  EXPECT_EQ(iter->valueAsString(), std::nullopt);
  EXPECT_FALSE(iter->seekToKey("d"));
  iter->seekToLast();
  EXPECT_EQ(iter->key(), "c");
  iter->seekToFirst();
  EXPECT_EQ(iter->key(), "a");
}

TEST_F(APLevelDBTest, IteratorOutlivesClose) {
  auto db = open();
  ASSERT_TRUE(db->setString("v", "a"));
  auto iter = APLevelDBIterator::iteratorWithLevelDB(db);
  db->close();
  EXPECT_EQ(iter->key(), "a") << "the iterator keeps reading the database it was made on";
  iter.reset();
  // Once the last iterator is gone the files are released and the database opens again.
  auto reopened = APLevelDB::levelDBWithPath((root_ / "db").string());
  ASSERT_TRUE(reopened.ok()) << reopened.error().description();
  EXPECT_EQ(reopened.value()->stringForKey("a"), "v");
}

TEST_F(APLevelDBTest, OperationsAfterCloseDoNothing) {
  auto db = open();
  ASSERT_TRUE(db->setString("v", "a"));
  // Created while the database is open, so the failing commit below is due to the close in
  // between.
  auto batch = db->beginWriteBatch();
  batch->setString("w", "b");
  db->close();
  // A second close must be harmless.
  db->close();
  EXPECT_FALSE(db->isOpen());
  EXPECT_FALSE(db->setString("v", "x"));
  EXPECT_FALSE(db->removeKey("a"));
  EXPECT_EQ(db->dataForKey("a"), std::nullopt);
  EXPECT_TRUE(db->allKeys().empty());
  // The range from "" to "~" would take in the stored key "a", so the zero comes from the closed
  // state and not from an empty range.
  EXPECT_EQ(db->exactSizeFrom("", "~"), 0u);
  EXPECT_FALSE(batch->commit());
  EXPECT_EQ(APLevelDBIterator::iteratorWithLevelDB(db), nullptr);
}

TEST_F(APLevelDBTest, SubscriptsCheckTheirArgumentTypes) {
  auto db = open();
  db->setObject(Value("text"), Value("k"));
  // The two bytes are the letters "ab", which lets data written here be read back as a string
  // below.
  db->setObject(Value(Bytes{0x61, 0x62}), Value("d"));
  EXPECT_EQ(db->objectForKeyedSubscript(Value("k")), "text");
  EXPECT_EQ(db->objectForKeyedSubscript(Value("d")), "ab");

  // Runs a call that should throw and returns the reason for comparison. A call that does not
  // throw yields a marker text, so the mismatch names the problem.
  auto reasonOf = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), "NSInvalidArgumentException");
      return e.reason();
    }
    return "<no exception>";
  };
  // Reading insists on a string key while setObject() also takes data, hence the two wordings for
  // a wrong key.
  EXPECT_EQ(reasonOf([&] { db->objectForKeyedSubscript(Value(1)); }), "key must be an NSString");
  EXPECT_EQ(reasonOf([&] { db->setObject(Value("v"), Value(1)); }), "key must be NSString or NSData");
  // The key is valid here, so the complaint can only concern the object.
  EXPECT_EQ(reasonOf([&] { db->setObject(Value(1), Value("k")); }), "object must be NSString or NSData");
}

TEST_F(APLevelDBTest, IntegrityCheckCountsRecords) {
  auto db = open();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(db->setString("v", std::to_string(i)));
  uint64_t count = 0;
  // No value means that no problem was found; the number of records comes back through the
  // pointer.
  EXPECT_EQ(db->checkIntegrity(&count), std::nullopt);
  EXPECT_EQ(count, 10u);
}

} // namespace ap_level_db_test
} // namespace vod
