// VODAKeychainWrapper: short string values kept in the keychain as generic passwords, one item per
// identifier and app ID (service = the app ID, account and generic attribute = the identifier's
// UTF-8 bytes), outside the app's own files. The engine keeps its first-open marker here.
//
// The items live in the platform keychain (Keychain::shared(), or the store given). Values are never
// logged. Failures never throw: upsert answers false, reads answer nullopt, delete is silent.
//
// Thread safety: no state of its own; the keychain store is safe from any thread.
#pragma once

#include "platform/stores/Keychain.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

class VODAKeychainWrapper {
 public:
  VODAKeychainWrapper() = delete;

  // Stores `value` under the identifier and app ID: updates an item that holds a non-empty value in
  // place, adds one otherwise. False for an empty value, identifier or app ID, or a keychain failure.
  static bool upsertKeychainValue(std::string_view value, std::string_view identifier, std::string_view appID,
                                  const std::shared_ptr<KeychainStore>& store = nullptr);
  // The stored value; nullopt when there is none or it is empty.
  static std::optional<std::string>
  keychainValueWithIdentifier(std::string_view identifier, std::string_view appID,
                              const std::shared_ptr<KeychainStore>& store = nullptr);
  // Deletes the items of the identifier and app ID; the result is not reported.
  static void deleteKeychainValueWithIdentifier(std::string_view identifier, std::string_view appID,
                                                const std::shared_ptr<KeychainStore>& store = nullptr);
  // The query of an item: class, service, generic and account; nullopt when the identifier or the
  // app ID is empty.
  static std::optional<KeychainAttributes> searchDirectoryForIdentifier(std::string_view identifier,
                                                                        std::string_view appID);
  // The stored bytes of the first matching item; nullopt on any status other than success.
  static std::optional<Bytes>
  keychainDataWithIdentifier(std::string_view identifier, std::string_view appID,
                             const std::shared_ptr<KeychainStore>& store = nullptr);
};

} // namespace vod
