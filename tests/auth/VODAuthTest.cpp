// The auth instance against the fake account service: construction and start-up restore, the
// sign-in flows, saving before announcing, the notification pair, listeners, and the automatic
// refresh driven through the timer seam with a fake clock.
#include "auth/VODAuthKeychain.h"
#include "auth/VODSecureTokenService.h"
#include "auth/VODUserProfileChangeRequest.h"
#include "auth/rpc/VODAuthCredential.h"
#include "auth/rpc/VODAuthErrorUtils.h"
#include "core/VODLogger.h"
#include "platform/application/Application.h"
#include "platform/threads/LogSink.h"
#include "tests/auth/AuthTestSupport.h"

#include <future>

namespace vod::testing {
namespace {

// Adds nothing to the shared fixture; the separate class gives these tests their own suite name.
class VODAuthTest : public AuthTest {};

TEST_F(VODAuthTest, TheDefaultInstanceNeedsADefaultApp) {
  // Removes apps left by other tests, so that no default app can be found and the accessor has to
  // raise.
  VODApp::resetApps();
  try {
    VODAuth::auth();
    FAIL() << "no exception";
  } catch (const Exception& exception) {
    EXPECT_EQ(exception.name(), kInternalInconsistencyException);
    EXPECT_EQ(
        exception.reason(),
        "The default VODApp instance must be configured before the default VODAuthinstance can be "
        "initialized. One way to ensure that is to call `[VODApp configure];` (`RivudizaApp.configure()` in "
        "Swift) in the App Delegate's `application:didFinishLaunchingWithOptions:` "
        "(`application(_:didFinishLaunchingWithOptions:)` in Swift).");
  }
}

TEST_F(VODAuthTest, OneInstancePerAppEachWithItsOwnKeychainEntry) {
  auto first = makeAuth("auth-one");
  // Asking again with the same app returns the same object. The app is reached through
  // apps_.back(), so this must come before the second makeAuth appends another one.
  EXPECT_EQ(VODAuth::authWithApp(apps_.back()), first);
  auto second = makeAuth("auth-two");
  EXPECT_NE(first, second);
  EXPECT_EQ(VODAuth::keychainServiceNameForAppName("auth-one"), "rivudiza_auth_1:123456789012:ios:abcdef");
  // The app name is the prefix of the user key, so the two instances keep their saved users under
  // different keys.
  EXPECT_EQ(first->userKey(), "auth-one_rivudiza_user");
  EXPECT_EQ(second->userKey(), "auth-two_rivudiza_user");
}

TEST_F(VODAuthTest, ASignInRightAfterConstructionSeesTheRestoredUser) {
  auto auth = makeAuth("restore-app");
  auto user = signUp(*auth, "ana@example.com");
  ASSERT_TRUE(user);
  // A second instance on the same keychain (as after a restart): its first queued operation, an
  // anonymous sign-in, finds the restored user (not anonymous) and replaces it.
  auths_.clear();
  // Both owners of the first instance are let go and pending work is drained before an app of the
  // same name is created, so the restart is not mixed with leftovers of the first run.
  apps_.clear();
  settle();
  auto app = VODApp::initInstanceWithName("restore-app", *options());
  apps_.push_back(app);
  auto restored = VODAuth::authWithApp(app);
  auths_.push_back(restored);
  UserOutcome outcome;
  // Signing up has already called the service, so the test compares against a baseline instead of
  // expecting an absolute count.
  int callsBefore = fake_->totalCalls();
  // The password is wrong on purpose. The sign-in fails with 17009 and cannot set a user, so
  // whoever is current afterwards must have come from the keychain. It is issued at once, without
  // waiting for start-up.
  restored->signInWithEmail("ana@example.com", "wrong", record(outcome));
  // Start-up ran before the sign-in: the restored user is current and was found without a call.
  ASSERT_TRUE(pumpUntil([&] { return outcome.called; }, kAuthWait));
  EXPECT_EQ(outcome.error->code, 17009);
  EXPECT_EQ(fake_->totalCalls() - callsBefore, 1); // the sign-in only
  ASSERT_TRUE(restored->currentUser());
  EXPECT_EQ(restored->currentUser()->uid(), user->uid());
  EXPECT_EQ(restored->currentUser()->email(), "ana@example.com");
  // An equal access token shows that the saved one was taken over as it was, without a refresh.
  EXPECT_EQ(restored->currentUser()->rawAccessToken(), user->rawAccessToken());
}

TEST_F(VODAuthTest, AFailedSaveReportsTheKeychainErrorAndKeepsTheCurrentUser) {
  auto auth = makeAuth();
  auto first = signUp(*auth, "first@example.com");
  // Created after the first sign-up, whose own announcement must not count. The list has to stay
  // empty through the failed attempt.
  NotificationRecorder notifications(auth.get());
  // Updating and adding are both made to fail, so the result does not depend on which of the two
  // the save uses for an entry that already exists.
  keychain_->failNext(InMemoryKeychain::Operation::Update, -34018);
  keychain_->failNext(InMemoryKeychain::Operation::Add, -34018);
  UserOutcome outcome;
  auth->createUserWithEmail("second@example.com", "secret1", record(outcome));
  ASSERT_TRUE(pumpUntil([&] { return outcome.called; }, kAuthWait));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->domain, kVODAuthErrorDomain);
  // The keychain's status -34018 reaches the caller as an auth error with code 17995. The service
  // accepted the new account, yet no user is handed out because it could not be saved.
  EXPECT_EQ(outcome.error->code, 17995);
  EXPECT_FALSE(outcome.user);
  settle();
  EXPECT_EQ(auth->currentUser(), first);
  EXPECT_TRUE(notifications.entries().empty());
}

TEST_F(VODAuthTest, AnInstanceWithoutKeychainReportsSavingAs17995) {
  auto app = VODApp::initInstanceWithName("auth-no-keychain", *options());
  apps_.push_back(app);
  // The app's registry entry goes (as when the app is deleted) before start-up runs.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Blocks the auth work queue before the instance is created, so its start-up has to wait behind
  // this task. The service name can then be deleted in between, and the promise lets start-up go
  // on. The lambda copies the shared future, so it does not depend on the local variable.
  VODAuthGlobalWorkQueue()->async([released] { released.wait(); });
  auto auth = VODAuth::authWithApp(app);
  auths_.push_back(auth);
  VODAuth::deleteKeychainServiceNameForAppName("auth-no-keychain");
  release.set_value();
  settle();
  // Start-up found no service name and therefore made no keychain. The sign-up below must turn
  // that into an ordinary error, with no user becoming current.
  EXPECT_FALSE(auth->keychainForTesting());
  UserOutcome outcome;
  auth->createUserWithEmail("nokeychain@example.com", "secret1", record(outcome));
  ASSERT_TRUE(pumpUntil([&] { return outcome.called; }, kAuthWait));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, 17995);
  EXPECT_FALSE(auth->currentUser());
}

