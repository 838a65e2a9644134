// Upload sessions: spooled to files (nothing of their bytes in memory), ended when left idle too
// long, bounded per user (the least recently used of that same user goes first, never another
// user's), and a finalized one answers its final state for a while.
#include "backend/storage/StorageUploads.h"

#include "tests/backend/BackendFixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <regex>
#include <sys/stat.h>

namespace vod::backend {
namespace {

using testing::TempDir;

UploadSession sessionFor(std::string name, std::optional<std::string> uid = std::string("u1")) {
  UploadSession session;
  session.bucket = "b";
  session.name = std::move(name);
  session.uid = std::move(uid);
  return session;
}

class StorageUploadsTest : public ::testing::Test {
 protected:
  std::unique_ptr<StorageUploads> make(int64_t idleMillis, size_t perUser, int64_t keepMillis = 1000) {
    auto uploads = std::make_unique<StorageUploads>(idleMillis, perUser, keepMillis);
    EXPECT_FALSE(uploads->open(folder()));
    return uploads;
  }
  std::string start(StorageUploads& uploads, UploadSession session, int64_t now) {
    auto started = uploads.start(std::move(session), now);
    EXPECT_TRUE(std::holds_alternative<std::string>(started));
    return std::holds_alternative<std::string>(started) ? std::get<std::string>(started) : std::string();
  }
  std::filesystem::path folder() const { return temp_.path() / "uploads"; }
  std::filesystem::path finishedFolder() const { return temp_.path() / "finished"; }
  // Keeps final states in finishedFolder() too.
  std::unique_ptr<StorageUploads> makeKeeping(int64_t idleMillis, size_t perUser, int64_t keepMillis) {
    auto uploads = std::make_unique<StorageUploads>(idleMillis, perUser, keepMillis);
    EXPECT_FALSE(uploads->open(folder(), finishedFolder()));
    return uploads;
  }
  size_t spoolFiles() const {
    std::error_code ignored;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(folder(), ignored);
         it != std::filesystem::directory_iterator(); it.increment(ignored))
      ++n;
    return n;
  }

