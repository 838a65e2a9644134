// The sign-in and account paths that need an identity provider or a phone, which the local account
// service does not offer: a custom token, a provider credential (sign-in and linking to an anonymous
// user) and a new phone number. The fake account service answers through the real request pipeline;
// its replies are scripted as the service would send them.
#include "auth/VODAuthDataResult.h"
#include "auth/VODUserInfo.h"
#include "auth/rpc/VODAuthCredential.h"
#include "auth/rpc/VODAuthErrorUtils.h"
#include "platform/text/KeyedArchiver.h"
#include "tests/auth/AuthTestSupport.h"

namespace vod::testing {
namespace {

class VODAuthProviderFlowsTest : public AuthTest {
 protected:
  // The called flag tells "no answer yet" from an answer whose result and error are both empty.
  struct DataOutcome {
    bool called = false;
    std::shared_ptr<VODAuthDataResult> result;
    OptionalError error;
  };
  // The callback writes into the caller's outcome by reference, so the outcome must live until the
  // answer has come. The flag is set last, when the other two fields are in place.
  VODAuth::DataResultCallback recordData(DataOutcome& outcome) {
    return [&outcome](std::shared_ptr<VODAuthDataResult> result, OptionalError error) {
      outcome.result = std::move(result);
      outcome.error = std::move(error);
      outcome.called = true;
    };
  }
  // Turns a callback operation into a plain call: it starts the operation, pumps until the
  // callback has run and returns its error. An empty result means success, but it is also what a
  // time-out leaves; the EXPECT above the return reports that case.
  OptionalError waitError(const std::function<void(VODUser::ErrorCallback)>& start) {
    bool called = false;
    OptionalError result;
    start([&](OptionalError error) {
      result = std::move(error);
      called = true;
    });
    EXPECT_TRUE(pumpUntil([&] { return called; }, kAuthWait));
    return result;
  }
  // The user saved in the keychain under the auth instance's key.
  std::shared_ptr<VODUser> saved(VODAuth& auth) {
    // Opens a keychain of its own under the service name derived from the app's name and decodes
    // the archive found there. The result is therefore what was really stored, not the user held
    // in memory. Each step that fails gives a null pointer, which the tests read as "nobody
    // saved".
    auto service = VODAuth::keychainServiceNameForAppName(auth.app()->name());
    if (!service) return nullptr;
    auto data = VODAuthKeychain(*service).dataForKey(auth.userKey());
    if (!data.ok() || !data.value()) return nullptr;
    auto coder = KeyedUnarchiver::forReadingFromData(*data.value());
    return coder.ok() ? coder.value()->decodeObjectOfClass<VODUser>(auth.userKey()) : nullptr;
  }
  // A verify-assertion reply signing in `uid` through "facebook.com", as the service sends it.
  Dictionary assertionReply(const std::string& uid) {
    // The tokens and the account id come from the fake service; the entries set below are what the
    // provider adds.
    Dictionary reply = fake_->issueFor(uid);
    reply.set("providerId", Value("facebook.com"));
    reply.set("federatedId", Value("https://facebook.com/1234"));
    // The profile arrives as JSON text inside the reply, not as a nested dictionary, so the client
    // has to parse it before it can offer it as the profile.
    reply.set("rawUserInfo", Value(R"({"id":"1234","name":"Ana Facebook","locale":"es_MX"})"));
    reply.set("username", Value("ana.fb"));
    reply.set("isNewUser", Value(true));
    return reply;
  }
};

// The refused token goes first, so that "nobody signed in" is checked before any account has been
// there.
TEST_F(VODAuthProviderFlowsTest, ACustomTokenSignsInItsAccountAndARefusedOneLeavesNobody) {
  auto auth = makeAuth();
  std::string uid = fake_->addAccount(std::string("tok@example.com"), std::string("secret1"));
  // Issued once and copied into the hook, so the token the user ends up with can be compared with
  // this very reply.
  Dictionary issued = fake_->issueFor(uid);
  fake_->setHook([issued](const std::string& endpoint, const Dictionary& body) -> std::optional<FakeReply> {
    // An empty return leaves the request to the fake service's own answer; only the named endpoint
    // is scripted.
    if (endpoint != "verifyCustomToken") return std::nullopt;
    const Value* token = body.find("token");
    if (token && *token == Value("token-de-la-tienda")) return FakeReply::ok(issued);
    return FakeReply::failure("INVALID_CUSTOM_TOKEN");
  });

  UserOutcome refused;
  auth->signInWithCustomToken("otro", record(refused));
  ASSERT_TRUE(pumpUntil([&] { return refused.called; }, kAuthWait));
  ASSERT_TRUE(refused.error);
  // The service's INVALID_CUSTOM_TOKEN must come out as the public code 17000, not wrapped as an
  // internal error.
  EXPECT_EQ(refused.error->code, 17000);
  EXPECT_FALSE(auth->currentUser());

  UserOutcome outcome;
  auth->signInWithCustomToken("token-de-la-tienda", record(outcome));
  ASSERT_TRUE(pumpUntil([&] { return outcome.called; }, kAuthWait));
  ASSERT_FALSE(outcome.error) << outcome.error->description();
  ASSERT_TRUE(outcome.user);
  EXPECT_EQ(outcome.user->uid(), std::optional<std::string>(uid));
  EXPECT_FALSE(outcome.user->isAnonymous());
  EXPECT_EQ(outcome.user->email(), std::optional<std::string>("tok@example.com"));
  // The user holds the access token exactly as it was issued.
  EXPECT_EQ(outcome.user->rawAccessToken(), std::optional<std::string>(issued.find("idToken")->asString()));
  EXPECT_EQ(auth->currentUser(), outcome.user);
  auto kept = saved(*auth);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->uid(), std::optional<std::string>(uid));
  // The request named the token and asked for tokens back.
  auto bodies = fake_->bodies("verifyCustomToken");
  // One body for each attempt: index 0 is the refused token, index 1 the accepted one.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(*bodies[1].find("token"), Value("token-de-la-tienda"));
  EXPECT_EQ(*bodies[1].find("returnSecureToken"), Value(true));
}

// Four replies to the same request, each with its own outcome. The success stands last: it is the
// one case that leaves a user signed in and saved, and the cases before it expect nobody.
TEST_F(VODAuthProviderFlowsTest, AProviderCredentialSignInEndsInItsOwnOutcome) {
  std::string uid = fake_->addAccount(std::nullopt, std::nullopt);
  Dictionary success = assertionReply(uid);
  // The good reply with only the provider id emptied, so the failure can have no other cause. It
  // is reported as the internal error 17999.
  Dictionary noProvider = success;
  noProvider.set("providerId", Value(""));
  // This reply carries no tokens. It says that the email already belongs to an account with
  // another credential, which must become 17012 and not a sign-in.
  Dictionary confirm{{"needConfirmation", Value(true)},
                     {"email", Value("ana@example.com")},
                     {"providerId", Value("facebook.com")}};
  struct Case {
    const char* name;
    std::optional<FakeReply> reply;
    int64_t code; // 0: success
  } cases[] = {
      {"the account exists with another credential", FakeReply::ok(confirm), 17012},
      {"a reply without provider", FakeReply::ok(noProvider), 17999},
      {"the service refuses", FakeReply::failure("INVALID_IDP_RESPONSE"), 17004},
      {"signed in", FakeReply::ok(success), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto auth = makeAuth();
    // The hook stays installed after this round of the loop, so it gets its own copy of the reply.
    std::optional<FakeReply> reply = c.reply;
    fake_->setHook([reply](const std::string& endpoint, const Dictionary&) -> std::optional<FakeReply> {
      if (endpoint == "verifyAssertion") return reply;
      return std::nullopt;
    });
    DataOutcome outcome;
    auth->signInAndRetrieveDataWithCredential(VODFacebookAuthProvider::credentialWithAccessToken("fb-token"),
                                              recordData(outcome));
    ASSERT_TRUE(pumpUntil([&] { return outcome.called; }, kAuthWait));
    if (c.code != 0) {
      ASSERT_TRUE(outcome.error);
      // A failure must bring a public error, no result and no current user, so that callers never
      // meet a half-finished sign-in.
      EXPECT_EQ(outcome.error->domain, kVODAuthErrorDomain);
      EXPECT_EQ(outcome.error->code, c.code);
      EXPECT_FALSE(outcome.result);
      EXPECT_FALSE(auth->currentUser());
      if (c.code == 17012) {
        // The address from the reply travels in the error's user info, where the caller can read
        // which account is meant.
        const Value* email = outcome.error->userInfo.find(kVODAuthErrorUserInfoEmailKey);
        ASSERT_TRUE(email);
        EXPECT_EQ(*email, Value("ana@example.com"));
      }
      continue;
    }
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    ASSERT_TRUE(outcome.result);
    ASSERT_TRUE(outcome.result->user());
    EXPECT_EQ(outcome.result->user()->uid(), std::optional<std::string>(uid));
    EXPECT_FALSE(outcome.result->user()->isAnonymous());
    // The result hands out the same user object that the auth instance keeps, not a copy.
    EXPECT_EQ(auth->currentUser(), outcome.result->user());
    EXPECT_TRUE(saved(*auth));
    auto info = outcome.result->additionalUserInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->providerID(), std::optional<std::string>("facebook.com"));
    EXPECT_EQ(info->username(), std::optional<std::string>("ana.fb"));
    EXPECT_TRUE(info->isNewUser());
    // What the JSON text in "rawUserInfo" must look like once parsed.
    Dictionary profile{{"id", Value("1234")}, {"name", Value("Ana Facebook")}, {"locale", Value("es_MX")}};
    EXPECT_EQ(info->profile(), std::optional<Dictionary>(profile));
    // The request carried the provider and its token, and asked to create the account.
    Dictionary body = fake_->bodies("verifyAssertion").back();
    // The provider's values travel together in one form-encoded string. Each pair is looked for
    // separately, so their order in it doesn't matter.
    ASSERT_TRUE(body.find("postBody"));
    EXPECT_NE(body.find("postBody")->asString().find("providerId=facebook.com"), std::string::npos);
    EXPECT_NE(body.find("postBody")->asString().find("access_token=fb-token"), std::string::npos);
    EXPECT_EQ(*body.find("autoCreate"), Value(true));

    // The additional user info keeps every field through its archive ("newUser" as a number).
    KeyedArchiver archiver;
    // The name "info" must be the same in the archive and in the decoding below, or nothing is
    // found.
    archiver.encodeObject(info, "info");
    auto data = archiver.finishEncoding();
    ASSERT_TRUE(data.ok());
    auto coder = KeyedUnarchiver::forReadingFromData(data.value());
    ASSERT_TRUE(coder.ok());
    auto decoded = coder.value()->decodeObjectOfClass<VODAdditionalUserInfo>("info");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->providerID(), info->providerID());
    EXPECT_EQ(decoded->profile(), info->profile());
    EXPECT_EQ(decoded->username(), info->username());
    EXPECT_TRUE(decoded->isNewUser());
  }
}

