/*
 * Creates, loads and deletes an RSA key pair kept as two keychain items, one per tag, and uses it
 * to sign data and derive a short app identity. A pair is usable only when both halves are there,
 * so creation rolls back after a partial write and loading fails if either half is missing.
 * Lookups, additions and removals build on the same tag query, which is how they reach the same
 * items. Signing remembers the last data and signature, so repeating a request skips the RSA work.
 */
#include "instance_id/VODInstanceIDKeyPair.h"

#include "instance_id/VODInstanceIDStringEncoding.h"
#include "instance_id/VODInstanceIDUtilities.h"

namespace vod {
namespace {
using KeyPairResult = Result<std::shared_ptr<const VODInstanceIDKeyPair>>;

// A key that is already gone counts as deleted, so a deletion can be repeated.
bool harmless(int32_t status) {
  return status == kKeychainSuccess || status == kKeychainItemNotFound;
}
} // namespace

VODInstanceIDKeyPair::VODInstanceIDKeyPair(std::shared_ptr<const RsaKey> privateKey,
                                           std::shared_ptr<const RsaKey> publicKey, Bytes publicKeyData,
                                           Bytes privateKeyData)
    : privateKey_(std::move(privateKey)), publicKey_(std::move(publicKey)),
      publicKeyData_(std::move(publicKeyData)), privateKeyData_(std::move(privateKeyData)) {}

// The tag is stored as its raw characters with no terminator. Changing anything here would stop
// existing keys from being found.
KeychainAttributes VODInstanceIDKeyPair::queryDictWithTag(const std::string& tag) {
  KeychainAttributes query;
  query.itemClass = KeychainItemClass::Key;
  query.applicationTag = Bytes(tag.begin(), tag.end());
  query.keyType = "RSA";
  return query;
}

std::optional<Bytes> VODInstanceIDKeyPair::keyDataWithTag(KeychainStore& keychain, const std::string& tag) {
  if (tag.empty()) return std::nullopt;
  KeychainMatches matches = keychain.copyMatching(queryDictWithTag(tag), 1);
  // Absent items and keychain failures look the same to the caller: both give nullopt.
  if (matches.status != kKeychainSuccess || matches.items.empty()) return std::nullopt;
  return std::move(matches.items.front().data);
}

KeyPairResult VODInstanceIDKeyPair::generateRSA2048KeyPairWithPrivateTag(KeychainStore& keychain,
                                                                         const std::string& privateTag,
                                                                         const std::string& publicTag) {
  std::shared_ptr<const RsaKey> privateKey = RsaKey::generate(2048);
  if (!privateKey) return KeyPairResult(VODInstanceIDError(kKeychainParam));
  std::shared_ptr<const RsaKey> publicKey = privateKey->publicKey();
  Bytes publicData = privateKey->publicKeyData();
  Bytes privateData = privateKey->privateKeyData();
  // All parts are checked before the first write, so a failed export leaves the keychain
  // untouched.
  if (!publicKey || publicData.empty() || privateData.empty()) {
    return KeyPairResult(VODInstanceIDError(kKeychainParam));
  }
  KeychainAttributes publicAttributes = queryDictWithTag(publicTag);
  KeychainAttributes privateAttributes = queryDictWithTag(privateTag);
  // Set only on the items being added; the queries used for lookup and removal do not filter on
  // it.
  publicAttributes.accessible = KeychainAccessibility::AlwaysThisDeviceOnly;
  privateAttributes.accessible = KeychainAccessibility::AlwaysThisDeviceOnly;
  int32_t status = keychain.add(privateAttributes, privateData);
  if (status != kKeychainSuccess) return KeyPairResult(VODInstanceIDError(status));
  status = keychain.add(publicAttributes, publicData);
  if (status != kKeychainSuccess) {
    keychain.remove(queryDictWithTag(privateTag)); // never leave half a pair behind
    return KeyPairResult(VODInstanceIDError(status));
  }
  return KeyPairResult(std::make_shared<const VODInstanceIDKeyPair>(
      privateKey, publicKey, std::move(publicData), std::move(privateData)));
}

KeyPairResult VODInstanceIDKeyPair::keyPairForPrivateKeyTag(KeychainStore& keychain,
                                                            const std::string& privateTag,
                                                            const std::string& publicTag) {
  if (privateTag.empty() || publicTag.empty()) {
    return KeyPairResult(VODInstanceIDError(kVODInstanceIDErrorCodeInvalidKeychainTag));
  }
  std::optional<Bytes> privateData = keyDataWithTag(keychain, privateTag);
  std::optional<Bytes> publicData = keyDataWithTag(keychain, publicTag);
  std::shared_ptr<const RsaKey> privateKey = privateData ? RsaKey::fromPrivateKeyData(*privateData) : nullptr;
  std::shared_ptr<const RsaKey> publicKey = publicData ? RsaKey::fromPublicKeyData(*publicData) : nullptr;
  // A half that is missing and one that does not parse end in the same error.
  if (!privateKey || !publicKey) {
    VOD_IID_LOG_DEBUG(9000, "Cannot retrieve keypair with tag %@", privateTag);
    return KeyPairResult(VODInstanceIDError(kVODInstanceIDErrorCodeInvalidKeyPairTags));
  }
  // Dereferencing is fine here: a non-null key can only have come from data that was present.
  return KeyPairResult(std::make_shared<const VODInstanceIDKeyPair>(
      privateKey, publicKey, std::move(*publicData), std::move(*privateData)));
}

OptionalError VODInstanceIDKeyPair::deleteKeyPairWithPrivateTag(KeychainStore& keychain,
                                                                const std::string& privateTag,
                                                                const std::string& publicTag) {
  // Both removals are attempted whatever the first one returns, so a failure on the private key
  // does not keep the public one.
  int32_t privateStatus = keychain.remove(queryDictWithTag(privateTag));
  int32_t publicStatus = keychain.remove(queryDictWithTag(publicTag));
  // Either failure leaves a key behind, so either one fails the deletion.
  if (!harmless(privateStatus) || !harmless(publicStatus)) {
    VOD_IID_LOG_ERROR(9001, "Error removing keypair status: %d",
                      harmless(privateStatus) ? publicStatus : privateStatus);
    return VODInstanceIDError(kVODInstanceIDErrorCodeInvalidKeyPairTags);
  }
  return std::nullopt;
}

// The identity is the first 8 bytes of the SHA-1 of the public key, with the top four bits set to
// 7, in web-safe base64. The same key therefore always gives the same 11 characters.
std::optional<std::string> VODInstanceIDKeyPair::appIdentityWithKeyPair(const VODInstanceIDKeyPair& keyPair) {
  if (!keyPair.publicKey()) {
    VOD_IID_LOG_ERROR(9002, "Unable to create a valid asymmetric crypto key");
    return std::nullopt;
  }
  Bytes digest = sha1(keyPair.publicKeyData());
  // The low four bits of the hash survive: 0xAB becomes 0x7B. The first character is therefore
  // always one of c, d, e or f; for 0x7B it is "e".
  digest[0] = static_cast<uint8_t>(0x70 | (digest[0] & 0x0F));
  digest.resize(8);
  // Built once on first use and then only read; C++ makes this initialisation thread-safe.
  static const VODInstanceIDStringEncoding encoding = [] {
    VODInstanceIDStringEncoding e = VODInstanceIDStringEncoding::rfc4648Base64WebsafeStringEncoding();
    e.setDoPad(false);
    return e;
  }();
  return encoding.encode(digest);
}

// Returns the remembered signature when the data equals that of the last stored call; otherwise
// signs anew. Only one entry is kept, so alternating between two inputs signs each time.
std::optional<Bytes> VODInstanceIDKeyPair::signatureForData(const Bytes& data) const {
  if (!privateKey_) return std::nullopt;
  {
    std::lock_guard lock(signatureMemo_->mutex);
    // An empty signature marks an unused memo, which is why empty results are never stored below.
    if (!signatureMemo_->signature.empty() && signatureMemo_->data == data) return signatureMemo_->signature;
  }
  // Signing happens outside the lock, so a slow RSA operation does not block other callers. Two
  // threads may sign the same data at once; the later one simply overwrites the memo.
  std::optional<Bytes> signature = VODInstanceIDSignData(*privateKey_, data);
  if (!signature || signature->empty()) return signature;
  if (publicKey_ && !VODInstanceIDVerifyDataWithRSA(*publicKey_, data, *signature)) return signature;
  // Data and signature change under one lock, so a reader cannot pair new data with an old
  // signature.
  std::lock_guard lock(signatureMemo_->mutex);
  signatureMemo_->data = data;
  signatureMemo_->signature = *signature;
  return signature;
}

std::optional<Bytes> VODInstanceIDSignData(const RsaKey& privateKey, const Bytes& data) {
  // Empty data gives an empty signature rather than an error; the verification below accepts
  // exactly that pair.
  if (data.empty()) return Bytes();
  std::optional<Bytes> signature = privateKey.signSha256(data);
  if (!signature) VOD_IID_LOG_ERROR(11000, "Failed to sign data, status %d", -1);
  return signature;
}

bool VODInstanceIDVerifyDataWithRSA(const RsaKey& publicKey, const Bytes& data, const Bytes& signature) {
  if (data.empty() && signature.empty()) return true;
  if (!publicKey.verifySha256(data, signature)) {
    VOD_IID_LOG_ERROR(11001, "Signed bytes cannot be verified.");
    return false;
  }
  return true;
}

// Joins with newlines: "a" with {"b", "c"} gives "a\nb\nc", and an empty list returns the first
// string unchanged. Only a missing first string fails; an empty one is kept and leaves a leading
// newline when others follow.
std::optional<std::string> VODInstanceIDConcatenateStrings(const std::optional<std::string>& first,
                                                           const std::vector<std::string>& rest) {
  if (!first) {
    VOD_IID_LOG_ERROR(11002, "First param was nil in VODInstanceIDConcatenateStrings");
    return std::nullopt;
  }
  std::string result = *first;
  for (const std::string& s : rest) result += "\n" + s;
  return result;
}

} // namespace vod
