/*
 * Builds the client's errors from one table of public codes, names and default texts, and prints
 * errors for logs. The factories at the end fill an optional user-info dictionary and pass it
 * through small helpers to errorWithCodeUserInfo, the single place where the code's flag bit
 * decides between a public error and a wrapped internal one. That method fills the description and
 * name from the table, so a factory supplies only what is specific to its case. The one mutable
 * piece of state is the guide host, which is read under a mutex when the message that contains it
 * is built. Printing is a separate recursive walk over a finished error and changes nothing in it.
 */
#include "auth/rpc/VODAuthErrorUtils.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace vod {
namespace {

// One row of the table below. findCode hands out pointers to these rows, which stay valid because
// the table is a constant with static storage.
struct CodeText {
  // Held without the public flag, so lookups must be given the plain number, such as 17000.
  VODAuthErrorCode code;
  // Published to callers under kVODAuthErrorNameKey. It can't be derived from the enumerator:
  // NetworkError is "ERROR_NETWORK_REQUEST_FAILED", and MissingAppCredential has no "ERROR_"
  // prefix.
  const char* name;
  // Only the MissingAppToken row has no text here, because its message contains the configurable
  // guide host. Code that reads this field must test it first, as defaultMessageForCode does.
  const char* message; // nullptr: built at run time
};

using C = VODAuthErrorCode;

// The public codes in ascending order with their names and default messages.
const CodeText kCodeTexts[] = {
    {C::InvalidCustomToken, "ERROR_INVALID_CUSTOM_TOKEN",
     "The custom token format is incorrect. Please check the documentation."},
    {C::CustomTokenMismatch, "ERROR_CUSTOM_TOKEN_MISMATCH",
     "The custom token corresponds to a different audience."},
    {C::InvalidCredential, "ERROR_INVALID_CREDENTIAL",
     "The supplied auth credential is malformed or has expired."},
    {C::UserDisabled, "ERROR_USER_DISABLED", "The user account has been disabled by an administrator."},
    {C::OperationNotAllowed, "ERROR_OPERATION_NOT_ALLOWED",
     "The given sign-in provider is disabled for this Rivudiza project. Enable it in the Rivudiza console, "
     "under the sign-in method tab of the Auth section."},
    {C::EmailAlreadyInUse, "ERROR_EMAIL_ALREADY_IN_USE",
     "The email address is already in use by another account."},
    {C::InvalidEmail, "ERROR_INVALID_EMAIL", "The email address is badly formatted."},
    {C::WrongPassword, "ERROR_WRONG_PASSWORD",
     "The password is invalid or the user does not have a password."},
    {C::TooManyRequests, "ERROR_TOO_MANY_REQUESTS",
     "We have blocked all requests from this device due to unusual activity. Try again later."},
    {C::UserNotFound, "ERROR_USER_NOT_FOUND",
     "There is no user record corresponding to this identifier. The user may have been deleted."},
    {C::AccountExistsWithDifferentCredential, "ERROR_ACCOUNT_EXISTS_WITH_DIFFERENT_CREDENTIAL",
     "An account already exists with the same email address but different sign-in credentials. Sign in using "
     "a "
     "provider associated with this email address."},
    {C::RequiresRecentLogin, "ERROR_REQUIRES_RECENT_LOGIN",
     "This operation is sensitive and requires recent authentication. Log in again before retrying this "
     "request."},
    {C::ProviderAlreadyLinked, "ERROR_PROVIDER_ALREADY_LINKED",
     "[ERROR_PROVIDER_ALREADY_LINKED] - User can only be linked to one identity for the given provider."},
    {C::NoSuchProvider, "ERROR_NO_SUCH_PROVIDER",
     "User was not linked to an account with the given provider."},
    {C::InvalidUserToken, "ERROR_INVALID_USER_TOKEN",
     "The user's credential is no longer valid. The user must sign in again."},
    {C::NetworkError, "ERROR_NETWORK_REQUEST_FAILED",
     "Network error (such as timeout, interrupted connection or unreachable host) has occurred."},
    {C::UserTokenExpired, "ERROR_USER_TOKEN_EXPIRED",
     "The user's credential is no longer valid. The user must sign in again."},
    {C::InvalidAPIKey, "ERROR_INVALID_API_KEY", "An invalid API Key was supplied in the request."},
    {C::UserMismatch, "ERROR_USER_MISMATCH",
     "The supplied credentials do not correspond to the previously signed in user."},
    {C::CredentialAlreadyInUse, "ERROR_CREDENTIAL_ALREADY_IN_USE",
     "This credential is already associated with a different user account."},
    {C::WeakPassword, "ERROR_WEAK_PASSWORD", "The password must be 6 characters long or more."},
    {C::AppNotAuthorized, "ERROR_APP_NOT_AUTHORIZED",
     "This app is not authorized to use Rivudiza Authentication with the provided API key. Review your key "
     "configuration in the Duzive API console and ensure that it accepts requests from your app's bundle "
     "ID."},
    {C::ExpiredActionCode, "ERROR_EXPIRED_ACTION_CODE", "The action code has expired."},
    {C::InvalidActionCode, "ERROR_INVALID_ACTION_CODE",
     "The action code is invalid. This can happen if the code is malformed, expired, or has already been "
     "used."},
    {C::InvalidMessagePayload, "ERROR_INVALID_MESSAGE_PAYLOAD",
     "The action code is invalid. This can happen if the code is malformed, expired, or has already been "
     "used."},
    {C::InvalidSender, "ERROR_INVALID_SENDER",
     "The email template corresponding to this action contains invalid characters in its message. Please fix "
     "by "
     "going to the Auth email templates section in the Rivudiza Console."},
    {C::InvalidRecipientEmail, "ERROR_INVALID_RECIPIENT_EMAIL",
     "The action code is invalid. This can happen if the code is malformed, expired, or has already been "
     "used."},
    {C::MissingEmail, "ERROR_MISSING_EMAIL", "An email address must be provided."},
    {C::MissingIosBundleID, "ERROR_MISSING_IOS_BUNDLE_ID",
     "An iOS Bundle ID must be provided if an App Store ID is provided."},
    {C::MissingAndroidPackageName, "ERROR_MISSING_ANDROID_PKG_NAME",
     "An Android Package Name must be provided if the Android App is required to be installed."},
    {C::UnauthorizedDomain, "ERROR_UNAUTHORIZED_DOMAIN",
     "The domain of the continue URL is not whitelisted. Please whitelist the domain in the Rivudiza "
     "console."},
    {C::InvalidContinueURI, "ERROR_INVALID_CONTINUE_URI",
     "The continue URL provided in the request is invalid."},
    {C::MissingContinueURI, "ERROR_MISSING_CONTINUE_URI", "A continue URL must be provided in the request."},
    {C::MissingPhoneNumber, "ERROR_MISSING_PHONE_NUMBER",
     "To send verification codes, provide a phone number for the recipient."},
    {C::InvalidPhoneNumber, "ERROR_INVALID_PHONE_NUMBER",
     "The format of the phone number provided is incorrect. Please enter the phone number in a format that "
     "can "
     "be parsed into E.164 format. E.164 phone numbers are written in the format [+][country "
     "code][subscriber "
     "number including area code]."},
    {C::MissingVerificationCode, "ERROR_MISSING_VERIFICATION_CODE",
     "The phone auth credential was created with an empty SMS verification Code."},
    {C::InvalidVerificationCode, "ERROR_INVALID_VERIFICATION_CODE",
     "The SMS verification code used to create the phone auth credential is invalid. Please resend the "
     "verification code SMS and be sure to use the verification code provided by the user."},
    {C::MissingVerificationID, "ERROR_MISSING_VERIFICATION_ID",
     "The phone auth credential was created with an empty verification ID."},
    {C::InvalidVerificationID, "ERROR_INVALID_VERIFICATION_ID",
     "The verification ID used to create the phone auth credential is invalid."},
    {C::MissingAppCredential, "MISSING_APP_CREDENTIAL",
     "The phone verification request is missing an APNs Device token. Rivudiza Auth automatically detects "
     "APNs "
     "Device Tokens, however, if method swizzling is disabled, the APNs token must be set via the APNSToken "
     "property on VODAuth or by calling setAPNSToken:type on VODAuth."},
    {C::InvalidAppCredential, "INVALID_APP_CREDENTIAL",
     "The APNs device token provided is either incorrect or does not match the private certificate uploaded "
     "to "
     "the Rivudiza Console."},
    {C::SessionExpired, "ERROR_SESSION_EXPIRED",
     "The SMS code has expired. Please re-send the verification code to try again."},
    {C::QuotaExceeded, "ERROR_QUOTA_EXCEEDED",
     "The phone verification quota for this project has been exceeded."},
    {C::MissingAppToken, "ERROR_MISSING_APP_TOKEN", nullptr},
    {C::NotificationNotForwarded, "ERROR_NOTIFICATION_NOT_FORWARDED",
     "If app delegate swizzling is disabled, remote notifications received by UIApplicationDelegate need to "
     "be "
     "forwarded to VODAuth's canHandleNotificaton: method."},
    {C::AppNotVerified, "ERROR_APP_NOT_VERIFIED",
     "Rivudiza could not retrieve the silent push notification and therefore could not verify your app. "
     "Ensure "
     "that you configured your app correctly to recieve push notifications."},
    {C::CaptchaCheckFailed, "ERROR_CAPTCHA_CHECK_FAILED",
     "The CAPTCHA response token provided is either invalid, expired or already"},
    {C::WebContextAlreadyPresented, "ERROR_WEB_CONTEXT_ALREADY_PRESENTED",
     "User interaction is still ongoing, another view cannot be presented."},
    {C::WebContextCancelled, "ERROR_WEB_CONTEXT_CANCELLED", "The interaction was cancelled by the user."},
    {C::AppVerificationUserInteractionFailure, "ERROR_APP_VERIFICATION_FAILED",
     "The app verification process has failed, print and inspect the error details for more information"},
    {C::InvalidClientID, "ERROR_INVALID_CLIENT_ID",
     "The OAuth client ID provided is either invalid or does not match the specified API key."},
    {C::KeychainError, "ERROR_KEYCHAIN_ERROR",
     "An error occurred when accessing the keychain. The @c NSLocalizedFailureReasonErrorKey field in the @c "
     "NSError.userInfo dictionary will contain more information about the error encountered"},
    {C::InternalError, "ERROR_INTERNAL_ERROR",
     "An internal error has occurred, print and inspect the error details for more information."},
};

// Scans the table from the start and returns the first match, so a code must have one row only.
// The result is null for a number that has no row, including a public code that still carries its
// flag: 0x100000 + 17000 is not found, 17000 is.
const CodeText* findCode(int64_t code) {
  for (const CodeText& text : kCodeTexts) {
    // The row's code is widened to a number, rather than the argument cast to the enum, so an
    // arbitrary int64_t can be compared without first being treated as a public code.
    if (static_cast<int64_t>(text.code) == code) return &text;
  }
  return nullptr;
}

// Guards the string behind guideHostStorage. It is not recursive, so code that holds it must not
// call guideHost, setGuideHost or defaultMessageForCode, which can reach guideHost.
std::mutex gGuideMutex;
// Returns a bare reference and takes no lock itself; the caller must hold gGuideMutex for as long
// as it uses the reference.
std::string& guideHostStorage() {
  // Created on first use and not deleted, so an error built while static objects are being
  // destroyed can still read the host.
  static auto* host = new std::string(kVODAuthDefaultGuideHost);
  return *host;
}

// Sets the public flag on the code before passing it on. Without the flag, 17007 would be taken
// for an internal code and come out wrapped in 17999.
Error publicError(VODAuthErrorCode code, Dictionary info = {}) {
  return VODAuthErrorUtils::errorWithCodeUserInfo(VODAuthPublicCodeValue(code), info);
}

// Shared by the factories that take a message. An empty message selects the default text of the
// code.
Error withMessage(VODAuthErrorCode code, std::string_view message) {
  return VODAuthErrorUtils::errorWithCodeMessage(VODAuthPublicCodeValue(code), message);
}

// Whatever is in info ends up on the inner, internal error. The caller gets a public 17999 and has
// to go through its underlying error to find these entries.
Error internalError(VODAuthInternalErrorCode code, Dictionary info = {}) {
  return VODAuthErrorUtils::errorWithCodeUserInfo(VODAuthInternalCodeValue(code), info);
}

// Stores the error in its Value form, which describeError turns back into an Error with
// Error::fromValue. With no underlying error the key is left out, so its absence can be tested.
void setUnderlying(Dictionary& info, const OptionalError& underlying) {
  if (underlying) info.set(kUnderlyingErrorKey, underlying->asValue());
}

// Tests whether data was given, not whether it has content: an empty but present buffer still gets
// an entry.
void setData(Dictionary& info, const std::optional<Bytes>& data) {
  if (data) info.set(kVODAuthErrorUserInfoDataKey, Value(*data));
}

// Keys of a decoded reply whose values are secrets: tokens, codes, session information and
// temporary proofs.
bool isSecretKey(std::string_view key) {
  // Compared in lower case so that spellings such as "idToken" and "IDTOKEN" are treated alike.
  std::string lower(key);
  // The lambda takes unsigned char because std::tolower has undefined behaviour for negative
  // values, which a plain char can hold for bytes outside ASCII.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // "token" and "code" match anywhere in the key, so "refreshToken" and "oobCode" both count. The
  // other two must match the whole key, so "sessionInfo" counts and "sessionInfoVersion" does not.
  return lower.find("token") != std::string::npos || lower.find("code") != std::string::npos ||
         lower == "sessioninfo" || lower == "temporaryproof";
}

// Declared ahead because describeDictionary and describeRedacted call each other.
std::string describeRedacted(const Value& value, bool inReply, int depth);

// Prints the entries as "{key = value, key = value}". inReply says that the dictionary belongs to
// a decoded reply or a credential, and it is passed down so that nested dictionaries get the same
// treatment. When it is false, the keys are not checked at all.
std::string describeDictionary(const Dictionary& dict, bool inReply, int depth) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, item] : dict) {
    if (!first) out += ", ";
    first = false;
    out += key + " = ";
    // In a reply, a string under "idToken" prints as <redacted>, while one under "localId" goes on
    // to describeRedacted. The value must be a string, so a numeric status such as code = 400
    // stays readable in the log.
    if (inReply && item.isString() && isSecretKey(key)) {
      out += "<redacted>";
    } else {
      // Each level of nesting adds one to the depth, which is what brings the limit in
      // describeRedacted into effect.
      out += describeRedacted(item, inReply, depth + 1);
    }
  }
  return out + "}";
}

