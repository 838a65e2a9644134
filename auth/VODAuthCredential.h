// Credentials: immutable proofs of who the user is at one sign-in provider.
//
// VODAuthCredential is the abstract base: it holds the provider id and, for providers that sign in
// through the account service's verify-assertion call, fills that request. VODPhoneAuthCredential
// is the phone provider's credential: either a verification id with the code the user typed, or a
// temporary proof with its phone number (what the service answers when a verified number already
// belongs to another account).
//
// Thread safety: immutable once made; any thread may read them.
#pragma once

#include "platform/Value.h"

#include <memory>
#include <optional>
#include <string>

namespace vod {

class VODVerifyAssertionRequest;

inline constexpr const char* kVODPhoneAuthProviderID = "phone";

class VODAuthCredential {
 public:
  virtual ~VODAuthCredential() = default;
  VODAuthCredential(const VODAuthCredential&) = delete;
  VODAuthCredential& operator=(const VODAuthCredential&) = delete;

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
