// Phone verification's silent-push route against the fake account service, and the checks of the
// human-check page's callback: the scheme from the client id, event ids, which URLs are claimed,
// and what a callback's token or error gives.
#include "auth/VODPhoneAuthProvider.h"

#include "auth/VODAuthAPNSTokenManager.h"
#include "auth/VODAuthAppCredentialManager.h"
#include "auth/VODAuthNotificationManager.h"
#include "auth/rpc/VODAuthErrorUtils.h"
#include "tests/auth/PhoneAuthTestSupport.h"

namespace vod::testing {
namespace {

// Drives phone verification by hand, with timers that a test fires itself and notifications that
// it hands to the auth object. A full run goes through a forwarding probe, a client verification
// that yields a receipt, a push that brings the matching secret, and the SMS request that carries
// both. Tests wait for a timer to appear in scheduled() before they act on it, and tell the timers
// apart by their index. Hooks on the fake service script its replies and check what the requests
// contain. The earlier tests call the URL and event id helpers directly, without starting a flow.
class VODPhoneAuthProviderTest : public PhoneAuthTest {
 protected:
  static Url callback(const std::string& scheme, const std::string& host, const std::string& path,
                      const std::string& inner) {
    // The inner URL is percent-encoded because it has its own "?", "&" and "=". Left raw,
    // "authType=verifyApp&eventId=abcdefghij" would be cut at the "&" and eventId would become an
    // argument of the outer URL.
    return *Url::parse(
        scheme + "://" + host + path + "?deep_link_id=" +
        percentEncode("https://vod.web.localhost/__/auth/callback?" + inner, UrlCharacterSet::kUnreserved));
  }
};

TEST_F(VODPhoneAuthProviderTest, TheCallbackSchemeIsTheClientIDReversed) {
  auto provider = VODPhoneAuthProvider::providerWithAuth(authWithClientID("Apps.Example.c1"));
  // The dot-separated parts change places but keep their letter case: Apps, Example, c1 becomes
  // c1, Example, Apps.
  EXPECT_EQ(provider->callbackScheme(), "c1.Example.Apps");
  EXPECT_FALSE(provider->isCallbackSchemeRegistered());
}

TEST_F(VODPhoneAuthProviderTest, EventIDsAreTenLowerCaseLetters) {
  std::set<std::string> seen;
  // If letters are drawn evenly there are 26^10, about 1.4e14, possible ids, so a repeat among 200
  // has a chance of roughly one in seven billion. A repeat here points at the generator, not at
  // bad luck.
  for (int i = 0; i < 200; ++i) {
    std::string id = VODPhoneAuthProvider::makeEventID();
    ASSERT_EQ(id.size(), 10u);
    for (char c : id) ASSERT_TRUE(c >= 'a' && c <= 'z') << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST_F(VODPhoneAuthProviderTest, OnlyTheCallbackOfThisEventIsClaimed) {
  auto provider = VODPhoneAuthProvider::providerWithAuth(authWithClientID("a.b.c"));
  const std::string good = "authType=verifyApp&eventId=abcdefghij";
  EXPECT_TRUE(provider->isVerifyAppURL(callback("c.b.a", "rivudizaauth", "/link", good), "abcdefghij"));
  // URL schemes are case-insensitive, so the same callback in capitals must be claimed too.
  EXPECT_TRUE(provider->isVerifyAppURL(callback("C.B.A", "rivudizaauth", "/link", good), "abcdefghij"));
  struct Case {
    const char* name;
    Url url;
  };
  // Each case departs from the good URL in exactly one part, so the name printed on failure tells
  // which comparison no longer holds.
  for (const Case& c :
       {Case{"scheme", callback("x.b.a", "rivudizaauth", "/link", good)},
        Case{"host", callback("c.b.a", "elsewhere", "/link", good)},
        Case{"path", callback("c.b.a", "rivudizaauth", "/other", good)},
        Case{"authType", callback("c.b.a", "rivudizaauth", "/link", "authType=other&eventId=abcdefghij")},
        Case{"eventId",
             callback("c.b.a", "rivudizaauth", "/link", "authType=verifyApp&eventId=zzzzzzzzzz")}}) {
    EXPECT_FALSE(provider->isVerifyAppURL(c.url, "abcdefghij")) << c.name;
  }
  // A missing URL is answered with false, not with an exception.
  EXPECT_FALSE(provider->isVerifyAppURL(std::nullopt, "abcdefghij"));
}

TEST_F(VODPhoneAuthProviderTest, TheCallbackGivesTheTokenOrThePagesError) {
  auto token = VODPhoneAuthProvider::captchaTokenForURL(
      callback("c.b.a", "rivudizaauth", "/link", "captchaToken=tok1"));
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token.value(), "tok1");
  // The JSON is encoded here as an argument of the inner URL, and callback() encodes it again with
  // the rest of that URL. The code under test therefore has to decode twice before it can parse
  // the JSON.
  auto error = [](const std::string& json) {
    auto result = VODPhoneAuthProvider::captchaTokenForURL(
        callback("c.b.a", "rivudizaauth", "/link",
                 "rivudizaError=" + percentEncode(json, UrlCharacterSet::kUnreserved)));
    EXPECT_FALSE(result.ok());
    return result.error();
  };
  // This one code from the page has an error of its own, 17060. Another code, such as auth/other
  // below, becomes 17059 with the page's code and message joined as "[code] - message" in the
  // failure reason.
  Error clientID = error(R"({"code":"auth/invalid-oauth-client-id","message":"bad client"})");
  EXPECT_EQ(clientID.code, 17060);
  Error other = error(R"({"code":"auth/other","message":"went wrong"})");
  EXPECT_EQ(other.code, 17059);
  EXPECT_EQ(*other.userInfo.find(kLocalizedFailureReasonErrorKey), Value("[auth/other] - went wrong"));
  // A callback with neither a token nor an error is also 17059. The absent failure reason is what
  // sets it apart from an error that the page reported.
  auto neither = VODPhoneAuthProvider::captchaTokenForURL(callback("c.b.a", "rivudizaauth", "/link", "x=1"));
  ASSERT_FALSE(neither.ok());
  EXPECT_EQ(neither.error().code, 17059);
  EXPECT_FALSE(neither.error().userInfo.find(kLocalizedFailureReasonErrorKey));
}

TEST_F(VODPhoneAuthProviderTest, AnEmptyNumberAndUnforwardedNotificationsFailFirst) {
  auto auth = authWithClientID("a.b.c");
  auto provider = VODPhoneAuthProvider::providerWithAuth(auth);
  Verified empty;
  // This call has to come before the one with a real number, because the check that no timer was
  // started needs scheduled() to be still empty.
  provider->verifyPhoneNumber("", record(empty));
  ASSERT_TRUE(pumpUntil([&] { return empty.called; }, kAuthWait));
  EXPECT_EQ(empty.error->code, 17041);
  EXPECT_TRUE(scheduled().empty()); // not even the forwarding check started

  Verified unforwarded;
  provider->verifyPhoneNumber("+34600000001", record(unforwarded));
  // The only timer at this point belongs to the forwarding check. Firing it without first handing
  // the probe to canHandleNotification is how the test plays an app that does not forward
  // notifications.
  ASSERT_TRUE(pumpUntil([&] { return scheduled().size() == 1; }, kAuthWait));
  fire(scheduled()[0]); // the probe never came back
  ASSERT_TRUE(pumpUntil([&] { return unforwarded.called; }, kAuthWait));
  EXPECT_EQ(unforwarded.error->code, 17054);
  // Both failures come before any request: the count covers the two calls together.
  EXPECT_EQ(fake_->totalCalls(), 0);
}

TEST_F(VODPhoneAuthProviderTest, ASavedCredentialSkipsVerifyClient) {
  auto auth = authWithClientID("a.b.c");
  // The credential manager is used on the global work queue, and sync() returns only when both
  // steps are done. The first registers receipt r0 with a five second wait and no callback; the
  // second supplies the secret for the same receipt, which leaves a credential saved before the
  // flow starts.
  VODAuthGlobalWorkQueue()->sync([&] {
    auth->appCredentialManager()->didStartVerificationWithReceipt("r0", 5, nullptr);
    auth->appCredentialManager()->canFinishVerificationWithReceipt("r0", "s0");
  });
  // Success is given only for receipt r0, so the verification id below proves that the saved
  // credential was sent. Returning nullopt leaves an endpoint to the fake's usual handling.
  fake_->setHook([](const std::string& endpoint, const Dictionary& body) -> std::optional<FakeReply> {
    if (endpoint != "sendVerificationCode") return std::nullopt;
    const Value* receipt = body.find("iosReceipt");
    return receipt && *receipt == Value("r0") ? FakeReply::ok(Dictionary{{"sessionInfo", Value("vid-1")}})
                                              : FakeReply::failure("INVALID_APP_CREDENTIAL");
  });
  auto provider = VODPhoneAuthProvider::providerWithAuth(auth);
  Verified outcome;
  provider->verifyPhoneNumber("+34600000002", record(outcome));
  // The timer shows that the forwarding check has begun, so the probe is handed over only once
  // something is waiting for it.
  ASSERT_TRUE(pumpUntil([&] { return !scheduled().empty(); }, kAuthWait));
  // The app delegate forwards the probe.
  EXPECT_TRUE(auth->canHandleNotification(VODAuthNotificationManager::probeNotification()));
  ASSERT_TRUE(pumpUntil([&] { return outcome.called; }, kAuthWait));
  ASSERT_FALSE(outcome.error) << outcome.error->description();
  EXPECT_EQ(outcome.verificationID, "vid-1");
  EXPECT_EQ(fake_->calls("verifyClient"), 0);
}

TEST_F(VODPhoneAuthProviderTest, AnInvalidAppCredentialIsClearedAndRetriedOnce) {
  auto auth = authWithClientID("a.b.c");
  // Having the push token from the start removes the wait for one, so timer 0 is the probe's and
  // timer 1 already belongs to the first receipt. The two bytes also check the text form sent as
  // appToken: upper-case hex with the leading zero kept, "0ABC".
  auth->setAPNSTokenType(Bytes{0x0A, 0xBC}, VODAuthAPNSTokenType::Sandbox);
  // Numbers the receipts r1, r2 and so on, so that a push can complete the first while the second
  // stays waiting.
  std::atomic<int> receipts{0};
  fake_->setHook([&](const std::string& endpoint, const Dictionary& body) -> std::optional<FakeReply> {
    if (endpoint == "verifyClient") {
      EXPECT_EQ(*body.find("appToken"), Value("0ABC"));
      return FakeReply::ok(
          Dictionary{{"receipt", Value("r" + std::to_string(++receipts))}, {"suggestedTimeout", Value("5")}});
    }
    if (endpoint == "sendVerificationCode") return FakeReply::failure("INVALID_APP_CREDENTIAL");
    return std::nullopt;
  });
  auto provider = VODPhoneAuthProvider::providerWithAuth(auth);
  Verified outcome;
  provider->verifyPhoneNumber("+34600000003", record(outcome));
  ASSERT_TRUE(pumpUntil([&] { return scheduled().size() == 1; }, kAuthWait));
  EXPECT_TRUE(auth->canHandleNotification(VODAuthNotificationManager::probeNotification()));
  // The first receipt's push arrives; the service still refuses the credential.
  ASSERT_TRUE(pumpUntil([&] { return scheduled().size() == 2; }, kAuthWait));
  // The delay is the suggestedTimeout that the verifyClient reply carried as the text "5".
  EXPECT_EQ(scheduled()[1].delay, 5);
  Dictionary push{
      {kVODAuthNotificationKey, Value(Dictionary{{"receipt", Value("r1")}, {"secret", Value("s1")}})}};
  EXPECT_TRUE(auth->canHandleNotification(push));
  // The retry verifies the client again; its push never comes and the time-out goes on without it.
  ASSERT_TRUE(pumpUntil([&] { return scheduled().size() == 3; }, kAuthWait));
  // Timer 2 is the wait for r2. Running it out sends the second SMS request without a secret, and
  // that one is refused as well.
  fire(scheduled()[2]);
  ASSERT_TRUE(pumpUntil([&] { return outcome.called; }, kAuthWait));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, 17999);
  // The caller gets 17999, with the service's refusal, 17048, somewhere below it. The loop walks
  // the whole chain of underlying errors, so the test does not depend on how deep the refusal
  // sits.
  bool wraps17048 = false;
  for (OptionalError inner = outcome.error->underlyingError(); inner; inner = inner->underlyingError())
    wraps17048 |= inner->code == 17048;
  EXPECT_TRUE(wraps17048) << VODAuthErrorUtils::descriptionOfError(*outcome.error);
  // Two of each: the first attempt and a single retry. A third attempt, or a retry that reused the
  // refused credential, would change these counts.
  EXPECT_EQ(fake_->calls("verifyClient"), 2);
  EXPECT_EQ(fake_->calls("sendVerificationCode"), 2);
  // The credential is read on the work queue, like the earlier access to this manager. It must be
  // gone, or the next verification would start from one that was already refused.
  VODAuthGlobalWorkQueue()->sync([&] { EXPECT_FALSE(auth->appCredentialManager()->credential()); });
}

TEST_F(VODPhoneAuthProviderTest, AScriptedSilentPushLeadsToAPhoneSignIn) {
  auto auth = authWithClientID("a.b.c");
  auth->setAPNSTokenType(Bytes{0x01}, VODAuthAPNSTokenType::Production);
  std::string uid = fake_->addAccount(std::nullopt, std::nullopt);
  fake_->update(uid, [](FakeAccountService::Account& account) { account.phoneNumber = "+34600000004"; });
  Dictionary issued = fake_->issueFor(uid); // (the hook runs under the fake's lock)
  fake_->setHook([&](const std::string& endpoint, const Dictionary& body) -> std::optional<FakeReply> {
    if (endpoint == "verifyClient") {
      // For a production token the argument is left out altogether; it is not sent as false.
      EXPECT_FALSE(body.find("isSandbox"));
      return FakeReply::ok(Dictionary{{"receipt", Value("rp")}, {"suggestedTimeout", Value("5")}});
    }
    if (endpoint == "sendVerificationCode") {
      // The secret appears only in the push payload below, so finding it here shows that the push
      // was matched to receipt rp and its secret carried into this request.
      EXPECT_EQ(*body.find("iosSecret"), Value("sp"));
      return FakeReply::ok(Dictionary{{"sessionInfo", Value("vid-p")}});
    }
    if (endpoint == "verifyPhoneNumber") {
      // Both values must match, which ties the sign-in to the verification id handed out above as
      // well as to the typed code.
      if (*body.find("sessionInfo") != Value("vid-p") || *body.find("code") != Value("123456"))
        return FakeReply::failure("INVALID_CODE");
      return FakeReply::ok(issued);
    }
    return std::nullopt;
  });
  auto provider = VODPhoneAuthProvider::providerWithAuth(auth);
  Verified verified;
  provider->verifyPhoneNumber("+34600000004", record(verified));
  ASSERT_TRUE(pumpUntil([&] { return scheduled().size() == 1; }, kAuthWait));
  EXPECT_TRUE(auth->canHandleNotification(VODAuthNotificationManager::probeNotification()));
  ASSERT_TRUE(pumpUntil([&] { return scheduled().size() == 2; }, kAuthWait));
  // Here the payload under the notification key is a JSON string, while the retry test passes a
  // dictionary. Both forms have to be understood.
  EXPECT_TRUE(auth->canHandleNotification(
      Dictionary{{kVODAuthNotificationKey, Value(R"({"receipt":"rp","secret":"sp"})")}}));
  ASSERT_TRUE(pumpUntil([&] { return verified.called; }, kAuthWait));
  ASSERT_FALSE(verified.error) << verified.error->description();
  // Fatal on purpose: the id is dereferenced in the sign-in just below.
  ASSERT_EQ(verified.verificationID, "vid-p");

  UserOutcome signedIn;
  auth->signInWithCredential(provider->credentialWithVerificationID(*verified.verificationID, "123456"),
                             AuthTest::record(signedIn));
  ASSERT_TRUE(pumpUntil([&] { return signedIn.called; }, kAuthWait));
  ASSERT_FALSE(signedIn.error) << signedIn.error->description();
  EXPECT_EQ(signedIn.user->uid(), uid);
  EXPECT_EQ(signedIn.user->phoneNumber(), "+34600000004");
  // The sign-in must also install the user as the current one, besides passing it to the callback.
  EXPECT_EQ(auth->currentUser(), signedIn.user);
}

} // namespace
} // namespace vod::testing