// Chooses the printed form by the type of the value. Containers are walked here rather than
// printed by Value::description, so that byte buffers and secret keys inside them are still
// noticed.
std::string describeRedacted(const Value& value, bool inReply, int depth) {
  // Limits the recursion on deeply nested input. Depths 0 to 32 are printed and a value at depth
  // 33 becomes "...".
  if (depth > 32) return "...";
  switch (value.type()) {
  case Value::Type::Data:
    // Only the length is printed, whatever inReply says: a 12-byte buffer gives "<12 bytes>".
    return "<" + std::to_string(value.size()) + " bytes>";
  case Value::Type::Array: {
    std::string out = "[";
    bool first = true;
    for (const Value& item : value.asArray()) {
      if (!first) out += ", ";
      first = false;
      out += describeRedacted(item, inReply, depth + 1);
    }
    return out + "]";
  }
  case Value::Type::Dictionary:
    // The depth is passed unchanged because describeDictionary adds one for its items; adding it
    // here as well would count each dictionary twice.
    return describeDictionary(value.asDictionary(), inReply, depth);
  default:
    return value.description();
  }
}

// Prints the domain, code and description, then the user info, and calls itself for the underlying
// error. For unexpectedResponseWithData with 12 bytes, the outer part shows Code=17999, and nested
// in it stands Code=4 with the data entry as "<12 bytes>".
std::string describeError(const Error& error, int depth) {
  std::string out = "Error Domain=" + error.domain + " Code=" + std::to_string(error.code) + " \"" +
                    error.localizedDescription() + "\" UserInfo={";
  bool first = true;
  for (const auto& [key, item] : error.userInfo) {
    if (!first) out += ", ";
    first = false;
    out += key + " = ";
    // The underlying error is handled apart from the other entries so that its own user info gets
    // the same key-by-key treatment, at every level that is expanded.
    if (key == kUnderlyingErrorKey) {
      // The result is empty when the stored value can't be read as an error. The entry is then
      // printed as a plain value with reply redaction switched on, as its contents are unknown.
      OptionalError underlying = Error::fromValue(item);
      // Depth starts at 0, so the outermost error and up to eight nested ones are printed in full.
      // At depth 8 the next underlying error falls back to the plain value form, which has its own
      // depth limit.
      out +=
          underlying && depth < 8 ? describeError(*underlying, depth + 1) : describeRedacted(item, true, 0);
    } else {
      // Raw bytes print as a length wherever they are; a decoded reply and a credential's plain
      // form lose their secrets.
      bool secrets =
          key == kVODAuthErrorUserInfoDeserializedResponseKey || key == kVODAuthUpdatedCredentialKey;
      // Entries under other keys, such as the email, print without a check of their keys. A new
      // user-info key that holds a decoded reply or a credential must be added to the test above,
      // or its strings will be logged as they are.
      out += describeRedacted(item, secrets, 0);
    }
  }
  return out + "}";
}

} // namespace

