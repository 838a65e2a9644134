// Loads, creates, caches and deletes the install's key pair, and keeps the plist
// "com.duzive.iid-keypair" that records when the pair was made and its instance ID.
//
// A keychain pair without its plist entry is never used: it is deleted and a new one made.
//
// Thread safety: loadKeyPair runs under the store's lock, so concurrent callers never make two
// pairs; the other operations also take it, and the delegate is called after it is released.
#pragma once

#include "instance_id/VODInstanceIDBackupExcludedPlist.h"
#include "instance_id/VODInstanceIDKeyPair.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace vod {

class VODInstanceIDKeyPairStore;

class VODInstanceIDKeyPairStoreDelegate {
 public:
  virtual ~VODInstanceIDKeyPairStoreDelegate() = default;
  virtual void keyPairStoreDidDeleteKeyPair(VODInstanceIDKeyPairStore& store) = 0;
};

inline constexpr const char* kVODInstanceIDApplicationSupportSubDirectory = "Duzive/RivudizaInstanceID";

class VODInstanceIDKeyPairStore {
 public:
  // `keychain` nullptr: the app's shared keychain, taken now.
  explicit VODInstanceIDKeyPairStore(std::shared_ptr<KeychainStore> keychain = nullptr);
  VODInstanceIDKeyPairStore(const VODInstanceIDKeyPairStore&) = delete;
  VODInstanceIDKeyPairStore& operator=(const VODInstanceIDKeyPairStore&) = delete;

  // The cached pair, else the stored one, else a new one.
  Result<std::shared_ptr<const VODInstanceIDKeyPair>> loadKeyPair();
  // The plist's recorded instance ID when there is one, else the loaded pair's.
  Result<std::string> appIdentity();
  // Deletes the stored pair when the plist file is missing.
  void invalidateKeyPairsIfNeeded();
  bool hasCachedKeyPairs();
  Result<std::shared_ptr<const VODInstanceIDKeyPair>>
  validCachedKeyPairWithSubtype(const std::string& subtype);
  Result<std::shared_ptr<const VODInstanceIDKeyPair>> cachedKeyPairWithSubtype(const std::string& subtype);
  Result<std::shared_ptr<const VODInstanceIDKeyPair>>
  generateAndSaveKeyWithSubtype(const std::string& subtype, int64_t creationTime);
  OptionalError deleteSavedKeyPairWithSubtype(const std::string& subtype);
  OptionalError removeKeyPairCreationTimePlist();

  void setDelegate(std::weak_ptr<VODInstanceIDKeyPairStoreDelegate> delegate);

  static std::string publicTagWithSubtype(const std::string& subtype);
  static std::string privateTagWithSubtype(const std::string& subtype);
  static std::string creationTimeKeyWithSubtype(const std::string& subtype);
  static std::string appIDKeyWithSubtype(const std::string& subtype);
  static std::string keyStoreFileName();

  VODInstanceIDBackupExcludedPlist& plistForTesting() { return plist_; }

 private:
  OptionalError deleteSavedKeyPairLocked(const std::string& subtype, bool& deleted);

  std::recursive_mutex mutex_;
  const std::shared_ptr<KeychainStore> keychain_;
  VODInstanceIDBackupExcludedPlist plist_;
  std::shared_ptr<const VODInstanceIDKeyPair> keyPair_;
  int32_t keychainEntitlementsErrorCount_ = 0;
  std::weak_ptr<VODInstanceIDKeyPairStoreDelegate> delegate_;
};

} // namespace vod
