// The `db` command-line client end to end: the backend runs in this process, each command runs as
// a child process against it over TLS with the backend's client configuration.
#include "E2ETestSupport.h"
#include "backend/Backend.h"
#include "backend/DatabaseService.h"
#include "platform/Sandbox.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vod::e2e {
namespace {

constexpr std::chrono::seconds kWait{60};

// A child process whose stdout and stderr are read into strings by a thread of its own.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<std::string> argStrings = args;
    std::vector<char*> argv;
    for (auto& arg : argStrings) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = environment;
    std::vector<char*> envp;
    for (auto& entry : envStrings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    reader_ = std::thread([this, outFd = out[0], errFd = err[0]] { read(outFd, errFd); });
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (reader_.joinable()) reader_.join();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // Waits for the exit; the exit status (-1 when killed by a signal).
  int wait() {
    int status = 0;
    if (!exited_ && ::waitpid(pid_, &status, 0) == pid_) {
      exited_ = true;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (reader_.joinable()) reader_.join();
    return exitStatus_;
  }
  void terminate() { ::kill(pid_, SIGTERM); }
  std::string out() const {
    std::lock_guard<std::mutex> guard(lock_);
    return out_;
  }
  std::string err() const {
    std::lock_guard<std::mutex> guard(lock_);
    return err_;
  }
  bool waitForOutput(const std::function<bool(const std::string&)>& predicate) const {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!predicate(out())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  void read(int outFd, int errFd) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
          continue;
        }
        std::lock_guard<std::mutex> guard(lock_);
        (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
      }
    }
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int exitStatus_ = -1;
  std::thread reader_;
  mutable std::mutex lock_;
  std::string out_;
  std::string err_;
};

class DbToolE2ETest : public LocalBackendTest {
 protected:
  void SetUp() override {
    LocalBackendTest::SetUp();
    if (HasFatalFailure()) return;
    token_ = backend_->database().mintIdToken("cli-user");
  }

  // Starts `db --config <backend config> args...` with the token in its environment (unless
  // `withToken` is false) and its own data folder.
  std::unique_ptr<Child> db(const std::vector<std::string>& args, bool withToken = true) {
    std::vector<std::string> argv{VOD_DB_TOOL, "--config", backend_->clientConfigFile().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"HOME=" + (root_ / "home").string(), "VOD_HOME=" + (root_ / "cli").string(),
                                 "PATH=/usr/bin:/bin"};
    if (withToken) env.push_back("VOD_DATABASE_TOKEN=" + token_);
    auto child = std::make_unique<Child>(argv, env);
    EXPECT_TRUE(child->started());
    return child;
  }
  // Runs a command to its end: (exit status, stdout, stderr).
  std::tuple<int, std::string, std::string> run(const std::vector<std::string>& args, bool withToken = true) {
    auto child = db(args, withToken);
    int status = child->wait();
    return {status, child->out(), child->err()};
  }

  std::string token_;
};

TEST_F(DbToolE2ETest, AWatchOrderedByTimeStampShowsASetMadeByAnotherProcess) {
  auto watch = db({"watch", "/tasks/global", "--order-by-child", "TimeStamp"});
  ASSERT_TRUE(watch->waitForOutput([](const std::string& out) { return out == "null\n"; })) << watch->err();

  auto [status1, out1, err1] = run({"set", "/tasks/global/k1", R"({"Title":"late","TimeStamp":20})"});
  EXPECT_EQ(status1, 0) << err1;
  auto [status2, out2, err2] = run({"set", "/tasks/global/k2", R"({"Title":"early","TimeStamp":10})"});
  EXPECT_EQ(status2, 0) << err2;

  const std::string expected =
      R"({"k2":{"TimeStamp":10,"Title":"early"},"k1":{"TimeStamp":20,"Title":"late"}})";
  ASSERT_TRUE(watch->waitForOutput([&](const std::string& out) {
    return out.size() >= expected.size() + 1 &&
           out.compare(out.size() - expected.size() - 1, expected.size(), expected) == 0;
  })) << watch->out();
  watch->terminate();
  watch->wait();

  auto [status3, out3, err3] = run({"get", "/tasks/global/k1/Title"});
  EXPECT_EQ(status3, 0) << err3;
  EXPECT_EQ(out3, "\"late\"\n");
}

TEST_F(DbToolE2ETest, UpdateRemoveAndIncrementChangeTheStoredData) {
  EXPECT_EQ(std::get<0>(run({"set", "/item", R"({"a":1,"b":2})"})), 0);
  EXPECT_EQ(std::get<0>(run({"update", "/item", R"({"b":3,"c/d":4})"})), 0);
  EXPECT_EQ(std::get<1>(run({"get", "/item"})), "{\"a\":1,\"b\":3,\"c\":{\"d\":4}}\n");
  EXPECT_EQ(std::get<0>(run({"remove", "/item/a"})), 0);
  EXPECT_EQ(std::get<1>(run({"get", "/item"})), "{\"b\":3,\"c\":{\"d\":4}}\n");
  EXPECT_EQ(std::get<1>(run({"tx-increment", "/count"})), "1\n");
  EXPECT_EQ(std::get<1>(run({"tx-increment", "/count"})), "2\n");
  EXPECT_EQ(std::get<1>(run({"get", "/count"})), "2\n");
}

TEST_F(DbToolE2ETest, BadInputIsRefusedWithAClearError) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"set", "/x", "{bad"}, 2, "db: invalid JSON"},
      {{"set", "/x.y", "1"}, 2, "db: invalid path \"/x.y\""},
      {{"get", "/a#b"}, 2, "db: invalid path"},
      {{"update", "/x", "[1]"}, 2, "db: update needs a JSON object"},
      {{"watch", "/x", "--limit-to-last", "zero"}, 2, "db: --limit-to-last needs a positive whole number"},
      {{"frobnicate", "/x"}, 2, "db: unknown command frobnicate"},
      {{"set", "/x"}, 2, "db: set takes 2 arguments"},
      {{"tx-increment", "/text"}, 1, "db: tx-increment: the value is not a whole number"},
  };
  EXPECT_EQ(std::get<0>(run({"set", "/text", "\"words\""})), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto [status, out, err] = run(c.args);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
  }
  // Without a token the default rules refuse the write.
  auto [status, out, err] = run({"set", "/x", "1"}, false);
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("db: set failed: Permission denied"), std::string::npos) << err;
}

} // namespace
} // namespace vod::e2e