// Copies the codes from the table once, on the first call, and returns the same list afterwards.
// The order is that of the table rows, so a new row has to be inserted at its numeric position to
// keep the list ascending.
const std::vector<VODAuthErrorCode>& VODAuthErrorUtils::allPublicCodes() {
  // Initialisation of a local static runs once even when several threads make the first call. The
  // list is not freed, so the returned reference stays valid until the process ends.
  static const auto* codes = [] {
    auto* list = new std::vector<VODAuthErrorCode>;
    for (const CodeText& text : kCodeTexts) list->push_back(text.code);
    return list;
  }();
  return *codes;
}

// Expects the plain public code without the flag, as does defaultMessageForCode;
// errorWithCodeUserInfo strips the flag before it calls either.
std::optional<std::string> VODAuthErrorUtils::errorNameForCode(int64_t publicCode) {
  const CodeText* text = findCode(publicCode);
  if (!text) return std::nullopt;
  return std::string(text->name);
}

// Returns a copy of the table text, or builds the text for the one row that has none.
std::optional<std::string> VODAuthErrorUtils::defaultMessageForCode(int64_t publicCode) {
  const CodeText* text = findCode(publicCode);
  if (!text) return std::nullopt;
  if (text->message) return std::string(text->message);
  // Built anew on each call, so it contains the host that is set at that moment. guideHost takes
  // the lock, which is why this method must not be called with the lock held.
  return "There seems to be a problem with your project's Rivudiza phone number authentication set-up, "
         "please "
         "make sure to follow the instructions found at https://" +
         guideHost() + "/docs/auth/phone-verification";
}

