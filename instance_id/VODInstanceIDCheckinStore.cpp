/*
 * Saves, loads and removes one device check-in record that is split between a keychain item and a
 * property list. Saving writes the keychain half first and undoes it if the file cannot be
 * written, so a failed save does not knowingly leave credentials without their plist. Loading
 * starts from the keychain and turns to credentials inside the plist only when the keychain gave
 * no usable pair. That fallback goes through the save path, which rewrites both halves. Calls
 * share the two stores without a lock, so they must not overlap.
 */
#include "instance_id/VODInstanceIDCheckinStore.h"

#include "instance_id/VODInstanceIDUtilities.h"

namespace vod {

VODInstanceIDCheckinStore::VODInstanceIDCheckinStore(std::string checkinPlistFileName,
                                                     std::string applicationSupportSubDirectory,
                                                     std::shared_ptr<KeychainStore> keychain)
    : plist_(std::move(checkinPlistFileName), std::move(applicationSupportSubDirectory)),
      keychain_(kVODInstanceIDCheckinKeychainGeneric, std::move(keychain)) {}

// Looks at the file alone: true says nothing about whether the keychain still holds the
// credentials.
bool VODInstanceIDCheckinStore::hasCheckinPlist() const {
  return plist_.doesFileExist();
}

OptionalError
VODInstanceIDCheckinStore::saveCheckinPreferences(const VODInstanceIDCheckinPreferences& preferences) {
  std::optional<std::string> keychainContent = preferences.checkinKeychainContent();
  if (!keychainContent) {
    VOD_IID_LOG_DEBUG(8000, "Failed to get checkin keychain content from memory.");
    return VODInstanceIDError(kVODInstanceIDErrorCodeMissingCheckin);
  }
  // Both halves are built before either is written, so an incomplete record changes nothing on
  // disk or in the keychain.
  Dictionary plistContent = preferences.checkinPlistContents();
  if (plistContent.empty()) {
    VOD_IID_LOG_DEBUG(8001, "Failed to get checkin plist contents from memory.");
    return VODInstanceIDError(kVODInstanceIDErrorCodeMissingCheckin);
  }
  if (!preferences.hasPreCachedAuthCredentials()) {
    Bytes data(keychainContent->begin(), keychainContent->end());
    if (OptionalError error = keychain_.setData(data, kVODInstanceIDCheckinKeychainService, std::nullopt,
                                                kVODInstanceIDCheckinKeychainAccount,
                                                VODInstanceIDAuthKeychain::defaultAccessGroup())) {
      VOD_IID_LOG_DEBUG(8002, "Failed to save checkin auth credentials to Keychain %@", *error);
      return error;
    }
  }
  OptionalError writeError = plist_.writeDictionary(plistContent);
  if (!writeError) return std::nullopt;
  VOD_IID_LOG_DEBUG(8003, "Failed to save checkin plist contents.Will delete auth credentials");
  if (OptionalError error = keychain_.removeItemsMatchingService(
          kVODInstanceIDCheckinKeychainService, kVODInstanceIDCheckinKeychainAccount,
          VODInstanceIDAuthKeychain::defaultAccessGroup())) {
    VOD_IID_LOG_DEBUG(8004, "Failed to remove checkin auth credentials from Keychain %@.", *error);
  }
  // The caller gets the plist error even when the cleanup above failed too; that second failure is
  // only logged.
  return writeError;
}

std::shared_ptr<VODInstanceIDCheckinPreferences> VODInstanceIDCheckinStore::cachedCheckinPreferences() {
  Result<VODInstanceIDAuthKeychainItem> item =
      keychain_.itemForService(kVODInstanceIDCheckinKeychainService, kVODInstanceIDCheckinKeychainAccount,
                               VODInstanceIDAuthKeychain::defaultAccessGroup());
  std::shared_ptr<VODInstanceIDCheckinPreferences> preferences;
  if (item.ok()) {
    const Bytes& data = item.value().data;
    preferences = VODInstanceIDCheckinPreferences::preferencesFromKeychainContents(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  } else if (item.error().code != kKeychainItemNotFound) {
    VOD_IID_LOG_ERROR(8006, "Failed to read checkin auth credentials from keychain %@", item.error());
    return nullptr;
  }
  std::optional<Dictionary> plist = plist_.contentAsDictionary();
  if (!preferences && plist) {
    // An older plist kept the credentials itself: move them into the keychain and out of the file.
    // The keychain's pair, when there is one, always wins.
    const Value* id = plist->find(kVODInstanceIDLegacyDeviceAuthIdKey);
    const Value* secret = plist->find(kVODInstanceIDLegacySecretTokenKey);
    // Half a pair is no use: both values must be non-empty strings, or the record counts as
    // absent.
    if (id && secret && id->isString() && secret->isString() && !id->asString().empty() &&
        !secret->asString().empty()) {
      preferences = std::make_shared<VODInstanceIDCheckinPreferences>(id->asString(), secret->asString());
      // Saving rebuilds the plist from the record, so the file's other fields must be loaded first
      // or the rewrite would lose them.
      preferences->updateWithCheckinPlistContents(*plist);
      // An empty error means the save worked. If it failed, the record is still returned, filled
      // from the dictionary read earlier.
      if (!saveCheckinPreferences(*preferences)) {
        plist = plist_.contentAsDictionary(); // now without the credentials
      }
    }
  }
  if (!preferences) return nullptr;
  if (plist) preferences->updateWithCheckinPlistContents(*plist);
  return preferences;
}

OptionalError VODInstanceIDCheckinStore::removeCheckinPreferences() {
  // If the credentials cannot be removed, the plist is left alone and the call can be repeated.
  if (OptionalError error = keychain_.removeItemsMatchingService(
          kVODInstanceIDCheckinKeychainService, kVODInstanceIDCheckinKeychainAccount,
          VODInstanceIDAuthKeychain::defaultAccessGroup())) {
    VOD_IID_LOG_DEBUG(8005, "Failed to remove checkin auth credentials from Keychain %@", *error);
    return error;
  }
  return plist_.deleteFile();
}

} // namespace vod