TEST_F(VODAuthTest, ThePairIsPostedInOneMainQueueTurnInternalFirst) {
  auto auth = makeAuth();
  std::vector<std::string> order;
  std::vector<Dictionary> internalInfo;
  auto& center = NotificationCenter::defaultCenter();
  auto internal = center.addObserver(kVODAuthStateDidChangeInternalNotification, auth.get(), nullptr,
                                     [&](const Notification& notification) {
                                       order.push_back("internal");
                                       internalInfo.push_back(notification.userInfo);
                                       // Marks the end of the current main queue turn. If the
                                       // public notification were posted in a later task queued
                                       // after this one, the order would read internal, next task,
                                       // public.
                                       DispatchQueue::main()->async([&] { order.push_back("next task"); });
                                     });
  auto publicOne = center.addObserver(kVODAuthStateDidChangeNotification, auth.get(), nullptr,
                                      [&](const Notification& notification) {
                                        EXPECT_TRUE(notification.userInfo.empty());
                                        order.push_back("public");
                                      });
  auto user = signUp(*auth, "pair@example.com");
  settle();
  EXPECT_EQ(order, (std::vector<std::string>{"internal", "public", "next task"}));
  // Fatal, because the checks that follow index the first element. The internal notification
  // carries the app and the token, while the public one was checked above to carry nothing.
  ASSERT_EQ(internalInfo.size(), 1u);
  EXPECT_EQ(*internalInfo[0].find(kVODAuthStateDidChangeInternalNotificationAppKey),
            VODAuthStateAppKeyValue(apps_.back().get()));
  EXPECT_EQ(*internalInfo[0].find(kVODAuthStateDidChangeInternalNotificationTokenKey),
            Value(*user->rawAccessToken()));

  order.clear();
  internalInfo.clear();
  // signOut returns an optional error, so false means success. The same pair is expected, but now
  // the token key is absent while the app key remains.
  EXPECT_FALSE(auth->signOut());
  settle();
  EXPECT_EQ(order, (std::vector<std::string>{"internal", "public", "next task"}));
  ASSERT_EQ(internalInfo.size(), 1u);
  EXPECT_TRUE(internalInfo[0].find(kVODAuthStateDidChangeInternalNotificationAppKey));
  EXPECT_FALSE(internalInfo[0].find(kVODAuthStateDidChangeInternalNotificationTokenKey));
  // The saved user is gone.
  EXPECT_FALSE(auth->keychainForTesting()->dataForKey(auth->userKey()).value());
  // Signing out again changes nothing and posts nothing.
  order.clear();
  // With no current user this still succeeds, but since nothing changes there is no announcement.
  EXPECT_FALSE(auth->signOut());
  settle();
  EXPECT_TRUE(order.empty());
  // The observer lambdas refer to local variables, so they have to be removed before the function
  // returns.
  center.removeObserver(internal);
  center.removeObserver(publicOne);
}

TEST_F(VODAuthTest, SavingComesBeforeAnnouncing) {
  auto auth = makeAuth();
  std::optional<std::string> savedUidAtAnnouncement;
  auto observer = NotificationCenter::defaultCenter().addObserver(
      kVODAuthStateDidChangeInternalNotification, auth.get(), nullptr, [&](const Notification&) {
        // Reads the keychain from inside the observer, at the moment of the announcement. Despite
        // its name the variable holds saved or missing, not a uid. It stays empty if no
        // notification comes, which would fail the check as well.
        auto data = auth->keychainForTesting()->dataForKey(auth->userKey());
        savedUidAtAnnouncement = data.ok() && data.value() ? "saved" : "missing";
      });
  signUp(*auth, "order@example.com");
  settle();
  EXPECT_EQ(savedUidAtAnnouncement, "saved");
  NotificationCenter::defaultCenter().removeObserver(observer);
}

