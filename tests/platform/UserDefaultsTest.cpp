#include "platform/stores/UserDefaults.h"

#include "platform/stores/Sandbox.h"
#include "platform/text/Plist.h"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vod {
namespace {

class UserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Sandbox::makeTemporaryRoot();
    Sandbox::setRoot(root_);
    Sandbox::setBundleIdentifier("com.example.tasks");
    UserDefaults::resetStandardForTesting();
  }
  void TearDown() override {
    UserDefaults::resetStandardForTesting();
    Sandbox::setBundleIdentifier("vod");
    Sandbox::setRoot({});
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path file() const { return root_ / "Library" / "Preferences" / "com.example.tasks.plist"; }
  std::filesystem::path root_;
};

TEST_F(UserDefaultsTest, RemoveAllObjectsEmptiesTheFileAsWellAsMemory) {
  UserDefaults defaults(root_ / "suite.plist");
  ASSERT_FALSE(defaults.setObject("a", Value(1)));
  ASSERT_FALSE(defaults.setObject("b", Value("two")));
  ASSERT_FALSE(defaults.removeAllObjects());
  EXPECT_TRUE(defaults.objectForKey("a").isNull());
  UserDefaults reread(root_ / "suite.plist");
  EXPECT_TRUE(reread.objectForKey("a").isNull());
  EXPECT_TRUE(reread.objectForKey("b").isNull());
  ASSERT_FALSE(reread.setObject("c", Value(3))); // the emptied file still takes new keys
  EXPECT_EQ(UserDefaults(root_ / "suite.plist").integerForKey("c"), 3);
}

TEST_F(UserDefaultsTest, StoresAndReadsTypedValues) {
  auto defaults = UserDefaults::standard();
  EXPECT_EQ(defaults->path(), file());
  EXPECT_TRUE(defaults->objectForKey("missing").isNull());
  EXPECT_FALSE(defaults->stringForKey("missing"));
  EXPECT_FALSE(defaults->boolForKey("missing"));

  ASSERT_FALSE(defaults->setObject("flag", Value(true)));
  ASSERT_FALSE(defaults->setObject("count", Value(42)));
  ASSERT_FALSE(defaults->setObject("ratio", Value(2.5)));
  ASSERT_FALSE(defaults->setObject("name", Value("tasks")));
  ASSERT_FALSE(defaults->setObject("yes", Value("YES")));
  ASSERT_FALSE(defaults->setObject("config", Value(Dictionary{{"a", Value(1)}})));

  EXPECT_TRUE(defaults->boolForKey("flag"));
  EXPECT_TRUE(defaults->boolForKey("count"));
  EXPECT_TRUE(defaults->boolForKey("yes"));
  ASSERT_FALSE(defaults->setObject("no", Value("no")));
  EXPECT_FALSE(defaults->boolForKey("no"));
  EXPECT_EQ(defaults->integerForKey("count"), 42);
  EXPECT_EQ(defaults->integerForKey("ratio"), 2);
  EXPECT_EQ(defaults->integerForKey("flag"), 1);
  EXPECT_EQ(defaults->doubleForKey("ratio"), 2.5);
  EXPECT_EQ(defaults->stringForKey("name"), "tasks");
  EXPECT_EQ(defaults->stringForKey("count"), "42");
  EXPECT_FALSE(defaults->stringForKey("config"));
  ASSERT_TRUE(defaults->dictionaryForKey("config"));
  EXPECT_EQ(defaults->dictionaryForKey("config")->find("a")->asInt64(), 1);
  EXPECT_FALSE(defaults->dictionaryForKey("name"));

  // Null removes, as does removeObject.
  ASSERT_FALSE(defaults->setObject("name", Value()));
  EXPECT_TRUE(defaults->objectForKey("name").isNull());
  ASSERT_FALSE(defaults->removeObject("count"));
  EXPECT_EQ(defaults->integerForKey("count"), 0);
}

TEST_F(UserDefaultsTest, RefusesValuesAPropertyListCannotHold) {
  auto defaults = UserDefaults::standard();
  auto error = defaults->setObject("bad", Value(Array{Value(1), Value()}));
  ASSERT_TRUE(error);
  EXPECT_TRUE(defaults->objectForKey("bad").isNull());
}

TEST_F(UserDefaultsTest, ReadingLeavesNoTraceAndTheFirstWriteMakesTheFolder) {
  auto defaults = UserDefaults::standard();
  EXPECT_TRUE(defaults->objectForKey("anything").isNull());
  EXPECT_FALSE(std::filesystem::exists(root_ / "Library"));
  ASSERT_FALSE(defaults->setObject("now", Value(1)));
  EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(UserDefaultsTest, FileIsPrivateAndWrittenAtOnce) {
  ASSERT_FALSE(UserDefaults::standard()->setObject("token", Value("abc")));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto stored = readPlistDictionaryFile(file());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored.value().find("token")->asString(), "abc");
}

