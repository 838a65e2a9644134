/*
 * Pins down what auth RPC requests turn into before they reach the network: bodies, URLs carrying
 * the key, and the errors raised or reported when a body cannot be built or encoded. The body
 * tests build a request, read it through bodyOf and compare dictionaries. Two tests go on through
 * the backend with a scripted issuer whose call count must stay at zero. The fixture sets the
 * static hosts before a test and supplies a configuration with a known key. The closing tests
 * cover values behind the requests: action codes, phone credentials and the host names read from a
 * bundle's plist.
 */
#include "auth/rpc/VODAuthBackend.h"
#include "core/VODOptions.h"
#include "platform/network/Url.h"
#include "platform/stores/Bundle.h"
#include "platform/stores/Sandbox.h"
#include "platform/text/Plist.h"
#include "tests/auth/VODAuthRPCTestSupport.h"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>

namespace vod {
namespace {

using testing::internalErrorOf;
using testing::testConfiguration;

// Builds the body afresh on a call, so a test can change request fields and read the body again.
// The checks are EXPECT, not ASSERT, because a fatal assertion needs a function that returns void.
Dictionary bodyOf(const VODAuthRPCRequest& request) {
  Result<Value> body = request.unencodedHTTPRequestBody();
  EXPECT_TRUE(body.ok());
  EXPECT_TRUE(body.value().isDictionary());
  return body.value().asDictionary();
}

Value strings(std::initializer_list<const char*> items) {
  Array out;
  for (const char* item : items) out.emplace_back(item);
  return Value(std::move(out));
}

class VODAuthRPCRequestTest : public ::testing::Test {
 protected:
  // The hosts are static state shared by the requests of a class, not part of the configuration.
  // Setting them before each test keeps the URLs expected below independent of what ran earlier.
  void SetUp() override {
    VODIdentityServiceRequest::setHost("accounts.localhost:4000");
    VODSecureTokenRequest::setHost("securetoken.localhost:4000");
  }
  std::shared_ptr<VODAuthRequestConfiguration> config_ = testConfiguration();
};

TEST_F(VODAuthRPCRequestTest, BodiesHoldExactlyTheirKeys) {
  auto config = config_;
  struct Case {
    const char* name;
    // A factory rather than a finished object: fields can be set after construction, and
    // std::function converts the differing derived pointers to the common base pointer.
    std::function<std::shared_ptr<VODAuthRPCRequest>()> make;
    Dictionary expected;
  };
  // The settings and the credential below are locals that the lambdas use by reference. This works
  // because the lambdas are called in the loop at the end of this same function.
  VODActionCodeSettings settings;
  settings.setURL(Url::parse("https://tasks.localhost/continue?x=1"));
  settings.setHandleCodeInApp(true);
  settings.setIOSBundleID("org.vod.tasks");
  auto appCredential = std::make_shared<VODAuthAppCredential>("receipt-1", "secret-1");
  // The expected dictionaries are complete, so a row also states which keys must be absent. The
  // production app check, for example, expects appToken alone and not an isSandbox entry holding
  // false.
  const Case cases[] = {
      {"password sign-in",
       [&] { return std::make_shared<VODVerifyPasswordRequest>("a@b.c", "pw", config); },
       {{"email", Value("a@b.c")}, {"password", Value("pw")}, {"returnSecureToken", Value(true)}}},
      {"anonymous sign-up",
       [&] { return std::make_shared<VODSignUpNewUserRequest>(config); },
       {{"returnSecureToken", Value(true)}}},
      {"sign-up with the flag NO",
       [&] {
         auto request = std::make_shared<VODSignUpNewUserRequest>("a@b.c", "pw", "Ana", config);
         // A cleared flag removes its key: the expected body has three entries and no
         // returnSecureToken, instead of returnSecureToken with the value false.
         request->returnSecureToken = false;
         return request;
       },
       {{"email", Value("a@b.c")}, {"password", Value("pw")}, {"displayName", Value("Ana")}}},
      {"custom token",
       [&] { return std::make_shared<VODVerifyCustomTokenRequest>("tok", config); },
       {{"token", Value("tok")}, {"returnSecureToken", Value(true)}}},
      {"provider lookup",
       [&] { return std::make_shared<VODCreateAuthURIRequest>("a@b.c", "http://localhost", config); },
       {{"identifier", Value("a@b.c")}, {"continueUri", Value("http://localhost")}}},
      {"account read",
       [&] { return std::make_shared<VODGetAccountInfoRequest>("id-token", config); },
       {{"idToken", Value("id-token")}}},
      {"profile change",
       [&] {
         auto request = std::make_shared<VODSetAccountInfoRequest>(config);
         // The user's access token travels under the key idToken. The same mapping shows up in the
         // unlinking, phone linking and assertion bodies.
         request->accessToken = "id-token";
         request->displayName = "Ana";
         return request;
       },
       {{"idToken", Value("id-token")}, {"displayName", Value("Ana")}, {"returnSecureToken", Value(true)}}},
      {"unlinking the password",
       [&] {
         auto request = std::make_shared<VODSetAccountInfoRequest>(config);
         request->accessToken = "id-token";
         // The field holds a list, and it stays an array in the body even with one element,
         // although the key deleteAttribute is singular.
         request->deleteAttributes = std::vector<std::string>{"PASSWORD"};
         return request;
       },
       {{"idToken", Value("id-token")},
        {"deleteAttribute", strings({"PASSWORD"})},
        {"returnSecureToken", Value(true)}}},
      {"account deletion",
       [&] { return std::make_shared<VODDeleteAccountRequest>("uid-1", "id-token", config); },
       {{"idToken", Value("id-token")}, {"localId", Value("uid-1")}}},
      {"password reset without settings",
       [&] {
         // Null settings are accepted and add no keys, which leaves the request type and the
         // address.
         return VODGetOOBConfirmationCodeRequest::passwordResetRequestWithEmail("a@b.c", nullptr, config);
       },
       {{"requestType", Value("PASSWORD_RESET")}, {"email", Value("a@b.c")}}},
      {"verify e-mail with settings",
       [&] {
         // The three values set on the settings become continueUrl, iOSBundleId and
         // canHandleCodeInApp. No Android package was set, so no Android key may appear either.
         return VODGetOOBConfirmationCodeRequest::verifyEmailRequestWithAccessToken("id-token", &settings,
                                                                                    config);
       },
       {{"requestType", Value("VERIFY_EMAIL")},
        {"idToken", Value("id-token")},
        {"continueUrl", Value("https://tasks.localhost/continue?x=1")},
        {"iOSBundleId", Value("org.vod.tasks")},
        {"canHandleCodeInApp", Value(true)}}},
      {"reset check without a new password",
       [&] { return std::make_shared<VODResetPasswordRequest>("code-1", std::nullopt, config); },
       {{"oobCode", Value("code-1")}}},
      {"reset with a new password",
       [&] { return std::make_shared<VODResetPasswordRequest>("code-1", "pw2", config); },
       {{"oobCode", Value("code-1")}, {"newPassword", Value("pw2")}}},
      {"refresh",
       [&] { return VODSecureTokenRequest::refreshRequestWithRefreshToken("refresh-1", config); },
       {{"grantType", Value("refresh_token")}, {"refreshToken", Value("refresh-1")}}},
      {"authorization code",
       [&] { return VODSecureTokenRequest::authCodeRequestWithCode("code-2", config); },
       {{"grantType", Value("authorization_code")}, {"code", Value("code-2")}}},
      {"app check, production",
       [&] { return std::make_shared<VODVerifyClientRequest>("AB12", false, config); },
       {{"appToken", Value("AB12")}}},
      {"app check, sandbox",
       [&] { return std::make_shared<VODVerifyClientRequest>("AB12", true, config); },
       {{"appToken", Value("AB12")}, {"isSandbox", Value(true)}}},
      {"SMS with a CAPTCHA token",
       [&] {
         return std::make_shared<VODSendVerificationCodeRequest>("+15550100", nullptr, "captcha-1", config);
       },
       {{"phoneNumber", Value("+15550100")}, {"captchaToken", Value("captcha-1")}}},
      {"SMS with an app credential",
       [&] {
         // The credential is split into two keys, iosReceipt and iosSecret. The absent CAPTCHA
         // token leaves no captchaToken entry, just as the null credential in the row before
         // leaves no receipt or secret.
         return std::make_shared<VODSendVerificationCodeRequest>("+15550100", appCredential, std::nullopt,
                                                                 config);
       },
       {{"phoneNumber", Value("+15550100")},
        {"iosReceipt", Value("receipt-1")},
        {"iosSecret", Value("secret-1")}}},
      {"phone sign-in with a code",
       [&] { return VODVerifyPhoneNumberRequest::initWithVerificationID("session-1", "123456", config); },
       {{"sessionInfo", Value("session-1")}, {"code", Value("123456")}}},
      {"phone linking",
       [&] {
         auto request = VODVerifyPhoneNumberRequest::initWithVerificationID("session-1", "123456", config);
         // Linking differs from signing in with the same code by this one field: it adds idToken,
         // which names the user the phone number is to be attached to.
         request->accessToken = "id-token";
         return request;
       },
       {{"sessionInfo", Value("session-1")}, {"code", Value("123456")}, {"idToken", Value("id-token")}}},
      {"phone sign-in with a proof",
       [&] { return VODVerifyPhoneNumberRequest::initWithTemporaryProof("proof-1", "+15550100", config); },
       {{"temporaryProof", Value("proof-1")}, {"phoneNumber", Value("+15550100")}}},
  };
  for (const Case& c : cases) {
    auto request = c.make();
    EXPECT_TRUE(request->containsPostBody()) << c.name;
    // Whole dictionaries are compared, so an unexpected key fails the case just as a missing one
    // does. The case name and the printed body identify the failing row.
    EXPECT_EQ(bodyOf(*request), c.expected) << c.name << ": " << Value(bodyOf(*request)).description();
  }
}

// An assertion body has two levels. Session fields such as autoCreate sit at the top, while what
// concerns the provider is packed into one form-encoded string under postBody.
TEST_F(VODAuthRPCRequestTest, AssertionBodyCarriesTheFormEncodedProviderPart) {
  VODVerifyAssertionRequest request("oidc.localhost", config_);
  request.providerIDToken = "provider id token";
  // Unlike returnSecureToken in the sign-up request, this flag is sent even when it is false, so
  // the key must be present with that value.
  request.autoCreate = false;
  Dictionary body = bodyOf(request);
  EXPECT_EQ(body["autoCreate"], Value(false));
  EXPECT_EQ(body["returnSecureToken"], Value(true));
  EXPECT_EQ(body["requestUri"], Value(VODVerifyAssertionRequest::kRequestURI));
  // The four entries are autoCreate, returnSecureToken, requestUri and postBody. No idToken is
  // among them, because no user access token has been set yet.
  EXPECT_EQ(body.size(), 4u);
  // Decoding before comparing keeps the test independent of argument order. The spaces in the
  // provider token make sure that escaping survives the round trip.
  Dictionary post = dictionaryWithHttpArgumentsString(body["postBody"].asString());
  EXPECT_EQ(post,
            (Dictionary{{"providerId", Value("oidc.localhost")}, {"id_token", Value("provider id token")}}));

  // The two values land on different levels: the e-mail address goes into postBody as identifier,
  // and the user's token goes to the top level as idToken. It must not be mixed up with the
  // provider's token, which is id_token inside postBody.
  request.inputEmail = "a@b.c";
  request.accessToken = "user id token";
  body = bodyOf(request);
  EXPECT_EQ(body["idToken"], Value("user id token"));
  EXPECT_EQ(dictionaryWithHttpArgumentsString(body["postBody"].asString())["identifier"], Value("a@b.c"));
}

TEST_F(VODAuthRPCRequestTest, AssertionWithoutProviderTokenRaisesBeforeAnythingIsSent) {
  auto request = std::make_shared<VODVerifyAssertionRequest>("oidc.localhost", config_);
  try {
    (void)request->unencodedHTTPRequestBody();
    // Reached if the call above does not throw. FAIL records a fatal failure and returns from the
    // test, so the handler below does not see it.
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), kInvalidArgumentException);
    EXPECT_EQ(e.reason(), "Either IDToken or accessToken must be supplied.");
  }
  auto issuer = std::make_shared<testing::ScriptedIssuer>();
  VODAuthBackendRPCImplementation backend;
  backend.setRPCIssuer(issuer);
  // The same exception has to pass through the backend to the caller instead of becoming an error
  // for the callback. That is why a null callback is enough here.
  EXPECT_THROW(backend.verifyAssertion(request, nullptr), Exception);
  EXPECT_EQ(issuer->calls, 0);
}

