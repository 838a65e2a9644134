// VODAuthKeychain: the authentication client's small key-value store on top of the keychain
// (generic-password items of one service; keys are short strings, values bytes).
//
// Layouts: the current one keeps a key's value under the store's service with the account
// "rivudiza_auth_1_" + key, written readable after the first unlock on this device only. An older
// layout kept it under the bare key as the account and any service (within this app's keychain).
// The first read of a key that finds only an old item moves it to the current layout and deletes
// the old one; the old layout is searched (and deleted) at most once per key and store object.
//
// A read whose current-layout step fails returns that error and never goes on to the old layout,
// so old data cannot overwrite an item that merely failed to read.
//
// Errors are VODAuthErrorUtils::keychainErrorWithFunction (17995, "<function> (<status>)"). An
// empty key raises kInvalidArgumentException "The key cannot be nil or empty." before anything is
// read or written.
//
// Thread safety: every member may be called from any thread (the app uses it on the authentication
// work queue); the remembered keys are locked.
#pragma once

#include "platform/stores/Keychain.h"
#include "platform/text/Result.h"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vod {

// The storage interface the authentication client's state is kept through.
class VODAuthStorage {
 public:
  virtual ~VODAuthStorage() = default;
  // The value of `key`; nullopt when there is none (no error).
  virtual Result<std::optional<Bytes>> dataForKey(std::string_view key) = 0;
  // Stores `data` under `key`, replacing any value.
  virtual OptionalError setData(const Bytes& data, std::string_view key) = 0;
  // Removes the value of `key`; removing an absent key succeeds.
  virtual OptionalError removeDataForKey(std::string_view key) = 0;
};

inline constexpr const char* kVODAuthKeychainAccountPrefix = "rivudiza_auth_1_";

class VODAuthKeychain : public VODAuthStorage {
 public:
  // A store for `service` over `store` (the app's keychain when null).
  explicit VODAuthKeychain(std::string service, std::shared_ptr<KeychainStore> store = nullptr);
  VODAuthKeychain(const VODAuthKeychain&) = delete;
  VODAuthKeychain& operator=(const VODAuthKeychain&) = delete;

  Result<std::optional<Bytes>> dataForKey(std::string_view key) override;
  OptionalError setData(const Bytes& data, std::string_view key) override;
  OptionalError removeDataForKey(std::string_view key) override;

  const std::string& service() const { return service_; }

  // The queries of a key's current and old-layout items.
  KeychainAttributes genericPasswordQueryWithKey(std::string_view key) const;
  static KeychainAttributes legacyGenericPasswordQueryWithKey(std::string_view key);

 private:
  Result<std::optional<Bytes>> itemWithQuery(const KeychainAttributes& query);
  OptionalError setItemWithQuery(const KeychainAttributes& query, const KeychainAttributes& attributes,
                                 const Bytes& data);
  OptionalError deleteItemWithQuery(const KeychainAttributes& query);
  void deleteLegacyItemWithKey(std::string_view key);
  bool legacyEntryDeleted(std::string_view key) const;
  void markLegacyEntryDeleted(std::string_view key);

  const std::string service_;
  const std::shared_ptr<KeychainStore> store_;
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> legacyEntryDeletedForKey_;
};

} // namespace vod
