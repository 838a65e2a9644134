// The authentication RPC layer: every call to the account and secure-token services.
//
// A caller builds a request, hands it to one operation of the facade VODAuthBackend, and receives
// a filled response or an error in its callback. Behind the facade sits a replaceable
// implementation (VODAuthBackendImplementation; by default VODAuthBackendRPCImplementation), which
// encodes the request as JSON, posts it through an issuer (VODAuthBackendRPCIssuer; by default
// VODAuthBackendRPCIssuerImplementation on the platform FetcherService), decodes the reply and maps
// the server's error messages onto the public codes of VODAuthErrorUtils.
//
// Callbacks: exactly one call per RPC. After a network exchange it runs on the authentication work
// queue (VODAuthGlobalWorkQueue); an encoding failure is reported synchronously, on the calling
// thread, before the operation returns and before anything is sent. Responses reach the callback
// as const: they were filled once, by the pipeline.
//
// Transport: TLS is always verified; redirects are never followed (a 3xx reply is an HTTP failure).
// The API key travels percent-encoded in the URL's query and is never logged.
//
// Thread safety: every operation may be called from any thread; the backend slot and the
// implementation's issuer are locked.
#pragma once

#include "auth/rpc/VODAccountRPCs.h"
#include "auth/rpc/VODAuthRPC.h"
#include "auth/rpc/VODSignInRPCs.h"
#include "auth/rpc/VODTokenRPCs.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

class FetcherService;

template <class Response>
using VODAuthRPCCallback = std::function<void(std::shared_ptr<const Response> response, OptionalError error)>;
using VODDeleteAccountCallback = std::function<void(OptionalError error)>;

template <class Request> using VODAuthRPCRequestPtr = std::shared_ptr<const Request>;

// The 15 operations. Every callback receives (response, no error) or (no response, error).
class VODAuthBackendImplementation {
 public:
  virtual ~VODAuthBackendImplementation() = default;
  virtual void createAuthURI(VODAuthRPCRequestPtr<VODCreateAuthURIRequest> request,
                             VODAuthRPCCallback<VODCreateAuthURIResponse> callback) = 0;
  virtual void getAccountInfo(VODAuthRPCRequestPtr<VODGetAccountInfoRequest> request,
                              VODAuthRPCCallback<VODGetAccountInfoResponse> callback) = 0;
  virtual void getProjectConfig(VODAuthRPCRequestPtr<VODGetProjectConfigRequest> request,
                                VODAuthRPCCallback<VODGetProjectConfigResponse> callback) = 0;
  virtual void setAccountInfo(VODAuthRPCRequestPtr<VODSetAccountInfoRequest> request,
                              VODAuthRPCCallback<VODSetAccountInfoResponse> callback) = 0;
  virtual void verifyAssertion(VODAuthRPCRequestPtr<VODVerifyAssertionRequest> request,
                               VODAuthRPCCallback<VODVerifyAssertionResponse> callback) = 0;
  virtual void verifyCustomToken(VODAuthRPCRequestPtr<VODVerifyCustomTokenRequest> request,
                                 VODAuthRPCCallback<VODVerifyCustomTokenResponse> callback) = 0;
  virtual void verifyPassword(VODAuthRPCRequestPtr<VODVerifyPasswordRequest> request,
                              VODAuthRPCCallback<VODVerifyPasswordResponse> callback) = 0;
  virtual void secureToken(VODAuthRPCRequestPtr<VODSecureTokenRequest> request,
                           VODAuthRPCCallback<VODSecureTokenResponse> callback) = 0;
  virtual void getOOBConfirmationCode(VODAuthRPCRequestPtr<VODGetOOBConfirmationCodeRequest> request,
                                      VODAuthRPCCallback<VODGetOOBConfirmationCodeResponse> callback) = 0;
  virtual void signUpNewUser(VODAuthRPCRequestPtr<VODSignUpNewUserRequest> request,
                             VODAuthRPCCallback<VODSignUpNewUserResponse> callback) = 0;
  virtual void deleteAccount(VODAuthRPCRequestPtr<VODDeleteAccountRequest> request,
                             VODDeleteAccountCallback callback) = 0;
  virtual void sendVerificationCode(VODAuthRPCRequestPtr<VODSendVerificationCodeRequest> request,
                                    VODAuthRPCCallback<VODSendVerificationCodeResponse> callback) = 0;
  virtual void verifyPhoneNumber(VODAuthRPCRequestPtr<VODVerifyPhoneNumberRequest> request,
                                 VODAuthRPCCallback<VODVerifyPhoneNumberResponse> callback) = 0;
  virtual void verifyClient(VODAuthRPCRequestPtr<VODVerifyClientRequest> request,
                            VODAuthRPCCallback<VODVerifyClientResponse> callback) = 0;
  virtual void resetPassword(VODAuthRPCRequestPtr<VODResetPasswordRequest> request,
                             VODAuthRPCCallback<VODResetPasswordResponse> callback) = 0;
};