TEST_F(VODAuthRPCRequestTest, URLsNameTheHostsAndCarryThePercentEncodedKey) {
  // The key holds a space and an ampersand on purpose. They must come out as %20 and %26, since a
  // raw ampersand would end the key argument and start another one.
  auto config = testConfiguration("a b&c");
  VODVerifyPasswordRequest password("a@b.c", "pw", config);
  EXPECT_EQ(password.requestURL(),
            "https://accounts.localhost:4000/identityservice/v3/relyingparty/verifyPassword?key=a%20b%26c");
  auto refresh = VODSecureTokenRequest::refreshRequestWithRefreshToken("r", config_);
  // Parsing separates the port from the host, so the expected host is securetoken.localhost
  // although SetUp configured it with port 4000.
  std::optional<Url> url = Url::parse(refresh->requestURL());
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host(), "securetoken.localhost");
  EXPECT_EQ(url->path(), "/v1/token");
  EXPECT_EQ(url->query(), "key=local-api-key");
  // The key is a copy taken at creation.
  EXPECT_EQ(VODGetProjectConfigRequest(config_).APIKey(), "local-api-key");
  // The counterpart to the table of bodies above, where containsPostBody is true for each row:
  // this request has none.
  EXPECT_FALSE(VODGetProjectConfigRequest(config_).containsPostBody());
}

