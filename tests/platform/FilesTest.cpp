/*
 * Exercises the file helpers on real files in a temporary folder made for each test and deleted
 * after it. Most of the helpers return an error or nothing, so EXPECT_FALSE on such a call means
 * that it succeeded. Results are read back through the helpers' own status and read functions or
 * through direct system calls, and the backup tests allow for file systems without extended
 * attributes.
 */
#include "platform/stores/Files.h"

#include "platform/stores/Sandbox.h"

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace vod {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = Sandbox::makeTemporaryRoot(); }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path file(const std::string& name, const std::string& contents = "x") {
    fs::path path = folder_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed out.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  // The raw attribute as backup tools read it; nullopt with `error` set when it cannot be read.
  static std::optional<std::string> backupAttribute(const fs::path& path, int& error) {
    char value[32] = {};
    ssize_t length = ::getxattr(path.c_str(), "user.xdg.robots.backup", value, sizeof value);
    // errno is copied straight away, because a later call may overwrite it.
    error = length < 0 ? errno : 0;
    if (length < 0) return std::nullopt;
    // The attribute has no terminating zero, so the string is built from the returned length.
    return std::string(value, static_cast<size_t>(length));
  }

  fs::path folder_;
};

// One behaviour for every caller: files and folders alike carry "user.xdg.robots.backup" =
// "false" after the first mark and after a second one; where the file system keeps no extended
// attributes, marking succeeds with nothing to read back.
TEST_F(FilesTest, ExcludingFromBackupSetsTheSharedAttributeOnFilesAndFolders) {
  fs::create_directory(folder_ / "folder");
  const fs::path items[] = {file("file.plist"), folder_ / "folder", file("twice.sql")};
  for (const fs::path& item : items) {
    SCOPED_TRACE(item);
    EXPECT_FALSE(isExcludedFromBackup(item));
    EXPECT_EQ(excludeFromBackup(item), std::nullopt);
    int error = 0;
    std::optional<std::string> value = backupAttribute(item, error);
    if (!value) {
      EXPECT_EQ(error, ENOTSUP); // no extended attributes here: nothing can carry the mark
      continue;
    }
    EXPECT_EQ(*value, "false");
    EXPECT_TRUE(isExcludedFromBackup(item));
    EXPECT_EQ(excludeFromBackup(item), std::nullopt); // marking again is harmless
    EXPECT_EQ(backupAttribute(item, error), "false");
  }
}

TEST_F(FilesTest, ExcludingAMissingItemFromBackupIsAPosixError) {
  OptionalError error = excludeFromBackup(folder_ / "missing");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain, "NSPOSIXErrorDomain");
  EXPECT_EQ(error->code, ENOENT);
  // The description has to match the system's own message for the code, so the test compares it
  // with the standard library's text.
  EXPECT_EQ(error->localizedDescription(), std::generic_category().message(ENOENT));
  EXPECT_FALSE(isExcludedFromBackup(folder_ / "missing"));
}

TEST_F(FilesTest, AnotherValueOfTheAttributeIsNoMark) {
  fs::path item = file("backed-up");
  // The 4 is the length of "true" without its terminator, and flags of 0 allow both creating and
  // replacing the attribute.
  if (::setxattr(item.c_str(), "user.xdg.robots.backup", "true", 4, 0) != 0) {
    GTEST_SKIP() << "no extended attributes on this file system";
  }
  // The attribute being present is not enough: the value must be "false". Marking the file then
  // has to overwrite the old value.
  EXPECT_FALSE(isExcludedFromBackup(item));
  EXPECT_EQ(excludeFromBackup(item), std::nullopt);
  EXPECT_TRUE(isExcludedFromBackup(item));
}

TEST_F(FilesTest, FreeDiskSpaceIsReadForAnExistingPathOnly) {
  std::optional<uint64_t> space = freeDiskSpace(folder_);
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(*space, 0u);
  EXPECT_LE(*space, fs::space(folder_).capacity);
  EXPECT_EQ(freeDiskSpace(folder_ / "missing"), std::nullopt);
}

TEST_F(FilesTest, FoldersAndFilesAreMadeWithTheirModesAndLinksAreNotFollowed) {
  EXPECT_FALSE(makeFolder(folder_ / "private", 0700));
  EXPECT_FALSE(makeFolder(folder_ / "private", 0700)); // already there
  // Missing parents are not created along the way; the call fails.
  EXPECT_TRUE(makeFolder(folder_ / "no" / "parent", 0700));
  std::error_code error;
  std::optional<FileStatus> status = linkStatus(folder_ / "private", error);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->isDirectory);
  EXPECT_EQ(status->permissions, 0700u);

  fs::path target = file("target", "secret");
  fs::create_symlink(target, folder_ / "link");
  EXPECT_FALSE(readFileNoFollow(folder_ / "link", error).has_value());
  // The link is refused, though its target is readable, and the error is the one that opening
  // without following links gives.
  EXPECT_EQ(error, std::errc::too_many_symbolic_link_levels);
  // Creating a file through the link must fail as well, and the target is read next to show that
  // its contents were not cut or replaced.
  EXPECT_TRUE(createFileWithMode(folder_ / "link", 0600));
  std::optional<Bytes> bytes = readFileNoFollow(target, error);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "secret");
  status = linkStatus(folder_ / "link", error);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->isDirectory);

  EXPECT_FALSE(createFileWithMode(folder_ / "db.sql", 0600));
  status = linkStatus(folder_ / "db.sql", error);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->permissions, 0600u);

  // Removing the link leaves its target in place. A path that does not exist also counts as
  // removed, while a folder is refused.
  EXPECT_FALSE(removeFile(folder_ / "link"));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_FALSE(removeFile(folder_ / "link")); // nothing there
  EXPECT_TRUE(removeFile(folder_ / "private"));
  EXPECT_FALSE(linkStatus(folder_ / "link", error).has_value());
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

TEST_F(FilesTest, AWriterAppendsAtItsOffsetsAndCutsBack) {
  fs::path path = folder_ / "log";
  int fd = createNewFileForWriting(path, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_LT(createNewFileForWriting(path, 0600), 0); // it exists now
  // errno still belongs to the failed creation here, so nothing may be called in between.
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(writeFileAt(fd, "abcdef", 6, 0), 6);
  // Writing two bytes at offset 2 turns "abcdef" into "abXYef", and cutting to 5 bytes leaves
  // "abXYe".
  EXPECT_EQ(writeFileAt(fd, "XY", 2, 2), 2);
  EXPECT_FALSE(truncateFile(fd, 5));
  closeFile(fd);
  // A failed creation returns a negative descriptor, and callers may pass that on to closeFile.
  closeFile(-1);
  std::error_code error;
  std::optional<Bytes> bytes = readFileNoFollow(path, error);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "abXYe");
  std::optional<FileStatus> status = linkStatus(path, error);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->permissions, 0600u);
}

} // namespace
} // namespace vod
