// The account-management pairs: read the account ("getAccountInfo"), change it ("setAccountInfo"),
// delete it ("deleteAccount"), ask for an e-mail with an action code ("getOobConfirmationCode"),
// apply or inspect a password-reset code ("resetPassword") and read the project's configuration
// ("getProjectConfig", the one request without a body).
//
// Conventions as in VODSignInRPCs.h. getAccountInfo is the one reply that can be refused: its
// "users" must be an array of exactly one dictionary.
#pragma once

#include "auth/rpc/VODActionCodeSettings.h"
#include "auth/rpc/VODAuthRPC.h"
#include "platform/network/Url.h"

#include <vector>

namespace vod {

// Fetches the account that an access token belongs to. The reply is read by
// VODGetAccountInfoResponse.
class VODGetAccountInfoRequest : public VODIdentityServiceRequest {
 public:
  VODGetAccountInfoRequest(std::string accessToken,
                           std::shared_ptr<VODAuthRequestConfiguration> configuration);
  Result<Value> unencodedHTTPRequestBody() const override;
  // Public and not const, so it can be replaced until the body is built. Unlike the tokens of the
  // other requests it is not optional.
  std::string accessToken;
};

// One linked provider inside an account record. VODUserInfoImpl is built from it, which is how
// these fields reach the user's provider list.
struct VODGetAccountInfoResponseProviderUserInfo {
  explicit VODGetAccountInfoResponseProviderUserInfo(const Dictionary& dictionary);
  std::optional<std::string> providerID, displayName;
  std::optional<Url> photoURL;
  // federatedID is the user's id at that provider, not the localID of the account that contains
  // this entry.
  std::optional<std::string> federatedID, email, phoneNumber;
};

// The account record itself. It is built straight from the reply's dictionary and never fails, so
// absent fields show up as nullopt.
struct VODGetAccountInfoResponseUser {
  explicit VODGetAccountInfoResponseUser(const Dictionary& dictionary);
  std::optional<std::string> localID, email;
  // A plain bool, so a reply without this key cannot be told from one that carries the same value
  // explicitly.
  bool emailVerified = false;
  std::optional<std::string> displayName;
  std::optional<Url> photoURL;
  // nullopt when the reply has no "providerUserInfo" array; elements that are not dictionaries
  // are skipped.
  std::optional<std::vector<VODGetAccountInfoResponseProviderUserInfo>> providerUserInfo;
  std::optional<std::string> passwordHash, phoneNumber;
};

class VODGetAccountInfoResponse : public VODAuthRPCResponse {
 public:
  // Refuses (unexpectedResponseWithDeserializedResponse, the whole reply) unless "users" is an
  // array of exactly one dictionary.
  OptionalError setWithDictionary(const Dictionary& dictionary) override;
  // Holds exactly one element after setWithDictionary succeeds; before that, front() must not be
  // used. A refused reply leaves the previous contents in place.
  std::vector<VODGetAccountInfoResponseUser> users;
};

// A set of optional edits to one account. The caller fills in the public fields between
// construction and the building of the body; VODUserProfileChangeRequest does so in its change
// callback.
class VODSetAccountInfoRequest : public VODIdentityServiceRequest {
 public:
  explicit VODSetAccountInfoRequest(std::shared_ptr<VODAuthRequestConfiguration> configuration);
  Result<Value> unencodedHTTPRequestBody() const override;

  // accessToken and localID name the account, while displayName and email are new values for it.
  std::optional<std::string> accessToken, displayName, localID, email;
  std::optional<Url> photoURL;
  std::optional<std::string> password;
  std::optional<std::vector<std::string>> providers;
  std::optional<std::string> OOBCode;
  // The flags have no unset state: false means both "not chosen" and "no".
  bool emailVerified = false;
  bool upgradeToFederatedLogin = false;
  std::optional<std::string> captchaChallenge, captchaResponse;
  std::optional<std::vector<std::string>> deleteAttributes; // only "PASSWORD" is used
  // Providers to unlink, sent as "deleteProvider"; the providers list above is sent under
  // "provider".
  std::optional<std::vector<std::string>> deleteProviders;
  // The one flag here that starts true, so a caller that does not want it has to clear it.
  bool returnSecureToken = true;
};

// Smaller than the provider entry of getAccountInfo: it has no federated id, e-mail or phone
// number, so it cannot stand in for that one when a full profile is needed.
struct VODSetAccountInfoResponseProviderUserInfo {
  explicit VODSetAccountInfoResponseProviderUserInfo(const Dictionary& dictionary);
  std::optional<std::string> providerID, displayName;
  std::optional<Url> photoURL;
};

// The account's values after a change, with tokens if the reply has them. A reply without any
// known key is still accepted, with all fields absent.
class VODSetAccountInfoResponse : public VODAuthRPCResponse {
 public:
  OptionalError setWithDictionary(const Dictionary& dictionary) override;
  std::optional<std::string> email, displayName;
  // nullopt when the reply has no provider array, and an empty vector when the array has no usable
  // elements.
  std::optional<std::vector<VODSetAccountInfoResponseProviderUserInfo>> providerUserInfo;
  std::optional<std::string> IDToken;
  // Derived from the reply's "expiresIn" entry, and absent if that gives no date.
  std::optional<double> approximateExpirationDate;
  std::optional<std::string> refreshToken;
};

// Unlike VODSetAccountInfoRequest, its identifiers are fixed at construction and have no
// accessors.
class VODDeleteAccountRequest : public VODIdentityServiceRequest {
 public:
  VODDeleteAccountRequest(std::optional<std::string> localID, std::optional<std::string> accessToken,
                          std::shared_ptr<VODAuthRequestConfiguration> configuration);
  Result<Value> unencodedHTTPRequestBody() const override;

