// VODPhoneAuthProvider: the first half of phone sign-in: asks the account service to send an SMS
// code to a number, after proving with a silent push that the request comes from a genuine
// installation of the app, and answers the verification id that goes into the phone credential.
//
// Built here: the silent-push route (verifyPhoneNumber), the callback scheme made from the app's
// OAuth client id, and the checks of the human-check page's callback URL (isVerifyAppURL,
// captchaTokenForURL) with the random event id that ties a page to its callback. The variant that
// falls back to the web page needs the URL presenter and is not built yet.
//
// Threading: verifyPhoneNumber may be called from any thread; its work runs on the authentication
// work queue and its completion on the main queue. The checks are pure.
#pragma once

#include "auth/VODAuthCredential.h"
#include "platform/Error.h"
#include "platform/Result.h"
#include "platform/Url.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vod {

class VODAuth;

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

  // Internal steps, on the work queue.
  void internalVerifyPhoneNumber(const std::string& phoneNumber, VerificationCallback callback);
  void verifyClientAndSendVerificationCodeToPhoneNumber(const std::string& phoneNumber,
                                                        bool retryOnInvalidAppCredential,
                                                        VerificationCallback callback);
  void verifyClientWithCompletion(AppCredentialCallback completion);

 private:
  const std::shared_ptr<VODAuth> auth_;
  const std::string callbackScheme_;
};

} // namespace vod
