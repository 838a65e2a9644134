/*
 * Builds phone credentials and converts them to and from a plain dictionary. Each factory fills
 * one pair of optional fields and leaves the other unset; asValue writes out only the set fields,
 * and fromValue rebuilds a credential from them if at least one pair is complete.
 */
#include "auth/VODAuthCredential.h"

#include "platform/Error.h"

namespace vod {

// The base implementation throws, so a provider that signs in through this request has to override
// it. The phone credential does not.
void VODAuthCredential::prepareVerifyAssertionRequest(VODVerifyAssertionRequest&) const {
  throw Exception("Attempt to call virtual method.", "This method must be overridden by a subclass.");
}

std::shared_ptr<VODPhoneAuthCredential>
VODPhoneAuthCredential::initWithProviderID(std::string providerID, std::string verificationID,
                                           std::string verificationCode) {
  auto credential = std::make_shared<VODPhoneAuthCredential>(Private{}, std::move(providerID));
  credential->verificationID_ = std::move(verificationID);
  credential->verificationCode_ = std::move(verificationCode);
  return credential;
}

std::shared_ptr<VODPhoneAuthCredential>
VODPhoneAuthCredential::initWithTemporaryProof(std::string temporaryProof, std::string phoneNumber,
                                               std::string providerID) {
  auto credential = std::make_shared<VODPhoneAuthCredential>(Private{}, std::move(providerID));
  credential->temporaryProof_ = std::move(temporaryProof);
  credential->phoneNumber_ = std::move(phoneNumber);
  return credential;
}

Value VODPhoneAuthCredential::asValue() const {
  Dictionary out{{"provider", Value(provider())}};
  auto put = [&out](const char* key, const std::optional<std::string>& field) {
    // Presence decides, not content: an empty string that was set is still written.
    if (field) out.set(key, Value(*field));
  };
  put("verificationID", verificationID_);
  put("verificationCode", verificationCode_);
  put("temporaryProof", temporaryProof_);
  put("phoneNumber", phoneNumber_);
  return Value(std::move(out));
}

std::shared_ptr<VODPhoneAuthCredential> VODPhoneAuthCredential::fromValue(const Value& value) {
  const Value* provider = value.find("provider");
  if (!provider || !provider->isString()) return nullptr;
  auto read = [&value](const char* key) -> std::optional<std::string> {
    const Value* field = value.find(key);
    // A field of another type counts as absent instead of failing the whole read.
    return field && field->isString() ? std::optional<std::string>(field->asString()) : std::nullopt;
  };
  auto credential = std::make_shared<VODPhoneAuthCredential>(Private{}, provider->asString());
  credential->verificationID_ = read("verificationID");
  credential->verificationCode_ = read("verificationCode");
  credential->temporaryProof_ = read("temporaryProof");
  credential->phoneNumber_ = read("phoneNumber");
  // Half a pair is not enough. A value with only "verificationID" gives null, as does
  // "verificationID" with "phoneNumber".
  bool codePair = credential->verificationID_ && credential->verificationCode_;
  bool proofPair = credential->temporaryProof_ && credential->phoneNumber_;
  return codePair || proofPair ? credential : nullptr;
}

} // namespace vod
