// The device check-in record: device id and secret (kept in the keychain), digest, version infos,
// the last check-in time and the settings (kept in the "g-checkin" property list). Valid for 24
// hours after the check-in that made it.
//
// Thread safety: a value; one owner changes it at a time.
#pragma once

#include "platform/text/Value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vod {

inline constexpr const char* kVODInstanceIDDigestKey = "DMSInstanceIDDigestKey";
inline constexpr const char* kVODInstanceIDVersionInfoKey = "DMSInstanceIDVersionInfo";
inline constexpr const char* kVODInstanceIDDeviceDataVersionKey = "DMSInstanceIDDeviceDataVersion";
inline constexpr const char* kVODInstanceIDLastCheckinTimestampKey = "DMSInstanceIDLastCheckinTimestampKey";
inline constexpr const char* kVODInstanceIDGServicesDataKey = "DMSInstanceIDDServicesData";
// The older file form's credentials: read to move them into the keychain, never written.
inline constexpr const char* kVODInstanceIDLegacyDeviceAuthIdKey = "DMSInstanceIDDeviceAuthIdKey";
inline constexpr const char* kVODInstanceIDLegacySecretTokenKey = "DMSInstanceIDSecretTokenKey";

inline constexpr int64_t kVODInstanceIDCheckinValidityMillis = 86400000; // 24 hours

class VODInstanceIDCheckinPreferences {
 public:
  VODInstanceIDCheckinPreferences(std::string deviceID, std::string secretToken);

  // "id|secret" split at "|": a record only for exactly two non-empty parts.
  static std::shared_ptr<VODInstanceIDCheckinPreferences>
  preferencesFromKeychainContents(std::string_view contents);
  static std::optional<std::string> checkinDeviceIDFromKeychainContent(std::string_view contents);
  static std::optional<std::string> checkinSecretFromKeychainContent(std::string_view contents);

  // "id|secret"; nullopt unless both are non-empty.
  std::optional<std::string> checkinKeychainContent() const;
  // The five plist keys (never the credentials).
  Dictionary checkinPlistContents() const;
  void updateWithCheckinPlistContents(const Dictionary& plist);

  bool hasCheckinInfo() const;
  // hasCheckinInfo and checked in less than 24 hours ago (shared Clock).
  bool hasValidCheckinInfo() const;
  void reset();

  const std::string& deviceID() const { return deviceID_; }
  const std::string& secretToken() const { return secretToken_; }
  const std::string& digest() const { return digest_; }
  const std::string& versionInfo() const { return versionInfo_; }
  const std::string& deviceDataVersion() const { return deviceDataVersion_; }
  const Dictionary& gServicesData() const { return gServicesData_; }
  int64_t lastCheckinTimestampMillis() const { return lastCheckinTimestampMillis_; }
  bool hasPreCachedAuthCredentials() const { return hasPreCachedAuthCredentials_; }
  void setHasPreCachedAuthCredentials(bool value) { hasPreCachedAuthCredentials_ = value; }

 private:
  std::string deviceID_;
  std::string secretToken_;
  std::string digest_;
  std::string versionInfo_;
  std::string deviceDataVersion_;
  Dictionary gServicesData_;
  int64_t lastCheckinTimestampMillis_ = 0;
  bool hasPreCachedAuthCredentials_ = false;
};

} // namespace vod
