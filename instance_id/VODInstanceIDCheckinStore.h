// Keeps the check-in record across launches: the device id and secret as one keychain item
// ("id|secret", service "com.duzive.iid.checkin-service", account "com.duzive.iid.checkin-account"),
// everything else in the "g-checkin" property list. The credentials are never written to the
// plist; a pair found only in an older plist is moved into the keychain and out of the file.
//
// Thread safety: not thread-safe; the owner (the check-in scheduler) serialises calls.
#pragma once

#include "instance_id/VODInstanceIDAuthKeychain.h"
#include "instance_id/VODInstanceIDBackupExcludedPlist.h"
#include "instance_id/VODInstanceIDCheckinPreferences.h"

#include <memory>

namespace vod {

inline constexpr const char* kVODInstanceIDCheckinKeychainService = "com.duzive.iid.checkin-service";
inline constexpr const char* kVODInstanceIDCheckinKeychainAccount = "com.duzive.iid.checkin-account";
inline constexpr const char* kVODInstanceIDCheckinKeychainGeneric = "com.duzive.iid";
inline constexpr const char* kVODInstanceIDCheckinPlistFileName = "g-checkin";

class VODInstanceIDCheckinStore {
 public:
  VODInstanceIDCheckinStore(std::string checkinPlistFileName, std::string applicationSupportSubDirectory,
                            std::shared_ptr<KeychainStore> keychain = nullptr);

  bool hasCheckinPlist() const;
  // Writes the credentials (unless pre-cached) then the plist; when the plist cannot be written the
  // keychain item is removed again. The error says which step failed.
  OptionalError saveCheckinPreferences(const VODInstanceIDCheckinPreferences& preferences);
  // The stored record, or nullptr.
  std::shared_ptr<VODInstanceIDCheckinPreferences> cachedCheckinPreferences();
  OptionalError removeCheckinPreferences();

  VODInstanceIDBackupExcludedPlist& plist() { return plist_; }
  VODInstanceIDAuthKeychain& keychain() { return keychain_; }

 private:
  VODInstanceIDBackupExcludedPlist plist_;
  VODInstanceIDAuthKeychain keychain_;
};

} // namespace vod
