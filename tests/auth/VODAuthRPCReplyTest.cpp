/*
 * Checks how server replies turn into response objects or errors. A test loads a status and a body
 * into a ScriptedIssuer, sends a request through the backend and reads the Outcome that recordInto
 * filled. The outcome is read straight after the call with no waiting, so the scripted reply has
 * to be delivered before the call returns. Failures have two levels: a public code on the error
 * itself and, for replies that could not be used or recognised, an internal error beneath it that
 * keeps the decoded reply. Time comes from a fake clock, which lets expiry dates be compared
 * exactly.
 */
#include "auth/rpc/VODAuthBackend.h"
#include "platform/text/Strings.h"
#include "platform/threads/Clock.h"
#include "tests/auth/VODAuthRPCTestSupport.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

using testing::internalErrorOf;
using testing::Outcome;
using testing::recordInto;
using testing::ScriptedIssuer;
using testing::testConfiguration;

// With the clock fixed here, an expiry text of "3600" must give exactly 1500003600.
constexpr double kNow = 1'500'000'000.0;

// GoogleTest builds a new fixture for each test, so the issuer, the backend and the clock start
// fresh and no scripted reply leaks from one test into the next.
class VODAuthRPCReplyTest : public ::testing::Test {
 protected:
  // The issuer goes into this fixture's own backend object, not into the shared one behind
  // VODAuthBackend, so there is nothing to undo afterwards.
  void SetUp() override { backend_.setRPCIssuer(issuer_); }

  // Runs verifyPassword against the scripted reply.
  Outcome<VODVerifyPasswordResponse> verifyPassword() {
    Outcome<VODVerifyPasswordResponse> outcome;
    backend_.verifyPassword(std::make_shared<VODVerifyPasswordRequest>("a@b.c", "pw", config_),
                            recordInto(outcome));
    // The outcome is new for each call, so a count of 1 shows that the callback ran once, and
    // before verifyPassword returned.
    EXPECT_EQ(outcome.calls, 1);
    return outcome;
  }

  // Declared first, so the fake time is in place before the other members are built and is removed
  // after they are destroyed.
  ScopedFakeClock clock_{kNow};
  std::shared_ptr<ScriptedIssuer> issuer_ = std::make_shared<ScriptedIssuer>();
  VODAuthBackendRPCImplementation backend_;
  std::shared_ptr<VODAuthRequestConfiguration> config_ = testConfiguration();
};

TEST_F(VODAuthRPCReplyTest, SignInRepliesFillTheirFields) {
  // The expiry is sent as text and displayName as a number on purpose: the first must be
  // converted, the second must be refused without failing the whole reply.
  issuer_->reply(200, Value(Dictionary{{"localId", Value("uid-1")},
                                       {"email", Value("a@b.c")},
                                       {"idToken", Value("id-1")},
                                       {"refreshToken", Value("refresh-1")},
                                       {"expiresIn", Value("3600")},
                                       {"photoUrl", Value("https://photos.localhost/a.jpg")},
                                       {"displayName", Value(42)}}));
  auto outcome = verifyPassword();
  ASSERT_FALSE(outcome.error) << outcome.error->description();
  EXPECT_EQ(issuer_->lastContentType, "application/json");
  const VODVerifyPasswordResponse& r = *outcome.response;
  EXPECT_EQ(r.localID, "uid-1");
  EXPECT_EQ(r.IDToken, "id-1");
  EXPECT_EQ(r.refreshToken, "refresh-1");
  EXPECT_EQ(r.approximateExpirationDate, kNow + 3600); // exactly the clock plus the seconds
  ASSERT_TRUE(r.photoURL);
  EXPECT_EQ(r.photoURL->host(), "photos.localhost");
  EXPECT_EQ(r.displayName, std::nullopt); // a number where a string belongs leaves the field empty
}

TEST_F(VODAuthRPCReplyTest, ExpiresInConvention) {
  struct Case {
    Value entry;
    std::optional<double> expected;
  };
  // A text is read for its leading number: " 60 s" skips the blank, stops after 60 and gives kNow
  // + 60. Text with no finite number counts as zero seconds, so "soon" and "inf" give kNow itself.
  // A real number or a missing entry gives no date at all.
  const Case cases[] = {
      {Value("3600"), kNow + 3600}, {Value(" 60 s"), kNow + 60}, {Value("soon"), kNow},
      {Value("inf"), kNow},         {Value(3600), std::nullopt}, {Value(), std::nullopt},
  };
  for (const Case& c : cases) {
    Dictionary reply{{"idToken", Value("id-1")}};
    // A null entry in the table stands for a missing key, so the key is left out instead of being
    // sent as null.
    if (!c.entry.isNull()) reply.set("expiresIn", c.entry);
    issuer_->reply(200, Value(reply));
    auto outcome = verifyPassword();
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(outcome.response->approximateExpirationDate, c.expected) << c.entry.description();
  }
}

