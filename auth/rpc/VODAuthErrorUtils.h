// VODAuthErrorUtils: the only builder of the errors the authentication client hands to callers.
//
// Two domains: the public "VODAuthErrorDomain", whose codes (17000..17060, 17995, 17999) callers
// may test, and "VODAuthInternalErrorDomain" for failures of the client's own request and reply
// handling. An internal error never reaches a caller by itself: every factory call with an internal
// code returns the public 17999 ("ERROR_INTERNAL_ERROR") with the internal error as its underlying
// error (kUnderlyingErrorKey, see Error::underlyingError()).
//
// Internal code values: a value with the public flag (0x100000) set stands for the public code
// without the flag (17000 travels as 0x100000 + 17000); a value without it is an internal code.
//
// Every public error carries "error_name" and a description (the caller's message when one was
// given, else the code's default). Entries named by a factory are present only when their value is
// given; nothing here fails or returns no error except URLResponseErrorWithCode for other codes.
//
// descriptionOfError() is the form for logs: it prints the user info of the error and of its
// underlying errors, with token, code and session fields of a decoded reply replaced by
// "<redacted>" and raw reply bytes reduced to their length.
//
// Thread safety: every function may be called from any thread; the guide host is locked.
#pragma once

#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

inline constexpr const char* kVODAuthErrorDomain = "VODAuthErrorDomain";
inline constexpr const char* kVODAuthInternalErrorDomain = "VODAuthInternalErrorDomain";

// User-info keys.
inline constexpr const char* kVODAuthErrorNameKey = "error_name";
inline constexpr const char* kVODAuthErrorUserInfoEmailKey = "VODAuthErrorUserInfoEmailKey";
inline constexpr const char* kVODAuthUpdatedCredentialKey = "VODAuthUpdatedCredentialKey";
inline constexpr const char* kVODAuthErrorUserInfoDataKey = "VODAuthErrorUserInfoDataKey";
inline constexpr const char* kVODAuthErrorUserInfoDeserializedResponseKey =
    "VODAuthErrorUserInfoDeserializedResponseKey";
inline constexpr const char* kLocalizedFailureReasonErrorKey = "NSLocalizedFailureReason";

// The flag that marks a public code inside an internal code value.
inline constexpr int64_t kVODAuthPublicErrorCodeFlag = 0x100000;

// The public codes.
enum class VODAuthErrorCode : int64_t {
  InvalidCustomToken = 17000,
  CustomTokenMismatch = 17002,
  InvalidCredential = 17004,
  UserDisabled = 17005,
  OperationNotAllowed = 17006,
  EmailAlreadyInUse = 17007,
  InvalidEmail = 17008,
  WrongPassword = 17009,
  TooManyRequests = 17010,
  UserNotFound = 17011,
  AccountExistsWithDifferentCredential = 17012,
  RequiresRecentLogin = 17014,
  ProviderAlreadyLinked = 17015,
  NoSuchProvider = 17016,
  InvalidUserToken = 17017,
  NetworkError = 17020,
  UserTokenExpired = 17021,
  InvalidAPIKey = 17023,
  UserMismatch = 17024,
  CredentialAlreadyInUse = 17025,
  WeakPassword = 17026,
  AppNotAuthorized = 17028,
  ExpiredActionCode = 17029,
  InvalidActionCode = 17030,
  InvalidMessagePayload = 17031,
  InvalidSender = 17032,
  InvalidRecipientEmail = 17033,
  MissingEmail = 17034,
  MissingIosBundleID = 17036,
  MissingAndroidPackageName = 17037,
  UnauthorizedDomain = 17038,
  InvalidContinueURI = 17039,
  MissingContinueURI = 17040,
  MissingPhoneNumber = 17041,
  InvalidPhoneNumber = 17042,
  MissingVerificationCode = 17043,
  InvalidVerificationCode = 17044,
  MissingVerificationID = 17045,
  InvalidVerificationID = 17046,
  MissingAppCredential = 17047,
  InvalidAppCredential = 17048,
  SessionExpired = 17051,
  QuotaExceeded = 17052,
  MissingAppToken = 17053,
  NotificationNotForwarded = 17054,
  AppNotVerified = 17055,
  CaptchaCheckFailed = 17056,
  WebContextAlreadyPresented = 17057,
  WebContextCancelled = 17058,
  AppVerificationUserInteractionFailure = 17059,
  InvalidClientID = 17060,
  KeychainError = 17995,
  InternalError = 17999,
};

// The internal codes (domain "VODAuthInternalErrorDomain").
enum class VODAuthInternalErrorCode : int64_t {
  RPCRequestEncodingError = 1,
  JSONSerializationError = 2,
  UnexpectedErrorResponse = 3,
  UnexpectedResponse = 4,
  RPCResponseDecodingError = 5,
};

// The internal code value of a public code (the code with the public flag).
constexpr int64_t VODAuthPublicCodeValue(VODAuthErrorCode code) {
  return kVODAuthPublicErrorCodeFlag | static_cast<int64_t>(code);
}
constexpr int64_t VODAuthInternalCodeValue(VODAuthInternalErrorCode code) {
  return static_cast<int64_t>(code);
}

class VODAuthErrorUtils {
 public:
  VODAuthErrorUtils() = delete;

  // The 53 public codes in ascending order, their names and default messages (nullopt for a code
  // that is not public).
  static const std::vector<VODAuthErrorCode>& allPublicCodes();
  static std::optional<std::string> errorNameForCode(int64_t publicCode);
  static std::optional<std::string> defaultMessageForCode(int64_t publicCode);

  // The host of the phone sign-in set-up guide that ends the 17053 message. Set from
  // configuration at start-up; defaults to kVODAuthDefaultGuideHost.
  static void setGuideHost(std::string host);
  static std::string guideHost();