// Affects only messages built afterwards. An error that already exists keeps the text it was
// created with, which is why the host is best set before the first error is made.
void VODAuthErrorUtils::setGuideHost(std::string host) {
  std::lock_guard lock(gGuideMutex);
  guideHostStorage() = std::move(host);
}

// Returns a copy made while the lock is held, so the caller can go on using it while another
// thread sets a new host.
std::string VODAuthErrorUtils::guideHost() {
  std::lock_guard lock(gGuideMutex);
  return guideHostStorage();
}

// The empty message leaves the description out, so a public code gets its default text.
Error VODAuthErrorUtils::errorWithCode(int64_t code) {
  return errorWithCodeMessage(code, {});
}

// With an internal code the message goes to the inner error. For example, code 4 with "bad reply"
// gives a 17999 with the default internal-error text, and "bad reply" is found on its underlying
// error.
Error VODAuthErrorUtils::errorWithCodeMessage(int64_t code, std::string_view message) {
  Dictionary info;
  // An empty text must not be stored: errorWithCodeUserInfo checks only that the key is present,
  // so an empty entry would suppress the default.
  if (!message.empty()) info.set(kLocalizedDescriptionKey, Value(message));
  return errorWithCodeUserInfo(code, info);
}

// With an internal code the result is three levels deep: the public 17999, the internal error, and
// then the error given here.
Error VODAuthErrorUtils::errorWithCodeUnderlyingError(int64_t code, const OptionalError& underlyingError) {
  Dictionary info;
  setUnderlying(info, underlyingError);
  return errorWithCodeUserInfo(code, info);
}