TEST_F(VODAuthRPCReplyTest, StructuresGivenDirectlyOrAsJSONText) {
  struct Case {
    const char* name;
    Value rawUserInfo;
    bool fillsProfile;
  };
  // A dictionary is accepted as it is or as JSON text that decodes to one. Text that decodes to an
  // array, text that does not decode and other types leave the profile empty without an error.
  const Case cases[] = {
      {"JSON object text", Value("{\"login\":\"ana\"}"), true},
      {"object", Value(Dictionary{{"login", Value("ana")}}), true},
      {"JSON array text", Value("[\"ana\"]"), false},
      {"text that is not JSON", Value("{ana"), false},
      {"number", Value(7), false},
  };
  for (const Case& c : cases) {
    // The other entries are the same in each case, which shows that an unusable rawUserInfo does
    // not disturb the fields next to it.
    issuer_->reply(200, Value(Dictionary{{"rawUserInfo", c.rawUserInfo},
                                         {"verifiedProvider", Value("[\"password\"]")},
                                         {"isNewUser", Value(true)},
                                         {"emailVerified", Value("true")}}));
    Outcome<VODVerifyAssertionResponse> outcome;
    auto request = std::make_shared<VODVerifyAssertionRequest>("oidc.localhost", config_);
    request->providerAccessToken = "access";
    backend_.verifyAssertion(request, recordInto(outcome));
    ASSERT_FALSE(outcome.error) << c.name;
    const VODVerifyAssertionResponse& r = *outcome.response;
    EXPECT_EQ(r.profile.has_value(), c.fillsProfile) << c.name;
    if (c.fillsProfile) {
      // Both accepted forms must end in the same dictionary, so the text form has to be decoded
      // and not just stored.
      EXPECT_EQ(Value(*r.profile)["login"], Value("ana")) << c.name;
    }
    ASSERT_TRUE(r.verifiedProvider) << c.name;
    EXPECT_EQ(Value(*r.verifiedProvider), Value(Array{Value("password")}));
    EXPECT_TRUE(r.isNewUser);
    EXPECT_FALSE(r.emailVerified) << "a string is not a boolean";
  }
}

TEST_F(VODAuthRPCReplyTest, AccountReadNeedsExactlyOneUser) {
  // The second provider entry is plain text. It is skipped rather than failing the read, which is
  // why one provider is expected below although two are sent.
  Value user(Dictionary{{"localId", Value("uid-1")},
                        {"emailVerified", Value(true)},
                        {"providerUserInfo", Value(Array{Value(Dictionary{{"providerId", Value("password")}}),
                                                         Value("not a provider")})}});
  struct Case {
    const char* name;
    Dictionary reply;
    bool accepted;
  };
  // Anything but an array holding a single dictionary is refused. Inside the provider list a bad
  // element is dropped, but a bad element in "users" makes the whole reply fail.
  const Case cases[] = {
      {"one user", {{"users", Value(Array{user})}}, true},
      {"no user", {{"users", Value(Array{})}}, false},
      {"two users", {{"users", Value(Array{user, user})}}, false},
      {"users not an array", {{"users", user}}, false},
      {"a user that is not a dictionary", {{"users", Value(Array{Value("uid-1")})}}, false},
      {"no users entry", {}, false},
  };
  for (const Case& c : cases) {
    issuer_->reply(200, Value(c.reply));
    Outcome<VODGetAccountInfoResponse> outcome;
    backend_.getAccountInfo(std::make_shared<VODGetAccountInfoRequest>("id-1", config_), recordInto(outcome));
    ASSERT_EQ(outcome.calls, 1);
    if (c.accepted) {
      ASSERT_FALSE(outcome.error) << c.name;
      ASSERT_EQ(outcome.response->users.size(), 1u);
      const auto& read = outcome.response->users.front();
      EXPECT_EQ(read.localID, "uid-1");
      EXPECT_TRUE(read.emailVerified);
      ASSERT_TRUE(read.providerUserInfo);
      ASSERT_EQ(read.providerUserInfo->size(), 1u);
      EXPECT_EQ(read.providerUserInfo->front().providerID, "password");
      continue;
    }
    ASSERT_TRUE(outcome.error) << c.name;
    EXPECT_FALSE(outcome.response);
    OptionalError internal = internalErrorOf(*outcome.error);
    ASSERT_TRUE(internal) << c.name;
    // The reply was decoded, but its content cannot be used; this is internal code 5, as in the
    // token test below. A success whose body is not a dictionary gets 4 instead.
    EXPECT_EQ(internal->code, 5) << c.name;
    // The reply is kept whole, even when it is the empty dictionary of the last case.
    EXPECT_EQ(internal->userInfo[kVODAuthErrorUserInfoDeserializedResponseKey], Value(c.reply)) << c.name;
  }
}

