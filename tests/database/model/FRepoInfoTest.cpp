/*
 * Checks how a repository's host, security flag and namespace become display and websocket URLs,
 * and how a host named by the server replaces the configured one. setInternalHost changes the host
 * used in connection URLs and stores it in the shared FHostCache under the configured host, where
 * a later FRepoInfo for that host finds it. Since this cache outlives each info, the fixture
 * resets it around every test.
 */
#include "database/model/FRepoInfo.h"

#include "platform/stores/Sandbox.h"
#include "platform/stores/UserDefaults.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace vod {
namespace f_repo_info_test {

class FRepoInfoTest : public testing::Test {
 protected:
  // Remembered hosts go to the standard user defaults, so each test gets its own sandbox.
  void SetUp() override {
    root_ = Sandbox::makeTemporaryRoot();
    Sandbox::setRoot(root_);
    UserDefaults::resetStandardForTesting();
    // Null drops any installed cache; shared() can still be used afterwards and then works on the
    // user defaults.
    FHostCache::setShared(nullptr);
  }
  void TearDown() override {
    // Without this, a cache installed by one test, such as CountingCache, would still answer in
    // the next.
    FHostCache::setShared(nullptr);
    UserDefaults::resetStandardForTesting();
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path root_;
};

TEST_F(FRepoInfoTest, FieldsDescriptionAndUrls) {
  FRepoInfo info("mine.example.com", true, "mine");
  EXPECT_EQ(info.host(), "mine.example.com");
  EXPECT_EQ(info.domain(), "example.com");
  EXPECT_EQ(info.namespace_(), "mine");
  EXPECT_TRUE(info.secure());
  EXPECT_EQ(info.internalHost(), "mine.example.com");
  EXPECT_EQ(info.description(), "https://mine.example.com");
  EXPECT_EQ(info.connectionURL(), "wss://mine.example.com/.ws?v=5&ns=mine");
  EXPECT_EQ(info.connectionURLWithLastSessionID("S1"), "wss://mine.example.com/.ws?v=5&ns=mine&ls=S1");

  FRepoInfo insecure("mine.localhost.test:9000", false, "mine");
  EXPECT_EQ(insecure.description(), "http://mine.localhost.test:9000");
  EXPECT_EQ(insecure.connectionURL(), "ws://mine.localhost.test:9000/.ws?v=5&ns=mine");
  // The domain is everything after the first dot, port included.
  EXPECT_EQ(insecure.domain(), "localhost.test:9000");
}

TEST_F(FRepoInfoTest, InternalHostIsRememberedAndCleared) {
  FRepoInfo info("mine.example.com", true, "mine");
  info.setInternalHost("s-1.example.com");
  EXPECT_EQ(info.internalHost(), "s-1.example.com");
  EXPECT_EQ(info.connectionURLWithLastSessionID("S"), "wss://s-1.example.com/.ws?v=5&ns=mine&ls=S");
  // The key holds the configured host, not the remembered one, so a new info can look it up
  // knowing only its configuration.
  EXPECT_EQ(FHostCache::shared()->stringForKey("rivudiza:host:mine.example.com"), "s-1.example.com");

  // A new info for the same configured host starts on the remembered host; another host does not.
  EXPECT_EQ(FRepoInfo("mine.example.com", true, "mine").internalHost(), "s-1.example.com");
  EXPECT_EQ(FRepoInfo("other.example.com", true, "other").internalHost(), "other.example.com");

  info.clearInternalHostCache();
  // Clearing undoes both effects: this info returns to its configured host and the stored entry is
  // gone.
  EXPECT_EQ(info.internalHost(), "mine.example.com");
  EXPECT_FALSE(FHostCache::shared()->stringForKey("rivudiza:host:mine.example.com").has_value());
  EXPECT_EQ(FRepoInfo("mine.example.com", true, "mine").internalHost(), "mine.example.com");
}

// A server names its host without the port it serves on; the configured port is kept, so the
// next connection goes where the first one went.
TEST_F(FRepoInfoTest, RememberedHostKeepsTheConfiguredPort) {
  const struct {
    const char* configured;
    const char* named;
    // The configured port is added only if the named host has none: s-2.db.localhost becomes
    // s-2.db.localhost:9000, while an explicit 9443 stays. In "[::1]:9000" the colons inside the
    // brackets belong to the address, so the port is 9000.
    const char* used;
  } cases[] = {
      {"127.0.0.1:47123", "127.0.0.1", "127.0.0.1:47123"},
      {"mine.db.localhost:9000", "s-2.db.localhost", "s-2.db.localhost:9000"},
      {"mine.db.localhost:9000", "s-2.db.localhost:9443", "s-2.db.localhost:9443"},
      {"mine.example.com", "s-1.example.com", "s-1.example.com"},
      {"[::1]:9000", "s-1.example.com", "s-1.example.com:9000"},
  };
  for (const auto& c : cases) {
    FRepoInfo info(c.configured, false, "mine");
    info.setInternalHost(c.named);
    EXPECT_EQ(info.internalHost(), c.used) << c.configured << " " << c.named;
    // A second info has no host set on it, so this result must come through the cache.
    EXPECT_EQ(FRepoInfo(c.configured, false, "mine").internalHost(), c.used)
        << c.configured << " " << c.named;
    EXPECT_EQ(info.connectionURL(), std::string("ws://") + c.used + "/.ws?v=5&ns=mine");
    // Two cases share the configured host mine.db.localhost:9000; clearing keeps the first from
    // leaking into the second.
    info.clearInternalHostCache();
  }
  // A host remembered without its port by an earlier version is read back with it.
  FHostCache::shared()->setString("rivudiza:host:127.0.0.1:47123", "127.0.0.1");
  // The stored value has no port, so it must be completed on reading as well as on setting.
  EXPECT_EQ(FRepoInfo("127.0.0.1:47123", false, "mine").internalHost(), "127.0.0.1:47123");
}

TEST_F(FRepoInfoTest, InstalledCacheIsUsedAndEqualHostWritesNothing) {
  // Knows one remembered host and counts writes without storing them, so lookups keep answering
  // "cached.b.c" whatever is set.
  struct CountingCache : FHostCache {
    int writes = 0;
    std::optional<std::string> stringForKey(const std::string& key) override {
      return key == "rivudiza:host:a.b.c" ? std::optional<std::string>("cached.b.c") : std::nullopt;
    }
    void setString(const std::string&, const std::string&) override { ++writes; }
    void removeKey(const std::string&) override {}
  };
  auto cache = std::make_shared<CountingCache>();
  FHostCache::setShared(cache);
  FRepoInfo info("a.b.c", true, "a");
  EXPECT_EQ(info.internalHost(), "cached.b.c");
  info.setInternalHost("cached.b.c");
  // Setting the host already in use must not touch the cache; only the change to "new.b.c" counts
  // as a write.
  EXPECT_EQ(cache->writes, 0);
  info.setInternalHost("new.b.c");
  EXPECT_EQ(cache->writes, 1);
}

} // namespace f_repo_info_test
} // namespace vod
