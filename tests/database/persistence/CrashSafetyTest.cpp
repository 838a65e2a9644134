// Pending writes survive a process killed at any moment and a damaged table file.
#include "database/persistence/FLevelDBStorageEngine.h"
#include "platform/text/Json.h"
#include "tests/database/persistence/StorageTestSupport.h"
#include "tests/support/ChildEnvironment.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/table.h>
#include <random>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace vod {
namespace crash_safety_test {

namespace fs = std::filesystem;

// The child writes one decimal id per line here. Descriptors 3 and 4 follow directly after the
// standard streams.
constexpr int kReportFd = 3;
// The parent grants the child one more write per id it has read, on this descriptor, so the child
// is never more than kWindow writes ahead and is still writing when it is killed.
constexpr int kCreditFd = 4;
constexpr uint64_t kWindow = 64;

// Builds the content from the id alone, so a reader can recompute what a stored write must hold.
// Id 27 gives the title "task 27", 120 times the letter 'b' (27 % 26 = 1) and status 1.
Value taskFor(uint64_t id) {
  Dictionary task{{"Title", Value("task " + std::to_string(id))},
                  {"Details", Value(std::string(120, static_cast<char>('a' + id % 26)))},
                  {"Status", Value(int64_t(id % 2))}};
  return Value(std::move(task));
}

// Gives each id a path of its own, so no write covers another.
FPath pathFor(uint64_t id) {
  return FPath("tasks/global/" + std::to_string(id));
}

// Run only as the child of CrashSafetyTest: writes pending writes first..first+count-1 through the
// engine and reports each id on fd 3 once the engine has reported it stored.
TEST(CrashSafetyChild, DISABLED_WritePendingWrites) {
  const char* dir = std::getenv("VOD_CRASH_DIR");
  ASSERT_NE(dir, nullptr);
  uint64_t first = std::strtoull(std::getenv("VOD_CRASH_FIRST"), nullptr, 10);
  uint64_t count = std::strtoull(std::getenv("VOD_CRASH_COUNT"), nullptr, 10);
  auto engine = FLevelDBStorageEngine::initWithDirectory(dir);
  ASSERT_TRUE(engine.ok()) << engine.error().description();
  uint64_t credits = kWindow;
  for (uint64_t id = first; id < first + count; ++id) {
    // Without credit the child blocks here until the parent has read more of its reports.
    while (credits == 0) {
      char grant[256];
      ssize_t n = ::read(kCreditFd, grant, sizeof grant);
      if (n <= 0 && errno != EINTR) return;
      // Each byte is worth one write whatever its content, so a read of ten bytes allows ten more.
      if (n > 0) credits += static_cast<uint64_t>(n);
    }
    --credits;
    // The save has to come before the report. The other way round, the parent could count an id
    // whose write was cut off by the kill.
    ASSERT_TRUE(engine.value()->records().saveUserOverwriteValue(taskFor(id), pathFor(id), id));
    std::string line = std::to_string(id) + "\n";
    // A line this short enters the pipe in one piece, so a kill does not leave half an id behind.
    ASSERT_EQ(::write(kReportFd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
}

class CrashSafetyTest : public testing_support::SandboxTest {
 protected:
  // Starts the child writer, kills it with SIGKILL once `killAfter` ids were reported, and returns
  // every id it reported stored.
  // Both ends of a new pipe, above the descriptors the child uses and closed on exec.
  static void makePipe(int fds[2]) {
    int raw[2];
    ASSERT_EQ(::pipe2(raw, O_CLOEXEC), 0);
    // Moves both ends to 10 or above. If an end sat on 3 or 4, one dup2 in the child could
    // overwrite a descriptor that the next one still needs.
    fds[0] = ::fcntl(raw[0], F_DUPFD_CLOEXEC, 10);
    fds[1] = ::fcntl(raw[1], F_DUPFD_CLOEXEC, 10);
    ::close(raw[0]);
    ::close(raw[1]);
  }

  // Reads until end of file and then waits for the child, so the process and its database lock are
  // gone before the caller opens the directory. killedWhileWriting becomes true only if SIGKILL
  // ended the child with fewer than `count` ids reported.
  std::set<uint64_t> runAndKill(const fs::path& dir, uint64_t first, uint64_t count, uint64_t killAfter,
                                bool* killedWhileWriting) {
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    int credit[2];
    makePipe(fds);
    makePipe(credit);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A descriptor made by dup2 stays open across exec, so the child keeps 3 and 4 while the
    // originals, marked close-on-exec, disappear.
    posix_spawn_file_actions_adddup2(&actions, fds[1], kReportFd);
    posix_spawn_file_actions_adddup2(&actions, credit[0], kCreditFd);
    // The child is this same test binary, narrowed by the filter to the one writer test.
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=CrashSafetyChild.DISABLED_WritePendingWrites";
    // The filter alone does not run a test whose name starts with DISABLED_, so the extra flag is
    // needed. The list must end with a null pointer.
    char* argv[] = {exe.data(), filter.data(), const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
    testing::ChildEnvironment environment({{"VOD_CRASH_DIR", dir.string()},
                                           {"VOD_CRASH_FIRST", std::to_string(first)},
                                           {"VOD_CRASH_COUNT", std::to_string(count)}});
    pid_t child = 0;
    EXPECT_EQ(posix_spawn(&child, exe.c_str(), &actions, nullptr, argv, environment.envp()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ::close(credit[0]);

    // The parent has just closed its copy of the report pipe's write end; with that copy open, the
    // loop below would not see end of file after the child dies.
    std::set<uint64_t> reported;
    std::string pending;
    bool killed = false;
    char buffer[4096];
    // Keeps reading after the kill, because ids already in the pipe were reported and must be
    // counted.
    for (;;) {
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      size_t newline;
      // A read can end in the middle of a line: "12\n13" yields 12 and keeps "13" until its
      // newline arrives, so a cut-off number is not taken for an id.
      while ((newline = pending.find('\n')) != std::string::npos) {
        reported.insert(std::stoull(pending.substr(0, newline)));
        pending.erase(0, newline + 1);
        // Grants one credit per id. The result is ignored because the child may already be gone,
        // and SIGPIPE is ignored above for the same reason.
        if (!killed) (void)!::write(credit[1], "+", 1);
      }
      if (!killed && reported.size() >= killAfter) {
        ::kill(child, SIGKILL);
        killed = true;
      }
    }
    ::close(fds[0]);
    ::close(credit[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    *killedWhileWriting = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && reported.size() < count;
    return reported;
  }
};

TEST_F(CrashSafetyTest, KilledWriterLosesNoReportedWrite) {
  fs::path dir = root_ / "engine";
  std::mt19937_64 random(std::random_device{}());
  // Gathers the reported ids of the rounds so far, so later rounds also check that earlier writes
  // outlast further kills.
  std::set<uint64_t> stored;
  uint64_t first = 1;
  for (int round = 0; round < 3; ++round) {
    // The largest draw is 1000 - 64 - 1 = 935, which leaves more than a full window of writes
    // after the chosen point. The seed differs between runs, so the trace below records the draw.
    uint64_t killAfter = std::uniform_int_distribution<uint64_t>(1, 1000 - kWindow - 1)(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", kill after " + std::to_string(killAfter));
    bool killedWhileWriting = false;
    std::set<uint64_t> reported = runAndKill(dir, first, 1000, killAfter, &killedWhileWriting);
    EXPECT_GE(reported.size(), killAfter);
    EXPECT_TRUE(killedWhileWriting) << "the writer finished before it was killed";
    stored.insert(reported.begin(), reported.end());

    auto engine = FLevelDBStorageEngine::initWithDirectory(dir);
    ASSERT_TRUE(engine.ok()) << engine.error().description();
    std::map<uint64_t, FStoredUserWrite> loaded;
    for (auto& write : engine.value()->records().storedUserWrites()) loaded.emplace(write.writeId, write);
    // Checks in one direction only: a write saved just before the kill may be present without
    // having been reported.
    for (uint64_t id : stored) {
      auto found = loaded.find(id);
      ASSERT_NE(found, loaded.end()) << "write " << id << " was reported stored but is gone";
      EXPECT_EQ(found->second.data, taskFor(id));
      EXPECT_EQ(found->second.path, pathFor(id));
    }
    // The rounds use ids 1 to 1000, 1001 to 2000 and 2001 to 3000, so no id is written twice.
    first += 1000;
  }
}

// The keys of `table` whose blocks are intact (read with checksums verified; damaged blocks are
// skipped by the table iterator).
std::set<std::string> intactKeysOfTable(const fs::path& table) {
  std::set<std::string> keys;
  leveldb::Env* env = leveldb::Env::Default();
  leveldb::RandomAccessFile* file = nullptr;
  uint64_t size = 0;
  if (!env->NewRandomAccessFile(table.string(), &file).ok() ||
      !env->GetFileSize(table.string(), &size).ok()) {
    return keys;
  }
  leveldb::Table* opened = nullptr;
  leveldb::Options options;
  // A table that cannot be opened gives an empty set, the same as one with no intact block.
  if (leveldb::Table::Open(options, file, size, &opened).ok()) {
    leveldb::ReadOptions read;
    // Checksums are not verified by default, and a changed block could then pass as intact.
    read.verify_checksums = true;
    std::unique_ptr<leveldb::Iterator> iter(opened->NewIterator(read));
    for (iter->SeekToFirst(); iter->Valid(); iter->Next()) {
      leveldb::Slice internalKey = iter->key();
      // The user key followed by 8 bytes of sequence number and type (1: value).
      if (internalKey.size() >= 8 && static_cast<uint8_t>(internalKey[internalKey.size() - 8]) == 1) {
        keys.emplace(internalKey.data(), internalKey.size() - 8);
      }
    }
    delete opened;
  }
  delete file;
  return keys;
}

TEST_F(CrashSafetyTest, DamagedTableFileKeepsEveryIntactWrite) {
  fs::path dir = root_ / "engine";
  constexpr uint64_t kWrites = 2000;
  {
    auto engine = FLevelDBStorageEngine::initWithDirectory(dir);
    ASSERT_TRUE(engine.ok());
    for (uint64_t id = 1; id <= kWrites; ++id) {
      ASSERT_TRUE(engine.value()->records().saveUserOverwriteValue(taskFor(id), pathFor(id), id));
    }
  }
  // Reopening moves the log into a table file.
  { ASSERT_TRUE(FLevelDBStorageEngine::initWithDirectory(dir).ok()); }
  fs::path table;
  for (const auto& entry : fs::directory_iterator(dir / "writes")) {
    // Takes the largest table, should there be more than one.
    if (entry.path().extension() == ".ldb" && (table.empty() || entry.file_size() > fs::file_size(table))) {
      table = entry.path();
    }
  }
  ASSERT_FALSE(table.empty()) << "no table file was written";
  // Proves that this one file holds the complete set, so the intact keys counted after the damage
  // speak for the whole database.
  ASSERT_EQ(intactKeysOfTable(table).size(), kWrites);

  // Damage a stretch in the middle of the data blocks.
  {
    std::fstream file(table, std::ios::in | std::ios::out | std::ios::binary);
    // A third of the way in lies among the data blocks. The index and footer are at the end of a
    // table, so it can still be opened, and overwriting in place keeps the file size.
    file.seekp(static_cast<std::streamoff>(fs::file_size(table) / 3));
    std::string garbage(64, '\x5a');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  std::set<std::string> intact = intactKeysOfTable(table);
  ASSERT_LT(intact.size(), kWrites) << "the damage hit no data block";
  // 64 bytes touch very few blocks, so most keys must remain. The check also catches an empty set
  // from a table that no longer opens.
  ASSERT_GT(intact.size(), kWrites / 2);

  auto engine = FLevelDBStorageEngine::initWithDirectory(dir);
  ASSERT_TRUE(engine.ok()) << engine.error().description();
  std::map<uint64_t, Value> loaded;
  for (auto& write : engine.value()->records().storedUserWrites()) loaded.emplace(write.writeId, write.data);
  for (const std::string& key : intact) {
    // The database key of a write is its id in decimal.
    uint64_t id = std::stoull(key);
    ASSERT_TRUE(loaded.count(id)) << "intact write " << id << " was lost";
    EXPECT_EQ(loaded[id], taskFor(id));
  }
  // Writes from the damaged stretch may be missing, but one that does come back must be unchanged.
  for (const auto& [id, data] : loaded)
    EXPECT_EQ(data, taskFor(id)) << "write " << id << " came back altered";
  EXPECT_EQ(logLines("I-RDB076037").size(), 1u) << "the repair and what it dropped are logged";

  // The repaired database takes new writes.
  EXPECT_TRUE(engine.value()->records().saveUserOverwriteValue(taskFor(5000), pathFor(5000), 5000));
}

} // namespace crash_safety_test
} // namespace vod
