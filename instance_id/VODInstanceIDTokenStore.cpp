/*
 * Keeps token infos in the keychain, one archived info per item, with no copy in memory, so each
 * lookup reads the keychain again. Saving and removing log a failure and also return it, while
 * reading turns a failure into a null or a shorter list. Both ways of reading decode items through
 * tokenInfoFromKeychainItem().
 */
#include "instance_id/VODInstanceIDTokenStore.h"

#include "instance_id/VODInstanceIDUtilities.h"
#include "platform/threads/Clock.h"

namespace vod {

std::shared_ptr<VODInstanceIDTokenStore>
VODInstanceIDTokenStore::defaultStore(std::shared_ptr<KeychainStore> keychain) {
  return std::make_shared<VODInstanceIDTokenStore>(
      VODInstanceIDAuthKeychain(kVODInstanceIDTokenKeychainIdentifier, std::move(keychain)));
}

VODInstanceIDTokenStore::VODInstanceIDTokenStore(VODInstanceIDAuthKeychain keychain)
    : keychain_(std::move(keychain)) {}

std::shared_ptr<VODInstanceIDTokenInfo>
VODInstanceIDTokenStore::tokenInfoWithAuthorizedEntity(const std::string& authorizedEntity,
                                                       const std::string& scope) const {
  // The final true asks for an exact match. Scope "*" is a real scope here, that of the default
  // token, whereas in cachedTokenInfos() the same "*" matches every item.
  Result<VODInstanceIDAuthKeychainItem> item = keychain_.itemForService(
      scope, authorizedEntity, VODInstanceIDAuthKeychain::defaultAccessGroup(), true);
  if (!item.ok()) {
    // Not found is the ordinary cache miss and stays out of the log; both cases return null, so
    // the caller cannot tell them apart.
    if (item.error().code != kKeychainItemNotFound) {
      VOD_IID_LOG_INFO(15000, "Couldn't retrieve token from Keychain: %@", item.error());
    }
    return nullptr;
  }
  return tokenInfoFromKeychainItem(item.value());
}

std::vector<std::shared_ptr<VODInstanceIDTokenInfo>> VODInstanceIDTokenStore::cachedTokenInfos() const {
  std::vector<std::shared_ptr<VODInstanceIDTokenInfo>> infos;
  Result<std::vector<VODInstanceIDAuthKeychainItem>> items =
      keychain_.itemsMatchingService("*", "*", VODInstanceIDAuthKeychain::defaultAccessGroup());
  // After a keychain failure the caller gets an empty list, just as with an empty cache; only the
  // log shows the difference.
  if (!items.ok()) {
    VOD_IID_LOG_WARNING(15014, "Couldn't retrieve cached tokens from Keychain: %@", items.error());
    return infos;
  }
  for (const VODInstanceIDAuthKeychainItem& item : items.value()) {
    // An item that does not decode is left out of the list but stays in the keychain, and does not
    // keep the others from being returned.
    if (auto info = tokenInfoFromKeychainItem(item)) infos.push_back(std::move(info));
  }
  return infos;
}

std::shared_ptr<VODInstanceIDTokenInfo>
VODInstanceIDTokenStore::tokenInfoFromKeychainItem(const VODInstanceIDAuthKeychainItem& item) {
  Result<std::shared_ptr<VODInstanceIDTokenInfo>> info = VODInstanceIDTokenInfo::unarchive(item.data);
  if (!info.ok()) {
    VOD_IID_LOG_DEBUG(15015, "Unable to parse token info from Keychain item; item was in an invalid format");
    return nullptr;
  }
  return info.value();
}

OptionalError VODInstanceIDTokenStore::saveTokenInfo(VODInstanceIDTokenInfo& tokenInfo) {
  // The time is set before archiving so that it becomes part of the stored data. It changes the
  // caller's object, and stays changed even when the save then fails.
  tokenInfo.setCacheTime(Clock::shared()->now());
  Result<Bytes> data = tokenInfo.archivedData();
  OptionalError error;
  if (!data.ok()) {
    // If archiving fails the keychain is not touched, so a token stored earlier for this pair
    // remains.
    error = data.error();
  } else {
    error = keychain_.setData(data.value(), tokenInfo.scope(), std::nullopt, tokenInfo.authorizedEntity(),
                              VODInstanceIDAuthKeychain::defaultAccessGroup(), true);
  }
  if (error) {
    VOD_IID_LOG_ERROR(15006, "Error unable to save token info to keychain %@", *error);
  } else {
    VOD_IID_LOG_INFO(15007, "Cached new token info for authorizedEntity: %@, scope: %@",
                     tokenInfo.authorizedEntity(), tokenInfo.scope());
  }
  return error;
}

OptionalError VODInstanceIDTokenStore::removeTokenWithAuthorizedEntity(const std::string& authorizedEntity,
                                                                       const std::string& scope) {
  // Exact match again: without it, deleting the default token, whose scope is "*", would match the
  // entity's tokens of every scope.
  OptionalError error = keychain_.removeItemsMatchingService(
      scope, authorizedEntity, VODInstanceIDAuthKeychain::defaultAccessGroup(), true);
  if (error) {
    VOD_IID_LOG_ERROR(15008, "Error failed to delete token from Keychain %@", *error);
  } else {
    VOD_IID_LOG_INFO(15009, "Successfully removed token from keychain for auth entity: %@ scope: %@",
                     authorizedEntity, scope);
  }
  return error;
}

OptionalError VODInstanceIDTokenStore::removeAllTokensWithError() {
  // Here both "*" are wildcards, so the exact flag is not passed.
  OptionalError error =
      keychain_.removeItemsMatchingService("*", "*", VODInstanceIDAuthKeychain::defaultAccessGroup());
  if (error) {
    VOD_IID_LOG_ERROR(15012, "Error failed to remove all tokens from keychain %@", *error);
  } else {
    VOD_IID_LOG_INFO(15013, "Successfully removed all IID tokens");
  }
  return error;
}

} // namespace vod
