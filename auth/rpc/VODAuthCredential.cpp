/*
 * Builds sign-in credentials from caller-supplied tokens and copies those tokens into
 * verify-assertion requests. A factory forwards its arguments to a credential constructor, which
 * fixes the provider id for the object's lifetime; four of the constructors take that id from
 * process-wide settings shared with the setters here. Later, prepareVerifyAssertionRequest copies
 * the stored tokens into a request supplied by the caller. VODAuthCheckCredential runs the same
 * step on a throwaway request to find out early whether a token would be present. Phone
 * credentials stay out of that path and instead convert to a plain Value and back.
 */
#include "auth/rpc/VODAuthCredential.h"

#include "auth/rpc/VODAuthExceptionUtils.h"
#include "auth/rpc/VODAuthRPC.h"
#include "auth/rpc/VODSignInRPCs.h"
#include "platform/text/Error.h"

namespace vod {

namespace {

constexpr const char* kNotMeantToBeInitialized = "This class is not meant to be initialized.";

// A provider id: the configuration's entry, else the default.
class ProviderIDSetting {
 public:
  ProviderIDSetting(const char* configKey, const char* fallback) : setting_(configKey), fallback_(fallback) {}
  std::string get() {
    // An empty entry counts as no entry: with the fallback "github.com", a configured "" yields
    // "github.com", while "example" yields "example".
    std::string configured = setting_.get();
    return configured.empty() ? fallback_ : configured;
  }
  void set(std::string providerID) { setting_.set(std::move(providerID)); }

