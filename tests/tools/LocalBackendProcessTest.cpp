// The local-backend program as scripts/run starts it: one backend per data folder, the same ports
// after a restart (so a running `db watch` carries on), and clear messages for a bad command line.
#include "tests/tools/CliTestSupport.h"

#include <csignal>
#include <string>

namespace vod::testing {
namespace {

using LocalBackendProcessTest = CliTest;

TEST_F(LocalBackendProcessTest, ASecondBackendOnTheFolderExitsWithTheLockMessageWhileTheFirstServesOn) {
  auto first = startBackend();
  ASSERT_TRUE(first);
  // Stored before the second backend tries the folder, so that the increment at the end shows both
  // that the value survived and that the first backend still answers.
  ASSERT_EQ(db({"set", "/kept", "1"}).status, 0);

  // Started by hand, because startBackend() would wait for a "ready" line and record a failure
  // when none came.
  ChildProcess second({LOCAL_BACKEND_PATH, "--data-dir", dataDir().string()}, environment());
  std::optional<int> status = second.waitWithin(kHangGuard);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  // The whole text is compared, with the first backend's process number in it: the message has to
  // name the process that holds the folder.
  EXPECT_EQ(second.err(), "local-backend: The data folder " + dataDir().string() +
                              " is in use by another local backend (process " + std::to_string(first->pid()) +
                              "); stop it first, or give this one another data folder.\n");
  EXPECT_EQ(second.out(), "");

  // The stored 1 becomes 2; a lost value or a fresh database would not give that.
  Finished tx = db({"tx-increment", "/kept"});
  EXPECT_EQ(tx.status, 0) << tx.err;
  EXPECT_EQ(tx.out, "2\n");
}

TEST_F(LocalBackendProcessTest, ARestartKeepsThePortsAndARunningWatchPrintsTheNextChange) {
  auto backend = startBackend();
  ASSERT_TRUE(backend);
  // Both ports are copied out now, since `backend` is given a new process further down and the old
  // output goes with it.
  const std::string httpPort = printed(*backend, "http-port");
  const std::string httpsPort = printed(*backend, "https-port");
  auto watch = startDb({"watch", "/tasks"});
  // "null" is the empty /tasks. Waiting for it makes sure the watch is connected before the
  // backend is stopped.
  ASSERT_TRUE(watch->waitForOutput([](const std::string& out) { return out == "null\n"; })) << watch->err();

  backend->terminate();
  // The old process must have ended before the next start, or the new one would find the folder in
  // use.
  ASSERT_EQ(backend->waitWithin(kHangGuard), 0);
  // The restart waits until the watch has noticed the loss; otherwise the test would not show that
  // it found its way back from a retry.
  EXPECT_TRUE(watch->waitForError([](const std::string& err) {
    return err.find("(is scripts/run running?); retrying\n") != std::string::npos;
  })) << watch->err();

  backend = startBackend();
  ASSERT_TRUE(backend);
  EXPECT_EQ(printed(*backend, "http-port"), httpPort);
  EXPECT_EQ(printed(*backend, "https-port"), httpsPort);
  Finished set = db({"set", "/tasks/t1", "\"after the restart\""});
  EXPECT_EQ(set.status, 0) << set.err;
  // The complete output is compared, so a second "null" printed on reconnecting would fail the
  // test as much as a missing change.
  EXPECT_TRUE(watch->waitForOutput([](const std::string& out) {
    return out == "null\n{\"t1\":\"after the restart\"}\n";
  })) << watch->out();
  EXPECT_NE(watch->err().find("db: connected again\n"), std::string::npos) << watch->err();
  // A command ended by Ctrl-C reports 128 plus the signal's number by shell custom, and SIGINT is
  // 2, hence 130.
  watch->signal(SIGINT);
  EXPECT_EQ(watch->waitWithin(kHangGuard), 130);
}

TEST_F(LocalBackendProcessTest, ABadCommandLineSaysWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  const std::string dir = dataDir().string();
  // Each list has one thing wrong. 70000 is a number but lies above 65535, while port 1 is within
  // the range, so there the complaint is about the missing --data-dir.
  const std::vector<Case> cases = {
      {{"--data-dir", dir, "--http-port", "http"},
       2,
       "local-backend: --http-port needs a port number from 1 to 65535, not \"http\"\n"},
      {{"--https-port", "70000", "--data-dir", dir},
       2,
       "local-backend: --https-port needs a port number from 1 to 65535, not \"70000\"\n"},
      {{"--frobnicate"}, 2, "local-backend: unknown option --frobnicate\n"},
      {{"--http-port", "1"}, 2, "local-backend: --data-dir is required\n"},
      {{"--data-dir"}, 2, "local-backend: --data-dir needs a value\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args{LOCAL_BACKEND_PATH};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess backend(args, environment());
    EXPECT_EQ(backend.waitWithin(kHangGuard), c.status);
    // The start alone is compared, which leaves room for more text after the message.
    EXPECT_EQ(backend.err().substr(0, c.error.size()), c.error);
  }
  ChildProcess help({LOCAL_BACKEND_PATH, "--help"}, environment());
  EXPECT_EQ(help.waitWithin(kHangGuard), 0);
  EXPECT_NE(help.out().find("one backend per folder"), std::string::npos) << help.out();
  // SetUp makes only the home folder, so dataDir() would exist only if one of these runs had
  // created it. Bad command lines and --help must end before that.
  EXPECT_FALSE(std::filesystem::exists(dataDir()));
}

TEST_F(LocalBackendProcessTest, AddUserMakesTheFirstAdministratorWhoThenSignsInAndReadsTheRecord) {
  // Runs the backend program's add-user command to its end. An `input` of nullopt means no
  // password is given at all, which is a different case from an empty one.
  auto addUser = [&](const std::vector<std::string>& args, std::optional<std::string> input) {
    std::vector<std::string> argv{LOCAL_BACKEND_PATH, "add-user"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = std::make_unique<ChildProcess>(argv, environment(), input);
    // Braces evaluate their items from left to right, so the wait is over before the output is
    // read. With parentheses that order would not be guaranteed.
    Finished done{child->waitWithin(kHangGuard), child->out(), child->err()};
    return done;
  };
  const std::vector<std::string> admin{"--email", "jefa@tienda.mx", "--name",       "Jefa", "--level",
                                       "0",       "--level-name",   "Administrador"};
  Finished made = addUser(admin, "secreta12\n");
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(made.out.rfind("uid=", 0), 0u) << made.out;
  // Cuts off "uid=" in front and the line end behind, 5 characters in all: "uid=abcdefgh\n" has
  // 13, and the 8 from position 4 are the id.
  std::string uid = made.out.substr(4, made.out.size() - 5);

  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    int status;
    std::string error;
  };
  // Status 1 is a refusal of the account itself, status 2 a bad command line or no password. The
  // first case repeats the user just made; "corta" has 5 characters, one short of the least
  // allowed.
  const std::vector<Case> cases = {
      {admin, "secreta12\n", 1,
       "local-backend: add-user: An account with the e-mail address jefa@tienda.mx already exists.\n"},
      {{"--email", "b@tienda.mx", "--name", "B", "--level", "5", "--level-name", "Gerente"},
       "corta\n",
       1,
       "local-backend: add-user: The password must have at least 6 characters.\n"},
      {{"--email", "b@tienda.mx", "--name", "B", "--level", "5", "--level-name", "Gerente"},
       std::nullopt,
       2,
       "local-backend: add-user: no password given on standard input\n"},
      {{"--email", "b@tienda.mx", "--name", "B", "--level", "cinco", "--level-name", "Gerente"},
       "secreta12\n",
       2,
       "local-backend: add-user: --level needs a whole number from 0 up, not \"cinco\"\n"},
      {{"--email", "b@tienda.mx", "--name", "B", "--level", "5"},
       "secreta12\n",
       2,
       "local-backend: add-user: --level-name is required\n"},
      {{"--email", "b@tienda.mx", "--password", "secreta12"},
       std::nullopt,
       2,
       "local-backend: add-user: unknown option --password (the password is read from standard input)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Finished refused = addUser(c.args, c.input);
    EXPECT_EQ(refused.status, c.status);
    // Searched for, not compared from the start, so other text may come before the message.
    EXPECT_NE(refused.err.find(c.error), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out, "");
  }

  // Started only now because add-user needs the folder to itself: the user above had to be made
  // first, and the same command must be refused from here on.
  auto backend = startBackend();
  ASSERT_TRUE(backend);
  // A served folder is refused before anyone is asked for a password, with or without one given.
  for (const char* input : {"secreta12\n", ""}) {
    SCOPED_TRACE(std::string("input: ") + input);
    Finished busy =
        addUser({"--email", "c@tienda.mx", "--name", "C", "--level", "5", "--level-name", "Gerente"}, input);
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.err.find("is in use by another local backend"), std::string::npos) << busy.err;
    EXPECT_NE(busy.err.find("; stop it first, then add the user again.\n"), std::string::npos) << busy.err;
    // No prompt may show up even for the empty password, which proves that the lock is looked at
    // first.
    EXPECT_EQ(busy.err.find("Password"), std::string::npos) << busy.err;
    // The advice to pick another data folder belongs to a second backend; a user added elsewhere
    // would be unknown to this one.
    EXPECT_EQ(busy.err.find("another data folder"), std::string::npos) << busy.err;
  }
  // Proves that the password given to add-user works for signing in. The two reads below are given
  // no token on their command lines.
  Finished signin = db({"signin", "jefa@tienda.mx"}, {}, "secreta12\n");
  ASSERT_EQ(signin.status, 0) << signin.err;
  Finished record = db({"get", "/us3r1nf0/" + uid});
  EXPECT_EQ(record.status, 0) << record.err;
  // The uid printed by add-user is the record's key. --email, --name, --level-name and --level
  // return as Correo, Nombre, Type and TypeID, the level as a number and not as text.
  EXPECT_EQ(record.out,
            "{\"Correo\":\"jefa@tienda.mx\",\"Nombre\":\"Jefa\",\"Type\":\"Administrador\",\"TypeID\":0}\n");
  // The app's rules hold for a signed-in person: nobody reads the whole tree.
  Finished root = db({"get", "/"});
  EXPECT_NE(root.status, 0);
}

} // namespace
} // namespace vod::testing
