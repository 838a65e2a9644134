/*
 * Puts the check-in store and the token store behind one object, passing most calls straight
 * through. Construction does the real work: it looks for a saved library version, treats its
 * absence as a possible reinstall, clears check-in credentials left in the keychain, and then
 * saves the current version. The static directory helpers are independent of that state and work
 * on paths under Application Support.
 */
#include "instance_id/VODInstanceIDStore.h"

#include "instance_id/VODInstanceIDKeyPairStore.h"
#include "instance_id/VODInstanceIDUtilities.h"
#include "platform/stores/Sandbox.h"
#include "platform/stores/UserDefaults.h"

namespace vod {

namespace fs = std::filesystem;

std::shared_ptr<VODInstanceIDStore>
VODInstanceIDStore::initWithDelegate(std::weak_ptr<VODInstanceIDStoreDelegate> delegate,
                                     std::shared_ptr<KeychainStore> keychain) {
  // The keychain pointer is copied, not moved, because the token store below needs the same one.
  auto checkinStore = std::make_shared<VODInstanceIDCheckinStore>(
      kVODInstanceIDCheckinPlistFileName, kVODInstanceIDApplicationSupportSubDirectory, keychain);
  return std::make_shared<VODInstanceIDStore>(
      std::move(checkinStore), VODInstanceIDTokenStore::defaultStore(keychain), std::move(delegate));
}

VODInstanceIDStore::VODInstanceIDStore(std::shared_ptr<VODInstanceIDCheckinStore> checkinStore,
                                       std::shared_ptr<VODInstanceIDTokenStore> tokenStore,
                                       std::weak_ptr<VODInstanceIDStoreDelegate> delegate)
    : checkinStore_(std::move(checkinStore)), tokenStore_(std::move(tokenStore)),
      delegate_(std::move(delegate)) {
  // The order matters: saving the version first would make hasSavedLibraryVersion true and the
  // reset would never run. The delegate may be called from here, so it must be ready before
  // construction, and at that moment the new version is not saved and no shared_ptr owns this
  // store yet.
  resetCredentialsIfNeeded();
  saveLibraryVersion();
}

std::shared_ptr<VODInstanceIDTokenInfo>
VODInstanceIDStore::tokenInfoWithAuthorizedEntity(const std::string& authorizedEntity,
                                                  const std::string& scope) const {
  if (authorizedEntity.empty() || scope.empty()) return nullptr;
  return tokenStore_->tokenInfoWithAuthorizedEntity(authorizedEntity, scope);
}

std::vector<std::shared_ptr<VODInstanceIDTokenInfo>> VODInstanceIDStore::cachedTokenInfos() const {
  return tokenStore_->cachedTokenInfos();
}

OptionalError VODInstanceIDStore::saveTokenInfo(VODInstanceIDTokenInfo& tokenInfo) {
  return tokenStore_->saveTokenInfo(tokenInfo);
}

void VODInstanceIDStore::removeCachedTokenWithAuthorizedEntity(const std::string& authorizedEntity,
                                                               const std::string& scope) {
  if (authorizedEntity.empty() || scope.empty()) {
    VOD_IID_LOG_ERROR(13012, "Will not delete token with invalid entity: %@, scope: %@", authorizedEntity,
                      scope);
    return;
  }
  tokenStore_->removeTokenWithAuthorizedEntity(authorizedEntity, scope);
}

OptionalError VODInstanceIDStore::removeAllCachedTokensWithError() {
  return tokenStore_->removeAllTokensWithError();
}

OptionalError VODInstanceIDStore::saveCheckinPreferences(const VODInstanceIDCheckinPreferences& preferences) {
  return checkinStore_->saveCheckinPreferences(preferences);
}

std::shared_ptr<VODInstanceIDCheckinPreferences> VODInstanceIDStore::cachedCheckinPreferences() {
  return checkinStore_->cachedCheckinPreferences();
}

OptionalError VODInstanceIDStore::removeCheckinPreferences() {
  return checkinStore_->removeCheckinPreferences();
}

// User defaults vanish with the app while keychain items can remain, so a missing version points
// to a fresh install. If the check-in plist exists all the same, the credentials belong to this
// install: they are kept, old stays null and the delegate is not called.
void VODInstanceIDStore::resetCredentialsIfNeeded() {
  if (hasSavedLibraryVersion()) return;
  std::shared_ptr<VODInstanceIDCheckinPreferences> old;
  if (!checkinStore_->hasCheckinPlist()) {
    // Read before the removal, since the delegate needs the old credentials after they have left
    // the keychain. A failed removal is logged and does not stop the delegate call.
    old = checkinStore_->cachedCheckinPreferences();
    if (OptionalError error = checkinStore_->removeCheckinPreferences()) {
      VOD_IID_LOG_ERROR(13003, "Couldn't remove cached checkin preferences. Error: %@", *error);
    } else {
      VOD_IID_LOG_DEBUG(13002, "Removed cached checkin preferences from Keychain.");
    }
  }
  // Both the device ID and the secret must be present; with either one empty the delegate is not
  // called.
  if (old && !old->deviceID().empty() && !old->secretToken().empty()) {
    VOD_IID_LOG_DEBUG(13006, "App reset detected. Will delete server registrations.");
    if (auto delegate = delegate_.lock()) delegate->storeDidDeleteRCMScopedTokensForCheckin(*this, old);
  } else {
    VOD_IID_LOG_DEBUG(
        13009, "App reset detected but no valid checkin auth preferences found. Will not delete server "
               "registrations.");
  }
}

void VODInstanceIDStore::saveLibraryVersion() {
  std::string version = VODInstanceIDCurrentLibraryVersion();
  UserDefaults::standard()->setObject(kVODInstanceIDLibraryVersionKey, Value(version));
  VOD_IID_LOG_INFO(13010, "InstanceID library version %@", version);
}

std::optional<std::string> VODInstanceIDStore::currentSavedLibraryVersion() const {
  return UserDefaults::standard()->stringForKey(kVODInstanceIDLibraryVersionKey);
}

// Tests for a value of any type, whereas currentSavedLibraryVersion asks for a string.
bool VODInstanceIDStore::hasSavedLibraryVersion() const {
  return !UserDefaults::standard()->objectForKey(kVODInstanceIDLibraryVersionKey).isNull();
}

fs::path VODInstanceIDStore::pathForApplicationSupportSubDirectory(const std::string& subDirectory) {
  return Sandbox::applicationSupport() / subDirectory;
}

// Follows symbolic links, so a link to a directory counts here, though
// createApplicationSupportSubDirectory refuses one. Errors give false, as the error_code overload
// does not throw.
bool VODInstanceIDStore::hasApplicationSupportSubDirectory(const std::string& subDirectory) {
  std::error_code ec;
  return fs::is_directory(pathForApplicationSupportSubDirectory(subDirectory), ec);
}

bool VODInstanceIDStore::createApplicationSupportSubDirectory(const std::string& subDirectory) {
  fs::path path = pathForApplicationSupportSubDirectory(subDirectory);
  std::error_code ec;
  // symlink_status looks at the entry itself, so a symbolic link, even one to a directory or to
  // nothing, counts as something in the way and gives false.
  fs::file_status status = fs::symlink_status(path, ec);
  if (fs::exists(status)) {
    if (fs::is_directory(status)) return true;
    VOD_IID_LOG_ERROR(13001, "Found file instead of directory at %@", path.string());
    return false;
  }
  VODInstanceIDBackupExcludedPlist::createApplicationSupportSubDirectory(subDirectory);
  // Success is judged by looking at the disk again rather than by a result from the call above.
  if (!fs::is_directory(path, ec)) {
    VOD_IID_LOG_ERROR(13000, "Cannot create directory %@, error: %@", path.string(), ec.message());
    return false;
  }
  return true;
}

OptionalError VODInstanceIDStore::removeApplicationSupportSubDirectory(const std::string& subDirectory) {
  fs::path path = pathForApplicationSupportSubDirectory(subDirectory);
  std::error_code ec;
  // Checking the entry itself means a dangling link is still found and removed; remove_all deletes
  // a link without following it to its target.
  if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
  fs::remove_all(path, ec);
  if (ec)
    return Error("NSCocoaErrorDomain", ec.value(),
                 Dictionary{{kLocalizedDescriptionKey, Value(ec.message())}});
  return std::nullopt;
}

} // namespace vod
