/*
 * Checks the error factory operations against a table that pairs each public code with its name, a
 * call that builds the error and the start of its default message. One test walks the table; the
 * others build single errors and look at what the table leaves out: messages given by the caller,
 * the wrapping of internal codes, optional user info entries, the guide host and the printable
 * description. The last test covers the exception helpers. The tests need no order among
 * themselves. The guide host is shared state, and the test that changes it puts it back.
 */
#include "auth/rpc/VODAuthErrorUtils.h"

#include "auth/rpc/VODAuthExceptionUtils.h"
#include "platform/network/Http.h"

#include <gtest/gtest.h>
#include <set>

namespace vod {
namespace {

using U = VODAuthErrorUtils;

// One row of the table. The factory is kept as a function, not as a finished error, so that the
// error is built inside the loop of the test, under the trace that names its code.
struct PublicCase {
  // Compared with the code of the built error, and also cast to VODAuthErrorCode to build the same
  // error a second time through errorWithCode.
  int64_t code;
  // Must match both the "error_name" entry of the error and the result of errorNameForCode.
  const char* name;
  std::function<Error()> make; // the factory operation with no message or extra value
  const char* messageStart;    // the beginning of the default message
};

// Every public code, through its own factory operation where it has one.
std::vector<PublicCase> publicCases() {
  // An empty string or nullopt stands for "nothing given", which is what brings out the default
  // message. Some rows share a message start (17017 with 17021; 17030 with 17031 and 17033), so
  // only the code and the name tell those apart. The names of 17047 and 17048 have no "ERROR_"
  // prefix. The 17060 row dereferences an optional, because URLResponseErrorWithCode gives nothing
  // for a string it doesn't know. The 17999 row passes the internal code 3, which comes out as the
  // public internal error.
  return {
      {17000, "ERROR_INVALID_CUSTOM_TOKEN", [] { return U::invalidCustomTokenErrorWithMessage(""); },
       "The custom token format is incorrect."},
      {17002, "ERROR_CUSTOM_TOKEN_MISMATCH", [] { return U::customTokenMistmatchErrorWithMessage(""); },
       "The custom token corresponds to a different audience."},
      {17004, "ERROR_INVALID_CREDENTIAL", [] { return U::invalidCredentialErrorWithMessage(""); },
       "The supplied auth credential is malformed"},
      {17005, "ERROR_USER_DISABLED", [] { return U::userDisabledErrorWithMessage(""); },
       "The user account has been"},
      {17006, "ERROR_OPERATION_NOT_ALLOWED", [] { return U::operationNotAllowedErrorWithMessage(""); },
       "The given sign-in provider is disabled for this Rivudiza project."},
      {17007, "ERROR_EMAIL_ALREADY_IN_USE", [] { return U::emailAlreadyInUseErrorWithEmail(""); },
       "The email address is already in use"},
      {17008, "ERROR_INVALID_EMAIL", [] { return U::invalidEmailErrorWithMessage(""); },
       "The email address is badly formatted."},
      {17009, "ERROR_WRONG_PASSWORD", [] { return U::wrongPasswordErrorWithMessage(""); },
       "The password is invalid"},
      {17010, "ERROR_TOO_MANY_REQUESTS", [] { return U::tooManyRequestsErrorWithMessage(""); },
       "We have blocked all requests"},
      {17011, "ERROR_USER_NOT_FOUND", [] { return U::userNotFoundErrorWithMessage(""); },
       "There is no user record"},
      {17012, "ERROR_ACCOUNT_EXISTS_WITH_DIFFERENT_CREDENTIAL",
       [] { return U::accountExistsWithDifferentCredentialErrorWithEmail(""); }, "An account already exists"},
      {17014, "ERROR_REQUIRES_RECENT_LOGIN", [] { return U::requiresRecentLoginErrorWithMessage(""); },
       "This operation is sensitive"},
      {17015, "ERROR_PROVIDER_ALREADY_LINKED", [] { return U::providerAlreadyLinkedError(); },
       "[ERROR_PROVIDER_ALREADY_LINKED] - User can only"},
      {17016, "ERROR_NO_SUCH_PROVIDER", [] { return U::noSuchProviderError(); }, "User was not linked"},
      {17017, "ERROR_INVALID_USER_TOKEN", [] { return U::invalidUserTokenErrorWithMessage(""); },
       "The user's credential is no longer valid."},
      {17020, "ERROR_NETWORK_REQUEST_FAILED", [] { return U::networkErrorWithUnderlyingError(std::nullopt); },
       "Network error (such as timeout"},
      {17021, "ERROR_USER_TOKEN_EXPIRED", [] { return U::userTokenExpiredErrorWithMessage(""); },
       "The user's credential is no longer valid."},
      {17023, "ERROR_INVALID_API_KEY", [] { return U::invalidAPIKeyError(); }, "An invalid API Key"},
      {17024, "ERROR_USER_MISMATCH", [] { return U::userMismatchError(); },
       "The supplied credentials do not"},
      {17025, "ERROR_CREDENTIAL_ALREADY_IN_USE",
       [] { return U::credentialAlreadyInUseErrorWithMessage("", std::nullopt); },
       "This credential is already"},
      {17026, "ERROR_WEAK_PASSWORD",
       [] { return U::weakPasswordErrorWithServerResponseReason(std::nullopt); },
       "The password must be 6 characters"},
      {17028, "ERROR_APP_NOT_AUTHORIZED", [] { return U::appNotAuthorizedError(); },
       "This app is not authorized"},
      {17029, "ERROR_EXPIRED_ACTION_CODE", [] { return U::expiredActionCodeErrorWithMessage(""); },
       "The action code has expired."},
      {17030, "ERROR_INVALID_ACTION_CODE", [] { return U::invalidActionCodeErrorWithMessage(""); },
       "The action code is invalid."},
      {17031, "ERROR_INVALID_MESSAGE_PAYLOAD", [] { return U::invalidMessagePayloadErrorWithMessage(""); },
       "The action code is invalid."},
      {17032, "ERROR_INVALID_SENDER", [] { return U::invalidSenderErrorWithMessage(""); },
       "The email template"},
      {17033, "ERROR_INVALID_RECIPIENT_EMAIL", [] { return U::invalidRecipientEmailErrorWithMessage(""); },
       "The action code is invalid."},
      {17034, "ERROR_MISSING_EMAIL", [] { return U::missingEmailErrorWithMessage(""); },
       "An email address must"},
      {17036, "ERROR_MISSING_IOS_BUNDLE_ID", [] { return U::missingIosBundleIDErrorWithMessage(""); },
       "An iOS Bundle ID must"},
      {17037, "ERROR_MISSING_ANDROID_PKG_NAME",
       [] { return U::missingAndroidPackageNameErrorWithMessage(""); }, "An Android Package Name must"},
      {17038, "ERROR_UNAUTHORIZED_DOMAIN", [] { return U::unauthorizedDomainErrorWithMessage(""); },
       "The domain of the continue URL"},
      {17039, "ERROR_INVALID_CONTINUE_URI", [] { return U::invalidContinueURIErrorWithMessage(""); },
       "The continue URL provided"},
      {17040, "ERROR_MISSING_CONTINUE_URI", [] { return U::missingContinueURIErrorWithMessage(""); },
       "A continue URL must"},
      {17041, "ERROR_MISSING_PHONE_NUMBER", [] { return U::missingPhoneNumberErrorWithMessage(""); },
       "To send verification codes"},
      {17042, "ERROR_INVALID_PHONE_NUMBER", [] { return U::invalidPhoneNumberErrorWithMessage(""); },
       "The format of the phone number"},
      {17043, "ERROR_MISSING_VERIFICATION_CODE",
       [] { return U::missingVerificationCodeErrorWithMessage(""); },
       "The phone auth credential was created with an empty SMS"},
      {17044, "ERROR_INVALID_VERIFICATION_CODE",
       [] { return U::invalidVerificationCodeErrorWithMessage(""); }, "The SMS verification code used"},
      {17045, "ERROR_MISSING_VERIFICATION_ID", [] { return U::missingVerificationIDErrorWithMessage(""); },
       "The phone auth credential was created with an empty verification ID."},
      {17046, "ERROR_INVALID_VERIFICATION_ID", [] { return U::invalidVerificationIDErrorWithMessage(""); },
       "The verification ID used"},
      {17047, "MISSING_APP_CREDENTIAL", [] { return U::missingAppCredentialWithMessage(""); },
       "The phone verification request is missing"},
      {17048, "INVALID_APP_CREDENTIAL", [] { return U::invalidAppCredentialWithMessage(""); },
       "The APNs device token provided"},
      {17051, "ERROR_SESSION_EXPIRED", [] { return U::sessionExpiredErrorWithMessage(""); },
       "The SMS code has expired."},
      {17052, "ERROR_QUOTA_EXCEEDED", [] { return U::quotaExceededErrorWithMessage(""); },
       "The phone verification quota"},
      {17053, "ERROR_MISSING_APP_TOKEN",
       [] { return U::missingAppTokenErrorWithUnderlyingError(std::nullopt); },
       "There seems to be a problem with your project's Rivudiza phone number authentication set-up"},
      {17054, "ERROR_NOTIFICATION_NOT_FORWARDED", [] { return U::notificationNotForwardedError(); },
       "If app delegate swizzling is disabled"},
      {17055, "ERROR_APP_NOT_VERIFIED", [] { return U::appNotVerifiedErrorWithMessage(""); },
       "Rivudiza could not retrieve the silent push"},
      {17056, "ERROR_CAPTCHA_CHECK_FAILED", [] { return U::captchaCheckFailedErrorWithMessage(""); },
       "The CAPTCHA response token provided is either invalid, expired or already"},
      {17057, "ERROR_WEB_CONTEXT_ALREADY_PRESENTED",
       [] { return U::webContextAlreadyPresentedErrorWithMessage(""); }, "User interaction is still ongoing"},
      {17058, "ERROR_WEB_CONTEXT_CANCELLED", [] { return U::webContextCancelledErrorWithMessage(""); },
       "The interaction was cancelled by the user."},
      {17059, "ERROR_APP_VERIFICATION_FAILED",
       [] { return U::appVerificationUserInteractionFailureWithReason(std::nullopt); },
       "The app verification process has failed"},
      {17060, "ERROR_INVALID_CLIENT_ID",
       [] { return *U::URLResponseErrorWithCode("auth/invalid-oauth-client-id", ""); },
       "The OAuth client ID provided"},
      {17995, "ERROR_KEYCHAIN_ERROR", [] { return U::keychainErrorWithFunction("SecItemAdd", -25299); },
       "An error occurred when accessing the keychain."},
      {17999, "ERROR_INTERNAL_ERROR", [] { return U::errorWithCode(3); }, "An internal error has occurred"},
  };
}

// Builds every error twice, by its own factory operation and by errorWithCode, and expects the
// same name and default text from both.
TEST(VODAuthErrorUtilsTest, EveryPublicCodeHasItsNameAndDefaultMessage) {
  std::vector<PublicCase> cases = publicCases();
  // The table and the library's own list are counted separately, so a code added on one side only
  // breaks one of the two checks. Both are fatal, as walking an incomplete table would prove
  // little.
  ASSERT_EQ(cases.size(), 53u);
  ASSERT_EQ(U::allPublicCodes().size(), 53u);
  // Collects the codes to catch a repeated row: 53 rows with one code entered twice would leave 52
  // entries in the set, and the count after the loop would fail.
  std::set<int64_t> codes;
  for (const PublicCase& c : cases) {
    // Adds the code to each failure message of this round; without it a failed check would not say
    // which row it belongs to.
    SCOPED_TRACE(c.code);
    codes.insert(c.code);
    Error error = c.make();
    EXPECT_EQ(error.domain, "VODAuthErrorDomain");
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.userInfo["error_name"], Value(c.name));
    // A starts-with test: rfind with position 0 can match only at index 0, so it gives 0 when the
    // text begins with messageStart and npos otherwise. The table can thus hold just the opening
    // words of long messages.
    EXPECT_EQ(error.localizedDescription().rfind(c.messageStart, 0), 0u) << error.localizedDescription();
    EXPECT_EQ(U::errorNameForCode(c.code), c.name);
    // The same through the core operation with the public flag.
    Error core = U::errorWithCode(VODAuthPublicCodeValue(static_cast<VODAuthErrorCode>(c.code)));
    EXPECT_EQ(core.userInfo["error_name"], Value(c.name));
    // Here the whole text counts, not only its start. The dereference relies on each public code
    // having a default message.
    EXPECT_EQ(core.localizedDescription(), *U::defaultMessageForCode(c.code));
  }
  EXPECT_EQ(codes.size(), 53u);
  // The numbers left out of the range. 17000 to 17060 is 61 values; less these 10 gaps that makes
  // 51, and 17995 and 17999 bring it to the 53 counted above. A new code that fills a gap must
  // leave this list and enter the table.
  for (int64_t gap : {17001, 17003, 17013, 17018, 17019, 17022, 17027, 17035, 17049, 17050})
    EXPECT_FALSE(U::errorNameForCode(gap)) << gap;
  // The public flag is 2^20 on top of the code: 1048576 + 17000 = 1065576. The codes are all below
  // 2^20, so the flag can't collide with the digits of a code.
  EXPECT_EQ(VODAuthPublicCodeValue(VODAuthErrorCode::InvalidCustomToken), 1065576);
}

// An empty message counts as not given, so the user never sees a blank text in place of the
// default.
TEST(VODAuthErrorUtilsTest, MessagesWinOverDefaultsAndEmptyOnesDoNot) {
  EXPECT_EQ(U::wrongPasswordErrorWithMessage("bad one").localizedDescription(), "bad one");
  EXPECT_EQ(U::wrongPasswordErrorWithMessage("").localizedDescription(),
            "The password is invalid or the user does not have a password.");
  // The text comes in through the user info here, not as a message argument. It still displaces
  // the default, the other entries pass through, and "error_name" is added to what the caller
  // gave.
  Error custom = U::errorWithCodeUserInfo(VODAuthPublicCodeValue(VODAuthErrorCode::UserNotFound),
                                          {{kLocalizedDescriptionKey, Value("mine")}, {"extra", Value(1)}});
  EXPECT_EQ(custom.localizedDescription(), "mine");
  EXPECT_EQ(custom.userInfo["extra"], Value(1));
  EXPECT_EQ(custom.userInfo["error_name"], Value("ERROR_USER_NOT_FOUND"));
}

// A code without the public flag, such as 3, doesn't become the code of the outer error. The outer
// error says 17999 with the general text, and the internal code moves one level down into the
// underlying error together with the caller's user info.
TEST(VODAuthErrorUtilsTest, InternalCodesAreWrappedAs17999WithTheirUserInfo) {
  Dictionary info{{"a", Value("b")}, {"n", Value(7)}};
  Error error = U::errorWithCodeUserInfo(3, info);
  EXPECT_EQ(error.domain, "VODAuthErrorDomain");
  EXPECT_EQ(error.code, 17999);
  EXPECT_EQ(error.userInfo["error_name"], Value("ERROR_INTERNAL_ERROR"));
  EXPECT_EQ(error.localizedDescription(),
            "An internal error has occurred, print and inspect the error details for more information.");
  OptionalError underlying = error.underlyingError();
  // Fatal, since the next check dereferences the optional.
  ASSERT_TRUE(underlying);
  EXPECT_EQ(*underlying, Error("VODAuthInternalErrorDomain", 3, info));

  // Three levels deep: 17999 outside, the internal code 4 with the raw reply bytes below it, and
  // the caller's network error at the bottom. The network error must hang on the internal error,
  // not directly on the outer one.
  Error network(kURLErrorDomain, kURLErrorCannotConnectToHost);
  Error internal = U::unexpectedResponseWithData(Bytes{'x'}, network);
  ASSERT_TRUE(internal.underlyingError());
  EXPECT_EQ(internal.underlyingError()->code, 4);
  EXPECT_EQ(internal.underlyingError()->userInfo["VODAuthErrorUserInfoDataKey"], Value(Bytes{'x'}));
  EXPECT_EQ(internal.underlyingError()->underlyingError(), network);
  // With no cause to report, the internal error has no underlying-error key at all, so code that
  // walks the chain can stop when the key is missing.
  EXPECT_FALSE(U::JSONSerializationErrorForUnencodableType().underlyingError()->userInfo.contains(
      kUnderlyingErrorKey));
}

// A value that wasn't given adds no key, so callers can ask whether the key is there and needn't
// compare with an empty value.
TEST(VODAuthErrorUtilsTest, ExtraEntriesArePresentOnlyWhenGiven) {
  // For the email an empty string means absent; for the failure reason below it is nullopt.
  EXPECT_FALSE(U::emailAlreadyInUseErrorWithEmail("").userInfo.contains(kVODAuthErrorUserInfoEmailKey));
  EXPECT_EQ(U::emailAlreadyInUseErrorWithEmail("a@b.c").userInfo[kVODAuthErrorUserInfoEmailKey],
            Value("a@b.c"));
  Error weak = U::weakPasswordErrorWithServerResponseReason(std::nullopt);
  EXPECT_FALSE(weak.userInfo.contains(kLocalizedFailureReasonErrorKey));
  EXPECT_EQ(
      U::weakPasswordErrorWithServerResponseReason("too short").userInfo[kLocalizedFailureReasonErrorKey],
      Value("too short"));
  // The updated credential also decides the message. With it the fixed text is used and "server
  // text" is dropped; without it the server's text is kept.
  Value credential(Dictionary{{"provider", Value("phone")}});
  Error inUse = U::credentialAlreadyInUseErrorWithMessage("server text", credential);
  EXPECT_EQ(inUse.userInfo[kVODAuthUpdatedCredentialKey], credential);
  EXPECT_EQ(inUse.localizedDescription(),
            "This credential is already associated with a different user account.");
  EXPECT_EQ(U::credentialAlreadyInUseErrorWithMessage("server text", std::nullopt).localizedDescription(),
            "server text");
  // An unknown string gives no error even though a message came with it, so callers must check the
  // result before they dereference it.
  EXPECT_FALSE(U::URLResponseErrorWithCode("auth/other", "x"));
}

// The failure reason is built as function name, space, status in brackets: "SecItemAdd" and -25299
// give "SecItemAdd (-25299)". The keychain tests compare this same text.
TEST(VODAuthErrorUtilsTest, KeychainErrorsNameTheFunctionAndStatus) {
  Error error = U::keychainErrorWithFunction("SecItemAdd", -25299);
  EXPECT_EQ(error.code, 17995);
  EXPECT_EQ(error.userInfo[kLocalizedFailureReasonErrorKey], Value("SecItemAdd (-25299)"));
}

TEST(VODAuthErrorUtilsTest, TheGuideAddressTakesItsHostFromConfiguration) {
  // Must come before the error is made, because the message takes the host that is set when it is
  // built.
  U::setGuideHost("docs.localhost");
  EXPECT_NE(U::missingAppTokenErrorWithUnderlyingError(std::nullopt)
                .localizedDescription()
                .find("found at https://docs.localhost/docs/auth/phone-verification"),
            std::string::npos);
  // Puts the default back for the tests that run later in this process. The check above is not
  // fatal, so this line is reached even when it fails.
  U::setGuideHost(kVODAuthDefaultGuideHost);
}

TEST(VODAuthErrorUtilsTest, DescriptionsRedactSecretsOfTheReplyAndKeepTheUserInfo) {
  // Four entries hold secrets that must not reach the printed text. The nested error and the email
  // are there to show that redaction goes by entry and doesn't blank the whole reply.
  Value reply(
      Dictionary{{"idToken", Value("eyJSECRETID")},
                 {"refreshToken", Value("REFRESHSECRET")},
                 {"oobCode", Value("OOBSECRET")},
                 {"sessionInfo", Value("SESSIONSECRET")},
                 {"error", Value(Dictionary{{"code", Value(400)}, {"message", Value("INVALID_PASSWORD")}})},
                 {"email", Value("a@b.c")}});
  // The reply ends up in the user info of the underlying error, so the description has to redact
  // below the outer level too.
  Error error = U::unexpectedResponseWithDeserializedResponseUnderlyingError(reply, std::nullopt);
  Error withData = U::unexpectedErrorResponseWithData(Bytes(1234, 'z'), std::nullopt);
  std::string text = U::descriptionOfError(error);
  for (const char* secret : {"eyJSECRETID", "REFRESHSECRET", "OOBSECRET", "SESSIONSECRET"})
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  // The marker shows that a secret's value is replaced and not silently left out.
  EXPECT_NE(text.find("<redacted>"), std::string::npos);
  EXPECT_NE(text.find("INVALID_PASSWORD"), std::string::npos);
  EXPECT_NE(text.find("400"), std::string::npos);
  EXPECT_NE(text.find("a@b.c"), std::string::npos);
  EXPECT_NE(text.find("Code=17999"), std::string::npos);
  std::string dataText = U::descriptionOfError(withData);
  // Raw data is printed as its length only: 1234 bytes become "<1234 bytes>". A dump as text would
  // contain a run of "zzzz", which the next check rules out.
  EXPECT_NE(dataText.find("<1234 bytes>"), std::string::npos) << dataText;
  EXPECT_EQ(dataText.find("zzzz"), std::string::npos);
  // The user info itself is unchanged.
  EXPECT_EQ(error.underlyingError()->userInfo[kVODAuthErrorUserInfoDeserializedResponseKey], reply);
}

// Both helpers must leave by throwing. The FAIL() after each call is reached only if the helper
// returned; it ends the test there.
TEST(VODAuthExceptionUtilsTest, RaisesTheNamedExceptions) {
  try {
    VODAuthExceptionUtils::raiseInvalidParameterExceptionWithReason("The email cannot be nil.");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), kInvalidArgumentException);
    EXPECT_EQ(e.reason(), "The email cannot be nil.");
  }
  try {
    VODAuthExceptionUtils::raiseMethodNotImplementedExceptionWithReason(
        "Please call the designated initializer.");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "VODMethodNotImplementedException");
    EXPECT_EQ(e.reason(), "Please call the designated initializer.");
    // The exception carries its name and reason and no further entries.
    EXPECT_TRUE(e.userInfo().empty());
  }
}

} // namespace
} // namespace vod
