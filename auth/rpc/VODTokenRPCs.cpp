/*
 * Builds the bodies of four calls (token exchange, app check, SMS request, phone sign-in) and
 * reads their replies into optional fields. A request is filled by its constructor or a static
 * factory, then unencodedHTTPRequestBody turns the fields into a Dictionary under the service's
 * key names. On the way back, setWithDictionary copies the reply into the response and returns an
 * error or nothing. The calls chain through their values: the "sessionInfo" of an SMS reply goes
 * back as the verification ID of the phone sign-in. The token request's host is one process-wide
 * setting, shared by its instances.
 */
#include "auth/rpc/VODTokenRPCs.h"

#include "auth/rpc/VODAuthErrorUtils.h"
#include "auth/rpc/VODAuthRPCFields.h"

namespace vod {

using namespace rpc;

namespace {
// The setting is created on the first call and never deleted, so it stays usable while other
// static objects are being destroyed at exit. Both host() and setHost() go through this reference
// and so see the same object.
VODAuthHostSetting& secureTokenHost() {
  static auto* setting = new VODAuthHostSetting(kVODAuthSecureTokenHostConfigKey);
  return *setting;
}
} // namespace

// Only the code is filled in. The scope and the refresh token stay absent, so the grant kind and
// the one credential present agree.
std::shared_ptr<VODSecureTokenRequest>
VODSecureTokenRequest::authCodeRequestWithCode(std::string code,
                                               std::shared_ptr<VODAuthRequestConfiguration> configuration) {
  return std::make_shared<VODSecureTokenRequest>(VODTokenGrantKind::AuthorizationCode, std::nullopt,
                                                 std::nullopt, std::move(code), std::move(configuration));
}

// The mirror of the code request: the token lands in the third constructor argument and the code
// stays absent. Both are optional strings, so swapping the two arguments would still compile.
std::shared_ptr<VODSecureTokenRequest> VODSecureTokenRequest::refreshRequestWithRefreshToken(
    std::string refreshToken, std::shared_ptr<VODAuthRequestConfiguration> configuration) {
  return std::make_shared<VODSecureTokenRequest>(VODTokenGrantKind::RefreshToken, std::nullopt,
                                                 std::move(refreshToken), std::nullopt,
                                                 std::move(configuration));
}

// The API key is copied out of the configuration here, and a null configuration gives an empty
// key. Reading `configuration` before it is moved from depends on APIKey_ being declared ahead of
// configuration_ in the class, since members are initialized in declaration order.
VODSecureTokenRequest::VODSecureTokenRequest(VODTokenGrantKind grantType, std::optional<std::string> scope,
                                             std::optional<std::string> refreshToken,
                                             std::optional<std::string> code,
                                             std::shared_ptr<VODAuthRequestConfiguration> configuration)
    : grantType_(grantType), scope_(std::move(scope)), refreshToken_(std::move(refreshToken)),
      code_(std::move(code)), APIKey_(configuration ? configuration->APIKey() : std::string()),
      configuration_(std::move(configuration)) {}

// Any value other than RefreshToken yields "authorization_code", so a new grant kind needs its own
// case here.
const char* VODSecureTokenRequest::grantTypeStringWithGrantType(VODTokenGrantKind grantType) {
  return grantType == VODTokenGrantKind::RefreshToken ? "refresh_token" : "authorization_code";
}

// The host is looked up on each call, so setHost also affects requests that already exist, while
// the key is the one copied at construction.
std::string VODSecureTokenRequest::requestURL() const {
  return VODAuthRPCURL(host(), "/v1/token", APIKey_);
}

// The request keys are camel case ("grantType", "refreshToken"), whereas the reply to the same
// call uses snake case ("refresh_token").
Result<Value> VODSecureTokenRequest::unencodedHTTPRequestBody() const {
  Dictionary body{{"grantType", Value(grantTypeStringWithGrantType(grantType_))}};
  putString(body, "scope", scope_);
  putString(body, "refreshToken", refreshToken_);
  putString(body, "code", code_);
  return Result<Value>(Value(std::move(body)));
}

std::string VODSecureTokenRequest::host() {
  return secureTokenHost().get();
}

void VODSecureTokenRequest::setHost(std::string host) {
  secureTokenHost().set(std::move(host));
}

// The three tokens are stored before the checks, so a refused reply still leaves its values in
// this object. Callers must go by the returned error, not by which fields are set.
OptionalError VODSecureTokenResponse::setWithDictionary(const Dictionary& d) {
  refreshToken = stringEntry(d, "refresh_token");
  accessToken = stringEntry(d, "access_token");
  IDToken = stringEntry(d, "id_token");
  // An empty access token is treated like an absent one. The error carries the whole reply, so the
  // unexpected content can be inspected.
  if (!accessToken || accessToken->empty()) {
    return VODAuthErrorUtils::unexpectedResponseWithDeserializedResponse(Value(d));
  }
  approximateExpirationDate = expirationDateEntry(d, "expires_in");
  if (!approximateExpirationDate)
    return VODAuthErrorUtils::unexpectedResponseWithDeserializedResponse(Value(d));
  return std::nullopt;
}

VODVerifyClientRequest::VODVerifyClientRequest(std::optional<std::string> appToken, bool isSandbox,
                                               std::shared_ptr<VODAuthRequestConfiguration> configuration)
    : VODIdentityServiceRequest("verifyClient", std::move(configuration)), appToken_(std::move(appToken)),
      isSandbox_(isSandbox) {}

Result<Value> VODVerifyClientRequest::unencodedHTTPRequestBody() const {
  Dictionary body;
  putString(body, "appToken", appToken_);
  putFlag(body, "isSandbox", isSandbox_);
  return Result<Value>(Value(std::move(body)));
}

// Accepts whatever the reply holds and never returns an error, so callers have to test both
// optionals themselves.
OptionalError VODVerifyClientResponse::setWithDictionary(const Dictionary& d) {
  receipt = stringEntry(d, "receipt");
  suggestedTimeOutDate = expirationDateEntry(d, "suggestedTimeout");
  return std::nullopt;
}

VODSendVerificationCodeRequest::VODSendVerificationCodeRequest(
    std::optional<std::string> phoneNumber, std::shared_ptr<const VODAuthAppCredential> appCredential,
    std::optional<std::string> captchaToken, std::shared_ptr<VODAuthRequestConfiguration> configuration)
    : VODIdentityServiceRequest("sendVerificationCode", std::move(configuration)),
      phoneNumber_(std::move(phoneNumber)), appCredential_(std::move(appCredential)),
      captchaToken_(std::move(captchaToken)) {}

Result<Value> VODSendVerificationCodeRequest::unencodedHTTPRequestBody() const {
  Dictionary body;
  putString(body, "phoneNumber", phoneNumber_);
  // Receipt and secret travel as a pair taken from one credential. With a null credential neither
  // key is put in the body, and the captcha token is still handled below.
  if (appCredential_) {
    body.set("iosReceipt", Value(appCredential_->receipt()));
    putString(body, "iosSecret", appCredential_->secret());
  }
  putString(body, "captchaToken", captchaToken_);
  return Result<Value>(Value(std::move(body)));
}

// The service's "sessionInfo" is what this code calls the verification ID. A reply without it is
// not reported as an error here.
OptionalError VODSendVerificationCodeResponse::setWithDictionary(const Dictionary& d) {
  verificationID = stringEntry(d, "sessionInfo");
  return std::nullopt;
}

VODVerifyPhoneNumberRequest::VODVerifyPhoneNumberRequest(
    std::shared_ptr<VODAuthRequestConfiguration> configuration)
    : VODIdentityServiceRequest("verifyPhoneNumber", std::move(configuration)) {}

// Fills only the ID and code pair. Callers who link to a signed-in user set accessToken on the
// returned object before the body is built.
std::shared_ptr<VODVerifyPhoneNumberRequest> VODVerifyPhoneNumberRequest::initWithVerificationID(
    std::string verificationID, std::string verificationCode,
    std::shared_ptr<VODAuthRequestConfiguration> configuration) {
  auto request = std::make_shared<VODVerifyPhoneNumberRequest>(std::move(configuration));
  request->verificationID_ = std::move(verificationID);
  request->verificationCode_ = std::move(verificationCode);
  return request;
}

// Fills only the proof and phone number pair, leaving the verification ID and code absent.
std::shared_ptr<VODVerifyPhoneNumberRequest> VODVerifyPhoneNumberRequest::initWithTemporaryProof(
    std::string temporaryProof, std::string phoneNumber,
    std::shared_ptr<VODAuthRequestConfiguration> configuration) {
  auto request = std::make_shared<VODVerifyPhoneNumberRequest>(std::move(configuration));
  request->temporaryProof_ = std::move(temporaryProof);
  request->phoneNumber_ = std::move(phoneNumber);
  return request;
}

// One body serves both ways of signing in, as the factory used decides which pair has values. Two
// keys differ from the member names: verificationID_ goes out as "sessionInfo" and accessToken as
// "idToken".
Result<Value> VODVerifyPhoneNumberRequest::unencodedHTTPRequestBody() const {
  Dictionary body;
  putString(body, "sessionInfo", verificationID_);
  putString(body, "code", verificationCode_);
  putString(body, "idToken", accessToken);
  putString(body, "temporaryProof", temporaryProof_);
  putString(body, "phoneNumber", phoneNumber_);
  return Result<Value>(Value(std::move(body)));
}

// No field is required, so a reply carrying a temporary proof instead of tokens is accepted too.
// Callers must look at which fields are present to tell the outcomes apart.
OptionalError VODVerifyPhoneNumberResponse::setWithDictionary(const Dictionary& d) {
  IDToken = stringEntry(d, "idToken");
  refreshToken = stringEntry(d, "refreshToken");
  isNewUser = boolEntry(d, "isNewUser");
  localID = stringEntry(d, "localId");
  phoneNumber = stringEntry(d, "phoneNumber");
  temporaryProof = stringEntry(d, "temporaryProof");
  approximateExpirationDate = expirationDateEntry(d, "expiresIn");
  return std::nullopt;
}

} // namespace vod