// Token replies are stricter than sign-in replies. In ExpiresInConvention a numeric or missing
// expiry only leaves the date empty, while here such replies end in an error.
TEST_F(VODAuthRPCReplyTest, TokenReplyNeedsAnAccessTokenAndATextExpiry) {
  struct Case {
    const char* name;
    Dictionary reply;
    bool accepted;
  };
  // An empty access token is treated like a missing one, and an expiry of 3600 sent as a number
  // does not stand in for the text "3600".
  const Case cases[] = {
      {"complete",
       {{"access_token", Value("id-2")},
        {"refresh_token", Value("refresh-2")},
        {"id_token", Value("id-2")},
        {"expires_in", Value("3600")}},
       true},
      {"no access token", {{"refresh_token", Value("refresh-2")}, {"expires_in", Value("3600")}}, false},
      {"empty access token", {{"access_token", Value("")}, {"expires_in", Value("3600")}}, false},
      {"numeric expiry", {{"access_token", Value("id-2")}, {"expires_in", Value(3600)}}, false},
      {"no expiry", {{"access_token", Value("id-2")}}, false},
  };
  for (const Case& c : cases) {
    issuer_->reply(200, Value(c.reply));
    Outcome<VODSecureTokenResponse> outcome;
    backend_.secureToken(VODSecureTokenRequest::refreshRequestWithRefreshToken("refresh-1", config_),
                         recordInto(outcome));
    ASSERT_EQ(outcome.calls, 1);
    if (c.accepted) {
      ASSERT_FALSE(outcome.error) << c.name;
      EXPECT_EQ(outcome.response->accessToken, "id-2");
      EXPECT_EQ(outcome.response->refreshToken, "refresh-2");
      EXPECT_EQ(outcome.response->approximateExpirationDate, kNow + 3600);
      continue;
    }
    ASSERT_TRUE(outcome.error) << c.name;
    OptionalError internal = internalErrorOf(*outcome.error);
    ASSERT_TRUE(internal) << c.name;
    EXPECT_EQ(internal->code, 5) << c.name;
  }
}

