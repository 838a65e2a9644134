// The keychain cache of registration tokens: one generic-password item per (authorized entity,
// scope) pair, service = scope, account = entity, data = the token info's keyed archive, in the
// keychain wrapper "com.duzive.iid-tokens". Tokens are kept nowhere else. One token is addressed
// exactly: the default token's scope "*" names that scope alone, never every scope.
//
// Thread safety: safe for concurrent use (the keychain is); reads and writes are not serialised
// further.
#pragma once

#include "instance_id/VODInstanceIDAuthKeychain.h"
#include "instance_id/VODInstanceIDTokenInfo.h"

#include <memory>
#include <vector>

namespace vod {

inline constexpr const char* kVODInstanceIDTokenKeychainIdentifier = "com.duzive.iid-tokens";

class VODInstanceIDTokenStore {
 public:
  // `keychain` nullptr: the app's shared keychain at each call.
  static std::shared_ptr<VODInstanceIDTokenStore>
  defaultStore(std::shared_ptr<KeychainStore> keychain = nullptr);
  explicit VODInstanceIDTokenStore(VODInstanceIDAuthKeychain keychain);

  // The cached info, or null (a read failure other than "not found" is logged, I-IID015000).
  std::shared_ptr<VODInstanceIDTokenInfo> tokenInfoWithAuthorizedEntity(const std::string& authorizedEntity,
                                                                        const std::string& scope) const;
  // Every item that decodes; the others are skipped.
  std::vector<std::shared_ptr<VODInstanceIDTokenInfo>> cachedTokenInfos() const;
  // Stamps the info's cache time with now and writes it; the failure otherwise.
  OptionalError saveTokenInfo(VODInstanceIDTokenInfo& tokenInfo);
  OptionalError removeTokenWithAuthorizedEntity(const std::string& authorizedEntity,
                                                const std::string& scope);
  OptionalError removeAllTokensWithError();

  // The info in an item's data; null (logged, I-IID015015) when it does not decode.
  static std::shared_ptr<VODInstanceIDTokenInfo>
  tokenInfoFromKeychainItem(const VODInstanceIDAuthKeychainItem& item);

  const VODInstanceIDAuthKeychain& keychain() const { return keychain_; }

 private:
  VODInstanceIDAuthKeychain keychain_;
};

} // namespace vod
