// The user against the fake account service: its archive (with the legacy anonymous rule), the
// update pipeline, new tokens saved and announced before the caller hears, links and unlinks, and
// re-authentication.
#include "auth/VODAuthDataResult.h"
#include "auth/VODSecureTokenService.h"
#include "auth/VODUserProfileChangeRequest.h"
#include "auth/rpc/VODAuthCredential.h"
#include "auth/rpc/VODAuthErrorUtils.h"
#include "tests/auth/AuthTestSupport.h"

namespace vod::testing {
namespace {

// An archive entry of class "VODUser" with the entries a test chooses.
struct UserEntries : KeyedArchivable {
  // The decode helper below fills this in before encoding. encodeWithCoder calls it without a
  // check, and calling an empty std::function throws std::bad_function_call.
  std::function<void(KeyedArchiver&)> write;
  // Takes over the user's own archive class name, so the hand-written entries can be read back as
  // a VODUser without building a real one.
  std::string archiveClassName() const override { return VODUser::kArchiveClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override { write(coder); }
};

// Sends the chosen entries through a real archiver and back under the same key, "user". The
// archive and the unarchiver are unwrapped with value() because both are expected to succeed here;
// what a test looks at is whether the last step gives a user or null.
std::shared_ptr<VODUser> decode(const std::function<void(KeyedArchiver&)>& write) {
  UserEntries entries;
  entries.write = write;
  KeyedArchiver archiver;
  archiver.encodeObject(entries, "user");
  auto coder = KeyedUnarchiver::forReadingFromData(archiver.finishEncoding().value()).value();
  return coder->decodeObjectOfClass<VODUser>("user");
}

// A token service that is merely present. The tests that use it ask whether a user comes back and
// whether it is anonymous, so the contents of the tokens do not matter.
void writeTokens(KeyedArchiver& coder) {
  VODSecureTokenService tokens(std::make_shared<VODAuthRequestConfiguration>("k"), "id.x", 1e9, "rt.x");
  coder.encodeObject(tokens, "tokenService");
}

// Writes the "providerData" entry in both cases: without a provider it is an empty dictionary, not
// a missing key. The rule for old archives is therefore tested against an empty list of providers.
void writeProvider(KeyedArchiver& coder, bool withProvider) {
  std::vector<std::pair<std::string, std::shared_ptr<const KeyedArchivable>>> providers;
  if (withProvider) {
    providers.emplace_back("github.com",
                           std::make_shared<VODUserInfoImpl>("github.com", std::string("gh1"), std::nullopt,
                                                             std::nullopt, std::nullopt, std::nullopt));
  }
  coder.encodeObjectDictionary(providers, "providerData");
}

// Tokens alone give no user, an id alone gives no user, and the two together do. The third archive
// shows that the first two fail for the entry they lack, and that no other entry, such as
// "providerData", is required.
TEST(VODUserArchiveTest, WithoutUserIDOrTokenServiceThereIsNoUser) {
  EXPECT_FALSE(decode([](KeyedArchiver& coder) { writeTokens(coder); }));
  EXPECT_FALSE(decode([](KeyedArchiver& coder) { coder.encodeValue(Value("u1"), "userID"); }));
  EXPECT_TRUE(decode([](KeyedArchiver& coder) {
    coder.encodeValue(Value("u1"), "userID");
    writeTokens(coder);
  }));
}

TEST(VODUserArchiveTest, OldArchivesAreAnonymousExactlyWhenNoProviderIsLinked) {
  struct Case {
    const char* name;
    std::optional<bool> anonymousEntry; // nullopt: no "anonymous" entry
    bool hasEmailPassword;
    bool withProvider;
    bool anonymous;
  };
  // With no "anonymous" entry the flag is worked out: the user is anonymous only when there is
  // neither a provider nor an e-mail password. With an entry, the entry wins: a stored true stays
  // true beside a linked github.com, and a stored false stays false though nothing is linked.
  for (const Case& c : {Case{"old, no provider", std::nullopt, false, false, true},
                        Case{"old, a provider", std::nullopt, false, true, false},
                        Case{"stored false", false, false, false, false},
                        Case{"stored true with provider", true, false, true, true},
                        Case{"password, no anonymous entry", std::nullopt, true, false, false}}) {
    auto user = decode([&](KeyedArchiver& coder) {
      coder.encodeValue(Value("u1"), "userID");
      // For nullopt the entry is left out altogether. Encoding false in its place would test the
      // stored flag, not the rule for archives that lack it.
      if (c.anonymousEntry) coder.encodeBool(*c.anonymousEntry, "anonymous");
      coder.encodeBool(c.hasEmailPassword, "hasEmailPassword");
      writeProvider(coder, c.withProvider);
      writeTokens(coder);
    });
    ASSERT_TRUE(user) << c.name;
    EXPECT_EQ(user->isAnonymous(), c.anonymous) << c.name;
  }
}

class VODUserTest : public AuthTest {
 protected:
  struct ErrorOutcome {
    bool called = false;
    OptionalError error;
  };
  // The callback keeps a reference to the outcome, which must outlive it. The error is stored
  // before the flag is raised, so a loop waiting on called finds the error in place. This overload
  // would hide those of AuthTest, hence the using declaration after it.
  std::function<void(OptionalError)> record(ErrorOutcome& outcome) {
    return [&outcome](OptionalError error) {
      outcome.error = std::move(error);
      outcome.called = true;
    };
  }
  using AuthTest::record;