// Sends one request. The completion is called exactly once with (reply body or nullopt, error or
// nullopt): a transport failure gives no body and an error; an HTTP status outside 2xx gives the
// body and an error; success gives the body and no error.
class VODAuthBackendRPCIssuer {
 public:
  using Completion = std::function<void(std::optional<Bytes> data, OptionalError error)>;
  virtual ~VODAuthBackendRPCIssuer() = default;
  // A body means POST; nullopt means GET.
  virtual void
  asyncPostToURLWithRequestConfiguration(const std::shared_ptr<VODAuthRequestConfiguration>& configuration,
                                         const std::string& URL, std::optional<Bytes> body,
                                         const std::string& contentType, Completion completion) = 0;
};

// The issuer on the platform fetcher service, whose user agent is VODAuthBackend::authUserAgent()
// and whose callback queue is the authentication work queue. Each request carries "Content-Type",
// "X-Client-Version" ("iOS/RivudizaSDK/4.2.0/<marker or RivudizaCore-iOS>"),
// "X-Ios-Bundle-Identifier" (when the main bundle has one), "Accept-Language" (the main bundle's
// first preferred localization, when any) and "X-Rivudiza-Locale" (a non-empty language code).
class VODAuthBackendRPCIssuerImplementation : public VODAuthBackendRPCIssuer {
 public:
  VODAuthBackendRPCIssuerImplementation();
  void
  asyncPostToURLWithRequestConfiguration(const std::shared_ptr<VODAuthRequestConfiguration>& configuration,
                                         const std::string& URL, std::optional<Bytes> body,
                                         const std::string& contentType, Completion completion) override;

 private:
  std::shared_ptr<FetcherService> fetcherService_;
};

class VODAuthBackendRPCImplementation : public VODAuthBackendImplementation {
 public:
  // Uses a new VODAuthBackendRPCIssuerImplementation.
  VODAuthBackendRPCImplementation();

  std::shared_ptr<VODAuthBackendRPCIssuer> RPCIssuer() const;
  void setRPCIssuer(std::shared_ptr<VODAuthBackendRPCIssuer> issuer);

  void createAuthURI(VODAuthRPCRequestPtr<VODCreateAuthURIRequest> request,
                     VODAuthRPCCallback<VODCreateAuthURIResponse> callback) override;
  void getAccountInfo(VODAuthRPCRequestPtr<VODGetAccountInfoRequest> request,
                      VODAuthRPCCallback<VODGetAccountInfoResponse> callback) override;
  void getProjectConfig(VODAuthRPCRequestPtr<VODGetProjectConfigRequest> request,
                        VODAuthRPCCallback<VODGetProjectConfigResponse> callback) override;
  void setAccountInfo(VODAuthRPCRequestPtr<VODSetAccountInfoRequest> request,
                      VODAuthRPCCallback<VODSetAccountInfoResponse> callback) override;
  void verifyAssertion(VODAuthRPCRequestPtr<VODVerifyAssertionRequest> request,
                       VODAuthRPCCallback<VODVerifyAssertionResponse> callback) override;
  void verifyCustomToken(VODAuthRPCRequestPtr<VODVerifyCustomTokenRequest> request,
                         VODAuthRPCCallback<VODVerifyCustomTokenResponse> callback) override;
  void verifyPassword(VODAuthRPCRequestPtr<VODVerifyPasswordRequest> request,
                      VODAuthRPCCallback<VODVerifyPasswordResponse> callback) override;
  void secureToken(VODAuthRPCRequestPtr<VODSecureTokenRequest> request,
                   VODAuthRPCCallback<VODSecureTokenResponse> callback) override;
  void getOOBConfirmationCode(VODAuthRPCRequestPtr<VODGetOOBConfirmationCodeRequest> request,
                              VODAuthRPCCallback<VODGetOOBConfirmationCodeResponse> callback) override;
  void signUpNewUser(VODAuthRPCRequestPtr<VODSignUpNewUserRequest> request,
                     VODAuthRPCCallback<VODSignUpNewUserResponse> callback) override;
  void deleteAccount(VODAuthRPCRequestPtr<VODDeleteAccountRequest> request,
                     VODDeleteAccountCallback callback) override;
  void sendVerificationCode(VODAuthRPCRequestPtr<VODSendVerificationCodeRequest> request,
                            VODAuthRPCCallback<VODSendVerificationCodeResponse> callback) override;
  // A successful reply holding both "phoneNumber" and "temporaryProof" means the number belongs to
  // another account: the callback gets 17025 carrying a phone credential for them.
  void verifyPhoneNumber(VODAuthRPCRequestPtr<VODVerifyPhoneNumberRequest> request,
                         VODAuthRPCCallback<VODVerifyPhoneNumberResponse> callback) override;
  void verifyClient(VODAuthRPCRequestPtr<VODVerifyClientRequest> request,
                    VODAuthRPCCallback<VODVerifyClientResponse> callback) override;
  void resetPassword(VODAuthRPCRequestPtr<VODResetPasswordRequest> request,
                     VODAuthRPCCallback<VODResetPasswordResponse> callback) override;

