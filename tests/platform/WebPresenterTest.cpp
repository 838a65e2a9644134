/*
 * Checks which URLs the presenter hands to its opener program and how that program is started. The
 * first test injects a launch function that records the argument list, so no process runs. The
 * fixture's tests use the real launch path instead, with a small script in a temporary folder as
 * the opener, and read back what the script wrote.
 */
#include "platform/application/WebPresenter.h"

#include "platform/stores/Sandbox.h"
#include "tests/support/WaitUntil.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace vod {
namespace {

namespace fs = std::filesystem;

TEST(WebPresenterTest, OnlyAnHttpsURLReachesTheLauncherAsItsOneArgument) {
  std::vector<std::vector<std::string>> launched;
  // The lambda records into launched by reference and reports success, so an error in a refused
  // case can only come from the presenter itself.
  WebPresenter presenter("xdg-open", [&](const std::vector<std::string>& argv) -> OptionalError {
    launched.push_back(argv);
    return std::nullopt;
  });
  struct Case {
    const char* url;
    bool opened;
  };
  const Case cases[] = {
      {"https://project.web.localhost/__/auth/handler?apiKey=k&eventId=abc;x=$(id)", true},
      {"HTTPS://Project.web.localhost/page", true},
      {"http://project.web.localhost/__/auth/handler", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://project.web.localhost/a b", false},
      {"--help", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The vector is shared by all cases; without this, an earlier launch would break the counts
    // below.
    launched.clear();
    OptionalError error = presenter.openURL(c.url);
    if (c.opened) {
      EXPECT_FALSE(error);
      ASSERT_EQ(launched.size(), 1u);
      EXPECT_EQ(launched[0], (std::vector<std::string>{"xdg-open", c.url}));
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->domain, kWebPresenterErrorDomain);
      EXPECT_EQ(error->code, kWebPresenterErrorRefusedURL);
      EXPECT_TRUE(launched.empty());
    }
  }
}

// A stand-in opener that writes how many arguments it got and each one, one per line.
class WebPresenterSpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Sandbox::makeTemporaryRoot();
    opener_ = root_ / "opener";
    output_ = root_ / "arguments";
    std::ofstream script(opener_);
    // The script writes to a ".part" name and renames it at the end, so once the output file
    // exists it is complete and the polling test cannot read half of it.
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" << output_.string() << ".part\"\nmv \""
           << output_.string() << ".part\" \"" << output_.string() << "\"\n";
    // Closing flushes the script and drops the write handle; Linux refuses to execute a file that
    // is still open for writing.
    script.close();
    fs::permissions(opener_, fs::perms::owner_all);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string readOutput() const {
    std::ifstream in(output_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path root_, opener_, output_;
};

TEST_F(WebPresenterSpawnTest, TheOpenerRunsWithoutAShellAndGetsTheURLWhole) {
  WebPresenter presenter(opener_.string());
  EXPECT_TRUE(presenter.isAvailable());
  // Shell syntax in the URL stays text: the opener sees one argument, and no file is made.
  const std::string url = "https://check.localhost/?a=1;touch${IFS}" + (root_ / "made").string() +
                          "&b=$(touch${IFS}" + (root_ / "made2").string() + ")|x`id`";
  ASSERT_FALSE(presenter.openURL(url));
  // The opener is a separate process and may still be running when openURL returns, so the test
  // polls for its output.
  ASSERT_TRUE(testing::waitUntil([&] { return fs::exists(output_); }, std::chrono::seconds(20)));
  // The leading 1 is the script's argument count: a URL split at a space or semicolon would give
  // another number.
  EXPECT_EQ(readOutput(), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(root_ / "made"));
  EXPECT_FALSE(fs::exists(root_ / "made2"));
}

TEST_F(WebPresenterSpawnTest, AMissingOpenerIsReportedAndNotAvailable) {
  WebPresenter missing("vod-no-such-url-opener");
  EXPECT_FALSE(missing.isAvailable());
  OptionalError error = missing.openURL("https://check.localhost/");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kWebPresenterErrorCannotLaunch);
  EXPECT_FALSE(WebPresenter((root_ / "not-there").string()).isAvailable());
}

} // namespace
} // namespace vod