TEST_F(VODAuthRPCReplyTest, AccountManagementReplies) {
  // The domain list arrives as text holding a JSON array and must come out as a real array.
  issuer_->reply(200, Value(Dictionary{{"projectId", Value("vod-local")},
                                       {"authorizedDomains", Value("[\"localhost\",\"tasks.localhost\"]")}}));
  Outcome<VODGetProjectConfigResponse> config;
  backend_.getProjectConfig(std::make_shared<VODGetProjectConfigRequest>(config_), recordInto(config));
  ASSERT_FALSE(config.error);
  EXPECT_EQ(issuer_->lastBody, std::nullopt); // no body: the request goes out as a GET
  EXPECT_EQ(config.response->projectID, "vod-local");
  EXPECT_EQ(Value(config.response->authorizedDomains.value()),
            Value(Array{Value("localhost"), Value("tasks.localhost")}));

  // This text is not a JSON array. The field becomes empty, and the single domain is not wrapped
  // into a list.
  issuer_->reply(200, Value(Dictionary{{"authorizedDomains", Value("localhost")}}));
  backend_.getProjectConfig(std::make_shared<VODGetProjectConfigRequest>(config_), recordInto(config));
  ASSERT_FALSE(config.error);
  EXPECT_EQ(config.response->authorizedDomains, std::nullopt);

  // With both addresses in the reply, newEmail wins over email as the verified address.
  issuer_->reply(200, Value(Dictionary{{"email", Value("a@b.c")},
                                       {"newEmail", Value("new@b.c")},
                                       {"requestType", Value("PASSWORD_RESET")}}));
  Outcome<VODResetPasswordResponse> reset;
  backend_.resetPassword(std::make_shared<VODResetPasswordRequest>("code", std::nullopt, config_),
                         recordInto(reset));
  ASSERT_FALSE(reset.error);
  EXPECT_EQ(reset.response->verifiedEmail, "new@b.c");
  EXPECT_EQ(reset.response->requestType, "PASSWORD_RESET");

  issuer_->reply(200, Value(Dictionary{{"anything", Value(1)}}));
  int deleteCalls = 0;
  // Starts out as an error, so that finding it empty afterwards proves the callback replaced it.
  OptionalError deleteError = Error("unset", 0);
  backend_.deleteAccount(std::make_shared<VODDeleteAccountRequest>("uid-1", "id-1", config_),
                         [&](OptionalError error) {
                           ++deleteCalls;
                           deleteError = error;
                         });
  EXPECT_EQ(deleteCalls, 1);
  EXPECT_FALSE(deleteError);

  // The reply says nothing about a time-out, so the suggested date must stay empty and not fall
  // back to the clock's time.
  issuer_->reply(200, Value(Dictionary{{"receipt", Value("receipt-1")}}));
  Outcome<VODVerifyClientResponse> client;
  backend_.verifyClient(std::make_shared<VODVerifyClientRequest>("AB", false, config_), recordInto(client));
  ASSERT_FALSE(client.error);
  EXPECT_EQ(client.response->receipt, "receipt-1");
  EXPECT_EQ(client.response->suggestedTimeOutDate, std::nullopt);
}

TEST_F(VODAuthRPCReplyTest, PhoneNumberOfAnotherAccountComesBackAsCredentialInUse) {
  // The status is 200, yet a phone number together with a temporary proof means the sign-in did
  // not go through. The backend has to turn this success into error 17025 and pass both values on
  // in a credential.
  issuer_->reply(
      200, Value(Dictionary{{"phoneNumber", Value("+15550100")}, {"temporaryProof", Value("proof-1")}}));
  Outcome<VODVerifyPhoneNumberResponse> outcome;
  backend_.verifyPhoneNumber(
      VODVerifyPhoneNumberRequest::initWithVerificationID("session-1", "123456", config_),
      recordInto(outcome));
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.response);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, 17025);
  // The credential is stored in the error's userInfo as a Value and has to be turned back into its
  // own type before its fields can be read.
  auto credential = VODPhoneAuthCredential::fromValue(outcome.error->userInfo[kVODAuthUpdatedCredentialKey]);
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->provider(), "phone");
  EXPECT_EQ(credential->phoneNumber(), "+15550100");
  EXPECT_EQ(credential->temporaryProof(), "proof-1");
  // The proof is a secret: the log form of the error does not show it.
  std::string logged = VODAuthErrorUtils::descriptionOfError(*outcome.error);
  EXPECT_EQ(logged.find("proof-1"), std::string::npos) << logged;
  // The number must still be visible; without this check, a log text that left out the credential
  // altogether would pass too.
  EXPECT_NE(logged.find("+15550100"), std::string::npos) << logged;

  // An empty proof counts as no proof, so the same phone number now leads to an ordinary sign-in.
  // isNewUser is sent as the number 1 and reads as true, while the text "true" for emailVerified
  // in an earlier test does not.
  issuer_->reply(200, Value(Dictionary{{"phoneNumber", Value("+15550100")},
                                       {"temporaryProof", Value("")},
                                       {"idToken", Value("id-1")},
                                       {"isNewUser", Value(1)}}));
  // The outcome of the first call is used again, so the check for no error also needs recordInto
  // to replace what it recorded before.
  backend_.verifyPhoneNumber(
      VODVerifyPhoneNumberRequest::initWithVerificationID("session-1", "123456", config_),
      recordInto(outcome));
  ASSERT_FALSE(outcome.error);
  EXPECT_EQ(outcome.response->IDToken, "id-1");
  EXPECT_TRUE(outcome.response->isNewUser);
}

