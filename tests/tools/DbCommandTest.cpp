// `db` as a person uses it against a running local-backend process: every mistake ends at once
// with a message that says what to do, values of any size come from files or standard input, and
// values come back as the model exports them.
#include "backend/accounts/IdTokens.h"
#include "tests/tools/CliTestSupport.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <variant>

namespace vod::testing {
namespace {

// `levels` objects nested around 1, as JSON text.
std::string nestedJson(int levels) {
  // nestedJson(2) gives {"a":{"a":1}}, and 0 levels give a bare 1.
  std::string text;
  for (int i = 0; i < levels; ++i) text += "{\"a\":";
  text += "1";
  text.append(static_cast<size_t>(levels), '}');
  return text;
}

// Whole seconds since the Unix epoch, the unit tokenFrom() is given.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every test here begins with a backend already serving dataDir(), which a test may stop or
// replace.
class DbCommandTest : public CliTest {
 protected:
  // The base class goes first, since startBackend() needs folder_. A failed ASSERT here makes
  // gtest skip the test body, so the tests may use backend_ unchecked.
  void SetUp() override {
    CliTest::SetUp();
    backend_ = startBackend();
    ASSERT_TRUE(backend_);
  }
  // Lets go of the backend before the base class removes the folder its data lies in.
  void TearDown() override {
    backend_.reset();
    CliTest::TearDown();
  }

  // A token signed with the key in `dataDir`, issued at `issuedAt` for `lifetime` seconds.
  static std::string tokenFrom(const std::filesystem::path& dataDir, int64_t issuedAt, int64_t lifetime) {
    auto signer = backend::IdTokenSigner::open(dataDir);
    if (auto* error = std::get_if<Error>(&signer)) {
      // ASSERT macros return without a value and so cannot stand in a function that returns a
      // string; the failure is recorded and an empty token handed back.
      ADD_FAILURE() << error->localizedDescription();
      return "";
    }
    return std::get<std::shared_ptr<backend::IdTokenSigner>>(signer)->mintIdToken("someone", "vod-local",
                                                                                  issuedAt, lifetime);
  }