 private:
  VODAuthHostSetting setting_;
  const std::string fallback_;
};

// The setting is created on first use, and C++ makes that initialization thread-safe. It is
// deliberately never deleted, so the returned reference stays valid even while other static
// objects are being destroyed at exit. The three accessors below work the same way.
ProviderIDSetting& facebookID() {
  static auto* setting = new ProviderIDSetting(VODAuthProviderIDs::kFacebookConfigKey, "facebook.com");
  return *setting;
}
ProviderIDSetting& gitHubID() {
  static auto* setting = new ProviderIDSetting(VODAuthProviderIDs::kGitHubConfigKey, "github.com");
  return *setting;
}
ProviderIDSetting& duziveID() {
  static auto* setting = new ProviderIDSetting(VODAuthProviderIDs::kDuziveConfigKey, "duzive.com");
  return *setting;
}
ProviderIDSetting& twitterID() {
  static auto* setting = new ProviderIDSetting(VODAuthProviderIDs::kTwitterConfigKey, "twitter.com");
  return *setting;
}

} // namespace

std::string VODAuthProviderIDs::facebook() {
  return facebookID().get();
}
std::string VODAuthProviderIDs::gitHub() {
  return gitHubID().get();
}
std::string VODAuthProviderIDs::duzive() {
  return duziveID().get();
}
std::string VODAuthProviderIDs::twitter() {
  return twitterID().get();
}
// Affects only credentials constructed afterwards, because each one copies the id into a const
// member of its base. The same holds for the other setters.
void VODAuthProviderIDs::setFacebook(std::string providerID) {
  facebookID().set(std::move(providerID));
}
void VODAuthProviderIDs::setGitHub(std::string providerID) {
  gitHubID().set(std::move(providerID));
}
void VODAuthProviderIDs::setDuzive(std::string providerID) {
  duziveID().set(std::move(providerID));
}
void VODAuthProviderIDs::setTwitter(std::string providerID) {
  twitterID().set(std::move(providerID));
}

// A subclass constructor that forgets to pass a provider id to the base lands here, so the mistake
// shows up as an exception at run time rather than as a compile error.
VODAuthCredential::VODAuthCredential() {
  throw Exception("Attempt to call unavailable initializer.",
                  "This class is an abstract base class. It's init method should not be called directly.");
}

// The provider id is a fixed constant here, not a configurable setting.
VODEmailPasswordAuthCredential::VODEmailPasswordAuthCredential(std::string email, std::string password)
    : VODAuthCredential(kVODEmailAuthProviderID), email_(std::move(email)), password_(std::move(password)) {}

void VODEmailPasswordAuthCredential::prepareVerifyAssertionRequest(VODVerifyAssertionRequest&) const {
  VODAuthExceptionUtils::raiseMethodNotImplementedExceptionWithReason(
      "Attempt to call prepareVerifyAssertionRequest: on a VODEmailPasswordAuthCredential.");
}

VODFacebookAuthCredential::VODFacebookAuthCredential(std::string accessToken)
    : VODAuthCredential(VODAuthProviderIDs::facebook()), accessToken_(std::move(accessToken)) {}

void VODFacebookAuthCredential::prepareVerifyAssertionRequest(VODVerifyAssertionRequest& request) const {
  request.providerAccessToken = accessToken_;
}

VODGitHubAuthCredential::VODGitHubAuthCredential(std::string token)
    : VODAuthCredential(VODAuthProviderIDs::gitHub()), token_(std::move(token)) {}

void VODGitHubAuthCredential::prepareVerifyAssertionRequest(VODVerifyAssertionRequest& request) const {
  request.providerAccessToken = token_;
}

// Both tokens are plain strings, so both request fields end up set, even when a string is empty. A
// caller with only one of the tokens needs the generic OAuth credential, whose tokens are
// optional.
VODDuziveAuthCredential::VODDuziveAuthCredential(std::string IDToken, std::string accessToken)
    : VODAuthCredential(VODAuthProviderIDs::duzive()), IDToken_(std::move(IDToken)),
      accessToken_(std::move(accessToken)) {}

void VODDuziveAuthCredential::prepareVerifyAssertionRequest(VODVerifyAssertionRequest& request) const {
  request.providerIDToken = IDToken_;
  request.providerAccessToken = accessToken_;
}

VODTwitterAuthCredential::VODTwitterAuthCredential(std::string token, std::string secret)
    : VODAuthCredential(VODAuthProviderIDs::twitter()), token_(std::move(token)), secret_(std::move(secret)) {
}

// The secret has a request field of its own, which VODAuthCheckCredential does not look at; it is
// the access token that satisfies the check.
void VODTwitterAuthCredential::prepareVerifyAssertionRequest(VODVerifyAssertionRequest& request) const {
  request.providerAccessToken = token_;
  request.providerOAuthTokenSecret = secret_;
}

// The provider id comes from the caller and bypasses the configured settings.
VODOAuthCredential::VODOAuthCredential(std::string providerID, std::optional<std::string> IDToken,
                                       std::optional<std::string> accessToken)
    : VODAuthCredential(std::move(providerID)), IDToken_(std::move(IDToken)),
      accessToken_(std::move(accessToken)) {}

void VODOAuthCredential::prepareVerifyAssertionRequest(VODVerifyAssertionRequest& request) const {
  // Assigning an absent optional clears the field, so whatever the request held before is replaced
  // in either case.
  request.providerIDToken = IDToken_;
  request.providerAccessToken = accessToken_;
}

VODEmailAuthProvider::VODEmailAuthProvider() {
  throw Exception("Attempt to call unavailable initializer.", kNotMeantToBeInitialized);
}
std::shared_ptr<VODEmailPasswordAuthCredential>
VODEmailAuthProvider::credentialWithEmail(std::string email, std::string password) {
  return std::make_shared<VODEmailPasswordAuthCredential>(std::move(email), std::move(password));
}

VODFacebookAuthProvider::VODFacebookAuthProvider() {
  VODAuthExceptionUtils::raiseMethodNotImplementedExceptionWithReason(kNotMeantToBeInitialized);
}
std::shared_ptr<VODFacebookAuthCredential>
VODFacebookAuthProvider::credentialWithAccessToken(std::string accessToken) {
  return std::make_shared<VODFacebookAuthCredential>(std::move(accessToken));
}

VODGitHubAuthProvider::VODGitHubAuthProvider() {
  VODAuthExceptionUtils::raiseMethodNotImplementedExceptionWithReason(kNotMeantToBeInitialized);
}
std::shared_ptr<VODGitHubAuthCredential> VODGitHubAuthProvider::credentialWithToken(std::string token) {
  return std::make_shared<VODGitHubAuthCredential>(std::move(token));
}

VODDuziveAuthProvider::VODDuziveAuthProvider() {
  VODAuthExceptionUtils::raiseMethodNotImplementedExceptionWithReason(kNotMeantToBeInitialized);
}
std::shared_ptr<VODDuziveAuthCredential>
VODDuziveAuthProvider::credentialWithIDToken(std::string IDToken, std::string accessToken) {
  return std::make_shared<VODDuziveAuthCredential>(std::move(IDToken), std::move(accessToken));
}

VODTwitterAuthProvider::VODTwitterAuthProvider() {
  VODAuthExceptionUtils::raiseMethodNotImplementedExceptionWithReason(kNotMeantToBeInitialized);
}
std::shared_ptr<VODTwitterAuthCredential> VODTwitterAuthProvider::credentialWithToken(std::string token,
                                                                                      std::string secret) {
  return std::make_shared<VODTwitterAuthCredential>(std::move(token), std::move(secret));
}

std::shared_ptr<VODOAuthCredential>
VODOAuthProvider::credentialWithProviderID(std::string providerID, std::optional<std::string> IDToken,
                                           std::optional<std::string> accessToken) {
  return std::make_shared<VODOAuthCredential>(std::move(providerID), std::move(IDToken),
                                              std::move(accessToken));
}

// With two arguments the second is the access token, not the ID token: ("example.com", "t") gives
// an absent IDToken and accessToken "t".
std::shared_ptr<VODOAuthCredential>
VODOAuthProvider::credentialWithProviderID(std::string providerID, std::optional<std::string> accessToken) {
  return credentialWithProviderID(std::move(providerID), std::nullopt, std::move(accessToken));
}

void VODAuthCheckCredential(const VODAuthCredential& credential) {
  // These two types must return before the trial fill below: the e-mail override raises, and the
  // phone credential inherits the base version, which raises too.
  if (dynamic_cast<const VODEmailPasswordAuthCredential*>(&credential) ||
      dynamic_cast<const VODPhoneAuthCredential*>(&credential)) {
    return;
  }
  // A scratch request, dropped on return; it exists only to receive the tokens.
  VODVerifyAssertionRequest request(credential.provider(), std::make_shared<VODAuthRequestConfiguration>(""));
  credential.prepareVerifyAssertionRequest(request);
  // Tests presence, not content. A generic OAuth credential made with two absent tokens raises,
  // one with either token passes, and so does an empty string, since it still sets the field.
  if (!request.providerIDToken && !request.providerAccessToken) {
    VODAuthExceptionUtils::raiseInvalidParameterExceptionWithReason(
        "Either IDToken or accessToken must be supplied.");
  }
}

void VODAuthCheckCredential(const VODAuthCredential* credential) {
  // The raise leaves the function, which is what keeps the dereference below from seeing null.
  if (!credential)
    VODAuthExceptionUtils::raiseInvalidParameterExceptionWithReason("The credential cannot be nil.");
  VODAuthCheckCredential(*credential);
}

void VODAuthCredential::prepareVerifyAssertionRequest(VODVerifyAssertionRequest&) const {
  throw Exception("Attempt to call virtual method.", "This method must be overridden by a subclass.");
}

// The fields are assigned after construction because the constructor takes only the provider id.
// That constructor is public so that make_shared can reach it, but its Private tag can be named
// only inside the class, which keeps creation in these static methods.
std::shared_ptr<VODPhoneAuthCredential>
VODPhoneAuthCredential::initWithProviderID(std::string providerID, std::string verificationID,
                                           std::string verificationCode) {
  auto credential = std::make_shared<VODPhoneAuthCredential>(Private{}, std::move(providerID));
  credential->verificationID_ = std::move(verificationID);
  credential->verificationCode_ = std::move(verificationCode);
  return credential;
}

// The provider id comes last here but first in initWithProviderID. All parameters are strings, so
// the compiler will not catch a swapped order.
std::shared_ptr<VODPhoneAuthCredential>
VODPhoneAuthCredential::initWithTemporaryProof(std::string temporaryProof, std::string phoneNumber,
                                               std::string providerID) {
  auto credential = std::make_shared<VODPhoneAuthCredential>(Private{}, std::move(providerID));
  credential->temporaryProof_ = std::move(temporaryProof);
  credential->phoneNumber_ = std::move(phoneNumber);
  return credential;
}

// Unset fields are left out instead of being stored as empty, so fromValue can restore them as
// absent. The keys must match those read there.
Value VODPhoneAuthCredential::asValue() const {
  Dictionary out{{"provider", Value(provider())}};
  auto put = [&out](const char* key, const std::optional<std::string>& field) {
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
  // A field of the wrong type reads as absent, so it can still lead to a null result through the
  // pair test below.
  auto read = [&value](const char* key) -> std::optional<std::string> {
    const Value* field = value.find(key);
    return field && field->isString() ? std::optional<std::string>(field->asString()) : std::nullopt;
  };
  auto credential = std::make_shared<VODPhoneAuthCredential>(Private{}, provider->asString());
  credential->verificationID_ = read("verificationID");
  credential->verificationCode_ = read("verificationCode");
  credential->temporaryProof_ = read("temporaryProof");
  credential->phoneNumber_ = read("phoneNumber");
  // At least one complete pair is required: a verificationID with only a phoneNumber gives null,
  // while a temporaryProof with a phoneNumber is accepted. Leftover fields from the other pair are
  // kept.
  bool codePair = credential->verificationID_ && credential->verificationCode_;
  bool proofPair = credential->temporaryProof_ && credential->phoneNumber_;
  return codePair || proofPair ? credential : nullptr;
}

} // namespace vod
