// The token and phone-number pairs: the secure-token exchange ("/v1/token" at the secure-token
// host, the one request that is not an account-service request), the app check ("verifyClient"),
// the SMS request ("sendVerificationCode") and the phone sign-in ("verifyPhoneNumber").
//
// Conventions as in VODSignInRPCs.h. The token reply is refused without a non-empty
// "access_token" or with an "expires_in" that is not a string.
#pragma once

#include "auth/rpc/VODAuthCredential.h"
#include "auth/rpc/VODAuthRPC.h"

namespace vod {

// Selects the grant name sent in the body. The constructor does not check that the matching
// credential was given; the two factories of VODSecureTokenRequest take care of that.
enum class VODTokenGrantKind : unsigned {
  AuthorizationCode = 0,
  RefreshToken = 1,
};

// Derives straight from VODAuthRPCRequest because it goes to its own host and path, and therefore
// supplies its own URL and configuration. The fields have no setters, so a request keeps the
// values it was constructed with.
class VODSecureTokenRequest : public VODAuthRPCRequest {
 public:
  static std::shared_ptr<VODSecureTokenRequest>
  authCodeRequestWithCode(std::string code, std::shared_ptr<VODAuthRequestConfiguration> configuration);
  static std::shared_ptr<VODSecureTokenRequest>
  refreshRequestWithRefreshToken(std::string refreshToken,
                                 std::shared_ptr<VODAuthRequestConfiguration> configuration);
  // Takes every field as given, including combinations the factories never make, such as a scope
  // or both credentials at once.
  VODSecureTokenRequest(VODTokenGrantKind grantType, std::optional<std::string> scope,
                        std::optional<std::string> refreshToken, std::optional<std::string> code,
                        std::shared_ptr<VODAuthRequestConfiguration> configuration);
  static const char* grantTypeStringWithGrantType(VODTokenGrantKind grantType);

  // "https://<secure-token host>/v1/token?key=<API key, percent-encoded>".
  std::string requestURL() const override;
  Result<Value> unencodedHTTPRequestBody() const override;
  // Returns the shared configuration itself, which is null if the request was constructed with a
  // null one.
  std::shared_ptr<VODAuthRequestConfiguration> requestConfiguration() const override {
    return configuration_;
  }

  VODTokenGrantKind grantType() const { return grantType_; }
  const std::optional<std::string>& scope() const { return scope_; }
  const std::optional<std::string>& refreshToken() const { return refreshToken_; }
  const std::optional<std::string>& code() const { return code_; }
  const std::string& APIKey() const { return APIKey_; }

  // Host shared by the whole process. Changing it redirects the URLs of existing requests as well
  // as new ones.
  static std::string host();
  static void setHost(std::string host);

 private:
  VODTokenGrantKind grantType_;
  std::optional<std::string> scope_, refreshToken_, code_;
  // Must stay declared before configuration_: the constructor reads the key from its configuration
  // argument and afterwards moves that argument into the member below.
  std::string APIKey_;
  std::shared_ptr<VODAuthRequestConfiguration> configuration_;
};

// Result of a token exchange. After setWithDictionary succeeds, accessToken is non-empty and
// approximateExpirationDate is set, while refreshToken and IDToken may still be absent.
class VODSecureTokenResponse : public VODAuthRPCResponse {
 public:
  OptionalError setWithDictionary(const Dictionary& dictionary) override;
  // Derived from the reply's "expires_in" entry; a reply from which no date can be derived is
  // refused.
  std::optional<double> approximateExpirationDate;
  std::optional<std::string> refreshToken;
  std::optional<std::string> accessToken; // the new ID token
  std::optional<std::string> IDToken;
};

// Asks the service to check the app by its token. The sandbox flag is sent along with the token.
class VODVerifyClientRequest : public VODIdentityServiceRequest {
 public:
  VODVerifyClientRequest(std::optional<std::string> appToken, bool isSandbox,
                         std::shared_ptr<VODAuthRequestConfiguration> configuration);
  Result<Value> unencodedHTTPRequestBody() const override;
  const std::optional<std::string>& appToken() const { return appToken_; }
  bool isSandbox() const { return isSandbox_; }