TEST_F(VODAuthTest, ListenersHearTheRightChanges) {
  auto auth = makeAuth();
  std::vector<std::optional<std::string>> stateCalls, tokenCalls;
  // A new listener is called once with the current state. Nobody is signed in here, so the first
  // recorded entry of both lists is empty.
  auto state = auth->addAuthStateDidChangeListener([&](VODAuth&, std::shared_ptr<VODUser> user) {
    stateCalls.push_back(user ? user->uid() : std::nullopt);
  });
  auto token = auth->addIDTokenDidChangeListener([&](VODAuth&, std::shared_ptr<VODUser> user) {
    tokenCalls.push_back(user ? user->uid() : std::nullopt);
  });
  settle();
  EXPECT_EQ(stateCalls.size(), 1u);
  EXPECT_EQ(tokenCalls.size(), 1u);
  // Signing up is both a state change and a token change, so the uid is added to both lists.
  auto user = signUp(*auth, "listen@example.com");
  // A forced token refresh is a token change, not a state change.
  bool refreshed = false;
  user->getIDTokenForcingRefresh(true, [&](std::optional<std::string>, OptionalError) { refreshed = true; });
  ASSERT_TRUE(pumpUntil([&] { return refreshed; }, kAuthWait));
  settle();
  EXPECT_FALSE(auth->signOut());
  settle();
  // The three entries come from registration, sign-up and sign-out. The token list below has the
  // uid twice because the forced refresh is reported there too.
  std::vector<std::optional<std::string>> expectedState{std::nullopt, user->uid(), std::nullopt};
  EXPECT_EQ(stateCalls, expectedState);
  std::vector<std::optional<std::string>> expectedToken{std::nullopt, user->uid(), user->uid(), std::nullopt};
  EXPECT_EQ(tokenCalls, expectedToken);
  auth->removeAuthStateDidChangeListener(state);
  auth->removeIDTokenDidChangeListener(token);
  // Signs in once more with both listeners removed; the state list must stay at its three entries.
  signUp(*auth, "after@example.com");
  EXPECT_EQ(stateCalls.size(), 3u);
  EXPECT_THROW(auth->addAuthStateDidChangeListener(nullptr), Exception);
}

TEST_F(VODAuthTest, LocalChecksSendNothing) {
  auto auth = makeAuth();
  struct Case {
    std::string email, password;
    int64_t code;
  };
  // The order of the checks shows in the first case: with both fields empty the password is
  // reported (17026), not the address (17034).
  for (const Case& c : {Case{"", "", 17026}, Case{"", "secret1", 17034}, Case{"x@example.com", "", 17026}}) {
    UserOutcome outcome;
    auth->createUserWithEmail(c.email, c.password, record(outcome));
    ASSERT_TRUE(pumpUntil([&] { return outcome.called; }, kAuthWait));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, c.code) << c.email << "/" << c.password;
  }
  UserOutcome signIn;
  auth->signInWithEmail("x@example.com", "", record(signIn));
  ASSERT_TRUE(pumpUntil([&] { return signIn.called; }, kAuthWait));
  // An empty password has another meaning when signing in: it is reported as a wrong password,
  // 17009, and not as the weak-password code 17026 that account creation gives.
  EXPECT_EQ(signIn.error->code, 17009);
  EXPECT_EQ(fake_->totalCalls(), 0);
}

TEST_F(VODAuthTest, ProgrammingErrorsRaiseOnTheCallersThread) {
  auto auth = makeAuth();
  // Catching works because the exception is raised during the call itself; one raised later on a
  // queue would not pass through here. ADD_FAILURE does not end the test, so the remaining calls
  // are still checked.
  auto expectRaise = [](const std::function<void()>& call, const std::string& reason) {
    try {
      call();
      ADD_FAILURE() << "no exception for " << reason;
    } catch (const Exception& exception) {
      EXPECT_EQ(exception.reason(), reason);
    }
  };
  expectRaise([&] { auth->sendPasswordResetWithEmail(std::nullopt, nullptr); },
              "The email used to initiate password reset cannot be nil.");
  // A credential with neither an ID token nor an access token. Sign-in, link and reauthenticate
  // must all raise for it before anything is queued.
  auto bare = VODOAuthProvider::credentialWithProviderID("example.localhost", std::nullopt, std::nullopt);
  expectRaise([&] { auth->signInWithCredential(bare, nullptr); },
              "Either IDToken or accessToken must be supplied.");
  // Linking, reauthenticating and changing the profile are called on a user, so one has to be
  // signed up first.
  auto user = signUp(*auth, "raise@example.com");
  expectRaise([&] { user->linkWithCredential(bare, nullptr); },
              "Either IDToken or accessToken must be supplied.");
  expectRaise([&] { user->reauthenticateWithCredential(bare, nullptr); },
              "Either IDToken or accessToken must be supplied.");
  // No credential at all: the same exception, never a crash.
  const std::pair<const char*, std::function<void()>> absent[] = {
      {"sign-in", [&] { auth->signInWithCredential(nullptr, nullptr); }},
      {"sign-in with data", [&] { auth->signInAndRetrieveDataWithCredential(nullptr, nullptr); }},
      {"link", [&] { user->linkWithCredential(nullptr, nullptr); }},
      {"link with data", [&] { user->linkAndRetrieveDataWithCredential(nullptr, nullptr); }},
      {"reauthenticate", [&] { user->reauthenticateWithCredential(nullptr, nullptr); }},
      {"reauthenticate with data",
       [&] { user->reauthenticateAndRetrieveDataWithCredential(nullptr, nullptr); }},
      {"update phone number", [&] { user->updatePhoneNumberCredential(nullptr, nullptr); }},
  };
  for (const auto& [name, call] : absent) {
    SCOPED_TRACE(name);
    expectRaise(call, "The credential cannot be nil.");
  }
  auto request = user->profileChangeRequest();
  // A change request can be committed once. This first commit uses it up, after which a second
  // commit and a late setter both raise.
  request->commitChangesWithCompletion(nullptr);
  expectRaise([&] { request->commitChangesWithCompletion(nullptr); },
              "commitChangesWithCallback: should only be called once.");
  expectRaise([&] { request->setDisplayName(std::string("late")); },
              "Invalid call to setDisplayName: after commitChangesWithCallback:.");
  settle();
  // The first commit had no changes to make, so it does not reach the service either.
  EXPECT_EQ(fake_->calls("setAccountInfo"), 0);
}

