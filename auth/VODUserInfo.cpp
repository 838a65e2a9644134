/*
 * Turns provider data from account and sign-in replies into immutable objects, and moves those
 * objects to and from a keyed archive. A reply enters through one of the factories, which copy its
 * fields; an archive enters through initWithCoder, which has to use the same keys and value kinds
 * as encodeWithCoder. Absent optional fields are still written, as an empty Value. Only
 * VODUserInfoImpl can refuse an archive; VODAdditionalUserInfo falls back to absent fields and
 * false.
 */
#include "auth/VODUserInfo.h"

#include "auth/rpc/VODAccountRPCs.h"
#include "auth/rpc/VODSignInRPCs.h"

namespace vod {
namespace {

// Writes an empty Value for absent text instead of skipping the key, so an archive holds the same
// set of keys whichever fields are filled.
void encodeText(KeyedArchiver& coder, const std::optional<std::string>& text, const char* key) {
  coder.encodeValue(text ? Value(*text) : Value(), key);
}

} // namespace

VODUserInfoImpl::VODUserInfoImpl(std::string providerID, std::optional<std::string> userID,
                                 std::optional<std::string> displayName, std::optional<Url> photoURL,
                                 std::optional<std::string> email, std::optional<std::string> phoneNumber)
    : providerID_(std::move(providerID)), uid_(std::move(userID)), displayName_(std::move(displayName)),
      photoURL_(std::move(photoURL)), email_(std::move(email)), phoneNumber_(std::move(phoneNumber)) {}

std::shared_ptr<VODUserInfoImpl> VODUserInfoImpl::userInfoWithGetAccountInfoResponseProviderUserInfo(
    const VODGetAccountInfoResponseProviderUserInfo& info) {
  // The reply's provider id is optional but providerID_ is not, so a fallback is needed here; an
  // entry without an id still yields an object. The reply's federatedID becomes the uid.
  return std::make_shared<VODUserInfoImpl>(info.providerID.value_or(""), info.federatedID, info.displayName,
                                           info.photoURL, info.email, info.phoneNumber);
}

void VODUserInfoImpl::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeValue(Value(providerID_), "providerID");
  encodeText(coder, uid_, "userID");
  encodeText(coder, displayName_, "displayName");
  if (photoURL_) {
    // A URL is archived as its text through encodeURL, and initWithCoder has to read it with the
    // matching decodeURL, not decodeString.
    coder.encodeURL(photoURL_->toString(), "photoURL");
  } else {
    coder.encodeValue(Value(), "photoURL");
  }
  encodeText(coder, email_, "email");
  encodeText(coder, phoneNumber_, "phoneNumber");
}

std::shared_ptr<VODUserInfoImpl> VODUserInfoImpl::initWithCoder(KeyedUnarchiver& coder) {
  std::optional<std::string> providerID = coder.decodeString("providerID");
  // The provider id is the one required field; a missing one rejects the whole object, while other
  // fields may be absent.
  if (!providerID) return nullptr;
  std::optional<Url> photoURL;
  if (std::optional<std::string> text = coder.decodeURL("photoURL")) photoURL = Url::parse(*text);
  return std::make_shared<VODUserInfoImpl>(*providerID, coder.decodeString("userID"),
                                           coder.decodeString("displayName"), std::move(photoURL),
                                           coder.decodeString("email"), coder.decodeString("phoneNumber"));
}

VODAdditionalUserInfo::VODAdditionalUserInfo(std::optional<std::string> providerID,
                                             std::optional<Dictionary> profile,
                                             std::optional<std::string> username, bool isNewUser)
    : providerID_(std::move(providerID)), profile_(std::move(profile)), username_(std::move(username)),
      isNewUser_(isNewUser) {}

std::shared_ptr<VODAdditionalUserInfo>
VODAdditionalUserInfo::userInfoWithVerifyAssertionResponse(const VODVerifyAssertionResponse& response) {
  return std::make_shared<VODAdditionalUserInfo>(response.providerID, response.profile, response.username,
                                                 response.isNewUser);
}

void VODAdditionalUserInfo::encodeWithCoder(KeyedArchiver& coder) const {
  encodeText(coder, providerID_, "providerID");
  coder.encodeValue(profile_ ? Value(*profile_) : Value(), "profile");
  encodeText(coder, username_, "username");
  coder.encodeValue(Value(isNewUser_), "newUser");
}

std::shared_ptr<VODAdditionalUserInfo> VODAdditionalUserInfo::initWithCoder(KeyedUnarchiver& coder) {
  std::optional<Dictionary> profile;
  // A profile of another type is dropped and the rest of the object still loads.
  if (std::optional<Value> value = coder.decodeValue("profile"); value && value->isDictionary())
    profile = value->asDictionary();
  std::optional<Value> newUser = coder.decodeValue("newUser");
  // Accepts a boolean or an integer: true gives true, integer 1 gives true, integer 0 gives false.
  // A missing key or another type also gives false.
  bool isNewUser = newUser && newUser->isBool() ? newUser->asBool()
                                                : newUser && newUser->isInteger() && newUser->asInt64() != 0;
  return std::make_shared<VODAdditionalUserInfo>(coder.decodeString("providerID"), std::move(profile),
                                                 coder.decodeString("username"), isNewUser);
}

} // namespace vod
