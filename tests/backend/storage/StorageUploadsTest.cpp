// Upload sessions end when left idle too long, and the least recently used goes first when there
// are too many.
#include "backend/StorageUploads.h"

#include <gtest/gtest.h>
#include <regex>

namespace vod::backend {
namespace {

UploadSession sessionFor(std::string name) {
  UploadSession session;
  session.bucket = "b";
  session.name = std::move(name);
  return session;
}

TEST(StorageUploadsTest, IdleSessionsExpireAndUseKeepsThemAlive) {
  StorageUploads uploads(/*idleMillis=*/1000, /*maxSessions=*/10);
  std::string kept = uploads.start(sessionFor("kept"), 0);
  std::string idle = uploads.start(sessionFor("idle"), 0);
  EXPECT_TRUE(std::regex_match(kept, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(kept, idle);
  ASSERT_TRUE(uploads.find(kept, 900)); // touched: idle from 900 on
  EXPECT_EQ(uploads.count(1000), 2u);   // exactly the idle time is still alive
  EXPECT_EQ(uploads.count(1001), 1u);
  EXPECT_FALSE(uploads.find(idle, 1001));
  UploadSession* alive = uploads.find(kept, 1900);
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->name, "kept");
  EXPECT_FALSE(uploads.find(kept, 2901));
  EXPECT_EQ(uploads.count(2901), 0u);
}

TEST(StorageUploadsTest, TheLeastRecentlyUsedSessionGivesWayToANewOne) {
  StorageUploads uploads(/*idleMillis=*/100000, /*maxSessions=*/2);
  std::string first = uploads.start(sessionFor("first"), 0);
  std::string second = uploads.start(sessionFor("second"), 1);
  ASSERT_TRUE(uploads.find(first, 2)); // now the second is the least recently used
  std::string third = uploads.start(sessionFor("third"), 3);
  EXPECT_TRUE(uploads.find(first, 4));
  EXPECT_FALSE(uploads.find(second, 4));
  EXPECT_TRUE(uploads.find(third, 4));
  EXPECT_EQ(uploads.count(4), 2u);
}

} // namespace
} // namespace vod::backend
