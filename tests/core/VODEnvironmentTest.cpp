/*
 * Checks a dictionary shared between threads, and queries about the running process: whether an
 * executable image is encrypted, whether the app counts as a store build, and whether there is a
 * shared application. The encryption checks work on byte vectors put together by a helper, so they
 * need no executable on disk. The other environment checks change process-wide settings, the
 * store-build override and the main bundle path, and put them back at the end because later tests
 * run in the same process.
 */
#include "core/VODAppEnvironmentUtil.h"
#include "core/VODMutableDictionary.h"
#include "platform/application/Application.h"
#include "platform/stores/Bundle.h"
#include "platform/text/Value.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace vod {
namespace {

TEST(VODMutableDictionaryTest, ReadsSeeWritesFromOtherThreads) {
  VODMutableDictionary<Value> map;
  std::atomic<bool> mismatch{false};
  std::vector<std::thread> threads;
  // Each thread prefixes its keys with its own number, as in "3:1999", so no two threads write the
  // same key and each must read back exactly what it has just stored. That makes 4 x 2000 = 8000
  // entries; a lost write would lower the count.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string key = std::to_string(t) + ":" + std::to_string(i);
        map.setObject(Value(i), key);
        auto got = map.objectForKey(key);
        if (!got || got->asInt64() != i) mismatch = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(mismatch);
  EXPECT_EQ(map.count(), 8000u);
}

TEST(VODMutableDictionaryTest, NilRemovesAndDictionaryIsACopy) {
  VODMutableDictionary<Value> map;
  map.setObject(Value("a"), "k");
  // Taken before the removal, so it must still hold its one entry when the map is empty.
  auto copy = map.dictionary();
  map.setObject(std::nullopt, "k");
  EXPECT_EQ(map.count(), 0u);
  EXPECT_FALSE(map.objectForKey("k"));
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy.at("k").asString(), "a");
  map.setObject(Value(1), "x");
  EXPECT_EQ(map.description(), "{x = 1}");
  map.removeAllObjects();
  EXPECT_EQ(map.description(), "{}");
}

// Builds a 64-bit executable header with one load command of the given kind and crypt id.
std::vector<uint8_t> image(uint32_t magic, uint32_t fileType, uint32_t command, uint32_t cryptId) {
  std::vector<uint8_t> b;
  // Appends the lowest byte first, so 24 becomes the bytes 24, 0, 0, 0.
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  bool is64 = magic == 0xfeedfacf;
  put(magic);
  put(0x01000007); // cpu type
  put(3);          // cpu subtype
  put(fileType);
  put(2); // two commands: a filler, then the one under test
  put(24 + 24);
  put(0);
  if (is64) put(0); // reserved
  put(0x19);        // a segment command as filler
  put(24);
  for (int i = 0; i < 4; ++i) put(0);
  put(command);
  put(24);
  put(0); // crypt offset
  put(0); // crypt size
  put(cryptId);
  put(0);
  return b;
}

TEST(VODAppEnvironmentUtilTest, EncryptionInfoIsReadFromTheExecutableHeader) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool encrypted;
  } cases[] = {
      {image(0xfeedfacf, 2, 0x2C, 1), true},
      {image(0xfeedfacf, 2, 0x2C, 0), false},
      {image(0xfeedfacf, 2, 0x21, 1), false}, // a 32-bit command in a 64-bit image
      {image(0xfeedface, 2, 0x21, 1), true},
      {image(0xfeedfacf, 6, 0x2C, 1), false}, // not the main executable
      {{0x7f, 'E', 'L', 'F', 2, 1, 1, 0}, false},
      {{}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VODAppEnvironmentUtil::isExecutableImageEncrypted(c.bytes), c.encrypted);
  // A command of size 0 must not loop for ever.
  auto looping = image(0xfeedfacf, 2, 0x2C, 1);
  // The 64-bit header takes 32 bytes, so offset 36 is the size field of the filler command. Its
  // value, 24, fits in the lowest byte, and clearing that byte makes the whole size 0; a reader
  // that steps forward by the size would stay on the filler.
  looping[32 + 4] = 0;
  EXPECT_FALSE(VODAppEnvironmentUtil::isExecutableImageEncrypted(looping));
}

TEST(VODAppEnvironmentUtilTest, StoreBuildFollowsTheSetting) {
  VODAppEnvironmentUtil::setStoreBuildForTesting(true);
  EXPECT_TRUE(VODAppEnvironmentUtil::isFromAppStore());
  VODAppEnvironmentUtil::setStoreBuildForTesting(false);
  EXPECT_FALSE(VODAppEnvironmentUtil::isFromAppStore()); // this executable is not encrypted
  VODAppEnvironmentUtil::setStoreBuildForTesting(std::nullopt);
  ASSERT_TRUE(VODAppEnvironmentUtil::deviceModel().has_value());
  EXPECT_FALSE(VODAppEnvironmentUtil::systemVersion().empty());
}

TEST(VODAppEnvironmentUtilTest, SharedApplicationIsTheProcessesOutsideAnExtension) {
  EXPECT_EQ(VODAppEnvironmentUtil::sharedApplication(), Application::shared());
  Bundle::setMainBundlePath("/nonexistent/Share.appex");
  EXPECT_EQ(VODAppEnvironmentUtil::sharedApplication(), nullptr);
  Bundle::setMainBundlePath("");
  EXPECT_NE(VODAppEnvironmentUtil::sharedApplication(), nullptr);
}

} // namespace
} // namespace vod