  // Saved user of the instance, decoded from the keychain.
  std::shared_ptr<VODUser> saved(VODAuth& auth) {
    // The user key serves twice: it names the keychain item, and it is the key of the object
    // inside the archive. A failed read and a missing item both give null.
    auto data = auth.keychainForTesting()->dataForKey(auth.userKey());
    if (!data.ok() || !data.value()) return nullptr;
    auto coder = KeyedUnarchiver::forReadingFromData(*data.value()).value();
    return coder->template decodeObjectOfClass<VODUser>(auth.userKey());
  }
};

TEST_F(VODUserTest, TheArchiveKeepsProfileProvidersAndTokens) {
  auto auth = makeAuth();
  auto user = signUp(*auth, "keep@example.com");
  // The profile is changed on the service's side, so the reload is what brings it to the user. The
  // test saves nothing itself: the copy decoded from the keychain shows the new values because the
  // reload saved them.
  fake_->update(*user->uid(), [](FakeAccountService::Account& account) {
    account.displayName = "Ana";
    account.photoUrl = "https://photos.localhost/ana.png";
    account.providers.push_back(Dictionary{
        {"providerId", Value("github.com")}, {"federatedId", Value("gh-7")}, {"displayName", Value("ana7")}});
  });
  ErrorOutcome reloaded;
  user->reloadWithCompletion(record(reloaded));
  ASSERT_TRUE(pumpUntil([&] { return reloaded.called; }, kAuthWait));
  ASSERT_FALSE(reloaded.error);
  auto copy = saved(*auth);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->uid(), user->uid());
  EXPECT_EQ(copy->email(), "keep@example.com");
  EXPECT_EQ(copy->displayName(), "Ana");
  EXPECT_EQ(copy->photoURL()->toString(), "https://photos.localhost/ana.png");
  EXPECT_TRUE(copy->hasEmailPasswordCredential());
  EXPECT_FALSE(copy->isAnonymous());
  std::vector<std::string> providers;
  for (const auto& info : copy->providerData())
    providers.push_back(info->providerID() + "=" + info->uid().value_or(""));
  // Comparing vectors fixes the order as well as the content. The uid of the github.com entry is
  // its federated id, and that of the password entry is the e-mail address.
  EXPECT_EQ(providers, (std::vector<std::string>{"github.com=gh-7", "password=keep@example.com"}));
  EXPECT_EQ(copy->rawAccessToken(), user->rawAccessToken());
  EXPECT_EQ(copy->accessTokenExpirationDate(), user->accessTokenExpirationDate());
  EXPECT_EQ(copy->refreshToken(), user->refreshToken());
}

TEST_F(VODUserTest, AnEmptyPasswordFailsWithoutACall) {
  auto auth = makeAuth();
  auto user = signUp(*auth, "empty@example.com");
  // Taken after the sign-up, so its own calls do not count. The total must not move afterwards,
  // which means the empty password is refused on the client.
  int calls = fake_->totalCalls();
  ErrorOutcome outcome;
  user->updatePassword("", record(outcome));
  ASSERT_TRUE(pumpUntil([&] { return outcome.called; }, kAuthWait));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, 17026);
  EXPECT_EQ(*outcome.error->userInfo.find(kLocalizedFailureReasonErrorKey), Value("Missing Password"));
  EXPECT_EQ(fake_->totalCalls(), calls);
}

TEST_F(VODUserTest, TwoProfileCommitsRunOneAfterTheOther) {
  auto auth = makeAuth();
  auto user = signUp(*auth, "profile@example.com");
  // From here the fake service keeps each setAccountInfo request waiting, which stops the first
  // commit halfway and gives the second a chance to overtake it.
  fake_->hold("setAccountInfo");
  auto first = user->profileChangeRequest();
  first->setDisplayName(std::string("First"));
  auto second = user->profileChangeRequest();
  // Setting nullopt is a change in its own right, not the same as leaving the name alone: it has
  // to clear the "First" that the earlier commit stores.
  second->setDisplayName(std::nullopt);
  ErrorOutcome one, two;
  first->commitChangesWithCompletion(record(one));
  second->commitChangesWithCompletion(record(two));
  ASSERT_TRUE(waitUntil([&] { return fake_->heldCount() == 1; }, kAuthWait));
  // Gives a second commit that started too early the time to reach the service. Without this wait
  // the count could be 1 just because that commit was slow.
  settle();
  // The second commit has not even reloaded the account while the first one waits.
  EXPECT_EQ(fake_->calls("setAccountInfo"), 1);
  // Read while the first commit is held, so it already holds that commit's own reload. After the
  // release exactly one more is expected, the one the second commit makes before its request.
  int reloads = fake_->calls("getAccountInfo");
  fake_->releaseOne();
  ASSERT_TRUE(pumpUntil([&] { return one.called; }, kAuthWait));
  EXPECT_FALSE(one.error);
  EXPECT_EQ(user->displayName(), "First");
  // Holding is still on, since releaseOne let a single request through; the second commit's
  // request is now the one that waits.
  ASSERT_TRUE(waitUntil([&] { return fake_->heldCount() == 1; }, kAuthWait));
  EXPECT_EQ(fake_->calls("getAccountInfo"), reloads + 1);
  fake_->stopHolding();
  ASSERT_TRUE(pumpUntil([&] { return two.called; }, kAuthWait));
  EXPECT_FALSE(two.error);
  // A display name set to nothing is sent as absent and clears the user's own.
  auto bodies = fake_->bodies("setAccountInfo");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(*bodies[0].find("displayName"), Value("First"));
  EXPECT_FALSE(bodies[1].find("displayName"));
  EXPECT_FALSE(user->displayName());
}

TEST_F(VODUserTest, NewTokensAreSavedAndAnnouncedBeforeTheCallerHears) {
  auto auth = makeAuth();
  auto user = signUp(*auth, "tokens@example.com");
  std::optional<std::string> before = user->rawAccessToken();
  // Created after the sign-up, so the announcement of the first token is not recorded and the list
  // can be compared with the new token alone.
  NotificationRecorder notifications(auth.get());
  std::vector<Value> announcedAtCompletion;
  std::optional<std::string> savedAtCompletion;
  ErrorOutcome outcome;
  // Both facts are read inside the completion, because the test is about order. Read after the
  // wait, a save or an announcement that came late would look the same as one in time.
  user->updatePassword("another1", [&](OptionalError error) {
    for (const auto& entry : notifications.entries()) {
      if (const Value* token = entry.userInfo.find(kVODAuthStateDidChangeInternalNotificationTokenKey))
        announcedAtCompletion.push_back(*token);
    }
    if (auto copy = saved(*auth)) savedAtCompletion = copy->rawAccessToken();
    outcome.error = error;
    outcome.called = true;
  });
  ASSERT_TRUE(pumpUntil([&] { return outcome.called; }, kAuthWait));
  ASSERT_FALSE(outcome.error) << outcome.error->description();
  // The token must have changed before the checks below mean anything: with the old one still in
  // place, the saved and the current token would be equal without any save.
  ASSERT_NE(user->rawAccessToken(), before);
  // Expects a list of exactly one token, so a missing announcement fails and so does a repeated
  // one.
  EXPECT_EQ(announcedAtCompletion, std::vector<Value>{Value(*user->rawAccessToken())});
  EXPECT_EQ(savedAtCompletion, user->rawAccessToken());
}

TEST_F(VODUserTest, AForcedFetchWithoutCompletionStillRefreshesAndSaves) {
  auto auth = makeAuth();
  auto user = signUp(*auth, "nocompletion@example.com");
  std::optional<std::string> before = user->rawAccessToken();
  // There is no callback to wait for, so the test watches the token itself change.
  user->getIDTokenForcingRefresh(true, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return user->rawAccessToken() != before; }, kAuthWait));
  // The token can change in memory before it is written to the keychain; this lets the remaining
  // work finish before the saved copy is read.
  settle();
  EXPECT_EQ(saved(*auth)->rawAccessToken(), user->rawAccessToken());
}

