// The test binaries' sandbox (TestSandbox.cpp) leaves nothing in the temporary folder it was made
// in, whether the tests pass or fail, and also when the program itself writes into it as it ends.
#include "tests/support/ChildProcess.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

extern char** environ;

namespace vod::testing {
namespace {

TEST(TestSandboxTest, ATestProgramLeavesNothingInItsTemporaryFolder) {
  struct Case {
    const char* name;
    const char* filter;
    int status;
  } cases[] = {
      {"its tests pass, and it writes into the sandbox as it ends", "*WritesIntoTheSandboxAndAgainAtExit", 0},
      {"a test fails", "*Fails", 1},
      {"both", "*", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Folders of this test's own sandbox, given to the child as its home and temporary folder.
    const std::filesystem::path base = std::filesystem::temp_directory_path() / "keeper";
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base / "home");
    std::filesystem::create_directories(base / "tmp");
    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string text(*entry);
      if (!text.starts_with("HOME=") && !text.starts_with("TMPDIR=")) environment.push_back(text);
    }
    environment.push_back("HOME=" + (base / "home").string());
    environment.push_back("TMPDIR=" + (base / "tmp").string());
    ChildProcess child({SANDBOX_KEEPER_CHILD_PATH, std::string("--gtest_filter=") + c.filter}, environment);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(), c.status) << child.out() << child.err();
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(base / "tmp"))
      left.push_back(std::filesystem::relative(entry.path(), base).string());
    EXPECT_TRUE(left.empty()) << "left: " << ::testing::PrintToString(left);
    std::filesystem::remove_all(base);
  }
}

} // namespace
} // namespace vod::testing
