// Credentials: immutable proofs of who the user is at one sign-in provider.
//
// VODAuthCredential is the abstract base: it holds the provider id and, for providers that sign in
// through the account service's verify-assertion call, fills that request. The e-mail credential
// goes through the password calls instead and refuses to fill an assertion. The provider credentials
// (Facebook, GitHub, Duzive, Twitter, generic OAuth) fill the assertion's provider tokens; their
// provider ids come from configuration (VODAuthProviderIDs). VODPhoneAuthCredential
// is the phone provider's credential: either a verification id with the code the user typed, or a
// temporary proof with its phone number (what the service answers when a verified number already
// belongs to another account).
//
// Thread safety: immutable once made; any thread may read them.
#pragma once

#include "platform/text/Value.h"

#include <memory>
#include <optional>
#include <string>

namespace vod {

class VODVerifyAssertionRequest;

inline constexpr const char* kVODPhoneAuthProviderID = "phone";
inline constexpr const char* kVODEmailAuthProviderID = "password";

class VODAuthCredential {
 public:
  virtual ~VODAuthCredential() = default;
  VODAuthCredential(const VODAuthCredential&) = delete;
  VODAuthCredential& operator=(const VODAuthCredential&) = delete;

  // There is no credential without a provider: raises an Exception named "Attempt to call
  // unavailable initializer." ("This class is an abstract base class. It's init method should not be
  // called directly.").
  VODAuthCredential();

  const std::string& provider() const { return provider_; }

  // Sets this credential's tokens on `request`. The base raises an Exception named "Attempt to call
  // virtual method." ("This method must be overridden by a subclass.").
  virtual void prepareVerifyAssertionRequest(VODVerifyAssertionRequest& request) const;

 protected:
  explicit VODAuthCredential(std::string provider) : provider_(std::move(provider)) {}

 private:
  const std::string provider_;
};

class VODPhoneAuthCredential : public VODAuthCredential {
 public:
  static std::shared_ptr<VODPhoneAuthCredential>
  initWithProviderID(std::string providerID, std::string verificationID, std::string verificationCode);
  static std::shared_ptr<VODPhoneAuthCredential>
  initWithTemporaryProof(std::string temporaryProof, std::string phoneNumber, std::string providerID);

  const std::optional<std::string>& verificationID() const { return verificationID_; }
  const std::optional<std::string>& verificationCode() const { return verificationCode_; }
  const std::optional<std::string>& temporaryProof() const { return temporaryProof_; }
  const std::optional<std::string>& phoneNumber() const { return phoneNumber_; }

  // The plain form an error's user info carries (kVODAuthUpdatedCredentialKey): a dictionary with
  // "provider" and the fields that are set under their own names.
  Value asValue() const;
  // The credential of a value made by asValue(); null for anything else.
  static std::shared_ptr<VODPhoneAuthCredential> fromValue(const Value& value);

 private:
  struct Private {};

 public:
  VODPhoneAuthCredential(Private, std::string providerID) : VODAuthCredential(std::move(providerID)) {}

 private:
  std::optional<std::string> verificationID_;
  std::optional<std::string> verificationCode_;
  std::optional<std::string> temporaryProof_;
  std::optional<std::string> phoneNumber_;
};

class VODEmailPasswordAuthCredential : public VODAuthCredential {
 public:
  VODEmailPasswordAuthCredential(std::string email, std::string password);
  const std::string& email() const { return email_; }
  const std::string& password() const { return password_; }
  // Raises "VODMethodNotImplementedException" ("Attempt to call prepareVerifyAssertionRequest: on a
  // VODEmailPasswordAuthCredential.").
  void prepareVerifyAssertionRequest(VODVerifyAssertionRequest& request) const override;

 private:
  const std::string email_, password_;
};

class VODFacebookAuthCredential : public VODAuthCredential {
 public:
  explicit VODFacebookAuthCredential(std::string accessToken);
  void prepareVerifyAssertionRequest(VODVerifyAssertionRequest& request) const override;

 private:
  const std::string accessToken_;
};

class VODGitHubAuthCredential : public VODAuthCredential {
 public:
  explicit VODGitHubAuthCredential(std::string token);
  const std::string& token() const { return token_; }
  void prepareVerifyAssertionRequest(VODVerifyAssertionRequest& request) const override;

 private:
  const std::string token_;
};

class VODDuziveAuthCredential : public VODAuthCredential {
 public:
  VODDuziveAuthCredential(std::string IDToken, std::string accessToken);
  void prepareVerifyAssertionRequest(VODVerifyAssertionRequest& request) const override;