// The error map, through the whole reply path.
TEST_F(VODAuthRPCReplyTest, ServerErrorMessagesMapToPublicCodes) {
  // Builds the usual error body. The "errors" list is added only when it has elements, so cases
  // that give no reasons are sent without that key.
  auto errorReply = [](const char* message, Array errors = {}) {
    Dictionary error{{"code", Value(400)}, {"message", Value(message)}};
    if (!errors.empty()) error.set("errors", Value(std::move(errors)));
    return Value(Dictionary{{"error", Value(std::move(error))}});
  };
  auto reason = [](const char* text) { return Value(Dictionary{{"reason", Value(text)}}); };
  struct Case {
    const char* name;
    Value reply;
    int64_t code;                           // public code
    std::optional<std::string> description; // when checked
    // Zero means that the internal error is not checked for this case.
    int64_t internalCode = 0;               // under 17999
  };
  // The text before the colon picks the code and the text after it becomes the description, both
  // stripped of blanks and tabs: " EMAIL_NOT_FOUND\t:\tx " gives 17011 and "x". Without a detail
  // the default message is used, and QUOTA_EXCEEDED keeps the full text. Names must match in case,
  // and a line break stays part of the name, so it is not recognised. Among the reasons,
  // "keyInvalidX" matches by its beginning but "ipRefererBlockedX" does not, and elements without
  // a usable reason are passed over.
  const Case cases[] = {
      {"bare code", errorReply("EMAIL_EXISTS"), 17007, std::nullopt},
      {"detail", errorReply("INVALID_PASSWORD : detail"), 17009, "detail"},
      {"no detail", errorReply("INVALID_PASSWORD"), 17009, *VODAuthErrorUtils::defaultMessageForCode(17009)},
      {"blanks and tabs", errorReply(" EMAIL_NOT_FOUND\t:\tx "), 17011, "x"},
      {"whole message", errorReply("QUOTA_EXCEEDED:x"), 17052, "QUOTA_EXCEEDED:x"},
      {"token expired", errorReply("TOKEN_EXPIRED"), 17021, std::nullopt},
      {"unknown refresh token", errorReply("INVALID_REFRESH_TOKEN"), 17017, std::nullopt},
      {"phone session", errorReply("INVALID_SESSION_INFO"), 17046, std::nullopt},
      {"app token", errorReply("MISSING_IOS_APP_TOKEN"), 17053, std::nullopt},
      {"lower case", errorReply("email_exists"), 17999, std::nullopt, 3},
      {"line break is not trimmed", errorReply("INVALID_PASSWORD\n: x"), 17999, std::nullopt, 3},
      {"key reason", errorReply("API key not valid.", {Value("x"), reason("keyInvalidX")}), 17023,
       std::nullopt},
      {"referer reason", errorReply("Blocked", {Value(Dictionary{}), reason("ipRefererBlocked")}), 17028,
       std::nullopt},
      {"referer prefix only", errorReply("Blocked", {reason("ipRefererBlockedX")}), 17999, std::nullopt, 3},
  };
  for (const Case& c : cases) {
    issuer_->reply(400, c.reply);
    auto outcome = verifyPassword();
    ASSERT_TRUE(outcome.error) << c.name;
    EXPECT_EQ(outcome.error->code, c.code) << c.name << ": " << outcome.error->description();
    // Cases without a description check the code alone, so their wording can change freely.
    if (c.description) {
      EXPECT_EQ(outcome.error->localizedDescription(), *c.description) << c.name;
    }
    if (c.internalCode) {
      OptionalError internal = internalErrorOf(*outcome.error);
      ASSERT_TRUE(internal) << c.name;
      EXPECT_EQ(internal->code, c.internalCode) << c.name;
      // Only the "error" dictionary is kept here, not the reply around it. When "error" is no
      // dictionary the whole reply is kept, as a later test shows.
      EXPECT_EQ(internal->userInfo[kVODAuthErrorUserInfoDeserializedResponseKey], c.reply["error"]) << c.name;
    }
  }
}

TEST_F(VODAuthRPCReplyTest, ErrorsCarryTheirDetails) {
  issuer_->reply(400, Value(Dictionary{{"error", Value(Dictionary{{"message", Value("EMAIL_EXISTS")}})}}));
  // The reply holds no address, and the error must not carry an email entry in that case.
  EXPECT_FALSE(verifyPassword().error->userInfo.contains(kVODAuthErrorUserInfoEmailKey));

  issuer_->reply(400,
                 Value(Dictionary{{"error", Value(Dictionary{{"message", Value(" WEAK_PASSWORD\t: x ")}})}}));
  // The detail is trimmed as in the error map, so "\t: x " leaves "x" as the failure reason.
  Error weak = *verifyPassword().error;
  EXPECT_EQ(weak.code, 17026);
  EXPECT_EQ(weak.userInfo[kLocalizedFailureReasonErrorKey], Value("x"));
  issuer_->reply(400, Value(Dictionary{{"error", Value(Dictionary{{"message", Value("WEAK_PASSWORD")}})}}));
  // Without a detail the key must be absent, not present with an empty text.
  EXPECT_FALSE(verifyPassword().error->userInfo.contains(kLocalizedFailureReasonErrorKey));
}