TEST_F(VODAuthTest, APhoneCredentialWithoutVerificationIdOrCodeFailsWithoutARequest) {
  auto auth = makeAuth();
  struct Case {
    const char* name;
    std::string verificationID;
    std::string code;
    int64_t expected;
  };
  // The verification ID is checked before the code: with both empty the result is 17045, the same
  // as for a missing ID, and not 17043.
  for (const Case& c : {Case{"no verification id", "", "123456", 17045},
                        Case{"no code", "session-1", "", 17043}, Case{"neither", "", "", 17045}}) {
    SCOPED_TRACE(c.name);
    UserOutcome outcome;
    auth->signInWithCredential(VODPhoneAuthCredential::initWithProviderID("phone", c.verificationID, c.code),
                               record(outcome));
    ASSERT_TRUE(pumpUntil([&] { return outcome.called; }, kAuthWait));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, c.expected);
    EXPECT_FALSE(outcome.user);
  }
  settle();
  EXPECT_EQ(fake_->totalCalls(), 0);
  EXPECT_FALSE(auth->currentUser());
}

TEST_F(VODAuthTest, AnonymousSignInKeepsAnAnonymousCurrentUser) {
  auto auth = makeAuth();
  UserOutcome first;
  auth->signInAnonymouslyWithCompletion(record(first));
  ASSERT_TRUE(pumpUntil([&] { return first.called; }, kAuthWait));
  ASSERT_TRUE(first.user);
  EXPECT_TRUE(first.user->isAnonymous());
  settle();
  // Recording starts once the first sign-in has been announced, and the call count is taken here
  // too. The second sign-in must add to neither.
  NotificationRecorder notifications(auth.get());
  int calls = fake_->totalCalls();
  UserOutcome second;
  auth->signInAnonymouslyWithCompletion(record(second));
  ASSERT_TRUE(pumpUntil([&] { return second.called; }, kAuthWait));
  settle();
  // The same user object is returned, not a new one for the same account.
  EXPECT_EQ(second.user, first.user);
  EXPECT_EQ(fake_->totalCalls(), calls);
  EXPECT_TRUE(notifications.entries().empty());
}

TEST_F(VODAuthTest, TheAppsConfigurationSetsTheGuideHost) {
  auto options = AuthTest::options();
  // The dictionary is taken out, extended and set back through the setter, so the app is created
  // with the usual test options plus the guide host.
  Dictionary entries = options->optionsDictionary();
  entries.set(kVODAuthGuideHostConfigKey, Value("guide.localhost:8443"));
  options->setOptionsDictionary(entries);
  auto app = VODApp::initInstanceWithName("auth-guide", *options);
  apps_.push_back(app);
  auths_.push_back(VODAuth::authWithApp(app));
  // Checked without waiting, so the host has to be in place by the time authWithApp returns.
  EXPECT_EQ(VODAuthErrorUtils::guideHost(), "guide.localhost:8443");
  // The guide host is static and outlives this instance. It is put back so that later tests see
  // the default.
  VODAuthErrorUtils::setGuideHost(kVODAuthDefaultGuideHost);
}

TEST_F(VODAuthTest, StartUpMakesThePhoneVerificationManagers) {
  auto auth = makeAuth();
  EXPECT_FALSE(auth->APNSToken());
  auth->setAPNSTokenType(Bytes{0x01, 0xFE}, VODAuthAPNSTokenType::Sandbox);
  EXPECT_EQ(auth->APNSToken(), (Bytes{0x01, 0xFE}));
  // A push for a receipt this instance waits for is claimed, once.
  VODAuthGlobalWorkQueue()->sync(
      [&] { auth->appCredentialManager()->didStartVerificationWithReceipt("r1", 5, nullptr); });
  // The receipt was registered with a synchronous call, so the manager is already waiting for r1.
  // The first push with that receipt uses up the wait, and the identical second one is no longer
  // recognised.
  Dictionary push{
      {"com.duzive.rivudiza.auth", Value(Dictionary{{"receipt", Value("r1")}, {"secret", Value("s1")}})}};
  EXPECT_TRUE(auth->canHandleNotification(push));
  EXPECT_FALSE(auth->canHandleNotification(push));
}

// ---- Automatic refresh

class VODAuthRefreshTest : public AuthTest {
 protected:
  // An instance with a signed-in user whose token has `lifetime` seconds, refresh switched on.
  std::shared_ptr<VODAuth> signedInWithRefresh(int lifetime) {
    // Set before signing up, because the lifetime applies to the tokens the service issues from
    // then on.
    fake_->setTokenLifetime(lifetime);
    auto auth = makeAuth();
    // The counter makes the address unique, since some tests call this helper several times and a
    // repeated sign-up would meet an existing account.
    user_ = signUp(*auth, "refresh" + std::to_string(++counter_) + "@example.com");
    bool answered = false;
    // Signing in alone does not start automatic refresh; the first token request through the app
    // does. It is not forced, so a fresh token is returned without a refresh, while one close to
    // expiry is renewed.
    apps_.back()->getTokenForcingRefresh(false,
                                         [&](std::optional<std::string>, OptionalError) { answered = true; });
    EXPECT_TRUE(pumpUntil([&] { return answered; }, kAuthWait));
    settle();
    return auth;
  }

