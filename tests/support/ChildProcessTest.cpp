// A child process of a test: it ends with the test program that started it, however that program
// is killed; and a wait for its output ends as soon as the output has ended without what it waits
// for.
#include "tests/support/ChildProcess.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace vod::testing {
namespace {

// A test program killed while a child it started through ChildProcess runs (its X server, its
// session bus) leaves nothing running: neither the child, though it has a process group of its own
// that no kill of the program's group reaches and ignores the gentle signals, nor what the child
// started in its group.
TEST(ChildProcessTest, AChildAndItsGroupEndWithTheTestProgramThatStartedItHoweverThatIsKilled) {
  struct Case {
    const char* name;
    int signal;
    bool wholeGroup; // the signal sent to the program's process group, as a terminal's Ctrl+C does
  } cases[] = {
      {"the program killed", SIGKILL, false},
      {"the program's group killed", SIGKILL, true},
      {"the program terminated", SIGTERM, false},
      {"Ctrl+C in its terminal", SIGINT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess program(
        {CHILD_OF_A_KILLED_PROGRAM_PATH, "/bin/sh", "-c", "trap '' TERM INT HUP; sleep 301 & exec sleep 300"},
        {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(program.started());
    std::string told;
    ASSERT_TRUE(program.waitForOutput([&](const std::string& out) {
      const size_t end = out.find('\n');
      if (end != std::string::npos) told = out.substr(0, end);
      return end != std::string::npos;
    })) << program.err();
    const pid_t group = static_cast<pid_t>(std::stol(told)); // the child, its group's leader
    ASSERT_TRUE(GroupKeeper::groupRuns(group));
    ASSERT_NE(::getpgid(group), ::getpgid(program.pid())) << "the child has a process group of its own";

    ::kill(c.wholeGroup ? -program.pid() : program.pid(), c.signal);
    EXPECT_EQ(program.wait(), -1) << "the program ended by the signal";
    // A guard against a hang: the child and its group are killed as the program ends.
    bool gone = false;
    for (int i = 0; i < 2000 && !gone; ++i) {
      gone = !GroupKeeper::groupRuns(group);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(gone) << "the child's group " << group << " still runs after its program ended";
    if (!gone) ::kill(-group, SIGKILL);
  }
}

// A wait for output that cannot come any more ends when the output ends, not at its limit: a
// daemon that fails as it starts is known to have failed at once.
TEST(ChildProcessTest, AWaitForOutputEndsWhenTheOutputEndsWithoutIt) {
  struct Case {
    const char* name;
    const char* script;
    bool found;
  } cases[] = {
      {"a program that fails at once, saying why on its error output", "echo 'cannot start' >&2; exit 1",
       false},
      {"a program that prints something else and ends", "echo other; exit 0", false},
      {"a program that closes its output and goes on", "exec >&- 2>&-; sleep 300", false},
      {"a program that prints what is waited for and goes on", "echo ready; sleep 300", true},
  };
  constexpr std::chrono::seconds kLimit{30};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child({"/bin/sh", "-c", c.script}, {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(child.started());
    const auto start = std::chrono::steady_clock::now();
    const bool found = child.waitForOutput(
        [](const std::string& out) { return out.find("ready") != std::string::npos; }, kLimit);
    EXPECT_EQ(found, c.found) << child.out() << child.err();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, kLimit) << "the wait went on to its limit: "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                              << " ms";
  }
}

// A program that cannot be executed is not started.
TEST(ChildProcessTest, AProgramThatCannotBeExecutedIsNotStarted) {
  ChildProcess child({"/nonexistent/program"}, {});
  EXPECT_FALSE(child.started());
}

} // namespace
} // namespace vod::testing
