// The stores of instance identity behind one object: the device check-in store ("g-checkin" in
// the Application Support subdirectory "Duzive/RivudizaInstanceID") and the token store. Made
// once per token manager; on creation it detects a reinstall (no "DMSInstanceID-version" in the
// user defaults and no check-in plist) and hands the credentials the previous install left in the
// keychain to its delegate, so that their server registrations can be deleted; then it records
// the library version.
//
// Thread safety: the token calls are safe for concurrent use; the check-in calls are serialised by
// their one caller (the check-in scheduler).
#pragma once

#include "instance_id/VODInstanceIDCheckinStore.h"
#include "instance_id/VODInstanceIDTokenStore.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vod {

inline constexpr const char* kVODInstanceIDLibraryVersionKey = "DMSInstanceID-version";

class VODInstanceIDStore;

class VODInstanceIDStoreDelegate {
 public:
  virtual ~VODInstanceIDStoreDelegate() = default;
  // The install was reset; `checkin` holds the credentials of the previous install.
  virtual void
  storeDidDeleteRCMScopedTokensForCheckin(VODInstanceIDStore& store,
                                          std::shared_ptr<VODInstanceIDCheckinPreferences> checkin) = 0;
};

class VODInstanceIDStore {
 public:
  // The default stores in the app's keychain (or `keychain`).
  static std::shared_ptr<VODInstanceIDStore>
  initWithDelegate(std::weak_ptr<VODInstanceIDStoreDelegate> delegate,
                   std::shared_ptr<KeychainStore> keychain = nullptr);
  // Keeps the stores, runs resetCredentialsIfNeeded, then saveLibraryVersion.
  VODInstanceIDStore(std::shared_ptr<VODInstanceIDCheckinStore> checkinStore,
                     std::shared_ptr<VODInstanceIDTokenStore> tokenStore,
                     std::weak_ptr<VODInstanceIDStoreDelegate> delegate);
  VODInstanceIDStore(const VODInstanceIDStore&) = delete;
  VODInstanceIDStore& operator=(const VODInstanceIDStore&) = delete;

  // Null for an empty entity or scope.
  std::shared_ptr<VODInstanceIDTokenInfo> tokenInfoWithAuthorizedEntity(const std::string& authorizedEntity,
                                                                        const std::string& scope) const;
  std::vector<std::shared_ptr<VODInstanceIDTokenInfo>> cachedTokenInfos() const;
  OptionalError saveTokenInfo(VODInstanceIDTokenInfo& tokenInfo);
  // Refuses an empty entity or scope (logged, I-IID013012).
  void removeCachedTokenWithAuthorizedEntity(const std::string& authorizedEntity, const std::string& scope);
  OptionalError removeAllCachedTokensWithError();

  OptionalError saveCheckinPreferences(const VODInstanceIDCheckinPreferences& preferences);
  std::shared_ptr<VODInstanceIDCheckinPreferences> cachedCheckinPreferences();
  OptionalError removeCheckinPreferences();

  void resetCredentialsIfNeeded();
  void saveLibraryVersion();
  std::optional<std::string> currentSavedLibraryVersion() const;
  bool hasSavedLibraryVersion() const;

  const std::shared_ptr<VODInstanceIDCheckinStore>& checkinStore() const { return checkinStore_; }
  const std::shared_ptr<VODInstanceIDTokenStore>& tokenStore() const { return tokenStore_; }

  // "<Application Support>/<subDirectory>".
  static std::filesystem::path pathForApplicationSupportSubDirectory(const std::string& subDirectory);
  static bool hasApplicationSupportSubDirectory(const std::string& subDirectory);
  // True when the directory exists or was made; false (logged) when a file is in the way or it
  // cannot be made.
  static bool createApplicationSupportSubDirectory(const std::string& subDirectory);
  // Success also when it is absent.
  static OptionalError removeApplicationSupportSubDirectory(const std::string& subDirectory);

 private:
  const std::shared_ptr<VODInstanceIDCheckinStore> checkinStore_;
  const std::shared_ptr<VODInstanceIDTokenStore> tokenStore_;
  const std::weak_ptr<VODInstanceIDStoreDelegate> delegate_;
};

} // namespace vod