 private:
  const std::string IDToken_, accessToken_;
};

class VODTwitterAuthCredential : public VODAuthCredential {
 public:
  VODTwitterAuthCredential(std::string token, std::string secret);
  const std::string& token() const { return token_; }
  const std::string& secret() const { return secret_; }
  void prepareVerifyAssertionRequest(VODVerifyAssertionRequest& request) const override;

 private:
  const std::string token_, secret_;
};

// A credential of any OAuth provider; either token may be absent (the request refuses to encode
// without both).
class VODOAuthCredential : public VODAuthCredential {
 public:
  VODOAuthCredential(std::string providerID, std::optional<std::string> IDToken,
                     std::optional<std::string> accessToken);
  const std::optional<std::string>& IDToken() const { return IDToken_; }
  const std::optional<std::string>& accessToken() const { return accessToken_; }
  void prepareVerifyAssertionRequest(VODVerifyAssertionRequest& request) const override;

 private:
  const std::optional<std::string> IDToken_, accessToken_;
};

// The provider ids of the identity providers, as the account service knows them. Each is read once
// from the client configuration (the key named below) and defaults to the provider's domain name;
// tests may set them.
class VODAuthProviderIDs {
 public:
  VODAuthProviderIDs() = delete;
  static inline constexpr const char* kFacebookConfigKey = "AuthProviderIDFacebook";
  static inline constexpr const char* kGitHubConfigKey = "AuthProviderIDGitHub";
  static inline constexpr const char* kDuziveConfigKey = "AuthProviderIDDuzive";
  static inline constexpr const char* kTwitterConfigKey = "AuthProviderIDTwitter";
  static std::string facebook();
  static std::string gitHub();
  static std::string duzive();
  static std::string twitter();
  static void setFacebook(std::string providerID);
  static void setGitHub(std::string providerID);
  static void setDuzive(std::string providerID);
  static void setTwitter(std::string providerID);
};

// The provider factories: classes of class operations only. Making an instance raises: for the
// e-mail provider an Exception named "Attempt to call unavailable initializer.", for the others
// "VODMethodNotImplementedException", both with "This class is not meant to be initialized.".
// The factories check nothing.
class VODEmailAuthProvider {
 public:
  VODEmailAuthProvider();
  static std::shared_ptr<VODEmailPasswordAuthCredential> credentialWithEmail(std::string email,
                                                                             std::string password);
};
class VODFacebookAuthProvider {
 public:
  VODFacebookAuthProvider();
  static std::shared_ptr<VODFacebookAuthCredential> credentialWithAccessToken(std::string accessToken);
};
class VODGitHubAuthProvider {
 public:
  VODGitHubAuthProvider();
  static std::shared_ptr<VODGitHubAuthCredential> credentialWithToken(std::string token);
};
class VODDuziveAuthProvider {
 public:
  VODDuziveAuthProvider();
  static std::shared_ptr<VODDuziveAuthCredential> credentialWithIDToken(std::string IDToken,
                                                                        std::string accessToken);
};
class VODTwitterAuthProvider {
 public:
  VODTwitterAuthProvider();
  static std::shared_ptr<VODTwitterAuthCredential> credentialWithToken(std::string token, std::string secret);
};
class VODOAuthProvider {
 public:
  static std::shared_ptr<VODOAuthCredential> credentialWithProviderID(std::string providerID,
                                                                      std::optional<std::string> IDToken,
                                                                      std::optional<std::string> accessToken);
  static std::shared_ptr<VODOAuthCredential> credentialWithProviderID(std::string providerID,
                                                                      std::optional<std::string> accessToken);
};

// Raises on the calling thread when a provider credential fills no token into a verify-assertion
// request (NSInvalidArgumentException "Either IDToken or accessToken must be supplied."), which the
// request would otherwise raise on the work queue; e-mail and phone credentials pass.
void VODAuthCheckCredential(const VODAuthCredential& credential);
// The same for a credential that may be absent: an absent one raises NSInvalidArgumentException
// "The credential cannot be nil." (sign-in, linking and reauthentication need one).
void VODAuthCheckCredential(const VODAuthCredential* credential);

// The app credential of phone sign-in: the receipt the service issued for this installation and
// the secret that arrived with its silent push (absent when the push did not come in time).
class VODAuthAppCredential {
 public:
  VODAuthAppCredential(std::string receipt, std::optional<std::string> secret)
      : receipt_(std::move(receipt)), secret_(std::move(secret)) {}
  const std::string& receipt() const { return receipt_; }
  const std::optional<std::string>& secret() const { return secret_; }

 private:
  std::string receipt_;
  std::optional<std::string> secret_;
};

} // namespace vod