TEST_F(VODUserTest, LinkingWhatIsLinkedAndUnlinkingWhatIsNotSendNothing) {
  auto auth = makeAuth();
  auto user = signUp(*auth, "links@example.com");
  // Adds the provider on the service's side and reloads, so the user knows it as linked without
  // going through a link of its own.
  fake_->update(*user->uid(), [](FakeAccountService::Account& account) {
    account.providers.push_back(
        Dictionary{{"providerId", Value(VODAuthProviderIDs::gitHub())}, {"federatedId", Value("gh")}});
  });
  ErrorOutcome reloaded;
  user->reloadWithCompletion(record(reloaded));
  ASSERT_TRUE(pumpUntil([&] { return reloaded.called; }, kAuthWait));
  int calls = fake_->totalCalls();

  struct Case {
    const char* name;
    std::shared_ptr<const VODAuthCredential> link; // or unlink `provider`
    std::string provider;
    int64_t code;
  };
  std::vector<Case> cases{
      {"e-mail credential while a password exists",
       VODEmailAuthProvider::credentialWithEmail("b@example.com", "x1234567"), "", 17015},
      {"provider already linked", VODGitHubAuthProvider::credentialWithToken("gh-token"), "", 17015},
      {"unlink a provider never linked", nullptr, VODAuthProviderIDs::facebook(), 17016},
  };
  // The callback refers to locals of this iteration, so each case is waited for before the next
  // begins. A null credential selects the unlink.
  for (const Case& c : cases) {
    bool called = false;
    OptionalError error;
    auto done = [&](std::shared_ptr<VODUser>, OptionalError e) {
      error = std::move(e);
      called = true;
    };
    if (c.link) {
      user->linkWithCredential(c.link, done);
    } else {
      user->unlinkFromProvider(c.provider, done);
    }
    ASSERT_TRUE(pumpUntil([&] { return called; }, kAuthWait)) << c.name;
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->code, c.code) << c.name;
  }
  EXPECT_EQ(fake_->totalCalls(), calls);

  // Unlinking the password of an account without one is refused the same way.
  UserOutcome anonymous;
  auto other = makeAuth();
  other->signInAnonymouslyWithCompletion(record(anonymous));
  ASSERT_TRUE(pumpUntil([&] { return anonymous.called; }, kAuthWait));
  // From here the variable counts setAccountInfo calls, not the total: the anonymous sign-in made
  // calls of its own, and the refused unlink must add no account update.
  calls = fake_->calls("setAccountInfo");
  bool called = false;
  OptionalError error;
  anonymous.user->unlinkFromProvider("password", [&](std::shared_ptr<VODUser>, OptionalError e) {
    error = std::move(e);
    called = true;
  });
  ASSERT_TRUE(pumpUntil([&] { return called; }, kAuthWait));
  EXPECT_EQ(error->code, 17016);
  EXPECT_EQ(fake_->calls("setAccountInfo"), calls);
}