  // The token endpoint answers `reply` from now on; every other endpoint as it would.
  void answerTokenRequestsWith(FakeReply reply) {
    // The hook holds its own copy of the reply because it is called after this function has
    // returned. Returning nullopt leaves the endpoint to the fake's usual behaviour, and setting a
    // null hook removes the override.
    fake_->setHook([reply](const std::string& endpoint, const Dictionary&) -> std::optional<FakeReply> {
      if (endpoint == "token") return reply;
      return std::nullopt;
    });
  }

  std::vector<std::string> logLines() {
    // Log messages are written from a queue, so pending ones must be flushed before the captured
    // lines are read.
    VODLoggerFlushForTesting();
    std::vector<std::string> lines;
    for (const auto& line : LogSink::captured()) lines.push_back(line.text);
    return lines;
  }
  // Matches part of a line, so callers can leave out whatever the logger puts around the message.
  static bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  void SetUp() override {
    AuthTest::SetUp();
    // Level 7 applies during these tests and TearDown returns to 5. Capturing starts after the
    // flush, so it begins with the new level in force.
    VODLoggerSetLevel(7);
    VODLoggerFlushForTesting(); // the level change is queued
    LogSink::startCapture();
  }
  void TearDown() override {
    LogSink::stopCapture();
    VODLoggerSetLevel(5);
    AuthTest::TearDown();
  }

  // The user from the latest signedInWithRefresh call. Tests compare against this very object to
  // tell staying signed in from being replaced by another object with the same uid.
  std::shared_ptr<VODUser> user_;
  int counter_ = 0;
};

TEST_F(VODAuthRefreshTest, TheFirstTokenRequestSwitchesRefreshOnAndSchedulesFromTheExpiry) {
  struct Case {
    int lifetime;
    double delay;
    const char* logged;
  };
  // Refresh is planned five minutes before expiry and never with a negative delay. A lifetime of
  // 3600 seconds gives 3600 - 300 = 3300, logged as 55:00; 240 seconds would give -60 and becomes
  // 0.
  for (Case c : {Case{240, 0, "00:00"}, Case{3600, 3300, "55:00"}}) {
    clearScheduled();
    auto auth = signedInWithRefresh(c.lifetime);
    EXPECT_TRUE(auth->autoRefreshTokensForTesting());
    // (A 4-minute token is also refreshed by the token request itself, which schedules again.)
    auto tasks = scheduled();
    ASSERT_GE(tasks.size(), 1u) << c.lifetime;
    // Looks at the first scheduled task, since a second may follow for the short-lived token.
    EXPECT_EQ(tasks[0].delay, c.delay);
    EXPECT_TRUE(contains(logLines(),
                         std::string("Token auto-refresh scheduled in ") + c.logged + " for the new token."));
  }
}

TEST_F(VODAuthRefreshTest, AFractionalDelayIsLoggedByItsNextWholeSecond) {
  auto auth = signedInWithRefresh(3600);
  // The delay is rounded up for the log: 90.2 seconds becomes 91, shown as 01:31. Passing false
  // selects the wording for a new token; a retry after an error is logged differently.
  VODAuthGlobalWorkQueue()->sync([&] { auth->scheduleAutoTokenRefreshWithDelay(90.2, false); });
  EXPECT_TRUE(contains(logLines(), "Token auto-refresh scheduled in 01:31 for the new token."));
}

TEST_F(VODAuthRefreshTest, ADueTaskRefreshesAndTheNewTokenIsScheduledAgain) {
  auto auth = signedInWithRefresh(3600);
  auto tasks = scheduled();
  ASSERT_EQ(tasks.size(), 1u);
  std::optional<std::string> before = user_->rawAccessToken();
  NotificationRecorder notifications(auth.get());
  // Moves the clock to the planned moment, when the token has 300 of its 3600 seconds left.
  clock_->advance(std::chrono::seconds(3300));
  // Empties the list before firing, so that whatever is in it afterwards was scheduled by the
  // refresh. The due task is kept in the local copy.
  clearScheduled();
  ASSERT_TRUE(
      fireUntil(tasks[0], [&] { return notifications.entries().size() == 2 && scheduled().size() == 1; }));
  EXPECT_EQ(fake_->calls("token"), 1);
  EXPECT_NE(user_->rawAccessToken(), before);
  settle();
  EXPECT_EQ(notifications.entries().size(), 2u);
  ASSERT_EQ(scheduled().size(), 1u);
  // The new token again lives for 3600 seconds from the advanced clock, which gives the same delay
  // as before.
  EXPECT_EQ(scheduled()[0].delay, 3300);
  // A task whose token is no longer current does nothing.
  fire(tasks[0]);
  // The old task was planned for a token that has since been replaced, so firing it again must not
  // cause a second request.
  EXPECT_EQ(fake_->calls("token"), 1);
}

