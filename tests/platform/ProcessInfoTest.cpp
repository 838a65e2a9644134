#include "platform/application/ProcessInfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace vod {
namespace {

TEST(ProcessInfoTest, ArgumentsAreSetAndQueried) {
  auto saved = ProcessInfo::arguments();
  const char* argv[] = {"app", "-VODDebugEnabled", "--data-dir", "/tmp/x"};
  ProcessInfo::setArguments(4, argv);
  EXPECT_EQ(ProcessInfo::arguments(),
            (std::vector<std::string>{"app", "-VODDebugEnabled", "--data-dir", "/tmp/x"}));
  EXPECT_TRUE(ProcessInfo::hasArgument("-VODDebugEnabled"));
  EXPECT_FALSE(ProcessInfo::hasArgument("-VODDebugDisabled"));
  EXPECT_FALSE(ProcessInfo::hasArgument("-VODDebug")); // whole arguments only
  ProcessInfo::setArguments({"other"});
  EXPECT_FALSE(ProcessInfo::hasArgument("-VODDebugEnabled"));
  ProcessInfo::setArguments(std::move(saved));
}

TEST(ProcessInfoTest, EnvironmentLookup) {
  ::setenv("VOD_PROCESS_INFO_TEST", "value", 1);
  EXPECT_EQ(ProcessInfo::environment("VOD_PROCESS_INFO_TEST"), "value");
  ::unsetenv("VOD_PROCESS_INFO_TEST");
  EXPECT_EQ(ProcessInfo::environment("VOD_PROCESS_INFO_TEST"), std::nullopt);
}

TEST(ProcessInfoTest, SystemFacts) {
  utsname info{};
  ASSERT_EQ(uname(&info), 0);
  EXPECT_EQ(ProcessInfo::machine(), info.machine);
  std::string version = ProcessInfo::systemVersion();
  EXPECT_FALSE(version.empty());
  EXPECT_EQ(std::string(info.release).rfind(version, 0), 0u);
  EXPECT_EQ(ProcessInfo::processIdentifier(), static_cast<int>(::getpid()));
  EXPECT_FALSE(ProcessInfo::hostName().empty());
}

TEST(ProcessInfoTest, LeadingVersionOfKernelReleases) {
  struct Case {
    const char* release;
    const char* version;
  };
  for (auto c : {Case{"6.1.0-18-amd64", "6.1.0"}, Case{"5.15.0", "5.15.0"}, Case{"6.8.0-rc3", "6.8.0"},
                 Case{"4.19.112+", "4.19.112"}, Case{"6.1.", "6.1"}, Case{"6..1", "6"}, Case{"linux", ""},
                 Case{"", ""}}) {
    EXPECT_EQ(detail::leadingVersion(c.release), c.version) << c.release;
  }
}

} // namespace
} // namespace vod