 private:
  std::optional<std::string> appToken_;
  bool isSandbox_;
};

// Holds the receipt and a time derived from "suggestedTimeout". Either may be absent after a
// successful parse, since nothing is refused.
class VODVerifyClientResponse : public VODAuthRPCResponse {
 public:
  OptionalError setWithDictionary(const Dictionary& dictionary) override;
  std::optional<std::string> receipt;
  std::optional<double> suggestedTimeOutDate;
};

// Asks for an SMS code for a phone number. The app credential and the captcha token are
// independent optional inputs, and the class does not insist on having either.
class VODSendVerificationCodeRequest : public VODIdentityServiceRequest {
 public:
  VODSendVerificationCodeRequest(std::optional<std::string> phoneNumber,
                                 std::shared_ptr<const VODAuthAppCredential> appCredential,
                                 std::optional<std::string> captchaToken,
                                 std::shared_ptr<VODAuthRequestConfiguration> configuration);
  Result<Value> unencodedHTTPRequestBody() const override;
  const std::optional<std::string>& phoneNumber() const { return phoneNumber_; }
  const std::shared_ptr<const VODAuthAppCredential>& appCredential() const { return appCredential_; }
  const std::optional<std::string>& captchaToken() const { return captchaToken_; }

 private:
  std::optional<std::string> phoneNumber_;
  // Shared and const, so the request can read the credential but not change it. Null means the
  // body has no receipt and no secret.
  std::shared_ptr<const VODAuthAppCredential> appCredential_;
  std::optional<std::string> captchaToken_;
};

// Carries the ID that has to be handed to VODVerifyPhoneNumberRequest::initWithVerificationID
// together with the code the user received.
class VODSendVerificationCodeResponse : public VODAuthRPCResponse {
 public:
  OptionalError setWithDictionary(const Dictionary& dictionary) override;
  std::optional<std::string> verificationID;
};

// Signs in with one of two pairs: verification ID and code, or temporary proof and phone number.
// Use a factory, because the public constructor leaves all four values absent and they have no
// setters.
class VODVerifyPhoneNumberRequest : public VODIdentityServiceRequest {
 public:
  // Sign-in or linking with the SMS code.
  static std::shared_ptr<VODVerifyPhoneNumberRequest>
  initWithVerificationID(std::string verificationID, std::string verificationCode,
                         std::shared_ptr<VODAuthRequestConfiguration> configuration);
  // Sign-in with a temporary proof the service returned earlier.
  static std::shared_ptr<VODVerifyPhoneNumberRequest>
  initWithTemporaryProof(std::string temporaryProof, std::string phoneNumber,
                         std::shared_ptr<VODAuthRequestConfiguration> configuration);
  explicit VODVerifyPhoneNumberRequest(std::shared_ptr<VODAuthRequestConfiguration> configuration);
  Result<Value> unencodedHTTPRequestBody() const override;

  const std::optional<std::string>& verificationID() const { return verificationID_; }
  const std::optional<std::string>& verificationCode() const { return verificationCode_; }
  const std::optional<std::string>& temporaryProof() const { return temporaryProof_; }
  const std::optional<std::string>& phoneNumber() const { return phoneNumber_; }
  std::optional<std::string> accessToken; // the signed-in user's ID token when linking

 private:
  // The factories set exactly two of these: the first two or the last two.
  std::optional<std::string> verificationID_, verificationCode_, temporaryProof_, phoneNumber_;
};

// Outcome of a phone sign-in. The temporaryProof and phoneNumber fields are the two inputs that
// initWithTemporaryProof takes, so a reply holding both can feed a later request.
class VODVerifyPhoneNumberResponse : public VODAuthRPCResponse {
 public:
  OptionalError setWithDictionary(const Dictionary& dictionary) override;
  std::optional<std::string> IDToken, refreshToken, localID, phoneNumber, temporaryProof;
  // False until a reply has been read, when setWithDictionary overwrites it.
  bool isNewUser = false;
  std::optional<double> approximateExpirationDate;
};

} // namespace vod