// The other factories all end here. A public code travels with bit 0x100000 set: 17000 arrives as
// 1065576, and clearing the bit gives 17000 again. A number without the bit is treated as
// internal, even if it equals a public code, so callers should use VODAuthPublicCodeValue.
Error VODAuthErrorUtils::errorWithCodeUserInfo(int64_t code, const Dictionary& userInfo) {
  if ((code & kVODAuthPublicErrorCodeFlag) != 0) {
    int64_t publicCode = code & ~kVODAuthPublicErrorCodeFlag;
    // Copied because the caller's dictionary is const and the description and name are added
    // below.
    Dictionary info = userInfo;
    // A description supplied by the caller takes precedence over the default.
    if (!info.contains(kLocalizedDescriptionKey)) {
      if (auto message = defaultMessageForCode(publicCode))
        info.set(kLocalizedDescriptionKey, Value(*message));
    }
    // Unlike the description, the name replaces any entry the caller supplied, so it agrees with
    // the code. A flagged code that has no table row gets neither a default text nor a name, but
    // still yields a public error.
    if (auto name = errorNameForCode(publicCode)) info.set(kVODAuthErrorNameKey, Value(*name));
    return Error(kVODAuthErrorDomain, publicCode, std::move(info));
  }
  Error internal(kVODAuthInternalErrorDomain, code, userInfo);
  // This leads back into errorWithCodeUserInfo, now with the flag set, so the second pass takes
  // the public branch and the recursion ends there. The caller's user info stays on the inner
  // error and is not copied to the outer one.
  return errorWithCodeUnderlyingError(VODAuthPublicCodeValue(C::InternalError), internal);
}

// The cause given here sits below internal code 1, not directly below the 17999 that the caller
// receives.
Error VODAuthErrorUtils::RPCRequestEncodingErrorWithUnderlyingError(const OptionalError& underlyingError) {
  Dictionary info;
  setUnderlying(info, underlyingError);
  return internalError(VODAuthInternalErrorCode::RPCRequestEncodingError, std::move(info));
}

// Shares internal code 2 with the next factory but has no cause to attach, so the two differ only
// in whether the internal error has an underlying error.
Error VODAuthErrorUtils::JSONSerializationErrorForUnencodableType() {
  return internalError(VODAuthInternalErrorCode::JSONSerializationError);
}

Error VODAuthErrorUtils::JSONSerializationErrorWithUnderlyingError(const OptionalError& underlyingError) {
  Dictionary info;
  setUnderlying(info, underlyingError);
  return internalError(VODAuthInternalErrorCode::JSONSerializationError, std::move(info));
}