TEST_F(VODAuthProviderFlowsTest, AProviderLinkedToAnAnonymousUserMakesItAProviderAccountWithNewTokens) {
  auto auth = makeAuth();
  UserOutcome anonymous;
  auth->signInAnonymouslyWithCompletion(record(anonymous));
  ASSERT_TRUE(pumpUntil([&] { return anonymous.called; }, kAuthWait));
  ASSERT_TRUE(anonymous.user);
  ASSERT_TRUE(anonymous.user->isAnonymous());
  // The id and token are copied now, because linking changes this same user object in place.
  std::string uid = *anonymous.user->uid();
  std::string oldToken = *anonymous.user->rawAccessToken();

  // The service links the provider to the account the token names and issues new tokens.
  fake_->update(uid, [](FakeAccountService::Account& account) {
    // The scripted reply doesn't alter the account held by the fake, so the provider is entered
    // there by hand.
    account.providers.push_back(Dictionary{{"providerId", Value("facebook.com")},
                                           {"federatedId", Value("https://facebook.com/1234")},
                                           {"displayName", Value("Ana Facebook")}});
  });
  Dictionary reply = assertionReply(uid);
  // Overrides the helper's value: the account existed before the link, so this is no new user.
  reply.set("isNewUser", Value(false));
  // assertionReply has issued a second set of tokens, and this is the one the user must hold
  // afterwards.
  std::string newToken = reply.find("idToken")->asString();
  fake_->setHook([reply](const std::string& endpoint, const Dictionary&) -> std::optional<FakeReply> {
    if (endpoint == "verifyAssertion") return FakeReply::ok(reply);
    return std::nullopt;
  });

  DataOutcome linked;
  anonymous.user->linkAndRetrieveDataWithCredential(VODFacebookAuthProvider::credentialWithAccessToken("fb"),
                                                    recordData(linked));
  ASSERT_TRUE(pumpUntil([&] { return linked.called; }, kAuthWait));
  ASSERT_FALSE(linked.error) << linked.error->description();
  ASSERT_TRUE(linked.result);
  // Linking changes the existing user and returns it. The id stays, while the anonymous mark and
  // the old token go.
  EXPECT_EQ(linked.result->user(), anonymous.user);
  ASSERT_TRUE(linked.result->additionalUserInfo());
  EXPECT_EQ(linked.result->additionalUserInfo()->providerID(), std::optional<std::string>("facebook.com"));
  EXPECT_FALSE(linked.result->additionalUserInfo()->isNewUser());
  EXPECT_FALSE(anonymous.user->isAnonymous());
  EXPECT_EQ(anonymous.user->uid(), std::optional<std::string>(uid));
  EXPECT_EQ(anonymous.user->rawAccessToken(), std::optional<std::string>(newToken));
  // Guards the test itself: if both tokens were equal, the check above would pass without any
  // replacement.
  EXPECT_NE(newToken, oldToken);
  std::vector<std::string> providers;
  for (const auto& info : anonymous.user->providerData()) providers.push_back(info->providerID());
  EXPECT_EQ(providers, std::vector<std::string>{"facebook.com"});
  // The link sent the user's token; the user is saved as linked.
  Dictionary body = fake_->bodies("verifyAssertion").back();
  // The request names the account by the token valid at that moment. The new one comes only with
  // the reply, so the old one must be found here.
  EXPECT_EQ(*body.find("idToken"), Value(oldToken));
  auto kept = saved(*auth);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->isAnonymous());
  EXPECT_EQ(kept->rawAccessToken(), std::optional<std::string>(newToken));

  // Linking the same provider again sends nothing and fails with 17015.
  int before = fake_->calls("verifyAssertion");
  DataOutcome again;
  // The user already has this provider, so the second attempt must be refused with 17015.
  anonymous.user->linkAndRetrieveDataWithCredential(VODFacebookAuthProvider::credentialWithAccessToken("fb"),
                                                    recordData(again));
  ASSERT_TRUE(pumpUntil([&] { return again.called; }, kAuthWait));
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.error->code, 17015);
  // An unchanged count shows that the refusal is made locally, before any request goes out.
  EXPECT_EQ(fake_->calls("verifyAssertion"), before);
}

