/*
 * Keeps byte values in the keychain and carries items of an older layout over when they are first
 * read. Reads, writes and removals build a query from the key and pass it to helpers that turn
 * keychain statuses into results or errors. A set of keys, guarded by the mutex, remembers where
 * the old layout needs no further look. The lock covers that set and not the keychain calls.
 */
#include "auth/VODAuthKeychain.h"

#include "auth/rpc/VODAuthErrorUtils.h"
#include "auth/rpc/VODAuthExceptionUtils.h"

namespace vod {
namespace {

using DataResult = Result<std::optional<Bytes>>;

void checkKey(std::string_view key) {
  if (key.empty())
    VODAuthExceptionUtils::raiseInvalidParameterExceptionWithReason("The key cannot be nil or empty.");
}

} // namespace

VODAuthKeychain::VODAuthKeychain(std::string service, std::shared_ptr<KeychainStore> store)
    : service_(std::move(service)), store_(store ? std::move(store) : Keychain::shared()) {}

KeychainAttributes VODAuthKeychain::genericPasswordQueryWithKey(std::string_view key) const {
  KeychainAttributes query;
  query.itemClass = KeychainItemClass::GenericPassword;
  // The key "user" gives the account "rivudiza_auth_1_user", which keeps current items apart from
  // old ones filed under the bare key.
  query.account = kVODAuthKeychainAccountPrefix + std::string(key);
  query.service = service_;
  return query;
}

KeychainAttributes VODAuthKeychain::legacyGenericPasswordQueryWithKey(std::string_view key) {
  KeychainAttributes query;
  query.itemClass = KeychainItemClass::GenericPassword;
  query.account = std::string(key);
  return query;
}

DataResult VODAuthKeychain::itemWithQuery(const KeychainAttributes& query) {
  // Two matches are asked for so that a duplicate shows up.
  KeychainMatches matches = store_->copyMatching(query, 2);
  if (matches.status == kKeychainSuccess) {
    // Success with any other count, such as two matches, is reported as an error carrying the
    // success status, because picking one item would be arbitrary.
    if (matches.items.size() == 1) return DataResult(std::optional<Bytes>(matches.items.front().data));
    return DataResult(VODAuthErrorUtils::keychainErrorWithFunction("SecItemCopyMatching", kKeychainSuccess));
  }
  if (matches.status == kKeychainItemNotFound) return DataResult(std::optional<Bytes>());
  return DataResult(VODAuthErrorUtils::keychainErrorWithFunction("SecItemCopyMatching", matches.status));
}

OptionalError VODAuthKeychain::setItemWithQuery(const KeychainAttributes& query,
                                                const KeychainAttributes& attributes, const Bytes& data) {
  KeychainAttributes item = attributes;
  item.apply(query);
  // Adding comes first and the duplicate status switches to an update, so no separate read is
  // needed to learn whether the item exists.
  int32_t status = store_->add(item, data);
  if (status == kKeychainDuplicateItem) {
    status = store_->update(query, attributes, data);
    if (status != kKeychainSuccess)
      return VODAuthErrorUtils::keychainErrorWithFunction("SecItemUpdate", status);
    return std::nullopt;
  }
  if (status != kKeychainSuccess) return VODAuthErrorUtils::keychainErrorWithFunction("SecItemAdd", status);
  return std::nullopt;
}

OptionalError VODAuthKeychain::deleteItemWithQuery(const KeychainAttributes& query) {
  int32_t status = store_->remove(query);
  if (status == kKeychainSuccess || status == kKeychainItemNotFound) return std::nullopt;
  return VODAuthErrorUtils::keychainErrorWithFunction("SecItemDelete", status);
}

bool VODAuthKeychain::legacyEntryDeleted(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return legacyEntryDeletedForKey_.find(key) != legacyEntryDeletedForKey_.end();
}

void VODAuthKeychain::markLegacyEntryDeleted(std::string_view key) {
  std::lock_guard lock(mutex_);
  legacyEntryDeletedForKey_.emplace(key);
}

void VODAuthKeychain::deleteLegacyItemWithKey(std::string_view key) {
  if (legacyEntryDeleted(key)) return;
  (void)store_->remove(legacyGenericPasswordQueryWithKey(key)); // its status does not matter
  markLegacyEntryDeleted(key);
}

DataResult VODAuthKeychain::dataForKey(std::string_view key) {
  checkKey(key);
  DataResult current = itemWithQuery(genericPasswordQueryWithKey(key));
  // A failed read stops here: going on could overwrite the unreadable item with old data.
  if (!current.ok() || current.value()) return current;
  if (legacyEntryDeleted(key)) return current;

  DataResult legacy = itemWithQuery(legacyGenericPasswordQueryWithKey(key));
  if (!legacy.ok()) return legacy;
  if (!legacy.value()) {
    // Finding nothing counts as deleted, so later reads of this key skip the second search.
    markLegacyEntryDeleted(key);
    return legacy;
  }
  // The new copy is written before the old one is deleted: if the write fails, the old item stays
  // and the next read tries the move again.
  if (OptionalError error = setData(*legacy.value(), key)) return DataResult(*error);
  deleteLegacyItemWithKey(key);
  return legacy;
}

OptionalError VODAuthKeychain::setData(const Bytes& data, std::string_view key) {
  checkKey(key);
  KeychainAttributes attributes;
  attributes.accessible = KeychainAccessibility::AfterFirstUnlockThisDeviceOnly;
  return setItemWithQuery(genericPasswordQueryWithKey(key), attributes, data);
}

OptionalError VODAuthKeychain::removeDataForKey(std::string_view key) {
  checkKey(key);
  if (OptionalError error = deleteItemWithQuery(genericPasswordQueryWithKey(key))) return error;
  // The old item has to go too, or the next dataForKey could find it and bring the removed value
  // back.
  deleteLegacyItemWithKey(key);
  return std::nullopt;
}

} // namespace vod