// Goes out directly as 17020 rather than inside a 17999, so callers can recognise a connection
// failure from the code alone. The transport's error is one level down.
Error VODAuthErrorUtils::networkErrorWithUnderlyingError(const OptionalError& underlyingError) {
  return errorWithCodeUnderlyingError(VODAuthPublicCodeValue(C::NetworkError), underlyingError);
}

// For a reply that could not be decoded, the raw bytes are kept for diagnosis. Internal code 3
// separates this from unexpectedResponseWithData, which uses 4; the outer code is 17999 for both.
Error VODAuthErrorUtils::unexpectedErrorResponseWithData(const std::optional<Bytes>& data,
                                                         const OptionalError& underlyingError) {
  Dictionary info;
  setData(info, data);
  setUnderlying(info, underlyingError);
  return internalError(VODAuthInternalErrorCode::UnexpectedErrorResponse, std::move(info));
}

Error VODAuthErrorUtils::unexpectedErrorResponseWithDeserializedResponse(const Value& deserializedResponse) {
  Dictionary info;
  // A null reply adds no entry, so the presence of the key means that something was decoded.
  if (!deserializedResponse.isNull())
    info.set(kVODAuthErrorUserInfoDeserializedResponseKey, deserializedResponse);
  return internalError(VODAuthInternalErrorCode::UnexpectedErrorResponse, std::move(info));
}

Error VODAuthErrorUtils::unexpectedResponseWithData(const std::optional<Bytes>& data,
                                                    const OptionalError& underlyingError) {
  Dictionary info;
  setData(info, data);
  setUnderlying(info, underlyingError);
  return internalError(VODAuthInternalErrorCode::UnexpectedResponse, std::move(info));
}

// The reply is stored as it was received. Redaction takes place only in descriptionOfError, so
// logging code should print the error through that method.
Error VODAuthErrorUtils::unexpectedResponseWithDeserializedResponse(const Value& deserializedResponse) {
  Dictionary info;
  if (!deserializedResponse.isNull())
    info.set(kVODAuthErrorUserInfoDeserializedResponseKey, deserializedResponse);
  return internalError(VODAuthInternalErrorCode::UnexpectedResponse, std::move(info));
}

// Used when there is both a decoded reply and a cause; either may be missing, and only what is
// given gets an entry. The internal code is 4, the same as in the two factories above.
Error VODAuthErrorUtils::unexpectedResponseWithDeserializedResponseUnderlyingError(
    const Value& deserializedResponse, const OptionalError& underlyingError) {
  Dictionary info;
  setUnderlying(info, underlyingError);
  if (!deserializedResponse.isNull())
    info.set(kVODAuthErrorUserInfoDeserializedResponseKey, deserializedResponse);
  return internalError(VODAuthInternalErrorCode::UnexpectedResponse, std::move(info));
}

// Takes the same two inputs as the previous factory but reports internal code 5, so the underlying
// error tells a failure to decode from an unexpected reply.
Error VODAuthErrorUtils::RPCResponseDecodingErrorWithDeserializedResponse(
    const Value& deserializedResponse, const OptionalError& underlyingError) {
  Dictionary info;
  if (!deserializedResponse.isNull())
    info.set(kVODAuthErrorUserInfoDeserializedResponseKey, deserializedResponse);
  setUnderlying(info, underlyingError);
  return internalError(VODAuthInternalErrorCode::RPCResponseDecodingError, std::move(info));
}

