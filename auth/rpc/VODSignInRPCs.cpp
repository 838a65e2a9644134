/*
 * Writes the JSON bodies of the sign-in and sign-up requests and copies their replies into typed
 * fields. A request's constructor fixes the endpoint name and the required inputs; the caller then
 * sets the public optional fields, and unencodedHTTPRequestBody() reads them all when the body is
 * built, so later changes need a new body. On the way back, setWithDictionary() assigns every
 * field of its response through the shared readers, so filling an object again leaves nothing from
 * the earlier reply. Missing tokens are not reported as errors here, so callers must check the
 * optionals they depend on.
 */
#include "auth/rpc/VODSignInRPCs.h"

#include "auth/rpc/VODAuthExceptionUtils.h"
#include "auth/rpc/VODAuthRPCFields.h"

namespace vod {

using namespace rpc;

// The parameters share the members' names; inside each initializer's parentheses the name means
// the parameter, so the argument is what gets moved.
VODVerifyPasswordRequest::VODVerifyPasswordRequest(std::string email, std::string password,
                                                   std::shared_ptr<VODAuthRequestConfiguration> configuration)
    : VODIdentityServiceRequest("verifyPassword", std::move(configuration)), email(std::move(email)),
      password(std::move(password)) {}

// An optional counts as set even when it holds an empty string, so an empty password is still sent
// as "password": "". Only nullopt leaves the key out.
Result<Value> VODVerifyPasswordRequest::unencodedHTTPRequestBody() const {
  Dictionary body;
  putString(body, "email", email);
  putString(body, "password", password);
  putString(body, "pendingIdToken", pendingIDToken);
  putString(body, "captchaChallenge", captchaChallenge);
  putString(body, "captchaResponse", captchaResponse);
  putFlag(body, "returnSecureToken", returnSecureToken);
  return Result<Value>(Value(std::move(body)));
}

OptionalError VODVerifyPasswordResponse::setWithDictionary(const Dictionary& d) {
  localID = stringEntry(d, "localId");
  email = stringEntry(d, "email");
  displayName = stringEntry(d, "displayName");
  IDToken = stringEntry(d, "idToken");
  // The lifetime is added to the local clock at the moment the reply is read, so the date is
  // approximate: time spent in transit is not subtracted.
  approximateExpirationDate = expirationDateEntry(d, "expiresIn");
  refreshToken = stringEntry(d, "refreshToken");
  photoURL = URLEntry(d, "photoUrl");
  return std::nullopt;
}

VODSignUpNewUserRequest::VODSignUpNewUserRequest(std::optional<std::string> email,
                                                 std::optional<std::string> password,
                                                 std::optional<std::string> displayName,
                                                 std::shared_ptr<VODAuthRequestConfiguration> configuration)
    : VODIdentityServiceRequest("signupNewUser", std::move(configuration)), email(std::move(email)),
      password(std::move(password)), displayName(std::move(displayName)) {}

// Delegates with three nullopts, so unless the caller fills fields in afterwards the body is just
// {"returnSecureToken": true}.
VODSignUpNewUserRequest::VODSignUpNewUserRequest(std::shared_ptr<VODAuthRequestConfiguration> configuration)
    : VODSignUpNewUserRequest(std::nullopt, std::nullopt, std::nullopt, std::move(configuration)) {}

Result<Value> VODSignUpNewUserRequest::unencodedHTTPRequestBody() const {
  Dictionary body;
  putString(body, "email", email);
  putString(body, "password", password);
  putString(body, "displayName", displayName);
  putFlag(body, "returnSecureToken", returnSecureToken);
  return Result<Value>(Value(std::move(body)));
}

// Shared by the sign-up and custom-token responses, which inherit it unchanged; a change here
// affects both.
OptionalError VODTokenTripleResponse::setWithDictionary(const Dictionary& d) {
  IDToken = stringEntry(d, "idToken");
  approximateExpirationDate = expirationDateEntry(d, "expiresIn");
  refreshToken = stringEntry(d, "refreshToken");
  return std::nullopt;
}

VODVerifyAssertionRequest::VODVerifyAssertionRequest(
    std::string providerID, std::shared_ptr<VODAuthRequestConfiguration> configuration)
    : VODIdentityServiceRequest("verifyAssertion", std::move(configuration)),
      providerID_(std::move(providerID)) {}

// Builds two layers: the provider's credentials go into an argument string, which then travels as
// the single "postBody" value of the JSON body. A missing provider token is raised as an exception
// and not returned as a failed Result, so code that only checks the Result will not catch it.
Result<Value> VODVerifyAssertionRequest::unencodedHTTPRequestBody() const {
  Dictionary post{{"providerId", Value(providerID_)}};
  putString(post, "id_token", providerIDToken);
  putString(post, "access_token", providerAccessToken);
  // One of the two tokens is enough, and both are sent when both are set. The test runs before the
  // outer body is built, so no partial body is returned.
  if (!providerIDToken && !providerAccessToken) {
    VODAuthExceptionUtils::raiseInvalidParameterExceptionWithReason(
        "Either IDToken or accessToken must be supplied.");
  }
  // The token secret and e-mail are extras that do not satisfy the check above; a request with
  // only a secret still raises.
  putString(post, "oauth_token_secret", providerOAuthTokenSecret);
  putString(post, "identifier", inputEmail);

  Dictionary body{{"requestUri", Value(kRequestURI)}, {"postBody", Value(httpArgumentsString(post))}};
  putString(body, "pendingIdToken", pendingIDToken);
  // This "idToken" is the accessToken field, not the provider's token, which sits inside postBody
  // as "id_token". Swapping the two would present the wrong credential in each place.
  putString(body, "idToken", accessToken);
  putFlag(body, "returnSecureToken", returnSecureToken);
  // Written with set() and not putFlag(), which drops false: the server has to see an explicit
  // false to tell it from an absent key.
  body.set("autoCreate", Value(autoCreate));
  return Result<Value>(Value(std::move(body)));
}

// The four flags become false when absent, so a false cannot be told apart from a missing entry;
// the other fields keep that difference as nullopt.
OptionalError VODVerifyAssertionResponse::setWithDictionary(const Dictionary& d) {
  federatedID = stringEntry(d, "federatedId");
  providerID = stringEntry(d, "providerId");
  localID = stringEntry(d, "localId");
  emailRecycled = boolEntry(d, "emailRecycled");
  emailVerified = boolEntry(d, "emailVerified");
  email = stringEntry(d, "email");
  inputEmail = stringEntry(d, "inputEmail");
  originalEmail = stringEntry(d, "originalEmail");
  oauthRequestToken = stringEntry(d, "oauthRequestToken");
  oauthScope = stringEntry(d, "oauthScope");
  firstName = stringEntry(d, "firstName");
  lastName = stringEntry(d, "lastName");
  fullName = stringEntry(d, "fullName");
  nickName = stringEntry(d, "nickName");
  displayName = stringEntry(d, "displayName");
  IDToken = stringEntry(d, "idToken");
  approximateExpirationDate = expirationDateEntry(d, "expiresIn");
  refreshToken = stringEntry(d, "refreshToken");
  isNewUser = boolEntry(d, "isNewUser");
  // Accepts the profile either as a JSON object or as a string holding one; text that does not
  // decode to an object leaves the profile empty without failing the sign-in.
  profile = dictionaryOrJSONStringEntry(d, "rawUserInfo");
  username = stringEntry(d, "username");
  action = stringEntry(d, "action");
  language = stringEntry(d, "language");
  timeZone = stringEntry(d, "timeZone");
  photoURL = URLEntry(d, "photoUrl");
  dateOfBirth = stringEntry(d, "dateOfBirth");
  context = stringEntry(d, "context");
  needConfirmation = boolEntry(d, "needConfirmation");
  // Like the profile, this may arrive as an array or as a string containing a JSON array.
  verifiedProvider = arrayOrJSONStringEntry(d, "verifiedProvider");
  return std::nullopt;
}

VODVerifyCustomTokenRequest::VODVerifyCustomTokenRequest(
    std::string token, std::shared_ptr<VODAuthRequestConfiguration> configuration)
    : VODIdentityServiceRequest("verifyCustomToken", std::move(configuration)), token_(std::move(token)) {}

// The token is written unconditionally, even when empty, since it is a plain string and not an
// optional.
Result<Value> VODVerifyCustomTokenRequest::unencodedHTTPRequestBody() const {
  Dictionary body{{"token", Value(token_)}};
  putFlag(body, "returnSecureToken", returnSecureToken);
  return Result<Value>(Value(std::move(body)));
}

VODCreateAuthURIRequest::VODCreateAuthURIRequest(std::string identifier, std::string continueURI,
                                                 std::shared_ptr<VODAuthRequestConfiguration> configuration)
    : VODIdentityServiceRequest("createAuthUri", std::move(configuration)), identifier(std::move(identifier)),
      continueURI(std::move(continueURI)) {}

// identifier and continueURI are plain strings and are sent in every body; the five optionals
// appear only when set.
Result<Value> VODCreateAuthURIRequest::unencodedHTTPRequestBody() const {
  Dictionary body{{"identifier", Value(identifier)}, {"continueUri", Value(continueURI)}};
  putString(body, "providerId", providerID);
  putString(body, "openidRealm", openIDRealm);
  putString(body, "clientId", clientID);
  putString(body, "context", context);
  putString(body, "appId", appID);
  return Result<Value>(Value(std::move(body)));
}

OptionalError VODCreateAuthURIResponse::setWithDictionary(const Dictionary& d) {
  providerID = stringEntry(d, "providerId");
  authURI = stringEntry(d, "authUri");
  registered = boolEntry(d, "registered");
  forExistingProvider = boolEntry(d, "forExistingProvider");
  // Must be a real JSON array; unlike verifiedProvider above, a list packed into a string is left
  // as nullopt. An empty array stays an empty array, so "no providers" and "not stated" remain
  // distinct.
  allProviders = arrayEntry(d, "allProviders");
  return std::nullopt;
}

} // namespace vod