  // The core operations. `code` is an internal code value (see above).
  static Error errorWithCode(int64_t code);
  static Error errorWithCodeMessage(int64_t code, std::string_view message);
  static Error errorWithCodeUnderlyingError(int64_t code, const OptionalError& underlyingError);
  static Error errorWithCodeUserInfo(int64_t code, const Dictionary& userInfo);

  // Internal codes (seen by callers as 17999), and the network error (17020).
  static Error RPCRequestEncodingErrorWithUnderlyingError(const OptionalError& underlyingError);
  static Error JSONSerializationErrorForUnencodableType();
  static Error JSONSerializationErrorWithUnderlyingError(const OptionalError& underlyingError);
  static Error networkErrorWithUnderlyingError(const OptionalError& underlyingError);
  static Error unexpectedErrorResponseWithData(const std::optional<Bytes>& data,
                                               const OptionalError& underlyingError);
  static Error unexpectedErrorResponseWithDeserializedResponse(const Value& deserializedResponse);
  static Error unexpectedResponseWithData(const std::optional<Bytes>& data,
                                          const OptionalError& underlyingError);
  static Error unexpectedResponseWithDeserializedResponse(const Value& deserializedResponse);
  static Error
  unexpectedResponseWithDeserializedResponseUnderlyingError(const Value& deserializedResponse,
                                                            const OptionalError& underlyingError);
  static Error RPCResponseDecodingErrorWithDeserializedResponse(const Value& deserializedResponse,
                                                                const OptionalError& underlyingError);

  // Public codes. A message is used as the description when it is not empty.
  static Error emailAlreadyInUseErrorWithEmail(std::string_view email);
  static Error userDisabledErrorWithMessage(std::string_view message);
  static Error wrongPasswordErrorWithMessage(std::string_view message);
  static Error tooManyRequestsErrorWithMessage(std::string_view message);
  static Error invalidCustomTokenErrorWithMessage(std::string_view message);
  static Error customTokenMistmatchErrorWithMessage(std::string_view message);
  static Error invalidCredentialErrorWithMessage(std::string_view message);
  static Error requiresRecentLoginErrorWithMessage(std::string_view message);
  static Error invalidUserTokenErrorWithMessage(std::string_view message);
  static Error invalidEmailErrorWithMessage(std::string_view message);
  static Error accountExistsWithDifferentCredentialErrorWithEmail(std::string_view email);
  static Error providerAlreadyLinkedError();
  static Error noSuchProviderError();
  static Error userTokenExpiredErrorWithMessage(std::string_view message);
  static Error userNotFoundErrorWithMessage(std::string_view message);
  static Error invalidAPIKeyError();
  static Error userMismatchError();
  // With a credential (its archived form, kept under kVODAuthUpdatedCredentialKey) the message is
  // not used.
  static Error credentialAlreadyInUseErrorWithMessage(std::string_view message,
                                                      const std::optional<Value>& credential);
  static Error operationNotAllowedErrorWithMessage(std::string_view message);
  static Error weakPasswordErrorWithServerResponseReason(const std::optional<std::string>& reason);
  static Error appNotAuthorizedError();
  static Error expiredActionCodeErrorWithMessage(std::string_view message);
  static Error invalidActionCodeErrorWithMessage(std::string_view message);
  static Error invalidMessagePayloadErrorWithMessage(std::string_view message);
  static Error invalidSenderErrorWithMessage(std::string_view message);
  static Error invalidRecipientEmailErrorWithMessage(std::string_view message);
  static Error missingIosBundleIDErrorWithMessage(std::string_view message);
  static Error missingAndroidPackageNameErrorWithMessage(std::string_view message);
  static Error unauthorizedDomainErrorWithMessage(std::string_view message);
  static Error invalidContinueURIErrorWithMessage(std::string_view message);
  static Error missingContinueURIErrorWithMessage(std::string_view message);
  static Error missingEmailErrorWithMessage(std::string_view message);
  static Error missingPhoneNumberErrorWithMessage(std::string_view message);
  static Error invalidPhoneNumberErrorWithMessage(std::string_view message);
  static Error missingVerificationCodeErrorWithMessage(std::string_view message);
  static Error invalidVerificationCodeErrorWithMessage(std::string_view message);
  static Error missingVerificationIDErrorWithMessage(std::string_view message);
  static Error invalidVerificationIDErrorWithMessage(std::string_view message);
  static Error sessionExpiredErrorWithMessage(std::string_view message);
  static Error missingAppCredentialWithMessage(std::string_view message);
  static Error invalidAppCredentialWithMessage(std::string_view message);
  static Error quotaExceededErrorWithMessage(std::string_view message);
  static Error missingAppTokenErrorWithUnderlyingError(const OptionalError& underlyingError);
  static Error notificationNotForwardedError();
  static Error appNotVerifiedErrorWithMessage(std::string_view message);
  static Error captchaCheckFailedErrorWithMessage(std::string_view message);
  static Error webContextAlreadyPresentedErrorWithMessage(std::string_view message);
  static Error webContextCancelledErrorWithMessage(std::string_view message);
  static Error appVerificationUserInteractionFailureWithReason(const std::optional<std::string>& reason);
  // 17060 for "auth/invalid-oauth-client-id", nullopt for any other code string.
  static OptionalError URLResponseErrorWithCode(std::string_view code, std::string_view message);
  // 17995 with the failure reason "<function> (<status>)".
  static Error keychainErrorWithFunction(std::string_view function, int32_t status);

  // The error with its user info and underlying errors, secrets redacted, for logs.
  static std::string descriptionOfError(const Error& error);
};

inline constexpr const char* kVODAuthDefaultGuideHost = "rivudiza.duzive.com";

} // namespace vod
