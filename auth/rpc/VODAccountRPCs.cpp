/*
 * Builds the bodies of the account requests from typed fields and reads reply dictionaries back
 * into typed fields. Each request constructor passes its endpoint name and the shared
 * configuration to VODIdentityServiceRequest; unencodedHTTPRequestBody then reads the fields at
 * the time it is called, so public fields have to be filled in before that. On the way back,
 * setWithDictionary overwrites the response's fields and returns an error or nullopt. The key
 * strings are the wire format and often differ in spelling from the members, as with "photoUrl"
 * and photoURL.
 */
#include "auth/rpc/VODAccountRPCs.h"

#include "auth/rpc/VODAuthErrorUtils.h"
#include "auth/rpc/VODAuthRPCFields.h"

namespace vod {

using namespace rpc;

namespace {

Value stringArray(const std::vector<std::string>& items) {
  Array out;
  // Reserving the final size up front avoids reallocation while the items are appended.
  out.reserve(items.size());
  for (const std::string& item : items) out.emplace_back(item);
  return Value(std::move(out));
}

// Builds one T from each dictionary in the array under the key, using T's constructor from a
// Dictionary. Other elements are skipped, so positions may shift: dictionary, string, dictionary
// gives two results, the second from index 2.
template <class T> std::optional<std::vector<T>> dictionaries(const Dictionary& d, std::string_view key) {
  std::optional<Array> items = arrayEntry(d, key);
  // Keeps "no array" apart from "empty array": the first gives nullopt, the second an empty
  // vector.
  if (!items) return std::nullopt;
  std::vector<T> out;
  for (const Value& item : *items)
    if (item.isDictionary()) out.emplace_back(item.asDictionary());
  return out;
}

} // namespace

VODGetAccountInfoRequest::VODGetAccountInfoRequest(std::string accessToken,
                                                   std::shared_ptr<VODAuthRequestConfiguration> configuration)
    : VODIdentityServiceRequest("getAccountInfo", std::move(configuration)),
      accessToken(std::move(accessToken)) {}

// The access token travels under the key "idToken", as it does in the other requests of this file
// that carry one.
Result<Value> VODGetAccountInfoRequest::unencodedHTTPRequestBody() const {
  return Result<Value>(Value(Dictionary{{"idToken", Value(accessToken)}}));
}

// Each field is looked up on its own, so a missing entry leaves just that field absent and does
// not reject the provider.
VODGetAccountInfoResponseProviderUserInfo::VODGetAccountInfoResponseProviderUserInfo(const Dictionary& d)
    : providerID(stringEntry(d, "providerId")), displayName(stringEntry(d, "displayName")),
      photoURL(URLEntry(d, "photoUrl")), federatedID(stringEntry(d, "federatedId")),
      email(stringEntry(d, "email")), phoneNumber(stringEntry(d, "phoneNumber")) {}

// The nested provider list goes through dictionaries(), which builds one provider struct for each
// usable element.
VODGetAccountInfoResponseUser::VODGetAccountInfoResponseUser(const Dictionary& d)
    : localID(stringEntry(d, "localId")), email(stringEntry(d, "email")),
      emailVerified(boolEntry(d, "emailVerified")), displayName(stringEntry(d, "displayName")),
      photoURL(URLEntry(d, "photoUrl")),
      providerUserInfo(dictionaries<VODGetAccountInfoResponseProviderUserInfo>(d, "providerUserInfo")),
      passwordHash(stringEntry(d, "passwordHash")), phoneNumber(stringEntry(d, "phoneNumber")) {}

OptionalError VODGetAccountInfoResponse::setWithDictionary(const Dictionary& d) {
  std::optional<Array> list = arrayEntry(d, "users");
  // The order of the tests matters: front() is reached only once the list is known to exist and
  // hold exactly one element. Zero users, two users, or one user that is not a dictionary all give
  // the error.
  if (!list || list->size() != 1 || !list->front().isDictionary()) {
    return VODAuthErrorUtils::unexpectedResponseWithDeserializedResponse(Value(d));
  }
  // Cleared first so that a response object filled twice still holds one user. A refused reply
  // returns earlier and leaves users untouched.
  users.clear();
  users.emplace_back(list->front().asDictionary());
  return std::nullopt;
}

VODSetAccountInfoRequest::VODSetAccountInfoRequest(std::shared_ptr<VODAuthRequestConfiguration> configuration)
    : VODIdentityServiceRequest("setAccountInfo", std::move(configuration)) {}

// Gathers whichever changes the caller filled in; one request type serves profile edits, password
// changes, code confirmation and provider removal.
Result<Value> VODSetAccountInfoRequest::unencodedHTTPRequestBody() const {
  Dictionary body;
  putString(body, "idToken", accessToken);
  putString(body, "displayName", displayName);
  putString(body, "localId", localID);
  putString(body, "email", email);
  putString(body, "password", password);
  // The URL is sent as text, and the key is left out when no URL is set.
  if (photoURL) body.set("photoUrl", Value(photoURL->toString()));
  // Tests whether the list is present, not whether it has items: an empty list is sent as an empty
  // array, an unset one adds no key. The two delete lists below behave the same way.
  if (providers) body.set("provider", stringArray(*providers));
  putString(body, "oobCode", OOBCode);
  putFlag(body, "emailVerified", emailVerified);
  putFlag(body, "upgradeToFederatedLogin", upgradeToFederatedLogin);
  putString(body, "captchaChallenge", captchaChallenge);
  putString(body, "captchaResponse", captchaResponse);
  if (deleteAttributes) body.set("deleteAttribute", stringArray(*deleteAttributes));
  if (deleteProviders) body.set("deleteProvider", stringArray(*deleteProviders));
  putFlag(body, "returnSecureToken", returnSecureToken);
  return Result<Value>(Value(std::move(body)));
}

VODSetAccountInfoResponseProviderUserInfo::VODSetAccountInfoResponseProviderUserInfo(const Dictionary& d)
    : providerID(stringEntry(d, "providerId")), displayName(stringEntry(d, "displayName")),
      photoURL(URLEntry(d, "photoUrl")) {}

// Accepts any dictionary; callers have to check the optional fields they need, such as the tokens.
// Every field is reassigned, so nothing remains from an earlier reply.
OptionalError VODSetAccountInfoResponse::setWithDictionary(const Dictionary& d) {
  email = stringEntry(d, "email");
  displayName = stringEntry(d, "displayName");
  IDToken = stringEntry(d, "idToken");
  approximateExpirationDate = expirationDateEntry(d, "expiresIn");
  refreshToken = stringEntry(d, "refreshToken");
  providerUserInfo = dictionaries<VODSetAccountInfoResponseProviderUserInfo>(d, "providerUserInfo");
  return std::nullopt;
}

VODDeleteAccountRequest::VODDeleteAccountRequest(std::optional<std::string> localID,
                                                 std::optional<std::string> accessToken,
                                                 std::shared_ptr<VODAuthRequestConfiguration> configuration)
    : VODIdentityServiceRequest("deleteAccount", std::move(configuration)), localID_(std::move(localID)),
      accessToken_(std::move(accessToken)) {}

// Both identifiers are optional in the constructor and neither is checked here, so supplying the
// right ones is up to the caller.
Result<Value> VODDeleteAccountRequest::unencodedHTTPRequestBody() const {
  Dictionary body;
  putString(body, "idToken", accessToken_);
  putString(body, "localId", localID_);
  return Result<Value>(Value(std::move(body)));
}

std::shared_ptr<VODGetOOBConfirmationCodeRequest>
VODGetOOBConfirmationCodeRequest::passwordResetRequestWithEmail(
    std::string email, const VODActionCodeSettings* actionCodeSettings,
    std::shared_ptr<VODAuthRequestConfiguration> configuration) {
  // No access token is passed, since a password reset identifies the account by its e-mail
  // address.
  return std::make_shared<VODGetOOBConfirmationCodeRequest>(VODOOBRequestKind::PasswordReset,
                                                            std::move(email), std::nullopt,
                                                            actionCodeSettings, std::move(configuration));
}

std::shared_ptr<VODGetOOBConfirmationCodeRequest>
VODGetOOBConfirmationCodeRequest::verifyEmailRequestWithAccessToken(
    std::string accessToken, const VODActionCodeSettings* actionCodeSettings,
    std::shared_ptr<VODAuthRequestConfiguration> configuration) {
  // The mirror case: the account is identified by its token, so the e-mail stays absent.
  return std::make_shared<VODGetOOBConfirmationCodeRequest>(VODOOBRequestKind::VerifyEmail, std::nullopt,
                                                            std::move(accessToken), actionCodeSettings,
                                                            std::move(configuration));
}

VODGetOOBConfirmationCodeRequest::VODGetOOBConfirmationCodeRequest(
    VODOOBRequestKind requestType, std::optional<std::string> email, std::optional<std::string> accessToken,
    const VODActionCodeSettings* settings, std::shared_ptr<VODAuthRequestConfiguration> configuration)
    : VODIdentityServiceRequest("getOobConfirmationCode", std::move(configuration)),
      requestType_(requestType), email_(std::move(email)), accessToken_(std::move(accessToken)) {
  // Without settings the link and app fields keep their defaults: absent strings and false flags.
  if (!settings) return;
  // The URL is optional in the settings too and is stored as text, ready for the body.
  if (settings->URL()) continueURL_ = settings->URL()->toString();
  iOSBundleID_ = settings->iOSBundleID();
  androidPackageName_ = settings->androidPackageName();
  androidMinimumVersion_ = settings->androidMinimumVersion();
  androidInstallApp_ = settings->androidInstallIfNotAvailable();
  handleCodeInApp = settings->handleCodeInApp();
}

const char*
VODGetOOBConfirmationCodeRequest::requestTypeStringValueForRequestType(VODOOBRequestKind requestType) {
  // Every kind other than VerifyEmail maps to "PASSWORD_RESET", so a new enum value needs its own
  // case here and in the body builder.
  return requestType == VODOOBRequestKind::VerifyEmail ? "VERIFY_EMAIL" : "PASSWORD_RESET";
}

Result<Value> VODGetOOBConfirmationCodeRequest::unencodedHTTPRequestBody() const {
  Dictionary body{{"requestType", Value(requestTypeStringValueForRequestType(requestType_))}};
  // Only the identifier that belongs to the kind is put in the body. A request built through the
  // public constructor with both an e-mail and a token therefore sends just one of them.
  if (requestType_ == VODOOBRequestKind::PasswordReset) putString(body, "email", email_);
  if (requestType_ == VODOOBRequestKind::VerifyEmail) putString(body, "idToken", accessToken_);
  // These settings apply to both kinds of request.
  putString(body, "continueUrl", continueURL_);
  putString(body, "iOSBundleId", iOSBundleID_);
  putString(body, "androidPackageName", androidPackageName_);
  putString(body, "androidMinimumVersion", androidMinimumVersion_);
  putFlag(body, "androidInstallApp", androidInstallApp_);
  putFlag(body, "canHandleCodeInApp", handleCodeInApp);
  return Result<Value>(Value(std::move(body)));
}

OptionalError VODGetOOBConfirmationCodeResponse::setWithDictionary(const Dictionary& d) {
  OOBCode = stringEntry(d, "oobCode");
  return std::nullopt;
}

VODResetPasswordRequest::VODResetPasswordRequest(std::optional<std::string> oobCode,
                                                 std::optional<std::string> newPassword,
                                                 std::shared_ptr<VODAuthRequestConfiguration> configuration)
    : VODIdentityServiceRequest("resetPassword", std::move(configuration)), oobCode_(std::move(oobCode)),
      updatedPassword_(std::move(newPassword)) {}

// Both values are optional, which lets the same request inspect a code without a new password or
// apply one with it.
Result<Value> VODResetPasswordRequest::unencodedHTTPRequestBody() const {
  Dictionary body;
  putString(body, "oobCode", oobCode_);
  putString(body, "newPassword", updatedPassword_);
  return Result<Value>(Value(std::move(body)));
}

OptionalError VODResetPasswordResponse::setWithDictionary(const Dictionary& d) {
  email = stringEntry(d, "email");
  // The reply's "newEmail" is stored as verifiedEmail, separate from the "email" entry above.
  verifiedEmail = stringEntry(d, "newEmail");
  requestType = stringEntry(d, "requestType");
  return std::nullopt;
}

VODGetProjectConfigRequest::VODGetProjectConfigRequest(
    std::shared_ptr<VODAuthRequestConfiguration> configuration)
    : VODIdentityServiceRequest("getProjectConfig", std::move(configuration)) {}

OptionalError VODGetProjectConfigResponse::setWithDictionary(const Dictionary& d) {
  projectID = stringEntry(d, "projectId");
  // Uses a different reader from the other lists in this file, one that also takes the array in
  // the form of a JSON string.
  authorizedDomains = arrayOrJSONStringEntry(d, "authorizedDomains");
  return std::nullopt;
}

} // namespace vod