// A request whose body is given by the test.
class ScriptedRequest : public VODIdentityServiceRequest {
 public:
  ScriptedRequest(Result<Value> body, std::shared_ptr<VODAuthRequestConfiguration> config)
      : VODIdentityServiceRequest("test", std::move(config)), body_(std::move(body)) {}
  // Hands back the result given at construction, whether it is a value or an error, so a test can
  // put any outcome of body building into the pipeline.
  Result<Value> unencodedHTTPRequestBody() const override { return body_; }

 private:
  Result<Value> body_;
};

// Accepts whatever dictionary it is given, so an error reaching the callback cannot have come from
// reading the response.
class AcceptingResponse : public VODAuthRPCResponse {
 public:
  OptionalError setWithDictionary(const Dictionary&) override { return std::nullopt; }
};

TEST_F(VODAuthRPCRequestTest, EncodingFailuresAreReportedBeforeThePostReturns) {
  struct Case {
    const char* name;
    Result<Value> body;
    int64_t internalCode;
  };
  // Code 1 stands for a body that could not be built, code 2 for a body that was built but cannot
  // be written as JSON. The array row puts infinity inside a container, so checking the top level
  // alone is not enough to catch it.
  const Case cases[] = {
      {"the body builder's error", Result<Value>(Error("test", 7)), 1},
      {"NaN", Result<Value>(Value(Dictionary{{"x", Value(std::nan(""))}})), 2},
      {"infinity in an array", Result<Value>(Value(Array{Value(1), Value(HUGE_VAL)})), 2},
      {"raw bytes", Result<Value>(Value(Dictionary{{"x", Value(Bytes{1, 2})}})), 2},
      {"not a container", Result<Value>(Value("text")), 2},
      {"text that is not UTF-8", Result<Value>(Value(Dictionary{{"x", Value(std::string("\xff"))}})), 2},
  };
  for (const Case& c : cases) {
    auto issuer = std::make_shared<testing::ScriptedIssuer>();
    VODAuthBackendRPCImplementation backend;
    backend.setRPCIssuer(issuer);
    int calls = 0;
    OptionalError seen;
    backend.postWithRequest(std::make_shared<ScriptedRequest>(c.body, config_),
                            std::make_shared<AcceptingResponse>(), [&](OptionalError error) {
                              ++calls;
                              seen = std::move(error);
                            });
    // Checked straight after the post with no waiting, so the callback must already have run, and
    // exactly once. The zero issuer calls then show that the failure came before anything was
    // sent.
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_EQ(issuer->calls, 0) << c.name;
    ASSERT_TRUE(seen) << c.name;
    // Yields a value for a 17999 error with an internal error beneath it and nullopt otherwise, so
    // the assertion below also checks how the failure was wrapped.
    OptionalError internal = internalErrorOf(*seen);
    ASSERT_TRUE(internal) << c.name << ": " << seen->description();
    EXPECT_EQ(internal->code, c.internalCode) << c.name;
  }
}

