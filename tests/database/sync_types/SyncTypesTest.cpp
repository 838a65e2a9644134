/*
 * Covers the database configuration and the system clock. A configuration needs a session name,
 * starts with fixed defaults and checks a new cache size before storing it. The clock is one
 * shared object that reads the platform clock at the time of the call, so a fake clock installed
 * later still takes effect.
 */
#include "database/sync_types/FClock.h"
#include "database/sync_types/VODDatabaseConfig.h"
#include "platform/text/Error.h"
#include "platform/threads/Clock.h"

#include <gtest/gtest.h>

namespace vod {
namespace sync_types_test {

// The default constructor compiles but throws, so the mistake shows at run time and not at build
// time.
TEST(VODDatabaseConfigTest, PlainCreationIsRefused) {
  try {
    VODDatabaseConfig config;
    ADD_FAILURE() << "a configuration was made without a name";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "NSInvalidArgumentException");
    EXPECT_EQ(e.reason(), "Can't create config objects!");
  }
}

TEST(VODDatabaseConfigTest, Defaults) {
  VODDatabaseConfig config("default", nullptr);
  EXPECT_EQ(config.sessionIdentifier(), "default");
  EXPECT_FALSE(config.persistenceEnabled());
  // This is 10 * 1024 * 1024 bytes.
  EXPECT_EQ(config.persistenceCacheSizeBytes(), 10485760u);
  EXPECT_EQ(config.forceStorageEngine(), nullptr);
  EXPECT_EQ(config.authTokenProvider(), nullptr);
}

// Both limits are inclusive and count in units of 1024 * 1024: 1048576 and 104857600 are accepted,
// while one byte less or more is refused with its own message.
TEST(VODDatabaseConfigTest, CacheSizeBounds) {
  struct Case {
    uint64_t bytes;
    const char* reason; // nullptr: accepted
  } cases[] = {
      {1048576, nullptr},
      {104857600, nullptr},
      {20000000, nullptr},
      {1048575, "The minimum cache size must be at least 1MB"},
      {0, "The minimum cache size must be at least 1MB"},
      {104857601, "Rivudiza Database currently doesn't support a cache size larger than 100MB"},
  };
  for (const Case& c : cases) {
    VODDatabaseConfig config("default", nullptr);
    if (!c.reason) {
      config.setPersistenceCacheSizeBytes(c.bytes);
      EXPECT_EQ(config.persistenceCacheSizeBytes(), c.bytes);
      continue;
    }
    try {
      config.setPersistenceCacheSizeBytes(c.bytes);
      ADD_FAILURE() << "accepted " << c.bytes;
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), "NSInvalidArgumentException");
      EXPECT_EQ(e.reason(), c.reason);
    }
    // The check has to come before the assignment, so the default is still in place after the
    // throw.
    EXPECT_EQ(config.persistenceCacheSizeBytes(), 10485760u) << "a refused size changes nothing";
  }
}

TEST(FSystemClockTest, SharedAndFollowsThePlatformClock) {
  EXPECT_EQ(FSystemClock::clock(), FSystemClock::clock());
  // The fraction .25 has an exact binary form, so the times can be compared for equality without a
  // tolerance.
  ScopedFakeClock fake(1712345678.25);
  EXPECT_EQ(FSystemClock::clock()->currentTime(), 1712345678.25);
}

} // namespace sync_types_test
} // namespace vod