// The address goes into its own entry and not into the description, which remains the default
// text. An empty address is treated as not given.
Error VODAuthErrorUtils::emailAlreadyInUseErrorWithEmail(std::string_view email) {
  Dictionary info;
  if (!email.empty()) info.set(kVODAuthErrorUserInfoEmailKey, Value(email));
  return publicError(C::EmailAlreadyInUse, std::move(info));
}
// Like the other factories with a message parameter that only call withMessage, it shows a
// non-empty message as the description and falls back to the table text otherwise.
Error VODAuthErrorUtils::userDisabledErrorWithMessage(std::string_view message) {
  return withMessage(C::UserDisabled, message);
}
Error VODAuthErrorUtils::wrongPasswordErrorWithMessage(std::string_view message) {
  return withMessage(C::WrongPassword, message);
}
Error VODAuthErrorUtils::tooManyRequestsErrorWithMessage(std::string_view message) {
  return withMessage(C::TooManyRequests, message);
}
Error VODAuthErrorUtils::invalidCustomTokenErrorWithMessage(std::string_view message) {
  return withMessage(C::InvalidCustomToken, message);
}
Error VODAuthErrorUtils::customTokenMistmatchErrorWithMessage(std::string_view message) {
  return withMessage(C::CustomTokenMismatch, message);
}
Error VODAuthErrorUtils::invalidCredentialErrorWithMessage(std::string_view message) {
  return withMessage(C::InvalidCredential, message);
}
Error VODAuthErrorUtils::requiresRecentLoginErrorWithMessage(std::string_view message) {
  return withMessage(C::RequiresRecentLogin, message);
}
// Its default text is the same as that of userTokenExpiredErrorWithMessage, so with empty messages
// only the code (17017 or 17021) and the name tell the two apart.
Error VODAuthErrorUtils::invalidUserTokenErrorWithMessage(std::string_view message) {
  return withMessage(C::InvalidUserToken, message);
}
Error VODAuthErrorUtils::invalidEmailErrorWithMessage(std::string_view message) {
  return withMessage(C::InvalidEmail, message);
}
// Carries the address in the same way as emailAlreadyInUseErrorWithEmail, under the same key, so
// callers can read it alike for 17007 and 17012.
Error VODAuthErrorUtils::accountExistsWithDifferentCredentialErrorWithEmail(std::string_view email) {
  Dictionary info;
  if (!email.empty()) info.set(kVODAuthErrorUserInfoEmailKey, Value(email));
  return publicError(C::AccountExistsWithDifferentCredential, std::move(info));
}
Error VODAuthErrorUtils::providerAlreadyLinkedError() {
  return publicError(C::ProviderAlreadyLinked);
}
Error VODAuthErrorUtils::noSuchProviderError() {
  return publicError(C::NoSuchProvider);
}
Error VODAuthErrorUtils::userTokenExpiredErrorWithMessage(std::string_view message) {
  return withMessage(C::UserTokenExpired, message);
}
Error VODAuthErrorUtils::userNotFoundErrorWithMessage(std::string_view message) {
  return withMessage(C::UserNotFound, message);
}
Error VODAuthErrorUtils::invalidAPIKeyError() {
  return publicError(C::InvalidAPIKey);
}
Error VODAuthErrorUtils::userMismatchError() {
  return publicError(C::UserMismatch);
}
// The two inputs are alternatives. A given credential yields the default description plus the
// credential entry, which descriptionOfError prints with reply redaction; without one, the message
// is handled as usual.
Error VODAuthErrorUtils::credentialAlreadyInUseErrorWithMessage(std::string_view message,
                                                                const std::optional<Value>& credential) {
  if (credential)
    return publicError(C::CredentialAlreadyInUse, {{kVODAuthUpdatedCredentialKey, *credential}});
  return withMessage(C::CredentialAlreadyInUse, message);
}
Error VODAuthErrorUtils::operationNotAllowedErrorWithMessage(std::string_view message) {
  return withMessage(C::OperationNotAllowed, message);
}
// The reason is additional detail and leaves the default description in place. It is stored
// whenever it is given, even if empty, unlike a message, which is dropped when empty.
Error VODAuthErrorUtils::weakPasswordErrorWithServerResponseReason(const std::optional<std::string>& reason) {
  Dictionary info;
  if (reason) info.set(kLocalizedFailureReasonErrorKey, Value(*reason));
  return publicError(C::WeakPassword, std::move(info));
}
Error VODAuthErrorUtils::appNotAuthorizedError() {
  return publicError(C::AppNotAuthorized);
}
Error VODAuthErrorUtils::expiredActionCodeErrorWithMessage(std::string_view message) {
  return withMessage(C::ExpiredActionCode, message);
}
Error VODAuthErrorUtils::invalidActionCodeErrorWithMessage(std::string_view message) {
  return withMessage(C::InvalidActionCode, message);
}
// Shares its default text with InvalidActionCode and InvalidRecipientEmail, so code that must
// distinguish the three has to test the code or the name.
Error VODAuthErrorUtils::invalidMessagePayloadErrorWithMessage(std::string_view message) {
  return withMessage(C::InvalidMessagePayload, message);
}
Error VODAuthErrorUtils::invalidSenderErrorWithMessage(std::string_view message) {
  return withMessage(C::InvalidSender, message);
}
Error VODAuthErrorUtils::invalidRecipientEmailErrorWithMessage(std::string_view message) {
  return withMessage(C::InvalidRecipientEmail, message);
}
Error VODAuthErrorUtils::missingIosBundleIDErrorWithMessage(std::string_view message) {
  return withMessage(C::MissingIosBundleID, message);
}
Error VODAuthErrorUtils::missingAndroidPackageNameErrorWithMessage(std::string_view message) {
  return withMessage(C::MissingAndroidPackageName, message);
}
Error VODAuthErrorUtils::unauthorizedDomainErrorWithMessage(std::string_view message) {
  return withMessage(C::UnauthorizedDomain, message);
}
Error VODAuthErrorUtils::invalidContinueURIErrorWithMessage(std::string_view message) {
  return withMessage(C::InvalidContinueURI, message);
}
Error VODAuthErrorUtils::missingContinueURIErrorWithMessage(std::string_view message) {
  return withMessage(C::MissingContinueURI, message);
}
Error VODAuthErrorUtils::missingEmailErrorWithMessage(std::string_view message) {
  return withMessage(C::MissingEmail, message);
}
Error VODAuthErrorUtils::missingPhoneNumberErrorWithMessage(std::string_view message) {
  return withMessage(C::MissingPhoneNumber, message);
}
Error VODAuthErrorUtils::invalidPhoneNumberErrorWithMessage(std::string_view message) {
  return withMessage(C::InvalidPhoneNumber, message);
}
Error VODAuthErrorUtils::missingVerificationCodeErrorWithMessage(std::string_view message) {
  return withMessage(C::MissingVerificationCode, message);
}
Error VODAuthErrorUtils::invalidVerificationCodeErrorWithMessage(std::string_view message) {
  return withMessage(C::InvalidVerificationCode, message);
}
Error VODAuthErrorUtils::missingVerificationIDErrorWithMessage(std::string_view message) {
  return withMessage(C::MissingVerificationID, message);
}
Error VODAuthErrorUtils::invalidVerificationIDErrorWithMessage(std::string_view message) {
  return withMessage(C::InvalidVerificationID, message);
}
Error VODAuthErrorUtils::sessionExpiredErrorWithMessage(std::string_view message) {
  return withMessage(C::SessionExpired, message);
}
// The name entry is "MISSING_APP_CREDENTIAL"; like that of InvalidAppCredential, it has no
// "ERROR_" prefix, which matters to callers that compare names.
Error VODAuthErrorUtils::missingAppCredentialWithMessage(std::string_view message) {
  return withMessage(C::MissingAppCredential, message);
}
Error VODAuthErrorUtils::invalidAppCredentialWithMessage(std::string_view message) {
  return withMessage(C::InvalidAppCredential, message);
}
Error VODAuthErrorUtils::quotaExceededErrorWithMessage(std::string_view message) {
  return withMessage(C::QuotaExceeded, message);
}
// The description comes from the run-time branch of defaultMessageForCode, so creating this error
// takes the guide host lock for a moment.
Error VODAuthErrorUtils::missingAppTokenErrorWithUnderlyingError(const OptionalError& underlyingError) {
  return errorWithCodeUnderlyingError(VODAuthPublicCodeValue(C::MissingAppToken), underlyingError);
}
Error VODAuthErrorUtils::notificationNotForwardedError() {
  return publicError(C::NotificationNotForwarded);
}
Error VODAuthErrorUtils::appNotVerifiedErrorWithMessage(std::string_view message) {
  return withMessage(C::AppNotVerified, message);
}
Error VODAuthErrorUtils::captchaCheckFailedErrorWithMessage(std::string_view message) {
  return withMessage(C::CaptchaCheckFailed, message);
}
Error VODAuthErrorUtils::webContextAlreadyPresentedErrorWithMessage(std::string_view message) {
  return withMessage(C::WebContextAlreadyPresented, message);
}
Error VODAuthErrorUtils::webContextCancelledErrorWithMessage(std::string_view message) {
  return withMessage(C::WebContextCancelled, message);
}
// As with weak passwords, the reason is stored beside the default description and does not replace
// it.
Error VODAuthErrorUtils::appVerificationUserInteractionFailureWithReason(
    const std::optional<std::string>& reason) {
  Dictionary info;
  if (reason) info.set(kLocalizedFailureReasonErrorKey, Value(*reason));
  return publicError(C::AppVerificationUserInteractionFailure, std::move(info));
}
// The comparison is exact and case-sensitive. An empty result means that the code string was not
// recognised, not that the request succeeded, so the caller has to choose another error.
OptionalError VODAuthErrorUtils::URLResponseErrorWithCode(std::string_view code, std::string_view message) {
  if (code == "auth/invalid-oauth-client-id") return withMessage(C::InvalidClientID, message);
  return std::nullopt;
}
Error VODAuthErrorUtils::keychainErrorWithFunction(std::string_view function, int32_t status) {
  // A call with "SecItemAdd" and -50 gives "SecItemAdd (-50)". The default description of 17995
  // refers the reader to the failure reason, which is where this text is stored.
  std::string reason = std::string(function) + " (" + std::to_string(static_cast<long>(status)) + ")";
  return publicError(C::KeychainError, {{kLocalizedFailureReasonErrorKey, Value(reason)}});
}

// Starts at depth 0, from which describeError counts the nested errors it expands.
std::string VODAuthErrorUtils::descriptionOfError(const Error& error) {
  return describeError(error, 0);
}

} // namespace vod