  // The pipeline: encode (a failure is reported before this returns), post, decode into
  // `response`, map errors. `callback` gets nullopt when `response` was filled.
  void postWithRequest(std::shared_ptr<const VODAuthRPCRequest> request,
                       std::shared_ptr<VODAuthRPCResponse> response,
                       std::function<void(OptionalError)> callback);

  // The public error for a server error message ("CODE" or "CODE : detail"), or nullopt.
  static OptionalError clientErrorWithServerErrorMessage(std::string_view message,
                                                         const Dictionary& errorDictionary,
                                                         const VODAuthRPCResponse& response);

 private:
  template <class Response, class Request>
  void call(std::shared_ptr<const Request> request, VODAuthRPCCallback<Response> callback);

  mutable std::mutex mutex_;
  std::shared_ptr<VODAuthBackendRPCIssuer> issuer_; // guarded by mutex_
};

class VODAuthBackend {
 public:
  VODAuthBackend() = delete;

  // The implementation in the slot, made (a VODAuthBackendRPCImplementation) on first use.
  static std::shared_ptr<VODAuthBackendImplementation> implementation();
  static void setBackendImplementation(std::shared_ptr<VODAuthBackendImplementation> implementation);
  // Puts a new VODAuthBackendRPCImplementation in the slot, with `issuer` when it is not null.
  static void setDefaultBackendImplementationWithRPCIssuer(std::shared_ptr<VODAuthBackendRPCIssuer> issuer);

  // "RivudizaAuth.iOS/4.2.0 " followed by the fetcher's standard user agent.
  static std::string authUserAgent();

  static void createAuthURI(VODAuthRPCRequestPtr<VODCreateAuthURIRequest> request,
                            VODAuthRPCCallback<VODCreateAuthURIResponse> callback);
  static void getAccountInfo(VODAuthRPCRequestPtr<VODGetAccountInfoRequest> request,
                             VODAuthRPCCallback<VODGetAccountInfoResponse> callback);
  static void getProjectConfig(VODAuthRPCRequestPtr<VODGetProjectConfigRequest> request,
                               VODAuthRPCCallback<VODGetProjectConfigResponse> callback);
  static void setAccountInfo(VODAuthRPCRequestPtr<VODSetAccountInfoRequest> request,
                             VODAuthRPCCallback<VODSetAccountInfoResponse> callback);
  static void verifyAssertion(VODAuthRPCRequestPtr<VODVerifyAssertionRequest> request,
                              VODAuthRPCCallback<VODVerifyAssertionResponse> callback);
  static void verifyCustomToken(VODAuthRPCRequestPtr<VODVerifyCustomTokenRequest> request,
                                VODAuthRPCCallback<VODVerifyCustomTokenResponse> callback);
  static void verifyPassword(VODAuthRPCRequestPtr<VODVerifyPasswordRequest> request,
                             VODAuthRPCCallback<VODVerifyPasswordResponse> callback);
  static void secureToken(VODAuthRPCRequestPtr<VODSecureTokenRequest> request,
                          VODAuthRPCCallback<VODSecureTokenResponse> callback);
  static void getOOBConfirmationCode(VODAuthRPCRequestPtr<VODGetOOBConfirmationCodeRequest> request,
                                     VODAuthRPCCallback<VODGetOOBConfirmationCodeResponse> callback);
  static void signUpNewUser(VODAuthRPCRequestPtr<VODSignUpNewUserRequest> request,
                            VODAuthRPCCallback<VODSignUpNewUserResponse> callback);
  static void deleteAccount(VODAuthRPCRequestPtr<VODDeleteAccountRequest> request,
                            VODDeleteAccountCallback callback);
  static void sendVerificationCode(VODAuthRPCRequestPtr<VODSendVerificationCodeRequest> request,
                                   VODAuthRPCCallback<VODSendVerificationCodeResponse> callback);
  static void verifyPhoneNumber(VODAuthRPCRequestPtr<VODVerifyPhoneNumberRequest> request,
                                VODAuthRPCCallback<VODVerifyPhoneNumberResponse> callback);
  static void verifyClient(VODAuthRPCRequestPtr<VODVerifyClientRequest> request,
                           VODAuthRPCCallback<VODVerifyClientResponse> callback);
  static void resetPassword(VODAuthRPCRequestPtr<VODResetPasswordRequest> request,
                            VODAuthRPCCallback<VODResetPasswordResponse> callback);
};

} // namespace vod
