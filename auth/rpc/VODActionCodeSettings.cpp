/*
 * Builds the settings for e-mail action links and turns the result of checking a code into an
 * operation and addresses that callers read by enum or by key.
 */
#include "auth/rpc/VODActionCodeSettings.h"

#include "platform/stores/Bundle.h"

namespace vod {

VODActionCodeSettings::VODActionCodeSettings() {
  std::string identifier = Bundle::main()->bundleIdentifier();
  // An empty identifier leaves the field unset, so a missing bundle ID shows up as nullopt and not
  // as an empty string.
  if (!identifier.empty()) iOSBundleID_ = std::move(identifier);
}

void VODActionCodeSettings::setAndroidPackageName(std::optional<std::string> packageName,
                                                  bool installIfNotAvailable,
                                                  std::optional<std::string> minimumVersion) {
  androidPackageName_ = std::move(packageName);
  androidInstallIfNotAvailable_ = installIfNotAvailable;
  androidMinimumVersion_ = std::move(minimumVersion);
}

VODActionCodeInfo::VODActionCodeInfo(VODActionCodeOperation operation, std::optional<std::string> email,
                                     std::optional<std::string> newEmail)
    : operation_(operation) {
  // The test is for presence, so an empty newEmail still counts as a change. With email a and
  // newEmail b, email_ holds b and fromEmail_ holds a.
  if (newEmail) {
    email_ = std::move(newEmail);
    fromEmail_ = std::move(email);
  } else {
    email_ = std::move(email);
  }
}

std::optional<std::string> VODActionCodeInfo::dataForKey(int key) const {
  // The key stays a plain int and the enum values are cast to it, so an unknown key such as 7
  // falls through to nullopt.
  if (key == static_cast<int>(VODActionDataKey::Email)) return email_;
  if (key == static_cast<int>(VODActionDataKey::FromEmail)) return fromEmail_;
  return std::nullopt;
}

VODActionCodeOperation
VODActionCodeInfo::actionCodeOperationForRequestType(const std::optional<std::string>& requestType) {
  if (!requestType) return VODActionCodeOperation::Unknown;
  if (*requestType == "PASSWORD_RESET") return VODActionCodeOperation::PasswordReset;
  if (*requestType == "VERIFY_EMAIL") return VODActionCodeOperation::VerifyEmail;
  if (*requestType == "RECOVER_EMAIL") return VODActionCodeOperation::RecoverEmail;
  return VODActionCodeOperation::Unknown;
}

} // namespace vod