  std::filesystem::path writeFile(const std::string& name, const std::string& text) {
    std::filesystem::path file = folder_ / name;
    // Binary mode writes the text byte for byte. The temporary stream is closed at the end of the
    // statement, so the file is complete before its path is returned.
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

  std::unique_ptr<ChildProcess> backend_;
};

TEST_F(DbCommandTest, EveryMistakeEndsAtOnceWithItsMessageAndExitStatus) {
  // Signed with the backend's own key, so only the time is wrong: issued 7200 s ago for 60 s, it
  // ran out 7140 s ago.
  const std::string expired = tokenFrom(dataDir(), now() - 7200, 60);
  // The reverse: still valid for an hour, but signed with the key of another folder. The refusal
  // has to come from the database, whose words the message then quotes.
  const std::string forged = tokenFrom(folder_ / "elsewhere", now(), 3600);
  const std::string deepFile = writeFile("deep.json", nestedJson(1000)).string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    int status;
    std::string error; // the start of standard error
  };
  const std::vector<Case> cases = {
      {"expired token",
       {"get", "/x", "--token", expired},
       {},
       1,
       "db: token expired: restart scripts/run or pass --token\n"},
      {"token the database refuses",
       {"get", "/x", "--token", forged},
       {},
       1,
       "db: token expired: restart scripts/run or pass --token (the database said: invalid_token ("},
      {"malformed token", {"--token", "not-a-token", "get", "/x"}, {}, 1, "db: the token is not an ID token"},
      {"key with a dot",
       {"set", "/a.b", "1"},
       {},
       2,
       "db: invalid path \"/a.b\": must be a non-empty string and not contain '.'"},
      {"bad JSON",
       {"set", "/x", "{\"a\": 1,\n  tru}"},
       {},
       2,
       "db: invalid JSON in the value at line 2, column 3: "},
      {"bad JSON on standard input",
       {"set", "/x", "-"},
       "[1,\n\n 2,,3]",
       2,
       "db: invalid JSON in standard input at line 3, column 4: "},
      {"value 1,000 deep", {"set", "/x", "@" + deepFile}, {}, 2, "db: the value nests too deep to be sent"},
      {"value deeper than a path may reach",
       {"set", "/x", "-"},
       nestedJson(40),
       1,
       "db: set /x failed: Path is too deep.\n"},
      {"missing value file",
       {"set", "/x", "@" + (folder_ / "none.json").string()},
       {},
       2,
       "db: cannot read " + (folder_ / "none.json").string() + ": No such file or directory\n"},
      {"unknown option", {"get", "/x", "--bogus"}, {}, 2, "db: unknown option --bogus\nusage: db "},
      {"watch option elsewhere",
       {"get", "/x", "--limit-to-last", "3"},
       {},
       2,
       "db: --limit-to-last is an option of watch only\n"},
      {"unknown command", {"frob", "/x"}, {}, 2, "db: unknown command frob\nusage: db "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Finished run = db(c.args, {}, c.input);
    // Fatal, because the next line reads the status, and a killed command has none.
    ASSERT_TRUE(run.status) << "still running after " << kHangGuard.count() << " s";
    EXPECT_EQ(*run.status, c.status) << run.err;
    // Only as much as the case gives is compared, so a case can stop before wording it does not
    // pin down, such as the reason after a JSON position.
    EXPECT_EQ(run.err.substr(0, c.error.size()), c.error);
    EXPECT_EQ(run.err.find("[Rivudiza/Database]"), std::string::npos) << run.err; // no log lines
    EXPECT_EQ(run.out, "");
  }
  // Nothing was written by any of them.
  EXPECT_EQ(db({"get", "/x"}).out, "null\n");
}

TEST_F(DbCommandTest, HelpSaysWhatEachCommandDoesTheDefaultsAndTheExitStatus) {
  // The first list spells out its type because the loop's element type is deduced from it; bare
  // braces have none. In the last one --help wins over a complete get command.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"help"}, {"get", "/x", "--help"}}) {
    SCOPED_TRACE(args[0]);
    Finished run = db(args);
    ASSERT_TRUE(run.status);
    EXPECT_EQ(*run.status, 0);
    EXPECT_EQ(run.out.rfind("usage: db ", 0), 0u) << run.out;
    for (const char* part : {"tx-increment PATH    add 1", "(default: 30)", "VOD_DATABASE_TOKEN",
                             "keys/dev-id-token", "Exit status: 0"}) {
      EXPECT_NE(run.out.find(part), std::string::npos) << part;
    }
  }
}

TEST_F(DbCommandTest, WithoutABackendItSaysSoAtOnce) {
  // Read while the backend still runs, as the message expected below must name this port.
  std::string port = printed(*backend_, "https-port");
  backend_->terminate();
  EXPECT_EQ(backend_->waitWithin(kHangGuard), 0);
  // A read, a write and a transaction, so that none of them waits for a connection that will not
  // come.
  for (const char* command : {"get", "remove", "tx-increment"}) {
    SCOPED_TRACE(command);
    Finished run = db({command, "/x"});
    ASSERT_TRUE(run.status);
    EXPECT_EQ(*run.status, 1);
    EXPECT_EQ(run.err,
              "db: cannot connect to vod-local.db.localhost:" + port + " (is scripts/run running?)\n");
  }
  // The entry replaces XDG_DATA_HOME with a folder nobody created. Here db fails for want of a
  // configuration, where above it had one and found no server.
  Finished noConfig = db({"get", "/x"}, {"XDG_DATA_HOME=" + (folder_ / "nothing").string()});
  ASSERT_TRUE(noConfig.status);
  EXPECT_EQ(*noConfig.status, 1);
  EXPECT_EQ(noConfig.err,
            "db: no configuration at " + (folder_ / "nothing" / "vod-backend").string() +
                "/DuziveService-Info.plist (start the backend with scripts/run, or pass --config)\n");
}

TEST_F(DbCommandTest, ATwentyMegabyteValueFromAFileIsStoredAndReadBack) {
  // The backend takes 1 MiB a message unless told otherwise: one started for larger values.
  backend_.reset();
  // 32u << 20 is 33,554,432 bytes, room for the text of about 21 million built below.
  backend_ = startBackend({"--max-message-bytes", std::to_string(32u << 20)});
  ASSERT_TRUE(backend_);
  std::string text = "{";
  // An entry is 1011 characters plus a comma, so 21000 of them with the braces make 21,252,001,
  // above the 20,971,520 asserted below. The padded keys k00000 to k20999 sort as text in the
  // order they are written, which lets the value read back be compared with the text itself.
  for (int i = 0; i < 21000; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%05d", i);
    text += std::string(i ? "," : "") + "\"" + key + "\":\"" + std::string(1000, 'a' + i % 26) + "\"";
  }
  text += "}";
  ASSERT_GT(text.size(), 20u << 20);
  std::filesystem::path file = writeFile("big.json", text);
  // Twenty megabytes each way: a second or two on a quiet machine, far more on one that builds
  // beside the suites. The bound only tells a hang from slow work, and db's own wait for the
  // database is stretched to match.
  constexpr std::chrono::seconds kBigValueGuard{180};
  // Ten seconds less than the guard, 170 against 180, so db can report its own timeout before the
  // test kills it.
  const std::string dbWait = std::to_string(kBigValueGuard.count() - 10);
  Finished set =
      db({"set", "/big", "@" + file.string(), "--timeout", dbWait}, {}, std::nullopt, kBigValueGuard);
  ASSERT_TRUE(set.status) << "still running after " << kBigValueGuard.count() << " s";
  EXPECT_EQ(*set.status, 0) << set.err;
  Finished get = db({"get", "/big", "--timeout", dbWait}, {}, std::nullopt, kBigValueGuard);
  ASSERT_TRUE(get.status) << "still running after " << kBigValueGuard.count() << " s";
  EXPECT_EQ(*get.status, 0) << get.err;
  // EXPECT_EQ would print both strings on a mismatch, some 42 million characters; the sizes are
  // enough.
  EXPECT_TRUE(get.out == text + "\n") << get.out.size() << " bytes back for " << text.size();
}

TEST_F(DbCommandTest, ValuesFromStandardInputAndArraysComeBackAsTheModelExportsThem) {
  struct Case {
    std::string input;
    std::string stored;
  };
  // Keys 0, 1 and 3 come back as an array with null in the gap at 2. White space around a value is
  // not kept.
  const Case cases[] = {
      {"[10,20]", "[10,20]"},
      {"{\"0\":\"a\",\"1\":\"b\",\"3\":\"d\"}", "[\"a\",\"b\",null,\"d\"]"},
      {"{\"list\":[1,[2,3]],\"n\":\"x\"}", "{\"list\":[1,[2,3]],\"n\":\"x\"}"},
      {"  \"spaced\"\n", "\"spaced\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Options may come anywhere on the line.
    Finished set = db({"set", "--timeout", "20", "/v", "-"}, {}, c.input);
    ASSERT_TRUE(set.status);
    EXPECT_EQ(*set.status, 0) << set.err;
    Finished get = db({"get", "/v", "--timeout=20"});
    EXPECT_EQ(get.out, c.stored + "\n") << get.err;
  }
}

} // namespace
} // namespace vod::testing