TEST_F(VODAuthRefreshTest, InTheBackgroundADueTaskWaitsForTheAppToBecomeActive) {
  auto auth = signedInWithRefresh(3600);
  auto tasks = scheduled();
  ASSERT_EQ(tasks.size(), 1u);
  NotificationCenter::defaultCenter().post(kApplicationDidEnterBackgroundNotification);
  // The task is taken before the app enters the background and fired afterwards. Clearing in
  // between means that anything found later was scheduled on the return to the foreground.
  clearScheduled();
  fire(tasks[0]);
  EXPECT_EQ(fake_->calls("token"), 0);
  NotificationCenter::defaultCenter().post(kApplicationDidBecomeActiveNotification);
  settle();
  ASSERT_EQ(scheduled().size(), 1u);
  // Becoming active plans again from the token's expiry. The clock has not moved in this test, so
  // the result is once more 3600 - 300.
  EXPECT_EQ(scheduled()[0].delay, 3300);
}

TEST_F(VODAuthRefreshTest, FailuresRetryWithDoublingDelaysAnd17017SignsOut) {
  auto auth = signedInWithRefresh(3600);
  answerTokenRequestsWith(FakeReply::failure("TOO_MANY_ATTEMPTS_TRY_LATER"));
  std::vector<double> delays;
  Scheduled next = scheduled().at(0);
  // Each round fires the task scheduled by the previous failure. The list is cleared first, so a
  // size of one means that the new retry has been queued.
  for (int attempt = 0; attempt < 6; ++attempt) {
    clearScheduled();
    ASSERT_TRUE(fireUntil(next, [&] { return scheduled().size() == 1; })) << attempt;
    next = scheduled()[0];
    delays.push_back(next.delay);
  }
  // The delay starts at one minute, doubles with each failure and stops growing at 960 seconds,
  // which is why the sixth value repeats the fifth.
  EXPECT_EQ(delays, (std::vector<double>{60, 120, 240, 480, 960, 960}));
  EXPECT_TRUE(contains(
      logLines(), "Token auto-refresh re-scheduled in 01:00 because of error on previous refresh attempt."));

  // Continues from the last retry with a refusal that cannot be cured by waiting. The session must
  // end, with no further task scheduled and the saved user removed.
  answerTokenRequestsWith(FakeReply::failure("INVALID_ID_TOKEN"));
  clearScheduled();
  ASSERT_TRUE(fireUntil(next, [&] { return !auth->currentUser(); }));
  settle();
  EXPECT_TRUE(scheduled().empty());
  EXPECT_FALSE(auth->keychainForTesting()->dataForKey(auth->userKey()).value());
  EXPECT_TRUE(contains(logLines(), "Invalid refresh token detected, user is automatically signed out."));
}

