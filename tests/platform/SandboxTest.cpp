#include "platform/stores/Sandbox.h"

#include "tests/support/ScopedEnvironment.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vod {
namespace {

unsigned modeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = Sandbox::makeTemporaryRoot();
    root_ = base_ / "data";
    Sandbox::setRoot(root_);
  }
  void TearDown() override {
    Sandbox::setRoot({});
    std::filesystem::remove_all(base_);
  }
  std::filesystem::path base_;
  std::filesystem::path root_;
};

TEST_F(SandboxTest, CreatesStandardFoldersPrivately) {
  struct Case {
    std::filesystem::path path;
    const char* relative;
  } cases[] = {
      {Sandbox::documents(), "Documents"},
      {Sandbox::caches(), "Library/Caches"},
      {Sandbox::applicationSupport(), "Library/Application Support"},
      {Sandbox::preferences(), "Library/Preferences"},
      {Sandbox::tmp(), "tmp"},
      {Sandbox::keychains(), "Library/Keychains"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.path, root_ / c.relative);
    EXPECT_TRUE(std::filesystem::is_directory(c.path)) << c.relative;
    EXPECT_EQ(modeOf(c.path), 0700u) << c.relative;
  }
  EXPECT_EQ(Sandbox::root(), root_);
  EXPECT_EQ(modeOf(root_), 0700u);
  EXPECT_EQ(modeOf(root_ / "Library"), 0700u);
  EXPECT_EQ(modeOf(base_), 0700u);
}

TEST_F(SandboxTest, RootFallsBackToEnvironment) {
  Sandbox::setRoot({});
  {
    testing::ScopedEnvironment home("VOD_HOME", (base_ / "env-root").string());
    EXPECT_EQ(Sandbox::root(), base_ / "env-root");
  }
  testing::ScopedEnvironment home("VOD_HOME", nullptr);
  testing::ScopedEnvironment xdg("XDG_DATA_HOME", (base_ / "xdg").string());
  Sandbox::setBundleIdentifier("com.example.tasks");
  EXPECT_EQ(Sandbox::documents(), base_ / "xdg" / "com.example.tasks" / "Documents");
  Sandbox::setBundleIdentifier("vod");
}

TEST_F(SandboxTest, WritesFilesAtomicallyWithMode) {
  std::filesystem::path file = Sandbox::documents() / "state.bin";
  ASSERT_FALSE(writeFileAtomically(file, "first"));
  ASSERT_FALSE(writeFileAtomically(file, std::string("second\0x", 8)));
  std::ifstream in(file, std::ios::binary);
  std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(contents, std::string("second\0x", 8));
  EXPECT_EQ(modeOf(file), 0600u);
  // Nothing but the file is left in the folder.
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);

  auto error = writeFileAtomically(root_ / "no-such-folder" / "x", "data");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "NSPOSIXErrorDomain");
  EXPECT_EQ(error->code, ENOENT);
}

} // namespace
} // namespace vod
