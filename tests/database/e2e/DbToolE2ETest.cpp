// The `db` command-line client end to end: the backend runs in this process, each command runs as
// a child process against it over TLS with the backend's client configuration.
#include "E2ETestSupport.h"
#include "backend/Backend.h"
#include "backend/database/DatabaseService.h"
#include "platform/stores/Sandbox.h"
#include "tests/support/ChildProcess.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace vod::e2e {
namespace db_tool_e2_e_test {

// Each test gets its own backend and token. Commands that keep running are started with db() and
// stay under the test's control; commands that end go through run(), which is db() plus a wait.
class DbToolE2ETest : public LocalBackendTest {
 protected:
  void SetUp() override {
    LocalBackendTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the token would be asked of a backend that did not start.
    if (HasFatalFailure()) return;
    token_ = backend_->database().mintIdToken("cli-user");
  }

  // Starts `db --config <backend config> args...` with the token in its environment (unless
  // `withToken` is false) and its own data folder.
  std::unique_ptr<testing::ChildProcess> db(const std::vector<std::string>& args, bool withToken = true) {
    std::vector<std::string> argv{VOD_DB_TOOL, "--config", backend_->clientConfigFile().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Both folders lie under the sandbox root, so TearDown removes whatever the command stored
    // there.
    std::vector<std::string> env{"HOME=" + (root_ / "home").string(), "VOD_HOME=" + (root_ / "cli").string(),
                                 "PATH=/usr/bin:/bin"};
    if (withToken) env.push_back("VOD_DATABASE_TOKEN=" + token_);
    auto child = std::make_unique<testing::ChildProcess>(argv, env);
    // A fatal ASSERT needs a function returning void, so a child that did not start is recorded
    // here and the test goes on.
    EXPECT_TRUE(child->started());
    return child;
  }
  // Runs a command to its end: (exit status, stdout, stderr).
  std::tuple<int, std::string, std::string> run(const std::vector<std::string>& args, bool withToken = true) {
    auto child = db(args, withToken);
    // The output is read only after the exit, so it is complete. A command that does not end by
    // itself, such as watch, would block here.
    int status = child->wait();
    return {status, child->out(), child->err()};
  }

  std::string token_;
};

TEST_F(DbToolE2ETest, AWatchOrderedByTimeStampShowsASetMadeByAnotherProcess) {
  auto watch = db({"watch", "/tasks/global", "--order-by-child", "TimeStamp"});
  // Waiting for the first null shows that the watch is listening on the still empty location
  // before the sets begin.
  ASSERT_TRUE(watch->waitForOutput([](const std::string& out) { return out == "null\n"; })) << watch->err();

  // k1 is written first but carries the later TimeStamp, so neither the order of writing nor the
  // order of keys gives the expected k2, k1.
  auto [status1, out1, err1] = run({"set", "/tasks/global/k1", R"({"Title":"late","TimeStamp":20})"});
  EXPECT_EQ(status1, 0) << err1;
  auto [status2, out2, err2] = run({"set", "/tasks/global/k2", R"({"Title":"early","TimeStamp":10})"});
  EXPECT_EQ(status2, 0) << err2;

  const std::string expected =
      R"({"k2":{"TimeStamp":10,"Title":"early"},"k1":{"TimeStamp":20,"Title":"late"}})";
  ASSERT_TRUE(watch->waitForOutput([&](const std::string& out) {
    // The watch may print several states, so only the tail is compared: the expected text plus one
    // last character, the newline. The size check comes first because the unsigned subtraction
    // would wrap on shorter output.
    return out.size() >= expected.size() + 1 &&
           out.compare(out.size() - expected.size() - 1, expected.size(), expected) == 0;
  })) << watch->out();
  // The watch would go on listening, so it is told to end before the wait.
  watch->terminate();
  watch->wait();

  auto [status3, out3, err3] = run({"get", "/tasks/global/k1/Title"});
  EXPECT_EQ(status3, 0) << err3;
  EXPECT_EQ(out3, "\"late\"\n");
}

TEST_F(DbToolE2ETest, UpdateRemoveAndIncrementChangeTheStoredData) {
  EXPECT_EQ(std::get<0>(run({"set", "/item", R"({"a":1,"b":2})"})), 0);
  // An update merges: a is kept, b is replaced, and the key "c/d" is taken as a path, so 4 ends up
  // in a new child c.
  EXPECT_EQ(std::get<0>(run({"update", "/item", R"({"b":3,"c/d":4})"})), 0);
  EXPECT_EQ(std::get<1>(run({"get", "/item"})), "{\"a\":1,\"b\":3,\"c\":{\"d\":4}}\n");
  EXPECT_EQ(std::get<0>(run({"remove", "/item/a"})), 0);
  EXPECT_EQ(std::get<1>(run({"get", "/item"})), "{\"b\":3,\"c\":{\"d\":4}}\n");
  // Nothing is stored at /count yet, and the absent value counts as 0. The second call is a new
  // process, so its 2 shows that the first result reached the backend.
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
  // In these cases status 2 goes with arguments refused as they stand, and status 1 with a command
  // that fails on the data it finds.
  const std::vector<Case> cases = {
      {{"set", "/x", "{bad"}, 2, "db: invalid JSON"},
      {{"set", "/x.y", "1"}, 2, "db: invalid path \"/x.y\""},
      {{"get", "/a#b"}, 2, "db: invalid path"},
      {{"update", "/x", "[1]"}, 2, "db: update needs a JSON object"},
      {{"watch", "/x", "--limit-to-last", "zero"}, 2, "db: --limit-to-last needs a positive whole number"},
      {{"frobnicate", "/x"}, 2, "db: unknown command frobnicate"},
      {{"set", "/x"}, 2, "db: set takes a path and a value"},
      {{"tx-increment", "/text"}, 1, "db: tx-increment: the value at /text is not a whole number"},
  };
  // The tx-increment case needs a stored value that is not a number.
  EXPECT_EQ(std::get<0>(run({"set", "/text", "\"words\""})), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto [status, out, err] = run(c.args);
    EXPECT_EQ(status, c.status);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test. A
    // case may therefore give just the beginning of a message, as the one for /a#b does.
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
  }
  // Without a token the default rules refuse the write.
  auto [status, out, err] = run({"set", "/x", "1"}, false);
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("db: set /x failed: Permission denied"), std::string::npos) << err;
}

} // namespace db_tool_e2_e_test
} // namespace vod::e2e