TEST_F(VODUserTest, UnlinkingThePhoneClearsTheNumber) {
  auto auth = makeAuth();
  auto user = signUp(*auth, "phone@example.com");
  fake_->update(*user->uid(), [](FakeAccountService::Account& account) {
    account.phoneNumber = "+34600000000";
    account.providers.push_back(
        Dictionary{{"providerId", Value("phone")}, {"phoneNumber", Value("+34600000000")}});
  });
  ErrorOutcome reloaded;
  user->reloadWithCompletion(record(reloaded));
  ASSERT_TRUE(pumpUntil([&] { return reloaded.called; }, kAuthWait));
  // The number has to be there first; otherwise its absence after the unlink would prove nothing.
  ASSERT_EQ(user->phoneNumber(), "+34600000000");
  UserOutcome unlinked;
  user->unlinkFromProvider("phone", record(unlinked));
  ASSERT_TRUE(pumpUntil([&] { return unlinked.called; }, kAuthWait));
  ASSERT_FALSE(unlinked.error);
  // Compares pointers: the completion hands back the same user object, changed in place, and not a
  // new one.
  EXPECT_EQ(unlinked.user, user);
  EXPECT_FALSE(user->phoneNumber());
  EXPECT_EQ(user->providerData().size(), 1u); // the password remains
  EXPECT_FALSE(saved(*auth)->phoneNumber());
}

