/*
 * Reads, writes and removes generic-password keychain items that share the identifier given at
 * construction. Each operation turns its service, account and access group into a query, passes
 * that to the store in use and converts a failing status into an error in the keychain error
 * domain. A missing item is treated differently by operation: listing gives an empty list, removal
 * counts as success, and only the single-item lookup reports an error.
 */
#include "instance_id/VODInstanceIDAuthKeychain.h"

#include "instance_id/VODInstanceIDUtilities.h"

#include <limits>

namespace vod {

Error VODInstanceIDKeychainError(int32_t status) {
  return Error(kVODInstanceIDKeychainErrorDomain, status);
}

VODInstanceIDAuthKeychain::VODInstanceIDAuthKeychain(std::string identifier,
                                                     std::shared_ptr<KeychainStore> store)
    : generic_(std::move(identifier)), store_(std::move(store)) {}

std::shared_ptr<KeychainStore> VODInstanceIDAuthKeychain::store() const {
  // A null store falls back to the shared keychain, looked up on each call, so an injected store
  // replaces it for all operations here.
  return store_ ? store_ : Keychain::shared();
}

KeychainAttributes
VODInstanceIDAuthKeychain::keychainQueryForService(const std::string& service, const std::string& account,
                                                   const std::optional<std::string>& accessGroup,
                                                   const std::string& generic, bool exact) {
  KeychainAttributes query;
  query.itemClass = KeychainItemClass::GenericPassword;
  // An empty or "*" identifier leaves the query unrestricted by identifier. Unlike account and
  // service below, "*" is a wildcard here even when exact is true.
  if (!generic.empty() && generic != "*") query.generic = Bytes(generic.begin(), generic.end());
  // With exact false, "*" is a wildcard and the attribute is left out: service "s" with account
  // "*" queries by service alone. With exact true the same call looks for an account literally
  // named "*".
  if (!account.empty() && (exact || account != "*")) query.account = account;
  if (!service.empty() && (exact || service != "*")) query.service = service;
  if (accessGroup) query.accessGroup = *accessGroup;
  return query;
}

KeychainAttributes
VODInstanceIDAuthKeychain::keychainQueryForService(const std::string& service, const std::string& account,
                                                   const std::optional<std::string>& accessGroup,
                                                   bool exact) const {
  return keychainQueryForService(service, account, accessGroup, generic_, exact);
}

std::string VODInstanceIDAuthKeychain::defaultAccessGroup() {
  return kKeychainDefaultAccessGroup;
}

Result<std::vector<VODInstanceIDAuthKeychainItem>>
VODInstanceIDAuthKeychain::itemsMatchingService(const std::string& service, const std::string& account,
                                                const std::optional<std::string>& accessGroup,
                                                bool exact) const {
  using R = Result<std::vector<VODInstanceIDAuthKeychainItem>>;
  // The query builder drops empty strings, which would silently widen the search, so a caller must
  // ask for a wildcard with "*" instead.
  if (service.empty() || account.empty()) return R(VODInstanceIDKeychainError(kKeychainBadRequest));
  KeychainMatches matches = store()->copyMatching(
      keychainQueryForService(service, account, accessGroup, exact), std::numeric_limits<size_t>::max());
  std::vector<VODInstanceIDAuthKeychainItem> items;
  // Finding nothing is a normal result here; itemForService turns the empty list back into a
  // not-found error.
  if (matches.status == kKeychainItemNotFound) return R(std::move(items));
  if (matches.status != kKeychainSuccess) return R(VODInstanceIDKeychainError(matches.status));
  for (KeychainItem& item : matches.items) {
    items.push_back(VODInstanceIDAuthKeychainItem{item.attributes.service.value_or(""),
                                                  item.attributes.account.value_or(""), std::move(item.data),
                                                  item.modificationDate});
  }
  return R(std::move(items));
}

Result<VODInstanceIDAuthKeychainItem>
VODInstanceIDAuthKeychain::itemForService(const std::string& service, const std::string& account,
                                          const std::optional<std::string>& accessGroup, bool exact) const {
  using R = Result<VODInstanceIDAuthKeychainItem>;
  auto items = itemsMatchingService(service, account, accessGroup, exact);
  if (!items.ok()) return R(items.error());
  if (items.value().empty()) return R(VODInstanceIDKeychainError(kKeychainItemNotFound));
  // When several items match, the first in the store's order is returned and the rest are ignored.
  return R(std::move(items.value().front()));
}

OptionalError
VODInstanceIDAuthKeychain::removeItemsMatchingService(const std::string& service, const std::string& account,
                                                      const std::optional<std::string>& accessGroup,
                                                      bool exact) {
  if (service.empty() || account.empty()) return VODInstanceIDKeychainError(kKeychainBadRequest);
  // A wildcard query can cover many items, for example all accounts of one service.
  int32_t status = store()->remove(keychainQueryForService(service, account, accessGroup, exact));
  if (status == kKeychainSuccess || status == kKeychainItemNotFound) return std::nullopt;
  return VODInstanceIDKeychainError(status);
}

OptionalError VODInstanceIDAuthKeychain::setData(const Bytes& data, const std::string& service,
                                                 std::optional<KeychainAccessibility> accessibility,
                                                 const std::string& account,
                                                 const std::optional<std::string>& accessGroup, bool exact) {
  if (service.empty() || account.empty() || data.empty())
    return VODInstanceIDKeychainError(kKeychainBadRequest);
  KeychainAttributes query = keychainQueryForService(service, account, accessGroup, exact);
  KeychainAttributes attributes = query;
  // Accessibility is set only on the new item's attributes, not on the query, so an old item
  // stored with a different accessibility is still matched and replaced.
  attributes.accessible = accessibility.value_or(KeychainAccessibility::AlwaysThisDeviceOnly);
  // The old item goes and the new one comes in one write of the store.
  int32_t status = store()->replace(query, attributes, data);
  if (status != kKeychainSuccess) return VODInstanceIDKeychainError(status);
  return std::nullopt;
}

} // namespace vod