  TempDir temp_;
};

TEST_F(StorageUploadsTest, IdleSessionsExpireAndUseKeepsThemAlive) {
  auto uploads = make(/*idleMillis=*/1000, /*perUser=*/10);
  std::string kept = start(*uploads, sessionFor("kept"), 0);
  std::string idle = start(*uploads, sessionFor("idle"), 0);
  EXPECT_TRUE(std::regex_match(kept, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(kept, idle);
  ASSERT_TRUE(uploads->find(kept, 900)); // touched: idle from 900 on
  EXPECT_EQ(uploads->count(1000), 2u);   // exactly the idle time is still alive
  EXPECT_EQ(uploads->count(1001), 1u);
  EXPECT_FALSE(uploads->find(idle, 1001));
  UploadSession* alive = uploads->find(kept, 1900);
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->name, "kept");
  EXPECT_FALSE(uploads->find(kept, 2901));
  EXPECT_EQ(uploads->count(2901), 0u);
  EXPECT_EQ(spoolFiles(), 0u); // an expired session's file goes with it
}

TEST_F(StorageUploadsTest, AUsersOwnLeastRecentlyUsedSessionGivesWayNeverAnothersSession) {
  auto uploads = make(/*idleMillis=*/100000, /*perUser=*/2);
  // Someone holds many sessions: nobody else's are touched.
  std::string seller = start(*uploads, sessionFor("seller", std::string("seller")), 0);
  std::string nobody = start(*uploads, sessionFor("nobody", std::nullopt), 0);
  std::vector<std::string> anonymous;
  for (int i = 0; i < 100; ++i)
    anonymous.push_back(start(*uploads, sessionFor("a", std::string("anon")), 1 + i));
  EXPECT_TRUE(uploads->find(seller, 200));
  EXPECT_TRUE(uploads->find(nobody, 200));
  EXPECT_EQ(uploads->countFor(std::string("anon"), 200), 2u);
  EXPECT_TRUE(uploads->find(anonymous[98], 200));
  EXPECT_TRUE(uploads->find(anonymous[99], 200));
  EXPECT_FALSE(uploads->find(anonymous[0], 200));
  // Within one user, the least recently used goes first.
  std::string first = start(*uploads, sessionFor("first", std::string("ana")), 300);
  std::string second = start(*uploads, sessionFor("second", std::string("ana")), 301);
  ASSERT_TRUE(uploads->find(first, 302)); // now the second is the least recently used
  std::string third = start(*uploads, sessionFor("third", std::string("ana")), 303);
  EXPECT_TRUE(uploads->find(first, 304));
  EXPECT_FALSE(uploads->find(second, 304));
  EXPECT_TRUE(uploads->find(third, 304));
  EXPECT_EQ(uploads->count(304), 6u); // seller, nobody, two anonymous, two of ana's
  EXPECT_EQ(spoolFiles(), 6u);
}

TEST_F(StorageUploadsTest, BytesAreSpooledToAPrivateFileAndAFinishedSessionKeepsItsAnswer) {
  auto uploads = make(/*idleMillis=*/100000, /*perUser=*/4, /*keepMillis=*/1000);
  std::string id = start(*uploads, sessionFor("x"), 0);
  ASSERT_FALSE(uploads->append(id, "first-"));
  ASSERT_FALSE(uploads->append(id, "second"));
  EXPECT_EQ(uploads->find(id, 1)->received, 12);
  struct stat st {};
  ASSERT_EQ(::stat((folder() / id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 12);
  {
    std::optional<SpooledBytes> bytes = uploads->bytes(id);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->view(), "first-second");
  }
  uploads->finish(id, FinishedUpload{"b", std::string("u1"), R"({"name":"x"})", 12, 10}).write();
  EXPECT_FALSE(uploads->find(id, 11));
  EXPECT_FALSE(std::filesystem::exists(folder() / id));
  const FinishedUpload* done = uploads->finished(id, 1010);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->metadataJson, R"({"name":"x"})");
  EXPECT_EQ(done->size, 12);
  EXPECT_FALSE(uploads->finished(id, 1011)); // kept for its time only

  // A cancelled one leaves no file; files of a process that died are removed when the spool opens.
  std::string cancelled = start(*uploads, sessionFor("c"), 2000);
  ASSERT_FALSE(uploads->append(cancelled, "abc"));
  uploads->remove(cancelled);
  EXPECT_EQ(spoolFiles(), 0u);
  std::ofstream(folder() / "0123456789abcdef0123456789abcdef") << "left over";
  std::ofstream(folder() / "notes.txt") << "not a spool file";
  auto reopened = make(100000, 4);
  EXPECT_FALSE(std::filesystem::exists(folder() / "0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(std::filesystem::exists(folder() / "notes.txt"));
}

TEST_F(StorageUploadsTest, AFinishedSessionsAnswerOutlivesARestartForItsTimeOnly) {
  auto uploads = makeKeeping(/*idleMillis=*/100000, /*perUser=*/4, /*keepMillis=*/1000);
  std::string mine = start(*uploads, sessionFor("x"), 0);
  std::string anonymous = start(*uploads, sessionFor("y", std::nullopt), 0);
  ASSERT_FALSE(uploads->append(mine, "first-second"));
  uploads->finish(mine, FinishedUpload{"b", std::string("u1"), R"({"name":"x"})", 12, 10}).write();
  uploads->finish(anonymous, FinishedUpload{"b", std::nullopt, R"({"name":"y"})", 0, 20}).write();
  uploads.reset(); // the service stops

  std::string corrupt = "0123456789abcdef0123456789abcdef.final";
  std::ofstream(finishedFolder() / corrupt) << "not what a final state looks like";
  auto restarted = makeKeeping(100000, 4, 1000);
  EXPECT_FALSE(std::filesystem::exists(finishedFolder() / corrupt));
  const FinishedUpload* done = restarted->finished(mine, 1010);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->bucket, "b");
  EXPECT_EQ(done->uid, std::optional<std::string>("u1"));
  EXPECT_EQ(done->metadataJson, R"({"name":"x"})");
  EXPECT_EQ(done->size, 12);
  EXPECT_EQ(done->finishedMillis, 10);
  struct stat st {};
  ASSERT_EQ(::stat((finishedFolder() / (mine + ".final")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(finishedFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  done = restarted->finished(anonymous, 1010);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->uid, std::nullopt);
  EXPECT_EQ(done->metadataJson, R"({"name":"y"})");

  // Past its time it goes, from memory and from disk.
  EXPECT_FALSE(restarted->finished(mine, 1011));
  EXPECT_TRUE(restarted->finished(anonymous, 1011));
  EXPECT_FALSE(restarted->finished(anonymous, 1021));
  EXPECT_TRUE(std::filesystem::is_empty(finishedFolder()));
  EXPECT_EQ(spoolFiles(), 0u);
}

} // namespace
} // namespace vod::backend
