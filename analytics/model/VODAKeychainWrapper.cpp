/*
 * Stores, reads and deletes strings as keychain items. Each operation starts from the query built
 * by searchDirectoryForIdentifier and gives up when there is none, so an empty identifier or app
 * ID does not reach the store. Reading a string goes through the byte reader, and upsert reads
 * first to choose between updating and adding. When no store is passed, the shared keychain is
 * used.
 */
#include "analytics/model/VODAKeychainWrapper.h"

namespace vod {
namespace {

std::shared_ptr<KeychainStore> storeOrShared(const std::shared_ptr<KeychainStore>& store) {
  return store ? store : Keychain::shared();
}

Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

} // namespace

std::optional<KeychainAttributes>
VODAKeychainWrapper::searchDirectoryForIdentifier(std::string_view identifier, std::string_view appID) {
  if (identifier.empty() || appID.empty()) return std::nullopt;
  KeychainAttributes query;
  query.itemClass = KeychainItemClass::GenericPassword;
  query.service = std::string(appID);
  // The identifier goes in twice, as bytes and as text. An upsert adds new items with these same
  // attributes, which is what lets later queries find them.
  query.generic = bytesOf(identifier);
  query.account = std::string(identifier);
  return query;
}

std::optional<Bytes>
VODAKeychainWrapper::keychainDataWithIdentifier(std::string_view identifier, std::string_view appID,
                                                const std::shared_ptr<KeychainStore>& store) {
  std::optional<KeychainAttributes> query = searchDirectoryForIdentifier(identifier, appID);
  if (!query) return std::nullopt;
  KeychainMatches matches = storeOrShared(store)->copyMatching(*query, 1);
  // A success status with no items also counts as not found, which guards the front() below.
  if (matches.status != kKeychainSuccess || matches.items.empty()) return std::nullopt;
  return std::move(matches.items.front().data);
}

std::optional<std::string>
VODAKeychainWrapper::keychainValueWithIdentifier(std::string_view identifier, std::string_view appID,
                                                 const std::shared_ptr<KeychainStore>& store) {
  std::optional<Bytes> data = keychainDataWithIdentifier(identifier, appID, store);
  if (!data || data->empty()) return std::nullopt;
  return std::string(data->begin(), data->end());
}

bool VODAKeychainWrapper::upsertKeychainValue(std::string_view value, std::string_view identifier,
                                              std::string_view appID,
                                              const std::shared_ptr<KeychainStore>& given) {
  if (value.empty()) return false;
  std::optional<KeychainAttributes> query = searchDirectoryForIdentifier(identifier, appID);
  if (!query) return false;
  // Resolved once, so that the read and the write that follow go to the same store.
  std::shared_ptr<KeychainStore> store = storeOrShared(given);
  // Kept apart from the query: update takes it as a separate argument, while add needs it merged
  // into a copy of the query's attributes.
  KeychainAttributes accessible;
  accessible.accessible = KeychainAccessibility::AlwaysThisDeviceOnly;
  if (keychainValueWithIdentifier(identifier, appID, store)) {
    return store->update(*query, accessible, bytesOf(value)) == kKeychainSuccess;
  }
  KeychainAttributes item = *query;
  item.apply(accessible);
  return store->add(item, bytesOf(value)) == kKeychainSuccess;
}

void VODAKeychainWrapper::deleteKeychainValueWithIdentifier(std::string_view identifier,
                                                            std::string_view appID,
                                                            const std::shared_ptr<KeychainStore>& store) {
  std::optional<KeychainAttributes> query = searchDirectoryForIdentifier(identifier, appID);
  // The status is discarded, so a caller cannot tell a missing item from a failed removal.
  if (query) (void)storeOrShared(store)->remove(*query);
}

} // namespace vod
