// The install's RSA-2048 key pair, its keychain items and the functions that sign with it.
//
// The pair lives in the keychain as two key items addressed by application tag ("com.duzive.iid-"
// + subtype + "|P|" for the public key, "|K|" for the private key), key type "RSA". The public
// item's data is the PKCS#1 RSAPublicKey DER, the private item's the PKCS#1 RSAPrivateKey DER; the
// keychain folder keeps both private (0700 folder, 0600 files).
//
// The instance ID is the first 8 bytes of the SHA-1 of the public key data, the first byte's high
// four bits set to 0111, in web-safe Base64 without padding: 11 characters starting with c..f.
//
// Thread safety: a key pair is immutable (its memo of the last signature is locked). Every member
// may be called from any thread.
#pragma once

#include "platform/crypto/Crypto.h"
#include "platform/stores/Keychain.h"
#include "platform/text/Error.h"
#include "platform/text/Result.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vod {

class VODInstanceIDKeyPair {
 public:
  VODInstanceIDKeyPair(std::shared_ptr<const RsaKey> privateKey, std::shared_ptr<const RsaKey> publicKey,
                       Bytes publicKeyData, Bytes privateKeyData);

  // A new pair stored under the two tags; on failure the keychain status as the code of a
  // "com.rivudiza.iid" error.
  static Result<std::shared_ptr<const VODInstanceIDKeyPair>>
  generateRSA2048KeyPairWithPrivateTag(KeychainStore& keychain, const std::string& privateTag,
                                       const std::string& publicTag);
  // The stored pair: error 2002 for an empty tag, 2001 when either item is missing or unreadable.
  static Result<std::shared_ptr<const VODInstanceIDKeyPair>>
  keyPairForPrivateKeyTag(KeychainStore& keychain, const std::string& privateTag,
                          const std::string& publicTag);
  // Deletes both items; a missing item is fine. Error 2001 when either deletion fails otherwise.
  static OptionalError deleteKeyPairWithPrivateTag(KeychainStore& keychain, const std::string& privateTag,
                                                   const std::string& publicTag);
  // The instance ID; nullopt (error I-IID009002) for a pair without a public key.
  static std::optional<std::string> appIdentityWithKeyPair(const VODInstanceIDKeyPair& keyPair);

  static KeychainAttributes queryDictWithTag(const std::string& tag);
  // The item's data; nullopt for an empty tag or any failure.
  static std::optional<Bytes> keyDataWithTag(KeychainStore& keychain, const std::string& tag);

  bool isValid() const { return privateKey_ && publicKey_; }
  const std::shared_ptr<const RsaKey>& privateKey() const { return privateKey_; }
  const std::shared_ptr<const RsaKey>& publicKey() const { return publicKey_; }
  const Bytes& publicKeyData() const { return publicKeyData_; }
  const Bytes& privateKeyData() const { return privateKeyData_; }

  // The private key's signature over `data` (VODInstanceIDSignData), checked against the public
  // key when made; nullopt without a private key or when signing fails. Signatures of this scheme
  // depend on the key and the bytes only, so the last one is kept and handed out again for the same
  // bytes (every token request signs the same text) instead of signing anew.
  std::optional<Bytes> signatureForData(const Bytes& data) const;

 private:
  struct SignatureMemo {
    std::mutex mutex;
    Bytes data;      // guarded by mutex
    Bytes signature; // guarded by mutex: empty until a signature is kept
  };

  std::shared_ptr<const RsaKey> privateKey_;
  std::shared_ptr<const RsaKey> publicKey_;
  Bytes publicKeyData_;
  Bytes privateKeyData_;
  std::shared_ptr<SignatureMemo> signatureMemo_ = std::make_shared<SignatureMemo>();
};

// One RSASSA-PKCS#1 v1.5 SHA-256 signature over all of `data` (256 bytes for RSA-2048); empty data
// gives an empty result. Nullopt (error I-IID011000) when the key cannot sign.
std::optional<Bytes> VODInstanceIDSignData(const RsaKey& privateKey, const Bytes& data);
// True when `signature` is that signature of `data` (or both are empty).
bool VODInstanceIDVerifyDataWithRSA(const RsaKey& publicKey, const Bytes& data, const Bytes& signature);
// The strings joined with "\n"; nullopt (error I-IID011002) when the first is missing.
std::optional<std::string> VODInstanceIDConcatenateStrings(const std::optional<std::string>& first,
                                                           const std::vector<std::string>& rest = {});

} // namespace vod