TEST_F(VODAuthRPCRequestTest, ActionCodeValues) {
  VODActionCodeInfo withNew(VODActionCodeOperation::VerifyEmail, "old@b.c", "new@b.c");
  EXPECT_EQ(withNew.dataForKey(0), "new@b.c");
  EXPECT_EQ(withNew.dataForKey(1), "old@b.c");
  EXPECT_EQ(withNew.dataForKey(2), std::nullopt);
  VODActionCodeInfo without(VODActionCodeOperation::PasswordReset, "a@b.c", std::nullopt);
  EXPECT_EQ(without.dataForKey(0), "a@b.c");
  EXPECT_EQ(without.dataForKey(1), std::nullopt);

  // The match is exact and case-sensitive: password_reset in lower case is Unknown, and so is a
  // missing type.
  const std::pair<std::optional<std::string>, VODActionCodeOperation> kinds[] = {
      {"PASSWORD_RESET", VODActionCodeOperation::PasswordReset},
      {"VERIFY_EMAIL", VODActionCodeOperation::VerifyEmail},
      {"RECOVER_EMAIL", VODActionCodeOperation::RecoverEmail},
      {"password_reset", VODActionCodeOperation::Unknown},
      {std::nullopt, VODActionCodeOperation::Unknown},
  };
  for (const auto& [type, operation] : kinds) {
    EXPECT_EQ(VODActionCodeInfo::actionCodeOperationForRequestType(type), operation) << type.value_or("nil");
  }

  VODActionCodeSettings settings;
  EXPECT_FALSE(settings.handleCodeInApp());
  // The default bundle ID comes from the running program's main bundle, which may have none under
  // test. The expectation covers both cases, with an empty identifier becoming nullopt.
  std::string identifier = Bundle::main()->bundleIdentifier();
  EXPECT_EQ(settings.iOSBundleID(),
            identifier.empty() ? std::nullopt : std::optional<std::string>(identifier));
  settings.setAndroidPackageName("org.vod.tasks", true, "12");
  auto request = VODGetOOBConfirmationCodeRequest::passwordResetRequestWithEmail("a@b.c", &settings, config_);
  Dictionary body = bodyOf(*request);
  EXPECT_EQ(body["androidPackageName"], Value("org.vod.tasks"));
  EXPECT_EQ(body["androidMinimumVersion"], Value("12"));
  EXPECT_EQ(body["androidInstallApp"], Value(true));
  // The flag was left at its default of false, so its key is omitted. androidInstallApp, in
  // contrast, was set to true and is sent.
  EXPECT_FALSE(body.contains("canHandleCodeInApp"));
}

