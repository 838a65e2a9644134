/*
 * Gives each command-line test a private folder, runs the backend and db as child processes
 * against it, and removes it at the end. SetUp must run first, because every path handed to a
 * child is built on folder_. The backend gets dataDir() as an argument, while db is led to the
 * same place by XDG_DATA_HOME from environment(). db() is startDb() plus a bounded wait; startDb()
 * alone serves commands that keep running.
 */
#include "tests/tools/CliTestSupport.h"

#include "platform/stores/Sandbox.h"

#include <cstdlib>
#include <sstream>

namespace vod::testing {

void CliTest::SetUp() {
  folder_ = Sandbox::makeTemporaryRoot();
  std::filesystem::create_directories(folder_ / "home");
}

// The error_code overload keeps a failed removal from throwing out of the teardown.
void CliTest::TearDown() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::vector<std::string> CliTest::environment(const std::vector<std::string>& extra) const {
  std::vector<std::string> env{"HOME=" + (folder_ / "home").string(),
                               "XDG_DATA_HOME=" + (folder_ / "xdg").string()};
  for (const char* name : {"PATH", "TMPDIR"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  for (const std::string& entry : extra) {
    // The '=' stays in the name, so "HOME=" replaces only HOME and not a variable whose name
    // merely begins that way. Each entry must therefore hold a '='.
    std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& existing) { return existing.rfind(name, 0) == 0; });
    env.push_back(entry);
  }
  return env;
}

std::unique_ptr<ChildProcess> CliTest::startBackend(const std::vector<std::string>& extraArgs) {
  std::vector<std::string> args{LOCAL_BACKEND_PATH, "--data-dir", dataDir().string()};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  auto backend = std::make_unique<ChildProcess>(args, environment());
  bool ready =
      backend->waitForOutput([](const std::string& out) { return out.find("ready\n") != std::string::npos; });
  // On a timeout the child's error output goes into the failure, and the child itself is dropped
  // on return.
  EXPECT_TRUE(ready) << backend->err();
  return ready ? std::move(backend) : nullptr;
}

std::string CliTest::printed(const ChildProcess& backend, const std::string& name) {
  std::istringstream lines(backend.out());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return "";
}

std::unique_ptr<ChildProcess> CliTest::startDb(const std::vector<std::string>& args,
                                               const std::vector<std::string>& extra,
                                               std::optional<std::string> input) {
  std::vector<std::string> argv{VOD_DB_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = std::make_unique<ChildProcess>(argv, environment(extra), std::move(input));
  EXPECT_TRUE(child->started());
  return child;
}

Finished CliTest::db(const std::vector<std::string>& args, const std::vector<std::string>& extra,
                     std::optional<std::string> input, std::chrono::seconds limit) {
  auto child = startDb(args, extra, std::move(input));
  std::optional<int> status = child->waitWithin(limit);
  return Finished{status, child->out(), child->err()};
}

} // namespace vod::testing
