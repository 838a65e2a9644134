// A test program run by SkippedCasesTest: built with the account of skipped cases alone
// (SkippedCases.cpp, its list of allowances SkippingChildAllowedSkips), without a sandbox, as it
// writes nothing. One case passes; one skips with the reason VOD_SKIP_REASON gives, if any (an
// empty one: a skip without a reason); one fails when VOD_FAIL is set.
//   VOD_SKIP_REASON="a reason" support_skipping_child
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

TEST(SkippingChild, Passes) {
  EXPECT_EQ(std::string("passes").size(), 6u);
}

TEST(SkippingChild, SkipsForTheReasonGiven) {
  if (const char* reason = std::getenv("VOD_SKIP_REASON")) GTEST_SKIP() << reason;
}

TEST(SkippingChild, FailsWhenAsked) {
  EXPECT_EQ(std::getenv("VOD_FAIL"), nullptr) << "asked to fail";
}

} // namespace