TEST_F(VODAuthRPCRequestTest, CredentialBaseAndPhoneCredential) {
  auto phone =
      VODPhoneAuthCredential::initWithTemporaryProof("proof-1", "+15550100", kVODPhoneAuthProviderID);
  EXPECT_EQ(phone->provider(), "phone");
  // A phone credential cannot be put into an assertion request. The call ends in the base class's
  // placeholder, which raises with a sentence as the exception name.
  VODVerifyAssertionRequest request("phone", config_);
  try {
    phone->prepareVerifyAssertionRequest(request);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "Attempt to call virtual method.");
    EXPECT_EQ(e.reason(), "This method must be overridden by a subclass.");
  }
  // The round trip must keep the form of the credential: one made from a proof comes back with
  // proof and number and without a verification ID, and one made from a code keeps its code.
  auto back = VODPhoneAuthCredential::fromValue(phone->asValue());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->temporaryProof(), "proof-1");
  EXPECT_EQ(back->phoneNumber(), "+15550100");
  EXPECT_EQ(back->verificationID(), std::nullopt);
  auto code = VODPhoneAuthCredential::initWithProviderID("phone", "session-1", "123456");
  EXPECT_EQ(VODPhoneAuthCredential::fromValue(code->asValue())->verificationCode(), "123456");
  // A provider name alone does not make a credential, and a value that is not a dictionary is
  // refused too. Both give an empty result, not an exception.
  EXPECT_FALSE(VODPhoneAuthCredential::fromValue(Value(Dictionary{{"provider", Value("phone")}})));
  EXPECT_FALSE(VODPhoneAuthCredential::fromValue(Value("phone")));
}

// Uses plain TEST because it needs none of the fixture's hosts. It builds a bundle of its own in a
// temporary directory and reads the hosts from there.
TEST(VODAuthHostSettingTest, HostsComeFromTheClientConfiguration) {
  std::filesystem::path bundle = Sandbox::makeTemporaryRoot();
  Dictionary config{{kVODAuthAccountHostConfigKey, Value("accounts.localhost:4443")},
                    {kVODAuthSecureTokenHostConfigKey, Value("securetoken.localhost:4443")}};
  std::string xml = writePlistXml(Value(config)).value();
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the bundle is read.
  std::ofstream(bundle / "DuziveService-Info.plist") << xml;
  Bundle::setMainBundlePath(bundle);
  VODOptions::resetDefaultOptions();

  VODAuthHostSetting account(kVODAuthAccountHostConfigKey);
  VODAuthHostSetting token(kVODAuthSecureTokenHostConfigKey);
  VODAuthHostSetting missing("NoSuchHostKey");
  EXPECT_EQ(account.get(), "accounts.localhost:4443");
  EXPECT_EQ(token.get(), "securetoken.localhost:4443");
  EXPECT_EQ(missing.get(), ""); // nothing is built in
  // A value set in code takes precedence over the one in the configuration.
  account.set("other.localhost");
  EXPECT_EQ(account.get(), "other.localhost");

  // The main bundle and the default options are shared by the whole process, so both are put back
  // before the directory they pointed to is removed.
  Bundle::setMainBundlePath({});
  VODOptions::resetDefaultOptions();
  std::filesystem::remove_all(bundle);
}

} // namespace
} // namespace vod
