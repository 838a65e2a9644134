/*
 * Checks that the vendor identifier is created on first request, stored in a file under the
 * sandbox root and then returned unchanged. The fixture gives each test a fresh temporary root,
 * and switching to another root plays the part of a second installation.
 */
#include "platform/application/Device.h"

#include "platform/stores/Sandbox.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vod {
namespace {

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Sandbox::makeTemporaryRoot();
    Sandbox::setRoot(root_);
  }
  void TearDown() override {
    // The root is process-wide, so it is reset before its folder goes away.
    Sandbox::setRoot({});
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path file() const { return root_ / "Library" / "Preferences" / "identifierForVendor"; }
  std::filesystem::path root_;
};

TEST_F(DeviceTest, TheVendorIDIsMadeOnceAndKeptPrivately) {
  std::optional<std::string> first = Device::identifierForVendor();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 36u);
  // Index 14 follows 8 + 1 + 4 + 1 characters, so it is the first digit of the third group.
  EXPECT_EQ(first->at(14), '4'); // a random (version 4) UUID, nothing taken from the machine
  EXPECT_EQ(Device::identifierForVendor(), first);
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // No partial files are left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(file().parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(DeviceTest, ADamagedFileIsReplacedAndAnotherInstallationHasItsOwnID) {
  std::optional<std::string> first = Device::identifierForVendor();
  ASSERT_TRUE(first);
  // The call returns an error or nothing, so ASSERT_FALSE means the damage was written.
  ASSERT_FALSE(writeFileAtomically(file(), "not an identifier", 0600));
  std::optional<std::string> replaced = Device::identifierForVendor();
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced, first);
  EXPECT_EQ(Device::identifierForVendor(), replaced);

  std::filesystem::path other = Sandbox::makeTemporaryRoot();
  Sandbox::setRoot(other);
  EXPECT_NE(Device::identifierForVendor(), replaced);
  Sandbox::setRoot(root_);
  std::filesystem::remove_all(other);
}

} // namespace
} // namespace vod