// Every change is written through, so synchronize writes only what is not in the file yet: a change
// whose write failed, or values whose file has gone. A synchronize after a written change leaves the
// file as it is (the same file, not a replaced copy).
TEST_F(UserDefaultsTest, SynchronizeWritesOnlyWhatTheFileLacks) {
  const std::filesystem::path folder = root_ / "suite";
  const std::filesystem::path path = folder / "defaults.plist";
  auto inode = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  auto stored = [&](const char* key) {
    auto read = readPlistDictionaryFile(path);
    const Value* value = read.ok() ? read.value().find(key) : nullptr;
    return value ? *value : Value();
  };
  UserDefaults defaults(path);
  ASSERT_FALSE(defaults.setObject("a", Value(1)));
  const ino_t written = inode();
  ASSERT_NE(written, ino_t{0});
  EXPECT_FALSE(defaults.synchronize());
  EXPECT_EQ(inode(), written);

  // The file removed behind the object's back is written again.
  std::filesystem::remove(path);
  EXPECT_FALSE(defaults.synchronize());
  EXPECT_EQ(stored("a").asInt64(), 1);

  // A write that failed (the folder is taken by a file) leaves the change in memory; once the way is
  // free, synchronize stores it.
  std::filesystem::remove_all(folder);
  std::ofstream(folder) << "not a folder";
  EXPECT_TRUE(defaults.setObject("b", Value("two")));
  EXPECT_EQ(defaults.objectForKey("b").asString(), "two");
  std::filesystem::remove(folder);
  EXPECT_FALSE(defaults.synchronize());
  EXPECT_EQ(stored("a").asInt64(), 1);
  EXPECT_EQ(stored("b").asString(), "two");
}

TEST_F(UserDefaultsTest, SurvivesANewProcess) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A fresh process writes and ends without any clean-up.
    UserDefaults::resetStandardForTesting();
    bool ok = !UserDefaults::standard()->setObject("written-by-child", Value(int64_t{1234567890123}));
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  UserDefaults::resetStandardForTesting();
  EXPECT_EQ(UserDefaults::standard()->integerForKey("written-by-child"), 1234567890123);
}

TEST_F(UserDefaultsTest, UnreadableFileIsSetAsideNotOverwritten) {
  // Text, and a binary list whose key holds U+0000 (the platform library would assert on it).
  const std::string damaged[] = {
      "this is not a property list",
      std::string("bplist00\xd1\x01\x02\x62\x00\xe9\x00\x00\x10\x01\x08\x0b\x10\x00\x00\x00\x00\x00\x00\x01"
                  "\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                  "\x00\x00\x12",
                  53),
  };
  for (const std::string& contents : damaged) {
    std::filesystem::path aside = file();
    aside += ".corrupt";
    std::filesystem::remove(aside);
    std::filesystem::remove(file());
    UserDefaults::resetStandardForTesting();
    std::filesystem::create_directories(file().parent_path());
    { std::ofstream(file(), std::ios::binary) << contents; }
    auto defaults = UserDefaults::standard();
    EXPECT_TRUE(defaults->objectForKey("anything").isNull());
    ASSERT_FALSE(defaults->setObject("fresh", Value(1)));
    EXPECT_EQ(defaults->integerForKey("fresh"), 1);
    std::ifstream in(aside, std::ios::binary);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, contents);
  }
}

TEST_F(UserDefaultsTest, ConcurrentWritersAllLand) {
  auto defaults = UserDefaults::standard();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([defaults, t] {
      for (int i = 0; i < 20; ++i) {
        defaults->setObject("k" + std::to_string(t) + "-" + std::to_string(i), Value(i));
        defaults->integerForKey("k0-0");
      }
    });
  }
  for (auto& th : threads) th.join();
  UserDefaults::resetStandardForTesting();
  auto reread = UserDefaults::standard();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(reread->integerForKey("k" + std::to_string(t) + "-" + std::to_string(i)), i);
    }
  }
}

TEST_F(UserDefaultsTest, AFileReplacedWhileAnotherInstanceLoadsItIsReadWholeNeverSetAside) {
  // One instance rewrites the file with values of two sizes while fresh instances of the same file
  // load it: each load sees the old file or the new one, whole, and keeps it where it is.
  const std::string shortValue = "corto";
  const std::string longValue(4096, 'x');
  auto writer = std::make_shared<UserDefaults>(file());
  ASSERT_FALSE(writer->setObject("v", Value(shortValue)));
  std::atomic<bool> done{false};
  std::thread rewrites([&] {
    for (int i = 0; i < 300; ++i) writer->setObject("v", Value(i % 2 ? longValue : shortValue));
    done = true;
  });
  std::filesystem::path aside = file();
  aside += ".corrupt";
  int loads = 0, wrong = 0;
  while (!done) {
    UserDefaults reader(file());
    std::optional<std::string> value = reader.stringForKey("v");
    ++loads;
    if (value != shortValue && value != longValue) ++wrong;
  }
  rewrites.join();
  EXPECT_EQ(wrong, 0) << "of " << loads << " loads";
  EXPECT_FALSE(std::filesystem::exists(aside));
  EXPECT_EQ(UserDefaults(file()).stringForKey("v"), longValue);
}

} // namespace
} // namespace vod
