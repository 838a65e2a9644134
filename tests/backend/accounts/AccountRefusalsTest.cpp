// The account service facing careless and hostile callers: reset codes that an older mail cannot
// replay, password guessing limited per account and per address, mistyped and oversize requests
// refused with a code, and password work kept off the network threads.
#include "backend/http/WorkerPool.h"
#include "tests/backend/accounts/AccountFixture.h"

#include <condition_variable>
#include <mutex>

namespace vod::backend::testing {
namespace {

using AccountRefusalsTest = AccountTest;

// After a reset code is mailed, something happens; the first code must then be refused.
TEST_F(AccountRefusalsTest, AResetCodeIsVoidOnceUsedOrANewerOneIsSentOrThePasswordChanges) {
  // `then` runs between the mailing of the first code and the attempts to replay it. It gets the
  // sign-up reply, for its ID token and e-mail, and that first code.
  struct Case {
    const char* name;
    std::function<void(const ApiReply& account, const std::string& code)> then;
    const char* passwordAfter; // the password that signs in once the old code was tried
  };
  // The reply does not carry the code, so it is read from the mail. outbox() sorts by path and the
  // cases share one folder, so taking the last file relies on file names that sort in the order of
  // sending.
  auto mailCode = [this](const std::string& email) {
    ApiReply sent =
        call("getOobConfirmationCode", Dictionary{{"requestType", "PASSWORD_RESET"}, {"email", email}});
    EXPECT_EQ(sent.status, 200) << sent.body;
    return linkParameter(readWholeFile(outbox().back()), "oobCode");
  };
  // The cases that call mailCode capture by reference, so mailCode has to be declared before this
  // table and outlive it.
  const Case cases[] = {
      {"used once",
       [this](const ApiReply&, const std::string& code) {
         // Sending the code with a new password uses it up, so the replay below meets a spent
         // code.
         EXPECT_EQ(call("resetPassword", Dictionary{{"oobCode", code}, {"newPassword", "primera1"}}).status,
                   200);
       },
       "primera1"},
      {"a newer code was sent",
       [&](const ApiReply& account, const std::string&) {
         // The newer code is sent without a password, which just inspects it. It must be valid,
         // while "antigua1" stays the password: sending a newer code is enough to void the older
         // one.
         std::string newer = mailCode(account.text("email"));
         EXPECT_EQ(call("resetPassword", Dictionary{{"oobCode", newer}}).status, 200);
       },
       "antigua1"},
      {"the password changed",
       [this](const ApiReply& account, const std::string&) {
         // This change goes through the ID token of the sign-up and touches no code, so the mailed
         // code has to be voided by the password change itself.
         EXPECT_EQ(call("setAccountInfo",
                        Dictionary{{"idToken", account.text("idToken")}, {"password", "cambiada1"}})
                       .status,
                   200);
       },
       "cambiada1"},
      {"the password was reset with a newer code",
       [&](const ApiReply& account, const std::string&) {
         // Here the first code is outdated twice over: a newer one was sent, and that one then
         // changed the password.
         std::string newer = mailCode(account.text("email"));
         EXPECT_EQ(call("resetPassword", Dictionary{{"oobCode", newer}, {"newPassword", "otra1234"}}).status,
                   200);
       },
       "otra1234"},
  };
  // The cases share one backend, so each signs up its own address, reset1 to reset4; a repeated
  // address would be refused as EMAIL_EXISTS.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string email = "reset" + std::to_string(++n) + "@example.com";
    ApiReply account = signUp(email, "antigua1");
    ASSERT_EQ(account.status, 200) << account.body;
    std::string code = mailCode(email);
    ASSERT_FALSE(code.empty());
    c.then(account, code);
    // The old code is tried both ways, first as an inspection without a password and then as a
    // real reset. A check made in just one of the two paths would be caught here.
    EXPECT_EQ(call("resetPassword", Dictionary{{"oobCode", code}}).message(), "INVALID_OOB_CODE");
    EXPECT_EQ(call("resetPassword", Dictionary{{"oobCode", code}, {"newPassword", "ladrona1"}}).message(),
              "INVALID_OOB_CODE");
    // The refusal message alone would not prove that nothing was written, so the password of the
    // refused reset is tried as well, and then the one that should be in force.
    EXPECT_EQ(signIn(email, "ladrona1").message(), "INVALID_PASSWORD");
    EXPECT_EQ(signIn(email, c.passwordAfter).status, 200);
  }
}

class SignInLimitsTest : public AccountTest {
 protected:
  // start() calls this before it builds the backend, so the limits also hold after each restart().
  // The account limit is below the address limit: three failures on one account lock it while the
  // address still has two to spare, and reaching five takes at least two accounts.
  void adjust(BackendOptions& options) override {
    options.signInLimits.maxFailuresPerAccount = 3;
    options.signInLimits.maxFailuresPerAddress = 5;
    options.signInLimits.window = std::chrono::seconds(60);
  }
};

// Each case is a run of sign-ins (and clock moves) on a fresh service; every step's answer is
// checked: "" is a success, else the error message's code.
TEST_F(SignInLimitsTest, FailedSignInsAreLimitedPerAccountAndPerAddress) {
  // This is the bare code. The service may add text after it, which the loop below cuts off before
  // comparing.
  constexpr const char* kLimited = "TOO_MANY_ATTEMPTS_TRY_LATER";
  // A step is either a sign-in or a clock move. The first three fields come first so that a
  // sign-in can leave out `seconds`, and a clock move fills them with nullptr.
  struct Step {
    const char* email; // nullptr: move the clock by `seconds`
    const char* password;
    const char* expected;
    int seconds = 0;
  };
  struct Case {
    const char* name;
    // Steps build on each other: the failures counted by earlier steps decide the answers to later
    // ones, so their order matters.
    std::vector<Step> steps;
  };
  // In the first case the clock moves 59 seconds, inside the 60-second window, then 2 more to 61,
  // past it. In the second, the wrong guess after the success would be the third failure if the
  // success had not cleared the first two. In the third, 2 + 2 + 1 failures reach the address
  // limit of 5 while no account reaches 3. In the fourth, five unknown e-mails use up a count of
  // their own: the sixth is refused, but real accounts still sign in.
  const std::vector<Case> cases = {
      {"three wrong guesses stop even the right password, for that account only, for the window",
       {{"ana@example.com", "mala0001", "INVALID_PASSWORD"},
        {"ana@example.com", "mala0002", "INVALID_PASSWORD"},
        {"ana@example.com", "mala0003", "INVALID_PASSWORD"},
        {"ana@example.com", "clave-ana", kLimited},
        {"ana@example.com", "mala0004", kLimited},
        {"bea@example.com", "clave-bea", ""},
        {nullptr, nullptr, nullptr, 59},
        {"ana@example.com", "clave-ana", kLimited},
        {nullptr, nullptr, nullptr, 2},
        {"ana@example.com", "clave-ana", ""}}},
      {"a success clears the account's failures",
       {{"ana@example.com", "mala0001", "INVALID_PASSWORD"},
        {"ana@example.com", "mala0002", "INVALID_PASSWORD"},
        {"ana@example.com", "clave-ana", ""},
        {"ana@example.com", "mala0003", "INVALID_PASSWORD"},
        {"ana@example.com", "mala0004", "INVALID_PASSWORD"},
        {"ana@example.com", "clave-ana", ""}}},
      {"guesses spread over accounts that exist stop the address",
       {{"ana@example.com", "mala0001", "INVALID_PASSWORD"},
        {"ana@example.com", "mala0002", "INVALID_PASSWORD"},
        {"bea@example.com", "mala0003", "INVALID_PASSWORD"},
        {"bea@example.com", "mala0004", "INVALID_PASSWORD"},
        {"cris@example.com", "mala0005", "INVALID_PASSWORD"},
        {"bea@example.com", "clave-bea", kLimited},
        {"nadie1@example.com", "mala0006", "EMAIL_NOT_FOUND"},
        {nullptr, nullptr, nullptr, 61},
        {"bea@example.com", "clave-bea", ""}}},
      {"guesses at e-mails nobody has stop only more of those, never a real sign-in",
       {{"nadie1@example.com", "mala0001", "EMAIL_NOT_FOUND"},
        {"nadie2@example.com", "mala0002", "EMAIL_NOT_FOUND"},
        {"nadie3@example.com", "mala0003", "EMAIL_NOT_FOUND"},
        {"nadie4@example.com", "mala0004", "EMAIL_NOT_FOUND"},
        {"nadie5@example.com", "mala0005", "EMAIL_NOT_FOUND"},
        {"nadie6@example.com", "mala0006", kLimited},
        {"ana@example.com", "clave-ana", ""},
        {"bea@example.com", "mala0007", "INVALID_PASSWORD"},
        {"bea@example.com", "clave-bea", ""},
        {nullptr, nullptr, nullptr, 61},
        {"nadie6@example.com", "mala0008", "EMAIL_NOT_FOUND"}}},
  };
  // The accounts are made once, before the loop, because restart() keeps the data folder; signing
  // up again in each case would answer EMAIL_EXISTS.
  ASSERT_EQ(signUp("ana@example.com", "clave-ana").status, 200);
  ASSERT_EQ(signUp("bea@example.com", "clave-bea").status, 200);
  ASSERT_EQ(signUp("cris@example.com", "clave-cris").status, 200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The accounts stay, and so do their failures (every case ends with them cleared or past the
    // window); the address's failures go.
    restart();
    // The trace counts steps from 1, so a failure names its place in the case's list.
    int index = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(++index);
      // This has to come before the sign-in: a clock step has null pointers for its password and
      // expected code, which must not reach a std::string.
      if (!step.email) {
        clock_->advance(std::chrono::seconds(step.seconds));
        continue;
      }
      ApiReply reply = signIn(step.email, step.password);
      // Keeps the part before the first space, so "WEAK_PASSWORD : Password should be..." would
      // become "WEAK_PASSWORD". Without a space, find gives npos and the whole message stays; a
      // success has no message and gives "".
      std::string code = reply.message().substr(0, reply.message().find(' '));
      EXPECT_EQ(code, step.expected) << reply.body;
      // A throttled sign-in also answers 400, like the other refusals; it is told apart by its
      // code.
      EXPECT_EQ(reply.status, code.empty() ? 200 : 400);
    }
  }
}

// With the default limits, a hundred guesses at made-up e-mails from the one address all the
// clients of this backend share keep nobody from signing in.
TEST_F(AccountRefusalsTest, GuessesAtMadeUpEmailsNeverStopARealSignInFromTheSameAddress) {
  ASSERT_EQ(signUp("ana@example.com", "clave-ana").status, 200);
  // Each guess uses a new address, so no single e-mail gathers failures; what adds up is the count
  // for unknown e-mails. ASSERT stops at the first guess that is answered otherwise.
  for (int i = 0; i < 100; ++i) {
    ApiReply reply = signIn("nadie" + std::to_string(i) + "@example.com", "mala0001");
    ASSERT_EQ(reply.message(), "EMAIL_NOT_FOUND") << i;
  }
  // The 101st guess is refused, which shows that the throttle has been reached. Without this check
  // the sign-in below could pass simply because nothing was limited yet. rfind with position 0
  // returns 0 just when the message starts with the code.
  EXPECT_EQ(signIn("nadie-mas@example.com", "mala0001").message().rfind("TOO_MANY_ATTEMPTS_TRY_LATER", 0),
            0u);
  ApiReply real = signIn("ana@example.com", "clave-ana");
  EXPECT_EQ(real.status, 200) << real.body;
}

class AccountLockTest : public AccountTest {
 protected:
  // The address limit of 100 is far above the failures made here, so a refusal comes from the
  // account's own lock. maxTracked is 2 so that the five made-up e-mails of one case exceed it.
  void adjust(BackendOptions& options) override {
    options.signInLimits.maxFailuresPerAccount = 3;
    options.signInLimits.maxFailuresPerAddress = 100;
    options.signInLimits.window = std::chrono::seconds(60);
    options.signInLimits.maxTracked = 2;
  }
};

// An account locked by wrong guesses: what happens next, and whether its right password (the new
// one, when it changed) signs in afterwards.
TEST_F(AccountLockTest, ALockOutlastsRestartsAndOtherGuessesAndEndsWithANewPassword) {
  // `then` gets the sign-up reply and the address of an account that is already locked, and must
  // leave the clock within the 60-second window, or the lock would end by itself.
  struct Case {
    const char* name;
    // Returns the password that should sign in from then on.
    std::function<std::string(const ApiReply& account, const std::string& email)> then;
    bool lockedAfter;
  };
  const Case cases[] = {
      {"a restart",
       [this](const ApiReply&, const std::string&) {
         // The new service gets the same clock object, which has not moved, so the window is still
         // open and the lock must have been kept in the data folder.
         restart();
         return std::string("antigua1");
       },
       true},
      {"guesses at more made-up e-mails than the throttle tracks",
       [this](const ApiReply&, const std::string&) {
         // Five new e-mails are more than the two that are tracked. The clock moves a second
         // before each, so they are all newer than the lock, and dropping the oldest entry to make
         // room would lose it. Five seconds in total stay well inside the window.
         for (int i = 0; i < 5; ++i) {
           clock_->advance(std::chrono::seconds(1));
           EXPECT_EQ(signIn("nadie" + std::to_string(i) + "@example.com", "mala0001").message(),
                     "EMAIL_NOT_FOUND");
         }
         return std::string("antigua1");
       },
       true},
      {"a password reset with the mailed code",
       [this](const ApiReply&, const std::string& email) {
         // Asking for a code and using it must both work while the account is locked, since this
         // is how an owner gets back in before the window ends.
         EXPECT_EQ(
             call("getOobConfirmationCode", Dictionary{{"requestType", "PASSWORD_RESET"}, {"email", email}})
                 .status,
             200);
         std::string code = linkParameter(readWholeFile(outbox().back()), "oobCode");
         EXPECT_EQ(call("resetPassword", Dictionary{{"oobCode", code}, {"newPassword", "nueva123"}}).status,
                   200);
         return std::string("nueva123");
       },
       false},
      {"a password change",
       [this](const ApiReply& account, const std::string&) {
         // The ID token dates from before the lock. It must still be accepted, as the lock stops
         // sign-ins and not a client that is signed in already.
         EXPECT_EQ(call("setAccountInfo",
                        Dictionary{{"idToken", account.text("idToken")}, {"password", "cambio12"}})
                       .status,
                   200);
         return std::string("cambio12");
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string email = "cerrada" + std::to_string(++n) + "@example.com";
    ApiReply account = signUp(email, "antigua1");
    ASSERT_EQ(account.status, 200) << account.body;
    // The three wrong guesses are still answered INVALID_PASSWORD; the lock shows from the fourth
    // attempt on.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(signIn(email, "mala0001").message(), "INVALID_PASSWORD");
    // The right password is used, so the refusal can come from the lock alone. ASSERT, because the
    // rest of the case means nothing without a lock.
    ASSERT_EQ(signIn(email, "antigua1").message().rfind("TOO_MANY_ATTEMPTS_TRY_LATER", 0), 0u);
    std::string password = c.then(account, email);
    // Uses the password in force after `then`. Where the lock should last this is the right one,
    // so a refusal cannot be blamed on a wrong password.
    ApiReply reply = signIn(email, password);
    if (c.lockedAfter) {
      EXPECT_EQ(reply.message().rfind("TOO_MANY_ATTEMPTS_TRY_LATER", 0), 0u) << reply.body;
    } else {
      EXPECT_EQ(reply.status, 200) << reply.body;
    }
    clock_->advance(std::chrono::seconds(61)); // the next case starts clear of this one
  }
}

// Wrong JSON types and oversize bodies are refused like every other bad request: 400 with a code,
// and nothing is made.
TEST_F(AccountRefusalsTest, MistypedAndOversizeRequestsAreRefusedWithACode) {
  struct Case {
    const char* endpoint;
    std::string body;
    std::string expected;
  };
  // 2^20 letters plus 12 characters around them make 1,048,588 bytes. It is well-formed JSON with
  // a string as e-mail, so its size is what gets it refused, not its syntax or types.
  const std::string big = "{\"email\":\"" + std::string(size_t{1} << 20, 'a') + "\"}";
  // The first row has two mistyped fields, and the answer names "email". The deleteAttribute row
  // has no ID token, so the type error must be reported ahead of the missing token.
  const Case cases[] = {
      {"signupNewUser", R"({"email":5,"password":true})", "INVALID_JSON_PAYLOAD : Invalid value at 'email'"},
      {"signupNewUser", R"({"password":["x"]})", "INVALID_JSON_PAYLOAD : Invalid value at 'password'"},
      {"signupNewUser", R"({"returnSecureToken":"yes"})",
       "INVALID_JSON_PAYLOAD : Invalid value at 'returnSecureToken'"},
      {"verifyPassword", R"({"email":"ana@example.com","password":12345678})",
       "INVALID_JSON_PAYLOAD : Invalid value at 'password'"},
      {"getOobConfirmationCode", R"({"requestType":1,"email":"ana@example.com"})",
       "INVALID_JSON_PAYLOAD : Invalid value at 'requestType'"},
      {"setAccountInfo", R"({"idToken":{"a":1}})", "INVALID_JSON_PAYLOAD : Invalid value at 'idToken'"},
      {"setAccountInfo", R"({"deleteAttribute":"PASSWORD"})",
       "INVALID_JSON_PAYLOAD : Invalid value at 'deleteAttribute'"},
      {"signupNewUser", big, "PAYLOAD_TOO_LARGE"},
  };
  for (const Case& c : cases) {
    // Just the first 60 characters go into the trace, which keeps the megabyte body out of a
    // failure's output.
    SCOPED_TRACE(std::string(c.endpoint) + " " + c.body.substr(0, 60));
    // The bodies are sent as raw text instead of through call(), so the test controls the exact
    // JSON.
    ApiReply reply = send("POST", accountUrl(c.endpoint, apiKey()), c.body);
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(reply.message(), c.expected);
    // The code inside the body repeats the HTTP status as a number. It is 400 for the oversize
    // body too, not 413.
    EXPECT_EQ(reply.json["error"]["code"], Value(400));
  }
  // The token service has its own host and path, so the size limit is checked there separately.
  ApiReply token = send("POST", tokenUrl(apiKey()), big);
  EXPECT_EQ(token.status, 400);
  EXPECT_EQ(token.message(), "PAYLOAD_TOO_LARGE");
  // Null stands for a missing field: a plain anonymous sign-up.
  EXPECT_EQ(send("POST", accountUrl("signupNewUser", apiKey()), R"({"email":null,"password":null})").status,
            200);
}

class PasswordWorkTest : public AccountTest {
 protected:
  // With a single network thread, a password check running on it would hold up every other
  // request, which is what the test would notice.
  void adjust(BackendOptions& options) override {
    options.threads = 1;
    options.passwordThreads = 1;
  }
};

// With one network thread and the one password worker held busy, a sign-in waits for the worker
// while other requests are answered; it goes through once the worker is free.
TEST_F(PasswordWorkTest, PasswordsAreCheckedOnTheWorkerPoolNotOnTheNetworkThread) {
  ASSERT_EQ(signUp("ana@example.com", "clave-ana").status, 200); // before the worker is held
  std::mutex mutex;
  std::condition_variable changed;
  // Both flags are guarded by `mutex`: the worker sets `held` once its job runs, and the test sets
  // `released` to let it finish.
  bool held = false;
  bool released = false;
  ASSERT_TRUE(backend_->passwordWorkers().submit([&] {
    std::unique_lock lock(mutex);
    held = true;
    changed.notify_all();
    // Waiting gives up the mutex, so the test can take it to read `held` and set `released`. The
    // predicate covers spurious wake-ups, and the 30 seconds free the worker even if nobody
    // releases it.
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
  }));
  {
    // submit() returning does not mean the job has started, so the test waits until the worker is
    // really occupied before it sends the sign-in.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
  }

  // send() blocks until the answer arrives, and this answer cannot come before the worker is
  // released further down. The request is therefore started by hand and left pending.
  vod::HttpRequest request;
  request.url = accountUrl("verifyPassword", apiKey());
  request.method = "POST";
  request.headers.set("Content-Type", "application/json");
  std::string body = json(Dictionary{{"email", "ana@example.com"}, {"password", "clave-ana"}});
  request.bodyData = std::make_shared<const Bytes>(body.begin(), body.end());
  vod::HttpTaskOptions options;
  // A queue of its own keeps this completion apart from those of send(), which use queue_ while
  // the sign-in is pending.
  options.queue = DispatchQueue::serial("test.accounts.signin");
  std::promise<int> signedIn;
  auto task = Http::start(request, options, [&signedIn](vod::HttpResult result) {
    // 0 stands for a request that ended without a response, so the promise is fulfilled on failure
    // too.
    signedIn.set_value(result.response ? result.response->statusCode : 0);
  });
  ASSERT_TRUE(task.ok());
  // Once the service has the sign-in, it waits behind the held worker.
  for (int i = 0; i < 3000 && accounts().callCount("verifyPassword") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above polls for at most 3000 times 10 ms, about 30 seconds. The call is counted
  // although its password check is still waiting, so the count shows that the request has arrived.
  ASSERT_EQ(accounts().callCount("verifyPassword"), 1u);

  // Needs no password work, so an answer now proves that the one network thread is free while the
  // sign-in waits.
  ApiReply config = send("GET", accountUrl("getProjectConfig", apiKey()), "");
  EXPECT_EQ(config.status, 200);
  std::future<int> answer = signedIn.get_future();
  // A zero wait just looks at the state. It comes after the answer to the other request, so the
  // sign-in had time to finish if it had not been waiting for the worker.
  EXPECT_NE(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  {
    // The flag changes under the mutex, so the job cannot miss it between testing its predicate
    // and going to sleep.
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(answer.get(), 200);
}

} // namespace
} // namespace vod::backend::testing
