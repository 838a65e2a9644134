// The authentication client against the local backend's account service, with the realtime
// database acting as the signed-in user: sign-up, restoring the user in a second process (the `db`
// client), forced token refresh, password reset through the outbox, and sign-out.
#include "auth/VODAuth.h"
#include "auth/VODAuthKeychain.h"
#include "auth/VODUser.h"
#include "auth/rpc/VODAuthErrorUtils.h"
#include "auth/rpc/VODAuthGlobalWorkQueue.h"
#include "backend/Backend.h"
#include "backend/accounts/AccountService.h"
#include "backend/database/DatabaseService.h"
#include "core/VODApp.h"
#include "core/VODOptions.h"
#include "database/sync/VODDatabase.h"
#include "database/sync/VODDatabaseReference.h"
#include "database/transport/FDatabaseQueue.h"
#include "platform/network/Http.h"
#include "platform/network/SocketStream.h"
#include "platform/stores/Keychain.h"
#include "platform/stores/Sandbox.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/NotificationCenter.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/MainLoop.h"
#include "tests/support/WaitUntil.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace vod {
namespace {

using testing::drainMain;
using testing::pumpUntil;
using testing::waitUntil;

constexpr std::chrono::seconds kReplyWait{30};
// The app name the `db` client uses: the signed-in user is kept under it.
constexpr const char* kAppName = "db-cli";

// Gives each test its own directory, backend, app and client, and turns the client's asynchronous
// calls into blocking ones: a helper starts the call, then pumps the main queue until the
// completion has stored its result in the helper's locals.
class AuthDatabaseE2ETest : public ::testing::Test {
 protected:
  // The order matters: the root exists before the backend puts its data below it, the backend runs
  // before its CA file and client configuration are used, and the CA is trusted before the app can
  // open a connection.
  void SetUp() override {
    root_ = Sandbox::makeTemporaryRoot();
    Sandbox::setRoot(root_);
    Keychain::setShared(nullptr);
    backend::BackendOptions options;
    options.dataDir = root_ / "backend";
    options.realtimeDatabase = true;
    options.passwordHashCost.log2N = 10;
    backend_ = std::make_unique<backend::Backend>(options);
    // A start that fails yields a value that converts to true. The fatal failure ends SetUp, and
    // gtest then skips the test body but still runs TearDown, which meets a null app_ and auth_.
    ASSERT_FALSE(backend_->start());
    backend_->database().setLogSink([](const std::string&) {});
    backend_->accounts().setClock(accountClock_);
    // The same condition serves both expressions: under /users/abc a request passes when its uid
    // is abc. A write that succeeds there thus shows which user the connection acts as.
    ASSERT_FALSE(backend_->database().setRules({{"/users/$uid", "auth.uid == $uid", "auth.uid == $uid"}}));
    // HTTP calls and socket connections keep separate settings for the extra CA, so both get the
    // backend's file here and both are cleared in TearDown.
    Http::setExtraTrustedCAFile(backend_->caFile());
    setExtraTrustedCAFile(backend_->caFile().string());
    app_ = makeApp();
  }

