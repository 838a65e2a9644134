// The keychain wrapper behind every instance-identity store: generic-password items that carry
// this wrapper's identifier in their generic attribute, addressed by service and account ("*"
// matches any) in an access group (the app's fixed default group unless one is named).
//
// With `exact`, "*" is an ordinary service or account name like any other (the token cache keeps
// the default token under the scope "*", which must not address every scope).
//
// Failures carry the keychain's status as the code of an error in "com.duzive.iid"; an empty
// service, account or data is refused with kKeychainBadRequest (-1301).
//
// Thread safety: safe for concurrent use (the keychain store is).
#pragma once

#include "platform/stores/Keychain.h"
#include "platform/text/Error.h"
#include "platform/text/Result.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vod {

struct VODInstanceIDAuthKeychainItem {
  std::string service;
  std::string account;
  Bytes data;
  double modificationDate = 0;
};

class VODInstanceIDAuthKeychain {
 public:
  // `store` nullptr: the app's shared keychain (Keychain::shared()) at each call.
  explicit VODInstanceIDAuthKeychain(std::string identifier, std::shared_ptr<KeychainStore> store = nullptr);

  static KeychainAttributes keychainQueryForService(const std::string& service, const std::string& account,
                                                    const std::optional<std::string>& accessGroup,
                                                    const std::string& generic, bool exact = false);
  KeychainAttributes keychainQueryForService(const std::string& service, const std::string& account,
                                             const std::optional<std::string>& accessGroup,
                                             bool exact = false) const;
  static std::string defaultAccessGroup();

  // Every match (an empty list when none); an error for a failing search.
  Result<std::vector<VODInstanceIDAuthKeychainItem>>
  itemsMatchingService(const std::string& service, const std::string& account,
                       const std::optional<std::string>& accessGroup, bool exact = false) const;
  // The first match; nullopt with the error kKeychainItemNotFound when there is none.
  Result<VODInstanceIDAuthKeychainItem> itemForService(const std::string& service, const std::string& account,
                                                       const std::optional<std::string>& accessGroup,
                                                       bool exact = false) const;
  // Not found counts as success.
  OptionalError removeItemsMatchingService(const std::string& service, const std::string& account,
                                           const std::optional<std::string>& accessGroup, bool exact = false);
  // Replaces the matching items with one item holding `data` (accessible always on this device
  // unless `accessibility` is given).
  OptionalError setData(const Bytes& data, const std::string& service,
                        std::optional<KeychainAccessibility> accessibility, const std::string& account,
                        const std::optional<std::string>& accessGroup, bool exact = false);

  const std::string& generic() const { return generic_; }

 private:
  std::shared_ptr<KeychainStore> store() const;

  const std::string generic_;
  const std::shared_ptr<KeychainStore> store_;
};

// The error of a keychain status.
Error VODInstanceIDKeychainError(int32_t status);

} // namespace vod