// Tries a wrong code and then the right one on the same user, so the first half also shows that a
// failure leaves the user as it was.
TEST_F(VODAuthProviderFlowsTest, ANewPhoneNumberIsVerifiedWithTheUsersTokenThenReadBackAndSaved) {
  auto auth = makeAuth();
  auto user = signUp(*auth, "tel@example.com");
  ASSERT_TRUE(user);
  std::string uid = *user->uid();
  EXPECT_FALSE(user->phoneNumber());
  fake_->setHook([](const std::string& endpoint, const Dictionary& body) -> std::optional<FakeReply> {
    if (endpoint != "verifyPhoneNumber") return std::nullopt;
    const Value* code = body.find("code");
    // A missing code is refused like a wrong one. The service's INVALID_CODE reaches the caller as
    // 17044.
    if (!code || *code != Value("123456")) return FakeReply::failure("INVALID_CODE");
    return FakeReply::ok(Dictionary{{"localId", Value("ignored")}, {"phoneNumber", Value("+5215512345678")}});
  });

  // A wrong code: 17044, nothing read back.
  int reads = fake_->calls("getAccountInfo");
  OptionalError wrong = waitError([&](auto done) {
    user->updatePhoneNumberCredential(
        VODPhoneAuthCredential::initWithProviderID("phone", "sesion-1", "000000"), done);
  });
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->code, 17044);
  // The count taken before the call must not move: after a refused code the account isn't read
  // again.
  EXPECT_EQ(fake_->calls("getAccountInfo"), reads);
  EXPECT_FALSE(user->phoneNumber());

  // The right code: the service holds the number; the user reads it back and is saved with it.
  fake_->update(uid, [](FakeAccountService::Account& account) { account.phoneNumber = "+5215512345678"; });
  // The number was put into the account beforehand because the hook's reply doesn't store it
  // there, and the user is read back from the account.
  ASSERT_FALSE(waitError([&](auto done) {
    user->updatePhoneNumberCredential(
        VODPhoneAuthCredential::initWithProviderID("phone", "sesion-1", "123456"), done);
  }));
  EXPECT_EQ(user->phoneNumber(), std::optional<std::string>("+5215512345678"));
  Dictionary body = fake_->bodies("verifyPhoneNumber").back();
  EXPECT_EQ(*body.find("sessionInfo"), Value("sesion-1"));
  // The token is read from the user after the call, so this also requires that the verification
  // left it unchanged.
  EXPECT_EQ(*body.find("idToken"), Value(*user->rawAccessToken()));
  // Compares with "greater than", so the test asks for a read-back without fixing how many reads
  // it takes.
  EXPECT_GT(fake_->calls("getAccountInfo"), reads);
  auto kept = saved(*auth);
  ASSERT_TRUE(kept);
  // The number must be in the stored archive too, not only on the user in memory.
  EXPECT_EQ(kept->phoneNumber(), std::optional<std::string>("+5215512345678"));
}

} // namespace
} // namespace vod::testing