  // Clients go first, then queued work is run out, and then the backend stops, so blocks queued up
  // to that point still find the server up. The directory is removed after the process-wide
  // settings that refer to it are reset.
  void TearDown() override {
    database_.reset();
    auth_.reset();
    NotificationCenter::defaultCenter().post(kVODAppDeleteNotification, VODApp::classObject(),
                                             Dictionary{{kVODAppNameKey, Value(kAppName)}});
    app_.reset();
    // An empty block passed to sync returns after the blocks queued ahead of it have run. The
    // worker queue is flushed before the callback queue because work on it can queue further
    // callbacks.
    databaseWorkerQueue()->sync([] {});
    callbacks_->sync([] {});
    settle();
    backend_->stop();
    Http::setExtraTrustedCAFile({});
    setExtraTrustedCAFile("");
    Keychain::setShared(nullptr);
    Sandbox::setRoot({});
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::shared_ptr<VODApp> makeApp() {
    auto options = VODOptions::initWithContentsOfFile(backend_->clientConfigFile());
    auto app = VODApp::initInstanceWithName(kAppName, *options);
    auth_ = VODAuth::authWithApp(app);
    return app;
  }

  // Flushes the auth work queue first and the main queue second: a work block may post to the main
  // queue, and in the reverse order that post could still be pending on return.
  void settle() {
    VODAuthGlobalWorkQueue()->sync([] {});
    drainMain(kReplyWait);
  }

  // Returns null when sign-up fails or times out. The expectations record the failure without
  // ending the test, so callers assert on the result before using it.
  std::shared_ptr<VODUser> signUp(const std::string& email, const std::string& password) {
    bool called = false;
    std::shared_ptr<VODUser> user;
    OptionalError error;
    auth_->createUserWithEmail(email, password, [&](std::shared_ptr<VODUser> u, OptionalError e) {
      user = std::move(u);
      error = std::move(e);
      called = true;
    });
    EXPECT_TRUE(pumpUntil([&] { return called; }, kReplyWait));
    // The message is evaluated when the check fails, and just then error holds a value, so the
    // dereference is not reached on success.
    EXPECT_FALSE(error) << error->description();
    return user;
  }

  OptionalError signIn(const std::string& email, const std::string& password) {
    bool called = false;
    OptionalError error;
    auth_->signInWithEmail(email, password, [&](std::shared_ptr<VODUser>, OptionalError e) {
      error = std::move(e);
      called = true;
    });
    EXPECT_TRUE(pumpUntil([&] { return called; }, kReplyWait));
    return error;
  }

  // The database of the app, connected; the session id of its connection.
  std::string connectDatabase() {
    database_ = VODDatabase::databaseForApp(app_);
    database_->setCallbackQueue(callbacks_);
    database_->reference()
        .child(".info/connected")
        .observeEventType(VODDataEventTypeValue, [](const VODDataSnapshot&) {});
    // The token reaches the database through the main queue: pump it while waiting.
    EXPECT_TRUE(pumpUntil([&] { return !backend_->database().sessions().empty(); }, kReplyWait));
    auto sessions = backend_->database().sessions();
    return sessions.empty() ? std::string() : sessions.back();
  }

  // Writes `value` at `path` through the database; the error it reported (none: it was accepted).
  OptionalError write(const std::string& path, const Value& value) {
    std::atomic<bool> done{false};
    OptionalError result;
    std::mutex lock;
    database_->referenceWithPath(path).setValue(value,
                                                [&](const OptionalError& error, const VODDatabaseReference&) {
                                                  std::lock_guard guard(lock);
                                                  result = error;
                                                  done = true;
                                                });
    EXPECT_TRUE(pumpUntil([&] { return done.load(); }, kReplyWait));
    // The completion runs on callbacks_ and raises done while it holds the lock. Taking the lock
    // here waits until it has let go, so result is complete and the callback has released the
    // mutex before these locals are destroyed.
    std::lock_guard guard(lock);
    return result;
  }

  size_t count(const std::vector<std::string>& list, const std::string& item) {
    return static_cast<size_t>(std::count(list.begin(), list.end(), item));
  }

  // Adds up the calls for the endpoints named in the list; one left out of it would go unnoticed
  // when a test compares two totals.
  size_t accountCalls() {
    size_t total = 0;
    for (const char* endpoint : {"signupNewUser", "verifyPassword", "getAccountInfo", "setAccountInfo",
                                 "token", "getOobConfirmationCode", "resetPassword", "deleteAccount"})
      total += backend_->accounts().callCount(endpoint);
    return total;
  }

  std::filesystem::path root_;
  std::unique_ptr<backend::Backend> backend_;
  std::shared_ptr<VODApp> app_;
  std::shared_ptr<VODAuth> auth_;
  std::shared_ptr<VODDatabase> database_;
  std::shared_ptr<DispatchQueue> callbacks_ = DispatchQueue::serial("test.auth.e2e.callbacks");
  // The account service's clock: tokens issued within one second are identical, so a test that
  // needs a new token moves it on.
  std::shared_ptr<FakeClock> accountClock_ = std::make_shared<FakeClock>(SystemClock().now());
};

TEST_F(AuthDatabaseE2ETest, AfterSignUpTheDatabaseActsAsTheNewUser) {
  auto user = signUp("ana@example.com", "clave123");
  ASSERT_TRUE(user);
  auto claims =
      backend_->accounts().verifyIdToken(*user->rawAccessToken(), static_cast<int64_t>(SystemClock().now()));
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(Value(*user->uid()), *claims.value().find("sub"));
  EXPECT_EQ(auth_->currentUser(), user);

  std::string session = connectDatabase();
  EXPECT_FALSE(write("/users/" + *user->uid() + "/saludo", Value("hola")));
  EXPECT_EQ(backend_->database().sessionUid(session), user->uid());
  // Comparing the whole list also shows that no refused attempt or second authentication took
  // place on this session.
  EXPECT_EQ(backend_->database().authRequests(session), std::vector<std::string>{"auth ok"});
  EXPECT_EQ(backend_->database().read("vod-local", "/users/" + *user->uid() + "/saludo"), Value("hola"));
}

#ifdef VOD_DB_TOOL
TEST_F(AuthDatabaseE2ETest, ASecondProcessRestoresTheUserWithoutAccountCalls) {
  auto user = signUp("bea@example.com", "clave123");
  ASSERT_TRUE(user);
  connectDatabase();
  ASSERT_FALSE(write("/users/" + *user->uid() + "/saludo", Value("hola")));
  size_t calls = accountCalls();

  auto db = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{VOD_DB_TOOL, "--config", backend_->clientConfigFile().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"HOME=" + (root_ / "home").string(), "VOD_HOME=" + root_.string(),
                                 "PATH=/usr/bin:/bin"};
    testing::ChildProcess child(argv, env);
    EXPECT_TRUE(child.started());
    int status = child.wait();
    return std::make_tuple(status, child.out(), child.err());
  };
  auto [whoStatus, whoOut, whoErr] = db({"whoami"});
  EXPECT_EQ(whoStatus, 0) << whoErr;
  EXPECT_EQ(whoOut, *user->uid() + " bea@example.com\n");
  // Readable only as the user: the second process's database authenticated with the saved token.
  auto [getStatus, getOut, getErr] = db({"get", "/users/" + *user->uid() + "/saludo"});
  EXPECT_EQ(getStatus, 0) << getErr;
  EXPECT_EQ(getOut, "\"hola\"\n");
  // No difference from the count taken after sign-up means the child used the saved user and token
  // as they were, without a refresh or an account lookup.
  EXPECT_EQ(accountCalls(), calls);
}
#endif

TEST_F(AuthDatabaseE2ETest, AForcedTokenFetchRefreshesAnnouncesOnceAndTheDatabaseAuthenticatesAgain) {
  auto user = signUp("carla@example.com", "clave123");
  ASSERT_TRUE(user);
  std::string session = connectDatabase();
  ASSERT_TRUE(pumpUntil([&] { return count(backend_->database().authRequests(session), "auth ok") == 1; },
                        kReplyWait));
  // Lets announcements left over from sign-up arrive before the observer exists; otherwise they
  // could be counted in pairs.
  settle();
  int pairs = 0;
  auto observer =
      NotificationCenter::defaultCenter().addObserver(kVODAuthStateDidChangeInternalNotification, auth_.get(),
                                                      nullptr, [&](const Notification&) { ++pairs; });
  size_t refreshes = backend_->accounts().callCount("token");
  accountClock_->advance(std::chrono::seconds(10));
  std::optional<std::string> before = user->rawAccessToken();
  bool called = false;
  std::optional<std::string> token;
  user->getIDTokenForcingRefresh(true, [&](std::optional<std::string> t, OptionalError) {
    token = std::move(t);
    called = true;
  });
  ASSERT_TRUE(pumpUntil([&] { return called; }, kReplyWait));
  // A second announcement could still be queued when the completion runs. Emptying the queues
  // first gives the check for exactly one its meaning.
  settle();
  EXPECT_EQ(backend_->accounts().callCount("token"), refreshes + 1);
  EXPECT_NE(token, before);
  EXPECT_EQ(pairs, 1);
  EXPECT_TRUE(pumpUntil([&] { return count(backend_->database().authRequests(session), "auth ok") == 2; },
                        kReplyWait));
  EXPECT_EQ(backend_->database().sessionUid(session), user->uid());
  // The block refers to the local pairs, so it has to be gone before the body returns and TearDown
  // lets go of auth_.
  NotificationCenter::defaultCenter().removeObserver(observer);
}

TEST_F(AuthDatabaseE2ETest, AResetThroughTheOutboxReplacesThePassword) {
  ASSERT_TRUE(signUp("dora@example.com", "clave123"));
  bool fetched = false;
  std::optional<std::vector<std::string>> providers;
  auth_->fetchProvidersForEmail("dora@example.com",
                                [&](std::optional<std::vector<std::string>> list, OptionalError) {
                                  providers = std::move(list);
                                  fetched = true;
                                });
  ASSERT_TRUE(pumpUntil([&] { return fetched; }, kReplyWait));
  EXPECT_EQ(providers, std::vector<std::string>{"password"});
  bool sent = false;
  OptionalError sendError;
  auth_->sendPasswordResetWithEmail(std::string("dora@example.com"), [&](OptionalError error) {
    sendError = std::move(error);
    sent = true;
  });
  ASSERT_TRUE(pumpUntil([&] { return sent; }, kReplyWait));
  ASSERT_FALSE(sendError) << sendError->description();
  std::string message;
  // Directory order is unspecified, so the mail is found by its address in the text. With several
  // matches the last one visited is kept.
  for (const auto& entry : std::filesystem::directory_iterator(backend_->accounts().outboxDirectory())) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find("dora@example.com") != std::string::npos) message = text.str();
  }
  size_t at = message.find("oobCode=");
  ASSERT_NE(at, std::string::npos) << message;
  // The prefix has 8 characters. With it at 10 and the code AB12 followed by an ampersand, the
  // search starts at 18, finds the ampersand at 22, and the length is 22 - 10 - 8 = 4. Without a
  // delimiter npos gives an oversized length, which substr cuts at the end of the text.
  std::string code = message.substr(at + 8, message.find_first_of("&\r\n ", at + 8) - at - 8);

  bool confirmed = false;
  OptionalError confirmError;
  auth_->confirmPasswordResetWithCode(code, "nueva123", [&](OptionalError error) {
    confirmError = std::move(error);
    confirmed = true;
  });
  ASSERT_TRUE(pumpUntil([&] { return confirmed; }, kReplyWait));
  ASSERT_FALSE(confirmError) << confirmError->description();
  OptionalError old = signIn("dora@example.com", "clave123");
  ASSERT_TRUE(old);
  // A specific code is required, so that a network failure (17020 in the transport tests) does not
  // pass for a refused password.
  EXPECT_EQ(old->code, 17009);
  EXPECT_FALSE(signIn("dora@example.com", "nueva123"));
}

TEST_F(AuthDatabaseE2ETest, SignOutRemovesTheSavedUserAndTheDatabaseUnauthenticates) {
  auto user = signUp("eva@example.com", "clave123");
  ASSERT_TRUE(user);
  std::string session = connectDatabase();
  std::string path = "/users/" + *user->uid() + "/saludo";
  ASSERT_FALSE(write(path, Value("hola")));
  VODAuthKeychain keychain(*VODAuth::keychainServiceNameForAppName(kAppName));
  // Finding the entry first is what gives its absence after sign-out a meaning. value() opens the
  // result of the lookup; what it holds tells whether an entry exists.
  ASSERT_TRUE(keychain.dataForKey(auth_->userKey()).value());

  EXPECT_FALSE(auth_->signOut());
  EXPECT_FALSE(keychain.dataForKey(auth_->userKey()).value());
  settle();
  // The write below must wait for this: sent while the session still counted as the user's, it
  // would be accepted.
  ASSERT_TRUE(pumpUntil([&] { return count(backend_->database().authRequests(session), "unauth") == 1; },
                        kReplyWait));
  OptionalError refused = write(path, Value("otra vez"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(backend_->database().read("vod-local", path), Value("hola"));
}

} // namespace
} // namespace vod
