// The sign-in and sign-up pairs: password sign-in ("verifyPassword"), sign-up and anonymous sign-up
// ("signupNewUser"), sign-in with an identity provider's assertion ("verifyAssertion"), with a
// custom token ("verifyCustomToken"), and the provider lookup for an e-mail ("createAuthUri").
//
// Bodies: optional fields are written only when set, flags only as true (autoCreate, always
// written, is the one exception). Replies: a missing entry, or one of another JSON type than the
// field's, leaves the field empty; every reply is accepted. Dates are seconds since 1970 from the
// installed Clock.
//
// Response fields are written only by setWithDictionary(); callbacks hand responses on as const.
//
// Thread safety: see VODAuthRPC.h (filled by one thread, then only read).
#pragma once

#include "auth/rpc/VODAuthRPC.h"
#include "platform/network/Url.h"

namespace vod {

class VODVerifyPasswordRequest : public VODIdentityServiceRequest {
 public:
  VODVerifyPasswordRequest(std::string email, std::string password,
                           std::shared_ptr<VODAuthRequestConfiguration> configuration);
  Result<Value> unencodedHTTPRequestBody() const override;

  std::optional<std::string> email, password, pendingIDToken, captchaChallenge, captchaResponse;
  bool returnSecureToken = true;
};

class VODVerifyPasswordResponse : public VODAuthRPCResponse {
 public:
  OptionalError setWithDictionary(const Dictionary& dictionary) override;
  std::optional<std::string> localID, email, displayName, IDToken;
  std::optional<double> approximateExpirationDate;
  std::optional<std::string> refreshToken;
  std::optional<Url> photoURL;
};

class VODSignUpNewUserRequest : public VODIdentityServiceRequest {
 public:
  VODSignUpNewUserRequest(std::optional<std::string> email, std::optional<std::string> password,
                          std::optional<std::string> displayName,
                          std::shared_ptr<VODAuthRequestConfiguration> configuration);
  // Anonymous sign-up: no e-mail, password or display name.
  explicit VODSignUpNewUserRequest(std::shared_ptr<VODAuthRequestConfiguration> configuration);
  Result<Value> unencodedHTTPRequestBody() const override;

  std::optional<std::string> email, password, displayName;
  bool returnSecureToken = true;
};

// The token triple several replies carry ("idToken", "expiresIn", "refreshToken").
class VODTokenTripleResponse : public VODAuthRPCResponse {
 public:
  OptionalError setWithDictionary(const Dictionary& dictionary) override;
  std::optional<std::string> IDToken;
  std::optional<double> approximateExpirationDate;
  std::optional<std::string> refreshToken;
};

class VODSignUpNewUserResponse : public VODTokenTripleResponse {};

class VODVerifyAssertionRequest : public VODIdentityServiceRequest {
 public:
  VODVerifyAssertionRequest(std::string providerID,
                            std::shared_ptr<VODAuthRequestConfiguration> configuration);
  // Raises kInvalidArgumentException "Either IDToken or accessToken must be supplied." when neither
  // provider token is set.
  Result<Value> unencodedHTTPRequestBody() const override;

  const std::string& providerID() const { return providerID_; }
  std::optional<std::string> pendingIDToken;
  std::optional<std::string> accessToken; // the signed-in user's ID token when linking
  bool returnSecureToken = true;
  std::optional<std::string> providerAccessToken, providerIDToken, providerOAuthTokenSecret, inputEmail;
  bool autoCreate = true;

  // The fixed "requestUri": plain HTTP to this machine.
  static constexpr const char* kRequestURI = "http://localhost";

 private:
  std::string providerID_;
};

class VODVerifyAssertionResponse : public VODAuthRPCResponse {
 public:
  OptionalError setWithDictionary(const Dictionary& dictionary) override;

  std::optional<std::string> federatedID, providerID, localID, email, inputEmail, originalEmail,
      oauthRequestToken, oauthScope, firstName, lastName, fullName, nickName, displayName, IDToken;
  std::optional<double> approximateExpirationDate;
  std::optional<std::string> refreshToken, action, language, timeZone;
  std::optional<Url> photoURL;
  std::optional<std::string> dateOfBirth, context;
  std::optional<Array> verifiedProvider;
  bool needConfirmation = false, emailRecycled = false, emailVerified = false, isNewUser = false;
  std::optional<Dictionary> profile;
  std::optional<std::string> username;
};

class VODVerifyCustomTokenRequest : public VODIdentityServiceRequest {
 public:
  VODVerifyCustomTokenRequest(std::string token, std::shared_ptr<VODAuthRequestConfiguration> configuration);
  Result<Value> unencodedHTTPRequestBody() const override;
  const std::string& token() const { return token_; }
  bool returnSecureToken = true;

 private:
  std::string token_;
};

class VODVerifyCustomTokenResponse : public VODTokenTripleResponse {};

class VODCreateAuthURIRequest : public VODIdentityServiceRequest {
 public:
  VODCreateAuthURIRequest(std::string identifier, std::string continueURI,
                          std::shared_ptr<VODAuthRequestConfiguration> configuration);
  Result<Value> unencodedHTTPRequestBody() const override;

  std::string identifier, continueURI;
  std::optional<std::string> openIDRealm, providerID, clientID, context, appID;
};

class VODCreateAuthURIResponse : public VODAuthRPCResponse {
 public:
  OptionalError setWithDictionary(const Dictionary& dictionary) override;
  std::optional<std::string> authURI;
  bool registered = false;
  std::optional<std::string> providerID;
  bool forExistingProvider = false;
  std::optional<Array> allProviders;
};

} // namespace vod
