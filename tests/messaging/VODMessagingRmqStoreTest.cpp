// The reliable message queue's store and manager over real SQLite files in a fresh sandbox.
#include "messaging/VODMessagingDirectory.h"
#include "messaging/VODMessagingQueueSetup.h"
#include "messaging/VODMessagingRmq2PersistentStore.h"
#include "messaging/VODMessagingRmqManager.h"
#include "messaging/socket/VODMessagingDtalk.h"
#include "platform/stores/Sandbox.h"
#include "tests/instance_id/IIDTestSupport.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <signal.h>
#include <sqlite3.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vod {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLogs;

fs::path applicationSupportFile() {
  return VODMessagingPathForApplicationSupportSubDirectory(kVODMessagingApplicationSupportSubDirectory) /
         "rmq2.sqlite";
}
fs::path documentsFile() {
  return Sandbox::documents() / "rmq2.sqlite";
}

// Runs `sql` on the file with raw SQLite and answers the first column of every row as text.
std::vector<std::string> rawQuery(const fs::path& file, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << file;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
  } else {
    ADD_FAILURE() << sqlite3_errmsg(db);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

std::vector<std::string> tablesOf(const fs::path& file) {
  return rawQuery(file, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
}

const std::vector<std::string> kFourTables{"incomingSyncMessages", "lastrmqid", "outgoingRmqMessages",
                                           "s2dRmqIds_1"};

bool someLineHas(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

std::vector<std::string> idRange(int64_t first, int64_t last) {
  std::vector<std::string> ids;
  for (int64_t id = first; id <= last; ++id) ids.push_back(std::to_string(id));
  return ids;
}

// A store whose statements are traced, and whose n-th prepare (from 1) can be made to fail.
class TracingStore : public VODMessagingRmq2PersistentStore {
 public:
  using VODMessagingRmq2PersistentStore::VODMessagingRmq2PersistentStore;
  std::vector<std::string> statements;
  size_t failPrepareNumber = 0;

 protected:
  int prepareStatement(std::string_view sql, sqlite3_stmt** statement) override {
    statements.emplace_back(sql);
    if (statements.size() == failPrepareNumber) return SQLITE_ERROR;
    return VODMessagingRmq2PersistentStore::prepareStatement(sql, statement);
  }
};

// While it lives, SQLite's default file system is one that counts the syncs of the files it opens
// (the database and its log), around the real one.
class CountingSyncs {
 public:
  CountingSyncs() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "counting-syncs";
    vfs_.pAppData = this;
    vfs_.xOpen = &CountingSyncs::open;
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
  }
  ~CountingSyncs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  CountingSyncs(const CountingSyncs&) = delete;
  CountingSyncs& operator=(const CountingSyncs&) = delete;

  int syncs() const { return syncs_; }

 private:
  // The real file's own methods, with its sync counted (one copy per set of methods the default file
  // system uses).
  struct Methods {
    const sqlite3_io_methods* real;
    sqlite3_io_methods counting;
  };
  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    auto* self = static_cast<CountingSyncs*>(vfs->pAppData);
    int rc = self->real_->xOpen(self->real_, name, file, flags, outFlags);
    if (rc != SQLITE_OK || !file->pMethods) return rc;
    auto known = std::find_if(methods_.begin(), methods_.end(),
                              [&](const std::unique_ptr<Methods>& m) { return m->real == file->pMethods; });
    if (known == methods_.end()) {
      auto methods = std::make_unique<Methods>(Methods{file->pMethods, *file->pMethods});
      methods->counting.xSync = &CountingSyncs::sync;
      known = methods_.insert(methods_.end(), std::move(methods));
    }
    file->pMethods = &(*known)->counting;
    return rc;
  }
  static int sync(sqlite3_file* file, int flags) {
    ++syncs_;
    for (const auto& methods : methods_) {
      if (&methods->counting == file->pMethods) return methods->real->xSync(file, flags);
    }
    return SQLITE_IOERR;
  }

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  static inline int syncs_ = 0;
  static inline std::vector<std::unique_ptr<Methods>> methods_;
};

class VODMessagingRmqStoreTest : public testing::SandboxTest {};

TEST_F(VODMessagingRmqStoreTest, FreshInstallLivesInApplicationSupportAndHandsOutTwoFirst) {
  VODMessagingSetupApplicationSupportSubDirectory();
  auto manager = VODMessagingSetupRmqManager(nullptr);
  EXPECT_EQ(manager->rmq2Store().currentDirectory(), kVODMessagingRmqDirectoryApplicationSupport);
  EXPECT_EQ(manager->nextRmqId(), 2);
  EXPECT_EQ(manager->nextRmqId(), 3);
  EXPECT_EQ(tablesOf(applicationSupportFile()), kFourTables);
  EXPECT_FALSE(fs::exists(documentsFile()));
}

TEST_F(VODMessagingRmqStoreTest, WithoutTheSubdirectoryTheDatabaseLivesInDocuments) {
  auto manager = VODMessagingSetupRmqManager(nullptr);
  EXPECT_EQ(manager->rmq2Store().currentDirectory(), kVODMessagingRmqDirectoryDocuments);
  EXPECT_EQ(tablesOf(documentsFile()), kFourTables);
  EXPECT_FALSE(fs::exists(applicationSupportFile()));
}

TEST_F(VODMessagingRmqStoreTest, DocumentsCopyMovesToApplicationSupport) {
  {
    VODMessagingRmqManager documents("rmq2");
    ASSERT_TRUE(documents.saveS2dMessageWithRmqId("kept"));
  }
  VODMessagingSetupApplicationSupportSubDirectory();
  VODMessagingRmqManager moved("rmq2");
  EXPECT_EQ(moved.rmq2Store().currentDirectory(), kVODMessagingRmqDirectoryApplicationSupport);
  EXPECT_FALSE(fs::exists(documentsFile()));
  EXPECT_EQ(moved.unackedS2dRmqIds(), std::vector<std::string>{"kept"});
}

TEST_F(VODMessagingRmqStoreTest, DocumentsCopyIsDeletedWhenBothExist) {
  VODMessagingSetupApplicationSupportSubDirectory();
  {
    VODMessagingRmqManager current("rmq2");
    ASSERT_TRUE(current.saveS2dMessageWithRmqId("current"));
  }
  {
    std::ofstream old(documentsFile(), std::ios::binary);
    old << "an older copy";
  }
  VODMessagingRmqManager manager("rmq2");
  EXPECT_FALSE(fs::exists(documentsFile()));
  EXPECT_EQ(manager.unackedS2dRmqIds(), std::vector<std::string>{"current"});
}

// Ids handed out in one launch, some acknowledged, then the first id of the next launch.
TEST_F(VODMessagingRmqStoreTest, AcknowledgedIdsAreNeverHandedOutAgain) {
  struct Case {
    int64_t lastSaved;
    int64_t firstAcked, lastAcked;
    int64_t floorAfter;
    int64_t firstOfNextLaunch;
  };
  const Case cases[] = {
      {5, 2, 5, 6, 8},   // nothing left queued: the floor carries the ids over
      {9, 4, 9, 10, 12}, // 2 and 3 still queued: the floor still wins over them
      {9, 2, 4, 0, 11},  // the highest queued id is above every acknowledged one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lastAcked);
    VODMessagingRmqManager::removeDatabaseWithName("rmq2");
    {
      auto manager = VODMessagingSetupRmqManager(nullptr);
      for (int64_t id = 2; id <= c.lastSaved; ++id) {
        DtalkDataMessageStanza stanza;
        stanza.set_from("f");
        stanza.set_category("c");
        Error error;
        ASSERT_TRUE(manager->saveRmqMessage(stanza, &error)) << error.description();
        ASSERT_EQ(stanza.persistent_id(), std::to_string(id));
      }
      EXPECT_EQ(manager->removeRmqMessagesWithRmqIds(idRange(c.firstAcked, c.lastAcked)),
                c.lastAcked - c.firstAcked + 1);
      EXPECT_EQ(manager->querylastRmqId(), c.floorAfter);
    }
    auto relaunched = VODMessagingSetupRmqManager(nullptr);
    EXPECT_EQ(relaunched->nextRmqId(), c.firstOfNextLaunch);
  }
}

// The server's acknowledgement names ids the client never issued (far above every id handed out, up
// to the last of the 64-bit range, or not ids at all): they move no floor, and the next launch goes
// on from the ids it did issue. Ids 2 to 4 are handed out and saved first.
TEST_F(VODMessagingRmqStoreTest, IdsNeverIssuedDoNotMoveTheFloor) {
  struct Case {
    std::vector<std::string> acked;
    int64_t deleted;
    int64_t floorAfter;
    int64_t firstOfNextLaunch;
  };
  const Case cases[] = {
      {{"9223372036854775806"}, 0, 0, 6},
      {{"9223372036854775805"}, 0, 0, 6},
      {{"9223372036854775807"}, 0, 0, 6},
      {{"5"}, 0, 0, 6}, // the next id, not yet handed out
      {{"0"}, 0, 0, 6},
      {{"-7"}, 0, 0, 6},
      {{"99999999999999999999"}, 0, 0, 6},
      {{"4", "9223372036854775806"}, 1, 5, 7}, // the issued one counts
      {{"9223372036854775806", "3", "4", "2"}, 3, 5, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acked.front() + " of " + std::to_string(c.acked.size()));
    VODMessagingRmqManager::removeDatabaseWithName("rmq2");
    {
      auto manager = VODMessagingSetupRmqManager(nullptr);
      for (int64_t id = 2; id <= 4; ++id) {
        DtalkDataMessageStanza stanza;
        stanza.set_from("f");
        stanza.set_category("c");
        ASSERT_TRUE(manager->saveRmqMessage(stanza, nullptr));
        ASSERT_EQ(stanza.persistent_id(), std::to_string(id));
      }
      EXPECT_EQ(manager->removeRmqMessagesWithRmqIds(c.acked), c.deleted);
      EXPECT_EQ(manager->querylastRmqId(), c.floorAfter);
      EXPECT_EQ(manager->nextRmqId(), 5);
    }
    auto relaunched = VODMessagingSetupRmqManager(nullptr);
    EXPECT_EQ(relaunched->nextRmqId(), c.firstOfNextLaunch);
  }
}

// An id the caller gave its message is issued too: acknowledged, it raises the floor.
TEST_F(VODMessagingRmqStoreTest, AnIdTheCallerGaveIsIssued) {
  {
    auto manager = VODMessagingSetupRmqManager(nullptr);
    DtalkIqStanza iq;
    iq.set_type(mobiledtalk::IqStanza::SET);
    iq.set_id("q");
    iq.set_persistent_id("40");
    ASSERT_TRUE(manager->saveRmqMessage(iq, nullptr));
    EXPECT_EQ(manager->removeRmqMessagesWithRmqIds({"40", "41"}), 1);
    EXPECT_EQ(manager->querylastRmqId(), 41);
  }
  auto relaunched = VODMessagingSetupRmqManager(nullptr);
  EXPECT_EQ(relaunched->nextRmqId(), 43);
}

// A file whose floor already stands at or next to the end of the 64-bit range (written by an
// earlier version, which raised it for any id acknowledged): loading and handing out ids never go
// past the end; once none is left, a message without an id is refused, not saved under 0.
TEST_F(VODMessagingRmqStoreTest, IdsNeverGoPastTheEndOfTheirRange) {
  struct Case {
    int64_t storedFloor;
    std::vector<int64_t> handedOut; // nextRmqId, in turn
  };
  const Case cases[] = {
      {INT64_MAX, {0, 0}},
      {INT64_MAX - 1, {0, 0}},
      {INT64_MAX - 2, {INT64_MAX, 0}},
      {INT64_MAX - 3, {INT64_MAX - 1, INT64_MAX, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storedFloor);
    VODMessagingRmqManager::removeDatabaseWithName("rmq2");
    {
      VODMessagingRmqManager writer("rmq2");
      ASSERT_TRUE(writer.saveLastOutgoingRmqId(c.storedFloor));
    }
    auto manager = VODMessagingSetupRmqManager(nullptr);
    for (int64_t expected : c.handedOut) EXPECT_EQ(manager->nextRmqId(), expected);
    DtalkDataMessageStanza stanza;
    stanza.set_from("f");
    stanza.set_category("c");
    Error error;
    EXPECT_FALSE(manager->saveRmqMessage(stanza, &error));
    EXPECT_FALSE(error.domain.empty());
    EXPECT_TRUE(stanza.persistent_id().empty());
    EXPECT_EQ(manager->queryHighestRmqId(), 0);
    // An acknowledgement of the last id moves nothing past the end either: the relaunch has none
    // left to hand out (the last was handed out, or stood below the floor).
    EXPECT_EQ(manager->removeRmqMessagesWithRmqIds({"9223372036854775807", "9223372036854775806"}), 0);
    manager.reset();
    auto relaunched = VODMessagingSetupRmqManager(nullptr);
    EXPECT_EQ(relaunched->nextRmqId(), 0);
  }
}

// The server acknowledges an upstream message twice (by stream id, then by id): the second
// acknowledgement finds its floor stored and its row gone, and writes nothing to the file; a higher
// id still raises the floor, and a relaunch continues above it.
TEST_F(VODMessagingRmqStoreTest, AcknowledgingTheSameIdsAgainWritesNothing) {
  auto manager = VODMessagingSetupRmqManager(nullptr);
  for (int i = 0; i < 3; ++i) {
    DtalkDataMessageStanza stanza;
    stanza.set_from("f");
    stanza.set_category("c");
    ASSERT_TRUE(manager->saveRmqMessage(stanza, nullptr));
  }
  // Another connection's view: the version changes with every commit made on the file.
  sqlite3* observer = nullptr;
  ASSERT_EQ(sqlite3_open(documentsFile().c_str(), &observer), SQLITE_OK);
  auto fileVersion = [&] {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(observer, "PRAGMA data_version", -1, &statement, nullptr);
    int64_t version = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_finalize(statement);
    return version;
  };
  int64_t before = fileVersion();
  EXPECT_EQ(manager->removeRmqMessagesWithRmqIds({"2", "3"}), 2);
  int64_t afterFirst = fileVersion();
  EXPECT_NE(afterFirst, before);
  EXPECT_EQ(manager->removeRmqMessagesWithRmqIds({"2", "3"}), 0);
  EXPECT_EQ(fileVersion(), afterFirst);
  EXPECT_EQ(manager->querylastRmqId(), 4);
  EXPECT_EQ(manager->removeRmqMessagesWithRmqIds({"4"}), 1);
  EXPECT_EQ(manager->querylastRmqId(), 5);
  sqlite3_close(observer);
  manager.reset();
  auto relaunched = VODMessagingSetupRmqManager(nullptr);
  EXPECT_EQ(relaunched->nextRmqId(), 7);
}

TEST_F(VODMessagingRmqStoreTest, StoredMessagesAreScannedInIdOrderWithTheirStanzas) {
  VODMessagingRmqManager manager("rmq2");
  manager.loadRmqId();
  DtalkIqStanza iq;
  iq.set_type(mobiledtalk::IqStanza::SET);
  iq.set_id("q");
  iq.set_persistent_id("40");
  DtalkDataMessageStanza data;
  data.set_from("f");
  data.set_category("c");
  data.set_persistent_id(""); // empty: takes the next id
  ASSERT_TRUE(manager.saveRmqMessage(iq, nullptr));
  ASSERT_TRUE(manager.saveRmqMessage(data, nullptr));
  ASSERT_TRUE(manager.rmq2Store().saveMessageWithRmqId(30, 8, "\x0a\xff", nullptr)); // does not parse

  std::vector<std::pair<int64_t, int32_t>> rows;
  std::vector<std::pair<int64_t, std::string>> stanzas;
  manager.scanWithRmqMessageHandler(
      [&](int64_t rmqId, int32_t tag, const std::string&) { rows.emplace_back(rmqId, tag); },
      [&](int64_t rmqId, const mobiledtalk::DataMessageStanza* stanza) {
        stanzas.emplace_back(rmqId, stanza ? stanza->persistent_id() : "(none)");
      });
  EXPECT_EQ(rows, (std::vector<std::pair<int64_t, int32_t>>{{2, 8}, {30, 8}, {40, 7}}));
  EXPECT_EQ(stanzas, (std::vector<std::pair<int64_t, std::string>>{{2, "2"}, {30, "(none)"}}));
}

TEST_F(VODMessagingRmqStoreTest, DeletingManyIdsRunsOneStatementPerHundred) {
  for (size_t failAt : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(failAt);
    VODMessagingRmqManager::removeDatabaseWithName("rmq2");
    TracingStore store("rmq2");
    // Filled in one raw transaction: 250 separate saves would each wait for the disk.
    rawQuery(documentsFile(),
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
             "INSERT INTO outgoingRmqMessages (rmq_id, type, data) SELECT i, 8, x'00' FROM n");
    ASSERT_EQ(store.queryHighestRmqId(), 250);
    store.statements.clear();
    store.failPrepareNumber = failAt;

    int64_t deleted = store.deleteMessagesFromTable(kVODMessagingTableOutgoingRmqMessages, idRange(1, 250));
    std::vector<size_t> parameters;
    for (const std::string& sql : store.statements) {
      EXPECT_EQ(sql.rfind("DELETE FROM outgoingRmqMessages WHERE ", 0), 0u) << sql;
      parameters.push_back(std::count(sql.begin(), sql.end(), '?'));
    }
    if (failAt == 0) {
      EXPECT_EQ(deleted, 250);
      EXPECT_EQ(parameters, (std::vector<size_t>{100, 100, 50}));
      EXPECT_EQ(store.queryHighestRmqId(), 0);
    } else {
      // The second batch fails: the first batch's rows are gone and counted.
      EXPECT_EQ(deleted, 100);
      EXPECT_EQ(parameters, (std::vector<size_t>{100, 100}));
      EXPECT_EQ(store.queryHighestRmqId(), 250);
    }
  }
}

TEST_F(VODMessagingRmqStoreTest, DownstreamIdsComeBackInTextOrder) {
  VODMessagingRmqManager manager("rmq2");
  for (const char* id : {"9", "10", "2", "0:1500%ab"}) ASSERT_TRUE(manager.saveS2dMessageWithRmqId(id));
  EXPECT_EQ(manager.unackedS2dRmqIds(), (std::vector<std::string>{"0:1500%ab", "10", "2", "9"}));
  EXPECT_EQ(manager.removeS2dIds({"10", "0:1500%ab", "unknown"}), 2);
  EXPECT_EQ(manager.unackedS2dRmqIds(), (std::vector<std::string>{"2", "9"}));
  // Outside input of any length is bounded.
  EXPECT_FALSE(manager.saveS2dMessageWithRmqId(std::string(kVODMessagingMaxRmqIdLength + 1, '7')));
  EXPECT_EQ(manager.unackedS2dRmqIds().size(), 2u);
}

TEST_F(VODMessagingRmqStoreTest, OlderDatabaseLosesItsOldTableAndGainsTheNewOnes) {
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(documentsFile().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE outgoingRmqMessages (_id INTEGER PRIMARY KEY, rmq_id INTEGER, type "
                           "INTEGER, ts INTEGER, data BLOB);"
                           "CREATE TABLE lastrmqid (_id INTEGER PRIMARY KEY, rmq_id INTEGER);"
                           "CREATE TABLE s2dRmqIds (_id INTEGER PRIMARY KEY, rmq_id INTEGER);"
                           "INSERT INTO s2dRmqIds (rmq_id) VALUES (4);"
                           "INSERT INTO outgoingRmqMessages (rmq_id, type, data) VALUES (17, 8, x'00');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto manager = VODMessagingSetupRmqManager(nullptr);
  EXPECT_EQ(tablesOf(documentsFile()), kFourTables);
  EXPECT_EQ(manager->nextRmqId(), 19);
  EXPECT_TRUE(manager->unackedS2dRmqIds().empty());
}

// Runs statements on the file with raw SQLite; the last argument leaves what a killed process
// leaves in write-ahead-log mode: the commits in "-wal", not copied into the file.
void rawExec(const fs::path& file, const std::string& sql, bool leaveLog = false) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK) << file;
  if (leaveLog) {
    ASSERT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  }
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

constexpr const char* kOlderFormRows =
    "CREATE TABLE outgoingRmqMessages (_id INTEGER PRIMARY KEY, rmq_id INTEGER, type INTEGER, ts INTEGER, "
    "data BLOB);"
    "CREATE TABLE lastrmqid (_id INTEGER PRIMARY KEY, rmq_id INTEGER);"
    "CREATE TABLE s2dRmqIds_1 (_id INTEGER PRIMARY KEY, rmq_id TEXT);"
    "CREATE TABLE incomingSyncMessages (_id INTEGER PRIMARY KEY, rmq_id TEXT, expiration_ts INTEGER, "
    "apns_recv INTEGER, mcs_recv INTEGER);"
    "INSERT INTO outgoingRmqMessages (rmq_id, type, data) VALUES (12, 8, x'0a01');"
    "INSERT INTO lastrmqid (_id, rmq_id) VALUES (1, 20);"
    "INSERT INTO s2dRmqIds_1 (rmq_id) VALUES ('0:77%ab');"
    "INSERT INTO incomingSyncMessages (rmq_id, expiration_ts, apns_recv, mcs_recv) "
    "VALUES ('sync-1', 2000000000, 1, 0), ('sync-2', 2000000001, 0, 1);";

// The rows of a file of the older form (a rollback journal, no index) or left by a kill in
// write-ahead-log mode, read through the store that opens it.
void expectOlderFormRows(VODMessagingRmqManager& manager) {
  manager.loadRmqId();
  EXPECT_EQ(manager.nextRmqId(), 22);
  std::vector<std::pair<int64_t, std::string>> outgoing;
  manager.scanWithRmqMessageHandler(
      [&](int64_t rmqId, int32_t, const std::string& data) { outgoing.emplace_back(rmqId, data); }, nullptr);
  EXPECT_EQ(outgoing, (std::vector<std::pair<int64_t, std::string>>{{12, "\x0a\x01"}}));
  EXPECT_EQ(manager.unackedS2dRmqIds(), std::vector<std::string>{"0:77%ab"});
  auto second = manager.querySyncMessageWithRmqID("sync-2");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->expirationTime(), 2000000001);
  EXPECT_FALSE(second->apnsReceived());
  EXPECT_TRUE(second->mcsReceived());
  EXPECT_NE(manager.querySyncMessageWithRmqID("sync-1"), nullptr);
  EXPECT_EQ(manager.querySyncMessageWithRmqID("sync-3"), nullptr);
}

TEST_F(VODMessagingRmqStoreTest, OlderFormFileIsReadAndMovedToTheLogWithAnIndex) {
  rawExec(documentsFile(), std::string("PRAGMA journal_mode=DELETE;") + kOlderFormRows);
  {
    VODMessagingRmqManager manager("rmq2");
    expectOlderFormRows(manager);
    // Written in the new form beside the old rows, and read back after a relaunch.
    ASSERT_TRUE(manager.saveSyncMessageWithRmqID("sync-3", 2000000002, true, false, nullptr));
  }
  EXPECT_EQ(rawQuery(documentsFile(), "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(rawQuery(documentsFile(), "SELECT name FROM sqlite_master WHERE type = 'index'"),
            std::vector<std::string>{"incomingSyncMessages_rmq_id"});
  VODMessagingRmqManager relaunched("rmq2");
  EXPECT_NE(relaunched.querySyncMessageWithRmqID("sync-3"), nullptr);
  EXPECT_NE(relaunched.querySyncMessageWithRmqID("sync-1"), nullptr);
}

// A Documents copy whose last commits are still in its log (the app was killed) keeps them when it
// moves to Application Support.
TEST_F(VODMessagingRmqStoreTest, DocumentsCopyMovesWithItsLog) {
  rawExec(documentsFile(), std::string("PRAGMA journal_mode=WAL;") + kOlderFormRows, true);
  ASSERT_TRUE(fs::exists(documentsFile().string() + "-wal"));
  VODMessagingSetupApplicationSupportSubDirectory();
  VODMessagingRmqManager manager("rmq2");
  EXPECT_EQ(manager.rmq2Store().currentDirectory(), kVODMessagingRmqDirectoryApplicationSupport);
  expectOlderFormRows(manager);
  for (const char* suffix : {"", "-wal", "-journal", "-shm"}) {
    EXPECT_FALSE(fs::exists(documentsFile().string() + suffix)) << suffix;
  }
}

// Each statement of fixed text is prepared once for the connection's life, and a kept statement
// carries nothing from one call into the next: not its bindings, not its rows, not a read
// transaction that would keep the log from being copied back into the file.
TEST_F(VODMessagingRmqStoreTest, FixedStatementsArePreparedOnceAndKeepNothingBetweenCalls) {
  TracingStore store("rmq2");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string id = "sync-" + std::to_string(round);
    ASSERT_TRUE(store.saveSyncMessageWithRmqID(id, 2000000000 + round, round == 1, false, nullptr));
    auto found = store.querySyncMessageWithRmqID(id);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->rmqID(), id);
    EXPECT_EQ(found->expirationTime(), 2000000000 + round);
    EXPECT_EQ(found->apnsReceived(), round == 1);
    EXPECT_EQ(store.querySyncMessageWithRmqID("sync-9"), nullptr);
    ASSERT_TRUE(
        store.saveMessageWithRmqId(10 + round, 8, std::string(3, static_cast<char>('a' + round)), nullptr));
    EXPECT_EQ(store.queryHighestRmqId(), 10 + round);
    int rows = 0;
    store.scanOutgoingRmqMessagesWithHandler([&](int64_t, int32_t, const std::string&) { ++rows; });
    EXPECT_EQ(rows, round + 1);
    // The first column says whether a reader kept the checkpoint from finishing.
    std::vector<std::string> busy = rawQuery(documentsFile(), "PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_FALSE(busy.empty());
    EXPECT_EQ(busy[0], "0");
  }
  std::multiset<std::string> prepared(store.statements.begin(), store.statements.end());
  for (const std::string& sql : store.statements) EXPECT_EQ(prepared.count(sql), 1u) << sql;
  EXPECT_EQ(prepared.size(), 5u);
}

TEST_F(VODMessagingRmqStoreTest, GarbageFileIsReplacedByAWorkingStore) {
  {
    std::ofstream garbage(documentsFile(), std::ios::binary);
    for (int i = 0; i < 200; ++i) garbage << "this is not a database at all ";
  }
  CapturedLogs logs;
  {
    VODMessagingRmqManager manager("rmq2");
    EXPECT_TRUE(manager.rmq2Store().isUsable());
    EXPECT_TRUE(manager.saveS2dMessageWithRmqId("after"));
  }
  EXPECT_TRUE(someLineHas(logs.lines(), "I-RCM013010"));
  // What was written is in the new file, not in an unlinked one.
  EXPECT_EQ(tablesOf(documentsFile()), kFourTables);
  EXPECT_EQ(rawQuery(documentsFile(), "SELECT rmq_id FROM s2dRmqIds_1"), std::vector<std::string>{"after"});
}

TEST_F(VODMessagingRmqStoreTest, UnopenableStoreAnswersItsFailureValues) {
  fs::create_directories(documentsFile()); // a folder where the file should be
  CapturedLogs logs;
  VODMessagingRmqManager manager("rmq2");
  manager.loadRmqId();
  EXPECT_FALSE(manager.rmq2Store().isUsable());
  EXPECT_TRUE(someLineHas(logs.lines(), "I-RCM013007"));
  DtalkDataMessageStanza stanza;
  stanza.set_from("f");
  stanza.set_category("c");
  Error error;
  EXPECT_FALSE(manager.saveRmqMessage(stanza, &error));
  EXPECT_FALSE(error.domain.empty());
  EXPECT_FALSE(manager.saveS2dMessageWithRmqId("1"));
  EXPECT_TRUE(manager.unackedS2dRmqIds().empty());
  EXPECT_EQ(manager.queryHighestRmqId(), 0);
  EXPECT_EQ(manager.removeRmqMessagesWithRmqIds({"2"}), 0);
  EXPECT_EQ(manager.querySyncMessageWithRmqID("1"), nullptr);
  EXPECT_FALSE(manager.saveSyncMessageWithRmqID("1", 5, true, false, nullptr));
  EXPECT_TRUE(fs::is_directory(documentsFile()));
}

// Each save waits for the disk (one sync of the log), and carries to it the commits of the
// acknowledgements before it; an acknowledgement's floor and deletions wait for none, and a kill
// keeps them all the same (the relaunch below, and the killed child above).
TEST_F(VODMessagingRmqStoreTest, SavesWaitForTheDiskAndAcknowledgementsDoNot) {
  CountingSyncs counting;
  {
    auto manager = VODMessagingSetupRmqManager(nullptr);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      DtalkDataMessageStanza stanza;
      stanza.set_from("f");
      stanza.set_category("c");
      int before = counting.syncs();
      ASSERT_TRUE(manager->saveRmqMessage(stanza, nullptr));
      EXPECT_EQ(counting.syncs(), before + 1);
      before = counting.syncs();
      // The floor rises and the row goes: two commits, no sync.
      EXPECT_EQ(manager->removeRmqMessagesWithRmqIds({stanza.persistent_id()}), 1);
      EXPECT_EQ(counting.syncs(), before);
      EXPECT_EQ(manager->querylastRmqId(), std::stoll(stanza.persistent_id()) + 1);
      // Sync-message records still wait for the disk.
      before = counting.syncs();
      ASSERT_TRUE(
          manager->saveSyncMessageWithRmqID("sync-" + std::to_string(round), 5, true, false, nullptr));
      EXPECT_EQ(counting.syncs(), before + 1);
    }
  }
  auto relaunched = VODMessagingSetupRmqManager(nullptr);
  EXPECT_EQ(relaunched->queryHighestRmqId(), 0);
  EXPECT_EQ(relaunched->querylastRmqId(), 5);
  EXPECT_EQ(relaunched->nextRmqId(), 7);
}

// A file that cannot take the log (another connection reads it while the store opens) stays in
// its rollback-journal form, where a commit that skipped its sync could damage the file: there an
// acknowledgement's commits wait for the disk like every other.
TEST_F(VODMessagingRmqStoreTest, WithoutTheLogAcknowledgementsWaitForTheDiskToo) {
  rawExec(documentsFile(), std::string("PRAGMA journal_mode=DELETE;") + kOlderFormRows);
  CountingSyncs counting;
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(documentsFile().c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM lastrmqid;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::shared_ptr<VODMessagingRmqManager> manager;
  {
    CapturedLogs logs; // the index cannot be made meanwhile; the store says so and goes on
    manager = VODMessagingSetupRmqManager(nullptr);
  }
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);
  ASSERT_EQ(rawQuery(documentsFile(), "PRAGMA journal_mode"), std::vector<std::string>{"delete"});

  DtalkDataMessageStanza stanza;
  stanza.set_from("f");
  stanza.set_category("c");
  int before = counting.syncs();
  ASSERT_TRUE(manager->saveRmqMessage(stanza, nullptr));
  int perCommit = counting.syncs() - before;
  EXPECT_GE(perCommit, 2); // the journal and the file
  before = counting.syncs();
  EXPECT_EQ(manager->removeRmqMessagesWithRmqIds({stanza.persistent_id(), "12"}), 2);
  EXPECT_EQ(counting.syncs() - before, 2 * perCommit); // the floor and the deletion, as a save
  EXPECT_EQ(manager->querylastRmqId(), std::stoll(stanza.persistent_id()) + 1);
}

// The server acknowledges each upstream message twice: deleting ids that the last deletion took
// out, with nothing written since, runs no statement; any write in between (here the same id
// saved again) makes the next deletion run its statement.
TEST_F(VODMessagingRmqStoreTest, DeletingTheSameIdsAgainRunsNoStatementUntilSomethingIsWritten) {
  TracingStore store("rmq2");
  ASSERT_TRUE(store.saveMessageWithRmqId(5, 8, "a", nullptr));
  ASSERT_TRUE(store.saveMessageWithRmqId(6, 8, "b", nullptr));
  auto deletions = [&] {
    return std::count_if(store.statements.begin(), store.statements.end(), [](const std::string& sql) {
      return sql.rfind("DELETE FROM outgoingRmqMessages", 0) == 0;
    });
  };
  EXPECT_EQ(store.deleteMessagesFromTable(kVODMessagingTableOutgoingRmqMessages, {"5", "x"}), 1);
  EXPECT_EQ(deletions(), 1);
  EXPECT_FALSE(store.mayHoldRows(kVODMessagingTableOutgoingRmqMessages, {"5"}));
  EXPECT_TRUE(store.mayHoldRows(kVODMessagingTableOutgoingRmqMessages, {"5", "6"}));
  EXPECT_TRUE(store.mayHoldRows(kVODMessagingTableS2dRmqIds, {"5"}));
  EXPECT_EQ(store.deleteMessagesFromTable(kVODMessagingTableOutgoingRmqMessages, {"5"}), 0);
  EXPECT_EQ(deletions(), 1);
  // "x" could not be bound, so it is not known to be gone; another table is another matter.
  EXPECT_EQ(store.deleteMessagesFromTable(kVODMessagingTableOutgoingRmqMessages, {"5", "x"}), 0);
  EXPECT_EQ(deletions(), 2);
  EXPECT_EQ(store.deleteMessagesFromTable(kVODMessagingTableS2dRmqIds, {"5"}), 0);
  ASSERT_TRUE(store.saveMessageWithRmqId(5, 8, "again", nullptr));
  EXPECT_TRUE(store.mayHoldRows(kVODMessagingTableOutgoingRmqMessages, {"5"}));
  EXPECT_EQ(store.deleteMessagesFromTable(kVODMessagingTableOutgoingRmqMessages, {"5"}), 1);
  EXPECT_EQ(deletions(), 3);
  EXPECT_EQ(store.queryHighestRmqId(), 6);
}

// A child saves messages and acknowledges all but the newest every tenth save, reporting each step
// once the store has answered; it is killed part-way. Every reported save that no acknowledgement
// covered is still queued, whole, and the next launch hands out an id above every id reported.
TEST_F(VODMessagingRmqStoreTest, ChildKilledMidWriteLosesNothingItReported) {
  VODMessagingSetupApplicationSupportSubDirectory();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    VODMessagingRmqManager manager("rmq2");
    manager.loadRmqId();
    std::vector<std::string> unacked;
    for (int i = 0; i < 100000; ++i) {
      DtalkDataMessageStanza stanza;
      stanza.set_from("f");
      stanza.set_category("c");
      stanza.add_app_data()->set_key(std::string(200, 'k'));
      stanza.mutable_app_data(0)->set_value("v");
      if (!manager.saveRmqMessage(stanza, nullptr)) ::_exit(3);
      int64_t saved = std::stoll(stanza.persistent_id());
      unacked.push_back(stanza.persistent_id());
      int64_t line[2] = {1, saved};
      if (::write(report[1], line, sizeof line) != sizeof line) ::_exit(4);
      if (i % 10 == 9) {
        // Announced before it is done: a kill may come in the middle of the removal.
        std::vector<std::string> acked(unacked.begin(), unacked.end() - 1);
        int64_t ackLine[2] = {2, std::stoll(acked.back())};
        if (::write(report[1], ackLine, sizeof ackLine) != sizeof ackLine) ::_exit(4);
        manager.removeRmqMessagesWithRmqIds(acked);
        unacked.erase(unacked.begin(), unacked.end() - 1);
      }
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::set<int64_t> saved;
  int64_t ackedThrough = 0;
  auto readReport = [&] {
    int64_t line[2];
    if (::read(report[0], line, sizeof line) != static_cast<ssize_t>(sizeof line)) return false;
    if (line[0] == 1)
      saved.insert(line[1]);
    else
      ackedThrough = line[1];
    return true;
  };
  while (saved.size() < 60) ASSERT_TRUE(readReport());
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // What the child reported until it died counts too: it went on saving and removing meanwhile.
  while (readReport()) {
  }
  ::close(report[0]);

  VODMessagingRmqManager manager("rmq2");
  manager.loadRmqId();
  std::set<int64_t> stored;
  manager.scanWithRmqMessageHandler(nullptr,
                                    [&](int64_t rmqId, const mobiledtalk::DataMessageStanza* stanza) {
                                      ASSERT_NE(stanza, nullptr) << rmqId;
                                      EXPECT_EQ(stanza->persistent_id(), std::to_string(rmqId));
                                      EXPECT_EQ(stanza->app_data(0).key().size(), 200u);
                                      stored.insert(rmqId);
                                    });
  for (int64_t id : saved) {
    if (id > ackedThrough) {
      EXPECT_TRUE(stored.count(id)) << id;
    }
  }
  EXPECT_GT(manager.nextRmqId(), *saved.rbegin());
}

} // namespace
} // namespace vod
