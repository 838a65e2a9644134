/*
 * Checks what a process can ask about itself: its arguments, its environment with overrides laid
 * on top, and facts about the system. Arguments and overrides are static state shared by the whole
 * test program, so tests put back what they change. An override shows only through ProcessInfo;
 * getenv keeps giving the real value.
 */
#include "platform/stores/ProcessInfo.h"

#include <atomic>
#include <gtest/gtest.h>
#include <optional>
#include <stdlib.h>
#include <string>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

namespace vod {
namespace {

TEST(ProcessInfoTest, ArgumentsAreSetAndQueried) {
  auto saved = ProcessInfo::arguments();
  const char* argv[] = {"app", "-VODDebugEnabled", "--data-dir", "/tmp/x"};
  // The count has to match the array, which, unlike the argv of main, has no null pointer at its
  // end.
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
  // The real environment, as the test program was started with it (HOME is set before any test runs).
  const char* home = ::getenv("HOME");
  // Asserted, because building a std::string from a null pointer below is undefined.
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(ProcessInfo::environment("HOME"), std::string(home));
  EXPECT_EQ(ProcessInfo::environment("VOD_PROCESS_INFO_TEST_NEVER_SET"), std::nullopt);
}

TEST(ProcessInfoTest, AnOverrideWinsUntilClearedAndLeavesTheRealEnvironmentAlone) {
  const std::string home = ::getenv("HOME");
  // Here nullopt is an override in its own right: the variable reads as not set even though it
  // exists. Clearing the override is a different step, which brings the real value back.
  struct Case {
    const char* name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"HOME", "/elsewhere"},                             // a set variable given another value
      {"HOME", std::nullopt},                             // a set variable read as not set
      {"VOD_PROCESS_INFO_TEST_NEVER_SET", "value"},       // an unset variable given a value
      {"VOD_PROCESS_INFO_TEST_NEVER_SET", std::string()}, // ... an empty one
  };
  for (const Case& c : cases) {
    // Read before the override is set: the real HOME, or nullopt for the variable that is never
    // set. Clearing must lead back to exactly this.
    std::optional<std::string> before = ProcessInfo::environment(c.name);
    ProcessInfo::setEnvironmentOverride(c.name, c.value);
    EXPECT_EQ(ProcessInfo::environment(c.name), c.value) << c.name;
    EXPECT_EQ(::getenv("HOME"), home); // the process's environment is untouched
    EXPECT_EQ(::getenv("VOD_PROCESS_INFO_TEST_NEVER_SET"), nullptr);
    ProcessInfo::clearEnvironmentOverride(c.name);
    EXPECT_EQ(ProcessInfo::environment(c.name), before) << c.name;
  }
}

TEST(ProcessInfoTest, OverridesAreSafeWhileOtherThreadsRead) {
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      std::optional<std::string> value = ProcessInfo::environment("VOD_PROCESS_INFO_TEST_RACE");
      // No value is a valid reading, as the writer clears the override between two settings;
      // anything but "a" or "b" would be a torn or stale string.
      EXPECT_TRUE(!value || *value == "a" || *value == "b");
      reads.fetch_add(1);
    }
  });
  // Runs at least 2000 rounds and goes on until the reader has read once; otherwise a thread that
  // starts late could let the test pass with no overlap.
  for (int i = 0; i < 2000 || reads.load() == 0; ++i) {
    ProcessInfo::setEnvironmentOverride("VOD_PROCESS_INFO_TEST_RACE", i % 2 ? "a" : "b");
    ProcessInfo::clearEnvironmentOverride("VOD_PROCESS_INFO_TEST_RACE");
  }
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
}

TEST(ProcessInfoTest, SystemFacts) {
  utsname info{};
  ASSERT_EQ(uname(&info), 0);
  EXPECT_EQ(ProcessInfo::machine(), info.machine);
  std::string version = ProcessInfo::systemVersion();
  EXPECT_FALSE(version.empty());
  // Searching backwards from position 0 can match only at the start, so this tests that the
  // release begins with the version, as "6.1.0-18-amd64" begins with "6.1.0".
  EXPECT_EQ(std::string(info.release).rfind(version, 0), 0u);
  EXPECT_EQ(ProcessInfo::processIdentifier(), static_cast<int>(::getpid()));
  EXPECT_FALSE(ProcessInfo::hostName().empty());
}

TEST(ProcessInfoTest, LeadingVersionOfKernelReleases) {
  struct Case {
    const char* release;
    const char* version;
  };
  // The version is the leading run of numbers joined by single dots. A dot without a number after
  // it is dropped, so "6.1." gives "6.1" and "6..1" gives "6"; text that does not start with a
  // digit gives an empty string.
  for (auto c : {Case{"6.1.0-18-amd64", "6.1.0"}, Case{"5.15.0", "5.15.0"}, Case{"6.8.0-rc3", "6.8.0"},
                 Case{"4.19.112+", "4.19.112"}, Case{"6.1.", "6.1"}, Case{"6..1", "6"}, Case{"linux", ""},
                 Case{"", ""}}) {
    EXPECT_EQ(detail::leadingVersion(c.release), c.version) << c.release;
  }
}

} // namespace
} // namespace vod
