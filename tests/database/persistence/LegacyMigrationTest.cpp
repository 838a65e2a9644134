/*
 * Checks how writes left in the older on-disk layout are moved into the new LevelDB store, along
 * with purging that store and marking its folder as not to be backed up. The fixture builds an old
 * folder from recorded archive files, then opens the new store and runs the migration for the
 * matching repo. The tests look at the new database, the log and whether the old folder still
 * exists. The old database must be closed before migrating, since LevelDB allows it to be open
 * just once at a time.
 */
#include "database/model/FRepoInfo.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/persistence/APLevelDB.h"
#include "database/persistence/FLevelDBStorageEngine.h"
#include "platform/stores/Files.h"
#include "platform/text/Json.h"
#include "tests/database/persistence/StorageTestSupport.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/xattr.h>

namespace vod {
namespace legacy_migration_test {

namespace fs = std::filesystem;
using testing_support::dump;

// Opened as binary and read through stream buffer iterators, so each byte arrives unchanged,
// whitespace included. A missing file fails the test but still returns an empty string, because
// ASSERT cannot be used in a function that returns a value.
std::string legacyRecord(const std::string& name) {
  std::ifstream in(std::string(VOD_PERSISTENCE_FIXTURES_DIR) + "/legacy/" + name + ".archive",
                   std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class LegacyMigrationTest : public testing_support::SandboxTest {
 protected:
  // The legacy folder of the repo "h.db.localhost" / "ns".
  fs::path legacyFolder() const {
    // The folder name joins host and namespace with an underscore, so it has to match the
    // FRepoInfo passed in migrate(), or the migration would find nothing.
    return FLevelDBStorageEngine::rivudizaDir() / "1" / "h.db.localhost_ns" / "v1";
  }

  // Writes the legacy records `names` (fixture files, each under its own name as write id).
  void writeLegacy(const std::vector<std::string>& names) {
    fs::create_directories(legacyFolder());
    auto db = APLevelDB::levelDBWithPath((legacyFolder() / "outstanding_puts").string());
    // ASSERT leaves just this helper, not the test that called it.
    ASSERT_TRUE(db.ok()) << db.error().description();
    for (const std::string& name : names) ASSERT_TRUE(db.value()->setData(legacyRecord(name), name));
    db.value()->close();
  }

  // Returns null if the store does not open, so callers assert on the result before using it. The
  // error text is evaluated only when the expectation fails.
  std::shared_ptr<FLevelDBStorageEngine> migrate() {
    auto engine = FLevelDBStorageEngine::initWithPath("default/h.db.localhost_ns");
    EXPECT_TRUE(engine.ok()) << engine.error().description();
    if (!engine.ok()) return nullptr;
    engine.value()->runLegacyMigration(FRepoInfo("h.db.localhost", true, "ns"));
    return engine.value();
  }
};

TEST_F(LegacyMigrationTest, PutsAPriorityAndAnUpdateMigrateInOrderAndTheOldFolderGoes) {
  writeLegacy({"1", "2", "3", "4"});
  auto engine = migrate();
  ASSERT_TRUE(engine);
  // Checks the stored text itself, not just what the engine reads back. Overwrites keep their
  // value under `o`, the priority put being an overwrite at a path ending in .priority, while the
  // update keeps its children under `m`, with bob/name still a path.
  EXPECT_EQ(dump(*engine->writesDB()),
            (std::map<std::string, std::string>{
                {"1", R"({"id":1,"path":"/users/ann/","o":{"age":30,"name":"Ann"}})"},
                {"2", R"({"id":2,"path":"/counter/","o":{".value":5,".priority":"p1"}})"},
                {"3", R"({"id":3,"path":"/users/ann/.priority/","o":10})"},
                {"4", R"({"id":4,"path":"/users/","m":{"bob/name":"Bob","carl":"Carl"}})"},
            }));
  std::vector<FWriteRecord> writes = engine->userWrites();
  ASSERT_EQ(writes.size(), 4u);
  for (size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(writes[i].writeId(), static_cast<int64_t>(i + 1));
  EXPECT_FALSE(fs::exists(legacyFolder()));
  EXPECT_EQ(logLines("I-RDB076004").size(), 1u);
  EXPECT_NE(logLines("I-RDB076004")[0].find("Migrated 4 writes"), std::string::npos);
  EXPECT_EQ(logLines("I-RDB076007").size(), 1u);
}

TEST_F(LegacyMigrationTest, DamagedEntriesAreSkippedAndTheRestMigrate) {
  // Records 5 and 6 cannot be read. They sit between good ones, so the test shows that a bad entry
  // does not stop those after it.
  writeLegacy({"1", "5", "6", "4"});
  auto engine = migrate();
  ASSERT_TRUE(engine);
  std::vector<FWriteRecord> writes = engine->userWrites();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].writeId(), 1);
  EXPECT_EQ(writes[1].writeId(), 4);
  EXPECT_EQ(logLines("I-RDB076003").size(), 2u) << "the mystery class and the bytes that are no archive";
  EXPECT_NE(logLines("I-RDB076004")[0].find("Migrated 2 writes"), std::string::npos);
  // Skipped entries do not hold the folder back: it goes once the readable writes have moved, so
  // the damaged ones are gone for good.
  EXPECT_FALSE(fs::exists(legacyFolder()));
}

TEST_F(LegacyMigrationTest, TheOldWritesStayWhenTheNewStoreCannotTakeThem) {
  writeLegacy({"1", "2"});
  auto engine = FLevelDBStorageEngine::initWithPath("default/h.db.localhost_ns");
  ASSERT_TRUE(engine.ok());
  engine.value()->close(); // the new store refuses every write
  engine.value()->runLegacyMigration(FRepoInfo("h.db.localhost", true, "ns"));
  // The old folder may go only after the new store has accepted the writes. Deleting it earlier
  // would lose them both here and there.
  EXPECT_TRUE(fs::exists(legacyFolder() / "outstanding_puts"));
  EXPECT_EQ(logLines("I-RDB076006").size(), 1u);
  EXPECT_TRUE(logLines("I-RDB076005").empty()) << "nothing is deleted";

  // The next start migrates them.
  auto again = migrate();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->userWrites().size(), 2u);
  EXPECT_FALSE(fs::exists(legacyFolder()));
}

TEST_F(LegacyMigrationTest, PurgeEverythingLeavesAnEmptyStoreThatReopens) {
  auto engine = migrate();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->saveUserOverwrite(FSnapshotUtilities::nodeFrom(Value("x")), FPath("/a"), 1));
  // Fills the server cache as well as the user writes, so the purge is checked for both kinds of
  // data.
  ASSERT_TRUE(engine->updateServerCache(FSnapshotUtilities::nodeFrom(Value("y")), FPath("/b"), false));
  EXPECT_FALSE(engine->purgeEverything());
  EXPECT_FALSE(engine->isClosed());
  EXPECT_TRUE(engine->userWrites().empty());
  EXPECT_TRUE(engine->serverCacheAtPath(FPath("/b"))->isEmpty());
  EXPECT_EQ(logLines("I-RDB076009").size(), 2u);
  // Still usable, and empty after a reopen too.
  ASSERT_TRUE(engine->saveUserOverwrite(FSnapshotUtilities::nodeFrom(Value("z")), FPath("/c"), 2));
  engine->close();
  auto reopened = FLevelDBStorageEngine::initWithPath("default/h.db.localhost_ns");
  ASSERT_TRUE(reopened.ok());
  ASSERT_EQ(reopened.value()->userWrites().size(), 1u);
  // Just the write made after the purge comes back, with id 2. Finding id 1 here would mean the
  // purge had emptied memory but not the disk.
  EXPECT_EQ(reopened.value()->userWrites()[0].writeId(), 2);
}

TEST_F(LegacyMigrationTest, TheFolderIsMarkedNotToBeBackedUp) {
  auto engine = migrate();
  ASSERT_TRUE(engine);
  char value[16] = {};
  ssize_t length = ::getxattr(engine->basePath().c_str(), "user.xdg.robots.backup", value, sizeof value);
  // Saved at once, because the log check that follows may make calls that change errno.
  const int readError = length < 0 ? errno : 0;
  EXPECT_TRUE(logLines("I-RDB076035").empty());
  if (length < 0) {
    // A file system without user attributes: nothing there can carry the mark, and that is no
    // failure.
    EXPECT_EQ(readError, ENOTSUP) << std::strerror(readError);
    return;
  }
  // The attribute comes back without a closing null byte, so the string is built from the returned
  // length.
  EXPECT_EQ(std::string(value, static_cast<size_t>(length)), "false");
  EXPECT_TRUE(isExcludedFromBackup(engine->basePath()));
}

// An absent old folder is the normal case for a new installation, so the migration must stay
// silent and leave the new store open and empty.
TEST_F(LegacyMigrationTest, NoLegacyFolderDoesNothing) {
  auto engine = migrate();
  ASSERT_TRUE(engine);
  EXPECT_TRUE(logLines("I-RDB076002").empty());
  EXPECT_TRUE(engine->userWrites().empty());
}

} // namespace legacy_migration_test
} // namespace vod