TEST_F(VODAuthRPCReplyTest, RepliesThatAreNotTheExpectedShape) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool noBody;
    int64_t code;
    int64_t internalCode;
  };
  // The status decides first: a failing status with an unusable body gives internal code 3, and a
  // 200 whose body is not a dictionary gives 4. A redirect with an empty body counts as a failure.
  // An internal code of 0 marks the case where no reply came at all.
  const Case cases[] = {
      {"error entry as a string", 400, R"({"error":"bad"})", false, 17999, 3},
      {"message of another type", 400, R"({"error":{"message":5}})", false, 17999, 3},
      {"success with an array", 200, "[1,2]", false, 17999, 4},
      {"failure with an array", 500, "[1,2]", false, 17999, 3},
      {"failure that is not JSON", 502, "<html>", false, 17999, 3},
      {"success that is not JSON", 200, "ok", false, 17999, 4},
      {"redirect", 307, "", false, 17999, 3},
      {"no body and an error", 0, "", true, 17020, 0},
  };
  for (const Case& c : cases) {
    issuer_->replyText(c.status, c.body);
    if (c.noBody) {
      // Taking the data away and setting an error imitates a connection that failed before any
      // reply, which differs from a reply with an empty body.
      issuer_->data.reset();
      issuer_->error = Error(kURLErrorDomain, kURLErrorCannotConnectToHost);
    }
    auto outcome = verifyPassword();
    ASSERT_TRUE(outcome.error) << c.name;
    EXPECT_EQ(outcome.error->code, c.code) << c.name;
    if (c.internalCode) {
      OptionalError internal = internalErrorOf(*outcome.error);
      ASSERT_TRUE(internal) << c.name;
      EXPECT_EQ(internal->code, c.internalCode) << c.name;
    } else {
      // The connection error sits directly beneath the public error 17020 and must arrive
      // unchanged, with no internal error in between.
      EXPECT_EQ(outcome.error->underlyingError(), issuer_->error) << c.name;
    }
  }
  // The whole reply is kept when "error" is not a dictionary.
  issuer_->replyText(400, R"({"error":"bad"})");
  EXPECT_EQ(internalErrorOf(*verifyPassword().error)->userInfo[kVODAuthErrorUserInfoDeserializedResponseKey],
            Value(Dictionary{{"error", Value("bad")}}));
  // HTTP success is never inspected for an "error" entry.
  issuer_->replyText(200, R"({"error":{"message":"EMAIL_EXISTS"},"idToken":"id-1"})");
  auto outcome = verifyPassword();
  ASSERT_FALSE(outcome.error);
  EXPECT_EQ(outcome.response->IDToken, "id-1");
}

TEST_F(VODAuthRPCReplyTest, FacadeForwardsToTheSlot) {
  // Uses its own issuer because the static facade does not go through the fixture's backend; the
  // call count below shows that the request reached this one.
  auto issuer = std::make_shared<ScriptedIssuer>();
  issuer->reply(200, Value(Dictionary{{"idToken", Value("id-9")}}));
  VODAuthBackend::setDefaultBackendImplementationWithRPCIssuer(issuer);
  Outcome<VODSignUpNewUserResponse> outcome;
  VODAuthBackend::signUpNewUser(std::make_shared<VODSignUpNewUserRequest>(config_), recordInto(outcome));
  // Comes before the assertions, since a failing ASSERT leaves the test at once and would leave
  // the scripted issuer in place for later users of the facade.
  VODAuthBackend::setBackendImplementation(nullptr); // the next use makes a fresh default again
  ASSERT_FALSE(outcome.error);
  EXPECT_EQ(outcome.response->IDToken, "id-9");
  EXPECT_EQ(issuer->calls, 1);
  EXPECT_TRUE(VODAuthBackend::implementation());
  // Compares only the beginning, up to the blank after the version, and leaves the rest of the
  // text open.
  EXPECT_TRUE(startsWith(VODAuthBackend::authUserAgent(), "RivudizaAuth.iOS/4.2.0 "));
}

} // namespace
} // namespace vod
