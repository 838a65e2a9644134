// A skip is never a pass (SkippedCases.cpp): a test program with a skipped case names it with its
// reason and exits with the status ctest shows as skipped; one with a failed case fails as before;
// under CI=true a skip fails the program unless its list of allowances names the case and the
// start of its reason.
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

extern char** environ;

namespace vod::testing {
namespace {

TEST(SkippedCasesTest, ATestProgramWithASkippedCaseSaysSoAndNeverPasses) {
  const std::string skipped = "tests: skipped SkippingChild.SkipsForTheReasonGiven: ";
  const std::string refused = " (under CI=true a failure: " SKIPPING_CHILD_ALLOWED_SKIPS " does not list it)";
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    int status;
    const char* says; // a line of its standard output; nullptr: no case skipped
  } cases[] = {
      {"nothing skipped", {}, 0, nullptr},
      {"a skip",
       {"VOD_SKIP_REASON=a lack the list names, and more"},
       VOD_SKIPPED_EXIT_CODE,
       "a lack the list names, and more"},
      {"a skip without a reason", {"VOD_SKIP_REASON="}, VOD_SKIPPED_EXIT_CODE, "no reason given"},
      {"a reason of lines, on one", {"VOD_SKIP_REASON=one\ntwo"}, VOD_SKIPPED_EXIT_CODE, "one two"},
      {"a skip and a failure",
       {"VOD_SKIP_REASON=something did not start", "VOD_FAIL=1"},
       1,
       "something did not start"},
      {"a skip the list allows, under CI",
       {"CI=true", "VOD_SKIP_REASON=a lack the list names, and more"},
       VOD_SKIPPED_EXIT_CODE,
       "a lack the list names, and more"},
      {"a skip the list does not name, under CI",
       {"CI=true", "VOD_SKIP_REASON=something did not start"},
       1,
       "something did not start"},
      {"a reason the list allows only another case, under CI",
       {"CI=true", "VOD_SKIP_REASON=a lack only another case gives"},
       1,
       "a lack only another case gives"},
      {"a skip without a reason, under CI", {"CI=true", "VOD_SKIP_REASON="}, 1, "no reason given"},
      {"a skip the list does not name, CI not true",
       {"CI=false", "VOD_SKIP_REASON=something did not start"},
       VOD_SKIPPED_EXIT_CODE,
       "something did not start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string text(*entry);
      if (!text.starts_with("CI=") && !text.starts_with("VOD_SKIP_REASON=") && !text.starts_with("VOD_FAIL="))
        environment.push_back(text);
    }
    environment.insert(environment.end(), c.environment.begin(), c.environment.end());
    ChildProcess child({SKIPPING_CHILD_PATH, "--gtest_brief=1"}, environment);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(), c.status) << child.out() << child.err();
    const std::string out = child.out();
    if (!c.says) {
      EXPECT_EQ(out.find("tests: "), std::string::npos) << out;
      continue;
    }
    EXPECT_NE(out.find("tests: 1 of 3 cases skipped\n"), std::string::npos) << out;
    const bool fails = c.status == 1 && c.environment.front() == "CI=true";
    EXPECT_NE(out.find(skipped + c.says + (fails ? refused : "") + "\n"), std::string::npos) << out;
  }
}

} // namespace
} // namespace vod::testing
