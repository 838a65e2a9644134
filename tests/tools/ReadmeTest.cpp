// The README's commands as a newcomer runs them, in its order, on a fresh data folder:
// `scripts/run` in the background, then each `db` line. Also the scripts' own mistakes.
#include "tests/tools/CliTestSupport.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vod::testing {
namespace {

// The words of a shell command line: white space separates, single quotes keep text as it is, a
// '#' outside quotes starts a comment.
std::vector<std::string> shellWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (char c : line) {
    if (quoted) {
      if (c == '\'') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == '\'') {
      quoted = inWord = true;
    } else if (c == '#' && !inWord) {
      break;
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// The commands shown in the README (indented lines running scripts/run or build/tools/db), in order.
std::vector<std::vector<std::string>> readmeCommands() {
  std::ifstream readme(std::string(VOD_SOURCE_DIR) + "/README.md");
  std::vector<std::vector<std::string>> commands;
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("    scripts/run", 0) == 0 || line.rfind("    build/tools/db ", 0) == 0) {
      commands.push_back(shellWords(line));
    }
  }
  return commands;
}

class ReadmeTest : public CliTest {
 protected:
  // A script of the checkout, run with the test's build folder.
  std::unique_ptr<ChildProcess> script(const std::string& name, const std::vector<std::string>& args,
                                       const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{"/bin/bash", std::string(VOD_SOURCE_DIR) + "/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> settings{std::string("VOD_BUILD_DIR=") + VOD_BUILD_DIR, "JOBS=2"};
    settings.insert(settings.end(), extra.begin(), extra.end());
    std::vector<std::string> env = environment(settings);
    return std::make_unique<ChildProcess>(argv, env);
  }
};

TEST_F(ReadmeTest, TheReadmesCommandsWorkInTheirOrderOnAFreshDataFolder) {
  std::vector<std::vector<std::string>> commands = readmeCommands();
  ASSERT_GE(commands.size(), 7u);
  ASSERT_EQ(commands[0], (std::vector<std::string>{"scripts/run"}));

  auto run = script("scripts/run", {});
  ASSERT_TRUE(run->waitForOutput(
      [](const std::string& out) { return out.find("ready\n") != std::string::npos; }, kScriptStartGuard))
      << run->out() << run->err();
  EXPECT_NE(run->out().find("local backend data: " + dataDir().string() + "\n"), std::string::npos)
      << run->out();

  std::unique_ptr<ChildProcess> watch;
  std::vector<std::pair<std::string, Finished>> results;
  for (size_t i = 1; i < commands.size(); ++i) {
    std::vector<std::string> args(commands[i].begin() + 1, commands[i].end());
    SCOPED_TRACE(args[0]);
    if (args[0] == "watch") {
      watch = startDb(args);
      ASSERT_TRUE(watch->waitForOutput([](const std::string& out) { return !out.empty(); })) << watch->err();
      continue;
    }
    Finished finished = db(args);
    ASSERT_TRUE(finished.status);
    EXPECT_EQ(*finished.status, 0) << finished.err;
    EXPECT_EQ(finished.err, "");
    results.emplace_back(args[0], finished);
  }
  for (const auto& [command, finished] : results) {
    if (command == "get") {
      EXPECT_NE(finished.out.find("\"Title\":\"Reponer\""), std::string::npos) << finished.out;
    }
    if (command == "tx-increment") {
      EXPECT_EQ(finished.out, "1\n");
    }
  }
  ASSERT_TRUE(watch);
  EXPECT_TRUE(watch->waitForOutput([](const std::string& out) {
    const std::string last = "{\"t2\":{\"TimeStamp\":2,\"Title\":\"Contar\"}}\n";
    return out.size() >= last.size() && out.compare(out.size() - last.size(), last.size(), last) == 0;
  })) << watch->out();
  watch->signal(SIGINT);
  EXPECT_EQ(watch->waitWithin(kHangGuard), 130);

  run->signal(SIGINT);
  EXPECT_EQ(run->waitWithin(kHangGuard), 0) << run->err();
  // The developer's token is in its file, never in what the backend prints.
  std::ifstream tokenFile(dataDir() / "keys" / "dev-id-token");
  std::string token;
  std::getline(tokenFile, token);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(run->out().find(token), std::string::npos);
  EXPECT_EQ(run->err().find(token), std::string::npos);
  // Nothing of the session in the home folder: db writes nowhere else.
  EXPECT_TRUE(std::filesystem::is_empty(folder_ / "home"));
}

TEST_F(ReadmeTest, ScriptMistakesEndBeforeBuildingWithWhatToDo) {
  struct Case {
    std::string script;
    std::vector<std::string> args;
    std::vector<std::string> extra;
    int status;
    std::string out; // the start of standard output
    std::string err; // the start of standard error
  };
  const std::vector<Case> cases = {
      {"scripts/run", {"--help"}, {}, 0, "usage: scripts/run [--data-dir DIR]", ""},
      {"scripts/run", {"-h"}, {}, 0, "usage: scripts/run [--data-dir DIR]", ""},
      {"scripts/run",
       {"--http-port", "web"},
       {},
       2,
       "",
       "scripts/run: --http-port needs a port number from 1 to 65535, not 'web'\n"},
      {"scripts/run", {"--data-dir"}, {}, 2, "", "scripts/run: --data-dir needs a value"},
      {"scripts/run", {"--bogus"}, {}, 2, "", "scripts/run: unknown option '--bogus'"},
      {"scripts/run", {}, {"JOBS=many"}, 2, "", "run: JOBS must be a positive whole number"},
      {"scripts/setup", {}, {"JOBS=0"}, 2, "", "setup: JOBS must be a positive whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script + " " + (c.args.empty() ? std::string() : c.args[0]));
    auto child = script(c.script, c.args, c.extra);
    EXPECT_EQ(child->waitWithin(kHangGuard), c.status);
    EXPECT_EQ(child->out().substr(0, c.out.size()), c.out);
    EXPECT_EQ(child->err().substr(0, c.err.size()), c.err);
  }
  // None of them made the data folder.
  EXPECT_FALSE(std::filesystem::exists(dataDir()));
}

} // namespace
} // namespace vod::testing