TEST_F(VODAuthRefreshTest, ARefusalThatMeansSignInAgainEndsTheSessionOtherFailuresRetry) {
  struct Case {
    const char* name;
    FakeReply reply;
    bool signsOut;
  };
  // A reply with its own HTTP status and an error body, in contrast to the failure helper, which
  // is given just a message. It must count as temporary.
  auto serverError = FakeReply{
      503, Dictionary{{"error",
                       Value(Dictionary{{"code", Value(int64_t{503})}, {"message", Value("UNAVAILABLE")}})}}};
  const Case cases[] = {
      {"invalid user token", FakeReply::failure("INVALID_ID_TOKEN"), true},
      {"revoked by a password change", FakeReply::failure("TOKEN_EXPIRED"), true},
      {"account deleted", FakeReply::failure("USER_NOT_FOUND"), true},
      {"account disabled", FakeReply::failure("USER_DISABLED"), true},
      {"unknown refresh token", FakeReply::failure("INVALID_REFRESH_TOKEN"), true},
      {"throttled", FakeReply::failure("TOO_MANY_ATTEMPTS_TRY_LATER"), false},
      {"server error", serverError, false},
      {"no network", FakeReply::networkFailure(-1009), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the refusal left by the previous case, so that signing up and the first token
    // request can succeed again.
    fake_->setHook(nullptr);
    clearScheduled();
    auto auth = signedInWithRefresh(3600);
    Scheduled due = scheduled().at(0);
    // Capture starts anew for each case. The retrying cases expect no sign-out message, and
    // earlier cases in the same loop have logged one.
    LogSink::startCapture();
    NotificationRecorder notifications(auth.get());
    answerTokenRequestsWith(c.reply);
    clearScheduled();
    if (c.signsOut) {
      ASSERT_TRUE(fireUntil(due, [&] { return !auth->currentUser(); }));
      settle();
      EXPECT_TRUE(scheduled().empty());
      EXPECT_FALSE(auth->keychainForTesting()->dataForKey(auth->userKey()).value());
      EXPECT_TRUE(contains(logLines(), "Invalid refresh token detected, user is automatically signed out."));
      // Announced with no user: the internal notification carries no token.
      ASSERT_EQ(notifications.entries().size(), 2u);
      EXPECT_FALSE(
          notifications.entries()[0].userInfo.find(kVODAuthStateDidChangeInternalNotificationTokenKey));
    } else {
      // One scheduled task marks the end of a failed attempt that will be retried. Its delay is
      // the first step of the back-off, 60 seconds, and nothing is announced.
      ASSERT_TRUE(fireUntil(due, [&] { return scheduled().size() == 1; }));
      settle();
      EXPECT_EQ(auth->currentUser(), user_);
      EXPECT_EQ(scheduled().at(0).delay, 60);
      EXPECT_FALSE(contains(logLines(), "Invalid refresh token detected"));
      EXPECT_TRUE(notifications.entries().empty());
    }
  }
}

// The refresh the timer does is not the only one: the database asks the app for a forced refresh
// when its login is refused, a caller may force one, and any token fetch refreshes a token about to
// expire. Each ends the session on the same refusals as the timer's, before the caller hears.
TEST_F(VODAuthRefreshTest, EveryRefreshPathEndsTheSessionOnARefusalThatMeansSignInAgain) {
  // AppForced and AppExpiring go through the app's token call with and without force; UserForced
  // asks the user object directly.
  enum class Path { AppForced, UserForced, AppExpiring };
  struct Case {
    const char* name;
    FakeReply reply;
    int64_t code;
    bool signsOut;
  };
  auto serverError = FakeReply{
      503, Dictionary{{"error",
                       Value(Dictionary{{"code", Value(int64_t{503})}, {"message", Value("UNAVAILABLE")}})}}};
  // The code is what the caller's callback receives. Several refusals end the session, yet each
  // keeps its own code, so a disabled account (17005) can be told from a deleted one (17011).
  const Case cases[] = {
      {"revoked by a password change", FakeReply::failure("TOKEN_EXPIRED"), 17021, true},
      {"account deleted", FakeReply::failure("USER_NOT_FOUND"), 17011, true},
      {"account disabled", FakeReply::failure("USER_DISABLED"), 17005, true},
      {"unknown refresh token", FakeReply::failure("INVALID_REFRESH_TOKEN"), 17017, true},
      {"invalid user token", FakeReply::failure("INVALID_ID_TOKEN"), 17017, true},
      {"throttled", FakeReply::failure("TOO_MANY_ATTEMPTS_TRY_LATER"), 17010, false},
      {"server error", serverError, 17999, false},
      {"no network", FakeReply::networkFailure(-1009), 17020, false},
  };
  const std::pair<const char*, Path> paths[] = {
      {"the app's token callback, forced (the database's)", Path::AppForced},
      {"the user's forced refresh", Path::UserForced},
      {"the app's token callback, the token about to expire", Path::AppExpiring},
  };
  for (const auto& [pathName, path] : paths) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(pathName) + ": " + c.name);
      fake_->setHook(nullptr);
      clearScheduled();
      // A 240-second token is inside the five-minute margin from the start, so a request without
      // force still has to refresh it. The forced paths use a long-lived token.
      auto auth = signedInWithRefresh(path == Path::AppExpiring ? 240 : 3600);
      std::shared_ptr<VODApp> app = apps_.back();
      LogSink::startCapture();
      NotificationRecorder notifications(auth.get());
      answerTokenRequestsWith(c.reply);
      clearScheduled();
      // Taken after the setup, because a short-lived token has already been refreshed there once.
      int tokenCallsBefore = fake_->calls("token");
      bool answered = false;
      bool signedInWhenAnswered = false;
      std::optional<std::string> token;
      OptionalError error;
      auto answer = [&](std::optional<std::string> t, OptionalError e) {
        token = std::move(t);
        error = std::move(e);
        // Notes during the callback whether a user is still current. Checking later could not show
        // that the sign-out came before the answer.
        signedInWhenAnswered = auth->currentUser() != nullptr;
        answered = true;
      };
      if (path == Path::UserForced) {
        user_->getTokenForcingRefresh(true, answer);
      } else {
        app->getTokenForcingRefresh(path == Path::AppForced, answer);
      }
      ASSERT_TRUE(pumpUntil([&] { return answered; }, kAuthWait));
      settle();
      // Exactly one more request: the failure is handed to the caller and not retried on the spot.
      EXPECT_EQ(fake_->calls("token"), tokenCallsBefore + 1);
      EXPECT_FALSE(token);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, c.code);
      if (c.signsOut) {
        EXPECT_FALSE(signedInWhenAnswered);
        EXPECT_FALSE(auth->currentUser());
        // The app gets its uid from the auth instance, so it must report none once the session has
        // ended.
        EXPECT_FALSE(app->getUID());
        EXPECT_FALSE(auth->keychainForTesting()->dataForKey(auth->userKey()).value());
        EXPECT_TRUE(
            contains(logLines(), "Invalid refresh token detected, user is automatically signed out."));
        // Announced with no user: the internal notification carries no token.
        auto entries = notifications.entries();
        EXPECT_EQ(entries.size(), 2u);
        if (!entries.empty()) {
          EXPECT_EQ(entries[0].name, kVODAuthStateDidChangeInternalNotification);
          EXPECT_FALSE(entries[0].userInfo.find(kVODAuthStateDidChangeInternalNotificationTokenKey));
        }
        // Nothing is left to refresh.
        EXPECT_TRUE(scheduled().empty());
      } else {
        // For a temporary failure the user remains current, during the callback and afterwards,
        // and the saved entry is left in place.
        EXPECT_TRUE(signedInWhenAnswered);
        EXPECT_EQ(auth->currentUser(), user_);
        EXPECT_TRUE(auth->keychainForTesting()->dataForKey(auth->userKey()).value());
        EXPECT_FALSE(contains(logLines(), "Invalid refresh token detected"));
        EXPECT_TRUE(notifications.entries().empty());
      }
    }
  }
}