 private:
  std::optional<std::string> localID_, accessToken_;
};

class VODDeleteAccountResponse : public VODAuthRPCResponse {
 public:
  // Ignores the content: any dictionary that gets this far counts as success.
  OptionalError setWithDictionary(const Dictionary&) override { return std::nullopt; }
};

// Selects both the "requestType" text and which identifier is sent. The numbers themselves do not
// go into the body.
enum class VODOOBRequestKind : int {
  PasswordReset = 0,
  VerifyEmail = 1,
};

// Asks for an action code by e-mail. The two factories pair each kind with the identifier it
// needs; the public constructor does not check that pairing.
class VODGetOOBConfirmationCodeRequest : public VODIdentityServiceRequest {
 public:
  static std::shared_ptr<VODGetOOBConfirmationCodeRequest>
  passwordResetRequestWithEmail(std::string email, const VODActionCodeSettings* actionCodeSettings,
                                std::shared_ptr<VODAuthRequestConfiguration> configuration);
  static std::shared_ptr<VODGetOOBConfirmationCodeRequest>
  verifyEmailRequestWithAccessToken(std::string accessToken, const VODActionCodeSettings* actionCodeSettings,
                                    std::shared_ptr<VODAuthRequestConfiguration> configuration);
  // Copies what it needs from `actionCodeSettings` (may be null).
  VODGetOOBConfirmationCodeRequest(VODOOBRequestKind requestType, std::optional<std::string> email,
                                   std::optional<std::string> accessToken,
                                   const VODActionCodeSettings* actionCodeSettings,
                                   std::shared_ptr<VODAuthRequestConfiguration> configuration);
  // Static, so the wire text can be obtained without a request. The returned pointer refers to a
  // string literal and must not be freed.
  static const char* requestTypeStringValueForRequestType(VODOOBRequestKind requestType);
  Result<Value> unencodedHTTPRequestBody() const override;

  VODOOBRequestKind requestType() const { return requestType_; }
  const std::optional<std::string>& email() const { return email_; }
  const std::optional<std::string>& accessToken() const { return accessToken_; }
  const std::optional<std::string>& continueURL() const { return continueURL_; }
  const std::optional<std::string>& iOSBundleID() const { return iOSBundleID_; }
  const std::optional<std::string>& androidPackageName() const { return androidPackageName_; }
  const std::optional<std::string>& androidMinimumVersion() const { return androidMinimumVersion_; }
  bool androidInstallApp() const { return androidInstallApp_; }
  // Public and writable, unlike the other settings: the constructor copies it from the settings if
  // there are any, and a later change still reaches the body.
  bool handleCodeInApp = false;

 private:
  VODOOBRequestKind requestType_;
  // Copies taken at construction, so later changes to the settings object do not affect this
  // request.
  std::optional<std::string> email_, accessToken_, continueURL_, iOSBundleID_, androidPackageName_,
      androidMinimumVersion_;
  bool androidInstallApp_ = false;
};

class VODGetOOBConfirmationCodeResponse : public VODAuthRPCResponse {
 public:
  OptionalError setWithDictionary(const Dictionary& dictionary) override;
  // Absent when the reply does not include the code; that is not treated as an error.
  std::optional<std::string> OOBCode;
};

// Carries an action code and, when the password is to be changed, the new password.
class VODResetPasswordRequest : public VODIdentityServiceRequest {
 public:
  VODResetPasswordRequest(std::optional<std::string> oobCode, std::optional<std::string> newPassword,
                          std::shared_ptr<VODAuthRequestConfiguration> configuration);
  Result<Value> unencodedHTTPRequestBody() const override;
  const std::optional<std::string>& oobCode() const { return oobCode_; }
  const std::optional<std::string>& updatedPassword() const { return updatedPassword_; }

 private:
  std::optional<std::string> oobCode_, updatedPassword_;
};

class VODResetPasswordResponse : public VODAuthRPCResponse {
 public:
  OptionalError setWithDictionary(const Dictionary& dictionary) override;
  // requestType is kept as the reply's raw text and not mapped to VODOOBRequestKind, so callers
  // compare strings.
  std::optional<std::string> email, verifiedEmail, requestType;
};

class VODGetProjectConfigRequest : public VODIdentityServiceRequest {
 public:
  explicit VODGetProjectConfigRequest(std::shared_ptr<VODAuthRequestConfiguration> configuration);
  // Marks the request as having no body; the configuration passed to the constructor is its only
  // input.
  bool containsPostBody() const override { return false; }
  // Never asked for by the pipeline; an empty dictionary.
  Result<Value> unencodedHTTPRequestBody() const override { return Result<Value>(Value(Dictionary())); }
};

class VODGetProjectConfigResponse : public VODAuthRPCResponse {
 public:
  OptionalError setWithDictionary(const Dictionary& dictionary) override;
  std::optional<std::string> projectID;
  // The elements are untyped Values and are not checked on reading, so each one's type has to be
  // tested before use.
  std::optional<Array> authorizedDomains;
};

} // namespace vod