TEST_F(VODUserTest, ReauthenticatingAsAnotherAccountGivesTheResultWithUserMismatch) {
  auto auth = makeAuth();
  fake_->addAccount(std::string("other@example.com"), std::string("secret1"));
  auto user = signUp(*auth, "me@example.com");
  std::optional<std::string> tokenBefore = user->rawAccessToken();
  std::string refreshBefore = user->refreshToken();
  bool called = false;
  std::shared_ptr<VODAuthDataResult> result;
  OptionalError error;
  // A mismatch gives the completion both values: the error, and a result that holds the other
  // account's user. The user asked to re-authenticate keeps its access and refresh tokens and
  // stays the current user.
  user->reauthenticateAndRetrieveDataWithCredential(
      VODEmailAuthProvider::credentialWithEmail("other@example.com", "secret1"),
      [&](std::shared_ptr<VODAuthDataResult> r, OptionalError e) {
        result = std::move(r);
        error = std::move(e);
        called = true;
      });
  ASSERT_TRUE(pumpUntil([&] { return called; }, kAuthWait));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 17024);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->user()->email(), "other@example.com");
  EXPECT_EQ(user->rawAccessToken(), tokenBefore);
  EXPECT_EQ(user->refreshToken(), refreshBefore);
  EXPECT_EQ(auth->currentUser(), user);

  // The same account: the user takes the new tokens.
  called = false;
  // The error variable still holds the mismatch from the first attempt; the callback overwrites
  // it, so an empty error afterwards belongs to this attempt.
  user->reauthenticateAndRetrieveDataWithCredential(
      VODEmailAuthProvider::credentialWithEmail("me@example.com", "secret1"),
      [&](std::shared_ptr<VODAuthDataResult> r, OptionalError e) {
        result = std::move(r);
        error = std::move(e);
        called = true;
      });
  ASSERT_TRUE(pumpUntil([&] { return called; }, kAuthWait));
  EXPECT_FALSE(error);
  EXPECT_NE(user->rawAccessToken(), tokenBefore);
  // An unknown account is reported as a mismatch too.
  called = false;
  user->reauthenticateWithCredential(
      VODEmailAuthProvider::credentialWithEmail("nobody@example.com", "secret1"), [&](OptionalError e) {
        error = std::move(e);
        called = true;
      });
  ASSERT_TRUE(pumpUntil([&] { return called; }, kAuthWait));
  EXPECT_EQ(error->code, 17024);
}

TEST_F(VODUserTest, DeletingSignsTheUserOut) {
  auto auth = makeAuth();
  auto user = signUp(*auth, "gone@example.com");
  ErrorOutcome outcome;
  user->deleteWithCompletion(record(outcome));
  ASSERT_TRUE(pumpUntil([&] { return outcome.called; }, kAuthWait));
  EXPECT_FALSE(outcome.error);
  EXPECT_FALSE(auth->currentUser());
  EXPECT_FALSE(saved(*auth));
  // The test still holds the user, so its id can be read after the deletion to look the account
  // up.
  EXPECT_FALSE(fake_->account(*user->uid()));
}

// The auth instance's and the user's state belongs to the work queue: a member that reads or changes
// it, called from elsewhere, stops the process with the queue it expected rather than racing.
using VODUserDeathTest = VODUserTest;

TEST_F(VODUserDeathTest, WorkQueueStateTouchedFromAnotherThreadAborts) {
  // In this style GoogleTest starts the test program again for each death check instead of only
  // forking, which suits a process that already runs queue threads. The child repeats the sign-up
  // above before it reaches the call.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto auth = makeAuth();
  auto user = signUp(*auth, "queues@example.com");
  ASSERT_TRUE(user);
  // A pattern matched against what the dying process writes to stderr. It names the expected
  // queue, so an abort for another reason does not pass.
  const char* expected =
      "VOD_DCHECK_ON_QUEUE failed .*expected queue \"com.duzive.rivudiza.auth.globalWorkQueue\"";
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"the current user's id", [&] { (void)auth->getUID(); }},
      {"a refresh scheduled", [&] { auth->scheduleAutoTokenRefresh(); }},
      {"the user saved", [&] { (void)user->updateKeychain(); }},
      {"a profile field set", [&] { user->setDisplayName(std::string("Olga")); }},
      {"a token fetched", [&] { user->internalGetTokenWithCallback(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each call dies in a child process of its own, so the loop goes on to the next case and the
    // trace tells which one failed.
    EXPECT_DEATH(c.call(), expected);
  }
}

} // namespace
} // namespace vod::testing
