// VODPhoneAuthProvider: the first half of phone sign-in: asks the account service to send an SMS
// code to a number, after proving with a silent push that the request comes from a genuine
// installation of the app, and answers the verification id that goes into the phone credential.
//
// Two ways to prove the app: the silent push (always tried first), and, in the variant with a UI
// delegate when the push route cannot work (no push token: 17053; the app credential refused twice:
// 17999 over 17048), a human check on the project's hosted page: the page is shown through the
// instance's URL presenter and comes back as a URL of the app's own scheme (the OAuth client id
// reversed) carrying the check's token, which then goes with the SMS request instead of the app
// credential. A random event id (ten letters a-z from secure random bytes, by rejection sampling)
// ties a page to its callback; a callback for another event, scheme, host or path is not claimed.
//
// The hosted page's domain is the first of the project's authorized domains that ends with the
// web-hosting suffix (setWebHostingDomainSuffix), which is written with its leading "." so that a
// domain merely ending in the same letters ("evil" + suffix) never qualifies.
//
// Threading: verifyPhoneNumber may be called from any thread; its work runs on the authentication
// work queue and its completion on the main queue. The checks are pure.
#pragma once

#include "auth/rpc/VODAuthCredential.h"
#include "platform/network/Url.h"
#include "platform/text/Error.h"
#include "platform/text/Result.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vod {

class VODAuth;
class VODAuthUIDelegate;

// The web-hosting suffix used until one is set.
inline constexpr const char* kVODAuthDefaultWebHostingDomainSuffix = ".web.localhost";

class VODPhoneAuthProvider : public std::enable_shared_from_this<VODPhoneAuthProvider> {
 public:
  using VerificationCallback =
      std::function<void(std::optional<std::string> verificationID, OptionalError error)>;
  using AppCredentialCallback =
      std::function<void(std::shared_ptr<const VODAuthAppCredential> credential, OptionalError error)>;

  // The provider of the default app's instance (raises as VODAuth::auth() does).
  static std::shared_ptr<VODPhoneAuthProvider> provider();
  static std::shared_ptr<VODPhoneAuthProvider> providerWithAuth(std::shared_ptr<VODAuth> auth);
  explicit VODPhoneAuthProvider(std::shared_ptr<VODAuth> auth);

  // The silent-push route: 17041 for an empty number, 17054 when remote notifications do not reach
  // the client, 17053 without a push token, else the service's answer.
  void verifyPhoneNumber(std::string phoneNumber, VerificationCallback completion);
  // The silent-push route with the human-check page as fallback (see above); `uiDelegate` nullptr:
  // the presenter's default. Raises NSInternalInconsistencyException on the caller's thread, before
  // any work, when the main bundle does not register the callback scheme.
  void verifyPhoneNumber(std::string phoneNumber, std::shared_ptr<VODAuthUIDelegate> uiDelegate,
                         VerificationCallback completion);
  std::shared_ptr<VODPhoneAuthCredential> credentialWithVerificationID(std::string verificationID,
                                                                       std::string verificationCode) const;

  // The app's OAuth client id split at ".", reversed ("a.b.c" gives "c.b.a").
  const std::string& callbackScheme() const { return callbackScheme_; }
  // Whether the main bundle registers the callback scheme (ignoring case).
  bool isCallbackSchemeRegistered() const;
  // Whether `url` is the page's callback for `eventID`: <scheme>://rivudizaauth/link whose
  // "deep_link_id" URL carries authType "verifyApp" and that event id.
  bool isVerifyAppURL(const std::optional<Url>& url, const std::string& eventID) const;
  // The human-check token of a callback URL, or the error the page reported.
  static Result<std::string> captchaTokenForURL(const Url& url);
  // Ten lower-case letters, each drawn uniformly from secure random bytes.
  static std::string makeEventID();

  // The process-wide web-hosting suffix, with its leading "." (one without it gets one).
  static std::string webHostingDomainSuffix();
  static void setWebHostingDomainSuffix(std::string suffix);

  // Internal steps, on the work queue.
  using URLCallback = std::function<void(std::optional<Url> url, OptionalError error)>;
  using DomainCallback = std::function<void(std::optional<std::string> domain, OptionalError error)>;
  // The hosted page for `eventID`: https://<auth domain>/__/auth/handler?<arguments>.
  void captchaURLWithEventID(const std::string& eventID, URLCallback completion);
  void fetchAuthDomainWithCompletion(DomainCallback completion);
  void internalVerifyPhoneNumber(const std::string& phoneNumber, VerificationCallback callback);
  void verifyClientAndSendVerificationCodeToPhoneNumber(const std::string& phoneNumber,
                                                        bool retryOnInvalidAppCredential,
                                                        VerificationCallback callback);
  void verifyClientWithCompletion(AppCredentialCallback completion);

 private:
  // The fallback: shows the page, then sends the code with the check's token.
  void verifyWithCaptcha(const std::string& phoneNumber, std::shared_ptr<VODAuthUIDelegate> uiDelegate,
                         VerificationCallback callback);

  const std::shared_ptr<VODAuth> auth_;
  const std::string callbackScheme_;
};

} // namespace vod
