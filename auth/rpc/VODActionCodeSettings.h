// Action codes: the caller's settings for e-mail action links (VODActionCodeSettings), read by the
// out-of-band code request, and what checking a code tells (VODActionCodeInfo).
//
// Thread safety: VODActionCodeInfo is immutable. VODActionCodeSettings is filled by its caller
// before it is handed on and only read afterwards; it is not locked.
#pragma once

#include "platform/network/Url.h"

#include <optional>
#include <string>
#include <string_view>

namespace vod {

class VODActionCodeSettings {
 public:
  // iOSBundleID starts as the main bundle's identifier (nullopt when it has none).
  VODActionCodeSettings();

  const std::optional<Url>& URL() const { return URL_; }
  void setURL(std::optional<Url> url) { URL_ = std::move(url); }
  bool handleCodeInApp() const { return handleCodeInApp_; }
  void setHandleCodeInApp(bool handle) { handleCodeInApp_ = handle; }
  const std::optional<std::string>& iOSBundleID() const { return iOSBundleID_; }
  void setIOSBundleID(std::optional<std::string> bundleID) { iOSBundleID_ = std::move(bundleID); }
  const std::optional<std::string>& androidPackageName() const { return androidPackageName_; }
  const std::optional<std::string>& androidMinimumVersion() const { return androidMinimumVersion_; }
  bool androidInstallIfNotAvailable() const { return androidInstallIfNotAvailable_; }
  // The three Android fields are set together.
  void setAndroidPackageName(std::optional<std::string> packageName, bool installIfNotAvailable,
                             std::optional<std::string> minimumVersion);

 private:
  std::optional<Url> URL_;
  bool handleCodeInApp_ = false;
  std::optional<std::string> iOSBundleID_;
  std::optional<std::string> androidPackageName_;
  std::optional<std::string> androidMinimumVersion_;
  bool androidInstallIfNotAvailable_ = false;
};

enum class VODActionCodeOperation : int {
  Unknown = 0,
  PasswordReset = 1,
  VerifyEmail = 2,
  RecoverEmail = 3,
};

enum class VODActionDataKey : int {
  Email = 0,
  FromEmail = 1,
};

class VODActionCodeInfo {
 public:
  // With a new e-mail, email is the new one and fromEmail the old one; without, fromEmail is unset.
  VODActionCodeInfo(VODActionCodeOperation operation, std::optional<std::string> email,
                    std::optional<std::string> newEmail);

  // Key 0 gives email, key 1 fromEmail, any other key nullopt.
  std::optional<std::string> dataForKey(int key) const;
  VODActionCodeOperation operation() const { return operation_; }

  // "PASSWORD_RESET" 1, "VERIFY_EMAIL" 2, "RECOVER_EMAIL" 3, anything else 0 (exact, case-sensitive).
  static VODActionCodeOperation
  actionCodeOperationForRequestType(const std::optional<std::string>& requestType);

 private:
  VODActionCodeOperation operation_;
  std::optional<std::string> email_;
  std::optional<std::string> fromEmail_;
};

} // namespace vod