TEST_F(VODAuthRefreshTest, ARefreshFailureForAUserSignedInAgainDoesNotSignTheNewOneOut) {
  auto auth = signedInWithRefresh(3600);
  Scheduled task = scheduled().at(0);
  // Holding starts before the task runs, so its request stops at the service and leaves a window
  // for signing in again.
  fake_->hold("token");
  answerTokenRequestsWith(FakeReply::failure("INVALID_ID_TOKEN"));
  VODAuthGlobalWorkQueue()->async(task.task);
  ASSERT_TRUE(waitUntil([&] { return fake_->heldCount() == 1; }, kAuthWait));
  // Meanwhile the same account signs in again: a new user object with the same uid.
  fake_->setHook(nullptr);
  UserOutcome again;
  // Signs in with the same address and password, so the uid is equal to the old one. Comparing
  // uids would therefore not be enough to recognise that the refused refresh belongs to a former
  // user object.
  auth->signInWithEmail(*user_->email(), "secret1", record(again));
  ASSERT_TRUE(pumpUntil([&] { return again.called; }, kAuthWait));
  ASSERT_FALSE(again.error);
  fake_->stopHolding();
  settle();
  // The refusal arrives after the held request is let go, and the new user object must still be
  // current.
  EXPECT_EQ(auth->currentUser(), again.user);
}

// A refusal ends the session only when the refused refresh token is still the user's own. Here the
// refresh is held at the service, the user reauthenticates meanwhile (the same user object takes a
// new refresh token), and only then the old token's refusal arrives: the user stays signed in with
// the new tokens, a caller that asked hears the refusal as it is, and the timer's refresh goes on
// from the new token.
TEST_F(VODAuthRefreshTest, ARefusalOfARefreshTokenReplacedMeanwhileKeepsTheUserSignedIn) {
  enum class Path { Timer, UserForced, AppForced };
  const std::pair<const char*, Path> paths[] = {
      {"the refresh timer", Path::Timer},
      {"the user's forced refresh", Path::UserForced},
      {"the app's token callback, forced (the database's)", Path::AppForced},
  };
  for (const auto& [pathName, path] : paths) {
    SCOPED_TRACE(pathName);
    fake_->setHook(nullptr);
    clearScheduled();
    auto auth = signedInWithRefresh(3600);
    std::shared_ptr<VODApp> app = apps_.back();
    Scheduled due = scheduled().at(0);
    // Copied before reauthentication replaces it; it is later compared with the token the held
    // request actually sent.
    std::string refusedToken = user_->refreshToken();
    LogSink::startCapture();
    clearScheduled();

    int refreshesBefore = fake_->calls("token");
    answerTokenRequestsWith(FakeReply::failure("TOKEN_EXPIRED"));
    fake_->hold("token");
    bool answered = false;
    std::optional<std::string> token;
    OptionalError error;
    auto answer = [&](std::optional<std::string> t, OptionalError e) {
      token = std::move(t);
      error = std::move(e);
      answered = true;
    };
    // The timer path has no callback, so its effect is judged by state and schedule alone. The
    // other two deliver their result to answer.
    if (path == Path::Timer) {
      VODAuthGlobalWorkQueue()->async(due.task);
    } else if (path == Path::UserForced) {
      user_->getTokenForcingRefresh(true, answer);
    } else {
      app->getTokenForcingRefresh(true, answer);
    }
    ASSERT_TRUE(waitUntil([&] { return fake_->heldCount() == 1; }, kAuthWait));

    // The held request keeps the refusal chosen when it arrived, as the 17021 expected below
    // shows. Clearing the hook affects later requests and not that one.
    fake_->setHook(nullptr);
    bool reauthenticated = false;
    OptionalError reauthError;
    user_->reauthenticateWithCredential(VODEmailAuthProvider::credentialWithEmail(*user_->email(), "secret1"),
                                        [&](OptionalError e) {
                                          reauthError = std::move(e);
                                          reauthenticated = true;
                                        });
    ASSERT_TRUE(pumpUntil([&] { return reauthenticated; }, kAuthWait));
    ASSERT_FALSE(reauthError) << reauthError->description();
    std::string currentToken = user_->refreshToken();
    // Confirms the premise of the test: if reauthentication had kept the old refresh token, the
    // refusal would rightly end the session.
    ASSERT_NE(currentToken, refusedToken);
    // The one refresh held is the old token's (reauthentication itself refreshed nothing).
    ASSERT_EQ(fake_->calls("token"), refreshesBefore + 1);
    std::vector<Dictionary> refreshes = fake_->bodies("token");
    // Reads the body of the latest token request to prove that the held one carries the old token.
    const Value* sent = refreshes.back().find("refreshToken");
    ASSERT_TRUE(sent && sent->isString());
    EXPECT_EQ(sent->asString(), refusedToken);

    fake_->stopHolding();
    if (path != Path::Timer) {
      ASSERT_TRUE(pumpUntil([&] { return answered; }, kAuthWait));
    }
    settle();

    EXPECT_EQ(auth->currentUser(), user_);
    EXPECT_EQ(app->getUID(), user_->uid());
    // The late failure must leave the tokens from the reauthentication untouched, both on the user
    // and as the saved session.
    EXPECT_EQ(user_->refreshToken(), currentToken);
    EXPECT_TRUE(auth->keychainForTesting()->dataForKey(auth->userKey()).value());
    EXPECT_FALSE(contains(logLines(), "Invalid refresh token detected"));
    if (path == Path::Timer) {
      // The refusal is not retried: the new token's own refresh, scheduled by the reauthentication,
      // is the one left.
      ASSERT_EQ(scheduled().size(), 1u);
      // A retry would have a delay of 60; 3300 is the regular plan for a fresh 3600-second token.
      EXPECT_EQ(scheduled()[0].delay, 3300);
    } else {
      EXPECT_FALSE(token);
      ASSERT_TRUE(error);
      // The session goes on, but this caller still gets no token and the refusal's own code, so it
      // has to ask again to receive the new one.
      EXPECT_EQ(error->code, 17021);
    }
  }
}

} // namespace
} // namespace vod::testing
