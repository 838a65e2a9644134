/*
 * Holds an RSA key pair in two places, the key items in the keychain and a creation-time entry in
 * a plist, and loads a stored pair only when both are there. Loading tries the pair in memory,
 * then the stored one, and otherwise generates and records a new pair. Deletion clears both places
 * and the copy in memory, then tells the delegate. Methods that take the lock call one another, so
 * the mutex has to be recursive. The tag and key strings must stay stable, since stored items are
 * found again by the same text.
 */
#include "instance_id/VODInstanceIDKeyPairStore.h"

#include "instance_id/VODInstanceIDUtilities.h"

namespace vod {
namespace {
using KeyPairResult = Result<std::shared_ptr<const VODInstanceIDKeyPair>>;
constexpr int32_t kMissingEntitlementStatus = -34018;
} // namespace

VODInstanceIDKeyPairStore::VODInstanceIDKeyPairStore(std::shared_ptr<KeychainStore> keychain)
    : keychain_(keychain ? std::move(keychain) : Keychain::shared()),
      plist_(keyStoreFileName(), kVODInstanceIDApplicationSupportSubDirectory) {}

std::string VODInstanceIDKeyPairStore::publicTagWithSubtype(const std::string& subtype) {
  return "com.duzive.iid-" + subtype + "|P|";
}
std::string VODInstanceIDKeyPairStore::privateTagWithSubtype(const std::string& subtype) {
  return "com.duzive.iid-" + subtype + "|K|";
}
// Only the presence of this entry is tested here, not its value; without it
// validCachedKeyPairWithSubtype rejects the pair. Subtype "a" gives "a|S|cre".
std::string VODInstanceIDKeyPairStore::creationTimeKeyWithSubtype(const std::string& subtype) {
  return subtype + "|S|" + "cre";
}
std::string VODInstanceIDKeyPairStore::appIDKeyWithSubtype(const std::string& subtype) {
  return subtype + "|S|" + "app_id";
}
std::string VODInstanceIDKeyPairStore::keyStoreFileName() {
  return "com.duzive.iid-keypair";
}

void VODInstanceIDKeyPairStore::setDelegate(std::weak_ptr<VODInstanceIDKeyPairStoreDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

KeyPairResult VODInstanceIDKeyPairStore::loadKeyPair() {
  std::lock_guard lock(mutex_);
  if (keyPair_ && keyPair_->isValid()) return KeyPairResult(keyPair_);
  // A valid pair in memory is returned before this test, so the count matters only while there is
  // none. Nothing here lowers the count, so once it reaches 3 the refusal lasts while no pair is
  // in memory.
  if (keychainEntitlementsErrorCount_ >= 3) {
    VOD_IID_LOG_DEBUG(10002,
                      "Keychain not accessible, Entitlements missing error (-34018). Will not check token in "
                      "cache.");
    return KeyPairResult(VODInstanceIDError(kVODInstanceIDErrorCodeInvalidKeyPair));
  }
  OptionalError lastError;
  if (!keyPair_) {
    KeyPairResult cached = validCachedKeyPairWithSubtype("");
    if (cached.ok()) {
      keyPair_ = cached.value();
    } else {
      lastError = cached.error();
      if (cached.error().code == kMissingEntitlementStatus) ++keychainEntitlementsErrorCount_;
    }
  }
  // Reached after any failed lookup, whether the plist entry was missing or the keychain items
  // could not be read. A failed generation leaves keyPair_ empty, so a later call tries again.
  if (!keyPair_) {
    KeyPairResult made = generateAndSaveKeyWithSubtype("", VODInstanceIDCurrentTimestampInSeconds());
    if (!made.ok()) return made;
    keyPair_ = made.value();
  }
  return KeyPairResult(keyPair_);
}

KeyPairResult VODInstanceIDKeyPairStore::validCachedKeyPairWithSubtype(const std::string& subtype) {
  std::lock_guard lock(mutex_);
  std::optional<Dictionary> plist = plist_.contentAsDictionary();
  // Keychain items can outlast the app's own files on iOS, so a pair may be found that this
  // install never recorded. Deleting it here clears the tags before loadKeyPair generates a
  // replacement; a failed deletion is only logged, and the caller gets the creation-time error
  // either way.
  if (!plist || !plist->find(creationTimeKeyWithSubtype(subtype))) {
    if (OptionalError error = deleteSavedKeyPairWithSubtype(subtype)) {
      VOD_IID_LOG_DEBUG(10005, "Failed to delete keyPair for subtype %@, error %@", subtype, *error);
    }
    return KeyPairResult(VODInstanceIDError(kVODInstanceIDErrorCodeInvalidKeyPairCreationTime));
  }
  return cachedKeyPairWithSubtype(subtype);
}

// Reads the keychain alone: it neither consults the plist nor sets keyPair_.
KeyPairResult VODInstanceIDKeyPairStore::cachedKeyPairWithSubtype(const std::string& subtype) {
  return VODInstanceIDKeyPair::keyPairForPrivateKeyTag(*keychain_, privateTagWithSubtype(subtype),
                                                       publicTagWithSubtype(subtype));
}

// Stores the pair in the keychain first, then records it in the plist. It leaves keyPair_ alone;
// loadKeyPair assigns it from the result.
KeyPairResult VODInstanceIDKeyPairStore::generateAndSaveKeyWithSubtype(const std::string& subtype,
                                                                       int64_t creationTime) {
  std::lock_guard lock(mutex_);
  KeyPairResult made = VODInstanceIDKeyPair::generateRSA2048KeyPairWithPrivateTag(
      *keychain_, privateTagWithSubtype(subtype), publicTagWithSubtype(subtype));
  if (!made.ok() || !made.value()->isValid()) {
    VOD_IID_LOG_ERROR(10003, "Unable to generate keypair.");
    return made.ok() ? KeyPairResult(VODInstanceIDError(kVODInstanceIDErrorCodeInvalidKeyPair)) : made;
  }
  // Starts from the existing contents because the file is written as a whole and also holds the
  // entries of other subtypes.
  Dictionary contents = plist_.contentAsDictionary().value_or(Dictionary());
  contents.set(creationTimeKeyWithSubtype(subtype), Value(creationTime));
  std::optional<std::string> appID = VODInstanceIDKeyPair::appIdentityWithKeyPair(*made.value());
  if (appID && !appID->empty()) contents.set(appIDKeyWithSubtype(subtype), Value(*appID));
  if (OptionalError error = plist_.writeDictionary(contents)) {
    // Without its creation time the new pair would be rejected at the next load, so the keychain
    // items are taken back out and the write error is returned.
    VODInstanceIDKeyPair::deleteKeyPairWithPrivateTag(*keychain_, privateTagWithSubtype(subtype),
                                                      publicTagWithSubtype(subtype));
    VOD_IID_LOG_ERROR(10004, "Failed to save keypair data to plist %@", *error);
    return KeyPairResult(*error);
  }
  return made;
}

// The caller must hold mutex_. The plist entry goes first, so that if the keychain deletion then
// fails, the pair left behind no longer passes validCachedKeyPairWithSubtype. A failed plist write
// is logged and the keychain deletion still runs.
OptionalError VODInstanceIDKeyPairStore::deleteSavedKeyPairLocked(const std::string& subtype, bool& deleted) {
  std::optional<Dictionary> plist = plist_.contentAsDictionary();
  if (plist && plist->find(creationTimeKeyWithSubtype(subtype))) {
    plist->erase(creationTimeKeyWithSubtype(subtype));
    plist->erase(appIDKeyWithSubtype(subtype));
    if (OptionalError error = plist_.writeDictionary(*plist)) {
      VOD_IID_LOG_ERROR(10006, "Unable to remove keypair creation time from plist %@", *error);
    }
  }
  OptionalError error = VODInstanceIDKeyPair::deleteKeyPairWithPrivateTag(
      *keychain_, privateTagWithSubtype(subtype), publicTagWithSubtype(subtype));
  if (error) {
    VOD_IID_LOG_ERROR(10007, "Unable to remove RSA keypair");
    return error;
  }
  // Drops the pair in memory whatever the subtype, so the next load has to go back to the stores.
  keyPair_.reset();
  deleted = true;
  return std::nullopt;
}

// The weak delegate is turned into a strong reference under the lock, which keeps it alive for the
// call after this scope. It is told even when there was no pair, because missing keychain items
// count as deleted.
OptionalError VODInstanceIDKeyPairStore::deleteSavedKeyPairWithSubtype(const std::string& subtype) {
  bool deleted = false;
  OptionalError error;
  std::shared_ptr<VODInstanceIDKeyPairStoreDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    error = deleteSavedKeyPairLocked(subtype, deleted);
    delegate = delegate_.lock();
  }
  if (deleted && delegate) delegate->keyPairStoreDidDeleteKeyPair(*this);
  return error;
}

// A recorded ID is returned without touching the keychain. If the entry is absent or not a string,
// the pair is loaded, and made if need be, and the ID is derived from its public key.
Result<std::string> VODInstanceIDKeyPairStore::appIdentity() {
  {
    std::lock_guard lock(mutex_);
    std::optional<Dictionary> plist = plist_.contentAsDictionary();
    if (plist) {
      if (const Value* stored = plist->find(appIDKeyWithSubtype("")); stored && stored->isString()) {
        return Result<std::string>(stored->asString());
      }
    }
  }
  KeyPairResult loaded = loadKeyPair();
  if (!loaded.ok()) {
    VOD_IID_LOG_ERROR(10009, "Keypair could not be loaded from Keychain. Error: %@", loaded.error());
    return Result<std::string>(loaded.error());
  }
  std::optional<std::string> appID = VODInstanceIDKeyPair::appIdentityWithKeyPair(*loaded.value());
  if (!appID || appID->empty())
    return Result<std::string>(VODInstanceIDError(kVODInstanceIDErrorCodeUnknown));
  return Result<std::string>(*appID);
}

void VODInstanceIDKeyPairStore::invalidateKeyPairsIfNeeded() {
  bool missing;
  {
    std::lock_guard lock(mutex_);
    // The lock covers only the file check; deleteSavedKeyPairWithSubtype takes it again for
    // itself.
    missing = !plist_.doesFileExist();
  }
  if (missing) deleteSavedKeyPairWithSubtype(""); // errors ignored: the next load starts afresh
}

// Not a pure query: when the keychain pair can't be read, the whole plist file is removed, so that
// appIdentity does not go on returning the recorded ID of a pair that is gone.
bool VODInstanceIDKeyPairStore::hasCachedKeyPairs() {
  std::lock_guard lock(mutex_);
  KeyPairResult cached = cachedKeyPairWithSubtype("");
  if (cached.ok()) return true;
  VOD_IID_LOG_DEBUG(10000, "Failed to get cached keyPair %@", cached.error());
  if (OptionalError error = removeKeyPairCreationTimePlist()) {
    VOD_IID_LOG_DEBUG(10001, "Failed to remove keyPair creationTime plist %@", *error);
  }
  return false;
}

OptionalError VODInstanceIDKeyPairStore::removeKeyPairCreationTimePlist() {
  std::lock_guard lock(mutex_);
  OptionalError error = plist_.deleteFile();
  if (error) VOD_IID_LOG_ERROR(10008, "Unable to delete keypair creation times plist");
  return error;
}

} // namespace vod
