// A process that returns from main with websocket connections opening and open exits cleanly:
// nothing left on the pool or network threads may use a library that exit has torn down.
#include "tests/database/transport/TransportTestSupport.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vod::testing {
namespace process_exit_test {

// Runs the child; returns its wait status, or nullopt when it did not end within `limit` (it is
// then killed).
std::optional<int> runChild(const std::vector<std::string>& args, std::chrono::seconds limit) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

TEST(ProcessExitTest, ExitingWithOpenConnectionsNeitherCrashesNorHangs) {
  LocalBackend server;
  for (int run = 0; run < 50; ++run) {
    auto status =
        runChild({VOD_EXIT_CHILD, server.url(true), server.caFile(), "8"}, std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << "run " << run << " hung at exit";
    ASSERT_TRUE(WIFEXITED(*status)) << "run " << run << " ended by signal " << WTERMSIG(*status);
    ASSERT_EQ(WEXITSTATUS(*status), 0) << "run " << run;
  }
}

} // namespace process_exit_test
} // namespace vod::testing
